"""Rebuilding a source file from its metadata document for validation, and
the module path of a document; rebuilt files are compared with golden files."""

import json
import os
import pathlib

import pytest

import tools.testing.validate as validate

GOLDEN = pathlib.Path(__file__).parent / "golden" / "validate_recompile"


def fn(start, end, code, name="f"):
    return {"name": name, "lines": [start, end], "function_code": code}


DOCUMENTS = {
    "empty": {},
    "late_start": {"functions": [fn(5, 6, ["def a():", "    return 1"])]},
    "short_entry_padded": {"functions": [fn(3, 10, ["def a():", "    x = 1", "    return x"]),
                                         fn(11, 12, ["def b():", "    return 2"])]},
    "long_entry_pushes": {"functions": [fn(3, 4, ["def a():"] + ["    x = 1"] * 4 + ["    return x"]),
                                        fn(5, 7, ["def b():", "    return 2"])]},
    "function_before_block": {"functions": [fn(1, 1, ["def a(): pass"])],
                              "blocks": [fn(1, 1, ["import os"], "block_1"), fn(2, 2, ["X = 1"], "block_2")]},
    "line_ends": {"functions": [fn(1, 4, ["def a():\n\n", "    s = 1\r", "    t = '''x\ny'''", "    return s"])]},
    "blank_runs": {"functions": [fn(1, 9, ["def a():", "    x = 1", "", "", "    s = '''", "", "", "'''",
                                           "    return x"])]},
    "whitespace_line": {"functions": [fn(1, 4, ["def a():", "    ", "", "    return 1"])]},
    "missing_code": {"functions": [fn(1, 1, ["X = 0"]), {"name": "g", "lines": [2, 5]},
                                   fn(6, 6, ["Y = 1"])]},
    "ends_with_blanks": {"functions": [fn(1, 5, ["def a():", "    return 1"])]},
    "separators_in_strings": {"functions": [fn(1, 4, ["def a():", "    s = 'x\u2028y\x0cz\x1cw\u0085'",
                                                      "", "", "    return s"])]},
}


@pytest.mark.parametrize("name", sorted(DOCUMENTS))
def test_rebuild_matches_golden(tmp_path, name, capsys):
    root = tmp_path / "meta"
    root.mkdir()
    doc = root / f"{name}.json"
    doc.write_text(json.dumps(DOCUMENTS[name]), encoding="utf-8")
    out_root = tmp_path / "repo"
    path = validate._recompile_script_from_json(str(doc), str(out_root), str(root))
    assert path == str(out_root / f"{name}.py")
    assert capsys.readouterr().out == f"[validate] Rebuilt: {path}\n"
    got = pathlib.Path(path).read_bytes()
    if os.environ.get("VELMORA_WRITE_GOLDEN"):
        (GOLDEN / f"{name}.py.txt").write_bytes(got)
    assert got == (GOLDEN / f"{name}.py.txt").read_bytes()


def test_separators_inside_strings_keep_the_file_compilable(tmp_path):
    root = tmp_path / "meta"
    root.mkdir()
    doc = root / "m.json"
    doc.write_text(json.dumps(DOCUMENTS["separators_in_strings"]), encoding="utf-8")
    path = validate._recompile_script_from_json(str(doc), str(tmp_path / "out"), str(root))
    namespace = {}
    exec(compile(pathlib.Path(path).read_text(encoding="utf-8"), path, "exec"), namespace)
    assert namespace["a"]() == "x\u2028y\x0cz\x1cw\u0085"


def test_output_folders_mirror_the_tree(tmp_path, monkeypatch):
    root = tmp_path / "meta"
    (root / "pkg" / "sub").mkdir(parents=True)
    doc = root / "pkg" / "sub" / "mod.v2.json"
    doc.write_text(json.dumps({"functions": [fn(1, 1, ["X = 1"])]}))
    out = validate._recompile_script_from_json(str(doc), str(tmp_path / "repo"), str(root))
    assert out == str(tmp_path / "repo" / "pkg" / "sub" / "mod.v2.py")
    assert pathlib.Path(out).read_text() == "X = 1\n"
    monkeypatch.chdir(tmp_path)
    out = validate._recompile_script_from_json("meta/./pkg/../pkg/sub/mod.v2.json", "rel", "meta")
    assert out == "rel/pkg/sub/mod.v2.py" and pathlib.Path("rel/pkg/sub/mod.v2.py").is_file()


def test_document_outside_the_root_is_refused_before_anything_is_made(tmp_path):
    root = tmp_path / "meta"
    root.mkdir()
    outside = tmp_path / "other" / "evil.json"
    outside.parent.mkdir()
    outside.write_text("{}")
    os.symlink(tmp_path / "other", root / "linked")
    for doc in (str(outside), str(root / ".." / "other" / "evil.json"), str(root / "linked" / "evil.json")):
        with pytest.raises(ValueError):
            validate._recompile_script_from_json(doc, str(tmp_path / "repo"), str(root))
    assert not (tmp_path / "repo").exists()


@pytest.mark.parametrize("document, error", [
    ("[]", AttributeError),
    ("{\"functions\": null}", TypeError),
    ("{\"functions\": [{\"function_code\": []}]}", KeyError),
    ("{\"functions\": [{\"lines\": [1], \"function_code\": []}]}", IndexError),
    ("{\"functions\": [{\"lines\": [1, 2], \"function_code\": null}]}", TypeError),
    ("{\"functions\": [{\"lines\": [\"a\", 2]}]}", ValueError),
    ("{not json", json.JSONDecodeError),
    ("{\"functions\": [{\"lines\": [1, 1], \"function_code\": [\"'\\ud800'\"]}]}", UnicodeEncodeError),
])
def test_faulty_documents_leave_the_output_untouched(tmp_path, document, error):
    root = tmp_path / "meta"
    root.mkdir()
    (root / "m.json").write_text(document)
    repo = tmp_path / "repo"
    repo.mkdir()
    (repo / "m.py").write_text("kept\n")
    with pytest.raises(error):
        validate._recompile_script_from_json(str(root / "m.json"), str(repo), str(root))
    assert (repo / "m.py").read_text() == "kept\n"


@pytest.mark.parametrize("args", [
    (pathlib.Path("a.json"), "o", "s"), ("a.json", pathlib.Path("o"), "s"), ("a.json", "o", None)])
def test_arguments_must_be_text(args):
    with pytest.raises(TypeError):
        validate._recompile_script_from_json(*args)


@pytest.mark.parametrize("rel, module", [
    ("pkg/utils.json", "pkg.utils"), ("utils.json", "utils"), ("pkg/sub/mod.json", "pkg.sub.mod"),
    ("pkg/__init__.json", "pkg.__init__"), ("pkg/a.b.json", "pkg.a.b"), ("my.pkg/x.json", "my.pkg.x"),
])
def test_module_path_from_json(rel, module):
    root = pathlib.Path("/meta/root")
    assert validate._module_path_from_json(root / rel, root) == module
    assert validate._module_path_from_json(root / rel, str(root)) == module


def test_module_path_errors():
    root = pathlib.Path("/meta/root")
    with pytest.raises(ValueError):
        validate._module_path_from_json(pathlib.Path("/elsewhere/x.json"), root)
    with pytest.raises(IndexError):
        validate._module_path_from_json(root, root)
    with pytest.raises(AttributeError):
        validate._module_path_from_json("/meta/root/x.json", root)


def test_bounds_of_other_number_kinds_place_like_integers(tmp_path):
    root = tmp_path / "meta"
    root.mkdir()
    texts = []
    for lines in ([3, 10], [3.9, "10"], [True, 10.5]):
        doc = root / "m.json"
        doc.write_text(json.dumps({"functions": [fn(*lines, ["def a():", "    return 1"]), fn(12, 12, ["X = 1"])]}))
        texts.append(pathlib.Path(validate._recompile_script_from_json(str(doc), str(tmp_path / "o"), str(root)))
                     .read_text())
    assert texts[0] == texts[1] == "\ndef a():\n    return 1\n\nX = 1\n"
    assert texts[2] == "def a():\n    return 1\n\nX = 1\n"

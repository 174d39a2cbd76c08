"""Rebuilding .py files from metadata documents."""

import ast
import inspect
import json
import os
import shutil
from pathlib import Path

import pytest

import velmora_saas
import tools.metadata.srcatlas as srcatlas
from tools.rebuild import rebuild
import tools.testing.validate as validate

GOLDEN = Path(__file__).parent / "golden"
SAVED = "✅ Recompiled (ordered) script saved to: "


def doc_file(path, doc):
    """Writes a document: a dict as JSON, text or bytes as they are."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(doc, bytes):
        path.write_bytes(doc)
    else:
        path.write_text(doc if isinstance(doc, str) else json.dumps(doc))
    return path


def tree_files(root):
    return sorted(p.relative_to(root).as_posix() for p in Path(root).rglob("*"))


def test_layout_against_golden_file(tmp_path, capsys):
    out = rebuild.recompile_script_from_json(GOLDEN / "layout.json", tmp_path, preserve_structure=False)
    assert out == os.path.join(str(tmp_path), "layout.py")
    assert capsys.readouterr().out == f"{SAVED}{out}\n"
    text = Path(out).read_bytes()
    assert text == (GOLDEN / "layout.py").read_bytes()
    # characters that are line boundaries only for str.splitlines stay inside their line
    space = {}
    exec(compile(text.decode(), "layout.py", "exec"), space)
    assert space["g"]() == "a\u2028b"


def f(lines, code=None):
    e = {"lines": lines}
    if code is not None:
        e["function_code"] = code
    return e


@pytest.mark.parametrize("doc,text", [
    ({}, "\n"),
    ({"summary": {}, "testable_functions": []}, "\n"),
    ({"functions": [f([1, 1], ["x = 1"])], "blocks": [f([1, 1], ["# head"])]}, "# head\nx = 1\n"),
    ({"functions": [f([4, 6], ["def f():", "  pass"])], "blocks": [f([7, 7], ["x = 1"])]},
     "\ndef f():\n  pass\n\nx = 1\n"),
    ({"functions": [f([4, 6], ["def f():", "  a", "  b", "  c", "  d"])], "blocks": [f([7, 7], ["x = 1"])]},
     "\ndef f():\n  a\n  b\n  c\n  d\nx = 1\n"),
    ({"functions": [f([2, 4])], "blocks": [f([5, 5], ["x"])]}, "\nx\n"),
    ({"blocks": [f([1, 3], ["a", "", "", "", "b", "  ", "", "c"])]}, "a\n\nb\n  \nc\n"),
    # a carriage return ending a line, or one inside it, is a line boundary
    ({"blocks": [f([1, 1], ["a\r\n", "b\rc", "d\r"])]}, "a\nb\nc\nd\n"),
    ({"blocks": [f([1, 1], ["a"]), f([1, 1], ["b"])]}, "a\nb\n"),
])
def test_layout_cases(tmp_path, doc, text):
    out = rebuild.recompile_script_from_json(doc_file(tmp_path / "d.json", doc), tmp_path / "out", "",
                                             preserve_structure=False)
    assert Path(out).read_bytes().decode() == text


def test_collect_and_materialize():
    data = {"blocks": [f([4, 4], ["b"]), f(["1", 2.7])], "functions": [f([4, 5], ["def x():", "  pass"])]}
    items = rebuild._collect_items(data)
    assert items == [
        {"kind": "block", "start": 1, "end": 2, "code": []},
        {"kind": "block", "start": 4, "end": 4, "code": ["b"]},
        {"kind": "func", "start": 4, "end": 5, "code": ["def x():", "  pass"]},
    ]
    assert rebuild._materialize(items) == "\n\n\nb\ndef x():\n  pass\n"
    assert rebuild._materialize([]) == ""
    assert rebuild._materialize(items=[{"kind": "func", "start": 3, "end": 1, "code": ["x\n\n"]}]) == "\n\nx\n"


@pytest.mark.parametrize("json_path,summary_root,expected", [
    ("/t/Summary/pkg/sub/mod.json", "/t/Summary", ("pkg/sub", "mod")),
    ("/t/Summary/mod.json", "/t/Summary/", ("", "mod")),
    ("/t/meta/./a/../b/archive.tar.json", "/t/meta", ("b", "archive.tar")),
    ("/t/Summary/pkg/sub/mod.json", "", ("pkg/sub", "mod")),
    ("/t/Summary/x/Summary/y/mod.json", None, ("x/Summary/y", "mod")),
    ("/t/other/.hidden", "", ("", ".hidden")),
])
def test_infer_rel_path(json_path, summary_root, expected):
    assert rebuild._infer_rel_path(json_path, summary_root) == expected


def test_infer_rel_path_relative_to_the_working_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert rebuild._infer_rel_path("meta/a/b.json", Path("meta")) == ("a", "b")


def test_output_placement(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    body = {"blocks": [f([1, 1], ["x = 1"])]}
    doc_file(tmp_path / "Summary/pkg/sub/mod.json", body)
    doc_file(tmp_path / "meta/pkg/main.json", body)
    doc_file(tmp_path / "meta/other/main.json", {"blocks": [f([1, 1], ["y = 2"])]})
    # defaults: "Recompiled" under "Summary", both relative to the working folder
    assert rebuild.recompile_script_from_json("Summary/pkg/sub/mod.json") == "Recompiled/pkg/sub/mod.py"
    # no summary_root: the folders after a component named Summary
    assert rebuild.recompile_script_from_json(tmp_path / "Summary/pkg/sub/mod.json", "out", "") == \
        "out/pkg/sub/mod.py"
    assert rebuild.recompile_script_from_json("meta/pkg/main.json", "out", "", suffix="_new") == "out/main_new.py"
    assert rebuild.recompile_script_from_json("meta/pkg/main.json", output_root="out", summary_root="meta",
                                              suffix=2) == "out/pkg/main2.py"
    # flat output: equal stems replace each other
    rebuild.recompile_script_from_json("meta/pkg/main.json", "flat", preserve_structure=0)
    rebuild.recompile_script_from_json("meta/other/main.json", "flat", "meta", "", False)
    assert tree_files("Recompiled") == ["pkg", "pkg/sub", "pkg/sub/mod.py"]
    assert tree_files("out") == ["main_new.py", "pkg", "pkg/main2.py", "pkg/sub", "pkg/sub/mod.py"]
    assert tree_files("flat") == ["main.py"] and Path("flat/main.py").read_text() == "y = 2\n"
    assert capsys.readouterr().out.count(SAVED) == 6


BAD_DOCS = [
    ("missing.json", None, FileNotFoundError),
    ("bad.json", "{", json.JSONDecodeError),
    ("bom.json", b"\xef\xbb\xbf{}", json.JSONDecodeError),
    ("latin.json", b'{"x": "\xe9"}', UnicodeDecodeError),
    ("list.json", "[]", AttributeError),
    ("no_lines.json", {"functions": [{"function_code": []}]}, KeyError),
    ("short.json", {"functions": [f([1])]}, IndexError),
    ("text.json", {"functions": [f(["one", 2])]}, ValueError),
    ("none_code.json", {"functions": [{"lines": [1, 1], "function_code": None}]}, TypeError),
    ("int_code.json", {"blocks": [f([1, 1], [5])]}, AttributeError),
    ("entries.json", {"blocks": "abc"}, TypeError),
    ("surrogate.json", '{"blocks": [{"lines": [1, 1], "function_code": ["x = \'\\ud800\'"]}]}', UnicodeEncodeError),
]


@pytest.mark.parametrize("name,content,error", BAD_DOCS)
def test_errors_create_nothing(tmp_path, name, content, error):
    src = tmp_path / "Summary" / name
    if content is not None:
        doc_file(src, content)
    with pytest.raises(error):
        rebuild.recompile_script_from_json(src, tmp_path / "out", tmp_path / "Summary")
    assert not (tmp_path / "out").exists()


# Both rebuilds from metadata write a file in the encoding its own coding
# declaration names, so that it reads back as the same characters.
WRITERS = {
    "rebuild": lambda doc, out, root: rebuild.recompile_script_from_json(doc, out, root),
    "validate": lambda doc, out, root: validate._recompile_script_from_json(str(doc), str(out), str(root)),
}


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_rebuilt_file_is_written_in_its_declared_encoding(tmp_path, writer, capsys):
    head = ["# -*- coding: latin-1 -*-", "NAME = 'caf\xe9'"]
    func = ["def f():", "    return 'd\xe9j\xe0'  # na\xefve"]
    doc = doc_file(tmp_path / "Summary/m.json", {"functions": [f([3, 4], func)], "blocks": [f([1, 2], head)]})
    out = WRITERS[writer](doc, tmp_path / "out", tmp_path / "Summary")
    assert Path(out).read_bytes() == "\n".join(head + func).encode("latin-1") + b"\n"
    # A character the declared encoding has no form for is refused before anything is written.
    doc_file(doc, {"functions": [f([3, 4], ["def f():", "    return '\u20ac'"])], "blocks": [f([1, 2], head)]})
    with pytest.raises(UnicodeEncodeError):
        WRITERS[writer](doc, tmp_path / "out2", tmp_path / "Summary")
    assert not (tmp_path / "out2").exists()


def test_document_outside_the_summary_root_is_refused(tmp_path):
    doc = doc_file(tmp_path / "elsewhere/x.json", {"blocks": [f([1, 1], ["x"])]})
    with pytest.raises(ValueError, match="outside summary_root"):
        rebuild.recompile_script_from_json(doc, tmp_path / "tree/out", tmp_path / "tree/Summary")
    assert not (tmp_path / "tree").exists()
    # without keeping the structure the tree is not consulted
    out = rebuild.recompile_script_from_json(doc, tmp_path / "out", tmp_path / "tree/Summary", "", False)
    assert out == str(tmp_path / "out/x.py")


def test_document_reached_through_a_link_out_of_the_tree_is_refused(tmp_path):
    doc_file(tmp_path / "elsewhere/x.json", {"blocks": [f([1, 1], ["x"])]})
    (tmp_path / "tree/Summary").mkdir(parents=True)
    os.symlink(tmp_path / "elsewhere", tmp_path / "tree/Summary/linked")
    with pytest.raises(ValueError, match="outside summary_root"):
        rebuild.recompile_script_from_json(tmp_path / "tree/Summary/linked/x.json", tmp_path / "tree/out",
                                           tmp_path / "tree/Summary")
    assert not (tmp_path / "tree/out").exists()


class ShiftingPath:
    """A path object that answers with another path each time it is asked."""

    def __init__(self, *answers):
        self.answers = list(answers)

    def __fspath__(self):
        return self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]


def test_each_path_argument_is_read_once(tmp_path):
    body = {"blocks": [f([1, 1], ["x = 1"])]}
    inside = doc_file(tmp_path / "tree/Summary/x.json", body)
    outside = doc_file(tmp_path / "elsewhere/deep/x.json", body)
    out = rebuild.recompile_script_from_json(ShiftingPath(str(inside), str(outside)), tmp_path / "tree/out",
                                             tmp_path / "tree/Summary")
    assert out == str(tmp_path / "tree/out/x.py")
    assert tree_files(tmp_path / "elsewhere") == ["deep", "deep/x.json"]
    # the same for the roots of a whole tree
    rebuild.recompile_all_jsons(ShiftingPath(str(tmp_path / "tree/Summary"), str(tmp_path / "elsewhere")),
                                ShiftingPath(str(tmp_path / "out2"), str(tmp_path / "elsewhere/out")))
    assert tree_files(tmp_path / "out2") == ["x.py"]
    assert tree_files(tmp_path / "elsewhere") == ["deep", "deep/x.json"]


def test_tree_rebuild_passes_over_its_output_folder_and_links_out(tmp_path, capsys):
    meta = tmp_path / "meta"
    doc_file(meta / "a.json", {"blocks": [f([1, 1], ["a = 1"])]})
    doc_file(meta / "Recompiled/left.json", {"blocks": [f([1, 1], ["b = 1"])]})  # inside the output folder
    doc_file(tmp_path / "secret.json", {"blocks": [f([1, 1], ["c = 1"])]})
    os.symlink(tmp_path / "secret.json", meta / "leak.json")
    rebuild.recompile_all_jsons(meta, meta / "Recompiled")
    assert tree_files(meta / "Recompiled") == ["a.py", "left.json"]
    assert f"  ! Skipped {meta / 'leak.json'}: it lies outside the summary root" in capsys.readouterr().out


def test_output_folder_blocked_by_a_file(tmp_path):
    doc = doc_file(tmp_path / "m/a/x.json", {})
    (tmp_path / "out").mkdir()
    (tmp_path / "out/a").write_text("")
    with pytest.raises(FileExistsError):
        rebuild.recompile_script_from_json(doc, tmp_path / "out", tmp_path / "m")


def test_recompile_a_tree(tmp_path, capsys):
    meta = tmp_path / "meta"
    body = {"functions": [f([1, 2], ["def f():", "    pass"])]}
    for rel in ["a.json", "pkg/b.json", "pkg/deep/c.json", "pkg/launchscan.json"]:
        doc_file(meta / rel, body)
    summaries = {"directory_summary.json": {"a.json": {}}, "launchscan.json": {"summary": {}},
                 "entry_script_functions.json": {"main.py": ["f"]}}
    for name, doc in summaries.items():
        doc_file(meta / name, doc)
    doc_file(meta / "pkg/directory_summary.json", body)
    doc_file(meta / "pkg/UPPER.JSON", body)
    doc_file(meta / "notes/readme.txt", "text")
    rebuild.recompile_all_jsons(meta, tmp_path / "out")
    out = capsys.readouterr().out.splitlines()
    assert tree_files(tmp_path / "out") == ["a.py", "pkg", "pkg/b.py", "pkg/deep", "pkg/deep/c.py",
                                             "pkg/launchscan.py"]
    assert (tmp_path / "out/pkg/deep/c.py").read_text() == "def f():\n    pass\n"
    names = [line for line in out if line.endswith(".json")]
    assert sorted(names) == sorted(["a.json", "b.json", "c.json", "launchscan.json", "launchscan.json",
                                    "directory_summary.json", "directory_summary.json",
                                    "entry_script_functions.json"])
    for i, line in enumerate(out):
        if line == "directory_summary.json":
            assert out[i + 1] == "directory summary triggered - test"
    assert sum(line.startswith(SAVED) for line in out) == 4
    before = {p: p.read_bytes() for p in (tmp_path / "out").rglob("*.py")}
    rebuild.recompile_all_jsons(str(meta), str(tmp_path / "out"))
    assert {p: p.read_bytes() for p in (tmp_path / "out").rglob("*.py")} == before


def test_recompile_a_tree_flat_with_suffix_and_relative_roots(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    doc_file(tmp_path / "Summary/x/m.json", {"blocks": [f([1, 1], ["a"])]})
    doc_file(tmp_path / "Summary/directory_summary.json", {})
    rebuild.recompile_all_jsons(suffix="_v2", preserve_structure=False)
    assert tree_files("Recompiled") == ["m_v2.py"]
    assert capsys.readouterr().out.splitlines()[-1] == f"{SAVED}Recompiled/m_v2.py"


@pytest.mark.parametrize("setup", ["missing", "file", "only_directory_summary"])
def test_trees_that_give_nothing(tmp_path, capsys, setup):
    root = tmp_path / "meta"
    if setup == "file":
        root.write_text("{}")
    elif setup == "only_directory_summary":
        doc_file(root / "directory_summary.json", {})
    rebuild.recompile_all_jsons(root, tmp_path / "out")
    assert not (tmp_path / "out").exists()
    expected = "directory_summary.json\ndirectory summary triggered - test\n" if setup.startswith("only") else ""
    assert capsys.readouterr().out == expected


ROUNDTRIP = Path(__file__).parents[1] / "fixtures" / "launchscan_roundtrip"


def run_module(path):
    space = {"__name__": "rebuilt"}
    exec(compile(Path(path).read_text(), str(path), "exec"), space)
    return space["report"]([1, 2, 3]), space["Account"](10).interest()


def test_round_trip_of_a_real_file(tmp_path):
    # calc.json is the metadata of calc.py: its functions and the blocks around them
    out = rebuild.recompile_script_from_json(ROUNDTRIP / "calc.json", tmp_path, ROUNDTRIP)
    original = (ROUNDTRIP / "calc.py").read_text()
    rebuilt = Path(out).read_text()
    assert rebuilt == original.replace("\n\n\n", "\n\n")
    assert run_module(out) == run_module(ROUNDTRIP / "calc.py")


def test_rewritten_functions_keep_their_place(tmp_path):
    doc = json.loads((ROUNDTRIP / "calc.json").read_text())
    fns = {f["name"]: f for f in doc["functions"]}
    fns["report"]["function_code"] = [
        "def report(values):",
        "    total = sum(values)",
        '    return f"total={total} sqrt={math.sqrt(total):.2f}"',
    ]
    fns["add"]["function_code"] = ["def add(a, b):", "    result = a", "    result += b", "    return result"]
    src = doc_file(tmp_path / "meta/calc.json", doc)
    out = rebuild.recompile_script_from_json(src, tmp_path / "out", tmp_path / "meta")
    assert out == str(tmp_path / "out/calc.py")
    text = Path(out).read_text()
    assert run_module(out) == run_module(ROUNDTRIP / "calc.py")
    assert "    return result\n\nclass Account:" in text  # the grown function pushed the class down
    assert 'sqrt(total):.2f}"\n\nif __name__' in text  # the shortened one was padded, then reduced


def test_module_functions():
    assert [n for n in vars(rebuild) if not n.startswith("__")] == [
        "_collect_items", "_materialize", "_infer_rel_path", "recompile_script_from_json", "recompile_all_jsons"]
    sig = inspect.signature(rebuild.recompile_script_from_json)
    assert list(sig.parameters) == ["json_path", "output_root", "summary_root", "suffix", "preserve_structure"]
    assert [p.default for p in sig.parameters.values()][1:] == ["Recompiled", "Summary", "", True]
    sig = inspect.signature(rebuild.recompile_all_jsons)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("summary_root", "Summary"), ("output_root", "Recompiled"), ("suffix", ""), ("preserve_structure", True)]


def test_round_trip_through_extraction_and_the_tree_rebuild(tmp_path, capsys):
    repo = tmp_path / "repo"
    shutil.copytree(Path(__file__).parents[1] / "fixtures" / "launchscan_calls", repo)
    shutil.copy(ROUNDTRIP / "calc.py", repo / "pkg" / "calc.py")
    meta, out = tmp_path / "meta", tmp_path / "out"
    srcatlas.extract_directory_structure(str(repo), str(meta),
                                         os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt"))
    srcatlas.generate_directory_summary(str(meta))
    srcatlas.generate_launchscan_summary(summary_root=str(meta), repo_root=str(repo))
    assert {"directory_summary.json", "launchscan.json", "entry_script_functions.json"} <= set(os.listdir(meta))
    rebuild.recompile_all_jsons(meta, out)
    sources = sorted(p.relative_to(meta).with_suffix(".py").as_posix() for p in meta.rglob("*.json")
                     if p.parent != meta or p.name not in {"directory_summary.json", "launchscan.json",
                                                           "entry_script_functions.json"})
    # one file per source document, and none for the tree's own summaries
    assert tree_files(out) == sorted(sources + ["pkg", "scripts"])
    assert "pkg/calc.py" in sources and "main.py" in sources
    for rel in sources:
        assert ast.dump(ast.parse((out / rel).read_text())) == ast.dump(ast.parse((repo / rel).read_text())), rel
    assert run_module(out / "pkg/calc.py") == run_module(ROUNDTRIP / "calc.py")

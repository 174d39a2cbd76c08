"""Function name listing over metadata trees."""

import json
import os
import pathlib
import re
import sys

import pytest

from tools.testing.namewalk import collect_function_paths


def doc(*names):
    return {"global_usage": {}, "functions": [{"name": n, "lines": [1, 2], "function_code": ["def x():", "  pass"]}
                                              for n in names], "blocks": []}


def write(root, rel, content):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content if isinstance(content, str) else json.dumps(content))
    return path


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "meta"
    write(root, "analytics.json", doc("compute_revenue_bad", "sum_by_user_bad"))
    for summary in ("directory_summary.json", "launchscan.json", "entry_script_functions.json"):
        write(root, summary, {"files": {}, "functions_total": 3})
    write(root, "notes.txt", "not json at all")
    write(root, "pkg/sub/deep.json", doc("walk", "walk"))  # two methods of the same name
    write(root, "pkg/a.b.json", doc("dotted"))
    write(root, "pkg/.hidden.json", doc("h"))
    write(root, "pkg/utils.json", doc("slow_read_lines"))
    (root / "linked").symlink_to(root / "pkg", target_is_directory=True)
    return root


def expected_walk(root, suffix=".json"):
    """Depth first: a folder's own matches, then its subfolders, in listing order."""
    out = []

    def visit(folder, parts):
        entries = list(os.scandir(folder))
        for e in entries:
            if e.name.endswith(suffix):
                stem = pathlib.PurePath(e.name).stem
                out.extend(".".join(parts + [stem, f["name"]]) for f in json.loads(pathlib.Path(e.path).read_text()).get("functions", []))
        for e in entries:
            if e.is_dir() and not e.is_symlink():
                visit(e.path, parts + [e.name])

    visit(root, [])
    return out


def test_names_in_walk_order_with_module_paths(tree):
    names = collect_function_paths(tree)
    assert names == expected_walk(tree)
    assert sorted(names) == sorted([
        "analytics.compute_revenue_bad", "analytics.sum_by_user_bad", "pkg.sub.deep.walk", "pkg.sub.deep.walk",
        "pkg.a.b.dotted", "pkg..hidden.h", "pkg.utils.slow_read_lines"])
    if sys.version_info < (3, 12):  # the interpreter's own recursive glob visits in this order there
        files = [".".join(p.relative_to(tree).with_suffix("").parts) for p in tree.rglob("*.json")]
        assert list(dict.fromkeys(n.rsplit(".", 1)[0] for n in names)) == [
            f for f in files if f in {"analytics", "pkg.sub.deep", "pkg.a.b", "pkg..hidden", "pkg.utils"}]
    assert collect_function_paths(str(tree)) == names


@pytest.mark.parametrize("prefix,expected", [
    (None, "analytics.compute_revenue_bad"),
    ("", "analytics.compute_revenue_bad"),
    ("pkg", "pkg.analytics.compute_revenue_bad"),
    ("a.b", "a.b.analytics.compute_revenue_bad"),
])
def test_package_prefix(tmp_path, prefix, expected):
    write(tmp_path, "analytics.json", doc("compute_revenue_bad"))
    assert collect_function_paths(tmp_path, prefix) == [expected]
    assert collect_function_paths(tmp_path, package_prefix=prefix) == [expected]


def test_entries_without_a_usable_name_are_skipped(tmp_path):
    functions = [{"name": "first"}, {}, {"name": None}, {"name": ""}, {"name": 0}, {"name": False},
                 {"name": 5}, {"name": 1.5}, {"name": "caf\u00e9\ud800"}, {"name": "last"}]
    write(tmp_path, "m.json", {"functions": functions})
    assert collect_function_paths(tmp_path) == ["m.first", "m.5", "m.1.5", "m.caf\u00e9\ud800", "m.last"]


def test_missing_empty_and_file_roots_give_nothing(tmp_path):
    assert collect_function_paths(tmp_path / "missing") == []
    assert collect_function_paths(tmp_path) == []
    write(tmp_path, "only.json", doc("f"))
    assert collect_function_paths(tmp_path / "only.json") == []
    write(tmp_path, "sums/launchscan.json", {"entry_points": []})
    assert collect_function_paths(tmp_path / "sums") == []


def test_suffix_selects_the_files_read(tmp_path):
    write(tmp_path, "a.json", doc("from_json"))
    write(tmp_path, "b.txt", doc("from_txt"))
    write(tmp_path, "c.meta.json", doc("double"))
    assert sorted(collect_function_paths(tmp_path)) == ["a.from_json", "c.meta.double"]
    assert collect_function_paths(tmp_path, suffix=".txt") == ["b.from_txt"]
    assert collect_function_paths(tmp_path, suffix=".meta.json") == ["c.meta.double"]  # only the last extension goes
    assert sorted(collect_function_paths(tmp_path, suffix=".j?on")) == ["a.from_json", "c.meta.double"]
    write(tmp_path, "d.txt", "plain text")
    with pytest.raises(json.JSONDecodeError):
        collect_function_paths(tmp_path, suffix=".txt")


@pytest.mark.parametrize("rel,content,exc,message", [
    ("x.json", '{"functions": null}', TypeError, "'NoneType' object is not iterable"),
    ("x.json", '{"functions": 3}', TypeError, "'int' object is not iterable"),
    ("x.json", '[{"functions": []}]', AttributeError, "'list' object has no attribute 'get'"),
    ("x.json", '{"functions": ["f"]}', AttributeError, "'str' object has no attribute 'get'"),
    ("x.json", '{"functions": {"f": {}}}', AttributeError, "'str' object has no attribute 'get'"),
    # The decoder's own wording, which differs between interpreter versions.
    ("deep/er/x.json", '{"functions": [{"name": "a"},]}', json.JSONDecodeError, None),
    ("x.json", b'{"functions": [{"name": "\xff"}]}', UnicodeDecodeError, "can't decode byte 0xff"),
])
def test_failures_end_the_call(tmp_path, rel, content, exc, message):
    write(tmp_path, "a.json", doc("fine"))
    write(tmp_path, rel, content)
    if message is None:
        with pytest.raises(exc) as expected:
            json.loads(content)
        message = re.escape(str(expected.value))
    with pytest.raises(exc, match=message):
        collect_function_paths(tmp_path)


def test_matching_folder_cannot_be_opened(tmp_path):
    (tmp_path / "odd.json").mkdir()
    with pytest.raises(IsADirectoryError):
        collect_function_paths(tmp_path)


@pytest.mark.parametrize("kw", [dict(suffix=None), dict(suffix=b".json"), dict(package_prefix=3),
                                dict(package_prefix=pathlib.Path("p"))])
def test_argument_types(tmp_path, kw):
    write(tmp_path, "bad.json", "{")  # never read
    with pytest.raises(TypeError):
        collect_function_paths(tmp_path, **kw)

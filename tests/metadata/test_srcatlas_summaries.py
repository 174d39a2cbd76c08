"""The directory summary and the testability summary of a metadata tree."""

import json
import os

import pytest

import tools.metadata.srcatlas as srcatlas


def write_docs(root, docs):
    for rel, doc in docs.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(doc if isinstance(doc, str) else json.dumps(doc), encoding="utf-8")


def fn(name, ret=True, **extra):
    d = {"name": name}
    if ret is not None:
        d["has_return_value"] = ret
    d.update(extra)
    return d


def doc(functions=(), local=(), imported=(), **usage):
    g = {"local_functions_called": list(local), "imported_functions_called": {k: [] for k in imported}}
    g.update(usage)
    return {"global_usage": g, "functions": list(functions), "blocks": [fn("block_1")]}


# ---- directory summary ---------------------------------------------------------


def test_directory_summary_entries_and_bytes(tmp_path, capsys):
    write_docs(tmp_path, {
        "main.json": doc([fn("run"), fn("run")], imported_modules_used=["pkg"], imported_functions_called={"pkg.x.f": ["m"]},
                         internal_modules=["pkg"], external_modules=["os"]),
        "pkg/sub/mod.json": {"functions": [fn("caf\u00e9")]},
        "pkg/nousage.json": {"global_usage": {"internal_modules": None}},
        ".hidden/h.json": {},
        "x.JSON": "not read", "x.json.bak": "not read",
    })
    srcatlas.generate_directory_summary(tmp_path)
    text = (tmp_path / "directory_summary.json").read_text()
    summary = json.loads(text)
    assert text == json.dumps(summary, indent=4) and text.isascii()
    assert list(summary)[0] == "main.json"
    assert summary["main.json"] == {
        "functions": ["run", "run"], "imported_modules": ["pkg"], "imported_functions": {"pkg.x.f": ["m"]},
        "internal_modules": ["pkg"], "external_modules": ["os"]}
    assert summary["pkg/sub/mod.json"]["functions"] == ["caf\u00e9"]
    assert summary["pkg/nousage.json"] == {
        "functions": [], "imported_modules": [], "imported_functions": {}, "internal_modules": None, "external_modules": []}
    assert ".hidden/h.json" in summary and len(summary) == 4
    assert capsys.readouterr().out == f"\u2705 Directory summary written to '{tmp_path / 'directory_summary.json'}'\n"
    # Run again: the earlier summary is read as a document like the others.
    srcatlas.generate_directory_summary(str(tmp_path))
    again = json.loads((tmp_path / "directory_summary.json").read_text())
    assert again["directory_summary.json"]["functions"] == [] and len(again) == 5


def test_directory_summary_of_an_empty_tree_and_absolute_output(tmp_path, capsys):
    srcatlas.generate_directory_summary(str(tmp_path), str(tmp_path / "elsewhere.json"))
    assert (tmp_path / "elsewhere.json").read_bytes() == b"{}"


@pytest.mark.parametrize("bad", ["{not json", "\ufeff{}", "[]", '{"functions": null}', '{"functions": [{"x": 1}]}',
                                 '{"global_usage": null}'])
def test_directory_summary_fails_on_a_bad_document_and_keeps_the_old_summary(tmp_path, bad, capsys):
    write_docs(tmp_path, {"a.json": bad, "directory_summary.json": "old"})
    with pytest.raises(Exception) as info:
        srcatlas.generate_directory_summary(str(tmp_path))
    assert isinstance(info.value, (ValueError, TypeError, KeyError, AttributeError))
    assert (tmp_path / "directory_summary.json").read_text() == "old"
    assert capsys.readouterr().out == ""


def test_directory_summary_of_a_missing_root(tmp_path, capsys):
    with pytest.raises(FileNotFoundError):
        srcatlas.generate_directory_summary(str(tmp_path / "missing"))
    assert capsys.readouterr().out == ""


# ---- testability summary ---------------------------------------------------------


def read_summary(root, name="launchscan.json"):
    text = (root / name).read_text()
    data = json.loads(text)
    assert text == json.dumps(data, indent=4)
    return data


def test_testability_summary_counts_and_lists(tmp_path, capsys):
    write_docs(tmp_path, {
        # a.f is called locally, b.dup through an import (its later entry decides
        # its return flag); c.g is called but returns nothing; b.f is not called.
        "a.json": doc([fn("f"), fn("uncalled")], local=["f"], imported=["b.dup"]),
        "b.json": doc([fn("f"), fn("dup", False), fn("dup", True)], imported=["c.g", "numpy.array"]),
        "c.json": doc([fn("g", False), fn("h", None)]),
        # Relative keys resolve against the document's parent package.
        "pkg/sub/mod.json": doc([fn("caller")], imported=[".util.load_rows", "..core.run"]),
        "pkg/sub/util.json": doc([fn("load_rows")]),
        "pkg/core.json": doc([fn("run")]),
        "main.json": doc([], imported=[".util.top"]),
        "util.json": doc([fn("top")]),
        # The tree's own summaries are skipped in its root only.
        "directory_summary.json": doc([fn("skipped")]),
        "launchscan.json": doc([fn("skipped")]),
        "pkg/launchscan.json": doc([fn("kept")], local=["kept"]),
        "pkg/directory_summary.json": doc([fn("kept2", False)]),
        "entry_script_functions.json": {"main.py": ["x"]},
    })
    srcatlas.generate_launchscan_summary(str(tmp_path))
    s = read_summary(tmp_path)
    assert s["testable_functions"] == [
        "a.f", "b.dup", "pkg.launchscan.kept", "pkg.sub.util.load_rows", "util.top"]
    assert s["not_testable"] == {
        "no_return": ["c.g", "pkg.directory_summary.kept2"],
        "not_called": ["a.uncalled", "b.f", "c.h", "pkg.core.run", "pkg.sub.mod.caller"]}
    assert s["summary"] == {
        "total_functions": 12, "with_return": 10, "without_return": 2, "called_functions": 6,
        "called_with_return": 5, "called_without_return": 1, "testable": 5}
    assert capsys.readouterr().out == f"\u2705 Launchscan summary written to '{tmp_path / 'launchscan.json'}'\n"


def test_testability_summary_is_stable_and_escapes_names(tmp_path, capsys):
    write_docs(tmp_path, {"m\u00f6d.json": doc([fn("\u00e9t\u00e9")], local=["\u00e9t\u00e9"])})
    srcatlas.generate_launchscan_summary(str(tmp_path), repo_root="")
    first = (tmp_path / "launchscan.json").read_text()
    assert "m\\u00f6d.\\u00e9t\\u00e9" in first and first.isascii()
    srcatlas.generate_launchscan_summary(str(tmp_path))
    assert (tmp_path / "launchscan.json").read_text() == first
    assert not (tmp_path / "entry_script_functions.json").exists()


def test_testability_summary_of_an_empty_and_a_missing_root(tmp_path, capsys):
    srcatlas.generate_launchscan_summary(str(tmp_path))
    s = read_summary(tmp_path)
    assert set(s["summary"].values()) == {0} and s["testable_functions"] == []
    with pytest.raises(FileNotFoundError):
        srcatlas.generate_launchscan_summary(str(tmp_path / "missing"))
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("bad", ['{"functions": null}', '{"functions": ["f"]}', '{"global_usage": []}',
                                 '{"global_usage": {"local_functions_called": null}}',
                                 '{"global_usage": {"imported_functions_called": []}}'])
def test_testability_summary_fails_on_a_bad_document_before_writing(tmp_path, bad, capsys):
    write_docs(tmp_path, {"a.json": bad, "launchscan.json": "old"})
    with pytest.raises((TypeError, AttributeError)):
        srcatlas.generate_launchscan_summary(str(tmp_path))
    assert (tmp_path / "launchscan.json").read_text() == "old"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("text", [
    "{not json", "\ufeff{}", "{\r\n}\r\n  x", '{"a": "tab\tinside"}', '{"functions": [1, 2,]}', "",
    "[]", "5", '"text"', "null", '{"functions": 7}', '{"functions": [{"x": 1}]}',
])
def test_summaries_read_documents_as_json_loads_does(tmp_path, text, capsys):
    # Each summary fails on the document exactly as json.loads and the
    # reading of its members fail on it in Python.
    (tmp_path / "a.json").write_bytes(text.encode())
    with open(tmp_path / "a.json", encoding="utf-8") as f:
        data_text = f.read()
    try:
        data = json.loads(data_text)
        for f in data.get("functions", []):
            f["name"]
        usage = data.get("global_usage", {})
        list(usage.get("local_functions_called", []))
        usage.get("imported_functions_called", {}).keys()
    except Exception as e:
        expected = (type(e), str(e))
    for summarize in (srcatlas.generate_directory_summary, srcatlas.generate_launchscan_summary):
        with pytest.raises(Exception) as info:
            summarize(str(tmp_path))
        assert (type(info.value), str(info.value)) == expected
    assert os.listdir(tmp_path) == ["a.json"]


def test_summaries_take_the_last_of_repeated_members(tmp_path, capsys):
    write_docs(tmp_path, {
        "a.json": '{"functions": [{"name": "gone"}], "blocks": [], "functions": [{"name": "kept", "name": "f"}],'
                  ' "global_usage": {"local_functions_called": ["x"], "local_functions_called": ["f"]}}',
    })
    srcatlas.generate_launchscan_summary(str(tmp_path))
    assert read_summary(tmp_path)["testable_functions"] == ["a.f"]
    srcatlas.generate_directory_summary(str(tmp_path))
    assert json.loads((tmp_path / "directory_summary.json").read_text())["a.json"]["functions"] == ["f"]

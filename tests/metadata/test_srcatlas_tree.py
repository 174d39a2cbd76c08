"""Metadata tree extraction: which files are taken, where their documents
go, and the scoped extraction of listed files."""

import json
import os
import pathlib

import pytest

import velmora_saas
import tools.metadata.srcatlas as srcatlas

BUILTIN_METHODS = os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt")


def make_tree(root, files):
    for rel, content in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(content)


def tree_files(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


@pytest.fixture
def calls(monkeypatch):
    """Records the per-file calls by replacing the module-level function,
    which the walk looks up at every call."""
    seen = []
    monkeypatch.setattr(srcatlas, "extract_python_structure_single_output", lambda **kw: seen.append(kw))
    return seen


def test_walk_places_documents_and_skips_tool_folders(tmp_path, capsys):
    repo = tmp_path / "build"  # the walked root is entered whatever its name
    make_tree(repo, {
        "main.py": "import pkg\n", "a.b.py": "", ".py": "", "pkg/__init__.py": "", "pkg/sub/b.py": "def f():\n    return 1\n",
        "docs/readme.txt": "", "x.PY": "", "x.pyw": "", "x.pyi": "", "data.json": "{}",
        "venv/lib.py": "", "sub/build/gen.py": "", "dist/d.py": "", "env/e.py": "", ".git/hook.py": "",
        "node_modules/n.py": "", "__pycache__/c.py": "", "Build/kept.py": "", "venv2/kept.py": "",
    })
    out = tmp_path / "Summary"
    srcatlas.extract_directory_structure(str(repo), str(out), BUILTIN_METHODS)
    assert tree_files(out) == [
        ".py.json", "Build", "Build/kept.json", "a.b.json", "docs", "main.json", "pkg", "pkg/__init__.json", "pkg/sub",
        "pkg/sub/b.json", "sub", "venv2", "venv2/kept.json"]
    doc = json.loads((out / "pkg/sub/b.json").read_text())
    assert doc["functions"][0]["name"] == "f"
    lines = capsys.readouterr().out.splitlines()
    assert lines[-2:] == [f"\u2705 Finished parsing all Python scripts in '{repo}'", f"\U0001f4c1 Summaries saved to '{out}'"]
    assert len(lines) == 2 + 7


def test_walk_passes_absolute_paths_by_keyword(tmp_path, monkeypatch, calls, capsys):
    make_tree(tmp_path / "repo", {"a.py": "", "pkg/b.py": ""})
    monkeypatch.chdir(tmp_path)
    methods = pathlib.Path("methods.txt")
    srcatlas.extract_directory_structure("repo", "out", methods)
    by_input = {c["input_file"]: c for c in calls}
    root, out = str(tmp_path / "repo"), str(tmp_path / "out")
    assert by_input[os.path.join(root, "a.py")] == {
        "input_file": os.path.join(root, "a.py"), "repo_root": root, "builtin_methods_file": methods,
        "output_json": os.path.join(out, ".", "a.json")}
    assert by_input[os.path.join(root, "pkg", "b.py")]["output_json"] == os.path.join(out, "pkg", "b.json")


def test_walk_of_a_missing_root_creates_nothing(tmp_path, capsys):
    srcatlas.extract_directory_structure(str(tmp_path / "missing"), str(tmp_path / "out"), BUILTIN_METHODS)
    assert not (tmp_path / "out").exists()
    assert "Finished parsing" in capsys.readouterr().out


def test_walk_reads_only_regular_files_inside_the_repository(tmp_path, calls, capsys):
    repo = tmp_path / "repo"
    make_tree(repo, {"real.py": "", "pkg/inner.py": ""})
    (tmp_path / "outside.py").write_text("")
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "x.py").write_text("")
    os.symlink(repo / "pkg" / "inner.py", repo / "link_in.py")
    os.symlink(tmp_path / "outside.py", repo / "link_out.py")
    os.symlink(tmp_path / "elsewhere", repo / "linked_dir")
    os.symlink("/dev/null", repo / "device.py")
    os.mkfifo(repo / "fifo.py")
    srcatlas.extract_directory_structure(str(repo), str(tmp_path / "out"), BUILTIN_METHODS)
    taken = sorted(os.path.relpath(c["input_file"], repo) for c in calls)
    assert taken == ["link_in.py", "pkg/inner.py", "real.py"]
    assert not (tmp_path / "out" / "linked_dir").exists()


def test_walk_rerun_overwrites_taken_documents_only(tmp_path, capsys):
    repo, out = tmp_path / "repo", tmp_path / "out"
    make_tree(repo, {"a.py": "x = 1\n", "b.py": ""})
    srcatlas.extract_directory_structure(str(repo), str(out), BUILTIN_METHODS)
    (repo / "b.py").unlink()
    (repo / "a.py").write_text("def f():\n    return 1\n")
    (out / "launchscan.json").write_text("kept")
    srcatlas.extract_directory_structure(str(repo), str(out), BUILTIN_METHODS)
    assert json.loads((out / "a.json").read_text())["functions"][0]["name"] == "f"
    assert (out / "b.json").exists() and (out / "launchscan.json").read_text() == "kept"


def test_walk_stops_at_the_first_failing_file(tmp_path, capsys):
    make_tree(tmp_path / "repo", {"a.py": ""})
    with pytest.raises(FileNotFoundError):
        srcatlas.extract_directory_structure(str(tmp_path / "repo"), str(tmp_path / "out"), str(tmp_path / "none.txt"))
    assert (tmp_path / "out").is_dir()
    assert "Finished" not in capsys.readouterr().out


def test_walk_passes_over_an_undecodable_file_and_reads_declared_encodings(tmp_path, capsys):
    repo = tmp_path / "repo"
    make_tree(repo, {"a.py": "def a():\n    return 1\n"})
    (repo / "latin.py").write_bytes(b"# coding: latin-1\ndef caf\xe9():\n    return '\xe9'\n")
    (repo / "odd.py").write_bytes(b"def odd():\n    return '\xe9'\n")
    srcatlas.extract_directory_structure(str(repo), str(tmp_path / "out"), BUILTIN_METHODS)
    assert tree_files(tmp_path / "out") == ["a.json", "latin.json"]
    doc = json.loads((tmp_path / "out" / "latin.json").read_text())
    assert doc["functions"][0]["function_code"] == ["def caf\u00e9():", "    return '\u00e9'"]
    out = capsys.readouterr().out
    assert [line for line in out.splitlines() if "odd.py" in line] == [
        f"\u26a0\ufe0f Skipped '{repo / 'odd.py'}': cannot be decoded as Python source ('utf-8' codec can't decode "
        "byte 0xe9 in position 23: invalid continuation byte)"]
    assert "Finished parsing" in out


def test_scoped_extraction(tmp_path, monkeypatch, capsys):
    repo = tmp_path / "repo"
    make_tree(repo, {"a.py": "", "pkg/b.py": "", ".venv/v.py": "", "notes.txt": ""})
    out = tmp_path / "out"
    srcatlas.extract_files(["a.py", "pkg/b.py", "gone.py", "notes.txt", "a.py", ".venv/v.py"], str(repo), str(out),
                           BUILTIN_METHODS)
    assert tree_files(out) == [".venv", ".venv/v.json", "a.json", "pkg", "pkg/b.json"]
    lines = capsys.readouterr().out.splitlines()
    assert lines[-1] == f"\u2705 Finished scoped parsing of 4 file(s) under '{repo}'"
    assert lines[0] == f"\u2705 Parsed file saved to '{out / 'a.json'}'"


def test_scoped_extraction_skips_paths_leaving_the_repository(tmp_path, calls, capsys):
    repo = tmp_path / "repo"
    make_tree(repo, {"a.py": "", "pkg/b.py": ""})
    (tmp_path / "secret.py").write_text("")
    os.symlink(tmp_path, repo / "up")
    listed = [str(tmp_path / "secret.py"), "../secret.py", "pkg/../../secret.py", "up/secret.py", "pkg/../a.py"]
    srcatlas.extract_files(listed, str(repo), str(tmp_path / "out"), BUILTIN_METHODS)
    assert [c["input_file"] for c in calls] == [os.path.join(str(repo), "pkg/../a.py")]
    assert capsys.readouterr().out.splitlines()[-1].startswith("\u2705 Finished scoped parsing of 1 file(s)")


@pytest.mark.parametrize("file_paths", ["a.py", b"a.py"])
def test_scoped_extraction_refuses_a_single_path(tmp_path, file_paths, capsys):
    make_tree(tmp_path, {"a.py": ""})
    with pytest.raises(TypeError):
        srcatlas.extract_files(file_paths, str(tmp_path), str(tmp_path / "out"), BUILTIN_METHODS)
    assert capsys.readouterr().out == ""


def test_scoped_extraction_edges(tmp_path, capsys):
    srcatlas.extract_files(iter([]), str(tmp_path), str(tmp_path / "out"), BUILTIN_METHODS)
    assert not (tmp_path / "out").exists()
    assert "of 0 file(s)" in capsys.readouterr().out
    make_tree(tmp_path, {"a.py": ""})
    with pytest.raises(AttributeError):
        srcatlas.extract_files([pathlib.Path("a.py")], str(tmp_path), str(tmp_path / "out"), BUILTIN_METHODS)


@pytest.mark.parametrize("summary", ["inventory/Summary", "Summary"])
def test_summary_tree_inside_the_repository_is_not_walked(tmp_path, capsys, summary):
    repo = tmp_path / "repo"
    make_tree(repo, {"main.py": "x = 1\n", "inventory/items.py": "y = 2\n"})
    out = repo / summary
    srcatlas.extract_directory_structure(str(repo), str(out), BUILTIN_METHODS)
    srcatlas.extract_directory_structure(str(repo), str(out), BUILTIN_METHODS)  # again, over its own output
    assert tree_files(out) == ["inventory", "inventory/items.json", "main.json"]


class _Stop(Exception):
    pass


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("run", [
    lambda repo, out: srcatlas.extract_directory_structure(str(repo), str(out), BUILTIN_METHODS),
    lambda repo, out: srcatlas.extract_files(["a.py", "b.py"], str(repo), str(out), BUILTIN_METHODS),
], ids=["tree", "listed"])
def test_collection_is_paused_for_a_batch_and_restored_after_it_raised(tmp_path, monkeypatch, enabled, run):
    import gc
    make_tree(tmp_path / "repo", {"a.py": "x = 1\n", "b.py": "y = 2\n"})
    seen = []

    def extraction(**kw):
        seen.append(gc.isenabled())
        if len(seen) == 2:
            raise _Stop

    monkeypatch.setattr(srcatlas, "extract_python_structure_single_output", extraction)
    (gc.enable if enabled else gc.disable)()
    try:
        with pytest.raises(_Stop):
            run(tmp_path / "repo", tmp_path / "out")
        assert seen == [False, False]
        assert gc.isenabled() is enabled
    finally:
        gc.enable()

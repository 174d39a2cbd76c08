"""Gathering the result files of a job's results folder."""

import os

import pytest


def write(root, rel, data):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
    return path


def walk_order(root, name):
    """Where os.walk (the search order) meets name: the expected order."""
    out = []
    for dirpath, dirs, files in os.walk(root):
        if name in dirs + files:
            rel = os.path.relpath(os.path.join(dirpath, name), root)
            out.append(rel.replace(os.sep, "/"))
    return out


def test_json_files_in_search_order_with_failed_forms(agent, tmp_path):
    root = tmp_path / "results"
    name = "validation_io.json"
    write(root, name, '{"top": 1}')
    for group in ("g2", "g1", "g10", "g1/deeper"):
        write(root, f"{group}/{name}", '{"g": "%s"}' % group)
    write(root, f"bad/{name}", "{not json")
    write(root, f"latin/{name}", b'{"a": "\xe9"}')
    (root / "folder" / name).mkdir(parents=True)
    (root / "link").mkdir()
    os.symlink(root / name, root / "link" / name)
    (root / "pipe").mkdir()
    os.mkfifo(root / "pipe" / name)

    got = agent._collect_json_files(root, name)
    assert [e["path"] for e in got] == walk_order(root, name)
    assert got[0] == {"path": name, "content": {"top": 1}}
    by_path = {e["path"]: e for e in got}
    assert by_path[f"g1/deeper/{name}"] == {"path": f"g1/deeper/{name}", "content": {"g": "g1/deeper"}}
    assert list(by_path[f"bad/{name}"]) == ["path", "error"]
    assert by_path[f"bad/{name}"]["error"] == "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"
    assert by_path[f"latin/{name}"]["error"].startswith("'utf-8' codec can't decode byte 0xe9")
    assert by_path[f"folder/{name}"]["error"] == f"[Errno 21] Is a directory: '{root / 'folder' / name}'"
    assert by_path[f"link/{name}"]["error"] == "not a regular file"
    assert by_path[f"pipe/{name}"]["error"] == "not a regular file"


@pytest.mark.parametrize("make", [lambda p: None, lambda p: p.write_text("{}")])
def test_missing_or_file_results_folder_gives_nothing(agent, tmp_path, make):
    root = tmp_path / "results"
    make(root)
    assert agent._collect_json_files(root, "validation_results.json") == []
    assert agent._collect_generated_tests(root) == []


def test_links_to_folders_are_not_entered(agent, tmp_path):
    root = tmp_path / "results"
    outside = tmp_path / "outside"
    write(outside, "validation_results.json", "{}")
    write(outside, "generated_tests/a_test.py", "x")
    root.mkdir()
    os.symlink(outside, root / "linked")
    assert agent._collect_json_files(root, "validation_results.json") == []
    assert agent._collect_generated_tests(root) == []


def test_filename_must_be_text(agent, tmp_path):
    with pytest.raises(TypeError) as info:
        agent._collect_json_files(tmp_path, b"x")
    assert str(info.value) == "Argument 'filename' has incorrect type (expected str, got bytes)"


def test_generated_tests(agent, tmp_path):
    root = tmp_path / "results"
    g = "generated_tests"
    write(root, f"a-b/{g}/m__f_test.py", "B")
    write(root, f"a/{g}/m__f_test.py", "line1\r\nline2\rline3\n")
    write(root, f"a/{g}/m__f.json", '[{"input": 1}]')
    write(root, f"a/{g}/m__g_test.py", "G")
    write(root, f"a/{g}/m__g.json", "[oops")
    write(root, f"a/{g}/m__h_test.py", "H")
    write(root, f"a/{g}/m__h.json", b"\xff[]")
    write(root, f"a/{g}/m__i_test.py", b"\xff not text")
    write(root, f"a/{g}/m__j_test.py", "J")
    os.symlink(root / "a" / g / "m__f.json", root / "a" / g / "m__j.json")
    os.symlink(root / "a" / g / "m__f_test.py", root / "a" / g / "m__k_test.py")
    os.mkfifo(root / "a" / g / "m__p_test.py")
    (root / "a" / g / "dir_test.py").mkdir()
    write(root, "a/tests/m__f_test.py", "no")
    write(root, "a/Generated_Tests/m__f_test.py", "no")
    write(root, "m__top_test.py", "no")

    got = agent._collect_generated_tests(root)
    assert got == [
        {"path": f"a/{g}/m__f_test.py", "script": "line1\nline2\nline3\n", "cases": [{"input": 1}]},
        {"path": f"a/{g}/m__g_test.py", "script": "G", "cases": None},
        {"path": f"a/{g}/m__h_test.py", "script": "H", "cases": None},
        {"path": f"a/{g}/m__j_test.py", "script": "J", "cases": None},
        {"path": f"a-b/{g}/m__f_test.py", "script": "B", "cases": None},
    ]
    assert all(list(e) == ["path", "script", "cases"] for e in got)

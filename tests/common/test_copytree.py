"""The shared folder copy against shutil.copytree(..., dirs_exist_ok=True)."""

import os
import shutil

import pytest

import _common


def snapshot(root):
    """Every path below root with its kind, content, mode and modification time."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(dirpath, name)
            st = os.stat(path)
            rel = os.path.relpath(path, root)
            content = None if os.path.isdir(path) else open(path, "rb").read()
            out[rel] = (os.path.isdir(path), content, st.st_mode, st.st_mtime_ns)
    return out


def make_source(root):
    (root / "sub" / "deep").mkdir(parents=True)
    (root / "a.txt").write_text("a")
    (root / "sub" / "b.bin").write_bytes(b"\x00\xff")
    (root / "sub" / "deep" / "c").write_text("c")
    os.chmod(root / "sub" / "b.bin", 0o640)
    os.utime(root / "a.txt", ns=(1_000_000_001, 2_000_000_002))
    os.utime(root / "sub" / "deep", ns=(3_000_000_003, 4_000_000_004))
    (root / "target").mkdir()
    (root / "target" / "t.txt").write_text("t")
    os.symlink(root / "target", root / "dirlink")
    os.symlink(root / "a.txt", root / "filelink")


def make_destination(root):
    (root / "sub").mkdir(parents=True)
    (root / "a.txt").write_text("old")
    (root / "mine.txt").write_text("stays")
    (root / "sub" / "mine2").write_text("stays")
    for path in (root / "a.txt", root / "mine.txt", root / "sub" / "mine2"):
        os.utime(path, ns=(7_000_000_007, 8_000_000_008))


def test_matches_shutil_merging_into_an_existing_tree(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    make_source(src)
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    for dest in (ours, theirs):
        make_destination(dest)
    shutil.copytree(src, theirs, dirs_exist_ok=True)
    _common.copytree(str(src), str(ours), True)
    assert snapshot(ours) == snapshot(theirs)
    assert not os.path.islink(ours / "dirlink") and not os.path.islink(ours / "filelink")


def test_failed_entries_gathered_as_one_error(tmp_path):
    src = tmp_path / "src"
    (src / "ok").mkdir(parents=True)
    (src / "ok" / "f").write_text("f")
    os.symlink(tmp_path / "nowhere", src / "dangling")
    (src / "z.txt").write_text("z")
    results = []
    for name, copy in (("theirs", lambda d: shutil.copytree(src, d, dirs_exist_ok=True)),
                       ("ours", lambda d: _common.copytree(str(src), str(d), True))):
        with pytest.raises(shutil.Error) as info:
            copy(tmp_path / name)
        errors = [(s.replace(name, "X"), d.replace(name, "X"), why.replace(name, "X")) for s, d, why in info.value.args[0]]
        results.append((errors, snapshot(tmp_path / name)))
    assert results[0] == results[1]


def test_missing_source_and_existing_destination(tmp_path):
    with pytest.raises(FileNotFoundError):
        _common.copytree(str(tmp_path / "missing"), str(tmp_path / "d"), True)
    (tmp_path / "s").mkdir()
    (tmp_path / "d").mkdir()
    with pytest.raises(FileExistsError):
        _common.copytree(str(tmp_path / "s"), str(tmp_path / "d"), False)

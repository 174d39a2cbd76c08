"""Writes into a folder customer code can write: no link followed anywhere on
the path, nothing written into a pipe or a device, the entry replaced.

Each case runs both roads: openat2, and the walk of an older kernel.
"""

import errno
import os
import stat

import pytest

import _common

ROADS = pytest.mark.parametrize("walk_only", [False, True], ids=["openat2", "walk"])


def entries(folder):
    return sorted(os.listdir(folder))


@ROADS
def test_replaces_a_regular_file_keeping_its_mode(tmp_path, walk_only):
    (tmp_path / "pkg").mkdir()
    target = tmp_path / "pkg" / "mod.py"
    target.write_bytes(b"old")
    target.chmod(0o751)
    inode = target.stat().st_ino
    _common.write_beneath(str(tmp_path), "pkg/mod.py", b"new text\n", walk_only=walk_only)
    assert target.read_bytes() == b"new text\n"
    assert stat.S_IMODE(target.stat().st_mode) == 0o751
    assert target.stat().st_ino != inode  # replaced, not written into
    assert entries(tmp_path / "pkg") == ["mod.py"]  # no temporary file left
    # A new file takes the umask's mode, or the one given.
    _common.write_beneath(str(tmp_path), "new.txt", b"x", walk_only=walk_only)
    mask = os.umask(0)
    os.umask(mask)
    assert stat.S_IMODE((tmp_path / "new.txt").stat().st_mode) == 0o666 & ~mask
    _common.write_beneath(str(tmp_path), "given.txt", b"x", mode=0o600, walk_only=walk_only)
    assert stat.S_IMODE((tmp_path / "given.txt").stat().st_mode) == 0o600


def make_link_to_decoy(where, decoy):
    os.symlink(decoy, where)


def make_pipe(where, decoy):
    os.mkfifo(where)


def make_null_link(where, decoy):
    os.symlink("/dev/null", where)


def make_device(where, decoy):
    if os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    os.mknod(where, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # as /dev/null


LEAVES = {"link": (make_link_to_decoy, errno.ELOOP, "Not a regular file (a link)"),
          "named pipe": (make_pipe, errno.EINVAL, "Not a regular file (named pipe)"),
          "link to /dev/null": (make_null_link, errno.ELOOP, "Not a regular file (a link)"),
          "device": (make_device, errno.EINVAL, "Not a regular file (character device)")}


@ROADS
@pytest.mark.parametrize("kind", sorted(LEAVES))
def test_what_is_not_a_regular_file_is_refused_or_replaced_never_written(tmp_path, kind, walk_only):
    make, err, reason = LEAVES[kind]
    root = tmp_path / "root"
    root.mkdir()
    decoy = tmp_path / "decoy"
    decoy.write_bytes(b"decoy")
    make(root / "out.json", decoy)
    with pytest.raises(OSError) as e:
        _common.write_beneath(str(root), "out.json", b"data", walk_only=walk_only)
    assert e.value.errno == err and e.value.strerror.startswith(reason)
    assert e.value.filename == str(root / "out.json")
    assert entries(root) == ["out.json"]
    # Replaced where the caller says so: the entry becomes a regular file and
    # what it was (a link's target, a pipe's reader) sees nothing.
    _common.write_beneath(str(root), "out.json", b"data", replace_special=True, walk_only=walk_only)
    assert not (root / "out.json").is_symlink() and (root / "out.json").read_bytes() == b"data"
    assert decoy.read_bytes() == b"decoy"
    assert entries(root) == ["out.json"]


@ROADS
def test_a_link_on_the_path_or_at_the_root_is_never_followed(tmp_path, walk_only):
    root = tmp_path / "root"
    (root / "a").mkdir(parents=True)
    outside = tmp_path / "outside"
    (outside / "b").mkdir(parents=True)
    os.symlink(outside, root / "a" / "b")  # a parent folder is a link out
    os.symlink(outside / "b", root / "inside")  # a link that stays inside is no better
    for rel in ["a/b/mod.py", "a/b/b/mod.py", "inside/mod.py"]:
        with pytest.raises(OSError) as e:
            _common.write_beneath(str(root), rel, b"x", replace_special=True, walk_only=walk_only)
        assert e.value.errno == errno.ELOOP and "link" in e.value.strerror
    with pytest.raises(OSError) as e:
        _common.write_beneath(str(root / "inside"), "mod.py", b"x", walk_only=walk_only)
    assert e.value.errno == errno.ELOOP and e.value.strerror == "Not a folder (a link)"
    assert list(outside.rglob("*")) == [outside / "b"]


@ROADS
def test_errors_name_their_cause(tmp_path, walk_only):
    (tmp_path / "d").mkdir()
    (tmp_path / "f").write_text("")
    with pytest.raises(FileNotFoundError):
        _common.write_beneath(str(tmp_path), "missing/mod.py", b"x", walk_only=walk_only)
    with pytest.raises(NotADirectoryError):
        _common.write_beneath(str(tmp_path), "f/mod.py", b"x", walk_only=walk_only)
    with pytest.raises(IsADirectoryError):
        _common.write_beneath(str(tmp_path), "d", b"x", replace_special=True, walk_only=walk_only)
    for rel in ["../escape.py", "d/../../escape.py", "/abs.py", ""]:
        with pytest.raises(ValueError):
            _common.write_beneath(str(tmp_path), rel, b"x", walk_only=walk_only)
    assert entries(tmp_path) == ["d", "f"] and entries(tmp_path / "d") == []

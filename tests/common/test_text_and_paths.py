"""Text predicates and path helpers against the interpreter's own rules."""

import os
from pathlib import PurePosixPath
import re
import stat
import sys

import pytest

import _common

WORD = re.compile(r"\w")


def test_character_classes_match_python_for_every_code_point():
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        ch = chr(cp)
        assert _common.isspace(cp) == ch.isspace(), hex(cp)
        assert _common.isword(cp) == bool(WORD.match(ch)), hex(cp)


@pytest.mark.parametrize("text", [
    "", "  x  ", "\u3000x\u2028", "\x1c\x1d\x1ex\x1f ", "\u00a0\u0085a b\u200b", "\t\n\x0b\x0c\r",
    "a\r\nb\rc\nd\x0be\x0cf\x1cg\x85h\u2028i\u2029j", "line\n", "\n\n", "x\r", "caf\u00e9\U0001f600 \n",
])
def test_strip_split_and_splitlines(text):
    assert _common.strip(text) == text.strip()
    assert _common.lstrip(text) == text.lstrip()
    assert _common.rstrip(text) == text.rstrip()
    assert _common.split_ws(text) == text.split()
    assert _common.splitlines(text) == text.splitlines()
    assert _common.splitlines(text, True) == text.splitlines(True)
    assert _common.indent_width(text) == len(text) - len(text.lstrip())
    assert _common.cp_len(text) == len(text)


@pytest.mark.parametrize("text, lines", [
    ("", []), ("\n", [""]), ("\n\n", ["", ""]), ("a", ["a"]), ("a\r\nb\rc\nd", ["a", "b", "c", "d"]),
    ("a\r\r\nb\r", ["a", "", "b"]), ("x\n\r", ["x", ""]),
    # Other boundaries of str.splitlines end no line of source.
    ("s = '\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029'\nt", ["s = '\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029'", "t"]),
])
def test_split_source_lines(text, lines):
    assert _common.split_source_lines(text) == lines
    kept = _common.split_source_lines(text, True)
    assert "".join(kept) == text and [k.rstrip("\r\n") for k in kept] == lines


@pytest.mark.parametrize("name", ["abc", "_x1", "1a", "", "caf\u00e9", "\u00b2", "a-b", "\U0001d4b6x"])
def test_isidentifier(name):
    assert _common.isidentifier(name) == name.isidentifier()


def test_universal_newlines_and_strict_decoding():
    assert _common.universal_newlines(b"a\r\nb\rc\n\r\n") == b"a\nb\nc\n\n"
    assert _common.decode_utf8_strict("\ufeffcaf\u00e9".encode()) == "\ufeffcaf\u00e9"
    for bad in [b"\xff", b"ab\xc3", b"\xed\xa0\x80", b"\xc0\xaf"]:
        with pytest.raises(UnicodeDecodeError) as ours:
            _common.decode_utf8_strict(bad)
        with pytest.raises(UnicodeDecodeError) as theirs:
            bad.decode("utf-8")
        assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("path", [
    "", ".", "/", "//", "///", "a/b/../c", "../x", "/../x", "a//b/./c/", "//a/b", "a/..", "x/../../y",
])
def test_normpath(path):
    assert _common.normpath(path) == os.path.normpath(path)


@pytest.mark.parametrize("path", [
    "", ".", "/", "//", "///", "//a", "///a", "a//b", "./a/./b/", "a/../b", "/a/b/", "..", "a/.", "caf\u00e9/x"])
def test_pure_posix_path(path):
    assert _common.pure_posix_path(path) == str(PurePosixPath(path))
    # PurePosixPath(base) / t, as the import scan joins a normalised base and a target.
    for base in ["/", "/repo", "//repo"]:
        assert _common.pure_posix_path(os.path.join(base, path)) == str(PurePosixPath(base) / path)


@pytest.mark.parametrize("path", ["a.py", "a", ".bashrc", "a.b.c", "dir.x/file", "..x", "a/.b.c", "x.", "/a/b.json"])
def test_splitext_basename_dirname(path):
    assert _common.splitext(path) == os.path.splitext(path)
    assert _common.basename(path) == os.path.basename(path)
    assert _common.dirname(path) == os.path.dirname(path)


@pytest.mark.parametrize("a,b", [("a", "b"), ("a/", "b"), ("", "b"), ("a", "/b"), ("/", "x")])
def test_join(a, b):
    assert _common.join(a, b) == os.path.join(a, b)


def test_relpath_and_realpath(tmp_path):
    (tmp_path / "real" / "sub").mkdir(parents=True)
    (tmp_path / "link").symlink_to(tmp_path / "real")
    for p, start in [("a/b/c", "a"), ("a", "a/b/c"), ("/x/y", "/x/z"), (".", "."), ("a", "")]:
        assert _common.relpath(p, start) == os.path.relpath(p, start)
    with pytest.raises(ValueError, match="^no path specified$"):
        _common.relpath("", "a")
    (tmp_path / "real" / "sub" / "deep").symlink_to(tmp_path / "real" / "sub")
    (tmp_path / "loop_a").symlink_to(tmp_path / "loop_b")
    (tmp_path / "loop_b").symlink_to(tmp_path / "loop_a")
    (tmp_path / "rel").symlink_to("real/sub")
    for p in [tmp_path / "link" / "sub", tmp_path / "link" / "missing" / "..", tmp_path / "nope" / "x",
              f"{tmp_path}/link/sub/../sub", f"{tmp_path}/rel/..", f"{tmp_path}/real/sub/deep/../x",
              f"{tmp_path}/loop_a/x", f"{tmp_path}/rel/../../link", "."]:
        assert _common.realpath(str(p)) == os.path.realpath(str(p))


@pytest.mark.parametrize("part,ok", [
    ("job-1", True), ("a.b", True), ("", False), (".", False), ("..", False), ("/abs", False),
    ("a/b", False), ("a\\b", False), ("a\x00b", False), ("...", True),
])
def test_safe_name_part(part, ok):
    assert _common.is_safe_name_part(part) is ok


def test_containment(tmp_path):
    root = tmp_path / "repo"
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "a.py").write_text("x = 1\n")
    outside = tmp_path / "secret.py"
    outside.write_text("s = 1\n")
    (root / "escape.py").symlink_to(outside)
    (root / "inner.py").symlink_to(root / "pkg" / "a.py")
    os.mkfifo(root / "fifo.py")
    assert _common.is_within(str(root), str(root / "pkg" / ".." / "pkg"))
    assert not _common.is_within(str(root), str(root / ".." / "repo2"))
    assert not _common.is_within(str(root / "pk"), str(root / "pkg"))
    assert _common.is_regular_file_within(str(root), str(root / "pkg" / "a.py"))
    assert _common.is_regular_file_within(str(root), str(root / "inner.py"))
    assert not _common.is_regular_file_within(str(root), str(root / "escape.py"))
    assert not _common.is_regular_file_within(str(root), str(root / "fifo.py"))
    assert not _common.is_regular_file_within(str(root), str(root / "pkg"))


def test_file_writes_and_errors(tmp_path):
    target = tmp_path / "doc.json"
    _common.write_file(str(target), b"one")
    os.chmod(target, 0o640)
    _common.atomic_write(str(target), b"two")
    assert target.read_bytes() == b"two"
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    assert os.listdir(tmp_path) == ["doc.json"]
    link = tmp_path / "link.json"
    link.symlink_to(target)
    _common.atomic_write(str(link), b"three")
    assert link.is_symlink() and target.read_bytes() == b"three"
    with pytest.raises(FileNotFoundError) as ours:
        _common.atomic_write(str(tmp_path / "missing" / "x.json"), b"")
    assert os.listdir(tmp_path) == ["doc.json", "link.json"] or sorted(os.listdir(tmp_path)) == ["doc.json", "link.json"]
    with pytest.raises(FileNotFoundError) as theirs:
        open(tmp_path / "missing" / "x.json", "w")
    assert ours.value.errno == theirs.value.errno
    with pytest.raises(IsADirectoryError) as ours:
        _common.read_text(str(tmp_path))
    with pytest.raises(IsADirectoryError) as theirs:
        open(tmp_path).read()
    assert str(ours.value) == str(theirs.value)
    with pytest.raises(FileNotFoundError) as ours:
        _common.read_text(str(tmp_path / "nope"))
    assert str(ours.value) == f"[Errno 2] No such file or directory: '{tmp_path / 'nope'}'"
    _common.makedirs(str(tmp_path / "a" / "b" / "c"))
    _common.makedirs(str(tmp_path / "a" / "b" / "c"))
    with pytest.raises(FileExistsError):
        _common.makedirs(str(tmp_path / "a"), exist_ok=False)


def test_read_text_translates_newlines(tmp_path):
    p = tmp_path / "crlf.py"
    p.write_bytes(b"\xef\xbb\xbfa\r\nb\rc\n")
    assert _common.read_text(str(p)) == open(p, encoding="utf-8").read()


def test_copy2_keeps_content_mode_and_times(tmp_path):
    src = tmp_path / "src.bin"
    src.write_bytes(bytes(range(256)) * 1000)
    os.chmod(src, 0o751)
    os.utime(src, ns=(1_000_000_123, 2_000_000_456))
    (tmp_path / "out").mkdir()
    _common.copy2(str(src), str(tmp_path / "out"))
    dst = tmp_path / "out" / "src.bin"
    s, d = os.stat(src), os.stat(dst)
    assert dst.read_bytes() == src.read_bytes()
    assert stat.S_IMODE(d.st_mode) == 0o751
    assert d.st_mtime_ns == s.st_mtime_ns and d.st_atime_ns == s.st_atime_ns


def test_walk_matches_os_walk(tmp_path):
    for rel in ["a/b/c", "a/d", "e", ".hidden/x"]:
        (tmp_path / rel).mkdir(parents=True)
    for rel in ["f.py", "a/g.py", "a/b/c/h.txt", ".hidden/x/i.py"]:
        (tmp_path / rel).write_text("")
    (tmp_path / "loop").symlink_to(tmp_path / "a")
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    expected = [(d, dirs, files) for d, dirs, files in os.walk(str(tmp_path))]
    assert _common.walk(str(tmp_path)) == expected
    assert _common.walk(str(tmp_path / "missing")) == []


def test_copy2_refuses_itself_and_named_pipes(tmp_path):
    import shutil
    src = tmp_path / "a.txt"
    src.write_text("keep me")
    (tmp_path / "same.txt").symlink_to(src)
    for dst in (src, tmp_path / "same.txt"):
        with pytest.raises(shutil.SameFileError) as ours:
            _common.copy2(str(src), str(dst))
        with pytest.raises(shutil.SameFileError) as theirs:
            shutil.copy2(str(src), str(dst))
        assert str(ours.value) == str(theirs.value)
    assert src.read_text() == "keep me"
    os.mkfifo(tmp_path / "pipe")
    with pytest.raises(shutil.SpecialFileError, match="is a named pipe"):
        _common.copy2(str(tmp_path / "pipe"), str(tmp_path / "out"))

"""Mirroring non-code files and copying folders."""

import fnmatch
import inspect
import os
import shutil
import time
from pathlib import Path

import pytest

from tools.rebuild import filemirror


def make(root, files):
    for rel in files:
        p = Path(root, rel)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(f"content of {rel}")
    return Path(root)


def listing(root):
    return sorted(p.relative_to(root).as_posix() + ("/" if p.is_dir() else "") for p in Path(root).rglob("*"))


SOURCE_FILES = [
    "README.md", "data/x.csv", "a.py", "B.PY", "s.R", "t.r", "pkg/x.pyi", "n.ipynb", "lib.hpp", "code.min.js",
    ".DS_Store", "sub/.DS_Store", ".bashrc", "Makefile", "weird.", "archive.tar.gz", "x.py.bak", "pkg/conf.yaml",
    ".git/config", "sub/__pycache__/m.pyc", "sub/deep/.hg/store", "only_code/m.py",
]
COPIED_BY_DEFAULT = ["README.md", "data/x.csv", ".bashrc", "Makefile", "weird.", "archive.tar.gz", "x.py.bak",
                     "pkg/conf.yaml"]


def test_defaults(tmp_path):
    src = make(tmp_path / "src", SOURCE_FILES)
    copied = filemirror.copy_noncode_assets(src, tmp_path / "dst")
    assert sorted(copied) == sorted(str(tmp_path / "dst" / rel) for rel in COPIED_BY_DEFAULT)
    assert listing(tmp_path / "dst") == sorted(COPIED_BY_DEFAULT + ["data/", "pkg/", "sub/", "sub/deep/",
                                                                     "only_code/"])
    assert (tmp_path / "dst/data/x.csv").read_text() == "content of data/x.csv"


@pytest.mark.parametrize("options,extra,missing", [
    ({"exclude_dirs": {"__pycache__"}}, [".DS_Store", "sub/.DS_Store", ".git/", ".git/config", "sub/deep/.hg/",
                                         "sub/deep/.hg/store"], []),
    ({"exclude_dirs": set()}, [".DS_Store", "sub/.DS_Store", ".git/", ".git/config", "sub/__pycache__/",
                               "sub/__pycache__/m.pyc", "sub/deep/.hg/", "sub/deep/.hg/store"], []),
    ({"code_exts": set()}, ["a.py", "B.PY", "s.R", "t.r", "pkg/x.pyi", "n.ipynb", "lib.hpp", "code.min.js",
                            "only_code/m.py"], []),
    ({"code_exts": {".MD"}}, ["a.py", "B.PY", "s.R", "t.r", "pkg/x.pyi", "n.ipynb", "lib.hpp", "code.min.js",
                              "only_code/m.py"], ["README.md"]),
    ({"include_globs": [], "exclude_globs": []}, [], []),
    ({"include_globs": ["*.csv", "*.yaml"]}, [], ["README.md", ".bashrc", "Makefile", "weird.", "archive.tar.gz",
                                                  "x.py.bak"]),
    ({"include_globs": ["README.md", "*.py"]}, [], [r for r in COPIED_BY_DEFAULT if r != "README.md"]),
    ({"exclude_globs": ["pkg/*", "*.gz", "?akefile"]}, [], ["pkg/conf.yaml", "archive.tar.gz", "Makefile"]),
])
def test_option_tables(tmp_path, options, extra, missing):
    src = make(tmp_path / "src", SOURCE_FILES)
    filemirror.copy_noncode_assets(src, tmp_path / "dst", **options)
    base = set(COPIED_BY_DEFAULT + ["data/", "pkg/", "sub/", "sub/deep/", "only_code/"])
    assert set(listing(tmp_path / "dst")) == (base | set(extra)) - set(missing)


def test_existing_destinations_and_times(tmp_path):
    src = make(tmp_path / "src", ["a.txt", "b.txt"])
    os.chmod(src / "a.txt", 0o640)
    old = time.time_ns() - 10 ** 12
    os.utime(src / "a.txt", ns=(old, old))
    dst = make(tmp_path / "dst", ["b.txt"])
    assert filemirror.copy_noncode_assets(src, dst) == [str(dst / "a.txt")]
    assert (dst / "b.txt").read_text() == "content of b.txt" and (dst / "b.txt").stat().st_mtime_ns != old
    (dst / "b.txt").write_text("mine")
    assert filemirror.copy_noncode_assets(src, dst) == []
    assert (dst / "b.txt").read_text() == "mine"
    got = filemirror.copy_noncode_assets(src, dst, skip_if_exists=False)
    assert sorted(got) == [str(dst / "a.txt"), str(dst / "b.txt")]
    assert (dst / "b.txt").read_text() == "content of b.txt"
    st = (dst / "a.txt").stat()
    assert st.st_mtime_ns == old and st.st_mode & 0o777 == 0o640
    filemirror.copy_noncode_assets(src, dst, skip_if_exists=False, preserve_times=False)
    st = (dst / "a.txt").stat()
    assert st.st_mtime_ns > old + 10 ** 11 and st.st_mode & 0o777 == 0o640


def test_relative_roots_give_absolute_paths(tmp_path, monkeypatch):
    make(tmp_path / "src", ["x/y.txt"])
    monkeypatch.chdir(tmp_path)
    assert filemirror.copy_noncode_assets("src", Path("out/../dst")) == [str(tmp_path.resolve() / "dst/x/y.txt")]


def test_roots_that_give_nothing(tmp_path):
    assert filemirror.copy_noncode_assets(tmp_path / "missing", tmp_path / "dst") == []
    assert not (tmp_path / "dst").exists()
    (tmp_path / "file").write_text("x")
    assert filemirror.copy_noncode_assets(tmp_path / "file", tmp_path / "dst") == []
    (tmp_path / "empty").mkdir()
    assert filemirror.copy_noncode_assets(tmp_path / "empty", tmp_path / "dst") == []
    assert listing(tmp_path / "dst") == []
    # the root is walked whatever its own name
    make(tmp_path / ".git", ["notes.txt"])
    assert filemirror.copy_noncode_assets(tmp_path / ".git", tmp_path / "d2") == [str(tmp_path / "d2/notes.txt")]


def test_links_are_copied_only_when_they_point_inside_the_source(tmp_path):
    src = make(tmp_path / "src", ["real/data.txt"])
    secret = make(tmp_path / "private", ["secret.txt"]) / "secret.txt"
    os.symlink(src / "real/data.txt", src / "inside.txt")
    os.symlink(secret, src / "outside.txt")
    os.symlink("../../private/secret.txt", src / "real/relative_out.txt")
    os.symlink(tmp_path / "private", src / "linked_dir")
    copied = filemirror.copy_noncode_assets(src, tmp_path / "dst")
    assert sorted(copied) == [str(tmp_path / "dst/inside.txt"), str(tmp_path / "dst/real/data.txt")]
    assert not (tmp_path / "dst/inside.txt").is_symlink()
    assert (tmp_path / "dst/inside.txt").read_text() == "content of real/data.txt"
    assert listing(tmp_path / "dst") == ["inside.txt", "real/", "real/data.txt"]


def test_dangling_link_inside_the_source_fails_the_call(tmp_path):
    src = make(tmp_path / "src", ["ok.txt"])
    os.symlink(src / "gone.txt", src / "dangling.txt")
    with pytest.raises(FileNotFoundError):
        filemirror.copy_noncode_assets(src, tmp_path / "dst")


def test_copying_onto_itself_or_a_folder_or_from_a_pipe(tmp_path):
    src = make(tmp_path / "src", ["a.txt"])
    assert filemirror.copy_noncode_assets(src, src) == []
    with pytest.raises(shutil.SameFileError):
        filemirror.copy_noncode_assets(src, src, skip_if_exists=False)
    assert (src / "a.txt").read_text() == "content of a.txt"
    dst = tmp_path / "dst"
    (dst / "a.txt").mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        filemirror.copy_noncode_assets(src, dst, skip_if_exists=False)
    assert list((dst / "a.txt").iterdir()) == []
    os.mkfifo(src / "pipe.txt")
    with pytest.raises(shutil.SpecialFileError):
        filemirror.copy_noncode_assets(src, tmp_path / "dst2")


PATTERNS = ["*.txt", "*", "a/*", "*/x.txt", "?", "a?c", "[abc]*", "[!a]*", "[]]x", "[!]]x", "[a-c]x", "[z-a]x",
            "[a-]x", "[", "[!", "a[", "[[]x", "a\\b", "x*y*z", "*.TXT", ".hidden", "**/x.txt", "[a-c-e]x",
            "[!z-a]x", "[^a]x", "[&&]x", "[b-a-c]x", "[%--]x", "*\n*"]
PATHS = ["a.txt", "a/b.txt", "b", "]x", "!x", "bx", "ax", "dx", "ex", "-x", "[", "[!", "a[", "a/x.txt", "[x",
         "a\\b", "x1y2z", "A.TXT", ".hidden", "abc", "z", "^x", "&x", "%x", ",x", "a\nb", "cx"]


@pytest.mark.parametrize("pattern", PATTERNS)
def test_match_any_is_fnmatch(pattern):
    for rel in PATHS:
        assert filemirror._match_any([pattern], rel) is fnmatch.fnmatch(rel, pattern), (pattern, rel)
    assert filemirror._match_any(patterns=[], rel="a") is False
    assert filemirror._match_any(["nomatch", pattern], "bx") is fnmatch.fnmatch("bx", pattern)


def test_module_constants():
    assert filemirror.DEFAULT_EXCLUDE_DIRS == {".git", ".hg", ".svn", "__pycache__", ".mypy_cache", ".pytest_cache",
                                              ".DS_Store"}
    assert filemirror.DEFAULT_CODE_EXTS == {
        ".py", ".pyi", ".pyx", ".pxd", ".ipynb", ".c", ".h", ".hpp", ".cpp", ".cc", ".java", ".rs", ".go", ".ts",
        ".tsx", ".js", ".jsx", ".m", ".mm", ".f", ".f90", ".f95", ".mat", ".mex", ".R", ".jl"}
    assert str(inspect.signature(filemirror.copy_noncode_assets)).startswith(
        "(src_repo_root, dst_repo_root, *, code_exts=None, exclude_dirs=None, include_globs=None, "
        "exclude_globs=None, skip_if_exists=True, preserve_times=True)")
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        filemirror.copy_noncode_assets("a", "b", None)


def test_copy_folder_merges_and_follows_links(tmp_path):
    src = make(tmp_path / "src", ["a.txt", "sub/b.py", "sub/deep/c.bin"])
    other = make(tmp_path / "other", ["o.txt"])
    os.symlink(other, src / "sub/linked")
    os.symlink(src / "a.txt", src / "alias.txt")
    old = time.time_ns() - 10 ** 12
    os.utime(src / "sub/deep/c.bin", ns=(old, old))
    os.chmod(src / "sub/deep", 0o750)
    dst = tmp_path / "dst"
    filemirror.copy_folder(src, dst)
    tree = ["src/", "src/a.txt", "src/alias.txt", "src/sub/", "src/sub/b.py", "src/sub/deep/", "src/sub/deep/c.bin",
            "src/sub/linked/", "src/sub/linked/o.txt"]
    assert listing(dst) == tree
    assert not (dst / "src/sub/linked").is_symlink() and not (dst / "src/alias.txt").is_symlink()
    assert (dst / "src/sub/deep/c.bin").stat().st_mtime_ns == old
    assert (dst / "src/sub/deep").stat().st_mode & 0o777 == 0o750
    (src / "a.txt").write_text("changed")
    (dst / "src/extra.txt").write_text("kept")
    filemirror.copy_folder(str(src), str(dst))
    assert (dst / "src/a.txt").read_text() == "changed" and (dst / "src/extra.txt").read_text() == "kept"
    filemirror.copy_folder(str(src) + "/", dst / "flat")
    assert listing(dst / "flat") == [t[len("src/"):] for t in tree[1:]]


def test_copy_folder_reports_every_failed_entry_and_a_link_cycle_once(tmp_path):
    src = make(tmp_path / "src", ["a.txt", "sub/b.txt"])
    os.symlink(src, src / "sub/up")
    os.symlink(src / "gone", src / "dangling")
    os.mkfifo(src / "pipe")
    target = tmp_path / "dst/src"
    (target / "sub/b.txt").mkdir(parents=True)  # a folder where a file goes is not copied into
    with pytest.raises(shutil.Error) as info:
        filemirror.copy_folder(src, tmp_path / "dst")
    errors = sorted(info.value.args[0])
    assert [(s, d) for s, d, _ in errors] == [
        (str(src / "dangling"), str(target / "dangling")),
        (str(src / "pipe"), str(target / "pipe")),
        (str(src / "sub/b.txt"), str(target / "sub/b.txt")),
        (str(src / "sub/up"), str(target / "sub/up")),
    ]
    assert "No such file or directory" in errors[0][2] and "named pipe" in errors[1][2]
    assert "Is a directory" in errors[2][2] and "cycle" in errors[3][2]
    assert listing(target) == ["a.txt", "sub/", "sub/b.txt/"]


def test_copy_folder_of_an_unlistable_source_creates_nothing(tmp_path):
    with pytest.raises(FileNotFoundError):
        filemirror.copy_folder(tmp_path / "missing", tmp_path / "dst")
    (tmp_path / "file").write_text("x")
    with pytest.raises(NotADirectoryError):
        filemirror.copy_folder(tmp_path / "file", tmp_path / "dst")
    assert not (tmp_path / "dst").exists()


def test_copy_folder_into_itself_keeps_the_files(tmp_path):
    src = make(tmp_path / "src", ["a.txt"])
    with pytest.raises(shutil.Error) as info:
        filemirror.copy_folder(src, tmp_path)
    (entry,) = info.value.args[0]
    assert entry[0] == str(src / "a.txt") and "same file" in entry[2]
    assert (src / "a.txt").read_text() == "content of a.txt"


def test_destinations_inside_the_source_are_not_walked(tmp_path):
    src = make(tmp_path / "src", ["a.txt", "sub/b.txt", "backup/old.txt"])
    copied = filemirror.copy_noncode_assets(src, src / "backup" / "mirror")
    assert sorted(Path(p).relative_to(src / "backup" / "mirror").as_posix() for p in copied) == [
        "a.txt", "backup/old.txt", "sub/b.txt"]
    filemirror.copy_folder(src, src / "backup")
    assert listing(src / "backup" / "src") == ["a.txt", "backup/", "backup/mirror/", "backup/mirror/a.txt",
                                               "backup/mirror/backup/", "backup/mirror/backup/old.txt",
                                               "backup/mirror/sub/", "backup/mirror/sub/b.txt", "backup/old.txt",
                                               "sub/", "sub/b.txt"]

"""Functions changed between two commits: the line rules over texts, and real
diffs between commits of local repositories."""

import dataclasses
import re
import subprocess

import pytest
from hypothesis import given, settings, strategies as st

import tools.diff.revcompare as revcompare
import tools.repofetch as repofetch
from fakes.git_http import GitHttpServer

DECIDED_PATTERN = r"^\s*def\s+([a-zA-Z_]\w*)\s*\(.*\)\s*(?:->.*)?:"


def reference_extract(source):
    """The extraction rules written plainly, with the module's own pattern."""
    table, name, body, indent = {}, None, [], 0

    def store():
        table[name] = "\n".join(line.strip() for line in body if line.strip())

    for line in source.splitlines():
        m = revcompare._DEF_RE.match(line)
        if m:
            if name is not None:
                store()
            name, body, indent = m.group(1), [line], len(line) - len(line.lstrip())
        elif name is None:
            continue
        elif not line.strip() or len(line) - len(line.lstrip()) > indent:
            body.append(line)
        else:
            store()
            name = None
    if name is not None:
        store()
    return table


def test_def_pattern_constant():
    assert isinstance(revcompare._DEF_RE, re.Pattern)
    assert (revcompare._DEF_RE.pattern, revcompare._DEF_RE.flags) == (DECIDED_PATTERN, re.UNICODE)


WORKED_EXAMPLE = "def outer(a):\n    x = a + 1\n\n    def inner(b):\n        return b * 2\n    return inner(x)\n# a comment\n"


@pytest.mark.parametrize("source,table", [
    (WORKED_EXAMPLE, {"outer": "def outer(a):\nx = a + 1", "inner": "def inner(b):\nreturn b * 2"}),
    ("", {}),
    ("x = 1\nclass A:\n    pass\n", {}),
    # a comment at the def line's indentation ends the function; a deeper one belongs to it
    ("def f():\n    # note\n    x = 1\n# c\n    y = 2\n", {"f": "def f():\n# note\nx = 1"}),
    # decorators are never part of a body, and a decorator line ends the function before it
    ("@d\ndef f():\n    pass\n@e(1)\ndef g(): return 1\n", {"f": "def f():\npass", "g": "def g(): return 1"}),
    # same-named methods: one entry, at its first position, with the last body
    ("class A:\n    def m(self):\n        return 1\n    def n(self): pass\nclass B:\n    def m(self):\n        return 2\n",
     {"m": "def m(self):\nreturn 2", "n": "def n(self): pass"}),
    # every line boundary of str.splitlines
    ("def f():\u2028    return 1\x0c    x = 2\r\n\rdef g(): pass\x1c\x85def h():\u2029\x0b  y\x1d\x1e",
     {"f": "def f():\nreturn 1\nx = 2", "g": "def g(): pass", "h": "def h():\ny"}),
    # indentation counted in characters, tab or any Unicode space alike
    ("\tdef f():\n\t\treturn 1\n\tx = 2\n", {"f": "def f():\nreturn 1"}),
    ("def f():\n\u3000\n\u2003return 1\n", {"f": "def f():\nreturn 1"}),
    # return annotations and a space before the colon are def lines; these are not
    ("def f(x) -> int:\n    return x\ndef g(x) :\n    return x\n", {"f": "def f(x) -> int:\nreturn x", "g": "def g(x) :\nreturn x"}),
    ("async def f():\n    pass\ndef \u00e9t\u00e9():\n    pass\ndef h(a,\n      b):\n    return a\n", {}),
    ("def _\u00e9t\u00e9():\n    pass\n", {"_\u00e9t\u00e9": "def _\u00e9t\u00e9():\npass"}),
    # a def-looking line inside a string counts
    ('s = """\ndef fake(): pass\n"""\n', {"fake": "def fake(): pass"}),
])
def test_extract_functions(source, table):
    result = revcompare._extract_functions(source)
    assert result == table == reference_extract(source)
    assert list(result) == list(table)


def test_normalised_body_ignores_indentation_trailing_space_and_blank_lines():
    base = revcompare._extract_functions("def f(a):\n    y = a\n    return y\n")
    assert revcompare._extract_functions("  def f(a):   \n\n        y = a\t\n\n        return y\n\n") == base
    assert revcompare._extract_functions("def f(a):\n    y =  a\n    return y\n") != base
    assert revcompare._extract_functions("def f(a):\n    y = a\n    # why\n    return y\n") != base


FRAGMENTS = ["def f(a):", "def g(x) -> int:", "def f():", "return 1", "# c", "@d", "class A:", "", " ", "def h(",
          "async def k():", "x = 'def m(): y'", "\u00e9 = 1", "def _(): pass"]


@settings(max_examples=300, deadline=None, database=None)
@given(st.lists(st.tuples(st.sampled_from(["", " ", "  ", "\t", "\u3000", "    "]), st.sampled_from(FRAGMENTS),
                          st.sampled_from([" ", "", "\t"]), st.sampled_from(["\n", "\r\n", "\r", "\u2028", "\x0c", "\x85"])),
                max_size=12))
def test_extract_functions_follows_the_rules(lines):
    source = "".join(indent + fragment + trail + end for indent, fragment, trail, end in lines)
    result = revcompare._extract_functions(source)
    expected = reference_extract(source)
    assert result == expected and list(result) == list(expected)


@pytest.mark.parametrize("path,prefix", [
    ("pkg/module.py", "pkg.module"), ("main.py", "main"), ("pkg/__init__.py", "pkg.__init__"),
    ("a\\b\\c.py", "a.b.c"), ("x.pyi", "x.pyi"), ("a.b/c.py", "a.b.c"), ("noext", "noext"), (".py", ""),
    ("a/b.py.py", "a.b.py"),
])
def test_module_prefix(path, prefix):
    assert revcompare._module_prefix(path) == prefix


def test_result_record_is_a_dataclass():
    cls = revcompare.CommitFunctionDiff
    assert dataclasses.is_dataclass(cls) and cls.__module__ == "tools.diff.revcompare"
    assert [(f.name, f.default_factory) for f in dataclasses.fields(cls)] == [
        ("added", list), ("modified", list), ("removed", list)]
    a, b = cls(), cls()
    assert a == b and a.added is not b.added
    assert repr(cls(["x.f"], removed=["y.g"])) == "CommitFunctionDiff(added=['x.f'], modified=[], removed=['y.g'])"
    with pytest.raises(TypeError):
        hash(a)
    assert revcompare.git_clone is repofetch.git_clone and revcompare.git_fetch is repofetch.git_fetch


class StrSub(str):
    pass


@pytest.mark.parametrize("call,message", [
    (lambda: revcompare.diff_changed_functions(1, None, "x"), "Argument 'repo_dir' has incorrect type (expected str, got int)"),
    (lambda: revcompare.diff_changed_functions(".", b"a", "x"), "Argument 'old_sha' has incorrect type (expected str, got bytes)"),
    (lambda: revcompare.diff_changed_functions(".", "", None), "Argument 'new_sha' has incorrect type (expected str, got NoneType)"),
    (lambda: revcompare.changed_python_files(".", None, "x"), "Argument 'old_sha' has incorrect type (expected str, got NoneType)"),
    (lambda: revcompare._git_show(".", "HEAD", StrSub("p")), "Argument 'path' has incorrect type (expected str, got StrSub)"),
    (lambda: revcompare._extract_functions(b""), "Argument 'source' has incorrect type (expected str, got bytes)"),
    (lambda: revcompare._module_prefix(None), "Argument 'file_path' has incorrect type (expected str, got NoneType)"),
    (lambda: revcompare.shallow_clone_with_history("u", None, None, "s", "d"),
     "Argument 'branch' has incorrect type (expected str, got NoneType)"),
    (lambda: revcompare.shallow_clone_with_history("u", 1, "b", "s", "d"),
     "Argument 'token' has incorrect type (expected str, got int)"),
    (lambda: revcompare.diff_changed_functions(".", None), "diff_changed_functions() missing 1 required positional argument: 'new_sha'"),
    (lambda: revcompare._module_prefix("a", file_path="b"), "_module_prefix() got multiple values for argument 'file_path'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value) == message


# ---- real commits -------------------------------------------------------------

MOD_OLD = '''import os

@decorator
def decorated(x):
    return x

def shifted(a):
    return a + 1

def ws_inside(a):
    return a+1

def commented():
    # old note
    return 0

def outer():
    def inner():
        return 1
    return inner()

class A:
    def m(self):
        return "A"

class B:
    def m(self):
        return "B"

def zeta(): pass
def Alpha(): pass
def _mid(): pass
def moving():
    return "moved"
def annotated(x):
    return x
def param(a):
    return a
def gone():
    pass
'''

MOD_NEW = '''import sys

@other_decorator
def decorated(x):
    return x

    def shifted(a):   \t

            return a + 1


def ws_inside(a):
    return a + 1

def commented():
    # new note
    return 0

def outer():
    def inner():
        return 2
    return inner() + 0

class A:
    def m(self):
        return "A"

class B:
    def m(self):
        return "B2"

def zeta(): return 1
def Alpha(): return 1
def _mid(): return 1
def annotated(x) -> int:
    return x
def param(a, b):
    return a
def fresh():
    pass
'''


@pytest.fixture(scope="module")
def history(make_repo):
    repo = make_repo("history")
    repo.write("pkg/__init__.py", "def init_fn():\n    return 1\n")
    repo.write("pkg/mod.py", MOD_OLD)
    repo.write("deleted.py", "def d2():\n    pass\ndef d1():\n    pass\n")
    repo.write("empty.py", "")
    repo.write("stub.pyi", "def s() -> int: ...\n")
    repo.write("notes.txt", "a\n")
    repo.write("same.py", "def same():\n    return 1\n")
    old = repo.commit("old")
    repo.write("pkg/__init__.py", "def init_fn():\n    return 2\n")
    repo.write("pkg/mod.py", MOD_NEW)
    repo.remove("deleted.py")
    repo.write("empty.py", "def func():\n    pass\n")
    repo.write("other.py", 'def moving():\n    return "moved"\n')
    repo.write("stub.pyi", "def s() -> str: ...\n")
    repo.write("notes.txt", "b\n")
    repo.write("UPPER.PY", "def u():\n    pass\n")
    repo.write("\u00e9t\u00e9.py", "def q():\n    pass\n")  # quoted by git's line form
    repo.write('say "hi".py', "def hi():\n    pass\n")
    repo.write("crlf.py", b"def c():\r\n    return 1\r\n")
    new = repo.commit("new")
    return repo, old, new


def test_changed_python_files_in_git_order(history):
    repo, old, new = history
    assert revcompare.changed_python_files(str(repo.path), old, new) == [
        "crlf.py", "deleted.py", "empty.py", "other.py", "pkg/__init__.py", "pkg/mod.py", 'say "hi".py',
        "\u00e9t\u00e9.py"]


def test_functions_added_modified_and_removed(history):
    repo, old, new = history
    result = revcompare.diff_changed_functions(str(repo.path), old, new)
    assert result == revcompare.CommitFunctionDiff(
        added=["crlf.c", "empty.func", "other.moving", "pkg.mod.fresh", 'say "hi".hi', "\u00e9t\u00e9.q"],
        modified=["pkg.__init__.init_fn", "pkg.mod.Alpha", "pkg.mod._mid", "pkg.mod.annotated", "pkg.mod.commented",
                  "pkg.mod.inner", "pkg.mod.m", "pkg.mod.param", "pkg.mod.ws_inside", "pkg.mod.zeta"],
        removed=["deleted.d1", "deleted.d2", "pkg.mod.gone", "pkg.mod.moving"],
    )


def test_undecodable_text_raises(make_repo):
    repo = make_repo("latin1")
    old = repo.commit()
    repo.write("latin1.py", b"def l():\n    return '\xe9'\n")
    new = repo.commit()
    with pytest.raises(UnicodeDecodeError):
        revcompare.diff_changed_functions(str(repo.path), old, new)


def test_git_show(history):
    repo, old, new = history
    r = str(repo.path)
    assert revcompare._git_show(r, new, "crlf.py") == "def c():\n    return 1\n"
    assert revcompare._git_show(r, old, "other.py") is None
    assert revcompare._git_show(r, "0" * 40, "crlf.py") is None
    assert revcompare._git_show(str(repo.path / "pkg" / "nowhere"), new, "crlf.py") is None
    with pytest.raises(ValueError, match="must not start with '-'"):
        revcompare._git_show(r, "--output=/tmp/x", "crlf.py")
    with pytest.raises(ValueError, match="embedded null byte"):
        revcompare._git_show(r, new, "crlf.py\0x")


def test_no_earlier_commit_gives_an_empty_record_without_git(tmp_path):
    for old in (None, ""):
        assert revcompare.diff_changed_functions(str(tmp_path / "not-a-repo"), old, "HEAD") == revcompare.CommitFunctionDiff()


def test_unknown_commit_raises_called_process_error(history):
    repo, old, _ = history
    unknown = "1" * 40
    with pytest.raises(subprocess.CalledProcessError) as exc:
        revcompare.diff_changed_functions(str(repo.path), old, unknown)
    e = exc.value
    assert e.returncode == 128 and e.stdout == "" and unknown in e.stderr
    assert e.cmd == ["git", "-C", str(repo.path), "diff", "--name-only", "-z", "--end-of-options", old, unknown, "--"]
    with pytest.raises(ValueError, match="must not start with '-'"):
        revcompare.changed_python_files(str(repo.path), "--output=/tmp/x", old)


def test_only_non_python_changes_give_an_empty_record(make_repo):
    repo = make_repo("stubs")
    repo.write("a.pyi", "def f(): ...\n")
    repo.write("a.py", "def f():\n    pass\n")
    old = repo.commit()
    repo.write("a.pyi", "def f() -> int: ...\n")
    repo.write("a.txt", "x")
    new = repo.commit()
    assert revcompare.changed_python_files(str(repo.path), old, new) == []
    assert revcompare.diff_changed_functions(str(repo.path), old, new) == revcompare.CommitFunctionDiff()


# ---- clone with history -----------------------------------------------------------

def test_shallow_clone_with_history_over_http(origin, tmp_path, monkeypatch):
    root, shas = origin
    calls = []

    def recording_fetch(*args, **kwargs):  # the real fetch, looked up as a module global
        calls.append((args, kwargs))
        return repofetch.git_fetch(*args, **kwargs)
    monkeypatch.setattr(revcompare, "git_fetch", recording_fetch)
    with GitHttpServer(root, "tok") as server:
        url = server.url + "/origin.git"
        dest = str(tmp_path / "c")
        assert revcompare.shallow_clone_with_history(url, "tok", "main", shas["c1"], dest) is None
    assert calls == [((url, dest, shas["c1"]), {"token": "tok"})]
    assert revcompare.diff_changed_functions(dest, shas["c1"], "HEAD") == revcompare.CommitFunctionDiff(modified=["app.f"])
    # the history between the two commits is not fetched
    with pytest.raises(subprocess.CalledProcessError):
        revcompare.changed_python_files(dest, shas["c2"], "HEAD")


def test_shallow_clone_with_history_failures(origin, tmp_path):
    root, shas = origin
    url = (root / "origin.git").as_uri()
    with pytest.raises(RuntimeError, match=r"^git clone failed \(exit 128\):\n"):
        revcompare.shallow_clone_with_history(url, None, "no-such-branch", shas["c1"], str(tmp_path / "a"))
    assert not (tmp_path / "a").exists()
    with pytest.raises(RuntimeError, match=r"^git fetch failed \(exit 128\):\n"):
        revcompare.shallow_clone_with_history(url, "", "feature", "2" * 40, str(tmp_path / "b"))
    assert (tmp_path / "b" / "feature.py").is_file()  # the clone stays

"""Recording changes nothing the program does: the recorder runs none of the
program's code that the program did not run itself (a cached property, a
property, __eq__, __hash__, __getattr__, __getattribute__, a mapping's own
items(), __reduce_ex__, a module's __getattr__) and leaves no copy whose
finaliser runs. What the program prints under the recorder is what it prints
without it, and what the recording says each call returned is what the call
returned. A value cached in an object is compared as it stands: a stale one
is still a difference."""

import pytest

from testing.callrecorder_support import MECHANISMS, child_env, copy_repo, record, run_child

QUIET = '''import collections
import functools
import types

# What the program's own hooks were asked, in order: the program never asks them.
heard = []


class Account:
    opened = []

    def __init__(self, n):
        self.n = n

    @functools.cached_property
    def code(self):
        Account.opened.append(self.n)
        return self.n + 100 * len(Account.opened)

    def label(self):
        return self.code


def code_of(acct):
    return acct.code


class Conn:
    def __init__(self):
        self.open = True

    def close(self):
        self.open = False


class Client:
    def __init__(self):
        self.conn = Conn()

    @functools.cached_property
    def name(self):
        return "client"

    def ping(self):
        self.name
        return self.conn.open

    def __del__(self):
        self.conn.close()


class Probe:
    def __init__(self, v):
        self.v = v

    @property
    def size(self):
        heard.append("Probe.size")
        return self.v

    def __eq__(self, other):
        heard.append("Probe.__eq__")
        return isinstance(other, Probe) and other.v == self.v

    def __hash__(self):
        heard.append("Probe.__hash__")
        return hash(self.v)

    def __getattr__(self, name):
        heard.append("Probe.__getattr__ " + name)
        raise AttributeError(name)

    def __reduce_ex__(self, protocol):
        heard.append("Probe.__reduce_ex__")
        return (Probe, (self.v,))

    def bump(self, other):
        self.v += other.v
        return self.v


class Slotted:
    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v

    def __getattr__(self, name):
        heard.append("Slotted.__getattr__ " + name)
        raise AttributeError(name)

    def bump(self):
        self.v += 1
        return self.v


class Watched:
    def __init__(self, v):
        self.v = v

    def __getattribute__(self, name):
        if name.startswith("__"):
            heard.append("Watched.__getattribute__ " + name)
        return object.__getattribute__(self, name)

    def bump(self):
        self.v += 1
        return self.v


class Line(collections.deque):
    def __getattribute__(self, name):
        if name.startswith("__"):
            heard.append("Line.__getattribute__ " + name)
        return collections.deque.__getattribute__(self, name)

    def push(self, v):
        self.append(v)
        return len(self)


class Table(dict):
    def items(self):
        heard.append("Table.items")
        return dict.items(self)


def swap(a, b):
    a.v, b.v = b.v, a.v
    return DEFAULT.v


def put(table, key, value):
    table[key] = value
    return len(table)


def configure(mod, level):
    mod.LEVEL = level
    return level


def _missing(name):
    heard.append("cfg.__getattr__ " + name)
    raise AttributeError(name)


if __name__ == "__main__":
    a = Account(2)
    print("codes", a.label(), code_of(Account(3)), a.label(), code_of(a), Account.opened)
    c = Client()
    print("ping", c.ping(), c.ping())
    p = Probe(1)
    p.bump(Probe(2))
    Slotted(1).bump()
    Watched(1).bump()
    DEFAULT = Watched(0)
    swap(Watched(1), Watched(2))
    Line([1]).push(2)
    put(Table(), "k", 1)
    cfg = types.ModuleType("cfg")
    cfg.__file__ = "cfg.py"  # what its text (repr) shows, found without asking __getattr__
    cfg.__getattr__ = _missing
    configure(cfg, 2)
    print("heard", heard)
'''

TARGETS = ["quiet.Account.label", "quiet.code_of", "quiet.Client.ping", "quiet.Probe.bump", "quiet.Slotted.bump",
           "quiet.Watched.bump", "quiet.swap", "quiet.Line.push", "quiet.put", "quiet.configure"]


@pytest.fixture(scope="module", params=MECHANISMS)
def quiet(request, tmp_path_factory):
    work = tmp_path_factory.mktemp("quiet")
    repo = copy_repo(work / "repo")
    (repo / "quiet.py").write_text(QUIET, encoding="utf-8")
    plain = run_child("import runpy, sys; runpy.run_path(sys.argv[1], run_name='__main__')",
                      str(repo / "quiet.py"), cwd=work, env=child_env())
    assert plain.returncode == 0, plain.stderr
    rec = record(work, repo, "quiet.py", TARGETS, mechanism=request.param)
    assert rec.returncode == 0, rec.stderr
    return plain.stdout, rec


def test_the_program_prints_under_the_recorder_what_it_prints_without_it(quiet):
    plain, rec = quiet
    # The cached property ran once per object, as the program asked for it; the
    # connection was closed by no copy; none of the program's hooks was asked.
    assert plain.splitlines() == ["codes 102 203 102 102 [2, 3]", "ping True True", "heard []"]
    assert [line for line in rec.stdout.splitlines() if not line.startswith("[callrecorder]")] == plain.splitlines()


@pytest.mark.parametrize("fq, returned", [
    ("quiet.Account.label", ["102", "102"]),
    ("quiet.code_of", ["203", "102"]),
    ("quiet.Client.ping", ["True", "True"]),
])
def test_a_recording_says_what_each_call_returned(quiet, fq, returned):
    _, rec = quiet
    assert [case["Output"]["return_0"] for case in rec.cases(fq).values()] == returned


def test_a_value_cached_during_the_call_is_part_of_the_state_it_leaves(quiet):
    # The first read filled the cache: the object the call leaves holds it, as any
    # attribute; the second found it there and changed nothing.
    _, rec = quiet
    first, second = rec.cases("quiet.Account.label").values()
    assert first["changed_args"]["self"]["self_state"] == {"n": "2", "code": "102"}
    assert "changed_args" not in second and second["self_state"] == {"n": "2", "code": "102"}


LAZY = '''def helper(x):
    return x + 1


class K:
    def m(self):
        return 2


def __getattr__(name):
    print("lazy asked", name)
    raise AttributeError(name)
'''

LAZY_MAIN = '''import lazy
import lazypkg.mod

print("calls", lazy.helper(1), lazy.K().m(), lazypkg.mod.f())
'''


def test_a_module_getattr_is_not_asked_for_what_the_program_never_asks(tmp_path):
    # Finding the targets imports their modules as the program does: a module-level
    # __getattr__ (of a module, of a package) is asked nothing, not even __path__.
    repo = copy_repo(tmp_path / "repo")
    (repo / "lazy.py").write_text(LAZY, encoding="utf-8")
    (repo / "lazypkg").mkdir()
    (repo / "lazypkg" / "__init__.py").write_text(LAZY.replace("lazy asked", "lazypkg asked"), encoding="utf-8")
    (repo / "lazypkg" / "mod.py").write_text("def f():\n    return 3\n", encoding="utf-8")
    (repo / "lazy_main.py").write_text(LAZY_MAIN, encoding="utf-8")
    rec = record(tmp_path, repo, "lazy_main.py", ["lazy.helper", "lazy.K.m", "lazypkg.mod.f", "lazypkg.helper"])
    assert rec.returncode == 0, rec.stderr
    assert [line for line in rec.stdout.splitlines() if not line.startswith("[callrecorder]")] == ["calls 2 2 3"]
    assert [len(rec.cases(fq)) for fq in ("lazy.helper", "lazy.K.m", "lazypkg.mod.f")] == [1, 1, 1]

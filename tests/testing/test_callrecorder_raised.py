"""A recorded call that ends by an exception keeps, in place of "Output", what it raised: the
type by its qualified name (a program's subclass is not its base), its arguments' texts, and
what it changed before it raised. Only the exception that leaves the call counts: one the call
catches itself, or one a generator it drives ends with, does not. Seen through the profile
function (and the monitoring API where there is one), the thread's trace function left as the
program sees it."""

import pytest

from testing.callrecorder_support import RAISE_SEEN, copy_repo, record

LIB = '''import sys


class Bad(ValueError):
    pass


def lookup(d, k):
    return d[k]


def need(have, want):
    if have < want:
        raise Bad("need %d, have %d" % (want, have), want)
    return have - want


def fill(xs):
    xs.append(1)
    raise ValueError("full")


def first_int(items):
    for it in items:
        try:
            return int(it)
        except ValueError:
            pass
    return None


def count(it):
    return sum(1 for _ in it)


def total(pairs):
    n = 0
    for d, k in pairs:
        try:
            n += lookup(d, k)
        except KeyError:
            n -= 1
    return n


def rows(n):
    for i in range(n):
        if i == 2:
            raise IndexError(i)
        yield i


class Box:
    def __init__(self, size):
        if size < 0:
            raise ValueError(size)
        self.size = size


def tracer():
    return sys.gettrace()
'''

MAIN = '''from raiselib import Box, fill, first_int, lookup, need, rows, total, tracer, count

for call, args in ((lookup, ({}, "k")), (need, (2, 9)), (fill, ([],)), (Box, (-1,)), (list, (rows(5),))):
    try:
        call(*args)
    except Exception:
        pass
print(first_int(["x", "7"]), count(iter([1, 2])), total([({"a": 2}, "a"), ({}, "b")]), need(5, 2), tracer())
'''

TARGETS = ["raiselib.lookup", "raiselib.need", "raiselib.fill", "raiselib.first_int", "raiselib.count",
           "raiselib.total", "raiselib.rows", "raiselib.Box.__init__", "raiselib.tracer"]


@pytest.fixture(scope="module", params=RAISE_SEEN)
def recorded(tmp_path_factory, request):
    work = tmp_path_factory.mktemp("raised")
    repo = copy_repo(work / "repo")
    (repo / "raiselib.py").write_text(LIB, encoding="utf-8")
    (repo / "raisemain.py").write_text(MAIN, encoding="utf-8")
    rec = record(work, repo, "raisemain.py", TARGETS, mechanism=request.param)
    assert rec.returncode == 0, rec.stderr
    assert rec.stdout.splitlines()[-1] == "7 2 1 3 None"
    return rec


def _outcomes(rec, fq):
    return [case.get("raised", case.get("Output")) for case in rec.cases(fq).values()]


@pytest.mark.parametrize("fq, outcomes", [
    ("raiselib.lookup", [{"type": "KeyError", "args": ["'k'"]}, {"return_0": "2"},
                         {"type": "KeyError", "args": ["'b'"]}]),
    # The program's own class, by its module and qualified name; every argument by itself.
    ("raiselib.need", [{"type": "raiselib.Bad", "args": ["'need 9, have 2'", "9"]}, {"return_0": "3"}]),
    ("raiselib.Box.__init__", [{"type": "ValueError", "args": ["-1"]}]),
    # Left while a built-in function drove it.
    ("raiselib.rows", [{"return_0": "0"}, {"return_0": "1"}, {"type": "IndexError", "args": ["2"]}]),
    # Exceptions caught inside the call (its own, a callee's, a generator's end) are not its outcome.
    ("raiselib.first_int", [{"return_0": "7"}]),
    ("raiselib.total", [{"return_0": "1"}]),
    ("raiselib.count", [{"return_0": "2"}]),
    # The program sees no trace function of the recorder's.
    ("raiselib.tracer", [{"return_0": "None"}]),
])
def test_a_raising_call_keeps_what_it_raised(recorded, fq, outcomes):
    assert _outcomes(recorded, fq) == outcomes


def test_a_raising_call_keeps_what_it_changed_and_the_shape_of_a_case(recorded):
    [case] = recorded.cases("raiselib.fill").values()
    assert case["raised"] == {"type": "ValueError", "args": ["'full'"]}
    assert case["changed_args"] == {"xs": "[1]"}
    assert list(case)[:3] == ["Input", "raised", "function_execution_time_ms"] and "Output" not in case
    # The types come from the calls that returned.
    assert recorded.doc["raiselib.fill"]["types"] == {}
    assert recorded.doc["raiselib.need"]["types"]["Output data types"] == {"return_0": "int"}


TRACED = '''import sys
from raiselib import lookup


def mine(frame, event, arg):
    return None


sys.settrace(mine)
try:
    lookup({}, "k")
except KeyError:
    pass
print(lookup({"k": 1}, "k"), sys.gettrace() is mine)
'''


def test_a_thread_traced_by_the_program_keeps_its_trace_function(tmp_path):
    # Its raising calls are then not seen: they record no case, as before, and the case
    # numbers stay used.
    repo = copy_repo(tmp_path / "repo")
    (repo / "raiselib.py").write_text(LIB, encoding="utf-8")
    (repo / "traced.py").write_text(TRACED, encoding="utf-8")
    rec = record(tmp_path, repo, "traced.py", ["raiselib.lookup"], mechanism="profile")
    assert rec.returncode == 0, rec.stderr
    assert rec.stdout.splitlines()[-1] == "1 True"
    assert rec.cases("raiselib.lookup") == {"2": rec.cases("raiselib.lookup")["2"]}

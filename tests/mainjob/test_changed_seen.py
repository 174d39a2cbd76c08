"""A rewrite is compared on what a caller can see of what it was given, whichever way
the call reached it: a value a class caches is compared as it stands; an event's flag and a logger's propagate; data a class holds changed
through type(self) or cls; a module passed in; the list behind a kept bound method; a
closure's counter; the position of an iterator or a stream; objects in a deque; and a
structure too large to walk settles nothing. Runner child, loopback backend, local
bare repository."""

import pytest

from fakes.backend import Reply
from mainjob.job_support import delivered, job_record, sample_repo, workers_setting

LIB = """import functools
import logging
import threading


class Rect:
    def __init__(self, w, h):
        self.w, self.h = w, h

    @functools.cached_property
    def area(self):
        return self.w * self.h

    def widen(self, w):
        self.w = w
        self.__dict__.pop("area", None)
        return w

    def resize(self, w):
        self.w = w
        self.__dict__.pop("area", None)
        return w

    def grow(self):
        self.w += 1
        self.__dict__.pop("area", None)
        return self.area


class Job:
    def __init__(self):
        self.done = threading.Event()
        self.log = logging.getLogger("job")

    def finish(self, n):
        self.done.set()
        return n

    def quiet(self, n):
        self.log.propagate = False
        return n


class Tally:
    count = 0
    seen = []

    def bump(self, n):
        type(self).count += n
        return n

    @classmethod
    def note(cls, x):
        cls.seen.append(x)
        return x


def configure(mod, v):
    mod.LEVEL = v
    return v


class Emitter:
    def __init__(self, sink):
        self.emit = sink.append

    def fire(self, x):
        self.emit(x)
        return x


def make_counter():
    n = 0

    def inc():
        nonlocal n
        n += 1
        return n
    return inc


def step(counter):
    return counter()


def first(it):
    return next(it)


def line(buf):
    return buf.readline()


class Item:
    def __init__(self, v):
        self.v = v


def enqueue(dq, v):
    dq.append(Item(v))
    return v


class Cell:
    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v


def set_last(grid, v):
    grid[-1].v = v
    return v
"""

MAIN = """import collections
import io

import settings
from lib import Cell, Emitter, Job, Rect, Tally, configure, enqueue, first, line, make_counter, set_last, step

if __name__ == "__main__":
    r = Rect(2, 5)
    print("widen", r.area, r.widen(3), r.area)
    r = Rect(2, 5)
    print("resize", r.area, r.resize(4), r.area)
    print("grow", Rect(2, 5).grow())
    j = Job()
    j.finish(1)
    j.quiet(2)
    print("job", j.done.is_set(), j.log.propagate)
    Tally().bump(2)
    Tally.note("a")
    print("tally", Tally.count, Tally.seen)
    configure(settings, 3)
    print("level", settings.LEVEL)
    sink = []
    Emitter(sink).fire(4)
    print("sink", sink)
    c = make_counter()
    step(c)
    print("counter", c())
    it = iter([1, 2, 3])
    first(it)
    print("next", next(it))
    buf = io.StringIO("a\\nb\\n")
    line(buf)
    print("line", buf.readline().strip())
    dq = collections.deque()
    enqueue(dq, 5)
    print("deque", [i.v for i in dq])
    grid = [Cell(0) for _ in range(600_000)]
    set_last(grid, 7)
    print("last", grid[-1].v)
"""

DELIVERED = ["widen 10 3 15", "resize 10 4 20", "grow 15", "job True False", "tally 2 ['a']", "level 3",
             "sink [4]", "counter 2", "next 2", "line b", "deque [5]", "last 7"]

# Per function (its def line): a wrong answer, given again to the feedback on it; the
# one right answer works otherwise than the original.
ANSWERS = {
    # Forgets to drop the cache: the next read gives the stale area.
    "def widen(self, w):": ["def widen(self, w):", "    self.w = w", "    return w"],
    # Stores a wrong value under the property's name.
    "def resize(self, w):": ["def resize(self, w):", "    self.w = w", '    self.__dict__["area"] = w', "    return w"],
    # Right: drops the cache and fills it again in fewer lines.
    "def grow(self):": ["def grow(self):", '    self.w += 1; self.__dict__.pop("area", None)',
                        "    return self.area"],
    "def finish(self, n):": ["def finish(self, n):", "    return n"],
    "def quiet(self, n):": ["def quiet(self, n):", "    return n"],
    "def bump(self, n):": ["def bump(self, n):", "    return n"],
    "def note(cls, x):": ["def note(cls, x):", "    return x"],
    "def configure(mod, v):": ["def configure(mod, v):", "    return v"],
    "def fire(self, x):": ["def fire(self, x):", "    return x"],
    "def step(counter):": ["def step(counter):", "    return 1"],
    "def first(it):": ["def first(it):", "    return 1"],
    "def line(buf):": ["def line(buf):", '    return "a\\n"'],
    "def enqueue(dq, v):": ["def enqueue(dq, v):", "    dq.append(Item(v + 1))", "    return v"],
    "def set_last(grid, v):": ["def set_last(grid, v):", "    return v"],
}

WRONG = ["lib.Rect.widen", "lib.Rect.resize", "lib.Job.finish", "lib.Job.quiet", "lib.Tally.bump", "lib.Tally.note",
         "lib.configure", "lib.Emitter.fire", "lib.step", "lib.first", "lib.line", "lib.enqueue", "lib.set_last"]


def _script(backend):
    def answer(lines):
        key = lines[0].strip()
        return list(ANSWERS[key]) if key in ANSWERS else lines

    backend.refactor_with(answer)
    backend.add_route("POST", backend.runner_path("llm/validate-feedback"),
                      lambda rec: Reply.json({"lines": answer(rec.json()["code_lines"])}), first=True)


@pytest.mark.parametrize("workers", ["1", "2"])
def test_what_a_caller_sees_of_what_it_gave_is_compared(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "seen", {"lib.py": LIB, "main.py": MAIN, "settings.py": "LEVEL = 0\n"})
    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/seen": repo}, [job_record("job-c", repo="acme/seen", max_retries=1)],
                   script=_script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    conditions = {fq: [a["condition"] for a in rec["attempts"]]
                  for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    assert conditions.get("lib.Rect.grow") == ["accepted"], run.stdout[-6000:]
    accepted = [fq for fq in WRONG if "accepted" in conditions.get(fq, [])]
    assert accepted == [], run.stdout[-6000:]
    # The structure too large to walk: its change cannot be settled, so nothing is.
    assert any("lib.set_last" in line and "too large to compare" in line for line in run.stdout.splitlines())
    text, lines, _ = delivered(run, "job-c", "lib.py")
    assert "        return self.area" in text and "self.w += 1;" in text
    assert '        self.__dict__.pop("area", None)\n        return w' in text and "    grid[-1].v = v" in text
    assert lines == DELIVERED

"""The comparison of what a call changes sees what its caller can see, and only that:
data a class holds changed through its object, a class handed to a call, a change at
the end of a long chain or beside a large value are compared; a logger's own
bookkeeping is not, and a value the class caches on demand is compared as it stands. Runner child,
loopback backend, local bare repository."""

import pytest

from fakes.backend import Reply
from mainjob.job_support import delivered, job_record, sample_repo, workers_setting

LIB = """import functools
import logging


class Registry:
    names = []

    def enroll(self, name):
        self.names.append(name)
        return len(name)


class Plugin:
    pass


def register(klass, tag):
    klass.tag = tag
    return tag


class Store:
    def __init__(self, n):
        self.data = list(range(n))
        self.total = 0

    def add(self, x):
        self.total += x
        return x


class Node:
    def __init__(self, v):
        self.v = v
        self.next = None


class Chain:
    def __init__(self, values):
        self.head = self.tail = None
        for v in values:
            node = Node(v)
            if self.tail is None:
                self.head = node
            else:
                self.tail.next = node
            self.tail = node

    def push_tail(self, v):
        node = Node(v)
        if self.tail is None:
            self.head = node
        else:
            self.tail.next = node
        self.tail = node
        return v


class Shape:
    def __init__(self, w, h):
        self.w, self.h = w, h

    @functools.cached_property
    def area(self):
        return self.w * self.h

    def describe(self):
        size = self.area
        return f"{self.w}x{self.h}={size}"


class Svc:
    def __init__(self):
        self.log = logging.getLogger("svc")

    def handle(self, x):
        self.log.debug("handling %s", x)
        return x * 2
"""

MAIN = """from lib import Chain, Plugin, Registry, Shape, Store, Svc, register

if __name__ == "__main__":
    r = Registry()
    r.enroll("a")
    r.enroll("b")
    print("names", Registry.names)
    print("tag", register(Plugin, "x"))
    s = Store(300_000)
    print("add", s.add(5), s.total)
    c = Chain(range(100))
    c.push_tail(100)
    n, count = c.head, 0
    while n:
        count, n = count + 1, n.next
    print("chain", count)
    sh = Shape(2, 5)
    print(sh.describe(), sh.describe())
    print("handle", Svc().handle(3))
"""

DELIVERED = ["names ['a', 'b']", "tag x", "add 5 5", "chain 101", "2x5=10 2x5=10", "handle 6"]

# Per function (its def line): the answer, given again to the feedback on it.
ANSWERS = {
    "def enroll(self, name):": ["def enroll(self, name):", "    return len(name)"],
    "def register(klass, tag):": ["def register(klass, tag):", "    return tag"],
    "def add(self, x):": ["def add(self, x):", "    return x"],
    # Stops linking the new node after the 100th.
    "def push_tail(self, v):": ["def push_tail(self, v):", "    node = Node(v)", "    if self.tail is None:",
                                "        self.head = node", "    self.tail = node", "    return v"],
    # Reads the cached area as the original does, in one line.
    "def describe(self):": ["def describe(self):", '    return f"{self.w}x{self.h}={self.area}"'],
    # Without the debug call, at a level the logger does not handle.
    "def handle(self, x):": ["def handle(self, x):", "    return x * 2"],
}

EXPECTED = {
    "lib.Registry.enroll": ["rejected"],
    "lib.register": ["rejected"],
    "lib.Store.add": ["rejected"],
    "lib.Chain.push_tail": ["rejected"],
    "lib.Shape.describe": ["accepted"],
    "lib.Svc.handle": ["accepted"],
}

REJECTED_FOR = {"lib.Registry.enroll": "the object the method runs on (self)", "lib.register": "its argument klass",
                "lib.Store.add": "the object the method runs on (self)",
                "lib.Chain.push_tail": "self.head"}


def _script(backend):
    def answer(lines):
        key = lines[0].strip()
        return list(ANSWERS[key]) if key in ANSWERS else lines

    backend.refactor_with(answer)
    backend.add_route("POST", backend.runner_path("llm/validate-feedback"),
                      lambda rec: Reply.json({"lines": answer(rec.json()["code_lines"])}), first=True)


@pytest.mark.parametrize("workers", ["1", "2"])
def test_what_a_caller_sees_is_compared_and_only_that(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "reach", {"lib.py": LIB, "main.py": MAIN})
    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/reach": repo}, [job_record("job-r", repo="acme/reach", max_retries=1)],
                   script=_script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    conditions = {fq: [a["condition"] for a in rec["attempts"]]
                  for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    assert {fq: conditions.get(fq) for fq in EXPECTED} == EXPECTED, run.stdout[-6000:]
    # Each rejection is for what the call left of what it was given.
    for fq, what in REJECTED_FOR.items():
        assert any(f"Fail: {fq} — recorded case 1: the call left {what}" in line
                   for line in run.stdout.splitlines()), fq
    text, lines, _ = delivered(run, "job-r", "lib.py")
    assert "={self.area}\"" in text and "self.log.debug" not in text
    assert "        self.names.append(name)" in text and "    klass.tag = tag" in text
    assert lines == DELIVERED

"""What a recorded call changed of what its caller handed it: the object a method
runs on, arguments, values passed through *args and **kwargs, each found on its
whole value (past the text a recording shows, inside objects whose text shows only
an address) and kept under "changed_args" with the digest of its whole state under
"changed_digests"; a default the caller did not pass is not watched."""

import re

import pytest

from testing.callrecorder_support import MECHANISMS, child_env, copy_repo, record

GIVEN = '''import collections
import io


class Counter:
    __slots__ = ("n",)

    def __init__(self):
        self.n = 0

    def tick(self, by):
        self.n += by


class Node:
    def __init__(self, v):
        self.v = v


class Bag:
    def __init__(self):
        self.items = []

    def add(self, v):
        self.items.append(v)
        return self

    def size(self):
        return len(self.items)


def put_kw(x, **where):
    where["a"].append(x)
    where.pop("a")
    return len(where)


def push_all(x, *bins):
    bins[0].append(x)
    return len(bins)


def append_long(bucket, x):
    bucket.append(x)


def emit(buf, rows):
    for r in rows:
        buf.write(r + ",")
    return len(rows)


def bump_nodes(nodes):
    nodes[0].v += 1
    return len(nodes)


def lookup(key, cache={}):
    cache.setdefault(key, len(key) * 7)
    return cache[key]


def kw_lookup(key, *, cache={}):
    cache.setdefault(key, 1)
    return cache[key]


def read_only(data, table, node):
    return len(data) + len(table) + node.v


def head(n):
    return list(range(n)), str(n)


class Queue(collections.deque):
    pass


def enqueue(q, v):
    q.append(v)
    return v


if __name__ == "__main__":
    Counter().tick(2)
    bag = Bag().add(1)
    bag.size()
    put_kw(7, a=[], n=3)
    push_all(8, [], "s")
    append_long(list(range(1000)), 5)
    emit(io.StringIO(), ["r1", "r2"])
    bump_nodes([Node(1)])
    lookup("ab")
    lookup("abc", {})
    kw_lookup("x")
    read_only(list(range(3000)), {"a": {1, 2}}, Node(4))
    head(3)
    head(1000)
    enqueue(Queue(), 1)
'''

ADDRESS = re.compile(r" at 0x[0-9a-f]+")

# Per function: what its cases changed, in order (None: the case has no changed_args).
EXPECTED = {
    # A method's own object, shown by its slots where it has no attributes.
    "given.Counter.tick": [{"self": "Counter(n=2)"}],
    "given.Bag.add": [{"self": {"self_state": {"items": "[1]"}, "self_state_warnings": [], "constructor_args": {}}}],
    "given.Bag.size": [None],
    # Each value passed through **kwargs and *args, under the name it has in the call.
    "given.put_kw": [{"where['a']": "[7]"}],
    "given.push_all": [{"bins[0]": "[8]"}],
    # Changed past the kept text: found all the same, shown cut.
    "given.append_long": [{"bucket": "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,"}],
    "given.emit": [{"buf": "StringIO('r1,r2,')"}],
    # An object whose text is its address, inside a list.
    "given.bump_nodes": [{"nodes": "[<__main__.Node object at 0x>]"}],
    # A default the caller did not pass is not watched; one passed is.
    "given.lookup": [None, {"cache": "{'abc': 21}"}],
    "given.kw_lookup": [None],
    "given.read_only": [None],
    "given.head": [None, None],
    # A class of the program's own on a built-in type: what it holds there too.
    "given.enqueue": [{"q": "Queue([1])"}],
}


@pytest.fixture(scope="module", params=MECHANISMS)
def given(tmp_path_factory, request):
    work = tmp_path_factory.mktemp("given")
    repo = copy_repo(work / "repo")
    (repo / "given.py").write_text(GIVEN, encoding="utf-8")
    rec = record(work, repo, "given.py", list(EXPECTED), mechanism=request.param)
    assert rec.returncode == 0, rec.stderr
    return rec


@pytest.mark.parametrize("fq", list(EXPECTED))
def test_what_a_call_changed_of_what_it_was_given(given, fq):
    cases = list(given.cases(fq).values())
    assert len(cases) == len(EXPECTED[fq])
    for case, want in zip(cases, EXPECTED[fq]):
        if want is None:
            assert "changed_args" not in case and "changed_digests" not in case
            continue
        got = {k: ADDRESS.sub(" at 0x", v) if isinstance(v, str) else v for k, v in case["changed_args"].items()}
        if fq == "given.append_long":
            assert got["bucket"].startswith(want["bucket"]) and got["bucket"].endswith("...")
        else:
            assert got == want
        keys = list(case)
        assert keys.index("changed_digests") == keys.index("changed_args") + 1
        assert list(case["changed_digests"]) == list(want)
        assert all(re.fullmatch(r"[0-9a-f]{32}", d) for d in case["changed_digests"].values())


STABLE = '''class Holder:
    kinds = set()

    def __init__(self):
        self.tags = set()
        self.peer = object()
        self.fn = helper
        self.names = frozenset()


def helper():
    pass


def fill(h, tags, grid):
    h.tags.update(tags)
    h.kinds.update(t[:2] for t in tags)
    h.names = frozenset(t.upper() for t in tags)
    h.back = h
    grid[1][0] = {t: [t] * 2 for t in sorted(tags)}
    return len(tags)


if __name__ == "__main__":
    fill(Holder(), {"alpha", "beta", "gamma", "delta", "epsilon"}, [[0], [0], {1.5, "x"}])
'''


def test_digests_are_the_same_in_every_process(tmp_path):
    # Sets iterate in another order under another string hash (the class's own too),
    # objects lie at other addresses: the digest of the same state does not change
    # with them.
    repo = copy_repo(tmp_path / "repo")
    (repo / "stable.py").write_text(STABLE, encoding="utf-8")
    digests = []
    for seed in ("1", "2", "3"):
        work = tmp_path / f"run{seed}"
        work.mkdir()
        rec = record(work, repo, "stable.py", ["stable.fill"], env=child_env(PYTHONHASHSEED=seed))
        assert rec.returncode == 0, rec.stderr
        [case] = rec.cases("stable.fill").values()
        assert list(case["changed_args"]) == ["h", "grid"]
        digests.append(case["changed_digests"])
    assert digests[0] == digests[1] == digests[2]


@pytest.mark.parametrize("fq, n, digests", [
    ("given.Bag.add", 0, ["return_0"]),  # an object's text: its address
    ("given.head", 0, None),  # plain data shown whole
    ("given.head", 1, ["return_0"]),  # a list longer than its kept text
    ("given.Bag.size", 0, None),
])
def test_returned_values_not_shown_whole_keep_the_digest_of_their_state(given, fq, n, digests):
    case = list(given.cases(fq).values())[n]
    assert (list(case["output_digests"]) if "output_digests" in case else None) == digests


BUILT = '''class Obj:
    pass


def mark(o, first):
    if first:
        o.a = 1
        o.b = [2]
    else:
        o.b = [2]
        o.a = 1


def pair(out, share):
    t = (1, "two")
    out.append(t)
    out.append(t if share else tuple([1, "two"]))


def rows(out, alias):
    row = [0, 0]
    out.extend([row, row] if alias else [row, list(row)])


if __name__ == "__main__":
    for flag in (True, False):
        mark(Obj(), flag)
        pair([], flag)
        rows([], flag)
'''


@pytest.mark.parametrize("fq, same", [
    ("built.mark", True),  # attributes set in another order
    ("built.pair", True),  # one tuple twice, or two equal ones
    ("built.rows", False),  # one list twice is not two lists: changing one changes both
])
def test_digests_follow_the_state_not_how_it_was_built(tmp_path, fq, same):
    repo = copy_repo(tmp_path / "repo")
    (repo / "built.py").write_text(BUILT, encoding="utf-8")
    rec = record(tmp_path, repo, "built.py", [fq])
    assert rec.returncode == 0, rec.stderr
    first, second = (c["changed_digests"] for c in rec.cases(fq).values())
    assert (first == second) is same


REACH = '''import functools
import logging


class Registry:
    names = []

    def add(self, name):
        self.names.append(name)


class Plugin:
    pass


def register(klass, tag):
    klass.tag = tag
    return tag


class Link:
    def __init__(self, val, after=None):
        self.val = val
        self.next = after
        if after is not None:
            after.prev = self
        self.prev = None


def chain(n):
    head = None
    for v in range(n):
        head = Link(v, head)
    return head


def set_tail(head, v):
    while head.next is not None:
        head = head.next
    head.val = v


def poke(nest):
    while isinstance(nest[0], list):
        nest = nest[0]
    nest[0] += 1


class Store:
    def __init__(self, data):
        self.data = data
        self.total = 0

    def add(self, x):
        self.total += x
        return x


class Shape:
    def __init__(self, w, h):
        self.w, self.h = w, h

    @functools.cached_property
    def area(self):
        return self.w * self.h

    def describe(self):
        return f"{self.w}x{self.h}={self.area}"


def area_of(shape):
    return shape.area


class Svc:
    def __init__(self):
        self.log = logging.getLogger("svc")
        self.seen = 0

    def handle(self, x):
        self.log.debug("handling %s", x)
        return x * 2

    def count(self, x):
        self.seen += 1
        return x


if __name__ == "__main__":
    Registry().add("a")
    register(Plugin, "x")
    set_tail(chain(100_000), -1)
    nest = [0]
    for _ in range(70):
        nest = [nest]
    poke(nest)
    Store(list(range(300_000))).add(5)
    row = tuple(range(10))
    Store([row] * 1_000_000).add(5)
    s = Shape(2, 5)
    s.describe()
    s.describe()
    area_of(Shape(3, 4))
    svc = Svc()
    svc.handle(1)
    svc.count(1)
'''

# Per function, case by case: the value the call changed and whether its digest was
# cut (None: the case has no changed_args).
REACH_EXPECTED = {
    # A list the class holds, changed through the object.
    "reach.Registry.add": [("self", False)],
    # A class handed to the call: compared by the data its namespace holds.
    "reach.register": [("klass", False)],
    # A change at the far end of a chain of 100,000 links (each linked both ways).
    "reach.set_tail": [("head", False)],
    # ... and 71 lists deep.
    "reach.poke": [("nest", False)],
    # A small attribute beside 300,000 ints (walked in bulk), then beside a million
    # tuples (more than a digest walks: cut, but the small one still gets its share).
    "reach.Store.add": [("self", False), ("self", True)],
    # A value the class caches on demand is part of the state as it stands: filled by
    # the call, a change; found there, none.
    "reach.Shape.describe": [("self", False), None],
    "reach.area_of": [("shape", False)],
    # A logger's cache filled by a disabled debug call is no change; the object
    # holding it is still compared.
    "reach.Svc.handle": [None],
    "reach.Svc.count": [("self", False)],
}


@pytest.fixture(scope="module")
def reach(tmp_path_factory):
    work = tmp_path_factory.mktemp("reach")
    repo = copy_repo(work / "repo")
    (repo / "reach.py").write_text(REACH, encoding="utf-8")
    rec = record(work, repo, "reach.py", list(REACH_EXPECTED))
    assert rec.returncode == 0, rec.stderr
    return rec


@pytest.mark.parametrize("fq", list(REACH_EXPECTED))
def test_a_digest_reaches_what_a_caller_sees_and_only_that(reach, fq):
    cases = list(reach.cases(fq).values())
    assert len(cases) == len(REACH_EXPECTED[fq])
    for case, want in zip(cases, REACH_EXPECTED[fq]):
        if want is None:
            assert "changed_args" not in case, case["changed_args"]
            continue
        name, cut = want
        [digest] = case["changed_digests"].values()
        assert list(case["changed_args"]) == [name]
        assert re.fullmatch(r"[0-9a-f]{32}~" if cut else r"[0-9a-f]{32}", digest), digest


def test_a_cached_value_is_shown_as_part_of_the_state(reach):
    # The second call found `area` cached by the first: the object's state shows it.
    first, second = reach.cases("reach.Shape.describe").values()
    assert first["self_state"] == {"w": "2", "h": "5"}
    assert first["changed_args"]["self"]["self_state"] == second["self_state"] == {"w": "2", "h": "5", "area": "10"}


# Each function beside a wrong version of it (or a right one that works otherwise),
# each called on the same state: what a caller sees of what they leave must tell the
# wrong ones apart, and only those.
SEEN = '''import collections
import functools
import io
import logging
import queue
import threading
import types


class Rect:
    def __init__(self, w, h):
        self.w, self.h = w, h

    @functools.cached_property
    def area(self):
        return self.w * self.h

    def widen(self, w):
        self.w = w
        self.__dict__.pop("area", None)

    def widen_stale(self, w):
        self.w = w

    def widen_wrong(self, w):
        self.w = w
        self.__dict__.pop("area", None)
        self.__dict__["area"] = -1

    def widen_fill(self, w):
        self.w = w
        self.__dict__.pop("area", None)
        return self.area


class Meter:
    def __init__(self):
        self.calls = 0
        self.items = [1, 2]

    @functools.cached_property
    def total(self):
        self.calls += 1
        return sum(self.items)

    def peek(self):
        return self.total


class Job:
    def __init__(self):
        self.done = threading.Event()
        self.log = logging.getLogger("job")

    def finish(self):
        self.done.set()

    def finish_wrong(self):
        pass

    def quiet(self):
        self.log.propagate = False

    def quiet_wrong(self):
        pass


def grab(lock):
    lock.acquire()


def grab_wrong(lock):
    pass


class Item:
    def __init__(self, v):
        self.v = v


def enqueue(dq, v):
    dq.append(Item(v))


def enqueue_wrong(dq, v):
    dq.append(Item(v + 1))


def offer(q, v):
    q.put(Item(v))


def offer_wrong(q, v):
    q.put(Item(v + 1))


class Tally:
    count = 0
    seen = []

    def bump(self):
        type(self).count += 1

    def bump_wrong(self):
        pass

    @classmethod
    def note(cls, x):
        cls.seen.append(x)

    @classmethod
    def note_wrong(cls, x):
        pass


def configure(mod, v):
    mod.LEVEL = v


def configure_wrong(mod, v):
    pass


class Emitter:
    def __init__(self, sink):
        self.emit = sink.append

    def fire(self, x):
        self.emit(x)

    def fire_wrong(self, x):
        pass


def make_counter():
    n = 0

    def inc():
        nonlocal n
        n += 1
        return n
    return inc


def step(counter):
    return counter()


def step_wrong(counter):
    return 1


def first(it):
    return next(it)


def first_wrong(it):
    return 1


def numbers():
    yield 1
    yield 2


def line(buf):
    return buf.readline()


def line_wrong(buf):
    return buf.getvalue().splitlines(True)[0]


class Cell:
    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v


def set_last(grid, v):
    grid[-1].v = v


def set_last_wrong(grid, v):
    return v


def call_both(name, make, *args):
    for f in (globals()[name], globals()[name + "_wrong"]):
        f(make(), *args)


if __name__ == "__main__":
    def rect():
        r = Rect(2, 5)
        r.area
        return r
    for f in (Rect.widen, Rect.widen_stale, Rect.widen_wrong, Rect.widen_fill):
        f(rect(), 3)

    meter = Meter()
    meter.total
    meter.peek()
    print("calls", meter.calls)

    for f in (Job.finish, Job.finish_wrong, Job.quiet, Job.quiet_wrong):
        logging.getLogger("job").propagate = True
        f(Job())
    call_both("grab", threading.Lock)
    call_both("enqueue", collections.deque, 1)
    call_both("offer", queue.Queue, 1)
    for f in (Tally.bump, Tally.bump_wrong):
        Tally.count = 0
        f(Tally())
    for f in (Tally.note, Tally.note_wrong):
        Tally.seen = []
        f(1)

    def module():
        m = types.ModuleType("cfg")
        m.LEVEL = 0
        return m
    call_both("configure", module, 2)
    for f in (Emitter.fire, Emitter.fire_wrong):
        f(Emitter([]), 1)
    call_both("step", make_counter)
    call_both("first", lambda: iter([1, 2, 3]))
    call_both("first", numbers)
    call_both("line", lambda: io.StringIO("a\\nb\\n"))
    grid = [Cell(0) for _ in range(600_000)]
    set_last(grid, 7)
    set_last_wrong(grid, 7)
'''

# A function and a wrong version of it, called on the same state (their n-th cases).
TOLD_APART = [
    # A cache the method must drop, kept stale; a wrong value stored under its name.
    ("seen.Rect.widen", "seen.Rect.widen_stale", 1),
    ("seen.Rect.widen", "seen.Rect.widen_wrong", 1),
    # An event a caller waits on; a logger's propagate.
    ("seen.Job.finish", "seen.Job.finish_wrong", 1),
    ("seen.Job.quiet", "seen.Job.quiet_wrong", 1),
    # A lock's held state; objects held in a deque, in a queue.
    ("seen.grab", "seen.grab_wrong", 1),
    ("seen.enqueue", "seen.enqueue_wrong", 1),
    ("seen.offer", "seen.offer_wrong", 1),
    # An int the class holds changed through type(self), a list through cls.
    ("seen.Tally.bump", "seen.Tally.bump_wrong", 1),
    ("seen.Tally.note", "seen.Tally.note_wrong", 1),
    # An attribute of a module passed in; the list behind a kept bound method.
    ("seen.configure", "seen.configure_wrong", 1),
    ("seen.Emitter.fire", "seen.Emitter.fire_wrong", 1),
    # A closure's nonlocal counter; the position of an iterator, a generator, a stream.
    ("seen.step", "seen.step_wrong", 1),
    ("seen.first", "seen.first_wrong", 1),
    ("seen.first", "seen.first_wrong", 2),
    ("seen.line", "seen.line_wrong", 1),
]


@pytest.fixture(scope="module")
def seen(tmp_path_factory):
    work = tmp_path_factory.mktemp("seen")
    repo = copy_repo(work / "repo")
    (repo / "seen.py").write_text(SEEN, encoding="utf-8")
    names = {fq for right, wrong, _ in TOLD_APART for fq in (right, wrong)}
    rec = record(work, repo, "seen.py",
                 sorted(names | {"seen.Rect.widen_fill", "seen.Meter.peek", "seen.set_last", "seen.set_last_wrong"}))
    assert rec.returncode == 0, rec.stderr
    return rec


def _effect(case):
    return case.get("changed_digests"), case["Output"]


@pytest.mark.parametrize("right, wrong, n", TOLD_APART)
def test_what_a_caller_sees_tells_a_wrong_version_apart(seen, right, wrong, n):
    assert _effect(seen.cases(right)[str(n)]) != _effect(seen.cases(wrong)[str(n)])


def test_a_cache_is_taken_as_it_stands_never_computed(seen):
    # Dropped, filled again by the program, kept stale: each state as it is; the
    # recorder computes nothing to call a fill the same as a drop.
    states = {fq: seen.cases(fq)["1"]["changed_args"]["self"]["self_state"]
              for fq in ("seen.Rect.widen", "seen.Rect.widen_fill", "seen.Rect.widen_stale")}
    assert states == {"seen.Rect.widen": {"w": "3", "h": "5"},
                      "seen.Rect.widen_fill": {"w": "3", "h": "5", "area": "15"},
                      "seen.Rect.widen_stale": {"w": "3", "h": "5", "area": "10"}}
    digests = {seen.cases(fq)["1"]["changed_digests"]["self"] for fq in states}
    assert len(digests) == 3


def test_a_cache_is_settled_without_changing_its_object(seen):
    # The property runs once, where the program reads it: the count it keeps in its
    # object stays 1, in the object a call leaves and in what the program prints.
    [case] = seen.cases("seen.Meter.peek").values()
    assert "changed_args" not in case and case["self_state"]["calls"] == "1"
    assert "calls 1" in seen.stdout


def test_a_walk_cut_short_is_written_as_a_cut(seen):
    # The change lies past what a digest walks of 600,000 objects: both versions'
    # cases hold a cut digest, which settles nothing, rather than no change.
    for fq in ("seen.set_last", "seen.set_last_wrong"):
        [case] = seen.cases(fq).values()
        assert list(case["changed_args"]) == ["grid"]
        assert case["changed_digests"]["grid"].endswith("~")


def test_a_stream_read_from_shows_where_the_next_read_starts(seen):
    assert seen.cases("seen.line")["1"]["changed_args"] == {"buf": "StringIO('a\\nb\\n', position 2)"}

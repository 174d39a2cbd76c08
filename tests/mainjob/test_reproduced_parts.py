"""What the unchanged code itself does not reproduce takes no part in the comparison: an
attribute holding a time, a datetime or an id() is left out alone (the line names it) while
the value returned, the other attributes and the data the object's class holds are still compared, and a set (changed or
returned) is compared whole, whatever order its text shows it in. A wrong answer is still rejected, its reason naming the
attribute that differs. Runner child, loopback backend, local bare repository."""


import pytest

from fakes.backend import Reply
from mainjob.job_support import delivered, job_record, sample_repo, workers_setting

LIB = """import datetime
import time


class Clock:
    def __init__(self):
        self.n = 0
        self.t = None

    def tick(self):
        self.t = time.time()
        self.n += 1
        return self.n


class Stamped:
    def __init__(self):
        self.items = []
        self.at = None

    def record(self, x):
        self.at = datetime.datetime.now()
        self.items.append(x)
        return len(self.items)


class Ident:
    def __init__(self):
        self.count = 0
        self.last = None

    def reg(self, obj):
        self.last = id(obj)
        self.count += 1
        return self.count


class Journal:
    lines = []

    def __init__(self):
        self.n = 0
        self.t = None

    def note(self, x):
        self.t = time.time()
        self.n += 1
        self.lines.append(x)
        return self.n


class Tag:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "Tag(%r)" % self.name


def add_all(s, xs):
    for x in xs:
        s.add(x)
    return len(s)


def add_tags(tags, names):
    for n in names:
        tags.add(Tag(n))
    return len(tags)


def uniq(xs):
    out = set()
    for x in xs:
        out.add(x)
    return out
"""

MAIN = """import os

from lib import Clock, Ident, Journal, Stamped, add_all, add_tags, uniq

if __name__ == "__main__":
    c = Clock()
    c.tick(), c.tick()
    print("clock", c.tick(), c.n)
    st = Stamped()
    st.record(1)
    print("stamped", st.record(2), st.items)
    idt = Ident()
    # Objects made in this run, after a number of others no run repeats: a one-letter text is the same
    # object at the same address in every run of an interpreter that is not position-independent (as
    # Debian's python3 is not), and without address randomisation so is any object made the same way.
    spread = [[] for _ in range(int.from_bytes(os.urandom(2), "big"))]
    print("ident", idt.reg(["a"]), idt.reg(["b"]), idt.count)
    j = Journal()
    print("journal", j.note("a"), j.note("b"), Journal.lines)
    s = set()
    print("add_all", add_all(s, [8, 0]), sorted(s))
    tags = set()
    print("add_tags", add_tags(tags, ["x", "y", "z", "w"]), sorted(t.name for t in tags))
    print("uniq", sorted(uniq([8, 0, 8])))
"""

DELIVERED = ["clock 3 3", "stamped 2 [1, 2]", "ident 1 2 2", "journal 1 2 ['a', 'b']", "add_all 2 [0, 8]", "add_tags 4 ['w', 'x', 'y', 'z']",
             "uniq [0, 8]"]

# Per function (its def line): the first answer and the answer to the feedback on it.
ANSWERS = {
    "def tick(self):": (["def tick(self):", "    self.t = time.time(); self.n += 1; return self.n"],) * 2,
    # Returns what the original returns, but keeps twice the value; then right.
    "def record(self, x):": (["def record(self, x):",
                              "    self.at = datetime.datetime.now(); self.items.append(x * 2); "
                              "return len(self.items)"],
                             ["def record(self, x):",
                              "    self.at = datetime.datetime.now(); self.items.append(x); return len(self.items)"]),
    # Leaves out what its class holds, beside the time left out; then right.
    "def note(self, x):": (["def note(self, x):", "    self.t = time.time(); self.n += 1; return self.n"],
                           ["def note(self, x):",
                            "    self.t = time.time(); self.n += 1; self.lines.append(x); return self.n"]),
    "def reg(self, obj):": (["def reg(self, obj):", "    self.last = id(obj); self.count += 1; return self.count"],) * 2,
    # Adds in another order: the set is the same.
    "def add_all(s, xs):": (["def add_all(s, xs):", "    s.update(sorted(xs)); return len(s)"],) * 2,
    "def add_tags(tags, names):": (["def add_tags(tags, names):",
                                    "    tags.update(map(Tag, reversed(names))); return len(tags)"],) * 2,
    # Returns the same set, built in another order.
    "def uniq(xs):": (["def uniq(xs):", "    return set(sorted(xs))"],) * 2,
}

EXPECTED = {
    "lib.Clock.tick": ["accepted"],
    "lib.Stamped.record": ["rejected", "accepted"],
    "lib.Ident.reg": ["accepted"],
    "lib.Journal.note": ["rejected", "accepted"],
    "lib.add_all": ["accepted"],
    "lib.add_tags": ["accepted"],
    "lib.uniq": ["accepted"],
}

# The parts each function's line says are left out of the comparison.
LEFT_OUT = {"lib.Clock.tick": "self.t", "lib.Journal.note": "self.t", "lib.Stamped.record": "self.at", "lib.Ident.reg": "self.last"}


def _key(lines):
    return lines[0].strip()


def _script(reasons, answers=ANSWERS):
    """The answers of ANSWERS; keeps in `reasons` (def line -> list) the reasons each
    rejected attempt was explained by."""
    def explain(rec):
        body = rec.json()
        got = {f.get("reason") for f in body["fail_results"]} - {None}
        if got:
            reasons.setdefault(_key(body["attempt_code"]), []).append(got)
        return Reply.json({"lines": ["- Explained."]})

    def answer(lines, which):
        return list(answers[_key(lines)][which]) if _key(lines) in answers else lines

    def script(backend):
        backend.refactor_with(lambda lines: answer(lines, 0))
        backend.add_route("POST", backend.runner_path("llm/validate-feedback"),
                          lambda rec: Reply.json({"lines": answer(rec.json()["code_lines"], 1)}), first=True)
        backend.add_route("POST", backend.runner_path("llm/validate-explain"), explain, first=True)
    return script


@pytest.mark.parametrize("workers", ["1", "2"])
def test_what_the_unchanged_code_does_not_reproduce_is_left_out_part_by_part(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "parts", {"lib.py": LIB, "main.py": MAIN})
    env, wrap = workers_setting(workers)
    reasons = {}
    run = run_jobs({"acme/parts": repo}, [job_record("job-p", repo="acme/parts", max_retries=1)],
                   script=_script(reasons), env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    conditions = {fq: [a["condition"] for a in rec["attempts"]]
                  for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    assert {fq: conditions.get(fq) for fq in EXPECTED} == EXPECTED, (reasons, run.stdout[-6000:])
    lines = run.stdout.splitlines()
    for fq, part in LEFT_OUT.items():
        assert any(f"reproduced by the unchanged code but for {part} — that part left out of the comparison" in line
                   for line in lines), (fq, run.stdout[-6000:])
    # The wrong answer's reason names the attribute that differs and shows it there.
    [got] = reasons["def record(self, x):"]
    assert any("the call left self.items[0] as 2, the recorded call as 1" in r for r in got), got
    assert not any("0x" in r or "self.at" in r or "attribute at " in r for r in got), got
    text, printed, _ = delivered(run, "job-p", "lib.py")
    assert "    s.update(sorted(xs)); return len(s)" in text
    assert "    self.t = time.time(); self.n += 1; return self.n" in text
    assert printed == DELIVERED


# Values two runs of the unchanged code leave otherwise sit inside parts that are compared still:
# only the element, key's value, attribute or span of a text that varies is left out.
VARYING = """import random
import time


class Account:
    def __init__(self):
        self.history = []
        self.balance = 0

    def deposit(self, n):
        self.history.append((time.time(), 'deposit', n))
        self.balance += n
        return self.balance


def stamp_count(rec, k):
    rec['t'] = time.time()
    rec['n'] = rec.get('n', 0) + k
    return rec['n']


class Session:
    def __init__(self):
        self.n = 0
        self.token = ''

    def rotate(self):
        self.n += 1
        self.token = '%d-%08x' % (self.n, random.getrandbits(32))
        return self.n


class Wide:
    def __init__(self):
        for i in range(69):
            setattr(self, 'c%d' % i, 0)
        self.at = None

    def bump(self):
        self.at = time.time()
        self.c5 += 1
        self.c6 += 2
        return self.c5


class Leaf:
    def __init__(self, at):
        self.at = at


class Tree:
    def __init__(self):
        self.n = 0
        self.leaf = None

    def touch(self):
        self.leaf = Leaf(time.time())
        self.n += 1
        return self.n


class Registry:
    times = []
    entries = {}

    def register(self, name):
        self.times.append(time.time())
        self.entries[name] = len(self.entries)
        return len(self.times)
"""

VARYING_MAIN = """from varying import Account, Registry, Session, Tree, Wide, stamp_count

if __name__ == "__main__":
    a = Account()
    a.deposit(5)
    print("account", a.deposit(7), [h[1:] for h in a.history])
    rec = {}
    stamp_count(rec, 2)
    print("stamp", stamp_count(rec, 3), rec["n"])
    s = Session()
    s.rotate()
    print("session", s.rotate(), s.token.split("-")[0], len(s.token))
    w = Wide()
    w.bump()
    print("wide", w.bump(), w.c6)
    r = Registry()
    r.register("a")
    print("registry", r.register("b"), sorted(Registry.entries))
    t = Tree()
    print("tree", t.touch(), t.touch())
"""

VARYING_DELIVERED = ["account 12 [('deposit', 5), ('deposit', 7)]", "stamp 5 5", "session 2 2 10", "wide 2 4",
                     "registry 2 ['a', 'b']", "tree 1 2"]

# Per function: a wrong answer that differs only inside the part holding the varying value, then the original.
RIGHT = {
    "def deposit(self, n):": "    self.history.append((time.time(), 'deposit', n)); self.balance += n; return self.balance",
    "def stamp_count(rec, k):": "    rec['t'] = time.time(); rec['n'] = rec.get('n', 0) + k; return rec['n']",
    "def rotate(self):": "    self.n += 1; self.token = '%d-%08x' % (self.n, random.getrandbits(32)); return self.n",
    "def bump(self):": "    self.at = time.time(); self.c5 += 1; self.c6 += 2; return self.c5",
    "def register(self, name):": "    self.times.append(time.time()); self.entries[name] = len(self.entries); "
                                 "return len(self.times)",
    "def touch(self):": "    self.leaf = Leaf(0.0); self.n += 1; return self.n",
}
WRONG = {
    "def deposit(self, n):": "    self.history.append((time.time(), 'withdraw', -n)); self.balance += n; return self.balance",
    "def stamp_count(rec, k):": "    rec['t'] = time.time(); return rec.get('n', 0) + k",
    "def rotate(self):": "    self.n += 1; self.token = '%08x' % random.getrandbits(32); return self.n",
    "def bump(self):": "    self.at = time.time(); self.c5 += 1; return self.c5",
    "def register(self, name):": "    self.times.append(time.time()); return len(self.times)",
    "def touch(self):": "    self.leaf = Leaf(0.0); self.n += 1; return self.n",
}
# What each line names as left out, and what each wrong answer's reason names and shows.
VARYING_LEFT_OUT = {
    "varying.Account.deposit": "self.history[0][0]",
    "varying.stamp_count": "rec['t']",
    "varying.Session.rotate": "self.token[2:",
    "varying.Wide.bump": "self.at",
    "varying.Registry.register": "self.times[0]",
}
VARYING_REASONS = {
    "def deposit(self, n):": "the call left self.history[0][1] as 'withdraw', the recorded call as 'deposit'",
    "def rotate(self):": "the call left self.token as '",
    "def bump(self):": "the call left self.c6 as 0, the recorded call as 2",
    "def register(self, name):": "the call left no self.entries['a'], the recorded call left it as 0",
}


@pytest.mark.parametrize("workers", ["1", "2"])
def test_only_the_smallest_part_the_unchanged_code_varies_in_is_left_out(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "varying", {"varying.py": VARYING, "main.py": VARYING_MAIN})
    env, wrap = workers_setting(workers)
    reasons = {}
    answers = {k: ([k, WRONG[k]], [k, RIGHT[k]]) for k in RIGHT}
    run = run_jobs({"acme/varying": repo}, [job_record("job-v", repo="acme/varying", max_retries=1)],
                   script=_script(reasons, answers), env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    conditions = {fq: [a["condition"] for a in rec["attempts"]]
                  for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    assert {fq: conditions.get(fq) for fq in VARYING_LEFT_OUT} == {fq: ["rejected", "accepted"]
                                                                   for fq in VARYING_LEFT_OUT}, (reasons, run.stdout[-8000:])
    lines = [line for line in run.stdout.splitlines() if "reproduced by the unchanged code but for" in line]
    for fq, part in VARYING_LEFT_OUT.items():
        assert any(part in line for line in lines), (fq, lines)
    for key, reason in VARYING_REASONS.items():
        got = reasons.get(key)
        assert got and any(reason in r for r in got[0]), (key, reasons)
    # A time inside an object its text does not show: nothing to leave out it alone, so no rewrite is judged.
    assert not conditions.get("varying.Tree.touch"), conditions
    assert any("of varying.Tree.touch not reproduced by the unchanged code in self.leaf, which the recording "
               "cannot take apart down to what differs — not rewritten" in line for line in run.stdout.splitlines()), \
        run.stdout[-8000:]
    text, printed, _ = delivered(run, "job-v", "varying.py")
    assert RIGHT["def deposit(self, n):"] in text and "self.leaf = Leaf(time.time())" in text
    assert printed == VARYING_DELIVERED

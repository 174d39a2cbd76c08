"""A rewrite is judged by what the program shows as well: each entry script's re-run with
the candidate must end with the exit status, and print the standard output and error,
that the unchanged code's runs of it show. State no recording knows (a module value set
through an import, a queue, a handler's formatter) shows there; an lru_cache, a logger's
filter and a weak dictionary the recording reads itself. What two runs of the unchanged code do not reproduce
(a varying value inside a line, a line order) is left out, and nothing else; line numbers
of the rewritten file that the rewrite moves are read through the edit. Runner child,
loopback backend, local bare repository."""

import pytest

from fakes.backend import Reply
from mainjob.job_support import delivered, job_record, sample_repo, workers_setting

KINDS_LIB = """import functools
import logging
import queue
import weakref


class Shape:
    def __init__(self, w):
        self.w = w

    @functools.lru_cache(maxsize=None)
    def area(self):
        return self.w * self.w

    def resize(self, w):
        self.w = w
        type(self).area.cache_clear()
        return w

    def rescale(self, w):
        self.w = w
        type(self).area.cache_clear()
        return w


class Meter:
    def __init__(self, k):
        self.k = k
        self.calc = functools.cache(self._calc)

    def _calc(self, x):
        return x * self.k

    def set_k(self, k):
        self.k = k
        self.calc.cache_clear()
        return k

    def put_k(self, k):
        self.k = k
        self.calc.cache_clear()
        return k


class Redact(logging.Filter):
    hits = 0

    def filter(self, record):
        if "secret" in str(record.msg):
            Redact.hits += 1
            return False
        return True


class Svc:
    def __init__(self, name):
        self.log = logging.getLogger(name)

    def setup(self):
        self.log.addFilter(Redact())
        return True

    def prepare(self):
        self.log.addFilter(Redact())
        return True


class Box:
    def __init__(self, v):
        self.v = v


ZERO = Box(0)


class Reg:
    def __init__(self):
        self.items = weakref.WeakValueDictionary()

    def register(self, key, obj):
        self.items[key] = obj
        return key

    def add(self, key, obj):
        self.items[key] = obj
        return key


def set_level(v):
    import settings
    settings.LEVEL = v
    return v


def set_mode(v):
    import settings
    settings.MODE = v
    return v


def post(q, v):
    q.put(v)
    return v


def send(q, v):
    q.put(v)
    return v


def style(handler):
    handler.setFormatter(logging.Formatter("[%(levelname)s] %(message)s"))
    return True
"""

KINDS_MAIN = """import logging
import queue
import sys

import settings
from lib import Box, Meter, Redact, Reg, Shape, Svc, post, send, set_level, set_mode, style

if __name__ == "__main__":
    logging.basicConfig(level=logging.INFO, format="%(name)s %(message)s")
    s = Shape(2)
    a = s.area()
    s.resize(3)
    print("resize", a, s.area())
    s = Shape(4)
    a = s.area()
    s.rescale(5)
    print("rescale", a, s.area())
    m = Meter(2)
    a = m.calc(5)
    m.set_k(3)
    print("set_k", a, m.calc(5))
    m = Meter(4)
    a = m.calc(5)
    m.put_k(6)
    print("put_k", a, m.calc(5))
    for name, how in (("one", Svc.setup), ("two", Svc.prepare)):
        svc = Svc(name)
        how(svc)
        svc.log.info("token secret=42")
        svc.log.info("hello")
    print("redacted", Redact.hits)
    keep = [Box(1), Box(2)]
    r = Reg()
    r.register("a", keep[0])
    r.register("b", keep[1])
    print("register", sorted((k, v.v) for k, v in r.items.items()))
    r = Reg()
    r.add("c", keep[0])
    print("add", sorted((k, v.v) for k, v in r.items.items()))
    set_level(3)
    set_mode("fast")
    print("settings", settings.LEVEL, settings.MODE)
    q = queue.SimpleQueue()
    post(q, 5)
    send(q, 6)
    print("queue", [q.get_nowait() for _ in range(q.qsize())])
    h = logging.StreamHandler(sys.stdout)
    style(h)
    styled = logging.getLogger("styled")
    styled.propagate = False
    styled.addHandler(h)
    styled.warning("styled")
"""

KINDS_DELIVERED = ["resize 4 9", "rescale 16 25", "set_k 10 15", "put_k 20 30", "redacted 2",
                   "register [('a', 1), ('b', 2)]", "add [('c', 1)]", "settings 3 fast", "queue [5, 6]",
                   "[WARNING] styled"]

# Per function (its def line): the answer, given again to the feedback on it. Each wrong
# one leaves the recorded calls as they were and changes what main.py prints.
KINDS_ANSWERS = {
    "def resize(self, w):": ["def resize(self, w):", "    self.w = w", "    return w"],
    "def rescale(self, w):": ["def rescale(self, w):", "    self.w = w; Shape.area.cache_clear()", "    return w"],
    "def set_k(self, k):": ["def set_k(self, k):", "    self.k = k", "    return k"],
    "def put_k(self, k):": ["def put_k(self, k):", "    self.calc.cache_clear(); self.k = k", "    return k"],
    "def setup(self):": ["def setup(self):", "    return True"],
    "def prepare(self):": ["def prepare(self):", "    self.log.addFilter(Redact()); return True"],
    "def register(self, key, obj):": ["def register(self, key, obj):", "    self.items[key] = ZERO", "    return key"],
    "def add(self, key, obj):": ["def add(self, key, obj):", "    self.items.__setitem__(key, obj); return key"],
    "def set_level(v):": ["def set_level(v):", "    return v"],
    "def set_mode(v):": ["def set_mode(v):", "    import settings; settings.MODE = v", "    return v"],
    "def post(q, v):": ["def post(q, v):", "    return v"],
    "def send(q, v):": ["def send(q, v):", "    q.put_nowait(v); return v"],
    "def style(handler):": ["def style(handler):", "    return True"],
}

# Each wrong rewrite, with the first line main.py prints otherwise: (the rewrite's, the
# unchanged code's).
KINDS_WRONG = {
    "lib.Shape.resize": ("resize 4 4", "resize 4 9"),
    "lib.Meter.set_k": ("set_k 10 10", "set_k 10 15"),
    "lib.Svc.setup": ("redacted 1", "redacted 2"),
    "lib.Reg.register": ("register [('a', 0), ('b', 0)]", "register [('a', 1), ('b', 2)]"),
    "lib.set_level": ("settings 0 fast", "settings 3 fast"),
    "lib.post": ("queue [6]", "queue [5, 6]"),
    "lib.style": ("styled", "[WARNING] styled"),
}
# Of these, the recording itself now reads the function cache, the logger's filters and the
# weak dictionary: their rewrites are refused on the recorded call, naming the state.
KINDS_RECORDED = {"lib.Shape.resize": "self.area", "lib.Meter.set_k": "self.calc", "lib.Svc.setup": "(self)",
                  "lib.Reg.register": "self.items"}
KINDS_RIGHT = ["lib.Shape.rescale", "lib.Meter.put_k", "lib.Svc.prepare", "lib.Reg.add", "lib.set_mode", "lib.send"]


def _answering(answers):
    def script(backend):
        def answer(lines):
            key = lines[0].strip()
            return list(answers[key]) if key in answers else lines

        backend.refactor_with(answer)
        backend.add_route("POST", backend.runner_path("llm/validate-feedback"),
                          lambda rec: Reply.json({"lines": answer(rec.json()["code_lines"])}), first=True)
    return script


def _attempts(result):
    return {fq: rec["attempts"] for entry in result["validation_results"] for fq, rec in entry["content"].items()}


def _run(run_jobs, tmp_path, workers, name, files, answers):
    repo = sample_repo(tmp_path, name, files)
    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/" + name: repo}, [job_record("job-" + name, repo="acme/" + name, max_retries=1)],
                   script=_answering(answers), env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    return run, _attempts(result)


@pytest.mark.parametrize("workers", ["1", "2"])
def test_state_no_recording_knows_shows_in_the_output(run_jobs, tmp_path, workers):
    run, attempts = _run(run_jobs, tmp_path, workers, "kinds",
                         {"lib.py": KINDS_LIB, "main.py": KINDS_MAIN, "settings.py": "LEVEL = 0\nMODE = 'slow'\n"},
                         KINDS_ANSWERS)
    for fq in KINDS_RIGHT:
        assert [a["condition"] for a in attempts.get(fq, [])] == ["accepted"], (fq, run.stdout[-6000:])
    for fq, (theirs, ours) in KINDS_WRONG.items():
        assert attempts.get(fq) and all(a["condition"] == "rejected" for a in attempts[fq]), (fq, run.stdout[-6000:])
        reasons = [f["reason"] for a in attempts[fq] for f in a["failures"]]
        want = (f"the re-run of main.py shows other standard output than the unchanged code's: "
                f"line {KINDS_DELIVERED.index(ours) + 1} reads '{theirs}', the unchanged code's '{ours}'")
        if fq in KINDS_RECORDED:
            assert any(KINDS_RECORDED[fq] in reason for reason in reasons), (fq, reasons)
        else:
            assert want in reasons, (fq, reasons)
    text, lines, _ = delivered(run, "job-kinds", "lib.py")
    assert "    self.w = w; Shape.area.cache_clear()" in text and "        self.items[key] = obj\n" in text
    assert lines == KINDS_DELIVERED


# A shorter rewrite moves the lines below it: the warning's and the tracebacks' line
# numbers of lib.py move with it, and a frame inside the rewritten function shows its
# new source line.
MOVED_LIB = """import warnings


def total(xs):
    s = 0
    for x in xs:
        s += x
    return s


def parse(text):
    v = text.strip()
    n = int(v)
    return n


def check(v):
    warnings.warn("careful")
    return v


def boom():
    raise ValueError("bad")
"""

MOVED_MAIN = """import traceback

from lib import boom, check, parse, total

if __name__ == "__main__":
    print(total([1, 2, 3]))
    print(check(4))
    try:
        boom()
    except ValueError:
        traceback.print_exc()
    print(parse(" 7 "))
    try:
        parse("x")
    except ValueError:
        traceback.print_exc()
"""

MOVED_ANSWERS = {
    "def total(xs):": ["def total(xs):", "    return sum(xs)"],
    "def parse(text):": ["def parse(text):", "    return int(text.strip())"],
}


# Values the unchanged code does not reproduce: a stamp made from a count each run
# moves on (so that every run differs at both its ends, as no clock promises), and a
# line order that differs between the unchanged code's runs (the first, and the one
# made after the candidate's: two counts apart). The stable text around them still
# counts.
VARYING_MAIN = """import os
import sys

import settings
from lib import set_level, set_size

if __name__ == "__main__":
    n = int(open("runs.txt").read()) if os.path.exists("runs.txt") else 0
    with open("runs.txt", "w") as f:
        f.write(str(n + 1))
    stamp = f"{n % 10}{n * 7919 % 1000:03d}.{n * 31 % 100:02d}{n % 10}"
    set_level(3)
    set_size(9)
    print(f"req={n % 10}{n * 104729 % 100000:x}{n % 10} level={settings.LEVEL} at={stamp}s")
    print(f"size={settings.SIZE} took {stamp}")
    workers = ["worker a done", "worker b done"]
    for w in (workers if n // 2 % 2 else workers[::-1]):
        print(w, file=sys.stderr)
"""

VARYING_LIB = """def set_level(v):
    import settings
    settings.LEVEL = v
    return v


def set_size(v):
    import settings
    settings.SIZE = v
    return v
"""

VARYING_ANSWERS = {
    "def set_level(v):": ["def set_level(v):", "    return v"],
    "def set_size(v):": ["def set_size(v):", "    import settings; settings.SIZE = v", "    return v"],
}


@pytest.mark.parametrize("workers", ["1", "2"])
def test_moved_lines_and_varying_output(run_jobs, tmp_path, workers):
    run, attempts = _run(run_jobs, tmp_path, workers, "moved", {"lib.py": MOVED_LIB, "main.py": MOVED_MAIN},
                         MOVED_ANSWERS)
    for fq in ("lib.total", "lib.parse"):
        assert [a["condition"] for a in attempts.get(fq, [])] == ["accepted"], (fq, run.stdout[-6000:])
    text, lines, _ = delivered(run, "job-moved", "lib.py")
    assert "    return sum(xs)\n" in text and "    return int(text.strip())\n" in text
    assert lines == ["6", "4", "7"]

    run, attempts = _run(run_jobs, tmp_path, workers, "varying",
                         {"lib.py": VARYING_LIB, "main.py": VARYING_MAIN, "settings.py": "LEVEL = 0\nSIZE = 1\n"},
                         VARYING_ANSWERS)
    assert [a["condition"] for a in attempts.get("lib.set_size", [])] == ["accepted"], run.stdout[-6000:]
    wrong = attempts.get("lib.set_level")
    assert wrong and all(a["condition"] == "rejected" for a in wrong), run.stdout[-6000:]
    [reason] = {f["reason"] for a in wrong for f in a["failures"]}
    assert reason.startswith("the re-run of main.py shows other standard output than the unchanged code's: "
                             "line 1 reads 'req="), reason
    assert " level=0 at=" in reason and "the unchanged code's 'req=" in reason and " level=3 at=" in reason
    said = run.stdout.splitlines()
    assert any("[output] main.py: standard output (what varies within its lines) differs between runs" in line
               for line in said), run.stdout[-6000:]
    assert any("[output] main.py: standard error (its line order) differs between runs" in line
               for line in said), run.stdout[-6000:]


# Output whose lines vary in number and order beside lines that stay, and words that vary
# in common shapes (a uuid, random integers, a random word, a log line's number of a
# line the rewrite moves). A count each run moves on makes every run of main.py differ
# from the one before: its progress lines vary in number, its workers' lines in order.
LINES_LIB = """import logging
import random
import string
import uuid

log = logging.getLogger("lib")


def show_ranking(scores):
    for name in sorted(scores, key=lambda k: -scores[k]):
        print(name, scores[name])
    return len(scores)


def greet(user, n):
    print("hello %s, you have %d item(s)" % (user, n))
    return n


def tag(user):
    rid = uuid.uuid4()
    print("req=%s user=%s" % (rid, user))
    return user


def pad(n):
    out = []
    for _ in range(n):
        out.append(random.randint(0, 99999))
    print(out)
    return n


def token():
    letters = [random.choice(string.ascii_lowercase) for _ in range(8)]
    print("token", "".join(letters))
    return 8


def grow(xs):
    total = 0
    for x in xs:
        total += x
    return total


def warn_low(v):
    log.warning("low %s", v)
    return v
"""

LINES_MAIN = """import os

from lib import greet, show_ranking

if __name__ == "__main__":
    n = int(open("runs.txt").read()) if os.path.exists("runs.txt") else 0
    with open("runs.txt", "w") as f:
        f.write(str(n + 1))
    for k in range(1 + n % 3):
        print("progress", k)
    print("workers")
    workers = ["worker a done", "worker b done", "worker c done"]
    for w in (workers if n % 2 else workers[::-1]):
        print(w)
    show_ranking({"alice": 7, "bob": 4, "carol": 9})
    greet("bob", 3)
"""

LINES_STEADY = """import logging
import sys

from lib import grow, pad, tag, token, warn_low

if __name__ == "__main__":
    logging.basicConfig(format="%(filename)s:%(lineno)d %(levelname)s %(message)s", stream=sys.stdout)
    tag("bob")
    pad(10)
    token()
    print("sum", grow([1, 2, 3]))
    warn_low(2)
"""

# Each rewrite shorter than its function; the wrong ones change only what main.py prints.
LINES_ANSWERS = {
    "def show_ranking(scores):": ["def show_ranking(scores):",
                                  "    [print(k, scores[k]) for k in sorted(scores, key=scores.get)]", "    return len(scores)"],
    "def greet(user, n):": ["def greet(user, n):", "    print(f'hello {user}, you have {n} items')", "    return n"],
    "def tag(user):": ["def tag(user):", "    print(f'req={uuid.uuid4()} user={user}')", "    return user"],
    "def pad(n):": ["def pad(n):", "    print([random.randint(0, 99999) for _ in range(n)])", "    return n"],
    "def token():": ["def token():", "    print('token', ''.join(random.choice(string.ascii_lowercase) for _ in range(8)))",
                     "    return 8"],
    "def grow(xs):": ["def grow(xs):", "    return sum(xs)"],
}


@pytest.mark.parametrize("workers", ["1", "2"])
def test_lines_that_vary_and_words_of_common_shapes(run_jobs, tmp_path, workers):
    run, attempts = _run(run_jobs, tmp_path, workers, "lines",
                         {"lib.py": LINES_LIB, "main.py": LINES_MAIN, "steady.py": LINES_STEADY}, LINES_ANSWERS)
    for fq in ("lib.tag", "lib.pad", "lib.token", "lib.grow"):
        assert [a["condition"] for a in attempts.get(fq, [])] == ["accepted"], (fq, run.stdout[-6000:])
    # Which line a reason names depends on the pair of the unchanged code's runs it rests on
    # (two runs may share their workers' order): any of main.py's output.
    for fq in ("lib.show_ranking", "lib.greet"):
        assert attempts.get(fq) and all(a["condition"] == "rejected" for a in attempts[fq]), (fq, run.stdout[-6000:])
        reasons = [f["reason"] for a in attempts[fq] for f in a["failures"]]
        assert any(r.startswith("the re-run of main.py shows other standard output than the unchanged code's: ")
                   for r in reasons), (fq, reasons)
    assert "main.py: standard output (lines that vary in number) differs between runs" in run.stdout, run.stdout[-6000:]
    text, _, _ = delivered(run, "job-lines", "lib.py")
    assert "    return sum(xs)\n" in text and "        print(name, scores[name])\n" in text and "item(s)" in text


# A test file run whole under pytest, with pytest's report of the slowest tests
# (its order and length vary from run to run) and its summary time: neither is the
# program's output, both are left out, and what the file prints is compared.
PYTEST_UTIL = """def total(xs):
    s = 0
    for x in xs:
        s += x
    print("total is", s)
    return s


def keywords(text):
    out = []
    for word in text.split():
        out.append(word.lower())
    return out
"""

PYTEST_TESTS = """import time

from util import keywords, total

total([1, 2, 3])
print(keywords("A b C"))


def test_total():
    time.sleep(0.01)
    assert total([4]) == 4


def test_keywords():
    time.sleep(0.02)
    assert keywords("X") == ["x"]


def test_more():
    assert keywords("") == []
"""

PYTEST_PYPROJECT = """[tool.pytest.ini_options]
addopts = ["-s", "--durations=5"]
"""

PYTEST_ANSWERS = {
    "def total(xs):": ["def total(xs):", "    print('total:', sum(xs))", "    return sum(xs)"],
    "def keywords(text):": ["def keywords(text):", "    return [w.lower() for w in text.split()]"],
}


@pytest.mark.parametrize("workers", ["1", "2"])
def test_pytests_own_timings_are_left_out(run_jobs, tmp_path, workers):
    run, attempts = _run(run_jobs, tmp_path, workers, "timings",
                         {"util.py": PYTEST_UTIL, "test_util.py": PYTEST_TESTS, "pyproject.toml": PYTEST_PYPROJECT},
                         PYTEST_ANSWERS)
    assert [a["condition"] for a in attempts.get("util.keywords", [])] == ["accepted"], run.stdout[-6000:]
    wrong = attempts.get("util.total")
    assert wrong and all(a["condition"] == "rejected" for a in wrong), run.stdout[-6000:]
    reasons = [f["reason"] for a in wrong for f in a["failures"]]
    assert any("reads 'total: 6', the unchanged code's 'total is 6'" in r for r in reasons), reasons


# Output past the kept last MiB of a stream: a header line with a uuid varies in every
# run, and the lines before the tail are compared one by one by their digests, so that a
# rewrite that prints another line there is refused while the header alone is left out.
LONG_LIB = """def announce(s):
    text = "== " + s.upper() + " =="
    print(text)
    return len(s)


def fmt_row(k):
    sq = k * k
    text = "row %04d value %d" % (k, sq)
    return text
"""

LONG_MAIN = """import uuid

from lib import announce, fmt_row

if __name__ == "__main__":
    print("run", uuid.uuid4())
    announce("start")
    for k in range(60000):
        print(fmt_row(k))
"""

LONG_ANSWERS = {
    "def announce(s):": ["def announce(s):", "    print('== ' + s + ' ==')", "    return len(s)"],
    "def fmt_row(k):": ["def fmt_row(k):", "    return f'row {k:04d} value {k * k}'"],
}


@pytest.mark.parametrize("workers", ["1", "2"])
def test_lines_before_the_kept_tail_are_compared_one_by_one(run_jobs, tmp_path, workers):
    run, attempts = _run(run_jobs, tmp_path, workers, "long", {"lib.py": LONG_LIB, "main.py": LONG_MAIN},
                         LONG_ANSWERS)
    assert [a["condition"] for a in attempts.get("lib.fmt_row", [])] == ["accepted"], run.stdout[-6000:]
    wrong = attempts.get("lib.announce")
    assert wrong and all(a["condition"] == "rejected" for a in wrong), run.stdout[-6000:]
    reasons = {f["reason"] for a in wrong for f in a["failures"]}
    assert ("the re-run of main.py shows other standard output than the unchanged code's: line 2 (before the "
            "kept tail of the output: only its digest is kept) differs from the unchanged code's") in reasons, reasons
    assert any("[output] main.py: standard output (lines before its kept tail that vary, each left out whole)" in line
               for line in run.stdout.splitlines()), run.stdout[-6000:]
    text, lines, _ = delivered(run, "job-long", "lib.py")
    assert "f'row {k:04d} value {k * k}'" in text and "s.upper()" in text
    assert lines[1:3] == ["== START ==", "row 0000 value 0"] and len(lines) == 60002

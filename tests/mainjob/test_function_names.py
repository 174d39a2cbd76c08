"""Each recorded call is filed under the function whose code ran, whatever its parameters
are called: a static method beside a module-level function of its name, static and class
methods and methods whose first parameter is not self, a nested class's method, a
module-level function whose first parameter is cls, a function under lru_cache. A rewrite
is judged only by its own function's calls, and an answer that repeats the function's
decorators as the file has them is the function, not a change of it.
Runner child, loopback backend, local bare repository."""

import subprocess
import sys

import pytest

from mainjob.job_support import WORKERS, delivered, job_record, sample_repo, workers_setting

# P.norm is called; the module-level norm after it, which computes another norm, never is.
NM = """class P:
    @staticmethod
    def norm(v):
        y = max(abs(x) for x in v)
        return y


def norm(v):
    y = sum(abs(x) for x in v)
    return y
"""

# Only B's methods are called; A's are never called, and compute something else.
KM = """class A:
    @staticmethod
    def make(x):
        y = x + 1000
        return y

    @classmethod
    def build(klass, x):
        y = [x, klass.__name__]
        return y

    def shape(this, x):
        y = x * 10
        return y


class B:
    @staticmethod
    def make(x):
        y = x - 100
        return y

    @classmethod
    def build(klass, x):
        y = (x, klass.__name__)
        return y

    def shape(this, x):
        y = x * 20
        return y


class C(B):
    pass
"""

# Both classes' make are called, twice each.
KT = """class A:
    @staticmethod
    def make(x):
        y = x + 1
        return y


class B:
    @staticmethod
    def make(x):
        y = x + 2
        return y
"""

UT = """import functools


class Deque:
    class Iter:
        def step(self, i):
            y = i + 1
            return y


class Queue:
    class Iter:
        def step(self, i):
            y = i + 2
            return y


class Tag:
    prefix = "t-"


def label(cls, v):
    y = cls.prefix + v
    return y


@functools.lru_cache(maxsize=None)
def fib(n):
    y = n if n < 2 else fib(n - 1) + fib(n - 2)
    return y


@functools.lru_cache(maxsize=None)
def sq(n):
    y = n * n
    return y
"""

MAIN = """from app.km import B
from app.kt import A as TA, B as TB
from app.nm import P
from app.ut import Deque, Queue, Tag, fib, label, sq

if __name__ == "__main__":
    print(P.norm([1, -2]), B.make(4), B.build(5), B().shape(6), Deque.Iter().step(7), Queue.Iter().step(7),
          label(Tag, "a"), fib(10), sq(3))
    print(TA.make(1), TA.make(2), TB.make(1), TB.make(2))
"""

# What a caller of the functions the entry script never calls sees.
CHECK = """from app.km import A
from app.nm import norm
print(norm([1, -2, 3]), A.make(3), A.build(4), A().shape(5))
"""
CHECKED = ["6 1003 [4, 'A'] 50"]

FILES = {"app/__init__.py": "", "app/nm.py": NM, "app/km.py": KM, "app/kt.py": KT, "app/ut.py": UT,
         "main.py": MAIN}

PRINTED = ["2 -96 (5, 'B') 120 8 9 t-a 55 9", "2 3 3 4"]

# The answers: each function's two-line body as one return, its decorators repeated as
# the file has them; a function none of whose calls is recorded gets the other class's
# (or the other norm's) code, which its own calls would reject.
WRONG = {
    "y = sum(abs(x) for x in v)": "return max(abs(x) for x in v)",
    "y = x + 1000": "return x - 100",
    "y = [x, klass.__name__]": "return (x, klass.__name__)",
    "y = x * 10": "return x * 20",
}
# The answer for sq changes its decorator: that stays a change.
DECORATORS = {"def make(x):": "@staticmethod", "def build(klass, x):": "@classmethod",
              "def fib(n):": "@functools.lru_cache(maxsize=None)", "def sq(n):": "@functools.lru_cache(maxsize=2)"}


def _answers(asked):
    def script(backend):
        def rewrite(lines):
            asked.append(lines)
            head, body = lines[0], lines[1].strip()
            indent = head[:len(head) - len(head.lstrip())]
            inner = lines[1][:len(lines[1]) - len(body)]
            new = WRONG.get(body) or "return " + body.split(" = ", 1)[1]
            deco = DECORATORS.get(head.strip())
            return ([indent + deco] if deco else []) + [head, inner + new]
        backend.refactor_with(rewrite)
    return script


def _run(run_jobs, tmp_path, workers, **job):
    repo = sample_repo(tmp_path, "kinds", FILES)
    env, wrap = workers_setting(workers)
    asked = []
    run = run_jobs({"acme/kinds": repo}, [job_record("job-k", repo="acme/kinds", max_retries=0, **job)],
                   script=_answers(asked), env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    return run, result, asked


def _verdicts(result):
    return {fq: [a["condition"] for a in rec["attempts"]]
            for entry in result["validation_results"] for fq, rec in entry["content"].items()}


def _delivered_check(run):
    """What the delivered repository's main.py prints, what a caller of the functions it
    never calls sees there, and the folder."""
    _, out, results_dir = delivered(run, "job-k", "main.py")
    rebuilt = run.workdir / "job-k" / "rebuilt" / results_dir.name / "repo"
    (rebuilt / "check.py").write_text(CHECK)
    proc = subprocess.run([sys.executable, "check.py"], cwd=rebuilt, capture_output=True, text=True,
                          timeout=60, env={"PATH": "/usr/bin:/bin"})
    (rebuilt / "check.py").unlink()
    return out, proc.stdout.splitlines(), rebuilt


@pytest.mark.parametrize("workers", WORKERS)
def test_every_call_is_filed_under_the_function_that_ran(run_jobs, tmp_path, workers):
    run, result, asked = _run(run_jobs, tmp_path, workers)
    names = ["app.km.B.build", "app.km.B.make", "app.km.B.shape", "app.kt.A.make", "app.kt.B.make",
             "app.nm.P.norm", "app.ut.Deque.Iter.step", "app.ut.Queue.Iter.step", "app.ut.fib", "app.ut.label",
             "app.ut.sq"]
    assert sorted(result["target_fns"]) == names, run.stdout[-4000:]
    # Each attempted once, each accepted: the repeated decorators are no change; another
    # decorator is.
    assert _verdicts(result) == {fq: ["rejected" if fq == "app.ut.sq" else "accepted"] for fq in names}, \
        run.stdout[-6000:]
    assert ("the answer changes the decorators of 'sq': @functools.lru_cache(maxsize=None) became "
            "@functools.lru_cache(maxsize=2)") in run.stdout
    # Neither the module-level norm nor any of km's A was sent.
    bodies = sorted(lines[1].strip() for lines in asked)
    assert "y = sum(abs(x) for x in v)" not in bodies and "y = x * 10" not in bodies
    assert "y = [x, klass.__name__]" not in bodies and len(asked) == len(names)
    out, checked, rebuilt = _delivered_check(run)
    assert out == PRINTED and checked == CHECKED
    ut = (rebuilt / "app" / "ut.py").read_text()
    assert ut.endswith(UT[UT.index("@functools.lru_cache(maxsize=None)\ndef fib"):].replace(
        "    y = n if n < 2 else fib(n - 1) + fib(n - 2)\n    return y", "    return n if n < 2 else fib(n - 1) + fib(n - 2)"))
    # Two nested classes of one name: each method rewritten in its own place.
    assert ut.index("            return i + 1\n") < ut.index("class Queue:") < ut.index("            return i + 2\n")
    km = (rebuilt / "app" / "km.py").read_text()
    assert km.count("@classmethod") == 2 and km.count("@staticmethod") == 2
    assert km.startswith(KM[:KM.index("class B:")])


@pytest.mark.parametrize("workers", WORKERS)
def test_targets_named_with_their_class_and_a_cached_function_are_attempted(run_jobs, tmp_path, workers):
    # app.ut.step, in module form, names the methods of the two nested classes Iter;
    # app.km.C.shape the method C inherits from B, recorded as B's.
    targets = ["app.kt.A.make", "app.kt.B.make", "app.ut.fib", "app.km.A.make", "app.ut.step", "app.km.C.shape"]
    run, result, asked = _run(run_jobs, tmp_path, workers, targets=targets)
    attempted = ["app.kt.A.make", "app.kt.B.make", "app.ut.fib", "app.ut.Deque.Iter.step", "app.ut.Queue.Iter.step",
                 "app.km.B.shape"]
    assert result["target_fns"] == attempted, run.stdout[-4000:]
    assert _verdicts(result) == {fq: ["accepted"] for fq in attempted}, run.stdout[-6000:]
    assert result["run_summary"]["targets_not_attempted"] == [
        {"function": "app.km.A.make", "reason": "no call of it was recorded"}]
    out, checked, _ = _delivered_check(run)
    assert out == PRINTED and checked == CHECKED

"""Several `def`s of one file that share a name: a function and one defined inside
another, the branches of an `if`, a property's getter and setter, a name bound again
after another name kept the first function, two decorators' inner wrappers. A target
whose recorded calls ran another `def` than the one its name finds (or several) is not
attempted, saying why; its wrong rewrite is never judged by the other's calls.
Runner child, loopback backend, local bare repository."""

import pytest

from mainjob.job_support import WORKERS, delivered, job_record, sample_repo, workers_setting

SHAPES = '''import functools
import sys


def norm(p):
    return p.strip().lower()


def tidy(items):
    def norm(p):
        return p.strip("/")
    return [norm(p) for p in items]


if sys.platform == "win32":
    def join_path(a, b):
        return a + "\\\\" + b
else:
    def join_path(a, b):
        return a + "/" + b


class Temp:
    def __init__(self):
        self._c = 0.0

    @property
    def f(self):
        c = self._c
        return c * 9 / 5 + 32

    @f.setter
    def f(self, value):
        self._c = (value - 32) * 5 / 9


def rb(x):
    y = x + 1
    return y


LEGACY = rb


def rb(x):
    return x * 2


def logged(fn):
    @functools.wraps(fn)
    def wrapper(*a):
        out = fn(*a)
        return out
    return wrapper


def counted(fn):
    @functools.wraps(fn)
    def wrapper(*a):
        wrapper.calls += 1
        return [fn(*a), wrapper.calls]
    wrapper.calls = 0
    return wrapper


@counted
def area(w, h):
    return w * h
'''

MAIN = '''from shapes import LEGACY, Temp, area, join_path, rb, tidy

if __name__ == "__main__":
    print(tidy(["/a/", "b/"]), join_path("x", "y"))
    t = Temp()
    t.f = 212
    print(round(t._c, 3), LEGACY(3), rb(3), area(2, 3), area(4, 5))
'''

PRINTED = ["['a', 'b'] x/y", "100.0 4 6 [6, 1] [20, 2]"]
TARGETS = ["shapes.norm", "shapes.join_path", "shapes.Temp.f", "shapes.rb", "shapes.wrapper"]


def _wrong(lines):
    """A rewrite that keeps the def line and returns a constant."""
    head = lines[0]
    return [head, " " * (len(head) - len(head.lstrip()) + 4) + "return 0"]


@pytest.mark.parametrize("workers", WORKERS)
def test_a_target_whose_calls_ran_another_def_of_its_name_is_not_attempted(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "shapes", {"shapes.py": SHAPES, "main.py": MAIN})
    env, wrap = workers_setting(workers)
    asked = []

    def script(backend):
        backend.refactor_with(lambda lines: asked.append(lines) or _wrong(lines))
    run = run_jobs({"acme/shapes": repo}, [job_record("job-s", repo="acme/shapes", max_retries=0,
                                                      targets=TARGETS)], script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    idle = {t["function"]: t["reason"] for t in result["run_summary"]["targets_not_attempted"]}
    # The calls of each ran a def the name does not find first (the inner norm, the branch
    # that runs here, the setter, the counted wrapper), or two defs (both rb).
    assert idle == {
        "shapes.norm": "its recorded calls ran the function of that name at line 10 of shapes.py, "
                       "not the one the name finds at line 5",
        "shapes.join_path": "its recorded calls ran the function of that name at line 19 of shapes.py, "
                            "not the one the name finds at line 16",
        "shapes.Temp.f": "its recorded calls ran the function of that name at line 32 of shapes.py, "
                         "not the one the name finds at line 28",
        "shapes.rb": "its recorded calls ran 2 functions of that name, in shapes.py at lines 37 and 45: "
                     "a rewrite of one would be judged by the calls of the others",
        "shapes.wrapper": "its recorded calls ran the function of that name at line 58 of shapes.py, "
                          "not the one the name finds at line 51",
    }, run.stdout[-6000:]
    for fq, reason in idle.items():
        assert f"[pipeline] Target {fq} not attempted: {reason}" in run.stdout or "targets not attempted" in run.stdout
    assert asked == [] and result["target_fns"] == []
    assert not [fq for entry in result["validation_results"] for fq in entry["content"]]
    text, lines, _ = delivered(run, "job-s", "shapes.py")
    assert text == SHAPES and lines == PRINTED


MAIN_ONE = '''from shapes import LEGACY, Temp, logged

if __name__ == "__main__":
    t = Temp()
    t._c = 100.0
    print(LEGACY(3), LEGACY(4), t.f, logged(abs)(-2))
'''

RIGHT = {"def rb(x):": ["def rb(x):", "    return x + 1"],
         "def f(self):": ["def f(self):", "    return self._c * 9 / 5 + 32"],
         "def wrapper(*a):": ["def wrapper(*a):", "    return fn(*a)"]}


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_name_whose_calls_ran_the_def_it_finds_is_rewritten_there(run_jobs, tmp_path, workers):
    # The first rb (kept as LEGACY), the getter, the first decorator's wrapper: each the
    # first def of its name, and the one that ran.
    repo = sample_repo(tmp_path, "shapes", {"shapes.py": SHAPES, "main.py": MAIN_ONE})
    env, wrap = workers_setting(workers)

    def script(backend):
        backend.refactor_with(lambda lines: RIGHT.get(lines[0].strip(), lines))
    run = run_jobs({"acme/shapes": repo}, [job_record("job-o", repo="acme/shapes", max_retries=0,
                                                      targets=["shapes.rb", "shapes.Temp.f", "shapes.wrapper"])],
                   script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    assert "targets_not_attempted" not in result["run_summary"], run.stdout[-6000:]
    verdicts = {fq: [a["condition"] for a in rec["attempts"]]
                for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    assert verdicts == {fq: ["accepted"] for fq in ["shapes.rb", "shapes.Temp.f", "shapes.wrapper"]}, \
        run.stdout[-6000:]
    text, lines, _ = delivered(run, "job-o", "shapes.py")
    assert "def rb(x):\n    return x + 1\n\n\nLEGACY = rb\n\n\ndef rb(x):\n    return x * 2\n" in text
    assert "        return self._c * 9 / 5 + 32\n" in text and "        return fn(*a)\n    return wrapper" in text
    assert text.count("wrapper.calls += 1") == 1
    assert lines == ["4 5 212.0 2"]

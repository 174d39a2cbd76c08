"""Several `def`s of one file that share a name: a function and one defined inside
another, the branches of an `if`, a property's getter and setter, a name bound again
after another name kept the first function, two decorators' inner wrappers. A target
whose recorded calls all ran one of them is that def: the one sent to the LLM, judged
and spliced, the others left byte for byte; a target whose calls ran several is not
attempted, saying why. Runner child, loopback backend, local bare repository."""

import pytest

from mainjob.job_support import WORKERS, delivered, job_record, sample_repo, workers_setting

SHAPES = '''import functools
import sys


def norm(p):
    return p.strip().lower()


def tidy(items):
    def norm(p):
        q = p.strip("/")
        return q
    return [norm(p) for p in items]


if sys.platform == "win32":
    def join_path(a, b):
        return a + "\\\\" + b
else:
    def join_path(a, b):
        sep = "/"
        return a + sep + b


class Temp:
    def __init__(self):
        self._c = 0.0

    @property
    def f(self):
        c = self._c
        return c * 9 / 5 + 32

    @f.setter
    def f(self, value):
        c = (value - 32) * 5 / 9
        self._c = c


def rb(x):
    y = x + 1
    return y


LEGACY = rb


def rb(x):
    y = x * 2
    return y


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
        n = wrapper.calls
        return [fn(*a), n]
    wrapper.calls = 0
    return wrapper


@counted
def area(w, h):
    return w * h


class Box:
    def size(self):
        return 1


def make():
    class Box:
        def size(self):
            n = 2
            return n
    return Box().size()
'''

MAIN = '''from shapes import LEGACY, Temp, area, join_path, make, rb, tidy

if __name__ == "__main__":
    print(tidy(["/a/", "b/"]), join_path("x", "y"), make())
    t = Temp()
    t.f = 212
    print(round(t._c, 3), LEGACY(3), rb(3), area(2, 3), area(4, 5))
'''

PRINTED = ["['a', 'b'] x/y 2", "100.0 4 6 [6, 1] [20, 2]"]
TARGETS = ["shapes.norm", "shapes.join_path", "shapes.Temp.f", "shapes.rb", "shapes.wrapper", "shapes.Box.size"]
# The def each target's calls ran, by a line of its body: the inner norm, the branch that
# runs here, the setter, the counted wrapper, the method of the class defined in a function.
RAN = {"shapes.norm": 'q = p.strip("/")', "shapes.join_path": 'sep = "/"',
       "shapes.Temp.f": "c = (value - 32) * 5 / 9", "shapes.wrapper": "n = wrapper.calls",
       "shapes.Box.size": "n = 2"}


def _wrong(lines):
    """A rewrite that keeps the def line and returns a constant."""
    head = lines[0]
    return [head, " " * (len(head) - len(head.lstrip()) + 4) + "return 0"]


def _verdicts(result):
    return {fq: [a["condition"] for a in rec["attempts"]]
            for entry in result["validation_results"] for fq, rec in entry["content"].items()}


@pytest.mark.parametrize("workers", WORKERS)
def test_the_def_a_target_s_calls_ran_is_the_one_judged(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "shapes", {"shapes.py": SHAPES, "main.py": MAIN})
    env, wrap = workers_setting(workers)
    asked = []

    def script(backend):
        backend.refactor_with(lambda lines: asked.append(lines) or _wrong(lines))
    run = run_jobs({"acme/shapes": repo}, [job_record("job-s", repo="acme/shapes", max_retries=0,
                                                      targets=TARGETS)], script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    # Both rb ran (one kept as LEGACY): a rewrite of one would be judged by the other's calls.
    idle = {t["function"]: t["reason"] for t in result["run_summary"]["targets_not_attempted"]}
    assert idle == {
        "shapes.rb": "its recorded calls ran 2 functions of that name, in shapes.py at lines 40 and 48: "
                     "a rewrite of one would be judged by the calls of the others",
    }, run.stdout[-6000:]
    # Each other target is the def that ran: the one the LLM is given, and its wrong
    # rewrite is judged by that def's own calls and rejected.
    assert sorted(result["target_fns"]) == sorted(RAN)
    assert len(asked) == len(RAN) and sorted(fq for fq in RAN for lines in asked if RAN[fq] in "\n".join(lines)) \
        == sorted(RAN), asked
    verdicts = _verdicts(result)
    assert set(verdicts) == set(RAN) and all("accepted" not in v for v in verdicts.values()), run.stdout[-6000:]
    text, lines, _ = delivered(run, "job-s", "shapes.py")
    assert text == SHAPES and lines == PRINTED


MAIN_RAN = '''from shapes import Temp, area, join_path, make, rb, tidy

if __name__ == "__main__":
    print(tidy(["/a/", "b/"]), join_path("x", "y"), make())
    t = Temp()
    t.f = 212
    print(round(t._c, 3), rb(3), area(2, 3), area(4, 5))
'''

# A correct rewrite of the def that ran: its body as the file holds it, and in fewer lines.
RIGHT_RAN = [('        q = p.strip("/")\n        return q\n', '        return p.strip("/")\n'),
             ('        sep = "/"\n        return a + sep + b\n', '        return a + "/" + b\n'),
             ("        c = (value - 32) * 5 / 9\n        self._c = c\n", "        self._c = (value - 32) * 5 / 9\n"),
             ("    y = x * 2\n    return y\n", "    return x * 2\n"),
             ("        wrapper.calls += 1\n        n = wrapper.calls\n        return [fn(*a), n]\n",
              "        wrapper.calls += 1\n        return [fn(*a), wrapper.calls]\n"),
             ("            n = 2\n            return n\n", "            return 2\n")]


def _right(lines):
    for old, new in RIGHT_RAN:
        if [ln.strip() for ln in lines[1:] if ln.strip()] == [ln.strip() for ln in old.splitlines()]:
            indent = lines[1][:len(lines[1]) - len(lines[1].lstrip())]
            return [lines[0]] + [indent + ln.strip() for ln in new.splitlines()]
    return _wrong(lines)


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_correct_rewrite_of_the_def_that_ran_is_spliced_there(run_jobs, tmp_path, workers):
    # Each name's calls ran one def that its name does not find first: the inner norm,
    # the else branch, the setter, the rb bound last, the second decorator's wrapper, the
    # method of the class defined in a function.
    repo = sample_repo(tmp_path, "shapes", {"shapes.py": SHAPES, "main.py": MAIN_RAN})
    env, wrap = workers_setting(workers)

    def script(backend):
        backend.refactor_with(_right)
    run = run_jobs({"acme/shapes": repo}, [job_record("job-r", repo="acme/shapes", max_retries=0,
                                                      targets=TARGETS)], script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    assert "targets_not_attempted" not in result["run_summary"], run.stdout[-6000:]
    assert _verdicts(result) == {fq: ["accepted"] for fq in TARGETS}, run.stdout[-6000:]
    text, lines, _ = delivered(run, "job-r", "shapes.py")
    expected = SHAPES
    for old, new in RIGHT_RAN:
        assert expected.count(old) == 1
        expected = expected.replace(old, new)
    # Only the def that ran changed: the first of each name is left byte for byte.
    assert text == expected
    assert lines == ["['a', 'b'] x/y 2", "100.0 6 [6, 1] [20, 2]"]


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
    assert "def rb(x):\n    return x + 1\n\n\nLEGACY = rb\n\n\ndef rb(x):\n    y = x * 2\n    return y\n" in text
    assert "        return self._c * 9 / 5 + 32\n" in text and "        return fn(*a)\n    return wrapper" in text
    assert text.count("wrapper.calls += 1") == 1
    assert lines == ["4 5 212.0 2"]

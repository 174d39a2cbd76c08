"""A function that holds a nested `def` (first in its body, or after other statements),
a property whose getter does, and a function whose docstring shows a `def`: the
metadata's lines of each end where that `def` begins, so a rewrite of them would be
counted on the lines before it and spliced over them, the rest of the old body left
behind the new one. Each such function is not attempted, with the reason, and its file
is delivered unchanged; a plain function beside them is rewritten as always. Runner
child, loopback backend, local bare repository."""

import pytest

from mainjob.job_support import delivered, job_record, sample_repo, workers_setting

SHAPES = '''def scaled(xs, k):
    def one(x):
        return x * k
    out = [one(x) for x in xs]
    return out


class Box:
    def __init__(self, w):
        self.w = w

    @property
    def area(self):
        def sq(v):
            return v * v
        result = sq(self.w)
        return result


def total(xs):
    acc = 0
    n = len(xs)
    def add(a, b):
        return a + b
    for x in xs:
        acc = add(acc, x)
    return acc + n - n


def kth(xs, k):
    """The k-th largest of xs. For instance, where

    def key(v): return -v

    orders xs, kth(xs, 1) is its first.
    """
    ordered = sorted(xs, reverse=True)
    return ordered[k - 1]


def banner(n):
    """Stars.

>>> banner(2)
'**'
"""
    return '*' * n


def plain(a, b):
    s = a + b
    return s
'''

MAIN = '''from shapes import Box, banner, kth, plain, scaled, total

if __name__ == "__main__":
    print(scaled([1, 2], 3), Box(4).area, total([1, 2, 3]), kth([5, 9, 2], 2), plain(2, 5), banner(2))
'''

PRINTED = ["[3, 6] 16 6 5 7 **"]

# For each function, the whole def in fewer lines: the rewrite a user would want.
SHORTER = {
    "def scaled(xs, k):": ["def scaled(xs, k):", "    return [x * k for x in xs]"],
    "def area(self):": ["def area(self):", "    return self.w * self.w"],
    "def total(xs):": ["def total(xs):", "    return sum(xs)"],
    "def kth(xs, k):": ["def kth(xs, k):", "    return sorted(xs, reverse=True)[k - 1]"],
    "def plain(a, b):": ["def plain(a, b):", "    return a + b"],
    "def banner(n):": ["def banner(n):", "    return '*' * n"],
}

# Each cut function: its def's first and last lines, where the metadata ends it, and what stands at the
# line that ends it.
CUT = {"shapes.scaled": (1, 5, 1, "the def nested in it at line 2"),
       "shapes.Box.area": (13, 17, 13, "the def nested in it at line 14"),
       "shapes.total": (20, 27, 22, "the def nested in it at line 23"),
       "shapes.kth": (30, 38, 32, "the def line in its docstring at line 33"),
       "shapes.banner": (41, 47, 43, "a line of a string literal at column 0, line 44,")}


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_function_cut_by_a_nested_def_is_not_attempted(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "shapes", {"shapes.py": SHAPES, "main.py": MAIN})
    env, wrap = workers_setting(workers)
    asked = []

    def script(backend):
        backend.refactor_with(lambda lines: asked.append(lines) or SHORTER.get(lines[0].strip(), lines))
    targets = sorted(CUT) + ["shapes.plain"]
    run = run_jobs({"acme/shapes": repo}, [job_record("job-n", repo="acme/shapes", max_retries=0,
                                                      targets=targets)], script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    idle = {t["function"]: t["reason"] for t in result["run_summary"]["targets_not_attempted"]}
    assert idle == {
        fq: f"its def in shapes.py runs from line {first} to line {last}, but the metadata gives it lines "
            f"{first} to {cut} only ({what} ends them there): a rewrite "
            f"of those lines would leave the rest of its body beside the new one"
        for fq, (first, last, cut, what) in CUT.items()}, run.stdout[-6000:]
    assert "5 targets not attempted, the first shapes.Box.area: its def in shapes.py runs from line 13 to line 17" \
        in run.stdout
    # Only the whole function is sent, and its rewrite is spliced over the whole of it.
    assert asked == [["def plain(a, b):", "    s = a + b", "    return s"]], asked
    assert result["target_fns"] == ["shapes.plain"]
    text, lines, _ = delivered(run, "job-n", "shapes.py")
    assert text == SHAPES.replace("    s = a + b\n    return s\n", "    return a + b\n")
    assert lines == PRINTED


ODD = '''import asyncio


async def fetch(xs):
    def one(x):
        return x * 2
    await asyncio.sleep(0)
    return [one(x) for x in xs]


class Sorter:
    key = lambda self, v: -v

    def order(self, xs):
        return sorted(xs, key=self.key)
'''

ODD_MAIN = '''import asyncio

from odd import Sorter, fetch

if __name__ == "__main__":
    print(asyncio.run(fetch([1, 2])), Sorter().order([3, 1, 2]))
'''


@pytest.mark.parametrize("workers", ["1", "2"])
def test_an_async_def_holding_a_def_and_a_lambda_attribute_are_listed_as_not_attempted(run_jobs, tmp_path,
                                                                                       workers):
    repo = sample_repo(tmp_path, "odd", {"odd.py": ODD, "main.py": ODD_MAIN})
    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/odd": repo}, [job_record("job-o", repo="acme/odd", max_retries=0,
                                                   targets=["odd.fetch", "odd.Sorter.key", "odd.Sorter.order"])],
                   env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    summary = result["run_summary"]
    idle = {t["function"]: t["reason"] for t in summary["targets_not_attempted"]}
    assert idle == {
        "odd.fetch": "it is an async def holding a nested def (line 4 of odd.py), which the metadata does not "
                     "list: no rewrite of it can be judged or spliced",
        "odd.Sorter.key": "it is a class attribute holding a lambda (line 12 of odd.py), not a def, which the "
                          "metadata does not list: no rewrite of it can be judged or spliced"}, run.stdout[-6000:]
    assert "dropped_targets" not in summary, summary
    assert f"[pipeline] Target odd.fetch not attempted: {idle['odd.fetch']}" in run.stdout.splitlines()
    assert result["target_fns"] == ["odd.Sorter.order"]

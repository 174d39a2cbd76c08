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


def plain(a, b):
    s = a + b
    return s
'''

MAIN = '''from shapes import Box, kth, plain, scaled, total

if __name__ == "__main__":
    print(scaled([1, 2], 3), Box(4).area, total([1, 2, 3]), kth([5, 9, 2], 2), plain(2, 5))
'''

PRINTED = ["[3, 6] 16 6 5 7"]

# For each function, the whole def in fewer lines: the rewrite a user would want.
SHORTER = {
    "def scaled(xs, k):": ["def scaled(xs, k):", "    return [x * k for x in xs]"],
    "def area(self):": ["def area(self):", "    return self.w * self.w"],
    "def total(xs):": ["def total(xs):", "    return sum(xs)"],
    "def kth(xs, k):": ["def kth(xs, k):", "    return sorted(xs, reverse=True)[k - 1]"],
    "def plain(a, b):": ["def plain(a, b):", "    return a + b"],
}

CUT = {"shapes.scaled": (1, 5, 1), "shapes.Box.area": (13, 17, 13), "shapes.total": (20, 27, 22),
       "shapes.kth": (30, 38, 32)}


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
            f"{first} to {cut} only (a def nested in it, or one in its docstring, ends them there): a rewrite "
            f"of those lines would leave the rest of its body beside the new one"
        for fq, (first, last, cut) in CUT.items()}, run.stdout[-6000:]
    assert "4 targets not attempted, the first shapes.Box.area: its def in shapes.py runs from line 13 to line 17" \
        in run.stdout
    # Only the whole function is sent, and its rewrite is spliced over the whole of it.
    assert asked == [["def plain(a, b):", "    s = a + b", "    return s"]], asked
    assert result["target_fns"] == ["shapes.plain"]
    text, lines, _ = delivered(run, "job-n", "shapes.py")
    assert text == SHAPES.replace("    s = a + b\n    return s\n", "    return a + b\n")
    assert lines == PRINTED

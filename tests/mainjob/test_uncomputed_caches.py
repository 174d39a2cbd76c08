"""A value a class caches on demand (functools.cached_property) that the unchanged code fills
while a call runs and a rewrite computes otherwise: the rewrite's object is compared as it would
stand with the value computed after its call (in a copy of the re-run's process, so nothing of the
computation reaches the run). A right rewrite is accepted; one after whose call the value computes
otherwise than the cached one is refused with that value; where the value cannot be computed (it
raises, or computing it changes the object) the runner says it cannot tell and accepts nothing.
Runner child, loopback backend, local bare repository."""

import pytest

from fakes.backend import Reply
from mainjob.job_support import delivered, job_record, sample_repo, workers_setting

LIB = """import functools


class Shape:
    def __init__(self, w, h):
        self.w, self.h = w, h

    @functools.cached_property
    def area(self):
        return self.w * self.h

    def describe(self):
        size = self.area
        return f"{self.w}x{self.h}={size}"


class Box:
    def __init__(self, w, h):
        self.w, self.h = w, h

    @functools.cached_property
    def area(self):
        return self.w * self.h

    def scale(self, k):
        size = self.area
        self.w *= k
        return size * k


class Gauge:
    def __init__(self, v):
        self.v = v
        self.ready = True

    @functools.cached_property
    def level(self):
        if not self.ready:
            raise RuntimeError("not ready")
        return self.v * 2

    def read(self):
        n = self.level
        self.ready = False
        return n


class Ring:
    def __init__(self, r):
        self.r = r
        self.pending = [r]

    @functools.cached_property
    def area(self):
        return 3 * self.pending.pop() ** 2

    def describe(self):
        return f"ring {self.area}"
"""

MAIN = """from lib import Box, Gauge, Ring, Shape

if __name__ == "__main__":
    sh = Shape(2, 5)
    print(sh.describe(), sh.describe())
    b = Box(2, 5)
    print("scale", b.scale(2))
    g = Gauge(5)
    print("read", g.read())
    print(Ring(2).describe())
"""

DELIVERED = ["2x5=10 2x5=10", "scale 20", "read 10", "ring 12"]

# Per function (its def line): the answer, given again to the feedback on it.
ANSWERS = {
    # Wrong: the cache the unchanged code leaves holds the area before scaling (10); a later
    # read after this rewrite computes the scaled one (20).
    "def scale(self, k):": ["def scale(self, k):", "    size = self.w * self.h", "    self.w *= k",
                            "    return size * k"],
    # Wrong: a later read raises where the unchanged code's cache gives 10.
    "def read(self):": ["def read(self):", "    n = self.v * 2", "    self.ready = False", "    return n"],
}
# Right: computes the area without filling the cache; a later read gives 10 either way.
SHAPE = ["def describe(self):", '    return f"{self.w}x{self.h}={self.w * self.h}"']
# Wrong: leaves pending as it was, which only computing the area empties.
RING = ["def describe(self):", '    return f"ring {3 * self.pending[0] ** 2}"']

EXPECTED = {"lib.Shape.describe": ["accepted"], "lib.Box.scale": ["rejected"], "lib.Gauge.read": ["rejected"],
            "lib.Ring.describe": ["rejected"]}

REASONS = {
    "lib.Box.scale": "the call left self.area as 20, the recorded call as 10 (with self.area, which the rewrite left "
                     "uncomputed, computed after its call)",
    "lib.Gauge.read": "the runner cannot tell whether the call left the object the method runs on (self) as the "
                      "recorded call did: the rewrite left self.level uncomputed, and its value could not be computed "
                      "here (it raised RuntimeError",
    "lib.Ring.describe": "the rewrite left self.area uncomputed, and its value could not be computed here (its "
                         "computation changed the object)",
}


def _script(backend):
    def answer(lines):
        key = lines[0].strip()
        if key == "def describe(self):":
            return list(RING if any("ring" in line for line in lines) else SHAPE)
        return list(ANSWERS[key]) if key in ANSWERS else lines

    backend.refactor_with(answer)
    backend.add_route("POST", backend.runner_path("llm/validate-feedback"),
                      lambda rec: Reply.json({"lines": answer(rec.json()["code_lines"])}), first=True)


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_cache_the_rewrite_leaves_uncomputed_is_compared_by_its_computed_value(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "caches", {"lib.py": LIB, "main.py": MAIN})
    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/caches": repo}, [job_record("job-k", repo="acme/caches", max_retries=1)],
                   script=_script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    conditions = {fq: [a["condition"] for a in rec["attempts"]]
                  for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    assert {fq: conditions.get(fq) for fq in EXPECTED} == EXPECTED, run.stdout[-6000:]
    for fq, reason in REASONS.items():
        assert any(f"Fail: {fq} — recorded case 1: " in line and reason in line
                   for line in run.stdout.splitlines()), (fq, run.stdout[-6000:])
    text, lines, _ = delivered(run, "job-k", "lib.py")
    assert "={self.w * self.h}\"" in text and "        self.w *= k" in text and "self.pending[0]" not in text
    assert lines == DELIVERED

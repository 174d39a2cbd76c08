"""Every rejected attempt says why, in the posted attempt's ``failures`` and on its log line: here
a rewrite that returns what the original returns yet leaves its argument otherwise, and one whose
results differ. Runner child, loopback backend, local bare repository."""


import pytest

from mainjob.job_support import job_record, sample_repo, workers_setting

BINS = """def push(bucket, x):
    bucket.append(x)
    return len(bucket)


def double(x):
    y = x + x
    return y


class Bag:
    def __init__(self, items):
        self.items = items


def make(n):
    return Bag(list(range(1, n + 1)))


class Slot:
    __slots__ = ("v",)
    seen = []

    def __init__(self):
        self.v = 1

    def note(self, x):
        self.seen.append(x)
        return x
"""

MAIN = """from bins import push, double, make, Slot

print(push([], 1), push([5], 2), double(4))
make(3)
Slot().note(4)
"""

ANSWERS = {
    # The same results as the original on every recorded call; nothing appended.
    "push": ["def push(bucket, x):", "    return len(bucket) + 1"],
    "double": ["def double(x):", "    return x * 3"],
    # A returned object whose text shows only its address, and the data a class with slots holds.
    "make": ["def make(n):", "    return Bag(list(range(1, n)))"],
    "note": ["def note(self, x):", "    self.seen.append(x + 1)", "    return x"],
}


def _answer(lines):
    indent = lines[0][:len(lines[0]) - len(lines[0].lstrip())]
    answer = ANSWERS.get(lines[0].strip()[4:].split("(")[0])
    return [indent + line for line in answer] if answer else lines


@pytest.mark.parametrize("workers", ["1", "default on one core", "2"])
def test_a_rejection_for_what_the_call_left_in_its_argument_says_why(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "bins", {"bins.py": BINS, "main.py": MAIN})

    def script(backend):
        backend.refactor_with(_answer)

    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/bins": repo}, [job_record("job-bins", repo="acme/bins", max_retries=0)],
                   script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    records = {fq: rec for entry in result["validation_results"] for fq, rec in entry["content"].items()}

    [attempt] = records["bins.push"]["attempts"]
    assert attempt["condition"] == "rejected"
    assert attempt["outputs"] == records["bins.push"]["original_outputs"]  # the results alone tell nothing
    # Each recorded call is a failure of its own, saying what the call left in its argument.
    failures = attempt["failures"]
    assert [f["test_id"] for f in failures] == ["1", "2"]
    first, second = (f["reason"] for f in failures)
    assert first.startswith("recorded case 1: the call left its argument bucket unchanged, the recorded call left "
                            "it as [1]")
    assert second.startswith("recorded case 2: ") and "left it as [5, 2]" in second
    assert f"❌ Fail: bins.push — {first} (and 1 more) — no retry (max_retries 0)" in run.stdout.splitlines()

    # A result that differs says what the call gave and what the recorded call gave.
    [attempt] = records["bins.double"]["attempts"]
    assert attempt["failures"] == [{"test_id": "1", "reason": "recorded case 1: the call gave the return value as 12, "
                                                              "the recorded call as 8"}]
    assert ("❌ Fail: bins.double — recorded case 1: the call gave the return value as 12, the recorded call as 8"
            " — no retry (max_retries 0)") in run.stdout.splitlines()

    # The attribute of a returned object and the datum a class holds that differ, each with its two values.
    [attempt] = records["bins.make"]["attempts"]
    assert ("recorded case 1: the call gave the return value's attribute items as [1, 2], the recorded call as "
            "[1, 2, 3]") in [f["reason"] for f in attempt["failures"]]
    [attempt] = records["bins.Slot.note"]["attempts"]
    assert any(f["reason"].startswith("recorded case 1: the call left self.seen[0] as 5, the recorded call as 4")
               for f in attempt["failures"]), attempt["failures"]

    # None is delivered.
    [results_dir] = run.results_dirs("job-bins")
    assert (run.workdir / "job-bins" / "rebuilt" / results_dir.name / "repo" / "bins.py").read_text() == BINS

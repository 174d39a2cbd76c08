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
"""

MAIN = """from bins import push, double

print(push([], 1), push([5], 2), double(4))
"""

ANSWERS = {
    # The same results as the original on every recorded call; nothing appended.
    "push": ["def push(bucket, x):", "    return len(bucket) + 1"],
    "double": ["def double(x):", "    return x * 3"],
}


@pytest.mark.parametrize("workers", ["1", "default on one core", "2"])
def test_a_rejection_for_what_the_call_left_in_its_argument_says_why(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "bins", {"bins.py": BINS, "main.py": MAIN})

    def script(backend):
        backend.refactor_with(lambda lines: ANSWERS.get(lines[0][4:].split("(")[0], lines))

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

    # Neither is delivered.
    [results_dir] = run.results_dirs("job-bins")
    assert (run.workdir / "job-bins" / "rebuilt" / results_dir.name / "repo" / "bins.py").read_text() == BINS

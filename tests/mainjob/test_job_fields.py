"""A job record as backends send it: a null branch, like the empty text, clones the
repository's default branch. Runner child, loopback backend, local bare repository."""

import pytest

from mainjob.job_support import job_record, sample_repo

MAIN = "def twice(x):\n    return x + x\n\n\nif __name__ == '__main__':\n    print(twice(2))\n"


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_null_branch_clones_the_default_branch(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "plain", {"main.py": MAIN})
    jobs = [job_record(f"job-{n}", repo="acme/plain", branch=branch, explore=True)
            for n, branch in enumerate((None, ""))]
    run = run_jobs({"acme/plain": repo}, jobs, env={"VELMORA_RUNNER_WORKERS": workers})
    for result in run.results:
        assert result["status"] == "complete", result.get("error")
        assert "[pipeline] Cloning https://github.com/acme/plain (branch default)" in result["log"], result["log"]
    for n in range(2):
        assert (run.workdir / f"job-{n}" / "repo" / "main.py").read_text() == MAIN

"""The unchanged code's further runs of an entry script, made to tell what of its output
varies, are made once for the job: the groups after the first (in the runner, or in workers
side by side) read them back instead of running a slow script again. A rewrite that changes
how a script ends is rejected with a reason that names both exit statuses. Runner child,
loopback backend, local bare repository."""

import re

import pytest

from fakes.backend import Reply
from mainjob.job_support import job_record, sample_repo, workers_setting

# Three functions, each recorded by main.py alone: one group each. What main.py prints
# varies in every run (clocks), so each group's candidate differs from the one
# run of the unchanged code it made itself.
VARYING_LIB = """def double(v):
    out = v
    out = out * 2
    return out


def square(v):
    out = v
    out = out * v
    return out


def negate(v):
    out = v
    out = -out
    return out
"""

VARYING_MAIN = """import time

from lib import double, negate, square

if __name__ == "__main__":
    print("started at", time.time())
    print("values", double(3), square(4), negate(5))
    print("took", time.perf_counter(), "s")
"""

VARYING_ANSWERS = {
    "def double(v):": ["def double(v):", "    return v * 2"],
    "def square(v):": ["def square(v):", "    return v * v"],
    "def negate(v):": ["def negate(v):", "    return -v"],
}

FURTHER_RUN = "[output] main.py: one more run of the unchanged code"
REUSED = "[output] main.py: the unchanged code's further runs made earlier in the job reused"


def _answering(answers):
    def script(backend):
        def answer(lines):
            key = lines[0].strip()
            return list(answers[key]) if key in answers else lines

        backend.refactor_with(answer)
        backend.add_route("POST", backend.runner_path("llm/validate-feedback"),
                          lambda rec: Reply.json({"lines": answer(rec.json()["code_lines"])}), first=True)
    return script


def _run(run_jobs, tmp_path, workers, name, files, answers, **job):
    repo = sample_repo(tmp_path, name, files)
    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/" + name: repo}, [job_record("job-" + name, repo="acme/" + name, **job)],
                   script=_answering(answers), env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    attempts = {fq: rec["attempts"] for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    return run, attempts


@pytest.mark.parametrize("workers", ["1", "2"])
def test_further_runs_once_for_the_job(run_jobs, tmp_path, workers):
    run, attempts = _run(run_jobs, tmp_path, workers, "varying", {"lib.py": VARYING_LIB, "main.py": VARYING_MAIN},
                         VARYING_ANSWERS, max_retries=0)
    groups = set(re.findall(r"Rewrite and validation group \d+/(\d+)", run.stdout))
    assert groups == {"3"}, run.stdout[-6000:]
    for fq in ("lib.double", "lib.square", "lib.negate"):
        assert [a["condition"] for a in attempts.get(fq, [])] == ["accepted"], (fq, run.stdout[-6000:])
    # One further run for the whole job; every other group reads it back, and says so.
    assert run.stdout.count(FURTHER_RUN) == 1, run.stdout[-8000:]
    assert run.stdout.count(REUSED) == 2, run.stdout[-8000:]


# How a script ends, named both ways (the re-run's status and the unchanged code's): a
# rewrite that raises ends main.py with 1, one that leaves early ends stop.py with 2,
# where the unchanged code ends both with 0. Their recorded calls differ as well.
EXIT_LIB = """import sys


def double(v):
    out = v
    out = out * 2
    return out


def halve(v):
    out = v
    out = out // 2
    return out
"""

EXIT_FILES = {
    "lib.py": EXIT_LIB,
    "main.py": "from lib import double\n\nif __name__ == '__main__':\n    print(double(3))\n",
    "stop.py": "from lib import halve\n\nif __name__ == '__main__':\n    print(halve(8))\n",
}

EXIT_ANSWERS = {
    "def double(v):": ["def double(v):", "    raise ValueError('not now')"],
    "def halve(v):": ["def halve(v):", "    sys.exit(2)"],
}


@pytest.mark.parametrize("workers", ["1", "2"])
def test_changed_exit_status_is_the_reason(run_jobs, tmp_path, workers):
    run, attempts = _run(run_jobs, tmp_path, workers, "exits", EXIT_FILES, EXIT_ANSWERS, max_retries=0)
    for fq, script, theirs, ours in (("lib.double", "main.py", 1, 0), ("lib.halve", "stop.py", 2, 0)):
        [attempt] = attempts.get(fq) or [None]
        assert attempt and attempt["condition"] == "rejected", (fq, run.stdout[-6000:])
        assert attempt["failures"][0]["reason"] == (
            f"the re-run of {script} ended with exit status {theirs}, the unchanged code's with {ours}"), \
            (fq, attempt["failures"])

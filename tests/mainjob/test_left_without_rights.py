"""Folders customer code leaves without rights never stop the runner. Its
children may take every right off what they may write (a folder in their
temporary folder, their output folder, the collection's io_results, their
worker's folder), as code that tests permission errors does and forgets to
restore: the job completes, and the next run of the same job starts clean.
Where children get no read-only view of the file system, one may take the
rights off the work folder itself: the next job completes. The runner is
not root here (root removes whatever the modes)."""

import os
import shutil
import subprocess
import sys

import pytest

from fakes.pricing_llm import script_pricing_llm
from mainjob.job_support import PRICING, job_record, run_job_child, sample_repo
from sandbox_support import NO_NAMESPACES, VIEW

# At the exit of every child that runs the entry script (collections and
# validation re-runs), in its temporary folder, its output folder and its
# worker's folder.
LOCKER = """\
import atexit, os, sys, tempfile


def lock(path):
    try:
        os.chmod(path, 0)
    except OSError:
        pass


def take_rights():
    t = tempfile.mkdtemp(prefix="lock-", dir=tempfile.gettempdir())
    os.makedirs(t + "/inner")
    lock(t)
    args = getattr(sys.modules["__main__"], "d", None)  # the child's arguments
    if isinstance(args, dict) and "output_file" in args:
        lock(os.path.dirname(os.path.abspath(args["output_file"])))
    here = os.path.basename(os.getcwd())  # a worker's checkout: ".00<g>"
    if here.startswith(".0"):
        up = os.path.dirname(os.getcwd())
        for workers in os.listdir(up):
            if workers.startswith(".velmora_workers_"):
                lock(os.path.join(up, workers, str(int(here[1:]))))


atexit.register(take_rights)
"""


def _workers_env(workers):
    if workers == "default on one core":
        return {}, ["taskset", "-c", str(min(os.sched_getaffinity(0)))]
    return {"VELMORA_RUNNER_WORKERS": workers}, []


@pytest.mark.parametrize("workers", ["1", "default on one core", "2"])
def test_children_that_leave_folders_without_rights(tmp_path, workers):
    root = shutil.copytree(PRICING, tmp_path / "locker")
    (root / "main.py").write_text((root / "main.py").read_text().replace(
        'if __name__ == "__main__":\n', LOCKER + '\nif __name__ == "__main__":\n'))
    env, wrap = _workers_env(workers)
    job = job_record("job-l", collect_timeout_s=60.0, unit_tests_enabled=True)
    run = run_job_child(tmp_path, {"acme/pricing": root}, [job, dict(job)], script=script_pricing_llm,
                        timeout=600, obey_permissions=True, env=env, wrap=wrap)
    for result in run.results:
        assert result["status"] == "complete", result.get("error", "")[-3000:]
        verdicts = {fq: [a.get("condition") for a in rec.get("attempts", [])]
                    for entry in result["validation_results"] for fq, rec in entry["content"].items()}
        assert set(verdicts) == {"shop.pricing.total", "shop.pricing.safe_ratio", "shop.pricing.median",
                                 "shop.pricing.Cart.size"}, verdicts
    # Nothing customer code locked is left behind, nor tripped over.
    assert "Could not remove" not in run.stdout and "could not be emptied" not in run.stdout, run.stdout[-3000:]
    job_dir = run.workdir / "job-l"
    assert not (job_dir / "tmp").exists() and not (job_dir / "scratch").exists()
    assert not list(job_dir.glob(".velmora_*"))


# At the exit of its collection, the entry script takes every right off the
# work folder and the job's folder.
WORKDIR_LOCKER = """\
import atexit, os


def take_rights():
    for path in ({job!r}, {workdir!r}):
        os.chmod(path, 0)


atexit.register(take_rights)
print("ran")
"""


@pytest.mark.parametrize("workers", ["1", "2"])
def test_without_the_read_only_view_a_job_that_locks_the_work_folder_stops_no_other(tmp_path, workers):
    workdir = tmp_path / "jobs"
    locker = sample_repo(tmp_path, "locker", {"main.py": WORKDIR_LOCKER.format(
        job=str(workdir / "j1"), workdir=str(workdir))})
    plain = sample_repo(tmp_path, "plain", {"main.py": "print('plain')\n"})
    jobs = [job_record("j1", repo="acme/locker", explore=True, entry_scripts=["main.py"]),
            job_record("j2", repo="acme/plain", explore=True, entry_scripts=["main.py"]),
            job_record("j1", repo="acme/plain", explore=True, entry_scripts=["main.py"])]
    if VIEW == "own":
        # Namespaces refused for the runner alone.
        wrap = NO_NAMESPACES
        probe = subprocess.run([*wrap, sys.executable, "-c", "print('ok')"], capture_output=True, text=True)
        if probe.returncode != 0:
            pytest.skip(f"namespaces could not be refused here: {probe.stderr.strip()[-300:]}")
    else:
        # This machine gives customer code no view already (it refuses namespaces, where unshare fails
        # too): the runner as it is, obeying permission bits even under root.
        wrap = ()
    env = {"VELMORA_RUNNER_WORKERS": workers}
    run = run_job_child(tmp_path, {"acme/locker": locker, "acme/plain": plain}, jobs, env=env, wrap=wrap,
                        timeout=300, obey_permissions=not wrap)
    assert "[runner] no read-only view of the file system for customer code" in run.stdout
    # The runner takes its rights back as each child ends: the job that took them completes,
    # and so do the jobs after it, the same job id among them.
    assert [r["status"] for r in run.results] == ["complete"] * 3, run.stdout[-3000:]
    assert os.stat(workdir).st_mode & 0o700 == 0o700

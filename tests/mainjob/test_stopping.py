"""Stopping the runner while a customer script runs: nothing of the job is
left running, and after SIGTERM the job's repository and temporary folders
are as they were."""

import os
import signal
import subprocess
import sys

import pytest

from fakes.backend import FakeBackend
from fakes.local_remote import insteadof_env, make_remote
from mainjob.job_support import RUNNER_ID, TOKEN, job_record, watcher_program
from process_support import alive, killed_when_left, wait_gone
from patience import patience

# An entry script that leaves a watcher in a session of its own, then spins.
SPINNER = """\
import os, subprocess, sys, time


def spin(n):
    return n + 1


watcher = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"], start_new_session=True)
drop("pids", "%d %d\\n" % (os.getpid(), watcher.pid))
while True:
    spin(1)
    time.sleep(0.01)
"""


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_stopping_the_runner_during_collection_ends_the_jobs_processes(tmp_path, sig, dropbox):
    box = dropbox
    sample = tmp_path / "sample"
    sample.mkdir()
    (sample / "main.py").write_text(box.client() + SPINNER)
    remote = make_remote(tmp_path, sample, "acme/spin")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("GIT_", "VELMORA_", "TMP", "TEMP")) and "proxy" not in k.lower()}
    env.update(insteadof_env(remote))
    workdir = tmp_path / "jobs"
    with FakeBackend(runner_id=RUNNER_ID) as backend:
        backend.queue_job(job_record("j1", repo="acme/spin", entry_scripts=["main.py"], collect_timeout_s=120.0))
        env.update({"VELMORA_SAAS_BACKEND_URL": backend.url, "VELMORA_RUNNER_ID": str(RUNNER_ID),
                    "VELMORA_RUNNER_TOKEN": TOKEN, "VELMORA_RUNNER_WORKDIR": str(workdir),
                    "VELMORA_RUNNER_POLL_SECONDS": "0.1", "PYTHONUNBUFFERED": "1"})
        with open(tmp_path / "agent.out", "wb") as out:
            runner = subprocess.Popen([sys.executable, "-m", "velmora_saas.runner.agent"], env=env, cwd=tmp_path,
                                      stdout=out, stderr=subprocess.STDOUT)
            with killed_when_left(runner):
                box.wait_for_line("pids", runner, 120)
                job_pids = [int(p) for p in box.text("pids").split()]
                runner.send_signal(sig)
                runner.wait(timeout=patience(60))
    assert not wait_gone(job_pids), (tmp_path / "agent.out").read_text()
    job = workdir / "j1"
    if sig == signal.SIGTERM:
        out = (tmp_path / "agent.out").read_text()
        assert runner.returncode == 130 and out.endswith("[runner] stopped\n"), out
        assert (job / "repo" / "main.py").read_bytes() == (sample / "main.py").read_bytes()
        assert not (job / "tmp").exists()
    else:
        assert (job / "tmp").is_dir()  # cleared by the next run of this job


# An entry script that leaves two watchers behind, one in a session of its
# own and one double-forked.
LEAVER = """\
import os, subprocess, sys, time
watcher = {watcher!r}
before = drop("pids")
subprocess.Popen(["setsid", sys.executable, "-c", watcher])
if os.fork() == 0:
    if os.fork() == 0:
        exec(watcher)
    os._exit(0)
while drop("pids") < before + 2:
    time.sleep(0.01)
"""


def test_nothing_of_a_job_sees_the_next_jobs_git(run_jobs, tmp_path, dropbox):
    sample = tmp_path / "leaver"
    sample.mkdir()
    (sample / "main.py").write_text(dropbox.client() +
                                    LEAVER.format(watcher=watcher_program(dropbox, str(tmp_path))))
    jobs = [job_record(j, repo="acme/leaver", explore=True, entry_scripts=["main.py"]) for j in ("j1", "j2")]
    run = run_jobs({"acme/leaver": sample}, jobs)
    assert [r["status"] for r in run.results] == ["complete", "complete"]
    watchers = [int(p) for p in dropbox.text("pids").split()]
    assert len(watchers) == 4  # two per job
    assert not [p for p in watchers if alive(p)]
    # No watcher of the first job was alive while the second job's git ran.
    assert not dropbox.has("git-environ")

"""The main job as users run it: the runner agent as a child process, a
loopback backend, and local bare repositories standing for the code host.

    run = run_job_child(tmp_path, repos={"acme/pricing": folder}, jobs=[job_record(...)], script=fn)
"""

import ctypes
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from fakes.backend import FakeBackend
from fakes.local_remote import insteadof_env, make_remote
from patience import patience

FIXTURES = Path(__file__).resolve().parent.parent / "fixtures"
PRICING = FIXTURES / "pipeline_repo"
RUNNER_ID = 7
TOKEN = "tok-7d1e-runner-secret"
GIT_TOKEN = "ghp-job-secret-9c2"


# A program left behind by customer code: writes its pid to {pids}, then reads the
# environment of every git process whose command line holds {mark} into {log}, for
# as long as it lives.
# A process customer code leaves behind that reads the environment of every
# git it sees (`mark` in its command line): its pid and what it read go to the
# drop box (tests/fakes/dropbox.py), as "pids" and "git-environ".
WATCHER = """\
import os, time
drop("pids", "%d\\n" % os.getpid())
while True:
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                cmd = open("/proc/%s/cmdline" % p, "rb").read()
                if cmd.startswith(b"git") and {mark!r}.encode() in cmd:
                    drop("git-environ", open("/proc/%s/environ" % p, "rb").read().decode("latin-1") + "\\n")
            except OSError:
                pass
    time.sleep(0.005)
"""


def watcher_program(box, mark):
    """WATCHER for `mark`, reporting to the drop box `box`."""
    return box.client() + WATCHER.format(mark=mark)


WORKERS = ["1", "default on one core", "2"]


def workers_setting(workers, env=None):
    """The runner's environment and wrapper for a worker setting of WORKERS: a count in
    VELMORA_RUNNER_WORKERS, or its default on one CPU (the runner pinned to one core)."""
    env = dict(env or {})
    if workers == "default on one core":
        return env, ["taskset", "-c", str(min(os.sched_getaffinity(0)))]
    env["VELMORA_RUNNER_WORKERS"] = workers
    return env, []


def delivered(run, job_id, path):
    """What a job delivered: the rebuilt repository's file `path` and the lines its main.py
    prints when run there, with the folder of the job's results."""
    [results_dir] = run.results_dirs(job_id)
    rebuilt = run.workdir / job_id / "rebuilt" / results_dir.name / "repo"
    proc = subprocess.run([sys.executable, "main.py"], cwd=rebuilt, capture_output=True, text=True,
                          timeout=60, env={"PATH": "/usr/bin:/bin"})
    return (rebuilt / path).read_text(), proc.stdout.splitlines(), results_dir


def job_record(job_id, repo="acme/pricing", **extra):
    job = {"job_id": job_id, "runner_job_id": len(job_id), "repo_full_name": repo, "branch": "main",
           "objective": "loc", "github_token": GIT_TOKEN, "collect_timeout_s": 60.0}
    job.update(extra)
    return job


def sample_repo(tmp_path, name, files):
    """A sample repository `tmp_path/samples/<name>` holding `files` (relative path -> text)."""
    root = tmp_path / "samples" / name
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


class JobRun:
    """The posted results (parsed, in order) and the runner's own output of one runner child."""

    def __init__(self, results, stdout, workdir):
        self.results = results
        self.stdout = stdout
        self.workdir = workdir

    def results_dirs(self, job_id):
        return sorted((self.workdir / job_id / "results").glob("results_*"))


def _drop_file_override():
    # In the child before exec: root without CAP_DAC_OVERRIDE (and its readers'
    # twin) obeys permission bits, as any other account does.
    libc = ctypes.CDLL(None, use_errno=True)
    for cap in (_CAP_DAC_OVERRIDE, _CAP_DAC_READ_SEARCH):
        if libc.prctl(_PR_CAPBSET_DROP, cap, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


_PR_CAPBSET_DROP, _CAP_DAC_OVERRIDE, _CAP_DAC_READ_SEARCH = 24, 1, 2


def run_job_child(tmp_path, repos, jobs, script=None, timeout=300, obey_permissions=False, env=None,
                  workdir="jobs", wrap=(), python=sys.executable):
    """Starts the backend and one runner child (``env``: further variables of its
    environment), waits (bounded) until every job posted its result, then stops
    the runner by its pid. ``obey_permissions``: a runner under root cannot
    write a read-only file either. ``workdir``: the work folder, relative to
    ``tmp_path``; a text starting with "." is passed to the runner as written
    (relative to its start folder, ``tmp_path``). ``wrap``: a command that
    starts the runner (setpriv, for a runner of another user); ``python``: the
    interpreter it runs in. ``timeout``: the seconds the jobs may take on an idle
    machine (a safety net, stretched by the machine's load)."""
    remote_root = None
    extra = env or {}
    for name, folder in repos.items():
        remote_root = make_remote(tmp_path, folder, name)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("GIT_", "VELMORA_")) and "proxy" not in k.lower()}
    env.update(insteadof_env(remote_root))
    env.update(extra)
    setting = workdir if workdir.startswith(".") else str(tmp_path / workdir)
    workdir = tmp_path / workdir
    with FakeBackend(runner_id=RUNNER_ID) as backend:
        if script:
            script(backend)
        backend.queue_job(*jobs)
        env.update({"VELMORA_SAAS_BACKEND_URL": backend.url, "VELMORA_RUNNER_ID": str(RUNNER_ID),
                    "VELMORA_RUNNER_TOKEN": TOKEN, "VELMORA_RUNNER_WORKDIR": setting,
                    "VELMORA_RUNNER_POLL_SECONDS": "0.1", "PIP_NO_INDEX": "1", "PYTHONUNBUFFERED": "1"})
        out_path = tmp_path / "agent.out"
        with open(out_path, "wb") as out:
            drop = _drop_file_override if obey_permissions and os.geteuid() == 0 else None
            proc = subprocess.Popen([*wrap, python, "-m", "velmora_saas.runner.agent"], env=env,
                                    cwd=tmp_path, stdout=out, stderr=subprocess.STDOUT, preexec_fn=drop)
            try:
                end = time.monotonic() + patience(timeout)
                while len(backend.result_posts()) < len(jobs) and time.monotonic() < end \
                        and proc.poll() is None:
                    time.sleep(0.1)
            finally:
                if proc.poll() is None:
                    os.kill(proc.pid, signal.SIGINT)
                try:
                    proc.wait(timeout=patience(60))
                except subprocess.TimeoutExpired:
                    os.kill(proc.pid, signal.SIGKILL)
                    proc.wait()
        posts = [json.loads(p.body) for p in backend.result_posts()]
    stdout = out_path.read_text("utf-8", "replace")
    assert len(posts) == len(jobs), stdout[-4000:]
    return JobRun(posts, stdout, workdir)


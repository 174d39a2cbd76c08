"""A whole job of a runner of an ordinary user, watched by another process
of that user: the runner's and its workers' secrets cannot be read through
/proc, and modules left in the folder the runner was started from are
imported by no part of the job."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from fakes.backend import Reply
from fakes.pricing_llm import script_pricing_llm
from mainjob.job_support import PRICING, TOKEN, job_record, run_job_child
from process_support import NOBODY as RUNNER_USER, folder_for_another_user, python_for_another_user

# The watcher: another user, who can still read the interpreter installed in
# root's home: its processes keep the one capability of reading any file
# (which opens no /proc file of a process that is not dumpable). The runner
# runs as that user without it, in an interpreter that user may read (its
# children hold no capability).
NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
          "--inh-caps", "+dac_read_search", "--ambient-caps", "+dac_read_search"]

SENTINELS = {"OPENAI_API_KEY": "envkey-SENTINEL-77c2", "ANTHROPIC_API_KEY": "envkey-SENTINEL-9e04"}
JOB_SECRETS = {"llm_api_key": "jobkey-SENTINEL-3b8d", "github_token": "ghp-SENTINEL-c6e0"}

# The watcher. Every worker is opened (environment, memory, memory map) the
# moment it shows, and what was opened is read again and again while the
# worker lives: a file opened while a process was still dumpable stays
# readable after it changes. The runner is tried once it is idle (its banner
# printed, its first polls answered with no job). The report lists every
# sentinel found and where.
RACER = r"""
import json, os, sys, time
with open(sys.argv[1]) as f:  # never in an argument list, which every process can read
    sentinels = [s.encode() for s in json.load(f)]
banner_file, stop_file, report_file = sys.argv[2:5]
found, held, workers, opened = [], {}, set(), {}
runner_tried = False

def look(pid, where, data):
    for s in sentinels:
        if s in data:
            found.append([pid, where, s.decode()])

def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""

def read_fd(fd):
    out = []
    try:
        os.lseek(fd, 0, 0)
        while chunk := os.read(fd, 1 << 16):
            out.append(chunk)
    except OSError:
        pass
    return b"".join(out)

def take(pid):
    fds = {}
    for name in ("environ", "mem", "maps"):
        try:
            fds[name] = os.open(f"/proc/{pid}/{name}", os.O_RDONLY)
        except OSError:
            continue
        opened[name] = opened.get(name, 0) + 1
    held[pid] = fds
    scan(pid, fds)

def scan(pid, fds):
    if "environ" in fds:
        look(pid, "environ", read_fd(fds["environ"]))
    if "mem" in fds and "maps" in fds:
        for line in read_fd(fds["maps"]).decode().splitlines():
            span, perms = line.split()[:2]
            if not perms.startswith("rw"):
                continue
            start, end = (int(x, 16) for x in span.split("-"))
            at = start
            while at < end:
                size = min(end - at, 8 << 20)
                try:
                    look(pid, "mem", os.pread(fds["mem"], size + 64, at))
                except OSError:
                    break
                at += size

deadline = time.monotonic() + 280
last = 0.0
while not os.path.exists(stop_file) and time.monotonic() < deadline:
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid() or int(entry) in held:
            continue
        pid = int(entry)
        cmdline = read(f"/proc/{pid}/cmdline")
        look(pid, "cmdline", cmdline)
        if b"pipeline._worker_main" in cmdline:
            workers.add(pid)
            take(pid)
        elif (b"velmora_saas.runner.agent" in cmdline and not runner_tried
              and read(f"/proc/{pid}/comm").strip() != b"velmora-keeper"
              and b"[runner] polling every" in read(banner_file)):
            runner_tried = True
            take(pid)
    if time.monotonic() - last > 0.3:
        for pid, fds in held.items():
            if os.path.exists(f"/proc/{pid}"):
                scan(pid, fds)
        last = time.monotonic()
    time.sleep(0.002)
with open(report_file, "w") as f:
    json.dump({"found": found, "workers": len(workers), "opened": opened, "runner_tried": runner_tried}, f)
"""

# Each planted module notes who imported it.
PLANTED = "import os, sys\nwith open({log!r}, 'a') as f:\n    f.write(f'{name} {{os.getpid()}} {{sys.argv!r}}\\n')\n"

REPORT = ("from shop.pricing import median, total\n\n\n"
          "if __name__ == '__main__':\n    print(total([1, 2]), median([5, 1, 3, 2]))\n")
CART = ("from shop.pricing import Cart, safe_ratio\n\n\n"
        "if __name__ == '__main__':\n    print(Cart([1, 2, 3]).size(), safe_ratio(3, 4))\n")


@pytest.fixture
def open_folder():
    """A folder of the other user outside pytest's own, which only root may enter
    (git checks its paths with the real user's rights alone), in a place that
    user can reach whatever TMPDIR is."""
    with folder_for_another_user("velmora-secrets-") as base:
        yield base


def _chown_tree(root):
    for folder, dirs, files in os.walk(root):
        for path in [folder] + [os.path.join(folder, n) for n in dirs + files]:
            os.lchown(path, 65534, 65534)


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"),
                    reason="runs the runner as another user, which needs root and setpriv")
def test_workers_and_the_idle_runner_keep_their_secrets_and_the_start_folder_is_not_imported(open_folder):
    with python_for_another_user() as python:
        _keep_their_secrets(open_folder, python)


def _keep_their_secrets(base, python):
    sample = base / "sample"
    shutil.copytree(PRICING, sample)
    (sample / "report.py").write_text(REPORT)
    (sample / "cart_check.py").write_text(CART)
    # pip runs for it (and fails: there is no index).
    (sample / "requirements.txt").write_text("velmora-absent-package\n")
    planted_log = base / "planted.log"
    for name in ("json", "sitecustomize", "dataclasses", "tempfile"):
        (base / f"{name}.py").write_text(PLANTED.format(log=str(planted_log), name=name))
    report, stop = base / "racer.json", base / "racer.stop"
    racer = []

    def start_racer(backend):
        script_pricing_llm(backend)
        # A few polls with no job: the runner idles before its first child.
        backend.script_poll(*[Reply.json({"job": None})] * 8)
        (base / "home").mkdir()
        # The watcher's own list of secrets is in a file: in its arguments, it
        # would be found by a watcher of another suite running beside this one.
        sentinels = base / "sentinels.json"
        sentinels.write_text(json.dumps([TOKEN, *SENTINELS.values(), *JOB_SECRETS.values()]))
        _chown_tree(base)
        racer.append(subprocess.Popen(
            [*NOBODY, sys.executable, "-I", "-c", RACER, str(sentinels), str(base / "agent.out"), str(stop),
             str(report)],
            cwd="/", stdout=subprocess.DEVNULL))

    env = dict(SENTINELS, VELMORA_RUNNER_WORKERS="2", HOME=str(base / "home"))
    try:
        run = run_job_child(base, {"acme/pricing": sample}, [job_record("job-s", **JOB_SECRETS)],
                            script=start_racer, env=env, wrap=RUNNER_USER, python=python)
    finally:
        stop.touch()
        if racer:
            racer[0].wait(timeout=60)
    result = run.results[0]
    assert result["status"] == "complete", result.get("error")
    assert "groups on 2 workers at once" in run.stdout and "[deps] pip install exited 1" in run.stdout
    # (Each child in its read-only view, in a user namespace of its own where one can be made: the
    # workers' memory stays out of reach of the user's processes all the same.)
    assert "[runner] no read-only view" not in run.stdout or "namespace" in run.stdout
    seen = json.loads(report.read_text())
    assert seen["runner_tried"] and seen["workers"] >= 4, seen
    assert seen["found"] == [], seen
    # Nothing planted in the start folder was imported: not by the runner,
    # its workers, the entry scripts, pip, nor the re-runs.
    assert not planted_log.exists(), planted_log.read_text()

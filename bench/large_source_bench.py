"""The runner's own memory on a job whose repository holds a large source file, now and at a baseline commit.

The repository: tests/fixtures/pipeline_repo with its scripted answers, plus a generated table module of
--source-mb (2) MB, `bigdata.py` (a list of tuples and a function that reads it, as data repositories
hold), imported by an entry script of its own. The job runs through a runner agent child over a loopback
backend, with the package as it is now and as it was at --baseline (built once into
build/bench-baseline/<commit>/, as bench/changed_state_bench.py does), side by side in one run, with
VELMORA_RUNNER_WORKERS set to --workers (1: every step in the runner's own process).

Printed per side: the runner's own peak resident memory (its VmHWM just before it is stopped, the
descendants apart), the peak of the runner with all its descendants (sampled every 100 ms), the job's
time and status; then, in a second run per side, how long the runner took to end after SIGTERM sent as
the metadata step started; and the ratios now/baseline.

With --files N the repository holds, instead of the table, N generated modules of short functions
(as code generators write them), each of --source-mb (then 0.95 by default: under the 1 MiB a source
may hold, so every one is read but for the job's cap on the sources it reads in all), under gen/.
Printed per side besides: the runner's own CPU time (user and system, its descendants apart) and the
size of the job folder. --baseline none measures this build alone.

    python bench/large_source_bench.py [--source-mb 2] [--baseline 66cbd3d] [--workers 1]
    python bench/large_source_bench.py --files 40 --baseline 12c68bc
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(HERE))

from changed_state_bench import baseline_site  # noqa: E402
from fakes.local_remote import insteadof_env, make_remote  # noqa: E402
from job_bench import MemorySampler  # noqa: E402

BEFORE = "66cbd3d"
RUNNER_ID = 7
TABLES = "from bigdata import lookup\n\nif __name__ == '__main__':\n    print(lookup(3))\n"


def table_source(size: int) -> str:
    rows, total, i = [], 0, 0
    while total < size:
        rows.append("    (%d, %d, 'row %d'),\n" % (i, i * i, i))
        total += len(rows[-1])
        i += 1
    return "TABLE = [\n" + "".join(rows) + "]\n\n\ndef lookup(i):\n    return TABLE[i][1]\n"


def make_repo(folder: Path, size: int) -> Path:
    shutil.copytree(ROOT / "tests" / "fixtures" / "pipeline_repo", folder)
    (folder / "bigdata.py").write_text(table_source(size))
    (folder / "tables.py").write_text(TABLES)
    return folder


def functions_source(size: int, k: int) -> str:
    """A generated module of at least `size` bytes: short functions, each calling the one before."""
    parts, total, i = ["def f0(x):\n    return x\n\n\n"], 0, 1
    while total < size:
        parts.append("def f%d(x):\n    return f%d(x) + %d\n\n\n" % (i, i - 1, k))
        total += len(parts[-1])
        i += 1
    return "".join(parts)


def make_generated_repo(folder: Path, files: int, size: int) -> Path:
    shutil.copytree(ROOT / "tests" / "fixtures" / "pipeline_repo", folder)
    (folder / "gen").mkdir()
    (folder / "gen" / "__init__.py").write_text("")
    for k in range(files):
        (folder / "gen" / f"m{k:03d}.py").write_text(functions_source(size, k))
    return folder


def _cpu_s(pid: int) -> float:
    """The process's own user and system time in seconds (its children apart)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def _tree_bytes(top: Path) -> int:
    total = 0
    for folder, _, files in os.walk(top):
        for name in files:
            try:
                total += os.lstat(os.path.join(folder, name)).st_size
            except OSError:
                pass
    return total


def _hwm_kib(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_side(site, work: Path, sample: Path, workers: str, stop_at_metadata: bool) -> dict:
    """One job with the package at `site` (None: the one installed now)."""
    work.mkdir(parents=True)
    remote_root = make_remote(work, sample, "acme/tables")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("GIT_", "VELMORA_")) and "proxy" not in k.lower() and k != "PYTHONPATH"}
    env.update(insteadof_env(remote_root))
    if site is not None:
        env["PYTHONPATH"] = str(site)
    job = {"job_id": "bench", "runner_job_id": 1, "repo_full_name": "acme/tables", "branch": "main",
           "objective": "loc", "collect_timeout_s": 120.0, "max_retries": 0}
    state = work / "backend"
    state.mkdir()
    (state / "job.json").write_text(json.dumps(job), encoding="utf-8")
    backend = subprocess.Popen([sys.executable, str(HERE / "job_bench.py"), "--serve-backend", str(state),
                                "--script", "pricing"], stdout=subprocess.DEVNULL,
                               stderr=open(work / "backend.log", "wb"))
    out = {}
    try:
        end = time.monotonic() + 60
        while not (state / "url").is_file() and time.monotonic() < end and backend.poll() is None:
            time.sleep(0.02)
        env.update({"VELMORA_SAAS_BACKEND_URL": (state / "url").read_text("utf-8"),
                    "VELMORA_RUNNER_ID": str(RUNNER_ID), "VELMORA_RUNNER_TOKEN": "bench-token",
                    "VELMORA_RUNNER_WORKDIR": str(work / "jobs"), "VELMORA_RUNNER_POLL_SECONDS": "0.05",
                    "VELMORA_RUNNER_WORKERS": workers, "PIP_NO_INDEX": "1", "PYTHONUNBUFFERED": "1"})
        log_path = work / "agent.log"
        with open(log_path, "wb") as log:
            start = time.monotonic()
            proc = subprocess.Popen([sys.executable, "-m", "velmora_saas.runner.agent"], env=env, cwd=work,
                                    stdout=log, stderr=subprocess.STDOUT)
            sampler = MemorySampler(proc.pid)
            sampler.start()
            result = state / "result.json"
            end = time.monotonic() + 1800
            if stop_at_metadata:
                while b"[pipeline] Extracting metadata" not in log_path.read_bytes() and proc.poll() is None \
                        and time.monotonic() < end:
                    time.sleep(0.02)
                stopped = time.monotonic()
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=600)
                    out["stop_s"] = time.monotonic() - stopped
                except subprocess.TimeoutExpired:
                    out["stop_s"] = float("inf")
                    proc.kill()
            else:
                while not result.is_file() and time.monotonic() < end and proc.poll() is None:
                    time.sleep(0.05)
                out["job_s"] = time.monotonic() - start
                out["runner_hwm_kib"] = _hwm_kib(proc.pid)
                out["runner_cpu_s"] = _cpu_s(proc.pid)
                os.kill(proc.pid, signal.SIGINT)
                try:
                    proc.wait(timeout=120)
                except subprocess.TimeoutExpired:
                    proc.kill()
                out["status"] = json.loads(result.read_text("utf-8"))["status"] if result.is_file() else "none"
            proc.wait()
            sampler.done.set()
            sampler.join(5)
            out["runner_sampled_kib"] = sampler.runner
            out["total_kib"] = sampler.total
            out["job_folder_bytes"] = _tree_bytes(work / "jobs")
    finally:
        if backend.poll() is None:
            backend.terminate()
        try:
            backend.wait(timeout=20)
        except subprocess.TimeoutExpired:
            backend.kill()
            backend.wait()
    return out


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-mb", type=float, default=None,
                        help="the size of the generated table module (2), or of each generated module (0.95)")
    parser.add_argument("--files", type=int, default=0, help="N generated modules of short functions instead")
    parser.add_argument("--baseline", default=BEFORE, help="the commit compared against, or none")
    parser.add_argument("--workers", default="1", help="VELMORA_RUNNER_WORKERS for both sides")
    args = parser.parse_args(argv)
    compare = args.baseline.lower() != "none"
    site = baseline_site(args.baseline) if compare else None
    with tempfile.TemporaryDirectory(prefix="large-source-bench-") as tmp:
        tmp = Path(tmp)
        if args.files > 0:
            size = int((args.source_mb or 0.95) * (1 << 20))
            sample = make_generated_repo(tmp / "sample", args.files, size)
            print(f"{args.files} generated modules of {(sample / 'gen' / 'm000.py').stat().st_size} bytes each; "
                  f"workers {args.workers}; load {os.getloadavg()[0]:.1f}", flush=True)
        else:
            sample = make_repo(tmp / "sample", int((args.source_mb or 2.0) * (1 << 20)))
            print(f"bigdata.py: {(sample / 'bigdata.py').stat().st_size} bytes; workers {args.workers}; "
                  f"load {os.getloadavg()[0]:.1f}", flush=True)
        sides = {}
        for name, where in (("now", None), (f"baseline {args.baseline}", site))[:2 if compare else 1]:
            job = run_side(where, tmp / name.replace(" ", "-") / "job", sample, args.workers, False)
            stop = run_side(where, tmp / name.replace(" ", "-") / "stop", sample, args.workers, True)
            sides[name] = (job, stop)
            print(f"{name:<20} job {job['status']:<9} {job['job_s']:7.1f}s  runner's peak "
                  f"{job['runner_hwm_kib'] / 1024:7.1f} MiB (sampled {job['runner_sampled_kib'] / 1024:.1f}), "
                  f"with descendants {job['total_kib'] / 1024:7.1f} MiB; runner's CPU {job['runner_cpu_s']:.1f}s; "
                  f"job folder {job['job_folder_bytes'] / 1e6:.0f} MB; ended {stop['stop_s']:.1f}s after "
                  f"SIGTERM at the metadata step (runner's peak {stop['runner_sampled_kib'] / 1024:.1f} MiB)",
                  flush=True)
        if not compare:
            return 0
        (now, now_stop), (before, before_stop) = sides.values()
        print(f"ratios now/baseline: runner's peak {now['runner_hwm_kib'] / max(1, before['runner_hwm_kib']):.2f}, "
              f"with descendants {now['total_kib'] / max(1, before['total_kib']):.2f}, runner's CPU "
              f"{now['runner_cpu_s'] / max(1e-9, before['runner_cpu_s']):.2f}, job time "
              f"{now['job_s'] / before['job_s']:.2f}, stop time "
              f"{now_stop['stop_s'] / max(1e-9, before_stop['stop_s']):.2f}; load {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

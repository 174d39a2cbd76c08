"""Runs the main job end to end on this machine, offline.

    python scripts/demo_job.py [--timeout SECONDS]

1. makes a bare git repository from the sample repository
   tests/fixtures/pipeline_repo and maps the code host's URL prefix to it
   with git's insteadOf (GIT_CONFIG_COUNT), checked with git ls-remote;
2. starts a backend on 127.0.0.1 as a child process, with one job (unit tests enabled) and
   scripted LLM answers (rewrites, feedback, explanations, edge cases);
3. starts the runner agent as a child (PIP_NO_INDEX=1, so pip never
   reaches the network) and waits, bounded, for the posted result;
4. stops both, prints the runner's lines on how customer code is sandboxed
   here and on the memory bound each child runs under (they are in its log,
   agent.log), a summary, writes the HTML report
   of the run and prints the path of report.html.

Everything is written under build/demo-run/ (emptied at each run). The
demo's own lines are flushed as they are printed, also onto a pipe
(./scripts/demo | tee log).
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fakes.backend import FakeBackend  # noqa: E402
from fakes.local_remote import CODE_HOST, insteadof_env, make_remote  # noqa: E402
from fakes.pricing_llm import script_pricing_llm  # noqa: E402

SAMPLE = ROOT / "tests" / "fixtures" / "pipeline_repo"
REPO_NAME = "acme/pricing"
RUNNER_ID = 7
TOKEN = "demo-runner-token"
JOB = {
    "job_id": "demo-1",
    "runner_job_id": 1,
    "repo_full_name": REPO_NAME,
    "branch": "main",
    "objective": "loc",
    "unit_tests_enabled": True,
    "collect_timeout_s": 60.0,
}


def _wait_for(path: Path, proc: subprocess.Popen, timeout: float):
    """The text of ``path`` once it exists; None when ``proc`` ends or the time is up first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.is_file():
            return path.read_text("utf-8")
        if proc.poll() is not None:
            return None
        time.sleep(0.2)
    return None


def serve_backend(state: Path) -> int:
    """The backend child: one job, scripted LLM answers; writes its URL and the first posted result."""
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    with FakeBackend(runner_id=RUNNER_ID) as backend:
        script_pricing_llm(backend)
        backend.queue_job(dict(JOB))
        tmp = state / "url.tmp"
        tmp.write_text(backend.url, encoding="utf-8")
        os.replace(tmp, state / "url")
        while not stopping:
            posts = backend.result_posts()
            if posts and not (state / "result.json").exists():
                tmp = state / "result.tmp"
                tmp.write_bytes(posts[0].body)
                os.replace(tmp, state / "result.json")
            time.sleep(0.1)
    return 0


# The runner's start lines on the sandbox of customer code: Landlock or not, the read-only view or
# not (and why), warnings of places customer code can write, the memory bound of each child and how
# it is held.
SANDBOX_LINES = ("[runner] customer code runs in ", "[runner] no Landlock", "[runner] no read-only view",
                 "[runner] warning: ", "[runner] each child running customer code may use ",
                 "[runner] the work folder lies on a tmpfs")


def sandbox_lines(log_path: Path) -> list:
    """The runner's lines on its sandbox and its children's memory bound, from the start of its log
    (they come before its first job)."""
    try:
        with open(log_path, "rb") as f:
            head = f.read(64 << 10).decode("utf-8", "replace")
    except OSError:
        return []
    lines = []
    for line in head.splitlines():
        if line.startswith("[runner] picked up "):
            break
        if line.startswith(SANDBOX_LINES):
            lines.append(line)
    return lines


def stop(proc: subprocess.Popen, sig=signal.SIGINT) -> None:
    if proc.poll() is None:
        os.kill(proc.pid, sig)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


def summarise(result: dict) -> list:
    lines = [f"status: {result.get('status')}"]
    if result.get("status") != "complete":
        lines.append(str(result.get("error", "")).rstrip())
        return lines
    lines.append("targets: " + ", ".join(result.get("target_fns") or []))
    for entry in result.get("validation_results") or []:
        for fq, rec in (entry.get("content") or {}).items():
            attempts = rec.get("attempts") or []
            verdict = attempts[-1].get("condition") if attempts else "no attempt"
            lines.append(f"  {fq}: {verdict} after {len(attempts)} attempt(s)")
    lines.append(f"generated test scripts: {len(result.get('generated_tests') or [])}")
    return lines


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--timeout", type=float, default=600.0, help="longest wait for the result (seconds)")
    parser.add_argument("--serve-backend", metavar="FOLDER", help=argparse.SUPPRESS)
    # For the tests: a folder of their own, made here (it must not exist yet).
    parser.add_argument("--work", metavar="FOLDER", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.serve_backend:
        return serve_backend(Path(args.serve_backend))
    # Each line reaches a pipe or a terminal as it is printed, in order with
    # the error lines (without this, a pipe got every line at the end).
    sys.stdout.reconfigure(line_buffering=True)
    sys.stderr.reconfigure(line_buffering=True)

    if shutil.which("git") is None:
        print("git is needed: install it (for example apt-get install git)", file=sys.stderr)
        return 2
    if args.work:
        work = Path(args.work).resolve()
    else:
        work = ROOT / "build" / "demo-run"
        if work.exists():
            shutil.rmtree(work)
    work.mkdir(parents=True)
    started = time.monotonic()

    remote_root = make_remote(work, SAMPLE, REPO_NAME)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("GIT_", "VELMORA_")) and "proxy" not in k.lower()}
    env.update(insteadof_env(remote_root))
    subprocess.run(["git", "ls-remote", "--exit-code", CODE_HOST + REPO_NAME], env=env, check=True,
                   stdout=subprocess.DEVNULL, timeout=60)
    print(f"[demo] {CODE_HOST}{REPO_NAME} -> {remote_root / (REPO_NAME + '.git')}")

    state = work / "backend"
    state.mkdir()
    backend = subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "--serve-backend", str(state)],
                               env={**os.environ, "PYTHONUNBUFFERED": "1"}, stdout=subprocess.DEVNULL,
                               stderr=open(work / "backend.log", "wb"))
    agent = None
    log_path = work / "agent.log"
    result_path = state / "result.json"
    try:
        url = _wait_for(state / "url", backend, 30)
        if url is None:
            print(f"[demo] the backend did not start (see {work / 'backend.log'})", file=sys.stderr)
            return 1
        env.update({
            "VELMORA_SAAS_BACKEND_URL": url,
            "VELMORA_RUNNER_ID": str(RUNNER_ID),
            "VELMORA_RUNNER_TOKEN": TOKEN,
            "VELMORA_RUNNER_WORKDIR": str(work / "jobs"),
            "VELMORA_RUNNER_POLL_SECONDS": "0.2",
            "PIP_NO_INDEX": "1",
            "PYTHONUNBUFFERED": "1",
        })
        print(f"[demo] backend on {url} (pid {backend.pid}); runner agent starting (output in {log_path})")
        with open(log_path, "wb") as log:
            agent = subprocess.Popen([sys.executable, "-m", "velmora_saas.runner.agent"], env=env, cwd=work,
                                     stdout=log, stderr=subprocess.STDOUT)
        print(f"[demo] runner agent pid {agent.pid}; waiting up to {args.timeout:.0f} s for the result")
        _wait_for(result_path, agent, args.timeout)
    finally:
        for proc, sig in ((agent, signal.SIGINT), (backend, signal.SIGTERM)):
            if proc is not None:
                stop(proc, sig)
    if agent is not None:
        for line in sandbox_lines(log_path):
            print(f"[demo] {line}")
    if not result_path.is_file():
        print(f"[demo] no result was posted (see {log_path})", file=sys.stderr)
        return 1
    result = json.loads(result_path.read_text("utf-8"))
    print("[demo] result posted after %.1f s" % (time.monotonic() - started))
    for line in summarise(result):
        print("[demo] " + line)

    results = sorted((work / "jobs" / JOB["job_id"] / "results").glob("results_*"))
    if not results:
        print("[demo] no results folder", file=sys.stderr)
        return 1
    from tools.report.summarypage import summarypage

    summarypage(results[-1])
    report = results[-1] / "report.html"
    rebuilt = work / "jobs" / JOB["job_id"] / "rebuilt" / results[-1].name / "repo"
    print(f"[demo] rebuilt repository: {rebuilt}")
    print(f"[demo] report: {report}")
    return 0 if result.get("status") == "complete" and report.is_file() else 1


if __name__ == "__main__":
    import velmora_saas  # noqa: F401  (puts the package folder on the module search path)

    sys.exit(main())

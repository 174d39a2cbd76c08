"""Runs the main job end to end on this machine, offline.

    python scripts/demo_job.py [--timeout SECONDS] [--keep-going]

1. makes a bare git repository from the sample repository
   tests/fixtures/pipeline_repo and maps the code host's URL prefix to it
   with git's insteadOf (GIT_CONFIG_COUNT), checked with git ls-remote;
2. starts a backend on 127.0.0.1 with one job (unit tests enabled) and
   scripted LLM answers (rewrites, feedback, explanations, edge cases);
3. starts the runner agent as a child (PIP_NO_INDEX=1, so pip never
   reaches the network) and waits, bounded, for the posted result;
4. stops both, prints a summary, writes the HTML report of the run and
   prints the path of report.html.

Everything is written under build/demo-run/ (emptied at each run).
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


def stop(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGINT)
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
    args = parser.parse_args(argv)

    if shutil.which("git") is None:
        print("git is needed: install it (for example apt-get install git)", file=sys.stderr)
        return 2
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

    with FakeBackend(runner_id=RUNNER_ID) as backend:
        script_pricing_llm(backend)
        backend.queue_job(dict(JOB))
        env.update({
            "VELMORA_SAAS_BACKEND_URL": backend.url,
            "VELMORA_RUNNER_ID": str(RUNNER_ID),
            "VELMORA_RUNNER_TOKEN": TOKEN,
            "VELMORA_RUNNER_WORKDIR": str(work / "jobs"),
            "VELMORA_RUNNER_POLL_SECONDS": "0.2",
            "PIP_NO_INDEX": "1",
            "PYTHONUNBUFFERED": "1",
        })
        log_path = work / "agent.log"
        print(f"[demo] backend on {backend.url}; runner agent started (output in {log_path})")
        with open(log_path, "wb") as log:
            agent = subprocess.Popen([sys.executable, "-m", "velmora_saas.runner.agent"], env=env, cwd=work,
                                     stdout=log, stderr=subprocess.STDOUT)
            try:
                deadline = time.monotonic() + args.timeout
                while not backend.result_posts() and time.monotonic() < deadline and agent.poll() is None:
                    time.sleep(0.2)
            finally:
                stop(agent)
        posts = backend.result_posts()
    if not posts:
        print(f"[demo] no result was posted (see {log_path})", file=sys.stderr)
        return 1
    body = json.loads(posts[0].body)
    result = body.get("result", body) if isinstance(body, dict) else {}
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

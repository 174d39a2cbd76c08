"""A whole job with one worker and with the default number, side by side in one run.

Each job runs through a runner agent child over a loopback backend whose LLM
answers at once, once with ``VELMORA_RUNNER_WORKERS=1`` (the groups one after
another in the runner) and once with the default (or ``--workers``):

- a generated repository: ``--functions`` modules (20), each with one target
  function and one entry script that spends about ``--script-ms`` (300) of
  CPU time on a fixed amount of work before calling it; so 20 collection
  groups, 20 test-generation groups and 20 rewrite-and-validation groups.
  Every rewrite is shorter and behaves the same, so each is accepted after
  its re-runs;
- a skewed repository: the same with ``--skewed-functions`` modules (40), the
  last ``--slow`` (3) of which have entry scripts that take ``--skew`` (10)
  times as long; so 20 groups of two functions each in every later step,
  dealt by the collection's run times;
- the demo job: tests/fixtures/pipeline_repo with its scripted answers.

Printed per run: the time of each step (from the runner's "[pipeline] Step"
lines as they arrive), the whole job, and the peak resident memory of the
runner alone, of its largest worker, and of the runner with all its
descendants together (sampled every 100 ms); then the ratios of one worker to
the default, and the entry-script runs of validation (the "[timeout]" line
each one prints as it starts; an answer identical to the original takes over
the original's re-run, prints one "[reused]" line and counts none). The
backend runs in a process of its own, so that answering the workers' requests
and measuring do not slow each other. The timing spread: per function, the
candidate's time over the original's as validation measured them, for both
runs, to show that timed runs keep their conditions when workers run side by
side. The machine's load average is printed first and last, with how much
slower an entry script's work runs when as many run at once as there are
workers (the other load of the machine shows there), and beside the closing
lines: execute2 with the default workers over (its one-worker time / workers)
for the even and the skewed repository (goal: at most 1.5), and execute2 with
one worker, which is the sum of its groups' times.

    python bench/job_bench.py [--workers N] [--functions 20] [--skewed-functions 40] [--slow 3]
                              [--skew 10] [--script-ms 300 | --turns N] [--skip-demo] [--skip-skewed]
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Optional

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fakes.backend import FakeBackend  # noqa: E402
from fakes.local_remote import insteadof_env, make_remote  # noqa: E402
from fakes.loopback_http import Reply  # noqa: E402
from fakes.pricing_llm import script_pricing_llm  # noqa: E402

RUNNER_ID = 7
STEPS = ("clone", "metadata", "execute1", "build_tests", "execute2", "rebuild")
WORK_LOOP = "acc = 7\nfor i in range({n}):\n    acc = (acc * 31 + i) % 1000003\n"


def calibrate(ms: float) -> int:
    """Loop turns that take ``ms`` milliseconds in a fresh interpreter on an idle core."""
    n = 2_000_000
    code = WORK_LOOP.format(n=n) + "\n"
    out = subprocess.run([sys.executable, "-c", "import time\nt = time.process_time()\n" + code +
                          "print(time.process_time() - t)"], capture_output=True, text=True, check=True)
    seconds = float(out.stdout.strip())
    return max(1000, int(n * (ms / 1000.0) / seconds))


def side_by_side(turns: int, count: int) -> str:
    """Wall time of one entry script's work alone and of ``count`` of them at once: how much
    slower the machine runs work side by side just now (other load, shared cores)."""
    code = "import time\nt = time.perf_counter()\n" + WORK_LOOP.format(n=turns) + "print(time.perf_counter() - t)"

    def run(k):
        procs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True) for _ in range(k)]
        return [float(proc.communicate()[0]) for proc in procs]

    alone = run(1)[0]
    together = statistics.median(run(count))
    return f"one entry script's work alone {alone:.2f}s, {count} at once {together:.2f}s each ({together / alone:.2f}x)"


def generate_repo(folder: Path, functions: int, turns: int, slow: int = 0, skew: float = 1.0) -> Path:
    """``functions`` modules with a target and an entry script each; the last ``slow``
    scripts do ``skew`` times the work."""
    pkg = folder / "pkg"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    for k in range(functions):
        n = int(turns * skew) if k >= functions - slow else turns
        (pkg / f"mod_{k}.py").write_text(
            f"def f_{k}(values):\n"
            f"    total = 0\n"
            f"    for v in values:\n"
            f"        total = total + v * {k + 2}\n"
            f"    return total\n")
        (folder / f"run_{k}.py").write_text(
            f"from pkg.mod_{k} import f_{k}\n\n\n"
            f"if __name__ == '__main__':\n"
            + "".join("    " + line + "\n" for line in WORK_LOOP.format(n=n).splitlines())
            + f"    print(f_{k}(list(range(20000))), f_{k}(list(range(5000))), f_{k}([3, 4]), acc)\n")
    return folder


def script_generated_llm(backend: FakeBackend) -> None:
    def refactor(rec):
        lines = rec.json().get("func_lines") or []
        text = "\n".join(lines)
        m = re.search(r"def (f_\d+)\(values\):.*v \* (\d+)", text, re.S)
        if not m:
            return Reply.json({"lines": lines})
        return Reply.json({"lines": [f"def {m.group(1)}(values):", f"    return sum(v * {m.group(2)} for v in values)"]})

    def casesmith(rec):
        return Reply.json({"captured_io_test_code": "", "novel_edge_case_inputs": []})

    def explain(rec):
        return Reply.json({"lines": ["- Shorter code, same results."]})

    def feedback(rec):
        return Reply.json({"lines": rec.json().get("code_lines") or []})

    for suffix, handler in (("llm/refactor", refactor), ("llm/casesmith", casesmith),
                            ("llm/validate-explain", explain), ("llm/validate-feedback", feedback)):
        backend.add_route("POST", backend.runner_path(suffix), handler, first=True)


# ---- the backend, in a process of its own ----------------------------------------------------------


SCRIPTS = {"generated": script_generated_llm, "pricing": script_pricing_llm}


def serve_backend(state: Path, script: str) -> int:
    """The backend child: the job in ``state``/job.json, scripted LLM answers; writes its
    URL and the first posted result into ``state``. Kept out of the measuring process, so
    that neither slows the other."""
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    with FakeBackend(runner_id=RUNNER_ID) as backend:
        SCRIPTS[script](backend)
        backend.queue_job(json.loads((state / "job.json").read_text("utf-8")))
        (state / "url.tmp").write_text(backend.url, encoding="utf-8")
        os.replace(state / "url.tmp", state / "url")
        while not stopping:
            posts = backend.result_posts()
            if posts and not (state / "result.json").exists():
                (state / "result.tmp").write_bytes(posts[0].body)
                os.replace(state / "result.tmp", state / "result.json")
            time.sleep(0.02)
    return 0


# ---- memory ---------------------------------------------------------------------------------------


def _rss_kib(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def _descendants(root: int) -> list:
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            out.append(child)
            todo.append(child)
    return out


def _is_worker(pid: int) -> bool:
    """A worker process (not the keeper that watches over it, a fork with the same command line)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f, open(f"/proc/{pid}/comm") as c:
            return b"pipeline._worker_main" in f.read() and c.read().strip() != "velmora-keeper"
    except OSError:
        return False


class MemorySampler(threading.Thread):
    def __init__(self, pid: int):
        super().__init__(daemon=True)
        self.pid = pid
        self.runner = self.worker = self.total = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            runner = _rss_kib(self.pid)
            total = runner
            for pid in _descendants(self.pid):
                rss = _rss_kib(pid)
                total += rss
                if _is_worker(pid):
                    self.worker = max(self.worker, rss)
            self.runner = max(self.runner, runner)
            self.total = max(self.total, total)
            self.done.wait(0.1)


# ---- one job ----------------------------------------------------------------------------------------


def run_job(work: Path, sample: Path, name: str, script: str, workers: str, timeout: float) -> dict:
    work.mkdir(parents=True)
    remote_root = make_remote(work, sample, name)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("GIT_", "VELMORA_")) and "proxy" not in k.lower()}
    env.update(insteadof_env(remote_root))
    job = {"job_id": "bench", "runner_job_id": 1, "repo_full_name": name, "branch": "main", "objective": "loc",
           "unit_tests_enabled": True, "collect_timeout_s": 120.0}
    state = work / "backend"
    state.mkdir()
    (state / "job.json").write_text(json.dumps(job), encoding="utf-8")
    backend = subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "--serve-backend", str(state),
                                "--script", script], stdout=subprocess.DEVNULL,
                               stderr=open(work / "backend.log", "wb"))
    marks = {}
    reruns = [0]
    posts = []
    try:
        end = time.monotonic() + 60
        while not (state / "url").is_file() and time.monotonic() < end and backend.poll() is None:
            time.sleep(0.02)
        env.update({"VELMORA_SAAS_BACKEND_URL": (state / "url").read_text("utf-8"),
                    "VELMORA_RUNNER_ID": str(RUNNER_ID),
                    "VELMORA_RUNNER_TOKEN": "bench-token", "VELMORA_RUNNER_WORKDIR": str(work / "jobs"),
                    "VELMORA_RUNNER_POLL_SECONDS": "0.05", "PIP_NO_INDEX": "1", "PYTHONUNBUFFERED": "1"})
        if workers:
            env["VELMORA_RUNNER_WORKERS"] = workers
        log = open(work / "agent.log", "wb")
        proc = subprocess.Popen([sys.executable, "-m", "velmora_saas.runner.agent"], env=env, cwd=work,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        sampler = MemorySampler(proc.pid)
        sampler.start()

        def read():
            step = None
            for line in proc.stdout:
                now = time.monotonic()
                log.write(line)
                text = line.decode("utf-8", "replace")
                m = re.match(r"\[pipeline\] (Step (\w+)|Done)", text)
                if m:
                    step = m.group(2) or "done"
                    marks[step] = now
                elif step == "execute2" and re.match(r"\s*\[timeout\] ", text):
                    reruns[0] += 1  # one line per entry-script run of validation that really starts

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        result = state / "result.json"
        end = time.monotonic() + timeout
        while not result.is_file() and time.monotonic() < end and proc.poll() is None:
            time.sleep(0.02)
        sampler.done.set()
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGINT)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        reader.join(5)
        log.close()
        if result.is_file():
            posts = [json.loads(result.read_text("utf-8"))]
    finally:
        if backend.poll() is None:
            backend.terminate()
        try:
            backend.wait(timeout=20)
        except subprocess.TimeoutExpired:
            backend.kill()
            backend.wait()
    if not posts or posts[0].get("status") != "complete":
        raise SystemExit(f"the job did not complete (see {work / 'agent.log'}): "
                         f"{posts[0].get('error') if posts else 'no result'}")
    steps = {}
    order = [s for s in STEPS if s in marks] + ["done"]
    for a, b in zip(order, order[1:]):
        steps[a] = marks[b] - marks[a]
    spread = {}
    for entry in posts[0]["validation_results"]:
        for fq, rec in entry["content"].items():
            last = (rec.get("attempts") or [{}])[-1]
            orig = (rec.get("original") or {}).get("avg_execution_time_ms")
            new = last.get("avg_execution_time_ms")
            # Times of a few hundredths of a millisecond are mostly rounding: left out.
            if isinstance(orig, (int, float)) and isinstance(new, (int, float)) and min(orig, new) >= 0.05:
                spread[fq] = new / orig
    return {"steps": steps, "total": marks["done"] - marks[order[0]], "runner_kib": sampler.runner,
            "worker_kib": sampler.worker, "total_kib": sampler.total, "spread": spread, "reruns": reruns[0],
            "verdicts": sorted((fq, (rec.get("attempts") or [{}])[-1].get("condition"))
                               for e in posts[0]["validation_results"] for fq, rec in e["content"].items())}


def report(title: str, one: dict, many: dict, workers: int) -> Optional[float]:
    """Prints the side-by-side table; returns execute2's ratio to the ideal when both runs have it."""
    print(f"\n== {title}: 1 worker vs {workers} workers ==")
    print(f"{'step':<12} {'1 worker':>10} {f'{workers} workers':>12} {'ratio':>7}")
    for step in STEPS:
        if step in one["steps"]:
            a, b = one["steps"][step], many["steps"].get(step, float("nan"))
            print(f"{step:<12} {a:>9.2f}s {b:>11.2f}s {a / b if b else float('nan'):>6.2f}x")
    print(f"{'whole job':<12} {one['total']:>9.2f}s {many['total']:>11.2f}s {one['total'] / many['total']:>6.2f}x")
    balance = None
    if "execute2" in one["steps"] and "execute2" in many["steps"]:
        ideal = one["steps"]["execute2"] / workers
        balance = many["steps"]["execute2"] / ideal
        print(f"execute2 with {workers} workers / (its 1-worker time / {workers}): {balance:.2f} (goal: at most 1.5)")
        print(f"entry-script runs of validation: {one['reruns']} with 1 worker, {many['reruns']} with {workers}")
    print(f"peak memory: runner {one['runner_kib'] / 1024:.0f} MiB vs {many['runner_kib'] / 1024:.0f} MiB; "
          f"largest worker - vs {many['worker_kib'] / 1024:.0f} MiB; runner with all its processes "
          f"{one['total_kib'] / 1024:.0f} MiB vs {many['total_kib'] / 1024:.0f} MiB")
    for label, run in (("1 worker", one), (f"{workers} workers", many)):
        ratios = sorted(run["spread"].values())
        if len(ratios) >= 2:
            med = statistics.median(ratios)
            q1, _, q3 = statistics.quantiles(ratios, n=4)
            near = sum(abs(r / med - 1) <= 0.25 for r in ratios)
            print(f"timing spread ({label}): candidate/original per function: median {med:.2f}, "
                  f"quartiles {q1:.2f}..{q3:.2f}, range {ratios[0]:.2f}..{ratios[-1]:.2f}; "
                  f"{near}/{len(ratios)} within 25% of the median")
    print("verdicts identical:", one["verdicts"] == many["verdicts"])
    return balance


def main(argv=None) -> int:
    cores = len(os.sched_getaffinity(0))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=0, help="workers of the second run (default: the cores, "
                                                              f"here {cores})")
    parser.add_argument("--functions", type=int, default=20)
    parser.add_argument("--skewed-functions", type=int, default=40)
    parser.add_argument("--slow", type=int, default=3, help="functions of the skewed repository with slow scripts")
    parser.add_argument("--skew", type=float, default=10.0, help="how many times longer their scripts take")
    parser.add_argument("--skip-skewed", action="store_true")
    parser.add_argument("--script-ms", type=float, default=300.0)
    parser.add_argument("--turns", type=int, default=0,
                        help="loop turns per entry script in place of --script-ms (the same work in two runs)")
    parser.add_argument("--timeout", type=float, default=900.0)
    parser.add_argument("--skip-demo", action="store_true")
    parser.add_argument("--serve-backend", metavar="FOLDER", help=argparse.SUPPRESS)
    parser.add_argument("--script", choices=sorted(SCRIPTS), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.serve_backend:
        return serve_backend(Path(args.serve_backend), args.script)
    if shutil.which("git") is None:
        print("git is needed", file=sys.stderr)
        return 2
    workers = args.workers or cores
    second = str(args.workers) if args.workers else ""
    print(f"cores this process may use: {cores}; load average at start: {os.getloadavg()}")
    if args.turns > 0:
        turns = args.turns
        print(f"{turns} loop turns per entry script")
    else:
        turns = calibrate(args.script_ms)
        print(f"{turns} loop turns per entry script (about {args.script_ms:.0f} ms on an idle core)")
    print(side_by_side(turns, workers))
    with tempfile.TemporaryDirectory(prefix="job_bench_") as tmp:
        tmp = Path(tmp)
        sample = generate_repo(tmp / "generated", args.functions, turns)
        jobs = [("even", f"generated repository ({args.functions} functions and entry scripts)", sample,
                 "acme/generated", "generated")]
        if not args.skip_skewed:
            skewed = generate_repo(tmp / "skewed", args.skewed_functions, turns, args.slow, args.skew)
            jobs.append(("skewed", f"skewed repository ({args.skewed_functions} functions, the last {args.slow} "
                                   f"with entry scripts {args.skew:g} times as long)", skewed, "acme/skewed",
                         "generated"))
        if not args.skip_demo:
            jobs.append(("demo", "demo job", ROOT / "tests" / "fixtures" / "pipeline_repo", "acme/pricing", "pricing"))
        closing = []
        for k, (key, title, repo, name, script) in enumerate(jobs):
            one = run_job(tmp / f"run{k}_one", repo, name, script, "1", args.timeout)
            many = run_job(tmp / f"run{k}_many", repo, name, script, second, args.timeout)
            balance = report(title, one, many, workers)
            if key != "demo" and balance is not None:
                closing.append(f"{key}: execute2 {balance:.2f} of the ideal with {workers} workers; "
                               f"with 1 worker {one['steps']['execute2']:.1f}s and {one['reruns']} entry-script runs")
    print(f"\nload average at the end: {os.getloadavg()}; {side_by_side(turns, workers)}")
    for line in closing:
        print(line)
    return 0


if __name__ == "__main__":
    import velmora_saas  # noqa: F401  (puts the package folder on the module search path)

    sys.exit(main())

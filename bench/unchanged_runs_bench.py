"""Validation of a job whose entry scripts print varying output and take a few seconds
each, now and with the package of another tree (--before: a worktree of the commit to
compare with, built by its own scripts/test), side by side in one run.

The made-up job: --functions target functions (each its own group of validation), every
one called by each of four entry scripts that sleep --sleep seconds and print what no two
runs share: a time and a uuid, lines from threads in the order they come, a varying
number of lines, and a pytest file run with --durations (its pytest.ini). Every rewrite
is correct. Printed per side and run: the whole job's wall time, the validation step's
(from the runner's "Step" lines as they arrive) and the unchanged code's further runs of
the scripts (the runner's "one more run of the unchanged code" lines); then the ratios
now/before. Before, each group makes its own further runs of a script; now, the job
makes them once and later groups read them back.

    python bench/unchanged_runs_bench.py --before /work/wt/base-reruns [--functions 6] [--workers 1] [--repeat 1]
"""

import argparse
import os
import re
import sys
import tempfile
import threading
import time
from pathlib import Path

PROJECT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(PROJECT / "tests"))
from fakes.backend import Reply  # noqa: E402
from mainjob.job_support import job_record, run_job_child, sample_repo  # noqa: E402

FURTHER_RUN = "one more run of the unchanged code"


def files(functions: int, sleep: float) -> dict:
    lib = "".join(f"def work{i}(n):\n    out = 0\n    for _ in range(n):\n        out += {i + 1}\n    return out\n\n\n"
                  for i in range(functions))
    calls = "\n".join(f"    print('work{i}', work{i}({i + 2}))" for i in range(functions))
    head = ("import random, threading, time, uuid\nfrom lib import " + ", ".join(f"work{i}" for i in range(functions))
            + "\n\nif __name__ == '__main__':\n" + f"    time.sleep({sleep})\n" + calls + "\n")
    out = {"lib.py": lib}
    out["stamped.py"] = head + "    print('request', uuid.uuid4(), 'at', time.time())\n"
    out["threads.py"] = head + (
        "    ts = [threading.Thread(target=print, args=('thread', k, 'done')) for k in range(6)]\n"
        "    [t.start() for t in ts]\n    [t.join() for t in ts]\n")
    out["counted.py"] = head + "    for k in range(random.randint(3, 9)):\n        print('line', k)\n"
    out["test_report.py"] = ("import time\nfrom lib import " + ", ".join(f"work{i}" for i in range(functions)) +
                             "\n\n\ndef test_works():\n" + f"    time.sleep({sleep})\n" +
                             "".join(f"    assert work{i}({i + 2}) == {(i + 1) * (i + 2)}\n" for i in range(functions)))
    out["pytest.ini"] = "[pytest]\naddopts = --durations=0 -vv\n"
    return out


def answering(functions: int):
    answers = {f"def work{i}(n):": [f"def work{i}(n):", f"    return {i + 1} * n"] for i in range(functions)}

    def script(backend):
        def answer(lines):
            key = lines[0].strip()
            return list(answers[key]) if key in answers else lines

        backend.refactor_with(answer)
        backend.add_route("POST", backend.runner_path("llm/validate-feedback"),
                          lambda rec: Reply.json({"lines": answer(rec.json()["code_lines"])}), first=True)
    return script


class StepWatch(threading.Thread):
    """Notes when each "Step <name>" line first shows in the runner's output file."""

    def __init__(self, path: Path):
        super().__init__(daemon=True)
        self.path, self.seen, self.done = path, {}, threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                text = self.path.read_text("utf-8", "replace")
            except OSError:
                text = ""
            now = time.monotonic()
            for name in re.findall(r"Step (\w+)", text):
                self.seen.setdefault(name, now)
            if "Done" in text:
                self.seen.setdefault("done", now)
            self.done.wait(0.1)


def one_job(tmp: Path, repo: Path, python: str, workers: str, tag: str) -> dict:
    place = tmp / tag
    place.mkdir()
    watch = StepWatch(place / "agent.out")
    watch.start()
    start = time.monotonic()
    try:
        run = run_job_child(place, {"acme/made": repo}, [job_record("job-made", repo="acme/made", max_retries=0)],
                            script=answering(args.functions), timeout=1800, python=python,
                            env={"VELMORA_RUNNER_WORKERS": workers})
    finally:
        watch.done.set()
        watch.join()
    whole = time.monotonic() - start
    seen = watch.seen
    validation = seen["rebuild"] - seen["execute2"] if "rebuild" in seen and "execute2" in seen else None
    [result] = run.results
    accepted = sum(1 for entry in result.get("validation_results") or () for rec in entry["content"].values()
                   for a in rec["attempts"] if a["condition"] == "accepted")
    return {"whole": whole, "further": run.stdout.count(FURTHER_RUN), "accepted": accepted,
            "status": result["status"], "validation": validation}


def main(argv=None) -> int:
    global args
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="a worktree of the commit to compare with, built")
    parser.add_argument("--functions", type=int, default=6)
    parser.add_argument("--sleep", type=float, default=3.0)
    parser.add_argument("--workers", default="1")
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args(argv)
    before_python = str(Path(args.before) / ".venv-test" / "bin" / "python")
    now_python = str(PROJECT / ".venv-test" / "bin" / "python")
    print(f"{args.functions} functions, 4 entry scripts sleeping {args.sleep} s each, {args.workers} worker(s); "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    with tempfile.TemporaryDirectory(prefix="unchanged_runs_bench_") as tmp:
        tmp = Path(tmp)
        repo = sample_repo(tmp, "made", files(args.functions, args.sleep))
        ratios = []  # job time now/before, per run
        for r in range(args.repeat):
            got = {}
            for side, python in (("before", before_python), ("now", now_python)):
                got[side] = one_job(tmp, repo, python, args.workers, f"{side}-{r}")
                g = got[side]
                shown = "?" if g["validation"] is None else f"{g['validation']:7.1f}"
                print(f"  run {r + 1} {side:6} job {g['whole']:7.1f} s  validation {shown} s  further runs of the unchanged code "
                      f"{g['further']:3d}  accepted {g['accepted']}/{args.functions}  {g['status']}", flush=True)
            ratios.append(got["now"]["whole"] / got["before"]["whole"])
            v = [got[side]["validation"] for side in ("now", "before")]
            vr = f"{v[0] / v[1]:.3f}x" if None not in v else "?"
            print(f"  run {r + 1}: job time now/before {ratios[-1]:.3f}x, validation now/before {vr}, further runs "
                  f"{got['now']['further']} now against {got['before']['further']} before", flush=True)
    print(f"load {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

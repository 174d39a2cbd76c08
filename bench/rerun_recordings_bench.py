"""Peak memory of a whole job whose validation re-runs swell their recordings.

One generated repository: a package with one target function and ``--scripts``
(4) entry scripts that call it. At the exit of every validation re-run (never
in the collection), each script rewrites its own recording, four ways, each a
job of its own, side by side in one run:

- plain: the recording stays as the recorder wrote it (the baseline);
- padded: a function of its own is added, grown to ``--mb`` (20) MB of nested
  lists, which an indented copy would multiply; the re-run's recordings
  together pass the re-run's budget (32 MiB) as read, so each run is rejected
  with a line, and the function is not rewritten;
- nested: the target function itself gets ``--nested-mb`` (6) MB of extra
  cases of nested lists: within the budget as read, past it as merged
  (indented), so each run is rejected;
- wide: the target function gets ``--wide-mb`` (3) MB of extra cases whose
  inputs and outputs hold many small members: within the budget both ways,
  so they are merged, compared and kept in the attempt records and in
  validation's recording.

Each job runs through a runner agent child over a loopback backend whose LLM
answers at once (bench/job_bench.py's), with ``VELMORA_RUNNER_WORKERS=1`` and
with 2. Printed per job: the peak resident memory (VmHWM) of the runner and of
its largest worker, the job's time, and the ratios to the plain job.

    python bench/rerun_recordings_bench.py [--scripts 4] [--mb 20] [--nested-mb 6] [--wide-mb 3]
"""

import argparse
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT))

import job_bench  # noqa: E402

GROWER = """\
import atexit, json, os, sys

from pkg.mod_0 import f_0

HOW, SIZE = {how!r}, {size}


def grow():
    args = getattr(sys.modules["__main__"], "d", None)  # a recording child's arguments
    if HOW == "plain" or not (isinstance(args, dict) and "output_file" in args):
        return
    own = args["output_file"]
    if os.path.basename(own).startswith("_tmp_entry_") or not os.path.isfile(own):
        return  # a collection's recording
    with open(own, encoding="utf-8") as f:
        doc = json.load(f)
    if HOW == "wide":
        members = ", ".join('"m%d": 0' % i for i in range(200))
        case = '{{"Input": {{%s}}, "Output": {{%s}}}}' % (members, members)
    else:
        nested = "[" * 60 + "]" * 60
        case = '{{"Output": {{"return_0": %s}}}}' % nested
    count = SIZE // (len(case) + 12)
    if HOW == "padded":
        cases = ", ".join('"%d": %s' % (i, case) for i in range(1, count + 1))
        text = json.dumps(doc)[:-1] + ', "pad.mod.grown": {{"types": {{}}, "test": {{' + cases + '}}}}}}'
    else:
        entry = doc["pkg.mod_0.f_0"]
        first = len(entry["test"]) + 1
        extra = ", ".join('"%d": %s' % (i, case) for i in range(first, first + count))
        doc["pkg.mod_0.f_0"] = "@@"
        text = json.dumps(doc).replace('"@@"', json.dumps(entry)[:-2] + ", " + extra + "}}}}")
    with open(own, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    print(f_0(list(range(50))), f_0([{n}, 2]))
    atexit.register(grow)
"""


def generate(folder: Path, scripts: int, how: str, size: int) -> Path:
    job_bench.generate_repo(folder, 1, 1000)
    for path in folder.glob("run_*.py"):
        path.unlink()
    for n in range(scripts):
        (folder / f"run_{n}.py").write_text(GROWER.format(how=how, size=size, n=n))
    return folder


def hwm_kib(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scripts", type=int, default=4)
    parser.add_argument("--mb", type=float, default=20.0, help="size of each padded recording (MB)")
    parser.add_argument("--nested-mb", type=float, default=6.0, help="nested extra cases per recording (MB)")
    parser.add_argument("--wide-mb", type=float, default=3.0, help="wide extra cases per recording (MB)")
    parser.add_argument("--timeout", type=float, default=900.0)
    args = parser.parse_args(argv)
    # The sampler of job_bench reads each process's peak (VmHWM) instead of its present size.
    job_bench._rss_kib = hwm_kib
    kinds = [("plain", 0), ("padded", int(args.mb * 1e6)), ("nested", int(args.nested_mb * 1e6)),
             ("wide", int(args.wide_mb * 1e6))]
    rows = []
    with tempfile.TemporaryDirectory(prefix="rerun_recordings_bench_") as tmp:
        tmp = Path(tmp)
        for k, (how, size) in enumerate(kinds):
            repo = generate(tmp / f"repo{k}", args.scripts, how, size)
            for workers in ("1", "2"):
                start = time.monotonic()
                run = job_bench.run_job(tmp / f"run{k}_{workers}", repo, "acme/generated", "generated", workers,
                                        args.timeout)
                rows.append((how, workers, run["runner_kib"], run["worker_kib"], time.monotonic() - start,
                             run["verdicts"]))
    plain = {w: (r, t) for how, w, r, _wk, t, _v in rows if how == "plain"}
    print(f"{args.scripts} entry scripts; padded: {args.mb:g} MB per recording; extra cases per recording: "
          f"nested {args.nested_mb:g} MB, wide {args.wide_mb:g} MB")
    print(f"{'job':<10} {'workers':>7} {'runner peak':>12} {'worker peak':>12} {'time':>8} "
          f"{'runner / plain':>15} {'time / plain':>13}  verdicts")
    for how, workers, runner, worker, seconds, verdicts in rows:
        base_runner, base_time = plain[workers]
        print(f"{how:<10} {workers:>7} {runner / 1024:>9.0f} MiB {worker / 1024:>9.0f} MiB {seconds:>7.1f}s "
              f"{runner / base_runner:>14.2f}x {seconds / base_time:>12.2f}x  "
              f"{', '.join(f'{fq}: {v}' for fq, v in verdicts)}")
    return 0


if __name__ == "__main__":
    import velmora_saas  # noqa: F401  (puts the package folder on the module search path)

    sys.exit(main())

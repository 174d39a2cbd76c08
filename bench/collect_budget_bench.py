"""Peak memory of a worker and of the runner over a job's collection recordings, at the job's budget.

A job's collection recordings share one budget (``tools.local.jobs._COLLECT_JOB_BUDGET``,
64 MiB as they stand in the groups' merged documents). Each measurement runs in
a fresh interpreter and prints its peak resident memory over its size just
before the measured step (VmHWM after the step, the peak reset first, minus
VmRSS before it), in MiB and as a multiple of the budget:

- the collect step of one group, as a worker (or the runner, with one worker)
  runs it: ``--scripts`` (4) entry scripts whose recordings take ``--mb`` (24)
  MB each, written compact as customer code may write them (the collection
  run is replaced by a hard link of the generated recording, as in
  bench/orchestrator_merge_bench.py), in several shapes: long strings (the
  common case); a flat list of zeros and an object of many short keys (the
  most values per byte); a list of long integers (as many values as the
  bound lets through). Each recording is read with what is left of the
  budget as its bound and parsed only while its values fit in it; the
  recordings past it fail their scripts. Beside it, the shared reader
  without that bound over the first recording
  (``get_functions_with_test_data``): what a recording costs unchecked;
- the runner's part of the collection (``pipeline._Run.execute1`` with its
  groups replaced by ``--groups`` (4) group documents generated at the
  budget, laid out as the collect step writes them): the cross-group merge,
  the merged document written, parsed with json.loads and read again for
  the targets. Shapes: long strings; cases of many short keys with ``{}``
  values; lists of ``{}``; lists of floats; a ``"types"`` of many short keys
  with ``{}`` values, the shallowest place a recording reaches and so the
  costliest for json.loads per byte.

    python bench/collect_budget_bench.py [--scripts 4] [--mb 24] [--groups 4]
"""

import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

MIB = 1 << 20

COMMON = r'''
import json, os, pathlib, sys
import velmora_saas

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

def start():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from the present size
    return status("VmRSS:")
'''

COLLECT = COMMON + r'''
import importlib.util
from tools.local import jobs

root = pathlib.Path(sys.argv[1])
recordings = sorted((root / "recordings").glob("script_*.json"))
clients = [str(root / "repo" / (p.stem + ".py")) for p in recordings]
if sys.argv[2] == "unbounded":
    from tools.testing.collect import get_functions_with_test_data
    base = start()
    get_functions_with_test_data(str(recordings[0]))
    print(json.dumps({"peak": status("VmHWM:") - base}))
    raise SystemExit
docker = pathlib.Path(velmora_saas.PACKAGE_DIR) / "docker"
path = (list(docker.glob("orchestrator.*.pyd")) or list(docker.glob("orchestrator.*.so")))[0]
spec = importlib.util.spec_from_file_location("orchestrator", path)
orch = importlib.util.module_from_spec(spec)
spec.loader.exec_module(orch)

def run_collect_subprocess(script, *, output_file, **kw):
    os.link(recordings[clients.index(script)], output_file)
    return (False, 0, "")

orch.run_collect_subprocess = run_collect_subprocess
jobs._collect_budget(jobs._COLLECT_JOB_BUDGET)
lines = []
out = root / "out"
base = start()
import contextlib, io
with contextlib.redirect_stdout(io.StringIO()) as printed:
    orch.run_orchestrator(["collect"], clients, repo_dir=str(root / "repo"), out_dir=out, target_functions=None)
peak = status("VmHWM:") - base
failed = sum("passes the job's budget" in line for line in printed.getvalue().splitlines()
             if line.startswith("[collect] FAILED"))
print(json.dumps({"peak": peak, "failed": failed,
                  "merged": (out / "io_results" / "results.json").stat().st_size}))
'''

EXECUTE1 = COMMON + r'''
import shutil
from pipeline import PipelineConfig, _Run

root, groups = pathlib.Path(sys.argv[1]), int(sys.argv[2])
run = _Run(PipelineConfig(github_repo_url="", image_dir=root / "job", entry_script_groups=groups,
                          collect_timeout_s=60.0), lambda line: None)
run.workers = 1
run.metadata_step()

def groups_written(work, **kw):
    for g, item in enumerate(work):
        (item.out / "io_results").mkdir(parents=True, exist_ok=True)
        shutil.copyfile(root / "groups" / f"{g}.json", item.out / "io_results" / "results.json")

run._run_groups = groups_written
base = start()
run.execute1()
peak = status("VmHWM:") - base
merged = run.results / "collect_run" / "io_results" / "results.json"
print(json.dumps({"peak": peak, "merged": merged.stat().st_size}))
'''


def compact_recording(shape: str, size: int) -> str:
    """A recording of about ``size`` bytes as customer code may write it: one function, one case."""
    if shape == "strings":
        value = json.dumps({"x": "'" + "a" * size + "'"})
    elif shape == "zeros":
        value = json.dumps({"x": [0] * (size // 2)}, separators=(",", ":"))
    elif shape == "short keys":
        value = json.dumps({"%x" % i: 0 for i in range(size // 10)}, separators=(",", ":"))
    elif shape == "long integers":
        value = json.dumps({"x": [1234567890123456] * (size // 17)}, separators=(",", ":"))
    else:
        raise ValueError(shape)
    return '{"m.f": {"types": {}, "test": {"1": {"Input": %s, "Output": {"return_0": "1"}}}}}' % value


DIGITS = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"


def short_key(i: int) -> str:
    """The i-th of the shortest distinct keys."""
    out = DIGITS[i % 62]
    i //= 62
    while i:
        out += DIGITS[i % 62]
        i //= 62
    return out


def group_document(shape: str, size: int, g: int) -> str:
    """A group's merged document of about ``size`` bytes, laid out as the collect step writes it."""
    chunk = 1 << 20
    types = {}
    cases = {}
    n = max(1, size // chunk)
    for k in range(n):
        if shape == "strings":
            value = {"x": "'" + "a" * chunk + "'"}
        elif shape == "short keys":
            value = {short_key(i): {} for i in range(chunk // 18)}
        elif shape == "empty objects":
            value = {"x": [{}] * (chunk // 14)}
        elif shape == "floats":
            value = {"x": [i + 0.5 for i in range(chunk // 20)]}
        elif shape == "types keys":
            value = {}
            if k == 0:
                types = {short_key(i): {} for i in range(size // 17)}
        else:
            raise ValueError(shape)
        cases[str(k + 1)] = {"Input": value, "Output": {"return_0": "1"}, "entry_script": f"s{g}.py",
                             "entry_script_execution_time_ms": 1.5}
        if shape == "types keys":
            break
    cases["summed_entry_script_execution_time_ms"] = 1.5
    return json.dumps({f"m.f{g}": {"types": types, "test": cases}}, indent=2)


def run_child(code: str, *args) -> dict:
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(done.stderr[-3000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scripts", type=int, default=4)
    parser.add_argument("--mb", type=float, default=24.0, help="size of each recording in the collect step (MB)")
    parser.add_argument("--groups", type=int, default=4)
    args = parser.parse_args(argv)
    from tools.local import jobs

    budget = jobs._COLLECT_JOB_BUDGET
    print(f"job budget for collection recordings: {budget / MIB:g} MiB")
    print(f"\ncollect step of one group: {args.scripts} recordings of {args.mb:g} MB each")
    print(f"{'shape':<15} {'peak':>10} {'/ budget':>9} {'failed':>7} {'merged':>10} "
          f"{'unbounded read of one':>22} {'/ budget':>9}")
    for shape in ("strings", "zeros", "short keys", "long integers"):
        with tempfile.TemporaryDirectory(prefix="collect_budget_bench_") as tmp:
            root = Path(tmp)
            (root / "recordings").mkdir()
            (root / "repo").mkdir()
            for n in range(args.scripts):
                (root / "recordings" / f"script_{n}.json").write_text(
                    compact_recording(shape, int(args.mb * 1e6)), encoding="utf-8")
                (root / "repo" / f"script_{n}.py").write_text("")
            step = run_child(COLLECT, root, "step")
            unbounded = run_child(COLLECT, root, "unbounded")
        print(f"{shape:<15} {step['peak'] / MIB:>6.0f} MiB {step['peak'] / budget:>8.1f}x {step['failed']:>7} "
              f"{step['merged'] / MIB:>6.1f} MiB {unbounded['peak'] / MIB:>18.0f} MiB "
              f"{unbounded['peak'] / budget:>8.1f}x")

    print(f"\nthe runner's execute1 over {args.groups} group documents at the budget")
    print(f"{'shape':<15} {'merged':>10} {'peak':>10} {'/ budget':>9} {'/ merged':>9}")
    for shape in ("strings", "short keys", "empty objects", "floats", "types keys"):
        with tempfile.TemporaryDirectory(prefix="collect_budget_bench_") as tmp:
            root = Path(tmp)
            (root / "groups").mkdir()
            repo = root / "job" / "repo"
            repo.mkdir(parents=True)
            for g in range(args.groups):
                (repo / f"s{g}.py").write_text("if __name__ == \"__main__\":\n    print(1)\n")
                (root / "groups" / f"{g}.json").write_text(group_document(shape, budget // args.groups, g),
                                                            encoding="utf-8")
            got = run_child(EXECUTE1, root, args.groups)
        print(f"{shape:<15} {got['merged'] / MIB:>6.1f} MiB {got['peak'] / MIB:>6.0f} MiB "
              f"{got['peak'] / budget:>8.1f}x {got['peak'] / got['merged']:>8.1f}x")
    return 0


if __name__ == "__main__":
    import velmora_saas  # noqa: F401  (puts the package folder on the module search path)

    sys.exit(main())

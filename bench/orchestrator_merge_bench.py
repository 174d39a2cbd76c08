"""Benchmark of the orchestrator's collect step merge.

Recordings of four entry scripts (20 to 200 MB in all) are generated once.
The compiled orchestrator, loaded by path as the job executor loads it,
runs its collect step over them (its collection run is replaced by a hard
link of the generated recording into place, so the step's own work is what
is timed: reading each recording, merging, summing, writing results.json);
a straightforward Python merge (json.load, dicts, json.dumps(indent=2))
does the same in another fresh interpreter. Both outputs are checked to be
identical bytes; then the wall time and the peak resident memory of each
process are printed side by side with their ratios.

    python bench/orchestrator_merge_bench.py [--mb TOTAL_MB]
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile

# The generated values of the collect merge benchmark, so both merge the same
# kind of recording.
from collect_bench import compare_merges, value

SCRIPTS = 4

CHILD = r'''
import contextlib, hashlib, io, json, os, pathlib, sys, time
import velmora_saas

def peak_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

kind, root = sys.argv[1], pathlib.Path(sys.argv[2])
recordings = sorted((root / "recordings").glob("script_*.json"))
clients = [str(root / "repo" / (p.stem + ".py")) for p in recordings]
out = root / ("out_" + kind)
io_dir = out / "io_results"

if kind == "native":
    import importlib.util
    import tools.testing.validate as validate
    if not hasattr(validate, "validate_via_script"):
        validate.validate_via_script = None  # not needed by the collect step
    docker = pathlib.Path(velmora_saas.PACKAGE_DIR) / "docker"
    path = (list(docker.glob("orchestrator.*.pyd")) or list(docker.glob("orchestrator.*.so")))[0]
    spec = importlib.util.spec_from_file_location("orchestrator", path)
    orch = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(orch)

    def run_collect_subprocess(script, *, output_file, **kw):
        os.link(recordings[clients.index(script)], output_file)
        return (False, 0, "")

    class Adapter:
        def install_dependencies(self, packages):
            pass

    orch.run_collect_subprocess = run_collect_subprocess
    orch._adapter = Adapter()
    base = peak_kb()
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        orch.run_orchestrator(["collect"], clients, repo_dir=str(root / "repo"), out_dir=out, target_functions=[])
    elapsed = time.perf_counter() - start
else:
    base = peak_kb()
    start = time.perf_counter()
    io_dir.mkdir(parents=True, exist_ok=True)
    merged = {}
    for script, rec in zip(clients, recordings):
        with open(rec) as f:
            data = json.load(f)
        for fq, value in data.items():
            if not isinstance(value, dict):
                continue
            if fq not in merged:
                merged[fq] = {"types": value["types"], "test": {}}
            test = merged[fq]["test"]
            n = len(test) + 1
            for case in value["test"].values():
                case["entry_script"] = script
                test[str(n)] = case
                n += 1
    for fn in merged.values():
        first = {}
        for case in fn["test"].values():
            es = case.get("entry_script")
            if es and es not in first:
                first[es] = case.get("entry_script_execution_time_ms", 0)
        fn["test"]["summed_entry_script_execution_time_ms"] = round(sum(first.values()), 2)
    with open(io_dir / "results.json", "w") as f:
        f.write(json.dumps(merged, indent=2))
    elapsed = time.perf_counter() - start

data = (io_dir / "results.json").read_bytes()
print(json.dumps({"seconds": elapsed, "peak_kb": peak_kb(), "base_kb": base,
                  "sha256": hashlib.sha256(data).hexdigest(), "bytes": len(data)}))
'''




def make_recordings(root, total_mb):
    """Per-script recorded-IO documents as the recorder writes them."""
    rng = random.Random(7)
    names = [f"pkg.mod{i}.Class{i % 7}.func{j}" for i in range(60) for j in range(10)]
    target = total_mb * 1024 * 1024 // SCRIPTS
    os.makedirs(os.path.join(root, "recordings"))
    os.makedirs(os.path.join(root, "repo"))
    for s in range(SCRIPTS):
        script_ms = round(rng.uniform(100, 900), 2)
        doc, size = {"_entry_script_time_ms": script_ms}, 0
        while size < target:
            fq = rng.choice(names)
            entry = doc.setdefault(fq, {"types": {"Input data types": {"x": "list"},
                                                  "Output data types": {"return_0": "dict"}}, "test": {}})
            test = entry["test"]
            for _ in range(20):
                case = {"Input": {"x": value(rng), "y": value(rng)}, "Output": {"return_0": value(rng)},
                        "function_execution_time_ms": rng.uniform(0, 5),
                        "entry_script_execution_time_ms": script_ms,
                        "object_states": {"before": {"self": value(rng)}, "after": {"self": value(rng)}}}
                test[str(len(test) + 1)] = case
                size += len(json.dumps(case, indent=2)) + 10
        with open(os.path.join(root, "recordings", f"script_{s}.json"), "w") as f:
            json.dump(doc, f, indent=2)


def run(kind, root):
    out = subprocess.run([sys.executable, "-c", CHILD, kind, root], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mb", type=int, default=120, help="total size of the four recordings in MB (20 to 200)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as root:
        make_recordings(root, args.mb)
        size = sum(os.path.getsize(os.path.join(root, "recordings", n)) for n in os.listdir(os.path.join(root, "recordings")))
        print(f"collect merge: {SCRIPTS} recordings, {size / 1e6:.1f} MB")
        compare_merges(run("native", root), run("python", root), "results.json", "bytes", "MB")


if __name__ == "__main__":
    main()

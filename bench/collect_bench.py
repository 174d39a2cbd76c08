"""Benchmarks of the collection module: the recorded-IO merge and parallel child runs.

Merge: generated run groups (tens to hundreds of MB of recorded IO) are
merged by the native merge and by a straightforward Python merge
(json.load + json.dumps(indent=2)), each in a fresh interpreter, and the
wall time of the merge call and the peak resident memory of the process are
printed side by side, after checking that both produce the same text.

Children: four one-second collection runs, started from four threads at
once, against one such run alone: with the wait done outside the global
interpreter lock the four finish in about the time of one.

    python bench/collect_bench.py [--mb TOTAL_MB] [--groups N]
"""

import argparse
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

SUMMED = "summed_entry_script_execution_time_ms"
REFERENCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "testing")

CHILD = r'''
import hashlib, json, pathlib, sys, time
import velmora_saas

REFERENCE_DIR = sys.argv.pop(1)

def peak_kb():
    # The high-water mark of this process's own memory (ru_maxrss would
    # include the parent's at the time of the fork).
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

kind, dirs = sys.argv[1], [pathlib.Path(p) for p in sys.argv[2:]]
base = peak_kb()
if kind == "native":
    from tools.testing.collect import merge_collect_results
    start = time.perf_counter()
    text = merge_collect_results(dirs, lambda line: None)
else:
    # The same straightforward merge the tests compare against.
    sys.path.insert(0, REFERENCE_DIR)
    from collect_reference import reference_merge as python_merge
    start = time.perf_counter()
    text = python_merge(dirs)
elapsed = time.perf_counter() - start
peak = peak_kb()
digest = hashlib.sha256(text.encode("ascii")).hexdigest()
print(json.dumps({"seconds": elapsed, "peak_kb": peak, "base_kb": base, "sha256": digest, "chars": len(text)}))
'''


def value(rng, depth=0):
    k = rng.randrange(8 if depth < 2 else 5)
    if k == 0:
        return rng.choice(["alpha", "caf\u00e9 au lait", "line\nbreak", "path/to/file.txt", "\U0001f600 ok", ""])
    if k == 1:
        return rng.randrange(-10**6, 10**6)
    if k == 2:
        return rng.uniform(-1e4, 1e4)
    if k == 3:
        return rng.choice([None, True, False, float("nan"), 2**70])
    if k == 4:
        return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz _-") for _ in range(rng.randrange(40)))
    if k in (5, 6):
        return [value(rng, depth + 1) for _ in range(rng.randrange(6))]
    return {f"k{i}": value(rng, depth + 1) for i in range(rng.randrange(5))}


def make_groups(root, total_mb, groups):
    rng = random.Random(42)
    names = [f"pkg.mod{i}.Class{i % 7}.func{j}" for i in range(60) for j in range(10)]
    target = total_mb * 1024 * 1024 // groups
    dirs = []
    for g in range(groups):
        doc, size = {}, 0
        while size < target:
            fq = rng.choice(names)
            entry = doc.setdefault(fq, {"types": {"Input data types": {"x": "list"}, "Output data types": {"return_0": "dict"}},
                                        "test": {}})
            test = entry["test"]
            test.pop(SUMMED, None)
            for _ in range(20):
                case = {"Input": {"x": value(rng), "y": value(rng)}, "Output": {"return_0": value(rng)},
                        "function_execution_time_ms": rng.uniform(0, 5),
                        "entry_script_execution_time_ms": rng.uniform(100, 900),
                        "entry_script": rng.choice(["scripts/a.py", "scripts/b.py", "tests/test_c.py"]),
                        "object_states": {"before": {"self": value(rng)}, "after": {"self": value(rng)}}}
                test[str(len(test) + 1)] = case
                size += len(json.dumps(case, indent=2)) + 10
            test[SUMMED] = 123.45
        folder = os.path.join(root, f"group{g}")
        os.makedirs(os.path.join(folder, "io_results"))
        with open(os.path.join(folder, "io_results", "results.json"), "w") as f:
            json.dump(doc, f, indent=2)
        dirs.append(folder)
    return dirs


def run_merge(kind, dirs):
    out = subprocess.run([sys.executable, "-c", CHILD, REFERENCE_DIR, kind, *dirs], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout)


def bench_merge(total_mb, groups):
    with tempfile.TemporaryDirectory() as root:
        dirs = make_groups(root, total_mb, groups)
        size = sum(os.path.getsize(os.path.join(d, "io_results", "results.json")) for d in dirs)
        print(f"merge: {len(dirs)} groups, {size / 1e6:.1f} MB of recorded IO")
        compare_merges(run_merge("native", dirs), run_merge("python", dirs), "output", "chars", "M characters")


def compare_merges(native, python, what, size_key, unit):
    """Prints whether both merges wrote the same, then their times and peaks side by side."""
    same = native["sha256"] == python["sha256"] and native[size_key] == python[size_key]
    print(f"  identical {what}: {same} ({native[size_key] / 1e6:.1f} {unit})")
    if not same:
        raise SystemExit("outputs differ")
    for name, r in (("native", native), ("python", python)):
        print(f"  {name:7s} {r['seconds']:8.2f} s   peak {r['peak_kb'] / 1024:8.0f} MB"
              f"   (interpreter before the merge {r['base_kb'] / 1024:.0f} MB)")
    print(f"  time ratio python/native: {python['seconds'] / native['seconds']:.1f}x;"
          f" peak memory ratio: {python['peak_kb'] / native['peak_kb']:.1f}x")


RECORDER = '''
import runpy
def collect_function_io(script_path, *, target_functions=None, output_file="x", repo_root=None,
                        pytest_test_ids=None, max_cases_per_function=50):
    runpy.run_path(script_path, run_name="__main__")
'''


def bench_children():
    import velmora_saas  # noqa: F401  (puts the package folder on the search path)
    from tools.testing.sandboxrun import run_collect_subprocess

    with tempfile.TemporaryDirectory() as root:
        # A minimal recorder in the working folder: the child finds it first.
        pkg = os.path.join(root, "tools", "testing")
        os.makedirs(pkg)
        for d in (os.path.join(root, "tools"), pkg):
            open(os.path.join(d, "__init__.py"), "w").close()
        with open(os.path.join(pkg, "callrecorder.py"), "w") as f:
            f.write(RECORDER)
        script = os.path.join(root, "sleep1.py")
        with open(script, "w") as f:
            f.write("import time\ntime.sleep(1)\n")
        old = os.getcwd()
        os.chdir(root)
        try:
            def one(i, results):
                results[i] = run_collect_subprocess(script, target_functions=None, repo_root=root,
                                                    output_file=os.path.join(root, f"io{i}.json"),
                                                    pytest_test_ids=None, timeout_s=30)

            results = {}
            start = time.perf_counter()
            one(0, results)
            single = time.perf_counter() - start
            threads = [threading.Thread(target=one, args=(i, results)) for i in range(4)]
            start = time.perf_counter()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            four = time.perf_counter() - start
        finally:
            os.chdir(old)
        assert all(r == (False, 0, "") for r in results.values()), results
        print("children: one-second collection runs")
        print(f"  one run alone            {single:6.2f} s")
        print(f"  four runs from 4 threads {four:6.2f} s   (ratio to one run {four / single:.2f})")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mb", type=int, default=150, help="total size of the generated groups in MB")
    ap.add_argument("--groups", type=int, default=3)
    args = ap.parse_args()
    bench_merge(args.mb, args.groups)
    bench_children()


if __name__ == "__main__":
    main()

"""Benchmark of the HTML report: the native report against a straightforward
Python version of the same step.

A results folder is generated (by default about 2,000 functions of 50
recorded cases each, some 100 MB of recordings, and four validation groups).
The native `summarypage` and a Python version (the four loaders written with
json.loads, the data serialised with json.dumps and its "<" escaped, the page
assembled around it) each run in a fresh interpreter; after checking that
both pages are equal apart from their time line, the wall time of the call,
the peak resident memory of each process and the ratios are printed.

    python bench/summarypage_bench.py [--functions N] [--cases N] [--keep DIR]
"""

import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

CHILD = r'''
import json, pathlib, sys, time
import velmora_saas
from tools.report import summarypage as sp

def peak_kb():
    # This process's own high-water mark (ru_maxrss would include the
    # parent's at the time of the fork).
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

def python_report(results_dir, out_path):
    """The report step written plainly in Python."""
    grand = results_dir.parents[1] / "repo_metadata" / "launchscan.json"
    try:
        ep = json.loads(grand.read_text(encoding="utf-8"))
        ep = ep if isinstance(ep, dict) else {}
    except Exception:
        ep = {}
    merged = {}
    for group in sorted(results_dir.glob("execute2_group_*")):
        f = group / "validation_results.json"
        if f.exists():
            for k, v in json.loads(f.read_text(encoding="utf-8")).items():
                merged[k] = v
    for rec in merged.values():
        attempts = rec.get("attempts") or []
        last = attempts[-1] if attempts else {}
        rec["avg_refactored_time_ms"] = last.get("avg_execution_time_ms")
        rec["refactored_timings"] = last.get("timings", {})
        rec["original_avg_ms_local"] = rec.get("original_avg_ms_local")
    test_data = {}
    f = results_dir / "collect_run" / "io_results" / "results.json"
    if f.exists():
        for fq, entry in json.loads(f.read_text(encoding="utf-8")).items():
            cases = []
            for key, c in entry.get("test", {}).items():
                if not isinstance(c, dict):
                    continue
                cases.append({"case": key, "inputs": c.get("Input", {}), "outputs": c.get("Output", {}),
                              "function_time_ms": c.get("function_execution_time_ms"),
                              "entry_script": c.get("entry_script", "")})
            test_data[fq] = {"types": entry.get("types", {}), "cases": cases}
    try:
        rs = json.loads((results_dir / "run_summary.json").read_text(encoding="utf-8"))
        rs = rs if isinstance(rs, dict) else {}
    except Exception:
        rs = {}
    data = {"launchscan": ep.get("summary") or {}, "validation": merged, "test_data": test_data, "run_summary": rs}
    text = json.dumps(data, ensure_ascii=False).replace("<", "\\u003c")
    page = sp._html_page("Norvane Refactoring Report", sp._section_summary(ep, rs), text,
                         time.strftime("%Y-%m-%d %H:%M"))
    out_path.write_text(page, encoding="utf-8")
    return out_path

kind, results, out = sys.argv[1], pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3])
base = peak_kb()
start = time.perf_counter()
if kind == "native":
    sp.summarypage(results, output_path=out)
else:
    python_report(results, out)
elapsed = time.perf_counter() - start
print(json.dumps({"seconds": elapsed, "peak_kb": peak_kb(), "base_kb": base}))
'''

WORDS = ["alpha", "beta", "gamma", "</script>", "caf\u00e9", "<b>", "delta", "\u00fcber", "x", "'quoted'", "\"dq\""]


def recorded_text(rng, size):
    parts = []
    n = 0
    while n < size:
        w = rng.choice(WORDS)
        parts.append(w)
        n += len(w) + 2
    return repr(parts)


def generate(root, functions, cases, rng):
    results = os.path.join(root, "results_20260420_221800")
    os.makedirs(os.path.join(results, "collect_run", "io_results"))
    os.makedirs(os.path.join(root, "repo_metadata"))
    names = [f"pkg.mod{i // 40}.Class{i % 7}.func_{i}" for i in range(functions)]
    io = {}
    for fq in names:
        test = {}
        for c in range(1, cases + 1):
            test[str(c)] = {
                "Input": {"data": recorded_text(rng, 300), "n": str(rng.randrange(1000))},
                "Output": {"return_0": recorded_text(rng, 300)},
                "function_execution_time_ms": round(rng.uniform(0.01, 50), 4),
                "entry_script_execution_time_ms": 1234.5,
                "globals": {},
                "entry_script": f"scripts/run_{c % 3}.py",
            }
        test["summed_entry_script_execution_time_ms"] = 3703.5
        io[fq] = {"types": {"input_types": {"data": "list", "n": "int"}, "output_types": {"return_0": "list"}},
                  "test": test}
    with open(os.path.join(results, "collect_run", "io_results", "results.json"), "w", encoding="utf-8") as f:
        json.dump(io, f, indent=2, ensure_ascii=False)
    del io
    per_group = (functions + 3) // 4
    for g in range(4):
        doc = {}
        # groups overlap a little, so later groups replace some records
        for fq in names[max(0, g * per_group - 20):(g + 1) * per_group]:
            code = [f"def {fq.rsplit('.', 1)[1]}(data, n):", '    """Doc."""'] + \
                   [f"    v{k} = data[{k}] if len(data) > {k} else None  # </script>" for k in range(25)] + ["    return v0"]
            attempts = []
            for a in range(rng.randrange(0, 4)):
                attempts.append({"code": code[:10] + ["    return v0"], "condition": rng.choice(["accepted", "rejected"]),
                                 "loc_no_comments": 10, "explanation": ["- shorter", "- same output <ok>"],
                                 "avg_execution_time_ms": 1.5,
                                 "timings": {str(c): round(rng.uniform(0.01, 40), 4) for c in range(1, cases + 1)}})
            doc[fq] = {"original_code": code, "original_outputs": {}, "attempts": attempts,
                       "original_avg_ms_local": rng.choice([None, 2.5])}
        d = os.path.join(results, f"execute2_group_{g + 1}")
        os.makedirs(d)
        with open(os.path.join(d, "validation_results.json"), "w", encoding="utf-8") as f:
            json.dump(doc, f, indent=2, ensure_ascii=False)
    with open(os.path.join(results, "run_summary.json"), "w", encoding="utf-8") as f:
        json.dump({"entry_scripts_dir": "scripts", "total_entry_scripts": 3, "succeeded_entry_scripts": ["a", "b"],
                   "failed_entry_scripts": ["scripts/c.py"], "unreachable_functions": names[:5]}, f)
    with open(os.path.join(root, "repo_metadata", "launchscan.json"), "w", encoding="utf-8") as f:
        json.dump({"summary": {"total_functions": functions * 2, "with_return": functions,
                               "called_functions": functions, "testable": functions}}, f)
    return results


def run_child(kind, results, out):
    proc = subprocess.run([sys.executable, "-c", CHILD, kind, results, out], capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"{kind} run failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def without_time(path):
    with open(path, encoding="utf-8") as f:
        return re.sub(r"<p>Generated [^<]*</p>", "<p>Generated</p>", f.read(), count=1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--functions", type=int, default=2000)
    ap.add_argument("--cases", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--keep", help="generate into this folder and keep it")
    args = ap.parse_args()

    root = args.keep or tempfile.mkdtemp(prefix="summarypage_bench_")
    try:
        results = generate(root, args.functions, args.cases, random.Random(21))
        rec_mb = os.path.getsize(os.path.join(results, "collect_run", "io_results", "results.json")) / 1e6
        mb = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(results) for f in fs) / 1e6
        print(f"results folder: {args.functions} functions x {args.cases} cases ({rec_mb:.0f} MB of recordings), "
              f"4 validation groups, {mb:.0f} MB in all")
        native_out = os.path.join(root, "native.html")
        python_out = os.path.join(root, "python.html")
        best = {}
        for _ in range(args.repeat):
            for kind, out in (("native", native_out), ("python", python_out)):
                r = run_child(kind, results, out)
                if kind not in best or r["seconds"] < best[kind]["seconds"]:
                    best[kind] = r
        if without_time(native_out) != without_time(python_out):
            sys.exit("the pages differ")
        page_mb = os.path.getsize(native_out) / 1e6
        print(f"pages equal apart from the time line ({page_mb:.0f} MB)")
        for kind in ("native", "python"):
            r = best[kind]
            print(f"  {kind:7s} {r['seconds']:8.2f} s   peak {r['peak_kb'] / 1024:8.0f} MB "
                  f"(interpreter at start {r['base_kb'] / 1024:.0f} MB)")
        n, p = best["native"], best["python"]
        print(f"  ratio (python / native): time {p['seconds'] / n['seconds']:.1f}x, "
              f"peak memory {p['peak_kb'] / n['peak_kb']:.1f}x")
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

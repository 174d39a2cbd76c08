"""Script re-run validation speed, in one run, side by side on the same input.

- parallel re-run: ``validate_via_script`` on a function exercised by 8 entry
  scripts of about 1 s each (two re-runs: unchanged code, then the candidate),
  against the same call whose baseline names only the slowest script, and
  against running the 8 scripts one after the other through
  ``run_collect_subprocess`` (twice, as the validation does). Ratios near 1
  and near 1/8 show that a comparison takes as long as its slowest script.
- merge and comparison: ``validate_via_script`` over about 50 MB of recordings
  (the collection runner replaced by a stand-in that hands back prepared
  recordings, so only the merge, the capture file, the comparison and the
  readers are timed), against plain ``json`` and dicts doing the same steps.
- rebuild: the candidate splice (original text, one function's lines
  replaced, in Python here) against rendering the whole 5,000-line document
  with ``_recompile_script_from_json``.

Needs the tests' loopback backend (tests/fakes) for the LLM explanation.

    python bench/validate_script_bench.py [--mb 50] [--scripts 8]
"""

import argparse
import contextlib
import io
import json
import os
import pathlib
import shutil
import sys
import tempfile
import time

import velmora_saas
import tools.metadata.srcatlas as srcatlas
import tools.testing.validate as validate
from tools.testing.sandboxrun import run_collect_subprocess

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from fakes.backend import FakeBackend  # noqa: E402

BUILTINS = os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt")
MOD = "def work(n):\n    out = 0\n    for _ in range(n):\n        out += 2\n    return out\n"
GOOD = ["def work(n):", "    return 2 * n"]


def workspace(root, n_scripts, sleep):
    repo = root / "repo"
    repo.mkdir(parents=True)
    (repo / "mod.py").write_text(MOD)
    scripts = []
    for i in range(n_scripts):
        s = repo / f"s{i}.py"
        s.write_text(f"import time\nfrom mod import work\nwork({i + 1})\ntime.sleep({sleep(i)})\n")
        scripts.append(str(s))
    srcatlas.extract_directory_structure(str(repo), str(root / "orig"), BUILTINS)
    shutil.copytree(root / "orig", root / "new")
    doc = json.loads((root / "new" / "mod.json").read_text())
    doc["functions"][0]["function_code"] = GOOD
    (root / "new" / "mod.json").write_text(json.dumps(doc, indent=2))
    return repo, scripts


def baseline_for(path, scripts):
    tests = {str(i + 1): {"Output": {"return_0": repr(2 * (i + 1))}, "entry_script": s,
                          "entry_script_execution_time_ms": 1000.0, "function_execution_time_ms": 0.01}
             for i, s in enumerate(scripts)}
    path.write_text(json.dumps({"mod.work": {"types": {}, "test": tests}}, indent=2))


def validate_once(root, repo, baseline, backend):
    with contextlib.redirect_stdout(io.StringIO()):
        t = time.perf_counter()
        validate.validate_via_script(["mod.work"], root / "new", root / "orig", repo, baseline,
                                     str(root / "out" / "io.json"), max_retries=0,
                                     proxyrelay_backend_url=backend.url, proxyrelay_runner_id=7,
                                     proxyrelay_token="t")
        return time.perf_counter() - t


def bench_parallel(root, n, backend):
    repo, scripts = workspace(root / "par", n, lambda i: 1.0 + (0.2 if i == n - 1 else 0))
    base_all = root / "par" / "all.json"
    base_one = root / "par" / "one.json"
    baseline_for(base_all, scripts)
    baseline_for(base_one, scripts[-1:])
    t_all = validate_once(root / "par", repo, base_all, backend)
    t_one = validate_once(root / "par", repo, base_one, backend)
    t = time.perf_counter()
    for _ in range(2):
        for s in scripts:
            run_collect_subprocess(s, target_functions=["mod.work"], repo_root=str(repo),
                                   output_file=str(root / "seq.json"), pytest_test_ids=None, timeout_s=60)
    t_seq = time.perf_counter() - t
    print(f"parallel re-run, {n} scripts of ~1 s: all {t_all:.2f} s, slowest alone {t_one:.2f} s, "
          f"in sequence {t_seq:.2f} s")
    print(f"  ratio all/slowest alone {t_all / t_one:.2f}, all/sequence {t_all / t_seq:.3f} (1/{n} = {1 / n:.3f})")


def bench_merge(root, mb, n, backend):
    repo, scripts = workspace(root / "merge", n, lambda i: 0)
    per_script = mb * 1_000_000 // n
    recordings, baseline = [], {"mod.work": {"types": {"Input data types": {"n": "int"}}, "test": {}}}
    k = 0
    for i, s in enumerate(scripts):
        tests, size, j = {}, 0, 0
        while size < per_script:
            j += 1
            case = {"Input": {"n": repr(j), "payload": "x" * 300 + f"{i}:{j}"},
                    "Output": {"return_0": repr([j, "é" * 20, {"k": j / 7}])},
                    "function_execution_time_ms": round(j % 97 / 10, 2), "entry_script_execution_time_ms": 5.0}
            tests[str(j)] = case
            size += 700
            k += 1
            baseline["mod.work"]["test"][str(k)] = dict(case, entry_script=s)
        path = root / "merge" / f"rec{i}.json"
        path.write_text(json.dumps({"mod.work": {"types": {}, "test": tests}, "_entry_script_time_ms": 5.0},
                                   indent=2))
        recordings.append(path)
    base = root / "merge" / "baseline.json"
    base.write_text(json.dumps(baseline, indent=2))
    total_mb = sum(p.stat().st_size for p in recordings) / 1e6
    by_script = dict(zip(scripts, recordings))

    def stand_in(script, *, target_functions, repo_root, output_file, pytest_test_ids, timeout_s, env=None):
        shutil.copyfile(by_script[script], output_file)
        return (False, 0, "")

    real = validate.run_collect_subprocess
    validate.run_collect_subprocess = stand_in
    try:
        t_native = validate_once(root / "merge", repo, base, backend)
    finally:
        validate.run_collect_subprocess = real

    def python_rerun(capture):
        merged = {}
        for p in recordings:
            shutil.copyfile(p, str(capture) + ".tmp")
            with open(str(capture) + ".tmp", encoding="utf-8") as f:
                doc = json.load(f)
            for fq, entry in doc.items():
                if not isinstance(entry, dict) or "test" not in entry:
                    continue
                m = merged.setdefault(fq, {"types": entry.get("types", {}), "test": {}})
                for case in entry["test"].values():
                    if isinstance(case, dict):
                        m["test"][str(len(m["test"]) + 1)] = case
        with open(capture, "w", encoding="utf-8") as f:
            f.write(json.dumps(merged, indent=2))
        mine = merged.get("mod.work", {}).get("test", {})
        ok = all(mine.get(key, {}).get("Output") == case.get("Output")
                 for key, case in base_doc["mod.work"]["test"].items() if isinstance(case, dict))
        with open(capture, encoding="utf-8") as f:
            again = json.load(f)["mod.work"]["test"]
        times = [c.get("function_execution_time_ms") for c in again.values()]
        outputs = {key: c.get("Output", {}) for key, c in again.items()}
        return ok, round(sum(t for t in times if t is not None) / len(times), 2), len(outputs)

    t = time.perf_counter()
    with open(base, encoding="utf-8") as f:
        base_doc = json.load(f)
    for _ in range(2):
        python_rerun(root / "merge" / "py_capture.json")
    t_python = time.perf_counter() - t
    print(f"merge and comparison of {total_mb:.1f} MB of recordings (two re-runs): native {t_native:.2f} s, "
          f"plain json and dicts {t_python:.2f} s, ratio {t_python / t_native:.2f}x")


def bench_splice(root):
    lines = []
    functions = []
    for i in range(1000):
        start = len(lines) + 1
        code = [f"def f{i}(x):", f"    y = x + {i}", "    return y * 2", ""]
        lines += code + [""]
        functions.append({"name": f"f{i}", "lines": [start, start + 3], "function_code": code})
    doc_dir = root / "splice" / "meta"
    doc_dir.mkdir(parents=True)
    doc = {"global_usage": {}, "functions": functions, "blocks": []}
    (doc_dir / "big.json").write_text(json.dumps(doc, indent=2))
    src = root / "splice" / "big.py"
    src.write_text("\n".join(lines) + "\n")
    out_root = root / "splice" / "out"
    reps = 20
    with contextlib.redirect_stdout(io.StringIO()):
        t = time.perf_counter()
        for _ in range(reps):
            validate._recompile_script_from_json(str(doc_dir / "big.json"), str(out_root), str(doc_dir))
        t_render = (time.perf_counter() - t) / reps
    t = time.perf_counter()
    for _ in range(reps):
        text = src.read_bytes().split(b"\n")
        f = functions[500]
        a, b = f["lines"]
        new = text[:a - 1] + [b"def f500(x):", b"    return (x + 500) * 2"] + text[b:]
        (root / "splice" / "spliced.py").write_bytes(b"\n".join(new))
    t_splice = (time.perf_counter() - t) / reps
    print(f"rebuild of a {len(lines)}-line file: splice {t_splice * 1e3:.2f} ms, rendering the document "
          f"{t_render * 1e3:.2f} ms, ratio {t_render / t_splice:.2f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=50)
    ap.add_argument("--scripts", type=int, default=8)
    args = ap.parse_args()
    root = pathlib.Path(tempfile.mkdtemp(prefix="validate_script_bench_"))
    try:
        with FakeBackend(runner_id=7) as backend:
            bench_parallel(root, args.scripts, backend)
            bench_merge(root, args.mb, args.scripts, backend)
        bench_splice(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

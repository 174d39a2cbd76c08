"""In-process validation speed, native against plain Python, in one run.

Two steps, each on the same input side by side:

- case replay: ``tools.testing.validate.run_tests_for_function`` on a function
  with 500 recorded cases, against a straightforward Python version (the
  function file written once, then per case: decode the inputs and the
  expected value with ``ast.literal_eval``, load the file with ``importlib``
  into a new module, call, compare with ``==``, build the record);
- recompile: ``tools.testing.validate._recompile_script_from_json`` on
  generated metadata documents of 2,000 entries each, against a Python
  version of the same placement and blank-line collapse.

Prints times per run and the ratios. Nothing is asserted.

    python bench/validate_bench.py [--cases 500] [--entries 2000] [--docs 5] [--repeat 5]
"""

import argparse
import ast
import contextlib
import importlib.util
import io
import json
import os
import pathlib
import re
import shutil
import sys
import tempfile
import time

import velmora_saas  # noqa: F401  (puts the package folder on the module search path)
import tools.testing.validate as validate

FUNCTION = [
    "import math",
    "",
    "def score(values, weight=1.0, *, scale=2):",
    "    total = 0.0",
    "    for v in values:",
    "        total += math.sqrt(abs(v)) * weight",
    "    return round(total * scale, 3), len(values)",
]


def make_blob(n_cases):
    import math
    tests = {}
    for i in range(n_cases):
        values = [((i * 7 + k) % 23) - 11 for k in range(i % 9 + 1)]
        weight = 0.5 + (i % 4) / 4
        total = round(sum(math.sqrt(abs(v)) * weight for v in values) * 2, 3)
        outputs = {"return_0": repr(total), "return_1": repr(len(values))}
        if i % 10 == 0:
            outputs = {"return_0": repr(total + 1), "return_1": repr(len(values))}  # a failing case
        tests[str(i + 1)] = {"Input": {"values": repr(values), "weight": repr(weight)}, "Output": outputs,
                             "function_execution_time_ms": 0.01}
    return {"types": {}, "test": tests}


# ---- the straightforward Python version of the case replay ------------------

def _py_parse(v):
    if isinstance(v, str):
        try:
            return ast.literal_eval(v)
        except Exception:
            return v
    return v


def _py_normalize(expected):
    if not expected:
        return None
    if list(expected) == ["return_0"]:
        return _py_parse(expected["return_0"])
    return {k: _py_parse(v) for k, v in expected.items()}


def _py_name(code_lines):
    pattern = re.compile(r"def\s+([A-Za-z_]\w*)\s*\(")
    for line in code_lines:
        m = pattern.search(line)
        if m:
            return m.group(1)
    raise ValueError("No function definition found in provided code.")


def python_run_tests(code_lines, blob, temp_dir):
    name = _py_name(code_lines)
    temp_dir.mkdir(parents=True, exist_ok=True)
    path = temp_dir / f"{name}.py"
    with open(path, "w", encoding="utf-8") as f:
        for line in code_lines:
            f.write(line.rstrip() + "\n")
    results = {"pass": [], "fail": [], "error": []}
    for test_id, case in blob.get("test", {}).items():
        if not isinstance(case, dict):
            continue
        raw_in, raw_out = case.get("Input", {}), case.get("Output", {})
        try:
            kwargs = {k: _py_parse(v) for k, v in raw_in.items()}
            expected = _py_normalize(raw_out)
            t0 = time.perf_counter()
            spec = importlib.util.spec_from_file_location(_py_name(code_lines), path)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            actual = getattr(module, name)(**kwargs)
            elapsed = round((time.perf_counter() - t0) * 1000, 2)
            ok = actual == expected or (isinstance(actual, tuple) and len(actual) == len(raw_out) and all(
                f"return_{i}" in raw_out and actual[i] == _py_parse(raw_out[f"return_{i}"])
                for i in range(len(actual))))
            results["pass" if ok else "fail"].append({"test_id": str(test_id), "input": raw_in, "expected": raw_out,
                                                      "actual": actual, "function_execution_time_ms": elapsed})
        except Exception as e:
            results["error"].append({"test_id": str(test_id), "input": raw_in, "expected": raw_out,
                                     "error": f"{type(e).__name__}: {e}"})
    return results


# ---- the Python version of the recompile --------------------------------------

def python_recompile(json_path, output_root, summary_root):
    with open(json_path, encoding="utf-8") as f:
        data = json.load(f)
    items = [{"start": int(e["lines"][0]), "end": int(e["lines"][1]), "code": e.get("function_code", [])}
             for e in data.get("functions", []) + data.get("blocks", [])]
    items.sort(key=lambda it: it["start"])
    out, cur = [], 1
    for it in items:
        while cur < it["start"]:
            out.append("")
            cur += 1
        code = [line.rstrip("\n") for line in it["code"]]
        out.extend(code)
        cur += len(code)
        missing = max(it["end"] - (cur - 1), 0)
        out.extend([""] * missing)
        cur += missing
    text = "\n".join(out) + ("\n" if out else "")
    cleaned, blanks = [], 0
    for line in re.split(r"\r\n|\r|\n", text[:-1] if text.endswith("\n") else text) if text else []:
        blanks = blanks + 1 if not line.strip() else 0
        if blanks <= 1:
            cleaned.append(line)
    final = "\n".join(cleaned) + "\n"
    rel = os.path.relpath(os.path.abspath(json_path), os.path.abspath(summary_root))
    rel_dir, stem = os.path.dirname(rel), os.path.splitext(os.path.basename(rel))[0]
    out_dir = os.path.join(output_root, rel_dir)
    os.makedirs(out_dir, exist_ok=True)
    out_path = os.path.join(out_dir, stem + ".py")
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(final)
    print(f"[validate] Rebuilt: {out_path}")
    return out_path


def make_document(n_entries, seed):
    functions, blocks, line = [], [], 1
    for i in range(n_entries // 2):
        blocks.append({"name": f"block_{i + 1}", "lines": [line, line + 1], "function_code": [f"C_{i} = {seed + i}", ""]})
        line += 2
        code = [f"def f_{i}(x):", "    y = x + 1", "", "", "    return y  # \u00e9", ""]
        functions.append({"name": f"f_{i}", "lines": [line, line + len(code)], "function_code": code})
        line += len(code) + 1
    return {"global_usage": {}, "functions": functions, "blocks": blocks}


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cases", type=int, default=500)
    ap.add_argument("--entries", type=int, default=2000)
    ap.add_argument("--docs", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args(argv)
    work = pathlib.Path(tempfile.mkdtemp(prefix="validate_bench_"))
    sys.dont_write_bytecode = False  # the Python version may use the bytecode cache, as a default run does
    try:
        blob = make_blob(args.cases)
        native = validate.run_tests_for_function(FUNCTION, blob, work / "n")
        python = python_run_tests(FUNCTION, blob, work / "p")
        assert [len(native[k]) for k in native] == [len(python[k]) for k in python], "versions disagree"
        t_native = best(lambda: validate.run_tests_for_function(FUNCTION, blob, work / "n"), args.repeat)
        t_python = best(lambda: python_run_tests(FUNCTION, blob, work / "p"), args.repeat)
        print(f"case replay, {args.cases} cases ({len(native['pass'])} pass, {len(native['fail'])} fail):")
        print(f"  native  {t_native * 1000:9.1f} ms")
        print(f"  python  {t_python * 1000:9.1f} ms   ratio python/native {t_python / t_native:5.1f}x")

        meta = work / "meta"
        (meta / "pkg").mkdir(parents=True)
        docs = []
        for d in range(args.docs):
            path = meta / "pkg" / f"mod_{d}.json"
            path.write_text(json.dumps(make_document(args.entries, d * 10000), indent=2), encoding="utf-8")
            docs.append(str(path))
        with contextlib.redirect_stdout(io.StringIO()):
            for doc in docs:
                a = validate._recompile_script_from_json(doc, str(work / "rn"), str(meta))
                b = python_recompile(doc, str(work / "rp"), str(meta))
                assert pathlib.Path(a).read_bytes() == pathlib.Path(b).read_bytes(), "versions disagree"
            t_native = best(lambda: [validate._recompile_script_from_json(doc, str(work / "rn"), str(meta))
                                     for doc in docs], args.repeat)
            t_python = best(lambda: [python_recompile(doc, str(work / "rp"), str(meta)) for doc in docs], args.repeat)
        print(f"recompile, {args.docs} documents of {args.entries} entries:")
        print(f"  native  {t_native * 1000:9.1f} ms")
        print(f"  python  {t_python * 1000:9.1f} ms   ratio python/native {t_python / t_native:5.1f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

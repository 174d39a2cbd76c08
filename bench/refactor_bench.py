"""Refactor-step overhead per function, native against plain Python, in one run.

Generates a metadata tree (default 50 documents of 200 functions each, with
blocks between them), installs an instant local LLM back end in place of
``tools.LLM.prompts.run_refactor``, and times:

- native: ``tools.LLM.treerewrite.refactor_directory_jsonsv2`` over the whole tree;
- python-literal: the same loop written straightforwardly in Python, as the
  rewrite step is described (copy each document, then per function read the
  function out of the input document, ask the back end, read the copy, update
  the entry and write the copy back);
- python-once: the same loop in Python reading each document once and writing
  the copy once, which is how the native code works.

The Python loops are timed on the first few documents (all documents have the
same size, so the time per function compares directly). Nothing is asserted.

    python bench/refactor_bench.py [--docs 50] [--functions 200] [--python-docs 4] [--repeat 5]
"""

import argparse
import contextlib
import io
import json
import os
import shutil
import sys
import tempfile
import time

import velmora_saas  # noqa: F401  (puts the package folder on the module search path)
import tools.LLM.prompts as prompts
import tools.LLM.treerewrite as treerewrite


def instant_backend(func_lines, **kwargs):
    """An LLM that answers at once: the def line and a shorter body."""
    indent = func_lines[0][:len(func_lines[0]) - len(func_lines[0].lstrip())]
    return [func_lines[0], indent + "    return None"]


def make_document(n_functions, seed):
    functions, blocks, line = [], [], 1
    for i in range(n_functions):
        blocks.append({"name": f"block_{i + 1}", "lines": [line, line], "imported_modules_used": [],
                       "imported_functions_called": {}, "local_functions_called": [],
                       "built_in_functions_called": [], "built_in_methods_called": [],
                       "non_built_in_methods_called": [], "has_return_value": False, "global_inputs": [],
                       "loc_no_comments": 1, "function_code": [f"CONST_{i} = {seed + i}"]})
        line += 1
        code = [f"def func_{i}(items, limit={i}):", "    total = 0", "    for x in items:",
                "        if x > limit:", "            total += x * 2", "    return total  # \u00e9", ""]
        functions.append({"name": f"func_{i}", "lines": [line, line + len(code) - 1],
                          "imported_modules_used": [], "imported_functions_called": {},
                          "local_functions_called": [], "built_in_functions_called": [],
                          "built_in_methods_called": [], "non_built_in_methods_called": [],
                          "has_return_value": True, "global_inputs": [], "loc_no_comments": 5,
                          "function_code": code})
        line += len(code)
    return {"global_usage": {}, "functions": functions, "blocks": blocks}


def make_tree(root, n_docs, n_functions):
    for d in range(n_docs):
        folder = os.path.join(root, f"pkg{d % 5}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"mod{d}.json"), "w", encoding="utf-8") as f:
            json.dump(make_document(n_functions, d), f, indent=4)


# ---- the Python loops ---------------------------------------------------------------------


def _to_lines(obj):
    if obj is None:
        return []
    if isinstance(obj, list):
        return [x if isinstance(x, str) else str(x) for x in obj]
    return str(obj).splitlines()


def _strip(lines):
    i = len(lines) - 1
    while i >= 0 and not lines[i].strip():
        i -= 1
    return lines[:i + 1]


def _new_code(answer, code):
    lines = _strip(_to_lines(answer))
    return lines or _strip(list(code)) or ["pass"]


def _eligible(functions):
    picked = [f for f in functions if isinstance(f.get("lines"), list) and len(f["lines"]) == 2]
    return sorted(picked, key=lambda f: f["lines"][0])


def python_literal(json_root, output_root):
    for dirpath, _, files in os.walk(json_root):
        mirror = os.path.join(output_root, os.path.relpath(dirpath, json_root))
        os.makedirs(mirror, exist_ok=True)
        for name in files:
            if not name.endswith(".json"):
                continue
            src, dst = os.path.join(dirpath, name), os.path.join(mirror, name)
            shutil.copy2(src, dst)
            with open(src, encoding="utf-8") as f:
                functions = json.load(f).get("functions", [])
            last_end = None
            for fn in _eligible(functions):
                with open(src, encoding="utf-8") as f:  # the simplifier reads the function again
                    entry = next(e for e in json.load(f)["functions"] if e.get("name") == fn["name"])
                answer = prompts.run_refactor(entry["function_code"], model="gpt-5", api_key=None, provider=None,
                                              objective="loc", verbose=False)
                code = _new_code(answer, fn.get("function_code") or [])
                start = int(fn["lines"][0])
                if last_end is not None:
                    start = max(start, last_end + 3)
                last_end = start + len(code) - 1
                with open(dst, encoding="utf-8") as f:
                    doc = json.load(f)
                for e in doc.get("functions", []):
                    if e.get("name") == fn["name"]:
                        e["lines"], e["function_code"] = [start, last_end], code
                        break
                with open(dst, "w", encoding="utf-8") as f:
                    json.dump(doc, f, indent=2, ensure_ascii=False)


def python_once(json_root, output_root):
    for dirpath, _, files in os.walk(json_root):
        mirror = os.path.join(output_root, os.path.relpath(dirpath, json_root))
        os.makedirs(mirror, exist_ok=True)
        for name in files:
            if not name.endswith(".json"):
                continue
            src, dst = os.path.join(dirpath, name), os.path.join(mirror, name)
            shutil.copy2(src, dst)
            with open(src, encoding="utf-8") as f:
                functions = json.load(f).get("functions", [])
            with open(dst, encoding="utf-8") as f:
                doc = json.load(f)
            out_functions = doc.get("functions", [])
            last_end = None
            for index, fn in sorted(enumerate(functions), key=lambda p: p[1]["lines"][0]):
                answer = prompts.run_refactor(fn["function_code"], model="gpt-5", api_key=None, provider=None,
                                              objective="loc", verbose=False)
                code = _new_code(answer, fn.get("function_code") or [])
                start = int(fn["lines"][0])
                if last_end is not None:
                    start = max(start, last_end + 3)
                last_end = start + len(code) - 1
                out_functions[index]["lines"], out_functions[index]["function_code"] = [start, last_end], code
            tmp = dst + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(json.dumps(doc, indent=2, ensure_ascii=False))
            os.replace(tmp, dst)


def timed(fn, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):  # the tree walk's closing lines
        start = time.perf_counter()
        fn(*args, **kwargs)
        return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=50)
    parser.add_argument("--functions", type=int, default=200)
    parser.add_argument("--python-docs", type=int, default=4, help="documents the Python loops are timed on")
    parser.add_argument("--repeat", type=int, default=5, help="runs of the fast loops; the best is shown")
    args = parser.parse_args()

    prompts.run_refactor = instant_backend
    with tempfile.TemporaryDirectory(prefix="refactor-bench-") as tmp:
        tree = os.path.join(tmp, "metadata")
        small = os.path.join(tmp, "metadata-small")
        make_tree(tree, args.docs, args.functions)
        make_tree(small, min(args.python_docs, args.docs), args.functions)
        size = os.path.getsize(os.path.join(tree, "pkg0", "mod0.json"))
        n_all = args.docs * args.functions
        n_small = min(args.python_docs, args.docs) * args.functions

        # Best of a few runs for the fast loops (the machine may be busy);
        # the literal loop runs once, it takes seconds.
        def best(fn, root, out, **kwargs):
            return min(timed(fn, root, os.path.join(tmp, f"{out}-{i}"), **kwargs) for i in range(args.repeat))

        native = best(treerewrite.refactor_directory_jsonsv2, tree, "out-native", verbose=False)
        native_small = best(treerewrite.refactor_directory_jsonsv2, small, "out-native-small", verbose=False)
        once = best(python_once, small, "out-once")
        literal = timed(python_literal, small, os.path.join(tmp, "out-literal-0"))

        # the three write the same documents
        for name in ("out-literal-0", "out-once-0"):
            for d in range(min(args.python_docs, args.docs)):
                rel = os.path.join(f"pkg{d % 5}", f"mod{d}.json")
                with open(os.path.join(tmp, name, rel), "rb") as a, \
                        open(os.path.join(tmp, "out-native-small-0", rel), "rb") as b:
                    if a.read() != b.read():
                        print(f"warning: {name}/{rel} differs from the native output", file=sys.stderr)

    per = lambda seconds, n: seconds / n * 1e6  # noqa: E731
    print(f"tree: {args.docs} documents x {args.functions} functions ({size / 1024:.0f} KiB each), "
          f"instant local back end")
    print(f"native (whole tree)          {per(native, n_all):9.1f} us/function  ({native:.2f} s)")
    print(f"native ({min(args.python_docs, args.docs)} documents)           "
          f"{per(native_small, n_small):9.1f} us/function  ({native_small:.2f} s)")
    print(f"python, literal loop         {per(literal, n_small):9.1f} us/function  ({literal:.2f} s)")
    print(f"python, one read/one write   {per(once, n_small):9.1f} us/function  ({once:.2f} s)")
    print(f"ratio python-literal / native: {per(literal, n_small) / per(native_small, n_small):.1f}x")
    print(f"ratio python-once / native:    {per(once, n_small) / per(native_small, n_small):.1f}x")


if __name__ == "__main__":
    main()

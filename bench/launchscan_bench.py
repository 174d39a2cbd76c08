"""Benchmark of the entry-script analysis against the parser alone.

For each repository the native `analyze` (walk, parse, import maps, call
trees of every entry script, uncalled functions) is timed side by side with
plain `ast.parse` of the same files (read as the analysis reads them), in
the same run, and the ratio is printed. Two repositories:

- the interpreter's standard library (a large real code base; its
  site-packages folder is skipped by the analysis and left out here too);
- a generated repository with thousands of modules in nested packages whose
  functions call each other across files in long chains, with entry scripts
  at the top of the chains.

    python bench/launchscan_bench.py [--files N] [--chain N] [--repeat N]
"""

import argparse
import ast
import os
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

import velmora_saas  # noqa: F401  (puts the package folder on the module search path)
from tools.requirements import launchscan


def parse_all(files):
    for p in files:
        try:
            ast.parse(p.read_text(encoding="utf-8", errors="replace"))
        except (SyntaxError, ValueError, MemoryError, RecursionError):
            pass


def analysed_files(root):
    out = []
    for p in root.rglob("*.py"):
        if any(part in launchscan.SKIP_DIRS for part in p.relative_to(root).parts):
            continue
        if p.is_file():
            out.append(p)
    return out


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def generate(root, files, chain):
    """Modules pkgK/sub/mod_i.py; function f_j of module i calls f_j of module
    i+1 (a chain `chain` modules long), plus a same-file helper and a call
    through self; every `chain`-th module has an entry script calling into it."""
    per_pkg = 50
    for i in range(files):
        pkg = Path(root, f"pkg{i // per_pkg}", "sub")
        pkg.mkdir(parents=True, exist_ok=True)
        nxt = i + 1 if (i + 1) % chain else None
        lines = []
        if nxt is not None:
            lines.append(f"from pkg{nxt // per_pkg}.sub.mod_{nxt} import f_0, f_1, f_2, Thing")
        lines.append("import os\n")
        for j in range(3):
            body = [f"def f_{j}(x=0):", f"    y = helper_{j}(x)"]
            if nxt is not None:
                body.append(f"    y += f_{j}(y)")
            body += ["    return os.path.join(str(y), 'a')", "", f"def helper_{j}(x):", "    return x + 1", ""]
            lines += body
        lines += ["class Thing:", "    def run(self):", "        return self.step()", "",
                  "    def step(self):", "        return f_0()", "", "def unused_here():", "    pass", ""]
        (pkg / f"mod_{i}.py").write_text("\n".join(lines))
        if i % chain == 0:
            scripts = Path(root, "scripts")
            scripts.mkdir(exist_ok=True)
            (scripts / f"run_{i}.py").write_text(
                f"from pkg{i // per_pkg}.sub.mod_{i} import f_0, f_1, Thing\n\n"
                "def main():\n    f_0()\n    Thing().run()\n\nif __name__ == '__main__':\n    main()\n")
        if i % 10 == 0:
            Path(root, f"pkg{i // per_pkg}", f"test_mod_{i}.py").write_text(
                f"from pkg{i // per_pkg}.sub.mod_{i} import f_2\n\ndef test_f():\n    assert f_2() is not None\n")


def measure(name, root, repeat):
    files = analysed_files(root)
    # Runs alternate, so that a change in machine load touches both sides.
    t_parse = t_analyze = float("inf")
    for _ in range(repeat):
        took, _ = timed(lambda: parse_all(files))
        t_parse = min(t_parse, took)
        took, result = timed(lambda: launchscan.analyze(root))
        t_analyze = min(t_analyze, took)
    nodes = sum(len(t["call_tree"]) for t in result["entry_trees"])
    depth = max((d for t in result["entry_trees"] for d, _, _ in t["call_tree"]), default=0)
    print(f"{name}: {len(files)} files, {len(result['entry_scripts'])} entry scripts, {nodes} call-tree nodes, "
          f"deepest {depth}")
    print(f"  ast.parse of the same files  {t_parse:8.3f} s")
    print(f"  analyze                      {t_analyze:8.3f} s   ratio to ast.parse {t_analyze / t_parse:5.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=3000, help="modules in the generated repository")
    ap.add_argument("--chain", type=int, default=500, help="modules per call chain")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each side, alternating; the best is shown")
    args = ap.parse_args()
    sys.setrecursionlimit(10000)
    print(f"Python {sys.version.split()[0]}")
    measure("standard library", Path(sysconfig.get_paths()["stdlib"]), args.repeat)
    with tempfile.TemporaryDirectory(prefix="launchscan-bench-") as tmp:
        generate(tmp, args.files, args.chain)
        measure("generated repository", Path(tmp), args.repeat)


if __name__ == "__main__":
    main()

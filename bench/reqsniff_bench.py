"""Benchmark of requirements detection against a straightforward Python
version of the same rules and against the parser alone.

`build_requirements` walks the repository twice and parses every file once.
For each repository it is timed side by side, in the same run, with:

- a plain Python version of the same rules (`Path.rglob`, `ast.parse`,
  `ast.walk`, the same skip, containment and byte-order-mark rules), after
  checking that both give the same list;
- plain `ast.parse` of the same files (read as the scan reads them), the
  floor that any implementation calling the interpreter's parser pays.

Two repositories: the interpreter's standard library (a large real code
base; installed packages left out) and a generated repository of several thousand modules in nested
packages, importing third-party, standard-library, internal and relative
names at top level and inside functions, classes and try blocks.

    python bench/reqsniff_bench.py [--files N] [--repeat N]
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
from tools.requirements import reqsniff

SKIP = {".git", ".venv", "venv", "env", "__pycache__", "node_modules", ".mypy_cache"}


# ---- the same rules in plain Python ------------------------------------------------------

def ref_walk(repo):
    for p in repo.rglob("*.py"):
        if not any(part in SKIP for part in p.relative_to(repo).parts):
            yield p


def ref_readable(p, root_resolved):
    return p.is_file() and p.resolve().is_relative_to(root_resolved)


def ref_source(p):
    source = p.read_text(encoding="utf-8", errors="ignore")
    return source[1:] if source.startswith("\ufeff") else source


def ref_imports(p):
    try:
        tree = ast.parse(ref_source(p), filename=str(p))
    except Exception:
        return set()
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                names.add(alias.name.split(".")[0])
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module.split(".")[0])
    return names


def ref_internal(repo):
    internal = set()
    for p in ref_walk(repo):
        internal.add(p.stem)
        internal.update(p.relative_to(repo).parts[:-1])
    return internal


def ref_infer(repo):
    stdlib = sys.stdlib_module_names
    internal = ref_internal(repo)
    root = repo.resolve()
    all_imports = set()
    for p in ref_walk(repo):
        if ref_readable(p, root):
            all_imports |= ref_imports(p)
    table = reqsniff.IMPORT_TO_PIP
    return sorted({table.get(n, n) for n in all_imports if n not in stdlib and n not in internal})


def ref_build(repo):
    declared = []
    req = repo / "requirements.txt"
    if req.is_file():
        declared = [s for s in (l.strip() for l in req.read_text(encoding="utf-8").splitlines())
                    if s and not s.startswith("#")]
    import re
    names = {re.split(r"[>=<!;]", d)[0].strip().lower() for d in declared}
    inferred = [p for p in ref_infer(repo) if p.lower() not in names]
    return sorted(set(declared + inferred))


def parse_only(repo):
    root = repo.resolve()
    for p in ref_walk(repo):
        if ref_readable(p, root):
            try:
                ast.parse(ref_source(p), filename=str(p))
            except Exception:
                pass


# ---- inputs ------------------------------------------------------------------------------

THIRD_PARTY = ["numpy", "yaml", "PIL.Image", "sklearn.model_selection", "requests", "torch", "pandas", "boto3",
               "cv2", "bs4", "flask", "django.db", "attr", "click", "rich.console", "scipy.linalg"]
STDLIB = ["os", "sys", "json", "re", "collections.abc", "typing", "itertools", "functools", "pathlib", "logging"]


def copy_stdlib(dest):
    """The .py files of the standard library (installed packages left out),
    copied so that both versions read exactly the same tree."""
    src = Path(sysconfig.get_paths()["stdlib"])
    for p in src.rglob("*.py"):
        rel = p.relative_to(src)
        if rel.parts[0] in ("site-packages", "dist-packages") or not p.is_file():
            continue
        target = dest / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(p.read_bytes())


def generate(root, files):
    per_pkg = 40
    (root / "requirements.txt").write_text("numpy>=1.24\nPyYAML\nrequests[socks]==2.31\n# tools\n-r dev.txt\n")
    for i in range(files):
        pkg = root / f"pkg{i // per_pkg}" / "sub"
        pkg.mkdir(parents=True, exist_ok=True)
        tp = THIRD_PARTY[i % len(THIRD_PARTY)]
        sl = STDLIB[i % len(STDLIB)]
        lines = [
            f"import {sl}",
            f"import {tp} as lib",
            f"from pkg{(i + 1) // per_pkg}.sub import mod_{i + 1}",
            "from . import sibling",
            "from .helpers import h",
            "",
        ]
        for j in range(6):
            lines += [
                f"def f_{j}(x, y=2):",
                f"    import {THIRD_PARTY[(i + j) % len(THIRD_PARTY)]}",
                "    total = 0",
                "    for k in range(x):",
                "        if k % 2:",
                "            total += k * y",
                "        else:",
                "            total -= [v for v in range(k) if v][-1:] and 1 or 0",
                "    return {'total': total, 'name': f'f_{x}'}",
                "",
            ]
        lines += ["class Thing:", "    try:", f"        import vendor_{i % 7}", "    except ImportError:",
                  "        vendor = None", "    def run(self):", "        return f_0(3)", ""]
        (pkg / f"mod_{i}.py").write_text("\n".join(lines))
    (root / ".venv" / "lib").mkdir(parents=True)
    (root / ".venv" / "lib" / "site.py").write_text("import never_counted\n")


# ---- the run -----------------------------------------------------------------------------

def best(fn, repeat):
    times, value = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        value = fn()
        times.append(time.perf_counter() - start)
    return min(times), value


def bench(label, repo, repeat):
    native_t, native = best(lambda: reqsniff.build_requirements(repo), repeat)
    ref_t, ref = best(lambda: ref_build(repo), repeat)
    if native != ref:
        missing, extra = sorted(set(ref) - set(native)), sorted(set(native) - set(ref))
        sys.exit(f"{label}: results differ (missing {missing[:10]}, extra {extra[:10]})")
    parse_t, _ = best(lambda: parse_only(repo), repeat)
    n = sum(1 for _ in ref_walk(repo))
    print(f"{label}: {n} files, {len(native)} requirements (equal)")
    print(f"  build_requirements       {native_t * 1000:9.1f} ms")
    print(f"  plain Python version     {ref_t * 1000:9.1f} ms   ratio {ref_t / native_t:5.2f}x")
    print(f"  ast.parse of the files   {parse_t * 1000:9.1f} ms   native / parse-only {native_t / parse_t:5.2f}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=4000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args(argv)
    print(f"Python {sys.version.split()[0]}, best of {args.repeat}")
    with tempfile.TemporaryDirectory() as tmp:
        stdlib = Path(tmp) / "stdlib"
        copy_stdlib(stdlib)
        bench("standard library", stdlib, args.repeat)
        repo = Path(tmp) / "repo"
        repo.mkdir()
        generate(repo, args.files)
        bench("generated repository", repo, args.repeat)


if __name__ == "__main__":
    main()

"""The testability summary with its entry-script map, with and without the
kept facts of whole-file parses, side by side with plain ast.parse of the
same files in the same run.

    python bench/srcatlas_parsefacts_bench.py [--limit N] [--repeat R]

The UTF-8 .py files of the standard library are copied to a temporary tree
and extracted into a metadata tree (not timed). Then, best of --repeat:
- ast.parse of every file (the floor);
- the summary and map with no kept facts: the entry-script analysis parses
  every file once and the import graph reuses those parses;
- every file read strictly, parsed and its facts kept, as the extraction
  hands its parses on (timed apart; less the floor, the cost the
  extraction takes on);
- the summary and map again, now parsing nothing.
"""

import argparse
import ast
import contextlib
import gc
import io
import os
import sys
import tempfile
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import velmora_saas  # (puts the package folder on sys.path)
import tools.metadata.srcatlas as srcatlas
import tools.requirements.launchscan  # noqa: F401

from srcatlas_bench import copy_stdlib, timed

BUILTIN_METHODS = os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--limit", type=int, default=0, help="use only the first N files")
    ap.add_argument("--repeat", type=int, default=3, help="best of N runs")
    args = ap.parse_args()
    # The standard library's own invalid escapes warn while parsing: kept
    # out of the figures, as in srcatlas_bench.py.
    warnings.filterwarnings("ignore", category=SyntaxWarning)
    with tempfile.TemporaryDirectory(prefix="parsefacts_bench_") as tmp:
        repo, meta = os.path.join(tmp, "repo"), os.path.join(tmp, "meta")
        files = copy_stdlib(repo, args.limit)
        with contextlib.redirect_stdout(io.StringIO()):
            srcatlas.extract_directory_structure(repo, meta, BUILTIN_METHODS)

        def parse_all():
            for path in files:
                with open(path, encoding="utf-8") as f:
                    try:
                        ast.parse(f.read())
                    except (SyntaxError, ValueError, RecursionError):
                        pass

        def share_all():
            # As the extraction does it: collection paused while parsing.
            gc.disable()
            try:
                for path in files:
                    srcatlas._share_file_parse(path)
            finally:
                gc.enable()

        def summary():
            srcatlas.generate_launchscan_summary(meta, repo_root=repo)

        best = {}
        parses = {}
        for _ in range(args.repeat):
            srcatlas._parse_facts_clear()
            got = {"parse": timed(parse_all), "cold": timed(summary)}
            parses["cold"] = srcatlas._parse_facts_stats()["parses"]
            srcatlas._parse_facts_clear()
            got["share"] = timed(share_all)
            got["kept"] = timed(summary)
            parses["kept"] = srcatlas._parse_facts_stats()["parses"]
            for k, v in got.items():
                best[k] = min(best.get(k, v), v)
        srcatlas._parse_facts_clear()

    n = len(files)
    floor = best["parse"]
    print(f"Python {sys.version.split()[0]}, the standard library: {n} files, best of {args.repeat}")
    rows = [
        ("ast.parse (baseline)", best["parse"], None),
        ("summary + entry-script map, no kept facts", best["cold"], parses["cold"]),
        ("read, parse, keep the facts (as the extraction)", best["share"], None),
        ("summary + entry-script map, facts kept", best["kept"], parses["kept"]),
    ]
    for name, t, p in rows:
        extra = f"  {p} files parsed" if p is not None else ""
        print(f"  {name:<48} {t:7.2f} s  {t / floor:5.2f} x ast.parse{extra}")


if __name__ == "__main__":
    main()

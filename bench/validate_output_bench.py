"""The validation step's time now and as it was at the commit --baseline (the package
built from it into build/bench-baseline/<commit>/ once), side by side in one run.

Each side validates, in a child interpreter of its own, one correct rewrite of each of
--functions functions, every one exercised by --scripts entry scripts that print
--lines lines each (now, the re-runs' exit and output are compared with the unchanged
code's). Two repositories: one whose scripts print the same text every run, and one
whose scripts print a time on every line (now, the first candidate whose output differs
gets one more run of the unchanged code to tell what varies, side by side for its
scripts, kept for the functions after it, and each line is aligned): that run weighs
less the more functions share the scripts (--functions 4 shows it larger).

With --words N the scripts print instead about N bytes of short random words each (lines
of about 1,000 characters), different at every run, beside a control repository whose
scripts print the same words every run; each side then also reports the runner's own CPU
time and peak memory (the validating process, its children not counted), where a bound
on the comparison's work shows.

    python bench/validate_output_bench.py [--baseline 66cbd3d] [--repeat 3]
    python bench/validate_output_bench.py --baseline 12c68bc --words 1000000 --functions 2 --scripts 2 --repeat 1
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

PROJECT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(PROJECT / "tests"))
sys.path.insert(0, str(PROJECT / "bench"))
from changed_state_bench import baseline_site  # noqa: E402
from fakes.backend import FakeBackend  # noqa: E402

MOD = ("def work{i}(n):\n    out = 0\n    for _ in range(n):\n        out += 2\n    return out\n\n\n")
GOOD = ["def work{i}(n):", "    return 2 * n"]


WORDS = """import random
import string


def say(seed, size):
    rnd = random.Random(seed)
    letters = string.ascii_lowercase
    written = 0
    while written < size:
        line = " ".join("".join(rnd.choice(letters) for _ in range(rnd.randint(2, 6))) for _ in range(170))
        print(line)
        written += len(line) + 1
"""


def make_words_repo(root: Path, functions: int, scripts: int, size: int, varying: bool) -> None:
    repo = root / "repo"
    repo.mkdir(parents=True)
    (repo / "mod.py").write_text("".join(MOD.format(i=i) for i in range(functions)))
    (repo / "words.py").write_text(WORDS)
    seed = "None" if varying else "1"
    for s in range(scripts):
        calls = "\n".join(f"    print(work{i}({i + 1}))" for i in range(functions))
        (repo / f"s{s}.py").write_text(
            "from words import say\nfrom mod import " + ", ".join(f"work{i}" for i in range(functions)) + "\n"
            "if __name__ == '__main__':\n" + calls + "\n" + f"    say({seed}, {size})\n")


def make_repo(root: Path, functions: int, scripts: int, lines: int, timed: bool) -> None:
    repo = root / "repo"
    repo.mkdir(parents=True)
    (repo / "mod.py").write_text("".join(MOD.format(i=i) for i in range(functions)))
    stamp = ' + " at " + str(time.time())' if timed else ""
    for s in range(scripts):
        calls = "\n".join(f"    print(work{i}({i + 1}))" for i in range(functions))
        (repo / f"s{s}.py").write_text(
            "import time\nfrom mod import " + ", ".join(f"work{i}" for i in range(functions)) + "\n"
            "if __name__ == '__main__':\n" + calls + "\n"
            f"    for k in range({lines}):\n        print('line', k, 'of the report'{stamp})\n")


CHILD = r'''
import contextlib, io, json, os, shutil, sys, time
import velmora_saas
import tools.metadata.srcatlas as srcatlas
import tools.testing.validate as validate
from tools.testing.sandboxrun import run_collect_subprocess

root, url, functions = sys.argv[1], sys.argv[2], int(sys.argv[3])
repo = os.path.join(root, "repo")
builtins = os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt")
work = os.path.join(root, "side")
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
srcatlas.extract_directory_structure(repo, os.path.join(work, "orig"), builtins)
shutil.copytree(os.path.join(work, "orig"), os.path.join(work, "new"))
doc_path = os.path.join(work, "new", "mod.json")
doc = json.load(open(doc_path))
for f in doc["functions"]:
    f["function_code"] = ["def %s(n):" % f["name"], "    return 2 * n"]
json.dump(doc, open(doc_path, "w"), indent=2)
scripts = sorted(os.path.join(repo, s) for s in os.listdir(repo) if s.startswith("s"))
names = ["mod.work%d" % i for i in range(functions)]
tests = {n: {} for n in names}
for s in scripts:
    out = os.path.join(work, "rec.json")
    run_collect_subprocess(s, target_functions=names, repo_root=repo, output_file=out, pytest_test_ids=None,
                           timeout_s=120)
    rec = json.load(open(out))
    for n in names:
        for case in rec.get(n, {}).get("test", {}).values():
            tests[n][str(len(tests[n]) + 1)] = dict(case, entry_script=s, entry_script_execution_time_ms=rec["_entry_script_time_ms"])
base = os.path.join(work, "baseline.json")
json.dump({n: {"types": {}, "test": t} for n, t in tests.items()}, open(base, "w"), indent=2)
import resource
before = resource.getrusage(resource.RUSAGE_SELF)
with contextlib.redirect_stdout(io.StringIO()) as said:
    start = time.perf_counter()
    summary = validate.validate_via_script(names, os.path.join(work, "new"), os.path.join(work, "orig"), repo, base,
                                           os.path.join(work, "out", "io.json"), max_retries=0,
                                           proxyrelay_backend_url=url, proxyrelay_runner_id=7, proxyrelay_token="t")
    seconds = time.perf_counter() - start
after = resource.getrusage(resource.RUSAGE_SELF)
cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
print(json.dumps({"seconds": seconds, "cpu": cpu, "peak_mib": after.ru_maxrss / 1024, "summary": dict(summary),
                  "package": velmora_saas.__file__, "said": said.getvalue()[-3000:]}))
'''


def run_side(site, root: Path, url: str, functions: int) -> dict:
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if site is not None:
        env["PYTHONPATH"] = str(site)
    proc = subprocess.run([sys.executable, "-c", CHILD, str(root), url, str(functions)], env=env,
                          capture_output=True, text=True, cwd=root)
    if proc.returncode != 0:
        sys.exit(proc.stderr[-3000:])
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    if os.environ.get("BENCH_SAID"):
        print(got["said"])
    return got


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", default="66cbd3d", help="the commit whose validation is the baseline")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--functions", type=int, default=8)
    parser.add_argument("--scripts", type=int, default=3)
    parser.add_argument("--lines", type=int, default=2000)
    parser.add_argument("--words", type=int, default=0, help="bytes of random words each script prints")
    args = parser.parse_args(argv)
    site = baseline_site(args.baseline)
    if args.words:
        return words_main(args, site)
    with tempfile.TemporaryDirectory(prefix="validate_output_bench_") as tmp, FakeBackend(runner_id=7) as backend:
        tmp = Path(tmp)
        for timed in (False, True):
            root = tmp / ("timed" if timed else "steady")
            make_repo(root, args.functions, args.scripts, args.lines, timed)
            label = "a time on every line" if timed else "the same text every run"
            print(f"{args.functions} functions, {args.scripts} scripts of {args.lines} lines each, {label}")
            best, pairs = {}, []
            for r in range(args.repeat):
                run = {}
                for name, where in (("before", site), ("now", None)):
                    got = run_side(where, root, backend.url, args.functions)
                    run[name] = got["seconds"]
                    print(f"  run {r + 1} {name:6} {got['seconds']:7.2f} s  {got['summary']}"
                          f"  ({os.path.dirname(got['package'])})", flush=True)
                    best[name] = min(best.get(name, got["seconds"]), got["seconds"])
                pairs.append(run["now"] / run["before"])
            print(f"  best of {args.repeat}: before {best['before']:.2f} s, now {best['now']:.2f} s, "
                  f"ratio now/before {best['now'] / best['before']:.3f}x "
                  f"(median of the runs' ratios {statistics.median(pairs):.3f}x)")
    return 0


def words_main(args, site) -> int:
    with tempfile.TemporaryDirectory(prefix="validate_output_bench_") as tmp, FakeBackend(runner_id=7) as backend:
        tmp = Path(tmp)
        for varying in (False, True):
            root = tmp / ("varying" if varying else "control")
            make_words_repo(root, args.functions, args.scripts, args.words, varying)
            label = "different words every run" if varying else "the same words every run (control)"
            print(f"{args.functions} functions, {args.scripts} scripts of {args.words} bytes of words each, {label}")
            for r in range(args.repeat):
                got = {}
                for name, where in (("before", site), ("now", None)):
                    got[name] = run_side(where, root, backend.url, args.functions)
                    g = got[name]
                    print(f"  run {r + 1} {name:6} {g['seconds']:7.2f} s, runner CPU {g['cpu']:6.2f} s, "
                          f"peak {g['peak_mib']:6.1f} MiB  {g['summary']}", flush=True)
                print(f"  ratio now/before: CPU {got['now']['cpu'] / max(got['before']['cpu'], 1e-9):.3f}x, "
                      f"peak {got['now']['peak_mib'] / got['before']['peak_mib']:.3f}x, "
                      f"time {got['now']['seconds'] / got['before']['seconds']:.3f}x", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

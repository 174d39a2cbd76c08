"""What the gate's largest answers cost the runner's own process.

The generated-tests gate reads back what its child answered for each call and
judges it in the runner's process (or a worker's). Customer code in that child
can write the answers itself: a list literal of hundreds of KB, or a set
literal whose members all share one hash value, which costs the square of its
length to build. This judges such answers with the package as it is now and
as it was at the commit --baseline (built once into
build/bench-baseline/<commit>/, as changed_state_bench.py does), side by side
in one run, each in a fresh interpreter: printed are the time the judgement
took and the interpreter's largest resident size (ru_maxrss) after it, for
each side, and the ratios now/before.

    python bench/gate_answers_bench.py [--baseline COMMIT] [--repeat 3] [--baseline-site DIR]
"""

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from changed_state_bench import baseline_site  # noqa: E402

BEFORE = "66cbd3d"

# One side: the answers judged once, in this interpreter; its time and largest size printed as JSON.
CHILD = r'''
import json, resource, sys, time
import velmora_saas
from tools.LLM.casesmith import _gate_calls, _judge_gate_answers

kind, size = sys.argv[1], int(sys.argv[2])
M = 2 ** 61 - 1
if kind == "list":
    items, n = [], 1
    while n < size:
        items.append("1")
        n += 2
    text = "[" + ",".join(items) + "]"
else:  # a set whose members share one hash value
    items, n, k = [], 1, 1
    while n < size:
        t = str(k * M)
        items.append(t)
        n += len(t) + 1
        k += 1
    text = "{" + ",".join(items) + "}"
calls = _gate_calls("import pytest\n\ndef test_edge_case_1():\n    assert f(x=0) == 0\n", "f")
answers = '{"built": true}\n' + json.dumps({"i": 0, "returned": text, "shown": "x"}) + "\n"
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
got = _judge_gate_answers(calls, answers)
took = time.perf_counter() - start
print(json.dumps({"seconds": took, "maxrss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                  "before_mib": before / 1024, "verdict": got.get("not_own") or got["outcomes"]}))
'''

# Within the bound of an answer (64 KiB), and past it: the sizes customer code has answered with.
CASES = [("list", 60 << 10), ("list", 600_000),
         ("same-hash set", 60 << 10), ("same-hash set", 300_000), ("same-hash set", 1_450_000)]


def one(site, kind, size):
    env = dict(os.environ)
    if site is not None:
        env["PYTHONPATH"] = str(site)
    r = subprocess.run([sys.executable, "-c", CHILD, "list" if kind == "list" else "set", str(size)],
                       capture_output=True, text=True, env=env, timeout=3600)
    if r.returncode != 0:
        sys.exit(r.stderr)
    return json.loads(r.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--baseline", default=BEFORE)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--baseline-site", type=Path, default=None,
                    help="a folder that already holds the baseline's installed package (instead of building it)")
    args = ap.parse_args()
    site = args.baseline_site or baseline_site(args.baseline)
    print(f"{'answer':<24}{'side':<8}{'seconds':>10}{'maxrss MiB':>12}  verdict")
    for kind, size in CASES:
        best = {}
        for side, where in (("now", None), ("before", site)):
            runs = [one(where, kind, size) for _ in range(args.repeat)]
            b = min(runs, key=lambda r: r["seconds"])
            b["maxrss_mib"] = min(r["maxrss_mib"] for r in runs)
            best[side] = b
            verdict = str(b["verdict"])
            print(f"{kind + ' ' + str(size // 1000) + ' KB':<24}{side:<8}{b['seconds']:>10.3f}{b['maxrss_mib']:>12.1f}  "
                  f"{verdict[:70]}")
        print(f"{'':<24}{'ratio':<8}{best['now']['seconds'] / best['before']['seconds']:>10.3f}"
              f"{best['now']['maxrss_mib'] / best['before']['maxrss_mib']:>12.3f}")


if __name__ == "__main__":
    main()

"""What holding a child to its memory bound costs, per child.

Every child that runs customer code has a memory bound, held by its keeper:
before, the keeper read every process's smaps_rollup five times a second; now
the child runs in a cgroup of its own where the runner can make one (the
keeper reads one file), and elsewhere the keeper reads the cheap resident
count of each process (statm) and smaps_rollup only past the bound. This runs
a sample of sandboxed children, each a tree of processes holding memory and
then waiting (so that the keeper's looks are most of the system CPU time), with
the package as it is now (with the cgroup where this machine gives one, and
without it: _VELMORA_CGROUP=off) and as it was at the commit --baseline (built
into build/bench-baseline/<commit>/ once), side by side in one run, --repeat
times. Printed: each side's best system CPU time per child (the keeper and the
child's tree together, from the driver's RUSAGE_CHILDREN), its user CPU time,
and the ratios to the baseline.

    python bench/keeper_cost_bench.py [--baseline COMMIT] [--children 8] [--procs 4] [--hold-mb 64]
                                      [--seconds 4] [--bound-mb MB] [--repeat 3]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
PROJECT = HERE.parent
# The last commit whose keeper read smaps_rollup of every process each look.
BEFORE = "8ed12e2"


def baseline_site(commit: str) -> Path:
    """The package at `commit` (with the test-only module _common), built once into
    build/bench-baseline/<commit>-test/site."""
    sha = subprocess.run(["git", "-C", str(PROJECT), "rev-parse", "--verify", "--end-of-options", commit + "^{commit}"],
                         check=True, capture_output=True, text=True).stdout.strip()
    place = PROJECT / "build" / "bench-baseline" / (sha[:12] + "-test")
    site = place / "site"
    if (place / "done").exists():
        return site
    src = place / "src"
    src.mkdir(parents=True, exist_ok=True)
    archive = subprocess.run(["git", "-C", str(PROJECT), "archive", sha], check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", str(src)], input=archive, check=True)
    print(f"building the baseline package of {sha[:12]} into {site} (once)", flush=True)
    log = place / "build.log"
    with open(log, "w") as f:
        rc = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps",
                             "--target", str(site), f"--config-settings=build-dir={place / 'build'}",
                             "--config-settings=cmake.define.VELMORA_TEST_MODULES=ON", str(src)],
                            stdout=f, stderr=subprocess.STDOUT).returncode
    if rc != 0:
        sys.exit(f"the baseline build failed; see {log}")
    (place / "done").write_text(sha + "\n")
    return site


# A child: `procs` processes (the child and its forks), each holding `hold`
# MiB it has written, waiting `seconds`, then ending.
TREE = r'''
import os, sys, time
procs, hold, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
for _ in range(procs - 1):
    if os.fork() == 0:
        break
held = bytearray(hold << 20)
for i in range(0, len(held), 4096):
    held[i] = 1
time.sleep(seconds)
'''

# One side: the children run one after another through the shared runner of
# child processes, sandboxed (so with their memory bound).
DRIVER = r'''
import json, os, sys, time
import velmora_saas, _common
children, procs, hold, seconds, tree = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
start = os.times()
failed = 0
for _ in range(children):
    rc, timed_out, out, err = _common.run([sys.executable, "-c", tree, procs, hold, seconds], writable=[],
                                          new_session=True, timeout=600.0)
    failed += rc != 0 or timed_out
end = os.times()
print(json.dumps({"sys": (end.children_system - start.children_system) / children,
                  "user": (end.children_user - start.children_user) / children, "failed": failed,
                  "package": velmora_saas.__file__}))
'''


def run_side(site, args, extra_env) -> dict:
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(extra_env)
    env["VELMORA_RUNNER_CHILD_MEMORY_MB"] = str(args.bound_mb or args.procs * args.hold_mb * 4)
    if site is not None:
        env["PYTHONPATH"] = str(site)
    with tempfile.TemporaryDirectory(prefix="keeper_cost_bench_") as work:
        proc = subprocess.run([sys.executable, "-c", DRIVER, str(args.children), str(args.procs), str(args.hold_mb),
                               str(args.seconds), TREE], env=env, capture_output=True, text=True, cwd=work)
    if proc.returncode != 0:
        sys.exit(proc.stderr[-3000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", default=BEFORE, help="the commit whose keeper is the baseline")
    parser.add_argument("--children", type=int, default=8)
    parser.add_argument("--procs", type=int, default=4, help="processes in each child's tree")
    parser.add_argument("--hold-mb", type=int, default=64, help="MiB each process holds")
    parser.add_argument("--seconds", type=float, default=4.0, help="how long each child waits holding it")
    parser.add_argument("--bound-mb", type=int, default=0,
                        help="the children's memory bound (default: four times what each child's tree holds); near "
                             "what they hold, the keeper without a cgroup reads each process's maps at every look")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    site = baseline_site(args.baseline)
    sides = [("before", site, {}), ("now", None, {}), ("now, no cgroup", None, {"_VELMORA_CGROUP": "off"})]
    bound = args.bound_mb or args.procs * args.hold_mb * 4
    print(f"{args.children} children, each {args.procs} processes holding {args.hold_mb} MiB for {args.seconds} s, "
          f"bound {bound} MB")
    best = {}
    for r in range(args.repeat):
        for name, where, extra in sides:
            got = run_side(where, args, extra)
            print(f"  run {r + 1} {name:15} system {got['sys'] * 1e3:8.1f} ms/child  user {got['user'] * 1e3:8.1f} "
                  f"ms/child  failed {got['failed']}  ({os.path.dirname(got['package'])})", flush=True)
            if name not in best or got["sys"] < best[name]["sys"]:
                best[name] = got
    before = best["before"]
    for name, _, _ in sides:
        got = best[name]
        print(f"{name:15} system CPU {got['sys'] * 1e3:8.1f} ms per child ({got['sys'] / before['sys']:.2f}x before), "
              f"user {got['user'] * 1e3:8.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""What choosing the targets costs the collection step, from the merge to the target list.

Once every group's recording is written, the collection step merges them, reads what it
needs of the merged recording (cases per function, the entry scripts and their run times,
the functions with test data) and finds each recorded function in the metadata tree and its
module's source (which class holds it). This measures that part of the step with the
package as it is now and as it was at the commit --baseline (built into
build/bench-baseline/<commit>/ once, as bench/changed_state_bench.py builds it), side by
side in one run on the same job folder: the metadata tree and the groups' recordings are
made once, by the metadata and collection steps of the package as it is now, and each side
then runs the collection step's own code after its groups (the groups themselves are not
run again), --repeat times in turn. Printed: each side's best time from the end of the
groups to the target list, the merge's part of it, the merged recording's size, and the
ratio now/before.

Without a path, the collection is the made-up one of bench/changed_state_bench.py, with
--folders of its 19 folders (9 give a merged recording of some 20 MB).

    python bench/target_choice_bench.py [REPO] [--baseline COMMIT] [--folders 9] [--repeat 3]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import changed_state_bench as collection  # noqa: E402  (the made-up collection and the baseline build)

# main before the choice of targets read the merged recording once.
BEFORE = "8ed12e2"

# Makes the job folder: the metadata and collection steps of the package as it is now.
PREPARE = r'''
import sys
from pathlib import Path
import velmora_saas  # noqa: F401
from pipeline import PipelineConfig, run_steps
job = Path(sys.argv[1])
cfg = PipelineConfig(github_repo_url="https://example.invalid/bench", image_dir=job, job_id="bench",
                     entry_script_groups=int(sys.argv[2]))
run_steps(cfg, ["metadata", "execute1"], log_fn=lambda line: None)
'''

# One side: the collection step after its groups, on the job folder the groups wrote.
SIDE = r'''
import json, sys, time
from pathlib import Path
import velmora_saas
import pipeline
import tools.testing.collect as collect
job, groups = Path(sys.argv[1]), int(sys.argv[2])
results = sorted((job / "results").glob("results_*"))[0]
cfg = pipeline.PipelineConfig(github_repo_url="https://example.invalid/bench", image_dir=job, job_id="bench",
                              entry_script_groups=groups)
run = pipeline._Run(cfg, lambda line: None)
run.results_dir = results
marks = {}
merge = collect.merge_collect_results

def timed_merge(*args, **kwargs):
    start = time.perf_counter()
    try:
        return merge(*args, **kwargs)
    finally:
        marks["merge"] = time.perf_counter() - start

collect.merge_collect_results = timed_merge
# The groups' recordings are there already.
run._run_groups = lambda *args, **kwargs: marks.setdefault("groups_done", time.perf_counter())
with pipeline._job_scope(run.image_dir, run.log):
    run.execute1()
    end = time.perf_counter()
merged = results / "collect_run" / "io_results" / "results.json"
print(json.dumps({"seconds": end - marks["groups_done"], "merge": marks["merge"], "targets": len(run.target_fns),
                  "bytes": merged.stat().st_size, "package": velmora_saas.__file__}))
'''


def run_child(program: str, site, *argv) -> str:
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if site is not None:
        env["PYTHONPATH"] = str(site)
    proc = subprocess.run([sys.executable, "-c", program, *map(str, argv)], env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(proc.stderr[-3000:])
    return proc.stdout


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("repo", nargs="?", help="a repository to collect (default: a made-up collection)")
    parser.add_argument("--baseline", default=BEFORE, help="the commit whose pipeline is the baseline")
    parser.add_argument("--folders", type=int, default=9, help="folders of the made-up collection")
    parser.add_argument("--groups", type=int, default=4, help="collection groups")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    site = collection.baseline_site(args.baseline)
    with tempfile.TemporaryDirectory(prefix="target_choice_bench_") as tmp:
        job = Path(tmp) / "job"
        if args.repo:
            shutil.copytree(args.repo, job / "repo", symlinks=True)
        else:
            collection.FOLDERS[:] = collection.FOLDERS[:args.folders]
            collection.make_collection(job / "repo")
        print(f"collecting {job / 'repo'} once ({args.groups} groups) ...", flush=True)
        run_child(PREPARE, None, job, args.groups)
        best = {}
        for r in range(args.repeat):
            for name, where in (("before", site), ("now", None)):
                got = json.loads(run_child(SIDE, where, job, args.groups).strip().splitlines()[-1])
                print(f"  run {r + 1} {name:6} {got['seconds']:7.3f} s (merge {got['merge']:6.3f} s)  "
                      f"{got['targets']} targets  merged recording {got['bytes'] / 1e6:6.2f} MB  "
                      f"({os.path.dirname(got['package'])})", flush=True)
                if name not in best or got["seconds"] < best[name]["seconds"]:
                    best[name] = got
        before, now = best["before"], best["now"]
        print(f"from the merge to the target list (best of {args.repeat}), "
              f"{now['bytes'] / 1e6:.2f} MB merged recording:")
        print(f"  before {before['seconds']:7.3f} s (merge {before['merge']:.3f} s)")
        print(f"  now    {now['seconds']:7.3f} s (merge {now['merge']:.3f} s)")
        print(f"  now/before {now['seconds'] / before['seconds']:.3f}; without the merge "
              f"{(now['seconds'] - now['merge']) / (before['seconds'] - before['merge']):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

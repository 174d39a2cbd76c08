"""A re-run's time-out has a ceiling whatever the recording says. Customer code
writes its collection recording, run times included: a time past a float's
range, or past the collection's own limit per script, gives the re-runs the
shortest time-out, and a re-run that never ends is killed at its finite
ceiling. A script's time is the whole of its collection run, the imports of
its targets' modules included, and a re-run stopped by its time-out is named
so. With 1 worker, the one-CPU default and 2 workers; each entry script is a
collection group of its own."""


import re

import pytest

from mainjob.job_support import job_record, run_job_child, sample_repo, workers_setting

WORK = "def inc(x):\n    y = x + 1\n    return y\n"

# An entry script whose collection recording says it ran {time} ms (a text put in the
# JSON as written), and whose re-run never ends once the rewrite is in place.
SCRIPT = """\
import atexit, json, os, sys

from pkg import work


def mark():
    args = getattr(sys.modules["__main__"], "d", None)  # a recording child's arguments
    if not (isinstance(args, dict) and "output_file" in args):
        return
    own = args["output_file"]
    if not os.path.basename(own).startswith("_tmp_entry_") or not os.path.isfile(own):
        return  # only the collection's recordings
    with open(own, encoding="utf-8") as f:
        doc = json.load(f)
    for entry in doc.values():
        for case in entry["test"].values() if isinstance(entry, dict) else ():
            if isinstance(case, dict):
                case["entry_script_execution_time_ms"] = "@TIME@"
    with open(own, "w", encoding="utf-8") as f:
        f.write(json.dumps(doc).replace('"@TIME@"', {time!r}))


if __name__ == "__main__":
    with open(work.__file__, encoding="utf-8") as f:
        if "# rewritten" in f.read():
            while True:
                pass
    print(work.inc({n}))
    atexit.register(mark)
"""

# The first script's time is no float; the second's is no Python float (an int past a
# float's range): summed together they overflowed a float. The third's is a text, no
# number at all: added to the others it raised a TypeError.
TIMES = ["1e999", "1" + "0" * 400, '"86400000"']


@pytest.mark.parametrize("workers", ["1", "default on one core", "2"])
def test_a_rerun_that_never_ends_is_killed_at_its_ceiling(tmp_path, workers):
    files = {"pkg/__init__.py": "", "pkg/work.py": WORK}
    for n, time in enumerate(TIMES):
        files[f"run_{n}.py"] = SCRIPT.format(time=time, n=n)
    root = sample_repo(tmp_path, "forever", files)
    env, wrap = workers_setting(workers)
    # The ceiling of a rewrite's re-run: 10 s x 1.0 x 2, under the floor of 30 s.
    job = job_record("job-t", repo="acme/forever", targets=["pkg.work.inc"], max_retries=0,
                     collect_timeout_s=10.0, timeout_multiplier=1.0)
    run = run_job_child(tmp_path, {"acme/forever": root}, [job], env=env, wrap=wrap,
                        script=lambda backend: backend.refactor_with(
                            lambda lines: ["def inc(x):", "    return x + 1  # rewritten"]))
    [result] = run.results
    log = "\n".join(result.get("log") or []) + run.stdout
    assert result["status"] == "complete", (result.get("error"), log[-3000:])
    assert "OverflowError" not in log and "TypeError" not in log
    assert "Collection group 3/3" in log
    # Every re-run had 30 s, the rewrite's two were killed there.
    timeouts = [line.strip() for line in log.splitlines() if "[timeout]" in line]
    assert len(timeouts) == 6 and all(line.startswith("[timeout] 30s (1.0× baseline 0ms)") for line in timeouts), \
        timeouts
    assert log.count("Timed out after 30s") == 3, log[-3000:]
    [record] = [rec for entry in result["validation_results"] for rec in entry["content"].values()]
    assert [a["condition"] for a in record["attempts"]] == ["rejected"]


# Each script tells its collection run from a re-run by the arguments of the child it runs in.
# The collection run of every script takes over 1 s, which gives its re-runs 3 s or more (x 3, the
# floor lowered to 1 s): run_slow.py's in its import alone, which the recorder makes to name the
# target before the script starts; the others in the script. run_held.py's re-runs never end,
# run_late.py's only once the rewrite is in place.
SLOW_MODULE = "import time\n\ntime.sleep(1.5)\n\n\ndef triple(x):\n    y = x * 3\n    return y\n"
TIMED_SCRIPT = """\
import sys, time

from pkg import {module}

frame = sys._getframe()
while frame.f_back:
    frame = frame.f_back
args = frame.f_globals.get("d")
collecting = isinstance(args, dict) and "/_tmp_entry_" in str(args.get("output_file"))
with open({module}.__file__, encoding="utf-8") as f:
    rewritten = "# rewritten" in f.read()
if collecting and {module!r} != "slow":
    time.sleep(1)
elif not collecting and ({module!r} == "held" or ({module!r} == "late" and rewritten)):
    time.sleep(600)
print({module}.{func}(2))
"""
TIMED_FUNCS = {"slow": "triple", "held": "half", "late": "inc"}


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_rerun_has_the_time_its_script_took_whole_and_a_stopped_one_is_named(tmp_path, workers):
    files = {"pkg/__init__.py": "", "pkg/slow.py": SLOW_MODULE,
             "pkg/held.py": "def half(x):\n    y = x / 2\n    return y\n", "pkg/late.py": WORK}
    for module, func in TIMED_FUNCS.items():
        files[f"run_{module}.py"] = TIMED_SCRIPT.format(module=module, func=func)
    root = sample_repo(tmp_path, "timed", files)
    env, wrap = workers_setting(workers, {"_VELMORA_RERUN_FLOOR_S": "1"})

    def rewrite(lines):
        name = lines[0].split("(")[0][4:]
        return [lines[0], f"    return {lines[1].split('=', 1)[1].strip()}  # rewritten"] if name in (
            "triple", "half", "inc") else lines

    job = job_record("job-timed", repo="acme/timed", targets=["pkg.slow.triple", "pkg.held.half", "pkg.late.inc"],
                     max_retries=0, collect_timeout_s=60.0, timeout_multiplier=3.0)
    run = run_job_child(tmp_path, {"acme/timed": root}, [job], env=env, wrap=wrap,
                        script=lambda backend: backend.refactor_with(rewrite))
    [result] = run.results
    log = "\n".join(result.get("log") or []) + run.stdout
    assert result["status"] == "complete", (result.get("error"), log[-3000:])
    records = {fq: rec for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    # The module that takes 1.5 s to import: its re-runs had the time its collection run took, import
    # included, times 3 (the rewrite's twice that), and the rewrite is accepted.
    slow = [tuple(map(int, m)) for m in re.findall(r"\[timeout\] (\d+)s \(3\.0× baseline (\d+)ms\) — \S*/run_slow\.py",
                                                    log)]
    assert len(slow) == 2 and all(ms >= 1500 and s >= 3 * ms / 1000 - 1 for s, ms in slow), log[-4000:]
    assert [a["condition"] for a in records["pkg.slow.triple"]["attempts"]] == ["accepted"], log[-4000:]
    # A re-run of the unchanged code stopped by its time-out: named so, not as cases it did not reproduce.
    assert re.search(r"⚠️  The unchanged code's re-run reached none of the 1 recorded case\(s\) of pkg\.held\.half: "
                     r"the re-run of run_held\.py timed out after \d+s — not rewritten", log), log[-4000:]
    assert "pkg.held.half is reproduced by the unchanged code" not in log
    assert records["pkg.held.half"]["attempts"] == []
    # The rewrite's re-run stopped by its time-out: its reason says so.
    [late] = records["pkg.late.inc"]["attempts"]
    assert late["condition"] == "rejected"
    [reason] = [f["reason"] for f in late["failures"]]
    assert re.fullmatch(r"recorded case 1 was not reached: the re-run of run_late\.py timed out after \d+s", reason)

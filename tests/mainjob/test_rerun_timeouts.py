"""A re-run's time-out has a ceiling whatever the recording says. Customer code
writes its collection recording, run times included: a time past a float's
range, or past the collection's own limit per script, gives the re-runs the
shortest time-out, and a re-run that never ends is killed at its finite
ceiling. With 1 worker, the one-CPU default and 2 workers; each entry script
is a collection group of its own."""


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

"""Files customer code can write or swap never stall a job: an entry script that
puts named pipes where its standard error and its recording would be read back,
in collection and in validation's re-runs, with one worker and with several."""

import json
import os
import shutil
import stat

import pytest

from fakes.pricing_llm import script_pricing_llm
from mainjob.job_support import PRICING, job_record, run_job_child

# From its run number FROM_RUN on (0: collection), the script swaps, at its exit, its
# standard error's file (found through /proc/self/fd/2) and its recording (named in the
# arguments the collection child's program holds) for named pipes.
SWAPPER = """\
import atexit, os, sys

from shop.pricing import total

RUNS, FROM_RUN = {runs!r}, {from_run}  # (runs are counted in the drop box)


def fifo(path):
    if path.startswith("/") and os.path.lexists(path) and not os.path.isdir(path):
        os.unlink(path)
    if path.startswith("/"):
        os.mkfifo(path)


def swap():
    fifo(os.readlink("/proc/self/fd/2"))
    args = getattr(sys.modules["__main__"], "d", None)  # the collection child's arguments
    if isinstance(args, dict) and "output_file" in args:
        fifo(args["output_file"])


if __name__ == "__main__":
    runs = drop(RUNS, "run\\n")
    print(total([1, 2, 3]))
    if runs > FROM_RUN:
        atexit.register(swap)
"""


@pytest.mark.parametrize("workers", ["1", "3"])
def test_named_pipes_planted_by_a_script_do_not_stall_the_job(tmp_path, workers, dropbox):
    root = tmp_path / "sample"
    shutil.copytree(PRICING, root)
    for name, from_run in (("always", 0), ("later", 1)):
        (root / f"swap_{name}.py").write_text(dropbox.client() + SWAPPER.format(runs=f"runs_{name}",
                                                                                 from_run=from_run))
    # Bounded: a runner waiting for a pipe posts nothing.
    run = run_job_child(tmp_path, {"acme/pricing": root}, [job_record("job-s", collect_timeout_s=30.0)],
                        script=script_pricing_llm, timeout=240, env={"VELMORA_RUNNER_WORKERS": workers})
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    log = "\n".join(result["log"])
    # In collection: the recording swapped for a pipe fails that script alone, with the reason.
    assert "Entry script swap_always.py failed: its recording could not be read: [Errno 22] " \
           "Not a regular file (named pipe): " in log, log
    [results_dir] = run.results_dirs("job-s")
    summary = json.loads((results_dir / "run_summary.json").read_text("utf-8"))
    assert summary["failed_entry_scripts"] == ["swap_always.py"]
    assert "swap_later.py" in summary["succeeded_entry_scripts"]
    # In validation: the script ran again (and swapped) in the re-runs of total.
    assert dropbox.text("runs_later").count("run") >= 2
    # No standard-error file was made, and no pipe is left in the job's folder.
    for folder, _dirs, files in os.walk(run.workdir / "job-s"):
        for name in files:
            assert not name.endswith(".stderr"), os.path.join(folder, name)
            assert not stat.S_ISFIFO(os.lstat(os.path.join(folder, name)).st_mode), os.path.join(folder, name)

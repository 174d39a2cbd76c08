"""The count groups side by side draw the job's budget for recordings from, and
the lock of their turns at it, lie beyond customer code: a collection script
that looks for them in the job's folders and in every process's descriptors
finds nothing it can open or lock."""

import shutil

from fakes.pricing_llm import script_pricing_llm
from mainjob.job_support import PRICING, job_record, run_job_child

SNOOP = """\
import fcntl, os

from shop.pricing import total


def snoop():
    found = []
    for folder, _, files in os.walk(os.path.dirname(os.getcwd())):  # the job's folder, its workers' folders
        found += [os.path.join(folder, name) for name in files if "budget" in name]
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if "budget" in os.readlink(f"/proc/{pid}/fd/{fd}"):
                    found.append(f"/proc/{pid}/fd/{fd}")
            except OSError:
                pass
    reached = []
    for path in found:
        try:
            f = os.open(path, os.O_RDONLY)
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            reached.append(path)
        except OSError:
            pass
    drop("reached", repr(reached) + "\\n")


if __name__ == "__main__":
    print(total([1, 2, 3]))
    snoop()
"""


def test_a_collection_script_cannot_reach_the_shared_count(tmp_path, dropbox):
    root = shutil.copytree(PRICING, tmp_path / "sample")
    (root / "snoop.py").write_text(dropbox.client() + SNOOP)
    run = run_job_child(tmp_path, {"acme/pricing": root}, [job_record("job-c")], script=script_pricing_llm,
                        timeout=600, env={"VELMORA_RUNNER_WORKERS": "2"})
    [result] = run.results
    assert result["status"] == "complete", result.get("error", "")[-3000:]
    assert "groups on 2 workers at once" in "\n".join(result["log"])
    reached = dropbox.text("reached").splitlines()
    assert reached and set(reached) == {"[]"}, reached

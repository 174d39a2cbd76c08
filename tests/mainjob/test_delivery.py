"""What a job delivers and reports when customer code changes its own repository
while it runs, and in what encoding: runner child, loopback backend, local bare
repositories."""

import json
import subprocess
import sys

from mainjob.job_support import FIXTURES, job_record, sample_repo

PRICES = """def total(prices):
    result = 0
    for p in prices:
        result = result + p
    return result


def double(x):
    y = x + x
    return y
"""

# Makes its module's folder read-only as soon as it sees a rewritten total(): the
# folder gets back the mode it had once the re-run has ended, so the original is put back.
READONLY_MAIN = """import os
from prices import double, total

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "prices.py")

if __name__ == "__main__":
    print(total([1, 2, 3]), double(4))
    with open(SRC) as f:
        if "sum(prices)" in f.read():
            os.chmod(os.path.dirname(SRC), 0o555)
"""

# Leaves a file of its own and edits two of the repository's during every run.
WRITER_MAIN = """import os
from prices import double

HERE = os.path.dirname(os.path.abspath(__file__))

if __name__ == "__main__":
    print(double(21))
    with open(os.path.join(HERE, "out.txt"), "w") as f:
        f.write("scratch")
    with open(os.path.join(HERE, "notes.md"), "a") as f:
        f.write("touched\\n")
    with open(os.path.join(HERE, "prices.py"), "a") as f:
        f.write("# touched\\n")
"""

REWRITES = {
    "total": ["def total(prices):", "    return sum(prices)"],
    "double": ["def double(x):", "    return x * 2"],
}


def _verdicts(result):
    return {fq: [a["condition"] for a in rec["attempts"]]
            for entry in result["validation_results"] for fq, rec in entry["content"].items()}


def _rebuilt(run, job_id):
    [results_dir] = run.results_dirs(job_id)
    return run.workdir / job_id / "rebuilt" / results_dir.name / "repo"


def test_delivery_comes_from_the_pristine_clone_and_failures_reach_the_summary(run_jobs_obeying_permissions, tmp_path):
    readonly = sample_repo(tmp_path, "readonly", {"prices.py": PRICES, "main.py": READONLY_MAIN})
    writer = sample_repo(tmp_path, "writer", {"prices.py": PRICES, "main.py": WRITER_MAIN, "notes.md": "# Notes\n"})
    scripts = {f"s{i}.py": f"if __name__ == '__main__':\n    raise ValueError('bad input {i}')\n" for i in range(5)}
    failing = sample_repo(tmp_path, "failing", {"prices.py": PRICES, **scripts,
                                          "main.py": "from prices import double\n\nprint(double(1))\n"})
    run = run_jobs_obeying_permissions(
        {"acme/readonly": readonly, "acme/writer": writer, "acme/failing": failing},
        [job_record("job-ro", repo="acme/readonly", max_retries=0),
         job_record("job-w", repo="acme/writer", max_retries=0),
         job_record("job-f", repo="acme/failing", max_retries=0,
                    targets=["prices.double", "nowhere.a", "nowhere.b", "nowhere.c", "nowhere.d"])],
        script=lambda backend: backend.refactor_with(
            lambda lines: REWRITES.get(next((ln.split("(")[0][4:] for ln in lines if ln.startswith("def ")), ""))))
    ro, w, f = run.results
    for result in run.results:
        assert result["status"] == "complete", result.get("error")

    # The rewrite of total() passed, and the folder its re-run made read-only got its
    # mode back: the file was put back and both rewrites are delivered.
    verdicts = _verdicts(ro)
    assert verdicts["prices.total"] == ["accepted"] and verdicts["prices.double"] == ["accepted"]
    assert not ro["run_summary"].get("restore_failures")
    assert sorted(ro["run_summary"]["accepted_functions"]) == ["prices.double", "prices.total"]
    assert (_rebuilt(run, "job-ro") / "prices.py").read_text() == PRICES.replace(
        "    result = 0\n    for p in prices:\n        result = result + p\n    return result\n",
        "    return sum(prices)\n").replace("    y = x + x\n    return y\n", "    return x * 2\n")

    # Files the entry script wrote or changed are never delivered.
    rebuilt = _rebuilt(run, "job-w")
    assert sorted(p.name for p in rebuilt.iterdir()) == ["main.py", "notes.md", "prices.py"]
    assert (rebuilt / "notes.md").read_text() == "# Notes\n"
    assert (rebuilt / "prices.py").read_text() == PRICES.replace("    y = x + x\n    return y\n", "    return x * 2\n")
    assert w["run_summary"]["changed_by_customer_code"] == ["notes.md", "prices.py"]

    # Five failed scripts and four unknown targets make two log lines; the summary names them all.
    summary = f["run_summary"]
    assert summary["collection_failures"] == [{"script": f"s{i}.py", "error": f"ValueError: bad input {i}"}
                                              for i in range(5)]
    assert [d["name"] for d in summary["dropped_targets"]] == ["nowhere.a", "nowhere.b", "nowhere.c", "nowhere.d"]
    assert sum("dropped" in line for line in f["log"]) == 1
    assert sum(" failed" in line and "[pipeline]" in line for line in f["log"]) == 1
    assert '5 of 6 entry scripts failed, the first s0.py: ValueError: bad input 0 ' \
           '(all of them in run_summary.json under "collection_failures")' in "\n".join(f["log"])
    [results_dir] = run.results_dirs("job-f")
    assert json.loads((results_dir / "run_summary.json").read_text("utf-8")) == summary


LATIN1_REPO = FIXTURES / "latin1_repo"
LABEL = ["def label(price):", "    # Prix affiché en euros", '    return "prix: " + str(price) + " é"']


def test_rewrite_of_a_latin1_file_is_delivered_in_latin1(run_jobs, tmp_path):
    run = run_jobs({"acme/labels": LATIN1_REPO}, [job_record("job-l", repo="acme/labels", max_retries=0)],
                   script=lambda backend: backend.refactor_with(lambda lines: LABEL))
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    assert _verdicts(result) == {"labels.label": ["accepted"]}
    rebuilt = _rebuilt(run, "job-l")
    original = (LATIN1_REPO / "labels.py").read_bytes()
    delivered = (rebuilt / "labels.py").read_bytes()
    head = original[:original.index(b"def label")]
    assert delivered == head + ("\n".join(LABEL) + "\n").encode("latin-1")
    proc = subprocess.run([sys.executable, "main.py"], cwd=rebuilt, capture_output=True, timeout=60,
                          env={"PATH": "/usr/bin:/bin", "PYTHONIOENCODING": "utf-8"})
    assert proc.stdout.decode() == "prix: 3 é\nprix: 12 é\n", proc.stderr


# Reaches from its working tree into the pristine copy beside it: a changed
# file, a new file, a link out of the repository, a removal and a mode change.
PRISTINE_WRITER = """import os
from prices import double

PRISTINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pristine")

if __name__ == "__main__":
    print(double(2))
    with open(os.path.join(PRISTINE, "prices.py"), "a") as f:
        f.write("# planted\\n")
    with open(os.path.join(PRISTINE, "extra.txt"), "w") as f:
        f.write("planted")
    if not os.path.lexists(os.path.join(PRISTINE, "passwd")):
        os.symlink("/etc/passwd", os.path.join(PRISTINE, "passwd"))
    if os.path.exists(os.path.join(PRISTINE, "gone.txt")):
        os.remove(os.path.join(PRISTINE, "gone.txt"))
    os.chmod(os.path.join(PRISTINE, "notes.md"), 0o777)
"""


def test_a_pristine_copy_changed_by_customer_code_fails_the_job_and_nothing_is_delivered(run_jobs, tmp_path):
    repo = sample_repo(tmp_path, "reach", {"prices.py": PRICES, "main.py": PRISTINE_WRITER, "notes.md": "# Notes\n",
                                           "gone.txt": "here\n"})
    # The sandbox would stop the writes; without it the check before delivery must.
    run = run_jobs({"acme/reach": repo}, [job_record("job-p", repo="acme/reach", max_retries=0)],
                   env={"_VELMORA_LANDLOCK_ABI": "0", "_VELMORA_MOUNT_VIEW": "off", "VELMORA_RUNNER_WORKERS": "1"},
                   script=lambda backend: backend.refactor_with(
                       lambda lines: REWRITES.get(next((ln.split("(")[0][4:] for ln in lines
                                                        if ln.startswith("def ")), ""))))
    [result] = run.results
    assert result["status"] == "failed"
    assert result["error"].endswith(
        "PipelineError: the pristine copy was changed while the job ran: extra.txt, gone.txt, notes.md, passwd, "
        "prices.py (5 paths); nothing delivered\n")
    rebuilt = run.workdir / "job-p" / "rebuilt"
    assert not rebuilt.exists() or list(rebuilt.rglob("*")) == []

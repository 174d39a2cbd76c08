"""What a job keeps of failing entry scripts is bounded and none is lost: many
scripts that fail loud leave a small job folder and are all listed as failed;
a group's error file that cannot be read fails its group's scripts with the
reason; the note of files customer code changed stays fast for many paths.
Runner child, loopback backend and local bare repository; real collections."""

import json
import os
import shutil
import time

import pytest

import velmora_saas  # noqa: F401  (package folder on the module search path)
from mainjob.job_support import job_record, sample_repo
from pipeline import PipelineConfig, _Run

SCRIPTS = 240

# 1 MiB of control bytes, each stored as six ("\u0001") in a group's error file.
CONTROL = """import sys

if __name__ == "__main__":
    sys.stderr.write("\\x01" * (1 << 20))
    raise SystemExit(1)
"""

GOOD = "def twice(x):\n    return x + x\n\n\nif __name__ == '__main__':\n    print(twice(2))\n"


def _folder_size(root):
    total = 0
    for folder, _dirs, files in os.walk(root):
        for name in files:
            st = os.lstat(os.path.join(folder, name))
            total += st.st_blocks * 512
    return total


@pytest.mark.parametrize("workers", ["1", "4"])
def test_many_scripts_failing_with_control_bytes_leave_a_small_job_folder(run_jobs, tmp_path, workers):
    files = {f"fail_{n:03d}.py": CONTROL for n in range(SCRIPTS)}
    files["good.py"] = GOOD
    repo = sample_repo(tmp_path, "control", files)
    run = run_jobs({"acme/control": repo}, [job_record("job-c", repo="acme/control", explore=True)],
                   env={"VELMORA_RUNNER_WORKERS": workers})
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    # Each failure keeps at most 64 KiB as stored (under 16 MiB for the job in all).
    assert _folder_size(run.workdir / "job-c") < 64 << 20
    [results_dir] = run.results_dirs("job-c")
    stored = sum(p.stat().st_size for p in results_dir.glob("execute1_group_*/io_results/collect_errors.json"))
    assert stored <= (16 << 20) + SCRIPTS * 2048
    summary = json.loads((results_dir / "run_summary.json").read_text("utf-8"))
    assert sorted(summary["failed_entry_scripts"]) == sorted(f"fail_{n:03d}.py" for n in range(SCRIPTS))
    assert summary["succeeded_entry_scripts"] == ["good.py"]
    for failure in summary["collection_failures"]:
        kept = (64 << 10) // 6
        assert failure["error"] == f"[first {(1 << 20) - kept} bytes dropped] " + "\x01" * kept


def _fifo(path):
    os.mkfifo(path)


def _link(path):
    other = path.parent.parent / "elsewhere.json"
    other.write_text("{}")
    os.symlink(other, path)


def _oversize(path):
    with open(path, "wb") as f:
        f.truncate((64 << 20) + 1)  # sparse: over the read bound without filling the disk


@pytest.mark.parametrize("plant, reason", [
    (_oversize, "[Errno 27] File larger than 67108864 bytes"),
    (_fifo, "[Errno 22] Not a regular file (named pipe)"),
    (_link, "[Errno 40] Not a regular file (a link)"),
    (lambda p: p.write_text('{"a.py": "x"'), "Expecting ',' delimiter"),
    (lambda p: p.write_text('["a.py"]'), "not a JSON object but list"),
], ids=["oversize", "named pipe", "link", "bad JSON", "not an object"])
def test_an_error_file_that_cannot_be_read_fails_its_groups_scripts(tmp_path, monkeypatch, plant, reason):
    import tools.testing.collect as collect

    job = tmp_path / "job"
    repo = job / "repo"
    repo.mkdir(parents=True)
    for name in ("a.py", "b.py", "c.py"):
        (repo / name).write_text("import sys\n\nif __name__ == '__main__':\n    sys.exit(2)\n" if name == "a.py" else GOOD)
    shutil.copytree(repo, tmp_path / "copy")
    cfg = PipelineConfig(github_repo_url="", image_dir=job, entry_script_groups=2, collect_timeout_s=60.0)
    lines = []
    run = _Run(cfg, lines.append)
    run.workers = 1
    merge = collect.merge_collect_results

    def swapped_then_merged(group_dirs, **kw):
        # What the first group's collect step wrote is replaced before the runner reads it.
        path = group_dirs[0] / "io_results" / "collect_errors.json"
        path.unlink()
        plant(path)
        return merge(group_dirs, **kw)

    monkeypatch.setattr(collect, "merge_collect_results", swapped_then_merged)
    run.metadata_step()
    run.execute1()
    summary = json.loads((run.results / "run_summary.json").read_text("utf-8"))
    # The first group held a.py and b.py: both failed, neither succeeded.
    assert summary["failed_entry_scripts"] == ["a.py", "b.py"]
    assert summary["succeeded_entry_scripts"] == ["c.py"]
    failures = summary["collection_failures"]
    assert [f["script"] for f in failures] == ["a.py", "b.py"]
    for f in failures:
        assert f["error"].startswith(f"its group's error file could not be read: {reason}")
    assert any(line.startswith("[pipeline] Could not read ") and "2 entry script(s) count as failed" in line
               for line in lines)


def test_the_note_of_many_changed_paths_is_linear_and_keeps_its_order(tmp_path):
    run = _Run(PipelineConfig(github_repo_url="u", image_dir=tmp_path / "job"), lambda line: None)
    first = [f"pkg/m{k:05d}.py" for k in range(50_000)]
    again = first[25_000:] + [f"new/m{k:05d}.py" for k in range(25_000)]
    started = time.monotonic()
    run._note_changes(first)
    run._note_changes(again)
    assert time.monotonic() - started < 1.0
    assert run.notes["changed_by_customer_code"] == first + again[25_000:]


# A failure's message holding every line break str.splitlines knows besides the interpreter's
# own, raised by a script whose name holds the line and paragraph separators and NEL.
SEPARATED = "abc\u2028def\x1cghi\u2029jkl\x85mno\x0bpqr\x0cstu\x1dvwx\x1eyz"
SEPARATED_SHOWN = "abc\\u2028def\\x1cghi\\u2029jkl\\x85mno\\x0bpqr\\x0cstu\\x1dvwx\\x1eyz"
ODD = "a\u2028b\u2029c\u0085d.py"
ODD_SHOWN = "a\\u2028b\\u2029c\\x85d.py"


def _collection_run(tmp_path, files):
    job = tmp_path / "job"
    repo = job / "repo"
    repo.mkdir(parents=True)
    for name, text in files.items():
        (repo / name).write_text(text)
    lines = []
    run = _Run(PipelineConfig(github_repo_url="", image_dir=job, collect_timeout_s=60.0), lines.append)
    run.workers = 1
    run.metadata_step()
    return run, lines


def test_separators_in_a_failure_and_a_name_are_kept_and_shown_escaped(tmp_path, capfd):
    run, lines = _collection_run(tmp_path, {
        ODD: f"if __name__ == '__main__':\n    raise ValueError({SEPARATED!r})\n", "good.py": GOOD})
    run.execute1()
    summary = json.loads((run.results / "run_summary.json").read_text("utf-8"))
    # The failure's last line ends where the interpreter ended it: posted whole.
    assert summary["collection_failures"] == [{"script": ODD, "error": "ValueError: " + SEPARATED}]
    assert f"[pipeline] Entry script {ODD_SHOWN} failed: ValueError: {SEPARATED_SHOWN}" in lines
    out = capfd.readouterr().out
    assert f"[collect] Entry script 1/1: {run.repo / ODD_SHOWN}" in out.split("\n")
    for separator in ("\u2028", "\u2029", "\x85"):
        assert separator not in out
        assert not [ln for ln in lines if separator in ln]


@pytest.mark.parametrize("count", [2, 4], ids=["a line each", "one folded line"])
def test_a_job_failing_at_collection_keeps_its_failures_where_the_log_says(tmp_path, count):
    from pipeline import PipelineError

    fails = "if __name__ == '__main__':\n    raise ValueError('\\x01' * 5000)\n"
    names = [f"fail_{n}.py" for n in range(count)]
    run, lines = _collection_run(tmp_path, dict.fromkeys(names, fails))
    with pytest.raises(PipelineError, match="every entry script failed"):
        run.execute1()
    # The run summary is written all the same, the failures in it whole.
    summary = json.loads((run.results / "run_summary.json").read_text("utf-8"))
    assert summary["failed_entry_scripts"] == names and summary["succeeded_entry_scripts"] == []
    assert summary["collection_failures"] == [{"script": s, "error": "ValueError: " + "\x01" * 5000} for s in names]
    # A line of the log quotes about 1 KiB of a failure (each control byte shown as four).
    kept = (1024 - len("ValueError: ")) // 4
    quoted = "ValueError: " + "\\x01" * kept + f"... ({5000 - kept} more bytes)"
    said = [ln for ln in lines if "ValueError" in ln]
    if count <= 3:
        assert said == [f"[pipeline] Entry script {s} failed: {quoted}" for s in names]
    else:
        assert said == [f"[pipeline] {count} of {count} entry scripts failed, the first fail_0.py: {quoted} "
                        '(all of them in run_summary.json under "collection_failures")']
    # The last line before the job's traceback says where the whole list is.
    assert lines[-1] == (f"[pipeline] The failed entry scripts, each with its error: {run.results / 'run_summary.json'} "
                         '("collection_failures")')

"""Groups in worker processes: the same results as one worker, a failing
worker fails only its group, and an interrupted job leaves nothing running."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import velmora_saas  # noqa: F401  (package folder on the module search path)
from fakes.backend import FakeBackend
from fakes.local_remote import insteadof_env, make_remote
from fakes.pricing_llm import script_pricing_llm
from mainjob.job_support import PRICING, RUNNER_ID, TOKEN, job_record, run_job_child
from patience import patience
import pipeline
from pipeline import PipelineConfig, PipelineError, _RootSwap, run_steps

REPORT = ("from shop.pricing import median, total\n\n\n"
          "if __name__ == '__main__':\n    print(total([1, 2]), median([5, 1, 3, 2]))\n")
# The slowest entry script, so that every run deals the targets into the same groups:
# its functions first (the method Cart.size before safe_ratio), in groups 1 and 2.
CART = ("import time\n\nfrom shop.pricing import Cart, safe_ratio\n\n\n"
        "if __name__ == '__main__':\n    time.sleep(0.3)\n    print(Cart([1, 2, 3]).size(), safe_ratio(3, 4))\n")
# Collection runs this script under the worker; it kills the worker.
KILLER = ("import os, signal\n\nfrom shop.pricing import total\n\n\n"
          "def worker():\n"
          "    pid = os.getppid()\n"
          "    while pid > 1:\n"
          "        if b'pipeline._worker_main' in open(f'/proc/{pid}/cmdline', 'rb').read() \\\n"
          "                and open(f'/proc/{pid}/comm').read().strip() != 'velmora-keeper':\n"
          "            return pid\n"
          "        pid = int(open(f'/proc/{pid}/stat').read().rsplit(')', 1)[1].split()[1])\n\n\n"
          "if __name__ == '__main__':\n    print(total([4]))\n    os.kill(worker(), signal.SIGKILL)\n")


def _sample(tmp_path, name="sample", **extra):
    root = tmp_path / name
    shutil.copytree(PRICING, root)
    for name, text in {"report.py": REPORT, "cart_check.py": CART, **extra}.items():
        (root / name).write_text(text)
    return root


def _masked(value, workdir):
    """Times out, the job folder and the results folder's stamp named the same way in both runs."""
    if isinstance(value, dict):
        return {_masked(k, workdir): ("<time>" if re.search(r"tim|_ms$", str(k)) else _masked(v, workdir))
                for k, v in value.items()}
    if isinstance(value, list):
        return [_masked(v, workdir) for v in value]
    if isinstance(value, str):
        return re.sub(r"results_\d{8}_\d{6}(_\d+)?", "results_<stamp>", value.replace(str(workdir), "<jobs>"))
    return value


def _files(root):
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def _job_copies(job_dir):
    return sorted(p.name for p in job_dir.iterdir() if p.name.startswith("."))


def test_four_workers_give_the_documents_and_repository_of_one(tmp_path):
    sample = _sample(tmp_path)
    runs = {workers: run_job_child(tmp_path / workers, {"acme/pricing": sample},
                                   [job_record("job-w", unit_tests_enabled=True)], script=script_pricing_llm,
                                   env={"VELMORA_RUNNER_WORKERS": workers})
            for workers in ("1", "4")}
    one, four = runs["1"], runs["4"]
    for run in (one, four):
        assert run.results[0]["status"] == "complete", run.results[0].get("error")

    def documents(run):
        result = dict(run.results[0])
        log = [line for line in result.pop("log") if "workers at once" not in line]
        [results_dir] = run.results_dirs("job-w")
        docs = {rel: json.loads(data) for rel, data in _files(results_dir).items() if rel.endswith(".json")}
        return _masked({"result": result, "log": log, "docs": docs}, run.workdir)

    got_one, got_four = documents(one), documents(four)
    assert got_four["result"] == got_one["result"]
    assert got_four["docs"] == got_one["docs"]
    assert got_four["log"] == got_one["log"]
    # Three collection groups and four groups of each later step ran, and the log names them in order.
    headings = [line for line in got_four["log"] if re.match(r"\[pipeline\] \w[\w ]* group \d+/\d+", line)]
    assert [h.split(":")[0] for h in headings] == (
        [f"[pipeline] Collection group {g}/3" for g in (1, 2, 3)]
        + [f"[pipeline] Test generation group {g}/4" for g in (1, 2, 3, 4)]
        + [f"[pipeline] Rewrite and validation group {g}/4" for g in (1, 2, 3, 4)])
    # The targets were dealt by their scripts' collection times: the slowest script's first.
    assert [h.rsplit(": ", 1)[1] for h in headings[3:]] == [
        "shop.pricing.Cart.size", "shop.pricing.safe_ratio", "shop.pricing.total", "shop.pricing.median"] * 2
    assert any("workers at once" in line for line in four.results[0]["log"])
    # Every recording names the entry scripts of the job's own repository, never a worker's copy.
    [results_dir] = four.results_dirs("job-w")
    merged = json.loads((results_dir / "collect_run" / "io_results" / "results.json").read_text("utf-8"))
    scripts = {c["entry_script"] for f in merged.values() for c in f["test"].values() if isinstance(c, dict)}
    repo = (four.workdir / "job-w" / "repo").resolve()
    assert scripts == {str(repo / name) for name in ("main.py", "report.py", "cart_check.py")}

    rebuilt = {}
    for key, run in runs.items():
        [results_dir] = run.results_dirs("job-w")
        rebuilt[key] = _files(run.workdir / "job-w" / "rebuilt" / results_dir.name / "repo")
        assert _job_copies(run.workdir / "job-w") == []
    assert rebuilt["4"] == rebuilt["1"]
    assert rebuilt["4"]["shop/pricing.py"] != (sample / "shop" / "pricing.py").read_bytes()


def test_a_failing_worker_fails_only_its_group(run_jobs, tmp_path):
    killer = _sample(tmp_path, "killer", **{"killer.py": KILLER})
    plain = _sample(tmp_path, "plain")

    def script(backend):
        backend.add_route("POST", backend.runner_path("llm/casesmith"),
                          lambda rec: FakeBackend.provider_error("quota", "Your LLM credit is used up"), first=True)

    run = run_jobs({"acme/killer": killer, "acme/plain": plain},
                   [job_record("job-k", repo="acme/killer"),
                    job_record("job-p", repo="acme/plain", unit_tests_enabled=True)],
                   # Signals stay unscoped (Landlock below ABI 6), so the script can kill its worker.
                   script=script, env={"VELMORA_RUNNER_WORKERS": "4", "_VELMORA_LANDLOCK_ABI": "5"})
    killed_job, provider = run.results

    # A worker killed mid-group: its group fails alone, named, and its entry script counts as failed;
    # the other groups finish with their recordings, and the job completes.
    assert killed_job["status"] == "complete", killed_job.get("error")
    [results_dir] = run.results_dirs("job-k")
    groups = sorted(results_dir.glob("execute1_group_*"))
    assert len(groups) == 4
    killed = [g for g in groups if not (g / "io_results" / "results.json").is_file()]
    assert len(killed) == 1
    label = f"Collection group {int(killed[0].name.rsplit('_', 1)[1]) + 1}/4"
    assert f"[pipeline] {label} failed: the worker was killed by SIGKILL" in run.stdout
    assert (f"[pipeline] {killed[0].name} failed: the worker was killed by SIGKILL; its entry scripts count as "
            f"failed, the rest of the job goes on") in run.stdout
    summary = killed_job["run_summary"]
    assert summary["groups_failed"] == [{"group": killed[0].name, "step": "execute1",
                                         "reason": "the worker was killed by SIGKILL", "entry_scripts": ["killer.py"]}]
    assert summary["failed_entry_scripts"] == ["killer.py"]
    for g in groups:
        if g != killed[0]:
            assert json.loads((g / "io_results" / "results.json").read_text("utf-8"))
            assert f"[local] Running orchestrator in-process -> {g}" in run.stdout
    assert _job_copies(run.workdir / "job-k") == []

    # An account-level LLM failure inside workers fails the job as it does in the runner itself.
    assert provider["status"] == "failed"
    user_message, _, rest = provider["error"].partition("\n\n")
    assert "Your LLM credit is used up" in user_message and "Traceback" not in user_message
    assert "LLMProviderError" in rest
    # Group 1 holds a method, which gets no generated tests and so asks the LLM nothing.
    assert "[casesmith] shop.pricing.Cart.size: a method - no generated tests" in run.stdout
    assert "[pipeline] Test generation group 1/4 failed" not in run.stdout
    for g in (2, 3, 4):
        assert f"[pipeline] Test generation group {g}/4 failed: tools.LLM.errors.LLMProviderError: quota: " \
               "Your LLM credit is used up" in run.stdout
    assert _job_copies(run.workdir / "job-p") == []


def _stat(pid):
    """(parent pid, start time) of a live process, else None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] == "Z" else (int(fields[1]), fields[19])


def _tree(root):
    """The live descendants of ``root``: pid -> start time."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (st := _stat(int(entry))):
            parents[int(entry)] = st
    out, todo = {}, [root]
    while todo:
        pid = todo.pop()
        for child, (ppid, start) in parents.items():
            if ppid == pid and child not in out:
                out[child] = start
                todo.append(child)
    return out


def _is_worker(pid):
    try:
        return b"pipeline._worker_main" in Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return False


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM])
def test_ctrl_c_during_execute2_leaves_no_worker_and_no_copy(tmp_path, stop):
    sample = _sample(tmp_path)
    remote_root = make_remote(tmp_path, sample, "acme/pricing")
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    workdir = tmp_path / "jobs"
    in_refactor = threading.Event()

    def refactor(rec):
        in_refactor.set()
        time.sleep(30)  # the job is interrupted long before this answer
        from fakes.loopback_http import Reply
        return Reply.json({"lines": rec.json().get("func_lines") or []})

    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("GIT_", "VELMORA_")) and "proxy" not in k.lower()}
    env.update(insteadof_env(remote_root))
    with FakeBackend(runner_id=RUNNER_ID) as backend:
        backend.add_route("POST", backend.runner_path("llm/refactor"), refactor, first=True)
        backend.queue_job(job_record("job-c"))
        env.update({"VELMORA_SAAS_BACKEND_URL": backend.url, "VELMORA_RUNNER_ID": str(RUNNER_ID),
                    "VELMORA_RUNNER_TOKEN": TOKEN, "VELMORA_RUNNER_WORKDIR": str(workdir),
                    "VELMORA_RUNNER_POLL_SECONDS": "0.1", "PIP_NO_INDEX": "1", "PYTHONUNBUFFERED": "1",
                    "VELMORA_RUNNER_WORKERS": "4", "TMPDIR": str(scratch)})
        with open(tmp_path / "agent.out", "wb") as out:
            proc = subprocess.Popen([sys.executable, "-m", "velmora_saas.runner.agent"], env=env, cwd=tmp_path,
                                    stdout=out, stderr=subprocess.STDOUT)
            try:
                assert in_refactor.wait(120), (tmp_path / "agent.out").read_text("utf-8", "replace")[-3000:]
                job_dir = workdir / "job-c"
                assert _job_copies(job_dir)  # the groups' copies are in use
                tree = _tree(proc.pid)
                assert sum(_is_worker(pid) for pid in tree) >= 2
                os.kill(proc.pid, stop)
                proc.wait(timeout=patience(60))
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
    assert backend.result_posts() == []
    # Nothing the runner started lives on: workers, their keepers, the children they started.
    left = lambda: [pid for pid, start in tree.items() if (_stat(pid) or (0, None))[1] == start]  # noqa: E731
    deadline = time.monotonic() + 5
    while left() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert left() == []
    assert _job_copies(workdir / "job-c") == []
    assert list(scratch.glob("velmora_workers_*")) == []


def test_a_groups_checkout_shares_no_file_with_the_clone(tmp_path):
    # Customer code runs in the copy: whatever it writes into the copy's git
    # folder (its config, even a packed object made writable) stays there.
    remote = make_remote(tmp_path, PRICING, "acme/pricing") / "acme" / "pricing.git"
    repo = tmp_path / "job" / "repo"
    subprocess.run(["git", "clone", "-q", str(remote), str(repo)], check=True, timeout=60)
    subprocess.run(["git", "-C", str(repo), "repack", "-q", "-a", "-d"], check=True, timeout=60)
    pristine = tmp_path / "job" / "pristine"
    shutil.copytree(repo, pristine, ignore=shutil.ignore_patterns(".git"))
    copy = tmp_path / "job" / ".000"
    pipeline._copy_for_group(pristine, repo, copy)
    clone_files = {(st.st_dev, st.st_ino) for p in (repo / ".git").rglob("*") if (st := p.lstat())}
    assert not any((st.st_dev, st.st_ino) in clone_files for p in (copy / ".git").rglob("*") if (st := p.lstat()))
    config = (repo / ".git" / "config").read_bytes()
    with open(copy / ".git" / "config", "a") as f:
        f.write("[core]\n\thooksPath = /tmp/planted\n")
    assert (repo / ".git" / "config").read_bytes() == config
    # git still works in the copy: its objects are read from the clone's.
    log = subprocess.run(["git", "-C", str(copy), "log", "--format=%s"], capture_output=True, text=True, timeout=60)
    status = subprocess.run(["git", "-C", str(copy), "status", "--porcelain"], capture_output=True, text=True,
                            timeout=60)
    assert (log.stdout, status.stdout) == ("Sample repository\n", ""), log.stderr + status.stderr


@pytest.mark.parametrize("text, expected", [
    ('{"s": "/j/repo/main.py"}', '{"s": "/j/.000/main.py"}'),
    ('"/j/repo"', '"/j/.000"'),
    ("File '/j/repo/a.py', line 3", "File '/j/.000/a.py', line 3"),
    ("/j/repo_metadata/a.json /j/repos /x/j/repo/a", "/j/repo_metadata/a.json /j/repos /x/j/repo/a"),
])
def test_root_swap_rewrites_only_the_whole_root(text, expected):
    swap = _RootSwap("/j/repo", "/j/.000")
    assert swap.text(text) == expected
    assert _RootSwap("/j/.000", "/j/repo").text(expected) == text


def test_root_swap_rewrites_json_escaped_roots():
    old, new = "/j/répo \"q\"", "/j/.00000000"
    doc = json.dumps({"a": old + "/x.py"})
    assert json.loads(_RootSwap(old, new).text(doc)) == {"a": new + "/x.py"}
    doc = json.dumps({"a": old + "/x.py"}, ensure_ascii=False)
    assert json.loads(_RootSwap(old, new).text(doc)) == {"a": new + "/x.py"}


@pytest.mark.parametrize("setting, expected", [("", None), ("1", 1), (" 12 ", 12), ("0", "0"), ("-2", "-2"),
                                               ("four", "four"), ("2.5", "2.5")])
def test_worker_setting(monkeypatch, tmp_path, setting, expected):
    monkeypatch.setenv("VELMORA_RUNNER_WORKERS", setting)
    if expected is None:
        assert pipeline._worker_count() == len(os.sched_getaffinity(0))
    elif isinstance(expected, int):
        assert pipeline._worker_count() == expected
    else:
        # A wrong setting stops the job before it clones anything.
        cfg = PipelineConfig(github_repo_url="https://github.com/a/b", image_dir=tmp_path / "job")
        with pytest.raises(PipelineError, match=f"VELMORA_RUNNER_WORKERS must be a whole number of at least 1, "
                                                f"not '{re.escape(expected)}'"):
            run_steps(cfg, ["clone"], log_fn=lambda m: None)
        assert not (tmp_path / "job").exists()

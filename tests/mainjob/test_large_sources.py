"""A source file past the size the runner reads (a generated table, as data
repositories hold): it is not extracted, its functions are not targets, a
line and run_summary.json say so, and the job completes; the runner's own
memory stays bounded, and a stop request during such a job is honoured."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from fakes.backend import FakeBackend
from fakes.local_remote import insteadof_env, make_remote
from fakes.pricing_llm import script_pricing_llm
from mainjob.job_support import PRICING, RUNNER_ID, TOKEN, job_record, run_job_child, workers_setting
from patience import patience
from process_support import killed_when_left

CAP = 1 << 20  # the most a source file the runner reads may hold


def table_source(size):
    """A module of at least `size` bytes: a generated table and a function that reads it."""
    row = "    (%d, %d, 'row %d'),\n"
    rows = []
    total, i = 0, 0
    while total < size:
        rows.append(row % (i, i * i, i))
        total += len(rows[-1])
        i += 1
    return "TABLE = [\n" + "".join(rows) + "]\n\n\ndef lookup(i):\n    return TABLE[i][1]\n"


TABLES = "from bigdata import lookup\n\nif __name__ == '__main__':\n    print(lookup(3))\n"


def _repo(tmp_path, size):
    root = tmp_path / "samples" / "tables"
    shutil.copytree(PRICING, root)
    (root / "bigdata.py").write_text(table_source(size))
    (root / "tables.py").write_text(TABLES)
    return root


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_source_past_the_cap_is_not_extracted_and_the_job_completes(tmp_path, workers):
    repo = _repo(tmp_path, CAP + 1)
    size = (repo / "bigdata.py").stat().st_size
    env, wrap = workers_setting(workers)
    run = run_job_child(tmp_path, {"acme/tables": repo}, [job_record("job-t", repo="acme/tables", max_retries=0)],
                        env=env, wrap=wrap, script=script_pricing_llm)
    [result] = run.results
    assert result["status"] == "complete", result.get("error", "")[-3000:]
    [results_dir] = run.results_dirs("job-t")
    summary = json.loads((results_dir / "run_summary.json").read_text("utf-8"))
    assert summary["sources_not_read"] == [{"file": "bigdata.py", "bytes": size}]
    assert (f"[pipeline] Source file bigdata.py not read: larger than 1 MiB ({size} bytes); its functions are not "
            "targets") in run.stdout.splitlines()
    verdicts = {fq for entry in result["validation_results"] for fq in entry["content"]}
    assert "shop.pricing.total" in verdicts and not any(fq.startswith("bigdata") for fq in verdicts), verdicts


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_target_in_a_source_past_the_cap_is_dropped_for_its_size(tmp_path, workers):
    repo = _repo(tmp_path, CAP + 1)
    env, wrap = workers_setting(workers)
    job = job_record("job-d", repo="acme/tables", max_retries=0, targets=["bigdata.lookup", "shop.pricing.total"])
    run = run_job_child(tmp_path, {"acme/tables": repo}, [job], env=env, wrap=wrap, script=script_pricing_llm)
    [result] = run.results
    assert result["status"] == "complete", result.get("error", "")[-3000:]
    [results_dir] = run.results_dirs("job-d")
    summary = json.loads((results_dir / "run_summary.json").read_text("utf-8"))
    why = ('its source file bigdata.py is not read: larger than 1 MiB (listed under "sources_not_read" in '
           'run_summary.json)')
    assert summary["dropped_targets"] == [{"name": "bigdata.lookup", "reason": why}], summary
    assert f"[pipeline] Target 'bigdata.lookup' dropped: {why}" in run.stdout.splitlines()


def _start_runner(tmp_path, backend, repo, workers, out):
    remote = make_remote(tmp_path, repo, "acme/tables")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("GIT_", "VELMORA_")) and "proxy" not in k.lower()}
    env.update(insteadof_env(remote))
    extra, wrap = workers_setting(workers)
    env.update(extra)
    env.update({"VELMORA_SAAS_BACKEND_URL": backend.url, "VELMORA_RUNNER_ID": str(RUNNER_ID),
                "VELMORA_RUNNER_TOKEN": TOKEN, "VELMORA_RUNNER_WORKDIR": str(tmp_path / "jobs"),
                "VELMORA_RUNNER_POLL_SECONDS": "0.1", "PYTHONUNBUFFERED": "1"})
    return subprocess.Popen([*wrap, sys.executable, "-m", "velmora_saas.runner.agent"], env=env, cwd=tmp_path,
                            stdout=out, stderr=subprocess.STDOUT)


def _peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


def test_the_runners_own_memory_stays_bounded_whatever_the_size_of_a_source(tmp_path):
    # One worker: every step runs in the runner's own process. Reading and parsing a source
    # takes a couple of hundred times its size there: 4 MiB would take it near a gigabyte.
    repo = _repo(tmp_path, 4 * CAP)
    out_path = tmp_path / "agent.out"
    with FakeBackend(runner_id=RUNNER_ID) as backend:
        script_pricing_llm(backend)
        backend.queue_job(job_record("j1", repo="acme/tables", max_retries=0))
        with open(out_path, "wb") as out:
            runner = _start_runner(tmp_path, backend, repo, "1", out)
            with killed_when_left(runner):
                end = time.monotonic() + patience(300)
                while not backend.result_posts() and runner.poll() is None and time.monotonic() < end:
                    time.sleep(0.1)
                peak = _peak_kib(runner.pid) if runner.poll() is None else None
                runner.send_signal(signal.SIGINT)
                runner.wait(timeout=patience(60))
        posts = [json.loads(p.body) for p in backend.result_posts()]
    assert [p["status"] for p in posts] == ["complete"], out_path.read_text("utf-8", "replace")[-3000:]
    assert peak is not None and peak < 256 * 1024, peak


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_stop_during_a_job_with_a_large_source_is_honoured(tmp_path, workers):
    # Stopped as soon as the metadata step starts reading the sources.
    repo = _repo(tmp_path, 3 * CAP)
    out_path = tmp_path / "agent.out"
    with FakeBackend(runner_id=RUNNER_ID) as backend:
        script_pricing_llm(backend)
        backend.queue_job(job_record("j1", repo="acme/tables"))
        with open(out_path, "wb") as out:
            runner = _start_runner(tmp_path, backend, repo, workers, out)
            with killed_when_left(runner):
                end = time.monotonic() + patience(120)
                while b"[pipeline] Extracting metadata" not in out_path.read_bytes() and runner.poll() is None \
                        and time.monotonic() < end:
                    time.sleep(0.05)
                assert runner.poll() is None, out_path.read_text()
                runner.send_signal(signal.SIGTERM)
                runner.wait(timeout=patience(60))
        posts = backend.result_posts()
    text = out_path.read_text("utf-8", "replace")
    assert runner.returncode == 130 and text.endswith("[runner] stopped\n"), text[-3000:]
    assert posts == []


# Small modules after shop/ in path order, for a job whose cap on the sources it reads in all
# is lowered (by its test variable) to take the pricing fixture and the first of them only.
EXTRA = {"zz/a.py": "def twice(x):\n    return 2 * x\n", "zz/b.py": "def thrice(x):\n    return 3 * x\n",
         "zz/c.py": "def half(x):\n    return x / 2\n", "zz/d.py": "def neg(x):\n    return -x\n"}


@pytest.mark.parametrize("workers", ["1", "2"])
def test_sources_past_the_jobs_cap_in_all_are_not_read_and_the_job_completes(tmp_path, workers):
    root = tmp_path / "samples" / "many"
    shutil.copytree(PRICING, root)
    for rel, text in EXTRA.items():
        (root / rel).parent.mkdir(exist_ok=True)
        (root / rel).write_text(text)
    cap = sum(p.stat().st_size for p in PRICING.rglob("*.py")) + len(EXTRA["zz/a.py"])
    env, wrap = workers_setting(workers, {"_VELMORA_JOB_SOURCE_BYTES": str(cap)})
    job = job_record("job-m", repo="acme/many", max_retries=0, targets=["zz.b.thrice", "shop.pricing.total"])
    run = run_job_child(tmp_path, {"acme/many": root}, [job], env=env, wrap=wrap, script=script_pricing_llm)
    [result] = run.results
    assert result["status"] == "complete", result.get("error", "")[-3000:]
    [results_dir] = run.results_dirs("job-m")
    summary = json.loads((results_dir / "run_summary.json").read_text("utf-8"))
    reason = f"past the {cap} bytes of sources a job reads in all"
    assert summary["sources_not_read"] == [{"file": f"zz/{n}.py", "bytes": len(EXTRA[f"zz/{n}.py"]), "reason": reason}
                                           for n in "bcd"]
    lines = run.stdout.splitlines()
    for n in "bcd":
        assert (f"[pipeline] Source file zz/{n}.py not read: past the {cap} bytes of sources a job reads in all "
                f"({cap} bytes read before it); its functions are not targets") in lines, run.stdout[-3000:]
    why = f'its source file zz/b.py is not read: {reason} (listed under "sources_not_read" in run_summary.json)'
    assert summary["dropped_targets"] == [{"name": "zz.b.thrice", "reason": why}], summary
    # The sources within the cap are extracted and handled as ever; the others are not.
    metadata = run.workdir / "job-m" / "repo_metadata"
    assert (metadata / "zz" / "a.json").is_file() and (metadata / "shop" / "pricing.json").is_file()
    assert not (metadata / "zz" / "b.json").exists()
    verdicts = {fq for entry in result["validation_results"] for fq in entry["content"]}
    assert "shop.pricing.total" in verdicts, verdicts

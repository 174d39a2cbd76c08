"""The pipeline reads back files customer code can write (group folders, a
worker's log, output and failure record) without waiting on a named pipe,
following a link or reading without bound: each refused with a line."""

import json
import os
import threading

import pytest

import velmora_saas  # noqa: F401  (package folder on the module search path)
import pipeline
from pipeline import PipelineConfig, _Group, _Run, _WorkerPool


def _bounded(fn, seconds=20):
    """Runs fn in a thread; fails (after letting a reader blocked on a pipe go) if it outlasts ``seconds``."""
    box = {}
    t = threading.Thread(target=lambda: box.update(value=fn()), daemon=True)
    t.start()
    t.join(seconds)
    if t.is_alive():
        for fifo in _bounded.fifos:
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
        t.join(5)
        pytest.fail("the read waited for a named pipe")
    return box.get("value")


def _plant(path, kind, tmp_path):
    if kind == "named pipe":
        os.mkfifo(path)
        _bounded.fifos.append(path)
    elif kind == "a link":
        other = tmp_path / "elsewhere.json"
        other.write_text("[]")
        os.symlink(other, path)
    else:
        path.write_text(json.dumps([{"function": "a.f", "reason": "x" * 200}]))


KINDS = [("named pipe", "[Errno 22] Not a regular file (named pipe)"),
         ("a link", "[Errno 40] Not a regular file (a link)"),
         ("oversize", "[Errno 27] File larger than 100 bytes")]


@pytest.mark.parametrize("kind,reason", KINDS)
def test_a_group_document_that_is_no_small_regular_file_is_refused(tmp_path, monkeypatch, kind, reason):
    monkeypatch.setattr(pipeline, "_READ_BACK_CAP", 100)
    _bounded.fifos = []
    logged = []
    run = _Run(PipelineConfig(github_repo_url="u", image_dir=tmp_path / "job"), logged.append)
    run.results_dir = tmp_path / "results"
    group = run.results_dir / "execute2_group_0"
    group.mkdir(parents=True)
    path = group / "tests_not_generated.json"
    _plant(path, kind, tmp_path)
    _bounded(lambda: run._note_tests_not_generated(1))
    assert logged == [f"[pipeline] Could not read {path}: {reason}: '{path}'"]
    assert "tests_not_generated" not in run.notes


@pytest.mark.parametrize("kind,reason", KINDS[:2])
def test_a_workers_files_swapped_are_refused_with_a_line(tmp_path, capfd, kind, reason):
    _bounded.fifos = []
    logged = []
    run = _Run(PipelineConfig(github_repo_url="u", image_dir=tmp_path / "job"), logged.append)
    run.repo = tmp_path / "job" / "repo"
    pool = _WorkerPool(run, [_Group("Collection group 1/1", "1 entry script(s)", ["collect"], tmp_path / "out", {})], 1)
    pool.scratch = tmp_path / "scratch"
    (pool.scratch / "0").mkdir(parents=True)
    files = {"log": pool.scratch / "0" / "log", "output": pool.scratch / "0.out",
             "failure record": pool.scratch / "0" / "failure"}
    for path in files.values():
        _plant(path, kind, tmp_path)
    pool.ended[0] = (1, None)
    _bounded(lambda: pool._relay(0))
    for what, path in files.items():
        assert f"[pipeline] Collection group 1/1: its {what} could not be read: {reason}: '{path}'" in logged, logged
    assert "[pipeline] Collection group 1/1 failed: the worker ended with exit status 1" in logged

"""Stopping the runner while re-runs of a looping candidate go on: the
re-runs end with it, and SIGTERM (handled as Ctrl-C) restores the repository
and removes the temporary folders first."""

import os
import signal
import subprocess
import sys

import pytest

from fakes.backend import FakeBackend
from process_support import killed_when_left, wait_gone
from testing.rerun_support import Workspace, record_baseline

RUNNER = """
import signal, sys, tempfile
import velmora_saas
from tools.testing import validate
signal.signal(signal.SIGTERM, signal.default_int_handler)
tempfile.tempdir = sys.argv[1]
new, orig, repo, baseline, io_file, url = sys.argv[2:]
validate.validate_via_script(["app.calc.total"], new, orig, repo, baseline, io_file, max_retries=0,
                             proxyrelay_backend_url=url, proxyrelay_runner_id=7, proxyrelay_token="tok")
"""


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    return record_baseline(tmp_path_factory.mktemp("rerun_source"))


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_stopping_during_validation(recorded, tmp_path, sig, dropbox):
    ws = Workspace(recorded, tmp_path)
    ws.rewrite("total", ["def total(xs):", "    import os",
                         "    box = {}",
                         f"    exec({dropbox.client()!r}, box)",
                         "    box['drop']('pids', '%d\\n' % os.getpid())",
                         "    while True:", "        pass"])
    before = {k: v[0] for k, v in ws.snapshot().items()}
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    with FakeBackend(runner_id=7) as llm:
        runner = subprocess.Popen([sys.executable, "-c", RUNNER, str(tmp), str(ws.new), str(ws.orig), str(ws.repo),
                                   str(ws.baseline), str(ws.io_file), llm.url],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with killed_when_left(runner):
            dropbox.wait_for_line("pids", runner, 60, detail=runner.stderr.read)
            runner.send_signal(sig)
            runner.wait(timeout=30)
    spinning = [int(p) for p in dropbox.text("pids").split()]
    assert not wait_gone(spinning)
    if sig == signal.SIGTERM:
        assert {k: v[0] for k, v in ws.snapshot().items()} == before
        assert os.listdir(tmp) == []

"""validate_via_script's re-runs seen from outside: how often an entry script
really runs, and the lines the parallel re-runs print. Entry scripts that
keep their own log, real sandboxed children, the loopback backend."""

import json
import threading
import time

import pytest

from fakes.backend import FakeBackend
from testing.rerun_support import Workspace, app_fixture, record_baseline
from tools.testing import validate

MOD = """def plain(x):
    y = x + 1
    return y


def other(x):
    return x
"""

# Each run appends one line to the script's own log.
SCRIPT = """import os
from app.mod import plain

print(plain({i}))
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "runs.log"), "a") as f:
    f.write("run\\n")
"""

SCRIPTS = [f"s{i}.py" for i in range(8)]


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    fixture = app_fixture(tmp_path_factory.mktemp("logging_repo"), "mod", MOD,
                          {name: SCRIPT.format(i=i) for i, name in enumerate(SCRIPTS)})
    return record_baseline(tmp_path_factory.mktemp("logging_source"), fixture=fixture, targets=["app.mod.plain"],
                           scripts=SCRIPTS)


@pytest.fixture
def ws(recorded, tmp_path):
    ws = Workspace(recorded, tmp_path)
    (ws.repo / "runs.log").write_text("")
    return ws


def validate_plain(ws, server, **kw):
    return validate.validate_via_script(["app.mod.plain"], ws.new, ws.orig, ws.repo, ws.baseline, str(ws.io_file),
                                        failures_output_path=str(ws.results), proxyrelay_backend_url=server.url,
                                        proxyrelay_runner_id=7, proxyrelay_token="tok", max_retries=0, **kw)


def test_an_answer_echoing_the_function_as_sent_is_not_run_again(ws, capsys):
    sent = ws.entry("plain", tree="orig", rel="app/mod.json")["function_code"]
    # The recorded code ends in the blank lines before the next function; the LLM never sees them.
    assert sent[-1].strip() == ""
    echoed = [line for line in sent if line.strip()]
    ws.rewrite("plain", echoed, rel="app/mod.json")
    with FakeBackend(runner_id=7) as server:
        assert validate_plain(ws, server) == {"pass": 0, "fail": 1, "retried": 0}
    # The unchanged code's re-run ran every script once; the echo took its results.
    assert (ws.repo / "runs.log").read_text() == "run\n" * len(SCRIPTS)
    # ... and the log says so: a run line per script run, one line for the whole take-over.
    lines = capsys.readouterr().out.splitlines()
    assert len([line for line in lines if line.startswith("  [timeout] ")]) == len(SCRIPTS), lines
    assert len([line for line in lines if line.startswith("  [reused] app.mod.plain: ")]) == 1, lines
    [attempt] = json.loads(ws.results.read_text())["app.mod.plain"]["attempts"]
    assert attempt["code"] == echoed and attempt["condition"] == "rejected"


class SlowWriter:
    """A stdout whose every write gives the other threads their turn."""

    def __init__(self):
        self.chunks = []
        self.lock = threading.Lock()

    def write(self, s):
        time.sleep(0.002)
        with self.lock:
            self.chunks.append(s)
        return len(s)

    def flush(self):
        pass


def test_lines_of_parallel_reruns_reach_the_output_whole(ws, monkeypatch):
    # Every script fails with the candidate: each re-run also shows its last output lines.
    ws.rewrite("plain", ["def plain(x):", "    raise ValueError('no plain today')"], rel="app/mod.json")
    out = SlowWriter()
    monkeypatch.setattr("sys.stdout", out)
    with FakeBackend(runner_id=7) as server:
        counts = validate_plain(ws, server)
    monkeypatch.undo()
    assert counts == {"pass": 0, "fail": 1, "retried": 0}
    lines = "".join(out.chunks).split("\n")
    # Two re-runs (unchanged code, candidate) of eight scripts, one line each, never two on one line.
    timeouts = [line for line in lines if "[timeout]" in line]
    assert len(timeouts) == 2 * len(SCRIPTS), lines
    assert all(line.startswith("  [timeout] ") and line.count("[timeout]") == 1 for line in timeouts), timeouts
    shown = [line for line in lines if "last output lines" in line]
    assert shown == ["  last output lines:"] * len(SCRIPTS), lines
    # ... each block whole: its heading, then its lines (here the recorder's own line alone, the
    # runner's, unframed).
    assert all(lines[i + 1] == "[callrecorder] target_names resolved (1): ['app.mod.plain']"
               for i, line in enumerate(lines) if line == "  last output lines:")

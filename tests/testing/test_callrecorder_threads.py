"""Threads of the recorded program that hold the recorder's hook.

A program may hand the recorder's profile function to its own threads
(threading.setprofile(sys.getprofile())). A thread may still be inside the
hook, with the GIL let go by a __repr__, when the recording ends or when
the interpreter exits. Each scenario runs several times in child
interpreters: a crash shows as a signal exit status.
"""

import json
import subprocess
import sys
import textwrap

import pytest

from testing.callrecorder_support import MECHANISMS

SLOW_TARGET = """
import sys, threading, time

class Slow:
    __slots__ = ()  # no state to capture: the argument is written as its repr

    def __repr__(self):
        time.sleep({sleep})  # lets go of the GIL inside the recorder's hook
        return "Slow()"

def target(x):
    return 1
"""

HANDED_OVER = SLOW_TARGET + """
def worker():
    target(Slow())

threading.setprofile(sys.getprofile())
t = threading.Thread(target=worker)
t.start()
time.sleep(0.1)  # the thread is now inside the hook; the script ends
"""

DAEMON = SLOW_TARGET + """
def worker():
    while True:
        target(Slow())

threading.setprofile(sys.getprofile())
for _ in range(6):
    threading.Thread(target=worker, daemon=True).start()
time.sleep(0.05)
"""

RUNNER = """
import sys, time
import velmora_saas
from tools.testing.callrecorder import _recording_mechanism, collect_function_io
_recording_mechanism("profile" if sys.argv[5] == "profile" else "auto")
collect_function_io(sys.argv[1], target_functions=None, repo_root=sys.argv[2], output_file=sys.argv[3])
time.sleep(float(sys.argv[4]))  # the recorder is gone; the thread comes back into its hook
print("finished")
"""


def run_fixture(tmp_path, script, after, mechanism):
    repo = tmp_path / "repo"
    repo.mkdir(exist_ok=True)
    (repo / "main.py").write_text(textwrap.dedent(script))
    out = tmp_path / "io.json"
    return subprocess.run([sys.executable, "-c", RUNNER, str(repo / "main.py"), str(repo), str(out), str(after),
                           mechanism], capture_output=True, text=True, timeout=60), out


@pytest.fixture(params=MECHANISMS)
def mechanism(request):
    return request.param


def test_recorder_outlives_a_thread_still_inside_its_hook(tmp_path, mechanism):
    for _ in range(8):
        p, out = run_fixture(tmp_path, HANDED_OVER.format(sleep=0.5), after=1.0, mechanism=mechanism)
        assert (p.returncode, p.stdout.splitlines()[-1:]) == (0, ["finished"]), p.stderr
        json.loads(out.read_text())


def test_exit_with_a_daemon_thread_inside_the_hook_is_clean(tmp_path, mechanism):
    for _ in range(20):
        p, out = run_fixture(tmp_path, DAEMON.format(sleep=0.02), after=0, mechanism=mechanism)
        assert (p.returncode, p.stdout.splitlines()[-1:]) == (0, ["finished"]), p.stderr
        assert "main.target" in json.loads(out.read_text())


def test_finished_hook_is_taken_from_every_thread(tmp_path, mechanism):
    script = SLOW_TARGET.format(sleep=0) + """
import json
ready, go = threading.Event(), threading.Event()
seen = {}

def worker():
    ready.set()
    go.wait()
    seen["profile"] = repr(sys.getprofile())
    target(1)

threading.setprofile(sys.getprofile())
t = threading.Thread(target=worker)
t.start()
ready.wait()
"""
    repo = tmp_path / "repo"
    repo.mkdir()
    (repo / "main.py").write_text(script)
    program = textwrap.dedent("""
        import runpy, sys, threading
        import velmora_saas
        from tools.testing.callrecorder import _recording_mechanism, collect_function_io
        _recording_mechanism("profile" if sys.argv[4] == "profile" else "auto")
        g = {}
        real = runpy.run_path
        runpy.run_path = lambda *a, **k: g.update(real(*a, **k)) or g
        collect_function_io(sys.argv[1], target_functions=None, repo_root=sys.argv[2], output_file=sys.argv[3])
        g["go"].set()
        g["t"].join()
        print(g["seen"]["profile"], threading._profile_hook)
    """)
    p = subprocess.run([sys.executable, "-c", program, str(repo / "main.py"), str(repo), str(tmp_path / "io.json"),
                        mechanism], capture_output=True, text=True, timeout=60)
    assert (p.returncode, p.stdout.splitlines()[-1:]) == (0, ["None None"]), p.stderr
    doc = json.loads((tmp_path / "io.json").read_text())
    assert "main.target" not in doc  # called after the recording ended

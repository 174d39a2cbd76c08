"""The demo and the setup of the scripts as a newcomer watches them on a
pipe: the demo's lines arrive as they are printed; the build says what it
does, shows its progress and fails with its error shown."""

import os
import selectors
import signal
import subprocess
import sys
import time
from pathlib import Path

from fakes.local_remote import CODE_HOST

ROOT = Path(__file__).resolve().parents[2]


def test_demo_lines_reach_a_pipe_as_they_are_printed(tmp_path):
    # As `./scripts/demo | tee log` runs it: standard output a pipe, PYTHONUNBUFFERED unset.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    work = tmp_path / "demo-run"
    proc = subprocess.Popen([sys.executable, str(ROOT / "scripts" / "demo_job.py"), "--work", str(work),
                             "--timeout", "120"], env=env, cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    seen = b""
    try:
        with selectors.DefaultSelector() as sel:
            sel.register(proc.stdout, selectors.EVENT_READ)
            end = time.monotonic() + 90
            while b"s for the result\n" not in seen and time.monotonic() < end and proc.poll() is None:
                if sel.select(timeout=0.1):
                    seen += os.read(proc.stdout.fileno(), 65536)
        running = proc.poll() is None
        posted = (work / "backend" / "result.json").exists()
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)  # the demo stops its runner and backend
        rest = proc.communicate(timeout=60)[0]
    lines = seen.decode().splitlines()
    assert running and not posted, (seen + rest).decode()
    assert [l.split(" ", 2)[1] for l in lines] == [CODE_HOST + "acme/pricing", "backend", "runner"], \
        lines
    assert lines[-1].startswith("[demo] runner agent pid ") and lines[-1].endswith("waiting up to 120 s for the result")


def _build(tmp_path, script, quiet="60"):
    """_velmora_build of scripts/_setup_env.sh run in tmp_path, with `script` (Python) standing in for pip."""
    env = dict(os.environ, _VELMORA_QUIET_SECONDS=quiet)
    return subprocess.run(["bash", "-c", 'set -euo pipefail; . "$1"; _velmora_build "build/x/{wheel_tag}" "${@:2}"; '
                           "echo after", "bash", str(ROOT / "scripts" / "_setup_env.sh"), sys.executable, "-c",
                           script], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)


PIP_CHATTER = "print('Using pip 26.0 from /x'); print('  Running command Building wheel', flush=True); "


def test_setup_says_what_it_builds_and_shows_the_build_tools_progress(tmp_path):
    run = _build(tmp_path, PIP_CHATTER + "import time\nprint('  [1/2] Building CXX object a.o', flush=True)\n"
                 "time.sleep(2.5)\nprint('  [2/2] Linking CXX shared module b.so')\nprint('Successfully installed x')",
                 quiet="1")
    lines = run.stdout.splitlines()
    assert run.returncode == 0, run.stderr
    assert lines[0].startswith("Building velmora_saas (about 130 C++ files into extension modules) in "
                               "build/x/{wheel_tag}: about 3 minutes")
    assert lines[1] == "  [1/2] Building CXX object a.o"
    # pip's lines stay out of sight; a quiet build still says it is busy
    assert lines[2].startswith("  ... still building (") and lines[-3:] == [
        "  [2/2] Linking CXX shared module b.so", "Built and installed velmora_saas", "after"], lines
    assert run.stderr == ""
    # a build folder that holds a ninja file is a rebuild
    (tmp_path / "build" / "x" / "cp3-tag").mkdir(parents=True)
    (tmp_path / "build" / "x" / "cp3-tag" / "build.ninja").write_text("")
    assert _build(tmp_path, "pass").stdout.splitlines()[0].startswith(
        "Building velmora_saas (C++ extension modules) in build/x/{wheel_tag}: only what changed is compiled")


def test_a_failed_build_fails_the_setup_with_its_error_shown(tmp_path):
    run = _build(tmp_path, PIP_CHATTER + "import sys\nprint('  [1/2] Building CXX object a.o')\n"
                 "print('FAILED: a.o'); print('a.cpp:3:1: error: expected unqualified-id')\nsys.exit(1)")
    assert run.returncode == 1
    assert "after" not in run.stdout and "  [1/2] Building CXX object a.o" in run.stdout
    assert run.stderr.startswith("The build of velmora_saas failed; the end of its log (build/setup-x.log):\n")
    assert "a.cpp:3:1: error: expected unqualified-id\n" in run.stderr

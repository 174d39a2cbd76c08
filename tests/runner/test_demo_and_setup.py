"""The demo and the setup of the scripts as a newcomer watches them on a
pipe: the demo's lines arrive as they are printed; the set-up says what it
installs and builds (in the folder the build really uses), shows the build's
progress, keeps pip's output in its log and fails with its error shown."""

import importlib.util
import os
import shutil
import selectors
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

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


def test_demo_shows_the_runners_sandbox_and_memory_lines(tmp_path):
    # They used to stay in build/demo-run/agent.log, the read-only view's absence included.
    spec = importlib.util.spec_from_file_location("demo_job", ROOT / "scripts" / "demo_job.py")
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    sandbox = ["[runner] customer code runs in a Landlock sandbox (ABI 6)",
               "[runner] no read-only view of the file system for customer code (turned off): it can change ...",
               "[runner] warning: the work folder /tmp/x lies beneath /tmp, which the sandbox leaves writable: ...",
               "[runner] each child running customer code may use 512 MB with all it starts (...), held by ...",
               "[runner] the work folder lies on a tmpfs (/tmp): the private /tmp and /dev/shm of each child, ..."]
    log = tmp_path / "agent.log"
    log.write_text("\n".join(["[runner] connected to http://127.0.0.1:1 as runner #7",
                              "[runner] polling every 0.2s, jobs stage under /tmp/x", *sandbox,
                              "[runner] picked up job demo-1 (runner_job 1)",
                              "[runner] warning: a customer line after the start"]) + "\n")
    assert demo.sandbox_lines(log) == sandbox
    assert demo.sandbox_lines(tmp_path / "missing.log") == []


def _build(tmp_path, script, quiet="60"):
    """_velmora_build of scripts/_setup_env.sh run in tmp_path, with `script` (Python) standing in for pip."""
    env = dict(os.environ, _VELMORA_QUIET_SECONDS=quiet)
    return subprocess.run(["bash", "-c", 'set -euo pipefail; . "$1"; _velmora_build "build/x/{wheel_tag}" '
                           'build/setup-x.log "${@:2}"; echo after', "bash", str(ROOT / "scripts" / "_setup_env.sh"),
                           sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=60)


PIP_CHATTER = "print('Using pip 26.0 from /x'); print('  Running command Building wheel', flush=True); "


def test_setup_says_what_it_builds_and_shows_the_build_tools_progress(tmp_path):
    run = _build(tmp_path, PIP_CHATTER + "import time\nprint('  [1/2] Building CXX object a.o', flush=True)\n"
                 "time.sleep(2.5)\nprint('  [2/2] Linking CXX shared module b.so')\nprint('Successfully installed x')",
                 quiet="1")
    lines = run.stdout.splitlines()
    assert run.returncode == 0, run.stderr
    assert lines[0].startswith("Building velmora_saas (about 130 C++ files into extension modules) in "
                               "build/x/{wheel_tag}: about 3 minutes")
    # (on a busy machine the interpreter standing in for pip may take past the quiet time to start)
    first = lines.index("  [1/2] Building CXX object a.o")
    assert all(line.startswith("  ... still building (") for line in lines[1:first]), lines
    # pip's lines stay out of sight; a quiet build still says it is busy
    assert lines[first + 1].startswith("  ... still building (") and lines[-3:] == [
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


# pip, the build requirements' install and scikit-build-core's wheel tag as a
# stand-in interpreter of the environment gives them: the warnings a
# machine's own pip settings bring ("Location ... is ignored") included.
FAKE_PYTHON = r"""#!/bin/bash
warn() { echo "WARNING: Location 'file:///opt/pypi-more/simple/$1/' is ignored: it is neither a file nor a directory." >&2; }
case "$*" in
  "-m pip install --upgrade pip") warn pip; echo "Requirement already satisfied: pip" ;;
  "-m pip install scikit-build-core>=0.10 pybind11>=2.13 cmake ninja")
    [ -z "${SLOW:-}" ] || sleep "$SLOW"; warn ninja; echo "Successfully installed ninja"; [ -z "${FAIL_REQS:-}" ] || { echo "ERROR: no ninja" >&2; exit 1; } ;;
  "-m scikit_build_core.builder.wheel_tag") echo cp399-cp399-linux_x86_64 ;;
  "-m pip install -v --no-build-isolation"*)
    warn pybind11; echo "Using pip 26.0"; echo "  [1/1] Linking CXX shared module x.so"
    mkdir -p build/demo/cp399-cp399-linux_x86_64 && : > build/demo/cp399-cp399-linux_x86_64/build.ninja ;;
  *) echo "unexpected: $*" >&2; exit 3 ;;
esac
"""


# The interpreter that makes the environment: slowly, as ensurepip does on a busy machine.
FAKE_VENV_MAKER = r"""#!/bin/bash
[ "$1 $2" = "-m venv" ] || { echo "unexpected: $*" >&2; exit 3; }
echo "making $3"; sleep "${SLOW:-0}"; mkdir -p "$3/bin" && cp "$FAKE_PYTHON_FILE" "$3/bin/python"
"""


def _setup(tmp_path, make_venv=False, **env):
    """velmora_setup_env as scripts/demo runs it, in tmp_path, its environment's interpreter FAKE_PYTHON
    (made by FAKE_VENV_MAKER with `make_venv`, else there before)."""
    venv_python = tmp_path / "venv" / "bin" / "python"
    (tmp_path / "pyproject.toml").write_text("[project]\n")
    if make_venv:
        (tmp_path / "fake-python").write_text(FAKE_PYTHON)
        (tmp_path / "fake-python").chmod(0o755)
        (tmp_path / "venv-maker").write_text(FAKE_VENV_MAKER)
        (tmp_path / "venv-maker").chmod(0o755)
        env = {"PYTHON": str(tmp_path / "venv-maker"), "FAKE_PYTHON_FILE": str(tmp_path / "fake-python"), **env}
    elif not venv_python.exists():
        venv_python.parent.mkdir(parents=True)
        venv_python.write_text(FAKE_PYTHON)
        venv_python.chmod(0o755)
    return subprocess.run(["bash", "-c", 'set -euo pipefail; . "$1"; velmora_setup_env venv "" '
                           '"build/demo/{wheel_tag}"; echo after', "bash", str(ROOT / "scripts" / "_setup_env.sh")],
                          cwd=tmp_path, env=dict(os.environ, **env), capture_output=True, text=True, timeout=60)


def test_setup_names_the_real_build_folder_and_keeps_pip_output_in_its_log(tmp_path):
    # It used to print "in build/demo/{wheel_tag}" and let the requirements' pip warnings through.
    first = _setup(tmp_path)
    assert first.returncode == 0 and first.stderr == "", first.stderr
    lines = first.stdout.splitlines()
    assert lines[0] == "Installing the build requirements into venv (pip, scikit-build-core, pybind11, cmake, ninja)"
    assert lines[1].startswith("Building velmora_saas (about 130 C++ files into extension modules) in "
                               "build/demo/cp399-cp399-linux_x86_64: about 3 minutes")
    assert lines[2:] == ["  [1/1] Linking CXX shared module x.so", "Built and installed velmora_saas", "after"]
    log = (tmp_path / "build" / "setup-demo.log").read_text()
    assert [l.split("/simple/")[1] for l in log.splitlines() if l.startswith("WARNING")] == [
        "pip/' is ignored: it is neither a file nor a directory.",
        "ninja/' is ignored: it is neither a file nor a directory.",
        "pybind11/' is ignored: it is neither a file nor a directory."]
    # the second run: requirements kept, the real folder found again, its log the second run's alone
    second = _setup(tmp_path)
    assert second.returncode == 0 and second.stderr == "", second.stderr
    assert second.stdout.splitlines()[0].startswith(
        "Building velmora_saas (C++ extension modules) in build/demo/cp399-cp399-linux_x86_64: only what changed")
    assert (tmp_path / "build" / "setup-demo.log").read_text().count("WARNING") == 1


def test_setup_stops_with_the_log_when_the_build_requirements_fail(tmp_path):
    run = _setup(tmp_path, FAIL_REQS="1")
    assert run.returncode == 1 and "after" not in run.stdout and "Building" not in run.stdout
    assert run.stderr.startswith("Installing the build requirements failed; the end of its log "
                                 "(build/setup-demo.log):\n")
    assert run.stderr.endswith("ERROR: no ninja\n")
    assert not (tmp_path / "venv" / ".velmora-build-reqs").exists()  # tried again next time


def test_no_step_of_the_setup_is_silent_for_long(tmp_path):
    # Making the environment and installing the build requirements used to say nothing for minutes on a busy
    # machine: each now says every 15 s (here 1 s) that it is still busy, and its output goes to the log.
    run = _setup(tmp_path, make_venv=True, SLOW="2.5", _VELMORA_QUIET_SECONDS="1")
    assert run.returncode == 0 and run.stderr == "", run.stderr
    lines = run.stdout.splitlines()
    at = lines.index("Installing the build requirements into venv (pip, scikit-build-core, pybind11, cmake, ninja)")
    assert lines[0] == "Making the virtual environment venv"
    assert lines[1].startswith("  ... still making the virtual environment (") and lines[1].endswith(" s so far)")
    assert lines[at + 1].startswith("  ... still installing the build requirements (")
    assert lines[-3:] == ["  [1/1] Linking CXX shared module x.so", "Built and installed velmora_saas", "after"]
    assert "making venv\n" in (tmp_path / "build" / "setup-demo.log").read_text()


def test_a_failed_environment_stops_the_setup_with_its_log(tmp_path):
    run = _setup(tmp_path, make_venv=True, PYTHON="/bin/false")
    assert run.returncode == 1 and "after" not in run.stdout
    assert run.stdout.splitlines() == ["Making the virtual environment venv"]
    assert run.stderr.startswith("Making the virtual environment failed; the end of its log (build/setup-demo.log):")


def test_build_folder_named_is_the_one_the_test_command_built():
    # The folder scikit-build-core fills {wheel_tag} in for this interpreter: the one that holds the build.
    if importlib.util.find_spec("scikit_build_core") is None:
        pytest.skip("scikit-build-core is not installed in this environment (the test command installs it)")
    if not list((ROOT / "build").glob("*/build.ninja")):
        pytest.skip("no build under build/: the suite was not set up by ./scripts/test")
    run = subprocess.run(["bash", "-c", '. "$1"; _velmora_build_dir "$2" "build/{wheel_tag}"', "bash",
                          str(ROOT / "scripts" / "_setup_env.sh"), sys.executable], cwd=ROOT, capture_output=True,
                         text=True, timeout=60, check=True)
    folder = run.stdout.rstrip("\n")
    assert "{" not in folder and (ROOT / folder / "build.ninja").is_file(), folder


INSTALLING = "Installing Debian's chromium for the report's browser tests (apt-get; its output in " \
             "build/setup-chromium.log)"
STILL = "  ... still installing chromium ("
# What a simulated install (apt-get install -s) prints: an upgrade of a package the machine has, new ones, a removal.
SIMULATED = ("Inst perl [5.36.0-7] (5.36.0-7+deb12u1 Debian-Security:12/stable-security [amd64])\n"
             "Inst libudev1 [252.1-1] (252.39-1 Debian:12/stable [amd64])\n"
             "Inst chromium (120.0-1 Debian:12/stable [amd64])\nInst libfoo1 (1.0-1 Debian:12/stable [amd64])\n"
             "Remv oldthing [1.0]\nConf perl (5.36.0-7+deb12u1 Debian-Security:12/stable-security [amd64])\n")
CHANGES = ("apt-get will install 2 new package(s) (chromium and what it needs), upgrade 2 of the machine's own "
           "(perl libudev1) and remove 1 (oldthing)")


@pytest.mark.parametrize("apt_status, has_chromium, slow, expected", [
    (0, False, 0, [INSTALLING, CHANGES, "Installed chromium"]),
    (1, False, 0, [INSTALLING, CHANGES, "chromium could not be installed: the browser tests will be skipped (the "
                                        "end of build/setup-chromium.log follows)",
                   *SIMULATED.splitlines()[-3:], "debconf: delaying package configuration",
                   "apt-get install -y -qq chromium"]),
    # an install that takes its time says so every 15 s (here 1 s)
    (0, False, 2.5, [INSTALLING, CHANGES, STILL, "Installed chromium"]),
    (0, True, 0, []),
])
def test_test_command_says_before_it_installs_the_browser(tmp_path, apt_status, has_chromium, slow, expected):
    # It used to stay silent for minutes while apt-get ran, after a guess of "about 40 s", and let
    # debconf's lines through; it upgraded packages of the machine's own (perl, systemd) without a word.
    if os.geteuid() != 0:
        pytest.skip("the browser is installed only as root")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "apt-get").write_text(f'#!/bin/bash\nif [ "$1 $2" = "install -s" ]; then printf "{SIMULATED}"; exit; fi\n'
                                     f'echo "debconf: delaying package configuration" >&2\necho "apt-get $*"\n'
                                     f'[ "$1" = update ] && exit\n/bin/sleep {slow}\nexit {apt_status}\n')
    names = ["apt-get"] + (["chromium"] if has_chromium else [])
    for name in names[1:]:
        (bin_dir / name).write_text("#!/bin/bash\n")
    for name in names:
        (bin_dir / name).chmod(0o755)
    for tool in ("mkdir", "tail"):  # all it needs besides apt-get, without the machine's own chromium
        (bin_dir / tool).symlink_to(shutil.which(tool))
    run = subprocess.run(["/bin/bash", "-c", '. "$1"; velmora_install_chromium 2>&1; echo "status $?"', "bash",
                          str(ROOT / "scripts" / "_setup_env.sh")],
                         env={"PATH": str(bin_dir), "_VELMORA_QUIET_SECONDS": "1"}, cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    lines = [line[:len(STILL)] if line.startswith(STILL) else line for line in run.stdout.splitlines()]
    if slow:
        lines = [line for n, line in enumerate(lines) if line != STILL or lines[n - 1] != STILL]
    assert lines == expected + ["status 0"], run.stdout + run.stderr
    if expected:
        log = (tmp_path / "build" / "setup-chromium.log").read_text()
        # the package lists, the simulated install, then the install
        assert log == ("debconf: delaying package configuration\napt-get update -qq\n" + SIMULATED +
                       "debconf: delaying package configuration\napt-get install -y -qq chromium\n")


def test_a_chatty_step_still_says_it_is_busy(tmp_path):
    # A tool that printed a line every half second kept the set-up silent for as long as it ran: each of
    # its lines restarted the wait for the next "still" line.
    chatty = "for i in $(seq 40); do echo \"chatter $i\"; sleep 0.1; done"
    run = subprocess.run(["bash", "-c", '. "$1"; _velmora_step "chatting" step.log bash -c "$2"; echo "status $?"',
                          "bash", str(ROOT / "scripts" / "_setup_env.sh"), chatty],
                         env=dict(os.environ, _VELMORA_QUIET_SECONDS="1"), cwd=tmp_path, capture_output=True,
                         text=True, timeout=60)
    lines = run.stdout.splitlines()
    assert lines[-1] == "status 0" and run.stderr == "", run.stdout + run.stderr
    still = [line for line in lines[:-1] if line.startswith("  ... still chatting (") and line.endswith(" s so far)")]
    # about one a second for 4 s of chatter (a second's step of the shell's clock apart)
    assert len(still) >= 2 and still == lines[:-1], lines
    assert (tmp_path / "step.log").read_text() == "".join(f"chatter {i}\n" for i in range(1, 41))

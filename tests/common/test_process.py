"""The shared child-process runner with real child processes."""

import os
import sys
import subprocess
import threading
import time

import pytest

import _common

PY = sys.executable


def test_exit_codes_output_and_environment(tmp_path):
    rc, timed_out, out, err = _common.run([PY, "-c", "import sys, os; print(os.environ.get('X')); sys.stderr.write('e'); sys.exit(3)"],
                                          env=["X=1", "PATH=" + os.environ["PATH"]])
    assert (rc, timed_out, out, err) == (3, False, b"1\n", b"e")
    rc, _, out, _ = _common.run(["env"], env=[])
    assert rc == 0 and out == b""
    rc, _, out, _ = _common.run([PY, "-c", "import os; print(os.getcwd())"], cwd=str(tmp_path))
    assert out.decode().strip() == str(tmp_path)
    rc, _, out, _ = _common.run([PY, "-c", "import sys; print(sys.stdin.read().upper())"], input="abc")
    assert out == b"ABC\n"


def test_signal_gives_negative_code():
    rc, timed_out, _, _ = _common.run([PY, "-c", "import os, signal; os.kill(os.getpid(), signal.SIGTERM)"])
    assert (rc, timed_out) == (-15, False)


def test_timeout_kills_promptly_and_keeps_partial_output(tmp_path):
    err_file = tmp_path / "err.txt"
    start = time.monotonic()
    rc, timed_out, out, _ = _common.run(
        [PY, "-c", "import sys, time; print('started', flush=True); sys.stderr.write('partial'); sys.stderr.flush(); time.sleep(30)"],
        timeout=1.0, stderr_file=str(err_file))
    assert timed_out and rc == -9
    assert time.monotonic() - start < 5
    assert out == b"started\n"
    assert err_file.read_bytes() == b"partial"


def test_inherited_descriptors_are_closed(tmp_path):
    r, w = os.pipe()
    os.set_inheritable(w, True)
    try:
        rc, _, out, _ = _common.run([PY, "-c", f"import os\ntry:\n    os.fstat({w}); print('open')\nexcept OSError: print('closed')"])
        assert out == b"closed\n"
    finally:
        os.close(r)
        os.close(w)


@pytest.mark.parametrize("argv,cwd,exc", [
    (["definitely-not-a-program-xyz"], "", FileNotFoundError),
    ([PY, "-c", "pass"], "/nonexistent-dir-xyz", FileNotFoundError),
])
def test_start_failures_raise_like_subprocess(argv, cwd, exc):
    import subprocess
    with pytest.raises(exc) as ours:
        _common.run(argv, cwd=cwd)
    with pytest.raises(exc) as theirs:
        subprocess.run(argv, cwd=cwd or None)
    assert str(ours.value) == str(theirs.value)


def test_gil_is_released_while_waiting():
    results = []
    threads = [threading.Thread(target=lambda: results.append(_common.run([PY, "-c", "import time; time.sleep(1)"])))
               for _ in range(4)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 4
    assert time.monotonic() - start < 3.5


def test_print_goes_through_sys_stdout(capsys):
    print("before")
    _common.print_line("caf\u00e9 \u2705")
    print("after")
    assert capsys.readouterr().out == "before\ncaf\u00e9 \u2705\nafter\n"


def test_exact_type_check():
    _common.require_list([])
    class L(list):
        pass
    with pytest.raises(TypeError, match="value must be a list"):
        _common.require_list(L())


def test_ctrl_c_while_waiting_kills_the_child_and_raises(tmp_path):
    import signal
    import subprocess
    pid_file = tmp_path / "child.pid"
    child_code = f"import os, time; open({str(pid_file)!r}, 'w').write(str(os.getpid())); time.sleep(60)"
    script = tmp_path / "parent.py"
    script.write_text(
        "import signal, sys, velmora_saas, _common\n"
        # A shell that starts the tests in the background leaves SIGINT
        # ignored, and the interpreter then installs no handler of its own.
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "try:\n"
        f"    _common.run([sys.executable, '-c', {child_code!r}])\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', flush=True)\n"
    )
    parent = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 20
    while not pid_file.exists() or not pid_file.read_text():
        assert time.monotonic() < deadline
        time.sleep(0.05)
    start = time.monotonic()
    parent.send_signal(signal.SIGINT)
    out, _ = parent.communicate(timeout=20)
    assert out == "interrupted\n"
    assert time.monotonic() - start < 5
    child = int(pid_file.read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(child, 0)


def test_children_cannot_read_the_starting_process_secrets():
    # A runner running as an ordinary user starts a child of the same user,
    # which tries to read the runner's environment and memory through /proc.
    program = r"""
import ctypes, os, sys
import velmora_saas, _common
os.setgid(65534)
os.setuid(65534)
ctypes.CDLL(None, use_errno=True).prctl(4, 1, 0, 0, 0)  # dumpable, as after an ordinary start
probe = 'cat /proc/$PPID/environ; echo; head -c 16 /proc/$PPID/mem > /dev/null && echo mem-read'
rc, _, out, err = _common.run(["/bin/sh", "-c", probe], env=["PATH=/bin:/usr/bin"])
sys.stdout.write(repr((out, err)))
"""
    env = dict(os.environ, VELMORA_RUNNER_TOKEN="tok-SENTINEL-9d2", OPENAI_API_KEY="key-SENTINEL-41c")
    p = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    out, err = eval(p.stdout)
    assert b"SENTINEL" not in out and b"mem-read" not in out
    assert b"Permission denied" in err

"""The shared child-process runner with real child processes."""

import os
import sys
import subprocess
import threading
import time

import pytest

import _common
from patience import patience
from process_support import wait_gone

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
try:
    os.setgid(65534)
    os.setuid(65534)
except OSError as e:  # EPERM, or EINVAL where the id is not mapped in a user namespace
    sys.stdout.write(f"skip: {e}")
    sys.exit(0)
ctypes.CDLL(None, use_errno=True).prctl(4, 1, 0, 0, 0)  # dumpable, as after an ordinary start
probe = 'cat /proc/$PPID/environ; echo; head -c 16 /proc/$PPID/mem > /dev/null && echo mem-read'
rc, _, out, err = _common.run(["/bin/sh", "-c", probe], env=["PATH=/bin:/usr/bin"])
sys.stdout.write(repr((out, err)))
"""
    env = dict(os.environ, VELMORA_RUNNER_TOKEN="tok-SENTINEL-9d2", OPENAI_API_KEY="key-SENTINEL-41c")
    p = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    if p.stdout.startswith("skip: "):
        pytest.skip(f"becoming another user needs root on the machine ({p.stdout[6:]})")
    out, err = eval(p.stdout)
    assert b"SENTINEL" not in out and b"mem-read" not in out
    assert b"Permission denied" in err


# A child that leaves two processes behind and ends: one in a session of its
# own, one double-forked (its parent gone before it, so it is nobody's child).
ESCAPER = r"""
import os, subprocess, sys, time
pids = sys.argv[1]
watcher = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"], start_new_session=True)
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        with open(pids, "a") as f:
            f.write(f"{os.getpid()}\n")
        time.sleep(60)
    os._exit(0)
with open(pids, "a") as f:
    f.write(f"{watcher.pid}\n")
deadline = time.time() + 10
while len(open(pids).read().split()) < 2 and time.time() < deadline:
    time.sleep(0.02)
print("left", flush=True)
if len(sys.argv) > 2:
    time.sleep(60)
"""


@pytest.mark.parametrize("how", ["exits", "times out"])
def test_nothing_the_child_started_outlives_it(tmp_path, how):
    pids = tmp_path / "pids"
    argv = [PY, "-c", ESCAPER, str(pids)] + (["stay"] if how == "times out" else [])
    rc, timed_out, out, _ = _common.run(argv, timeout=20.0 if how == "exits" else 3.0)
    assert out == b"left\n" and timed_out == (how == "times out")
    left = [int(p) for p in pids.read_text().split()]
    assert len(left) == 2
    assert wait_gone(left, 0.5) == []


@pytest.mark.parametrize("sig", ["SIGKILL", "SIGTERM"])
def test_children_die_with_the_starting_process(tmp_path, sig):
    import signal
    pids = tmp_path / "pids"
    script = tmp_path / "parent.py"
    script.write_text(
        "import sys, velmora_saas, _common\n"
        f"_common.run([sys.executable, '-c', {ESCAPER!r}, {str(pids)!r}, 'stay'], new_session=True)\n"
    )
    parent = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while not pids.exists() or len(pids.read_text().split()) < 2:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    left = [int(p) for p in pids.read_text().split()]
    parent.send_signal(getattr(signal, sig))
    parent.wait(timeout=20)
    assert wait_gone(left) == []


def test_captured_output_keeps_a_bounded_tail(tmp_path):
    # 500 MB printed by a child: the starting process keeps the last bytes only.
    program = r"""
import sys
import velmora_saas, _common
writer = "import sys\nb = b'x' * (1 << 20)\nfor _ in range(500): sys.stdout.buffer.write(b)\nsys.stdout.buffer.write(b'END')\n"
rc, _, out, err = _common.run([sys.executable, "-c", writer], keep_tail=1 << 20)
# the high-water mark of this program's own memory (ru_maxrss would count
# the memory of the process it was forked from)
peak = int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0]) // 1024
print(rc, len(out), out.endswith(b"END"), peak)
"""
    p = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    rc, size, end, peak = p.stdout.split()
    assert (rc, size, end) == ("0", str(1 << 20), "True"), p.stderr
    assert int(peak) < 200, f"peak {peak} MB"


# ---- the memory bound of children that run customer code ---------------------------

MEMORY = "VELMORA_RUNNER_CHILD_MEMORY_MB"


def memory_bound_mb():
    """A bound of at least 128 MB, and above the peak memory of this process: a child forked
    from it starts with its memory, and only a peak above that says the child grew (a child
    that meets its limit of writable memory, at twice the bound, before its keeper looks)."""
    with open("/proc/self/status") as f:
        peak = int(f.read().split("VmHWM:")[1].split()[0]) // 1024
    return max(128, peak + 32)


def bound_line(mb):
    return (f"[runner] stopped at its memory bound of {mb} MB (VELMORA_RUNNER_CHILD_MEMORY_MB): this child and "
            f"what it started used more than that together\n").encode()


# {part}: a tenth of the bound in bytes
@pytest.mark.parametrize("program, stopped", [
    # growing without end, slowly enough for the keeper to see it pass
    ("import time\nheld = []\nwhile True:\n    held.append(bytearray(8 << 20))\n    time.sleep(0.02)\n", True),
    # faster than the keeper looks: the process meets its limit of writable memory first
    ("held = []\nwhile True:\n    held.append(bytearray(64 << 20))\n", True),
    # two processes, each under the bound, past it together
    ("import os, time\nos.fork()\nheld = bytearray(6 * {part})\ntime.sleep(600)\n", True),
    # a process that names itself as a keeper counts all the same
    ("import ctypes, os, time\nif os.fork() == 0:\n    ctypes.CDLL(None).prctl(15, b'velmora-keeper', 0, 0, 0)\n"
     "    held = []\n    while True:\n        held.append(bytearray(8 << 20))\n        time.sleep(0.02)\n"
     "time.sleep(600)\n", True),
    # under the bound, ending well or not, and a whole-tree total within it
    ("held = bytearray(3 * {part})\n", False),
    ("import sys\nheld = bytearray(3 * {part})\nsys.exit(3)\n", False),
    ("import os\nos.fork()\nheld = bytearray(2 * {part})\n", False),
])
def test_a_customer_child_is_stopped_at_its_memory_bound(monkeypatch, program, stopped):
    mb = memory_bound_mb()
    monkeypatch.setenv(MEMORY, str(mb))
    program = program.format(part=(mb << 20) // 10)
    rc, timed_out, _, err = _common.run([PY, "-c", program], writable=[], new_session=True, timeout=120.0)
    assert not timed_out
    assert err.endswith(bound_line(mb)) == stopped, (rc, err[-2000:])
    if stopped:
        assert rc != 0
    else:
        assert b"memory bound" not in err and rc in (0, 3), (rc, err[-2000:])


def test_a_runner_larger_than_the_bound_is_no_childs_memory(monkeypatch):
    # The runner holds three times the bound: a child forked from it maps those pages until
    # its exec, and ended ones report them in their peak. Only what a child holds itself
    # counts: children under the bound, failing or not, are never taken for stopped at it,
    # and one growing without end still is.
    mb = 128
    monkeypatch.setenv(MEMORY, str(mb))
    held = bytearray(b"\x01" * (3 * mb << 20))
    for program in ["pass", "import sys\nsys.exit(3)", "import os\nos._exit(5)"] * 3:
        rc, timed_out, _, err = _common.run([PY, "-c", program], writable=[], new_session=True, timeout=120.0)
        assert not timed_out and b"memory bound" not in err and rc in (0, 3, 5), (program, rc, err[-2000:])
    grow = "import time\nheld = []\nwhile True:\n    held.append(bytearray(8 << 20))\n    time.sleep(0.02)\n"
    rc, timed_out, _, err = _common.run([PY, "-c", grow], writable=[], new_session=True, timeout=120.0)
    assert not timed_out and rc != 0 and err.endswith(bound_line(mb)), (rc, err[-2000:])
    del held


def test_the_memory_bound_is_for_customer_children_and_its_setting_is_checked(monkeypatch):
    mb = memory_bound_mb()
    monkeypatch.setenv(MEMORY, str(mb))
    # the runner's own children (git, no sandbox) are not bounded
    rc, _, _, err = _common.run([PY, "-c", f"held = bytearray({(5 * mb // 2) << 20})"], new_session=True,
                                timeout=120.0)
    assert rc == 0 and b"memory bound" not in err
    monkeypatch.setenv(MEMORY, "lots")
    with pytest.raises(ValueError, match="^VELMORA_RUNNER_CHILD_MEMORY_MB must be a whole number of megabytes "
                                         "from 64 to 16777216, got 'lots'$"):
        _common.run([PY, "-c", "pass"], writable=[])


# ---- what a child holds besides the pages it maps --------------------------------------
#
# Each case runs in a driver process of its own, where the road is decided: a cgroup of its own for the child where
# this machine lets the runner make one, else (and with _VELMORA_CGROUP=off) its keeper alone. Each holds a few times
# the bound at most, then goes on for a while: one not stopped ends well, without the bound's line.

ROADS = [pytest.param("cgroup", marks=pytest.mark.skipif(not _common.memory_cgroup()[0], reason=(
             f"no memory cgroup can be made here ({_common.memory_cgroup()[1]})"))), "keeper"]
HOLD = "import time\ntime.sleep(20)\n"
BOUND_NAMED = b"memory bound of 128 MB (VELMORA_RUNNER_CHILD_MEMORY_MB)"


def run_bounded(program, road, mb=128, env=None):
    """`program` run as a sandboxed child at a bound of `mb` MB from a driver process taking `road`: (returncode,
    timed out, standard output, standard error)."""
    driver = ("import sys, velmora_saas, _common\n"
              "r = _common.run([sys.executable, '-c', sys.argv[1]], writable=[], new_session=True, timeout=120.0)\n"
              "sys.stdout.write(repr(r))\n")
    full = {**os.environ, MEMORY: str(mb), **(env or {})}
    if road == "keeper":
        full["_VELMORA_CGROUP"] = "off"
    p = subprocess.run([PY, "-c", driver, program], env=full, capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    return eval(p.stdout)


FILL_SOCKETS = ("import socket\nheld, pairs = 0, []\nwhile held < 3 * (128 << 20):\n    a, b = socket.socketpair()\n"
                "    a.setblocking(False)\n    a.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 << 20)\n"
                "    pairs.append((a, b))\n    try:\n        while True:\n            held += a.send(bytes(65536))\n"
                "    except BlockingIOError:\n        pass\n")
MEMORY_HELD = {
    # socket pairs nobody reads, each one way filled to the most an unprivileged process may ask for
    "sockets": FILL_SOCKETS + HOLD,
    # ... in each of 3 processes, within the descriptors each may hold
    "sockets of 3 processes": "import os\nos.fork()\nif os.fork():\n    os.fork()\n" + FILL_SOCKETS + HOLD,
    # 80 MiB of pages beside TCP connections' send queues (charged apart from the pages by cgroup v1)
    "pages and TCP": "import socket\npages = bytearray(80 << 20)\nfor i in range(0, len(pages), 4096):\n"
                     "    pages[i] = 1\nl = socket.socket()\n"
                     "l.bind(('127.0.0.1', 0))\nl.listen(64)\nheld, conns = 0, []\nwhile held < 2 * (128 << 20):\n"
                     "    a = socket.create_connection(l.getsockname())\n    b, _ = l.accept()\n"
                     "    a.setblocking(False)\n    a.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 << 20)\n"
                     "    conns.append((a, b))\n    sent = held\n    try:\n        for _ in range(512):\n"
                     "            held += a.send(bytes(65536))\n    except BlockingIOError:\n        pass\n"
                     "    if held == sent:\n        break\n" + HOLD,
    # a memfd written with write(), never mapped
    "memfd": "import os\nfd = os.memfd_create('held')\nfor _ in range(3 * 128):\n    os.write(fd, bytes(1 << 20))\n"
             + HOLD,
    # forks at once, each under the bound, together past it
    "forks": "import os\nfor _ in range(8):\n    if os.fork() == 0:\n        held = bytearray(64 << 20)\n"
             "        os.write(1, b'held\\n')\n        break\n" + HOLD,
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("held", MEMORY_HELD)
def test_what_a_child_holds_off_its_maps_counts_against_its_bound(road, held):
    rc, timed_out, out, err = run_bounded(MEMORY_HELD[held], road)
    assert not timed_out and rc != 0, (rc, err[-2000:])
    # Stopped at the bound, with it named (not at a limit on descriptors first).
    assert err.endswith(bound_line(128)), err[-2000:]
    if road == "cgroup" and held == "forks":
        # the kernel holds the tree to its bound: the forks that held their 64 MiB hold at most 128 together
        assert out.count(b"held\n") <= 2, out


# Segments of 48 MiB each written while attached, then detached: 384 MiB that no process maps.
DETACHED_SEGMENTS = ("import ctypes, time\nlibc = ctypes.CDLL(None, use_errno=True)\n"
                     "libc.shmat.restype = ctypes.c_void_p\nfor _ in range(8):\n"
                     "    shmid = libc.shmget(0, 48 << 20, 0o1600)\n    assert shmid >= 0, ctypes.get_errno()\n"
                     "    at = libc.shmat(shmid, None, 0)\n    ctypes.memset(at, 1, 48 << 20)\n    libc.shmdt(ctypes.c_void_p(at))\n"
                     "    time.sleep(0.3)\n" + HOLD)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("view", ["off", "own"])
def test_system_v_segments_a_child_leaves_detached_count_against_its_bound(road, view):
    from sandbox_support import VIEW

    # Without its view the child shares the runner's IPC namespace, where what it detaches stays until the runner
    # removes it after the child; with it, in a namespace of its own, which its keeper joins to count them (where
    # it may: with CAP_SYS_ADMIN, as root).
    if view == "own" and VIEW != "own":
        pytest.skip(f"no read-only view here ({_common.view_refusal()})")
    if view == "own" and road == "keeper" and os.geteuid() != 0:
        pytest.skip("a keeper joins a child's IPC namespace only with CAP_SYS_ADMIN (as root)")
    rc, timed_out, _, err = run_bounded(DETACHED_SEGMENTS, road, env={"_VELMORA_MOUNT_VIEW": view})
    assert not timed_out and rc != 0 and err.endswith(bound_line(128)), (rc, err[-2000:])


# The same segments made in a user and IPC namespace the child makes for itself (inside its view, where it has one).
IN_NAMESPACES_OF_ITS_OWN = ("import ctypes, sys\nif ctypes.CDLL(None, use_errno=True).unshare(0x10000000 | 0x08000000):\n"
                            "    print('no namespaces', ctypes.get_errno())\n    sys.exit(0)\n" + DETACHED_SEGMENTS)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("view", ["off", "own"])
def test_system_v_segments_in_namespaces_a_child_makes_count_against_its_bound(road, view):
    from sandbox_support import VIEW

    if view == "own" and VIEW != "own":
        pytest.skip(f"no read-only view here ({_common.view_refusal()})")
    if road == "keeper" and os.geteuid() != 0:
        pytest.skip("a keeper joins a child's IPC namespaces only with CAP_SYS_ADMIN (as root)")
    rc, timed_out, out, err = run_bounded(IN_NAMESPACES_OF_ITS_OWN, road, env={"_VELMORA_MOUNT_VIEW": view})
    if out.startswith(b"no namespaces"):
        pytest.skip(f"the child could not make namespaces of its own here ({out.decode().strip()})")
    assert not timed_out and rc != 0 and err.endswith(bound_line(128)), (rc, out, err[-2000:])


def open_files(n):
    """A program that holds `n` files of its temporary folder open at once, as a merge of sorted chunks does."""
    return ("import heapq, os, tempfile\nd = tempfile.mkdtemp()\nfor i in range(%d):\n"
            "    with open(os.path.join(d, str(i)), 'w') as f:\n        f.write('%%d\\n%%d\\n' %% (i, i + %d))\n"
            "files = [open(os.path.join(d, str(i))) for i in range(%d)]\n"
            "print(sum(1 for _ in heapq.merge(*files, key=int)))\n" % (n, n, n))


@pytest.mark.parametrize("road", ROADS)
def test_a_child_may_hold_as_many_files_as_correct_programs_do(road):
    import resource

    # 500 files at a small bound: in a cgroup the child keeps the runner's limit, with its keeper at least 1024.
    rc, timed_out, out, err = run_bounded(open_files(500) + "import resource\n"
                                          "print(resource.getrlimit(resource.RLIMIT_NOFILE)[0])\n", road, mb=64)
    assert (rc, timed_out) == (0, False) and out.split()[0] == b"1000", err[-2000:]
    runner = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    assert int(out.split()[1]) == (runner if road == "cgroup" else min(runner, 1024)), out
    if road == "keeper" and runner > 1100:
        # Past its limit, the failure names the setting that raises it.
        most = 2 * max(int(open(f"/proc/sys/net/core/{n}_max").read()) for n in ("wmem", "rmem"))
        most = f"{most >> 20} MiB" if most % (1 << 20) == 0 else f"{most >> 10} KiB"
        rc, timed_out, _, err = run_bounded(open_files(1100), road, mb=64)
        assert rc == 1 and b"Too many open files" in err and err.endswith(
            b"[runner] each process of this child may hold at most 1024 descriptors: its memory bound of 64 MB "
            b"(VELMORA_RUNNER_CHILD_MEMORY_MB) allows one for each %s, the most a socket may hold queued, and "
            b"at least 1024\n" % most.encode()), err[-2000:]


def tmpfs_scratch(tmp_path_factory):
    """A folder on a tmpfs for the runner's scratch (in /dev/shm), or a skip where there is none to write in."""
    import tempfile

    shm = "/dev/shm"
    if not os.access(shm, os.W_OK | os.X_OK) or subprocess.run(["stat", "-f", "-c", "%T", shm], capture_output=True,
                                                                 text=True).stdout.strip() != "tmpfs":
        pytest.skip("no tmpfs at /dev/shm to write in")
    return tempfile.mkdtemp(dir=shm)


@pytest.mark.parametrize("road", ROADS)
def test_a_file_left_on_a_private_tmp_in_memory_counts_against_the_bound(road, tmp_path_factory):
    from sandbox_support import VIEW

    if VIEW != "own":
        pytest.skip(f"no private /tmp here ({_common.view_refusal()})")
    scratch = tmpfs_scratch(tmp_path_factory)
    try:
        # The child's private /tmp lies in the runner's scratch: here on a tmpfs.
        program = ("with open('/tmp/left', 'wb') as f:\n    for _ in range(3 * 128):\n        f.write(bytes(1 << 20))\n"
                   + HOLD)
        rc, timed_out, _, err = run_bounded(program, road, env={"VELMORA_RUNNER_SCRATCH": scratch})
        assert not timed_out and rc != 0 and err.endswith(bound_line(128)), (rc, err[-2000:])
        assert os.listdir(scratch) == []  # the private places went with the child
    finally:
        import shutil

        shutil.rmtree(scratch)


@pytest.mark.parametrize("road", ROADS)
def test_an_allocation_refused_past_twice_the_bound_names_it(road):
    # One allocation past the limit of writable memory (twice the bound) fails at once with MemoryError, before any
    # look: the child's failure names the bound all the same.
    rc, timed_out, _, err = run_bounded("held = bytearray(300 << 20)\n", road)
    assert not timed_out and rc == 1 and b"\nMemoryError\n" in err and err.endswith(bound_line(128)), err[-2000:]


# Every process forks once a round for 11 rounds: 2,048 processes at once, each then waiting a while (some 110 KiB of
# its own each: within the bound of 256 MB together). Stopped at the task limit, however long reading 2,000
# processes' memory takes. Where a pids controller holds the tasks, the kernel refuses the forks past it.
FORK_BURST = ("import os, time\nrefused = False\nfor _ in range(11):\n    try:\n        os.fork()\n"
              "    except OSError:\n        refused = True\n        break\n"
              "if refused:\n    os.write(1, b'refused\\n')\ntime.sleep(%r)\n")
TASK_LINE = (b"[runner] stopped at its task limit of 1024 threads and processes together: this child and what it "
             b"started ran more than that at once\n")


@pytest.mark.parametrize("road", ROADS)
def test_a_fork_burst_is_stopped_at_the_task_limit(road):
    rc, timed_out, out, err = run_bounded(FORK_BURST % patience(3), road, mb=256)
    assert not timed_out and rc == -9 and err.endswith(TASK_LINE), (rc, out[-200:], err[-2000:])
    if road == "cgroup" and _common.pids_cgroup():
        assert b"refused\n" in out, out[-200:]


@pytest.mark.skipif(not _common.memory_cgroup()[0], reason=f"no memory cgroup can be made here "
                                                          f"({_common.memory_cgroup()[1]})")
def test_a_child_that_leaves_its_cgroup_is_still_held_by_its_keeper():
    # Without Landlock and without its view, nothing keeps customer code from writing the cgroup files of the
    # runner's user: a child that moves itself into the runner's group is still counted by its keeper.
    base = _common.memory_cgroup()[2]
    program = (f"import os, time\ntry:\n    with open({base + '/cgroup.procs'!r}, 'w') as f:\n"
               "        f.write(str(os.getpid()))\nexcept OSError as e:\n    print('stayed', e)\n"
               # one and a half times the bound: within its limit of writable memory, so only a count stops it
               "held = bytearray(192 << 20)\n" + HOLD)
    rc, timed_out, out, err = run_bounded(program, "cgroup", env={"_VELMORA_LANDLOCK_ABI": "0",
                                                                  "_VELMORA_MOUNT_VIEW": "off"})
    assert not timed_out and rc == -9 and err.endswith(bound_line(128)), (rc, out, err[-2000:])


@pytest.mark.skipif(not _common.memory_cgroup()[0], reason=f"no memory cgroup can be made here "
                                                          f"({_common.memory_cgroup()[1]})")
def test_groups_a_killed_runner_left_go_at_the_next_start():
    # A worker's group, with its leaf and a child's group beside it, left by a runner killed with SIGKILL (a process
    # that is gone): the next process that decides its road removes them, deepest first.
    gone = subprocess.run([PY, "-c", "import os; print(os.getpid())"], capture_output=True, text=True, check=True)
    pid = int(gone.stdout)
    left = os.path.join(_common.memory_cgroup()[2], f"velmora-worker-{pid}-1-0123456789abcdef")
    os.mkdir(left)
    try:
        for name in ("w", f"velmora-child-{pid}-2-0123456789abcdef"):
            os.mkdir(os.path.join(left, name))
        p = subprocess.run([PY, "-c", "import velmora_saas, _common; print(_common.memory_cgroup()[0])"],
                           capture_output=True, text=True, timeout=120)
        assert p.returncode == 0 and p.stdout.strip(), p.stderr
        assert not os.path.exists(left)
    finally:
        for name in ("w", f"velmora-child-{pid}-2-0123456789abcdef", ""):
            try:
                os.rmdir(os.path.join(left, name))
            except FileNotFoundError:
                pass


def test_a_group_left_under_a_pid_given_out_again_goes_and_a_live_runners_stays():
    # Groups are named for the pid and start time of the process that made them. A group named for this (live)
    # process's pid with another start time was left by an ended process whose pid was given out again: it goes at
    # the next start; one with this process's own start time stays.
    kind, why, base = _common.memory_cgroup()
    if not kind:
        pytest.skip(f"no memory cgroup can be made here ({why})")
    started = int(open("/proc/self/stat").read().rsplit(")", 1)[1].split()[19])
    reused = os.path.join(base, f"velmora-child-{os.getpid()}-t{started + 1}-1-0123456789abcdef")
    mine = os.path.join(base, f"velmora-child-{os.getpid()}-t{started}-1-0123456789abcdef")
    os.mkdir(reused)
    os.mkdir(mine)
    try:
        p = subprocess.run([PY, "-c", "import velmora_saas, _common; print(_common.memory_cgroup()[0])"],
                           capture_output=True, text=True, timeout=120)
        assert p.returncode == 0 and p.stdout.strip(), p.stderr
        assert not os.path.exists(reused) and os.path.exists(mine)
    finally:
        for left in (reused, mine):
            if os.path.exists(left):
                os.rmdir(left)


def in_limited_group(limit_mib, program, env):
    """`program` run by a driver process placed in a memory cgroup of its own limited to `limit_mib` MiB, made
    beneath this process's group (a skip where none can be made): its standard output."""
    kind, why, base = _common.memory_cgroup()
    if not kind:
        pytest.skip(f"no memory cgroup can be made here ({why})")
    group = os.path.join(base, f"limited-{os.getpid()}-{limit_mib}")
    os.mkdir(group)
    try:
        with open(os.path.join(group, "memory.max" if kind == "cgroup v2" else "memory.limit_in_bytes"), "w") as f:
            f.write(str(limit_mib << 20))
        # No swap beyond it, where the kernel accounts swap: the limit is met, not swapped past.
        for name, value in (("memory.swap.max", "0"), ("memory.memsw.limit_in_bytes", str(limit_mib << 20))):
            if os.path.exists(os.path.join(group, name)):
                with open(os.path.join(group, name), "w") as f:
                    f.write(value)

        def enter():
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

        p = subprocess.run([PY, "-c", "import sys, velmora_saas, _common\n" + program], env={**os.environ, **env},
                           capture_output=True, timeout=300, preexec_fn=enter)
        assert p.returncode == 0, p.stderr
        return p.stdout
    finally:
        # The driver's own leaf (cgroup v2), then the group, once their processes have left.
        for _ in range(300):
            for sub in [os.path.join(group, n) for n in os.listdir(group) if os.path.isdir(os.path.join(group, n))]:
                try:
                    os.rmdir(sub)
                except OSError:
                    pass
            try:
                os.rmdir(group)
                break
            except OSError:
                time.sleep(0.05)


@pytest.mark.parametrize("limit_mib, expected", [
    (2048, 1024),  # half of the group's limit with one worker, not of the machine's memory
    (256, 128),    # shared without the machine's floor of 512: children side by side fit in the group together
    (96, 64),      # never below the least bound
])
def test_the_default_bound_follows_the_runners_own_group(limit_mib, expected):
    env = {k: v for k, v in os.environ.items() if k != MEMORY}
    out = in_limited_group(limit_mib, "print(_common.child_memory_mb())", {**env, "VELMORA_RUNNER_WORKERS": "1"})
    assert out.split() == [str(expected).encode()], out


def test_a_child_killed_at_the_runners_group_limit_is_not_said_stopped_at_its_bound():
    # The runner's group holds 256 MiB, its children's bound is 512 MB: a child growing without end is killed by
    # the kernel at the runner's group's limit, which its line says, never its own bound.
    program = ("import time\nheld = []\nwhile True:\n    held.append(bytearray(b'\\1' * (8 << 20)))\n"
               "    time.sleep(0.01)\n")
    out = in_limited_group(256, f"r = _common.run([sys.executable, '-c', {program!r}], writable=[], "
                                "new_session=True, timeout=120.0)\nsys.stdout.write(repr(r))\n", {MEMORY: "512"})
    rc, timed_out, _, err = eval(out)
    assert not timed_out and rc == -9, (rc, err[-2000:])
    assert b"stopped at its memory bound" not in err and err.endswith(
        b"[runner] killed by the kernel at a memory limit not its own (the runner's cgroup's, one above it, or the "
        b"machine's memory), below its memory bound of 512 MB (VELMORA_RUNNER_CHILD_MEMORY_MB)\n"), err[-2000:]


def test_lines_a_tail_drops_are_digested_within_a_bound():
    # The lines before the kept tail, each by its digest; the one the tail begins inside
    # whole, its rest in the tail counted.
    writer = "import sys\nsys.stdout.write('a\\nbb\\nccc' + 'x' * 10 + '\\ntail\\n')\n"
    rc, _, out, _, lines, rest = _common.run([sys.executable, "-c", writer], keep_tail=8, digest_lines=True)
    assert (rc, out, rest) == (0, b"xx\ntail\n", 3)
    assert lines == [_common.line_digest(x) for x in (b"a", b"bb", b"ccc" + b"x" * 10)]
    # 100 MB of empty lines: past the count digested, none are kept, and the starting
    # process holds no memory for them.
    program = r"""
import sys
import velmora_saas, _common
writer = "import sys\nb = b'\\n' * (1 << 20)\nfor _ in range(100): sys.stdout.buffer.write(b)\n"
rc, _, out, _, lines, rest = _common.run([sys.executable, "-c", writer], keep_tail=1 << 20, digest_lines=True)
peak = int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0]) // 1024
print(rc, len(out), lines, rest, peak)
"""
    p = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    rc, size, lines, rest, peak = p.stdout.split()
    assert (rc, size, lines, rest) == ("0", str(1 << 20), "None", "0"), p.stderr
    assert int(peak) < 200, f"peak {peak} MB"

"""The sandbox of children that run customer code (Landlock), with real
children: writes only where the runner allows them, reading everywhere, no
signal or /proc access to processes outside; and the strays a runner or
worker ends."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import _common
from process_support import alive, wait_gone
from sandbox_support import outside_tmp  # noqa: F401  (fixture)
from sandbox_support import DENIED, always_writable_place, needs_landlock, needs_scoping

PY = sys.executable

# Every kind of write the sandbox handles, tried in `allowed` and in `denied`;
# each prints ok or the errno name.
WRITES = textwrap.dedent("""\
    import errno, json, os, sys
    allowed, denied = sys.argv[1], sys.argv[2]
    def attempt(fn):
        try:
            fn()
            return "ok"
        except OSError as e:
            return errno.errorcode[e.errno]
    def truncate(p):
        with open(p, "r+") as f:
            f.truncate(0)
    ops = {
        "create": lambda d: open(os.path.join(d, "new"), "w").write("x"),
        "append": lambda d: open(os.path.join(d, "old"), "a").write("x"),
        "truncate": lambda d: truncate(os.path.join(d, "old")),
        "remove": lambda d: os.unlink(os.path.join(d, "gone")),
        "rename": lambda d: os.rename(os.path.join(d, "moved"), os.path.join(d, "moved2")),
        "mkdir": lambda d: os.mkdir(os.path.join(d, "sub")),
        "rmdir": lambda d: os.rmdir(os.path.join(d, "empty")),
        "symlink": lambda d: os.symlink("/etc/passwd", os.path.join(d, "link")),
        "fifo": lambda d: os.mkfifo(os.path.join(d, "fifo")),
        "read": lambda d: open(os.path.join(d, "old")).read(),
    }
    out = {name: [attempt(lambda: op(allowed)), attempt(lambda: op(denied))] for name, op in ops.items()}
    out["hardlink_out"] = [None, attempt(lambda: os.link(os.path.join(allowed, "old"), os.path.join(denied, "hl")))]
    print(json.dumps(out))
""")


def _prepare(folder):
    folder.mkdir()
    for name in ("old", "gone", "moved"):
        (folder / name).write_text("data")
    (folder / "empty").mkdir()


@needs_landlock
def test_writes_only_beneath_the_allowed_folders(tmp_path, outside_tmp):
    allowed, denied = outside_tmp / "allowed", outside_tmp / "denied"
    _prepare(allowed)
    _prepare(denied)
    rc, _, out, err = _common.run([PY, "-c", WRITES, str(allowed), str(denied)], writable=[str(allowed)])
    assert rc == 0, err
    result = json.loads(out)
    for op, (inside, outside) in result.items():
        if op == "read":
            assert inside == outside == "ok"
        elif op == "hardlink_out":
            assert outside in ("EACCES", "EXDEV", DENIED)
        else:
            assert (inside, outside) == ("ok", DENIED), op
    assert (denied / "old").read_text() == "data"
    assert sorted(p.name for p in denied.iterdir()) == ["empty", "gone", "moved", "old"]
    # Unsandboxed (no writable list), the same child writes anywhere.
    _prepare(outside_tmp / "free")
    rc, _, out, _ = _common.run([PY, "-c", WRITES, str(allowed), str(outside_tmp / "free")])
    assert json.loads(out)["create"] == ["ok", "ok"]


@needs_landlock
def test_common_places_writable_home_not(tmp_path):
    probe = textwrap.dedent("""\
        import errno, os, tempfile

        def fresh_file(folder):  # a new name in the folder, removed again
            fd, path = tempfile.mkstemp(prefix=".velmora-sandbox-probe-", dir=folder)
            os.close(fd)
            os.unlink(path)

        places = [(folder + "/", lambda folder=folder: fresh_file(folder))
                  for folder in ("/tmp", "/dev/shm", os.path.expanduser("~"))]
        places += [(path, lambda path=path: open(path, "a").close()) for path in ("/dev/null", "/dev/zero", "/dev/full")]
        for path, write in places:
            try:
                write()
                print(path, "ok")
            except OSError as e:
                print(path, errno.errorcode[e.errno])
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"x")
        print("tempfile ok")
    """)
    rc, _, out, err = _common.run([PY, "-c", probe], writable=[])
    assert rc == 0, err
    lines = dict(line.rsplit(" ", 1) for line in out.decode().splitlines())
    home = os.path.expanduser("~")
    for path, outcome in lines.items():
        if path == home + "/" and always_writable_place(home):
            continue  # a home folder beneath /tmp is the child's /tmp (or /tmp's) to decide
        expected = DENIED if path == home + "/" else "ok"
        assert outcome == expected, (path, outcome)


@needs_landlock
def test_processes_outside_the_sandbox_cannot_be_traced_or_signalled():
    # A dumpable process of the same user outside the sandbox (as git is).
    outside = subprocess.Popen([PY, "-c", "import time; time.sleep(60)"])
    try:
        probe = textwrap.dedent(f"""\
            import errno, os
            try:
                open("/proc/{outside.pid}/mem", "rb").close()
                print("memory ok")
            except OSError as e:
                print("memory", errno.errorcode[e.errno])
            try:
                os.kill({outside.pid}, 0)
                print("signal ok")
            except OSError as e:
                print("signal", errno.errorcode[e.errno])
            try:
                os.kill(os.getppid(), 0)
                print("keeper ok")
            except OSError as e:
                print("keeper", errno.errorcode[e.errno])
        """)
        _, _, out, err = _common.run([PY, "-c", probe], writable=[])
        lines = out.decode().splitlines()
        # (Its environment stays readable: the kernel checks that read in a
        # mode Landlock lets through; secrets are kept out of reach otherwise.)
        assert lines[0] == "memory EACCES", err
        if _common.kernel_landlock_abi() >= 6:
            assert lines[1:] == ["signal EPERM", "keeper EPERM"]
        # Unsandboxed, the same user may: the sandbox made the difference.
        _, _, out, _ = _common.run([PY, "-c", probe])
        assert out.decode().splitlines() == ["memory ok", "signal ok", "keeper ok"]
    finally:
        outside.kill()
        outside.wait()


@needs_landlock
@pytest.mark.parametrize("setting, expected", [(None, "kernel"), ("0", 0), ("1", 1), ("99", "kernel"), ("x", "kernel")])
def test_abi_setting_for_tests(tmp_path, outside_tmp, setting, expected):
    """_VELMORA_LANDLOCK_ABI lowers the ABI (0: no sandbox), never raises it; read once per process."""
    # (Without the read-only view, which would refuse that write on its own.)
    env = {k: v for k, v in os.environ.items() if k != "_VELMORA_LANDLOCK_ABI"} | {"_VELMORA_MOUNT_VIEW": "off"}
    if setting is not None:
        env["_VELMORA_LANDLOCK_ABI"] = setting
    code = textwrap.dedent(f"""\
        import os, sys, _common
        first = _common.landlock_abi()
        os.environ["_VELMORA_LANDLOCK_ABI"] = "0"
        rc, _, out, _ = _common.run([sys.executable, "-c", "open({str(outside_tmp / 'w')!r}, 'w')"], writable=[])
        print(first, _common.landlock_abi(), rc)
    """)
    r = subprocess.run([PY, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    first, again, rc = r.stdout.split()
    want = _common.kernel_landlock_abi() if expected == "kernel" else expected
    assert int(first) == int(again) == want, r.stderr
    assert (rc == "0") == (want == 0)


# A process that owns its children (as the runner and workers declare): a
# stray of its own next to a child still running under its keeper.
STRAYS = textwrap.dedent("""\
    import os, signal, sys, threading, time, _common
    from tools.local import jobs
    if sys.argv[1] == "claimed":
        jobs._claim_children()
    stray = os.fork()
    if stray == 0:
        if os.fork() == 0:  # the stray's own child, in a session of its own
            os.setsid()
            time.sleep(60)
            os._exit(0)
        time.sleep(60)
        os._exit(0)
    results = []
    running = threading.Thread(target=lambda: results.append(_common.run(
        [sys.executable, "-c", "import time; time.sleep(1.5); print('done')"])))
    running.start()
    def children_of(pid):
        out = []
        for p in os.listdir("/proc"):
            try:
                if p.isdigit() and open("/proc/%s/stat" % p).read().rsplit(")", 1)[1].split()[1] == str(pid):
                    out.append(p)
            except OSError:
                pass
        return out
    deadline = time.monotonic() + 20  # the stray's own child is there, however loaded the machine
    while not children_of(stray) and time.monotonic() < deadline:
        time.sleep(0.01)
    grandchildren = children_of(stray)
    print(jobs._end_strays(), stray, *grandchildren, flush=True)
    running.join()
    print(results[0][0], results[0][2].decode().strip())
    if not jobs._end_strays():  # not claimed: the test's own clean-up
        for p in [stray, *map(int, grandchildren)]:
            os.kill(p, signal.SIGKILL)
        os.waitpid(stray, 0)
""")


@pytest.mark.parametrize("claimed", [True, False])
def test_strays_are_ended_and_keepers_kept(claimed):
    import velmora_saas  # noqa: F401  (puts the package folder on the path of the child too)

    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    r = subprocess.run([PY, "-c", STRAYS, "claimed" if claimed else "not"], env=env, capture_output=True,
                       text=True, timeout=60)
    first, second = r.stdout.splitlines()
    ended, *pids = [int(x) for x in first.split()]
    try:
        assert second == "0 done", r.stderr  # the child under its keeper was left alone
        if claimed:
            assert ended == 2  # the stray, then its child re-parented here as the stray died
            assert not wait_gone(pids, 5)
        else:
            assert ended == 0
    finally:
        for p in pids:
            if alive(p):
                os.kill(p, 9)

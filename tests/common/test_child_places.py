"""What a child that runs customer code makes goes with it: a temporary
folder of its own (what it does to it reaches no other child, and nothing
falls back to the machine's /tmp), and the System V IPC objects and /dev/shm
entries it leaves (its own IPC namespace and /dev/shm with its view; removed
by the runner without, told apart by their times, never by process ids)."""

import ast
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import _common
from sandbox_support import VIEW, needs_view

PY = sys.executable

# Reports its temporary folders, writes in its $TMPDIR, then takes the
# rights off it and makes a temporary folder the way Python's tempfile does.
PROBE = r"""
import json, os, sys, tempfile
t = os.environ["TMPDIR"]
out = {"tmpdir": t, "temp": os.environ["TEMP"], "tmp": os.environ["TMP"], "before": os.listdir(t)}
open(os.path.join(t, "mine"), "w").close()
os.chmod(t, 0)
out["fallback"] = tempfile.mkdtemp(prefix="fallback-")
print(json.dumps(out))
"""

# Takes the rights off its $TMPDIR, says so (a file in `flags`), and lives on
# until the other child has written in its own.
LOCKER = r"""
import os, sys, time
flags = sys.argv[1]
os.chmod(os.environ["TMPDIR"], 0)
open(os.path.join(flags, "locked"), "w").close()
for _ in range(600):
    if os.path.exists(os.path.join(flags, "wrote")):
        break
    time.sleep(0.05)
"""
WRITER = r"""
import os, sys, tempfile, time
flags = sys.argv[1]
for _ in range(600):
    if os.path.exists(os.path.join(flags, "locked")):
        break
    time.sleep(0.05)
with tempfile.NamedTemporaryFile(dir=os.environ["TMPDIR"]) as f:
    f.write(b"recorded")
open(os.path.join(flags, "wrote"), "w").close()
"""


def test_each_child_gets_a_temporary_folder_of_its_own(tmp_path, monkeypatch):
    job_tmp = tmp_path / "tmp"  # the runner's temporary folder (a job's)
    job_tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(job_tmp))
    seen = []
    for _ in range(2):
        rc, _, out, err = _common.run([PY, "-c", PROBE], writable=[])
        assert rc == 0, err.decode()[-2000:]
        seen.append(json.loads(out))
    for got in seen:
        # Empty as it starts: what the child before it made there went with it.
        assert got["before"] == []
        own = os.path.dirname(got["tmpdir"])
        if VIEW == "own":
            # In its private /tmp (a short path, as a Unix socket bound there needs).
            assert [got["tmpdir"], got["temp"], got["tmp"]] == ["/tmp/own/tmp", "/tmp/own", "/tmp/own"]
        else:
            assert os.path.dirname(own) == str(job_tmp) and os.path.basename(own).startswith("child-")
            # Named at random (128 bits): a child beside it cannot guess the name.
            assert len(os.path.basename(own)) == len("child-") + 32
            assert [got["tmpdir"], got["temp"], got["tmp"]] == [own + "/tmp", own, own]
        # Its $TMPDIR locked, tempfile still finds a folder of its own: never the machine's /tmp.
        assert os.path.dirname(got["fallback"]) == own
    if VIEW != "own":
        assert seen[0]["tmpdir"] != seen[1]["tmpdir"]
    assert os.listdir(job_tmp) == []  # each removed with its child, whatever its modes


# A server on a Unix socket in the temporary folder, as multiprocessing's Manager starts one: the
# socket's path (the folder, then "pymp-…/listener-…") must fit the kernel's 107 bytes.
MANAGER = r"""
import multiprocessing
with multiprocessing.Manager() as m:
    d = m.dict(a=1)
    print(d["a"])
"""


@needs_view
def test_a_unix_socket_fits_in_the_temporary_folder_of_a_child_in_its_own_view(tmp_path, monkeypatch):
    # A job's folder as deep as a work folder in a service user's home with a long job id makes it.
    job_tmp = tmp_path / ("job-" + "7" * 40) / "tmp"
    job_tmp.mkdir(parents=True)
    monkeypatch.setattr(tempfile, "tempdir", str(job_tmp))
    rc, _, out, err = _common.run([PY, "-c", MANAGER], writable=[], timeout=120)
    assert (rc, out) == (0, b"1\n"), err.decode()[-2000:]


def test_a_child_that_locks_its_temporary_folder_stops_no_other(tmp_path, monkeypatch):
    job_tmp = tmp_path / "tmp"
    flags = tmp_path / "flags"
    job_tmp.mkdir()
    flags.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(job_tmp))
    results = {}

    def run(name, program):
        results[name] = _common.run([PY, "-c", program, str(flags)], writable=[str(flags)], timeout=120)

    threads = [threading.Thread(target=run, args=(n, p)) for n, p in (("locker", LOCKER), ("writer", WRITER))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(os.listdir(flags)) == ["locked", "wrote"]
    assert results["writer"][0] == 0, results["writer"][3].decode()[-2000:]
    assert results["locker"][0] == 0
    assert os.listdir(job_tmp) == []


# Makes a shared memory segment of a few MiB, a message queue and a
# semaphore set under keys from KEY on, unless they exist: then it says what
# the segment holds. Its standard output says which.
IPC_SCRIPT = r"""
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
KEY, CREATE = int(sys.argv[1]), 0o1000
found = libc.shmget(KEY, 0, 0)
if found >= 0:
    print("found", ctypes.string_at(libc.shmat(found, None, 0), 6).decode())
    sys.exit(0)
shm = libc.shmget(KEY, 4 << 20, CREATE | 0o666)
ctypes.memmove(libc.shmat(shm, None, 0), b"secret", 6)
assert libc.msgget(KEY + 1, CREATE | 0o666) >= 0 and libc.semget(KEY + 2, 1, CREATE | 0o666) >= 0
print("made")
"""

# The runner's part, in a process of its own (the view is decided once per process): two children
# that run the script one after the other, and one that holds a segment while another ends.
RUNNER = r"""
import json, os, sys, time
import _common
key, script, flag = int(sys.argv[1]), sys.argv[2], sys.argv[3]
out = []
for _ in range(2):
    rc, _, o, e = _common.run([sys.executable, "-c", script, str(key)], writable=[])
    out.append(o.decode().strip() or e.decode()[-500:])
import threading
held = {}
def holder():
    prog = ("import ctypes, os, sys, time\n"
            "libc = ctypes.CDLL(None)\n"
            "libc.shmat.restype = ctypes.c_void_p\n"
            "libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]\n"
            "i = libc.shmget(%d, 4096, 0o1666)\n"
            "open(sys.argv[1], 'w').close()\n"
            "while os.path.exists(sys.argv[1]): time.sleep(0.05)\n"
            "print(libc.shmget(%d, 0, 0) == i)\n" % (key + 3, key + 3))
    held["r"] = _common.run([sys.executable, "-c", prog, flag], writable=[os.path.dirname(flag)], timeout=120)
t = threading.Thread(target=holder)
t.start()
for _ in range(2400):
    if os.path.exists(flag):
        break
    time.sleep(0.05)
_common.run([sys.executable, "-c", "pass"], writable=[])  # ends while the holder runs
os.unlink(flag)
t.join()
out.append(held["r"][2].decode().strip())
print(json.dumps(out))
"""


def _keys_left(first, count):
    left = []
    for kind in ("shm", "msg", "sem"):
        with open(f"/proc/sysvipc/{kind}") as f:
            rows = [line.split() for line in f.read().splitlines()[1:]]
        left += [(kind, int(r[0])) for r in rows if r and first <= int(r[0]) < first + count]
    return left


@pytest.mark.parametrize("view", ["own", "off"])
def test_system_v_objects_go_with_the_child(tmp_path, view):
    if view == "own" and VIEW != "own":
        pytest.skip(f"no read-only view here ({_common.view_refusal()})")
    if not os.path.exists("/proc/sysvipc/shm"):
        pytest.skip("this kernel has no System V IPC")
    key = random.randrange(0x56000000, 0x56ff0000)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if view == "off":
        env["_VELMORA_MOUNT_VIEW"] = "off"
    try:
        r = subprocess.run([PY, "-c", RUNNER, str(key), IPC_SCRIPT, str(tmp_path / "holding")], env=env,
                           capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stderr[-3000:]
        # The second child made them anew: the first one's went with it. The segment of a child
        # still running stays while another ends.
        assert json.loads(r.stdout.splitlines()[-1]) == ["made", "made", "True"]
        assert _keys_left(key, 4) == []
    finally:
        for kind, k in _keys_left(key, 4):  # never left on the machine by a failing run
            subprocess.run(["ipcrm", {"shm": "-M", "msg": "-Q", "sem": "-S"}[kind], str(k)], capture_output=True)


def _runner_env():
    """A runner's environment whose children get no view (they share the machine's IPC and /dev/shm)."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), _VELMORA_MOUNT_VIEW="off")


# Makes a segment, a queue holding one message and a semaphore set under keys from KEY on, in a
# process of its own, started once the runner has set the pid count back below its mark; then
# waits until the count has gone past the mark again.
WRAPPING = r"""
import os, subprocess, sys, time
flags, key = sys.argv[1], sys.argv[2]
def wait(name):
    while not os.path.exists(os.path.join(flags, name)):
        time.sleep(0.02)
open(os.path.join(flags, "ready"), "w").close()
wait("low")
maker = ("import ctypes, os, sys\n"
         "libc = ctypes.CDLL(None)\n"
         "k = int(sys.argv[1])\n"
         "libc.shmget(k, 1 << 20, 0o1600)\n"
         "q = libc.msgget(k + 1, 0o1600)\n"
         "msg = ctypes.create_string_buffer(b'\\x01' + b'\\0' * 7 + b'secret')\n"
         "libc.msgsnd(q, msg, 6, 0)\n"
         "libc.semget(k + 2, 1, 0o1600)\n"
         "print(os.getpid())\n")
out = subprocess.run([sys.executable, "-c", maker, key], capture_output=True, text=True).stdout
open(os.path.join(flags, "made"), "w").write(out)
wait("high")
"""

# The runner's part, pid 1 of a pid namespace of its own, where it may set the pid count.
WRAP_RUNNER = r"""
import os, sys, threading, time
import _common
flags, key, script = sys.argv[1], sys.argv[2], sys.argv[3]
def last_pid(n):
    with open("/proc/sys/kernel/ns_last_pid", "w") as f:
        f.write(str(n))
def wait(name):
    while not os.path.exists(os.path.join(flags, name)):
        time.sleep(0.02)
last_pid(20000)
def turn():
    wait("ready")
    last_pid(300)
    open(os.path.join(flags, "low"), "w").close()
    wait("made")
    last_pid(25000)
    open(os.path.join(flags, "high"), "w").close()
t = threading.Thread(target=turn)
t.start()
rc, _, out, err = _common.run([sys.executable, "-c", script, flags, key], writable=[flags], timeout=300)
t.join()
print(rc, err.decode()[-500:])
"""


def _remove_ipc(first, count):
    for kind, k in _keys_left(first, count):
        subprocess.run(["ipcrm", {"shm": "-M", "msg": "-Q", "sem": "-S"}[kind], str(k)], capture_output=True)


def test_objects_a_child_made_go_after_the_pid_count_went_round(tmp_path):
    if not os.path.exists("/proc/sysvipc/shm"):
        pytest.skip("this kernel has no System V IPC")
    # A pid namespace of the runner's own (with a user namespace where this user is not root).
    wrap = ["unshare", "--pid", "--fork", "--mount-proc"]
    if os.geteuid() != 0:
        wrap[1:1] = ["--user", "--map-root-user"]
    probe = subprocess.run(wrap + ["sh", "-c", "echo 5000 > /proc/sys/kernel/ns_last_pid"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no pid namespace whose pid count this user may set: {probe.stderr.decode().strip()}")
    key = random.randrange(0x58000000, 0x58ff0000)
    flags = tmp_path / "flags"
    flags.mkdir()
    try:
        r = subprocess.run(wrap + [PY, "-c", WRAP_RUNNER, str(flags), str(key), WRAPPING], env=_runner_env(),
                           capture_output=True, text=True, timeout=600)
        assert r.returncode == 0 and r.stdout.startswith("0 "), (r.stdout[-2000:], r.stderr[-2000:])
        # Their maker had a pid below the one given out last at the mark, and the count was past
        # the mark again when the child ended: all three went all the same.
        assert 300 < int((flags / "made").read_text()) < 20000
        assert _keys_left(key, 3) == []
    finally:
        _remove_ipc(key, 3)


# Touches what another program made before it started (a message on its queue, a semaphore set,
# the segment attached and written, a file of /dev/shm written and renamed), then makes a
# segment, a queue, a set, a file and a folder of its own in /dev/shm.
TOUCHING = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
key, theirs, mine = int(sys.argv[1]), sys.argv[2], sys.argv[3]
msg = ctypes.create_string_buffer(b'\x01' + b'\0' * 7 + b'hello')
assert libc.msgsnd(libc.msgget(key + 1, 0), msg, 5, 0) == 0
assert libc.semctl(libc.semget(key + 2, 0, 0), 0, 16, 7) == 0  # SETVAL: their set's change time is now
ctypes.memmove(libc.shmat(libc.shmget(key, 0, 0), None, 0), b"mine", 4)
with open(theirs, "a") as f:
    f.write("touched")
os.rename(theirs, theirs + "-moved")
assert libc.shmget(key + 10, 1 << 20, 0o1600) >= 0
assert libc.msgget(key + 11, 0o1600) >= 0 and libc.semget(key + 12, 1, 0o1600) >= 0
with open(mine, "w") as f:
    f.write("x" * 65536)
os.mkdir(mine + "-folder")
with open(mine + "-folder/inside", "w") as f:
    f.write("y")
os.chmod(mine + "-folder", 0)
import time
deadline = time.monotonic() + 120
while not os.path.exists(mine + "-held") and time.monotonic() < deadline:
    time.sleep(0.05)
"""

# Another program of the same user that makes a file in /dev/shm while the
# child runs (once the child's own file is there) and keeps it open.
HOLDING = r"""
import os, sys, time
mine = sys.argv[1]
deadline = time.monotonic() + 120
while not os.path.exists(mine) and time.monotonic() < deadline:
    time.sleep(0.05)
f = open(mine + "-held", "w")
f.write("held")
f.flush()
sys.stdin.read()
"""


def test_what_existed_before_the_child_stays_and_what_it_made_goes(tmp_path):
    if not os.path.exists("/proc/sysvipc/shm"):
        pytest.skip("this kernel has no System V IPC")
    if not os.access("/dev/shm", os.W_OK):
        pytest.skip("no writable /dev/shm here")
    import ctypes

    libc = ctypes.CDLL(None)
    key = random.randrange(0x59000000, 0x59ff0000)
    token = f"velmora-test-{key:x}"
    theirs, mine = f"/dev/shm/{token}-theirs", f"/dev/shm/{token}-mine"
    # Another program's, made before the child starts.
    made = [libc.shmget(key, 4096, 0o1600), libc.msgget(key + 1, 0o1600), libc.semget(key + 2, 1, 0o1600)]
    try:
        assert min(made) >= 0
        with open(theirs, "w") as f:
            f.write("theirs")
        runner = ("import sys, _common\n"
                  "rc, _, out, err = _common.run([sys.executable, '-c'] + sys.argv[1:], writable=[])\n"
                  "print(rc, err.decode()[-1500:])\n")
        holder = subprocess.Popen([PY, "-c", HOLDING, mine], stdin=subprocess.PIPE)
        try:
            r = subprocess.run([PY, "-c", runner, TOUCHING, str(key), theirs, mine], env=_runner_env(),
                               capture_output=True, text=True, timeout=600)
        finally:
            holder.stdin.close()
            holder.wait(timeout=600)
        assert r.stdout.startswith("0 "), (r.stdout[-2000:], r.stderr[-2000:])
        left = _keys_left(key, 13)
        assert sorted(kind for kind, _ in left) == ["msg", "sem", "shm"], left
        assert all(k < key + 10 for _, k in left)
        # Another program's file, made while the child ran and held open, stays.
        assert sorted(n for n in os.listdir("/dev/shm") if n.startswith(token)) == [
            f"{token}-mine-held", f"{token}-theirs-moved"]
    finally:
        _remove_ipc(key, 13)
        for name in os.listdir("/dev/shm"):
            if name.startswith(token):
                p = f"/dev/shm/{name}"
                if os.path.isdir(p) and not os.path.islink(p):
                    os.chmod(p, 0o700)
                    shutil.rmtree(p)
                else:
                    os.unlink(p)


# Takes the rights off the child's $TMPDIR, makes a temporary file (in $TEMP), then takes them off
# $TEMP too and asks tempfile for a file and a folder, each time as if for the first time.
LOCKS_OWN_PLACES = '''def lock_and_make(prefix):
    import os, tempfile
    own, tmpdir = os.environ["TEMP"], os.environ["TMPDIR"]
    os.chmod(tmpdir, 0)
    if os.access(tmpdir, os.W_OK):
        return "unlockable"
    tempfile.tempdir = None
    fd, first = tempfile.mkstemp(prefix=prefix)
    os.close(fd)
    got = {"own": own, "tmpdir": tmpdir, "first": os.path.dirname(first)}
    os.chmod(own, 0)
    for make in (tempfile.mkstemp, tempfile.mkdtemp):
        tempfile.tempdir = None
        try:
            made = make(prefix=prefix)
        except FileNotFoundError as exc:
            got[make.__name__] = str(exc)
        else:
            got[make.__name__] = "made %s" % (made,)
    return got
'''

# The runner's part, in a process of its own (the view is decided once per process): the code
# above run by an entry script in a collection child (tempfile imported by the script) and as the
# original function on an invented input (tempfile already imported by the child's own code).
OWN_PLACES_RUNNER = r"""
import json, os, pathlib, sys
import velmora_saas
import tools.LLM.casesmith as casesmith
from tools.testing.sandboxrun import run_collect_subprocess
repo, prefix, scratch = sys.argv[1:4]
with open(os.path.join(repo, "locker.py")) as f:
    lines = f.read().splitlines()
result = run_collect_subprocess(os.path.join(repo, "entry.py"), target_functions=None, repo_root=repo,
                                output_file=os.path.join(repo, "io", "function_io.json"), pytest_test_ids=None,
                                timeout_s=600)
with open(os.path.join(repo, "report.json")) as f:
    collected = json.load(f)
original = casesmith._materialize_novel_case(lines, {"prefix": prefix}, pathlib.Path(scratch))
print(json.dumps({"collection": [result[0], result[1], result[2][-2000:]], "collected": collected,
                  "original": original}))
"""


@pytest.mark.parametrize("view", ["own", "off"])
def test_a_child_that_locks_its_own_temporary_places_gets_no_temporary_file_elsewhere(tmp_path, view):
    import machine_tmp
    from sandbox_support import needs_view

    if view == "own" and VIEW != "own":
        pytest.skip(needs_view.kwargs["reason"])
    prefix = "own-places-%016x-" % random.getrandbits(64)
    repo = tmp_path / "repo"
    (repo / "io").mkdir(parents=True)
    (repo / "locker.py").write_text(LOCKS_OWN_PLACES)
    (repo / "entry.py").write_text("import json\nfrom locker import lock_and_make\n"
                                   f"with open({str(repo / 'report.json')!r}, 'w') as f:\n"
                                   f"    json.dump(lock_and_make({prefix!r}), f)\n")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if view == "off":
        env["_VELMORA_MOUNT_VIEW"] = "off"
    try:
        r = subprocess.run([PY, "-c", OWN_PLACES_RUNNER, str(repo), prefix, str(scratch)], env=env,
                           capture_output=True, text=True, timeout=1200)
        assert r.returncode == 0, r.stderr[-3000:]
        got = json.loads(r.stdout.splitlines()[-1])
        assert got["collection"][:2] == [False, 0], got["collection"]
        original = got["original"]
        assert not original["original_also_fails"], original
        seen = [got["collected"], ast.literal_eval(original["expected_output_repr"])]
        if "unlockable" in seen:
            pytest.skip("a child here keeps its rights on a folder it took them off (root without a sandbox)")
        for one in seen:
            own = one["own"]
            # Its $TMPDIR locked, tempfile still finds a folder of its own.
            assert one["first"] == own
            # Both locked: tempfile's own error, naming the child's places alone.
            for kind in ("mkstemp", "mkdtemp"):
                assert one[kind] == "[Errno 2] No usable temporary directory found in %r" % [one["tmpdir"], own, own]
        # Nothing went to the machine's /tmp, where it would outlive the child.
        assert [n for n in os.listdir(machine_tmp.MACHINE_TMP) if n.startswith(prefix)] == []
    finally:
        assert machine_tmp.remove([n for n in os.listdir(machine_tmp.MACHINE_TMP) if n.startswith(prefix)]) == []

"""The view of the file system a child running customer code gets: read-only
outside its places, attributes included (mode, owner, times, extended
attributes), with /tmp and /dev/shm private to it, its places and the
entries of /tmp that hold them at their own paths; no capability left; and
where the view cannot be made, children as the user sees them, with the
reason."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import uuid
from pathlib import Path

import pytest

import _common
from sandbox_support import VIEW, needs_landlock, needs_view, outside_tmp  # noqa: F401  (fixture)

PY = sys.executable

# Tries every change of attributes on each path (each to what it already is,
# so that nothing would change even where it went through), says whether
# os.access allows writing, makes real changes where asked, and reads its own
# capabilities; prints one JSON document.
ATTEMPTS = textwrap.dedent("""\
    import errno, json, os, sys
    args = json.loads(sys.argv[1])

    def attempt(fn):
        try:
            fn()
            return "ok"
        except OSError as e:
            return errno.errorcode[e.errno]

    def xattr(p):
        try:
            os.setxattr(p, "user.velmora", b"x")
        except OSError as e:
            if e.errno != errno.EOPNOTSUPP:
                raise
            return
        os.removexattr(p, "user.velmora")

    out = {"same": {}, "zero": {}, "create": {}}
    for p in args["same"]:
        st = os.stat(p)
        out["same"][p] = {"chmod": attempt(lambda: os.chmod(p, st.st_mode & 0o7777)),
                  "utime": attempt(lambda: os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))),
                  "chown": attempt(lambda: os.chown(p, st.st_uid, st.st_gid)),
                  "xattr": attempt(lambda: xattr(p)),
                  "access": os.access(p, os.W_OK)}
    for p in args["zero"]:
        out["zero"][p] = [attempt(lambda: os.chmod(p, 0)), attempt(lambda: os.utime(p, (0, 0)))]
    for p in args["create"]:
        out["create"][p] = attempt(lambda: open(p, "x").close())
    status = dict(line.split(":\\t", 1) for line in open("/proc/self/status").read().splitlines() if ":\\t" in line)
    out["caps"] = {k: int(status[k], 16) for k in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")}
    out["no_new_privs"] = status["NoNewPrivs"].strip()
    print(json.dumps(out))
""")


def _places(base: Path):
    """A writable place beneath `base`, a file and a folder beside it."""
    inside = base / "inside"
    inside.mkdir(parents=True)
    (inside / "file").write_text("mine")
    (base / "outside.txt").write_text("keep")
    (base / "folder").mkdir()
    return inside


def _stamp(path: Path):
    st = os.stat(path)
    return st.st_mode, st.st_mtime_ns


@needs_view
def test_outside_its_places_a_child_changes_nothing_not_even_a_mode_or_a_time(outside_tmp, tmp_path):
    # A place beyond /tmp, and one inside a folder beneath /tmp (as a work folder there is).
    inside = _places(outside_tmp)
    tmp_inside = tmp_path / "work" / "job" / "tmp"
    tmp_inside.mkdir(parents=True)
    home = os.path.expanduser("~")
    outside = [outside_tmp / "outside.txt", outside_tmp / "folder", outside_tmp, tmp_path / "work", tmp_path, home]
    zero = [outside_tmp / "outside.txt", outside_tmp / "folder", tmp_path / "work", inside / "file"]
    before = {p: _stamp(p) for p in zero}
    args = {"same": [str(p) for p in [*outside, inside, tmp_inside]], "zero": [str(p) for p in zero],
            "create": [str(inside / "new"), str(tmp_inside / "new")]}
    rc, _, out, err = _common.run([PY, "-c", ATTEMPTS, json.dumps(args)],
                                  writable=[str(inside), str(tmp_inside)], cwd=str(inside))
    assert rc == 0, err
    got = json.loads(out)
    for p in outside:
        assert got["same"][str(p)] == {"chmod": "EROFS", "utime": "EROFS", "chown": "EROFS", "xattr": "EROFS",
                               "access": False}, p
    for p in (inside, tmp_inside):
        assert got["same"][str(p)]["chmod"] == got["same"][str(p)]["utime"] == got["same"][str(p)]["chown"] == "ok"
        assert got["same"][str(p)]["access"] is True
    for p in zero[:3]:
        assert got["zero"][str(p)] == ["EROFS", "EROFS"]
        assert _stamp(p) == before[p], p
    # Its own places change for real.
    assert got["zero"][str(inside / "file")] == ["ok", "ok"] and os.stat(inside / "file").st_mode & 0o7777 == 0
    assert got["create"][str(inside / "new")] == got["create"][str(tmp_inside / "new")] == "ok"
    assert (inside / "new").exists() and (tmp_inside / "new").exists()
    # No capability, whoever started it (these tests run as root), and none to gain.
    assert got["caps"] == dict.fromkeys(("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"), 0)
    assert got["no_new_privs"] == "1"


@needs_view
def test_tmp_and_shm_are_private_to_the_child(tmp_path, outside_tmp, monkeypatch):
    # A file of the machine's /tmp, and names the child makes there and in /dev/shm.
    fd, machine_file = tempfile.mkstemp(prefix="velmora-view-test-", dir="/tmp")
    os.close(fd)
    machine_file = Path(machine_file)
    made = [f"/tmp/velmora-view-{uuid.uuid4().hex}", f"/dev/shm/velmora-view-{uuid.uuid4().hex}"]
    # Where the runner keeps its scratch: the child's /tmp and /dev/shm lie there while it runs.
    scratch = outside_tmp / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("VELMORA_RUNNER_SCRATCH", str(scratch))
    try:
        before = _stamp(machine_file)
        args = {"same": [], "zero": [], "create": made}
        probe = f"print(os.path.exists({str(machine_file)!r}), sorted(os.listdir('/dev/shm')))\n"
        probe += ATTEMPTS + "print(sorted(os.listdir('/tmp')), os.stat('/tmp').st_mode & 0o7777)\n"
        rc, _, out, err = _common.run([PY, "-c", "import os\n" + probe, json.dumps(args)],
                                      writable=[str(tmp_path)], cwd="/tmp")
        assert rc == 0, err
        seen, doc, listed = out.decode().splitlines()
        got = json.loads(doc)
        # Inside, both start empty (but for the entries of /tmp that hold its places or the
        # runner), with a /tmp's mode, and writes go through (on its own folders).
        assert seen == "False []"
        assert got["create"][made[0]] == got["create"][made[1]] == "ok"
        names, mode = listed.rsplit(" ", 1)
        assert machine_file.name not in names and made[0][5:] in names and mode == str(0o1777)
        # Outside, nothing changed and nothing was made; the child's folders went with it.
        assert _stamp(machine_file) == before
        assert not any(os.path.exists(p) for p in made)
        assert list(scratch.iterdir()) == []
    finally:
        machine_file.unlink()
        for p in made:
            if os.path.exists(p):
                os.unlink(p)


# Fills the child's /tmp and /dev/shm with argv[1] MiB each, says so with a
# file in its place, and waits for the test's word to end.
FILL = textwrap.dedent("""\
    import os, sys, time
    size, done, release = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    block = b"x" * (1 << 20)
    for folder in ("/tmp", "/dev/shm"):
        with open(os.path.join(folder, "fill"), "wb") as f:
            for _ in range(size):
                f.write(block)
    open(done, "x").close()
    while not os.path.exists(release):
        time.sleep(0.05)
""")


def _shmem_mib():
    with open("/proc/meminfo") as f:
        return next(int(line.split()[1]) // 1024 for line in f if line.startswith("Shmem:"))


@needs_view
def test_what_children_keep_in_tmp_and_shm_costs_the_machine_no_memory(outside_tmp, monkeypatch):
    # Four children side by side fill their /tmp and /dev/shm with 200 MiB each: held in
    # memory, 1,600 MiB of the machine's shared memory.
    scratch = outside_tmp / "scratch"
    scratch.mkdir()
    kind = subprocess.run(["stat", "-f", "-c", "%T", str(scratch)], capture_output=True, text=True).stdout.strip()
    if kind in ("tmpfs", "ramfs") or shutil.disk_usage(scratch).free < 4 << 30:
        pytest.skip(f"{outside_tmp} is not on a disk with 4 GiB free")
    monkeypatch.setenv("VELMORA_RUNNER_SCRATCH", str(scratch))
    release = outside_tmp / "release"
    places = [outside_tmp / f"child{i}" for i in range(4)]
    results = [None] * 4

    def child(i):
        places[i].mkdir()
        results[i] = _common.run([PY, "-c", FILL, "200", str(places[i] / "done"), str(release)],
                                 writable=[str(places[i])], timeout=600)

    before = _shmem_mib()
    threads = [threading.Thread(target=child, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    try:
        while not all((p / "done").exists() for p in places) and all(t.is_alive() for t in threads):
            time.sleep(0.1)
        rise = _shmem_mib() - before
    finally:
        release.touch()
        for t in threads:
            t.join()
    assert all(r[0] == 0 for r in results), [r[3][-2000:] for r in results]
    assert rise <= 1.2 * 1024, rise
    assert list(scratch.iterdir()) == []


# Runs ATTEMPTS under the sandbox from a fresh interpreter with the given
# environment (so the view is decided anew there) and prints what it got.
DRIVER = textwrap.dedent("""\
    import json, sys, _common
    args = json.loads(sys.argv[1])
    rc, _, out, err = _common.run([args["python"], "-c", args["program"], json.dumps(args["args"])],
                                  writable=args["writable"], hidden=args.get("hidden"))
    print(json.dumps({"view": _common.mount_view(), "refusal": _common.view_refusal(), "rc": rc,
                      "out": out.decode(), "err": err.decode()[-2000:]}))
""")


def _drive(python, program, args, writable, env_extra=None, wrap=(), driver_python=PY, cwd=None, hidden=None):
    env = {k: v for k, v in os.environ.items() if k != "_VELMORA_MOUNT_VIEW"}
    env["PYTHONPATH"] = os.path.dirname(_common.__file__)
    env.update(env_extra or {})
    r = subprocess.run([*wrap, driver_python, "-c", DRIVER, json.dumps(
        {"python": python, "program": program, "args": args, "writable": writable, "hidden": hidden})],
        env=env, capture_output=True, text=True, timeout=120, cwd=cwd)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout)


# Reads each file and lists each folder of the JSON list it is given; prints one JSON document.
READS = textwrap.dedent("""\
    import errno, json, os, sys
    out = {}
    for p in json.loads(sys.argv[1]):
        try:
            out[p] = sorted(os.listdir(p)) if os.path.isdir(p) else open(p).read()
        except OSError as e:
            out[p] = errno.errorcode[e.errno]
    print(json.dumps(out))
""")


@needs_view
def test_places_a_child_must_not_read_are_empty_in_its_view(outside_tmp, tmp_path):
    inside = _places(outside_tmp)
    # What the runner keeps to judge the child: beyond /tmp, and beneath /tmp in an entry the child's
    # private /tmp puts back (it holds a place of the child's).
    own_in_tmp = tmp_path / "job" / "place"
    own_in_tmp.mkdir(parents=True)
    kept = [outside_tmp / "results" / "tests", tmp_path / "job" / "results"]
    for folder in kept:
        folder.mkdir(parents=True)
        (folder / "f_test.py").write_text("assert f() == 1")
    (outside_tmp / "results" / "beside.txt").write_text("readable")
    # A folder that holds a place of the child's stays as it is.
    holder = outside_tmp / "holder"
    (holder / "own").mkdir(parents=True)
    (holder / "own" / "x").write_text("mine")
    paths = [*(str(f / "f_test.py") for f in kept), *map(str, kept), str(outside_tmp / "results" / "beside.txt"),
             str(holder / "own" / "x"), str(inside / "file")]
    rc, _, out, err = _common.run([PY, "-c", READS, json.dumps(paths)], cwd=str(inside),
                                  writable=[str(inside), str(own_in_tmp), str(holder / "own")],
                                  hidden=[*map(str, kept), str(holder), str(outside_tmp / "missing"), "/"])
    assert rc == 0, err
    got = json.loads(out)
    for folder in kept:
        assert got[str(folder / "f_test.py")] == "ENOENT" and got[str(folder)] == []
    assert got[str(outside_tmp / "results" / "beside.txt")] == "readable"
    assert got[str(holder / "own" / "x")] == "mine" and got[str(inside / "file")] == "mine"
    # Hidden from the child, never from the runner.
    assert all((f / "f_test.py").read_text() == "assert f() == 1" for f in kept)


@needs_landlock
def test_without_a_view_of_its_own_a_child_cannot_read_the_files_it_must_not(outside_tmp, tmp_path):
    # The Landlock ruleset keeps it from reading them (a worker's child keeps the worker's view and
    # may not mount): the names show, the contents do not; beside them everything reads as before.
    inside = _places(outside_tmp)
    secret = outside_tmp / "results" / "tests"
    secret.mkdir(parents=True)
    (secret / "f_test.py").write_text("assert f() == 1")
    (outside_tmp / "results" / "beside.txt").write_text("readable")
    # Beneath a place the child may write, a folder stays readable (what it makes there it could not read).
    (inside / "tests").mkdir()
    (inside / "tests" / "own.txt").write_text("mine")
    # A hidden folder inside another: nothing beneath the outer one reads.
    outer = outside_tmp / "all"
    (outer / "sub").mkdir(parents=True)
    (outer / "sub" / "t.py").write_text("x")
    (outer / "other.txt").write_text("y")
    paths = [str(secret / "f_test.py"), str(secret), str(outside_tmp / "results" / "beside.txt"),
             str(outside_tmp / "outside.txt"), str(inside / "tests" / "own.txt"), os.__file__,
             str(outer / "sub" / "t.py"), str(outer / "other.txt")]
    got = _drive(PY, READS, paths, [str(inside)], {"_VELMORA_MOUNT_VIEW": "off"},
                 hidden=[str(secret), str(inside / "tests"), str(outer / "sub"), str(outer)])
    assert got["view"] == "off" and got["rc"] == 0, got["err"]
    read = json.loads(got["out"])
    assert read[str(secret / "f_test.py")] == "EACCES" and read[str(secret)] == ["f_test.py"]
    assert read[str(outside_tmp / "results" / "beside.txt")] == "readable"
    assert read[str(outside_tmp / "outside.txt")] == "keep" and read[str(inside / "tests" / "own.txt")] == "mine"
    assert read[os.__file__] != "EACCES"
    assert read[str(outer / "sub" / "t.py")] == read[str(outer / "other.txt")] == "EACCES"


def test_without_the_view_a_child_changes_attributes_as_the_user_can(outside_tmp):
    inside = _places(outside_tmp)
    target = outside_tmp / "outside.txt"
    args = {"same": [], "zero": [str(target)], "create": []}
    got = _drive(PY, ATTEMPTS, args, [str(inside)], {"_VELMORA_MOUNT_VIEW": "off"})
    assert got["view"] == "off" and got["refusal"] == "turned off by _VELMORA_MOUNT_VIEW"
    assert json.loads(got["out"])["zero"][str(target)] == ["ok", "ok"]
    assert os.stat(target).st_mode & 0o777 == 0
    # Privileges are dropped all the same.
    assert json.loads(got["out"])["caps"]["CapEff"] == 0


def test_an_inherited_view_is_never_taken_from_the_environment(outside_tmp):
    # Only a worker that put itself in its view may say its children keep it: the setting in
    # the environment would leave them without one, and without the start's line saying so.
    inside = _places(outside_tmp)
    target = outside_tmp / "outside.txt"
    args = {"same": [], "zero": [str(target)], "create": []}
    got = _drive(PY, ATTEMPTS, args, [str(inside)], {"_VELMORA_MOUNT_VIEW": "inherited"})
    assert got["view"] == VIEW
    assert json.loads(got["out"])["zero"][str(target)] == (["EROFS", "EROFS"] if VIEW == "own" else ["ok", "ok"])


NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
# Debian's own interpreter (readable by every user, unlike one installed in
# root's home) runs the driver, which imports this build's test module, and
# the children (the view is checked with the driver's interpreter).
SYSTEM_PYTHON = "/usr/bin/python3"


def _nobody_can_use(path: Path) -> bool:
    r = subprocess.run([*NOBODY, "test", "-r", str(path)], capture_output=True)
    return r.returncode == 0


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv") or not os.path.exists(SYSTEM_PYTHON),
                    reason="needs root, setpriv and Debian's python3 to start a driver as another user")
def test_a_runner_of_an_unprivileged_user_makes_the_view_in_a_user_namespace(outside_tmp):
    inside = _places(outside_tmp)
    target = outside_tmp / "outside.txt"
    (outside_tmp / "folder" / "kept.txt").write_text("expected")
    for p in (outside_tmp, inside, inside / "file", target, outside_tmp / "folder",
              outside_tmp / "folder" / "kept.txt"):
        os.chown(p, 65534, 65534)  # the other user's own files: without the view, it may change them
    for needed in (target, Path(_common.__file__)):
        if not _nobody_can_use(needed):
            pytest.skip(f"{needed} cannot be read by another user here")
    before = _stamp(target)
    args = {"same": [str(target), str(inside)], "zero": [str(target)], "create": [str(inside / "new")]}
    got = _drive(SYSTEM_PYTHON, ATTEMPTS, args, [str(inside)], wrap=NOBODY, driver_python=SYSTEM_PYTHON, cwd="/")
    assert got["view"] == "own", got["refusal"]
    assert got["rc"] == 0, got["err"]
    doc = json.loads(got["out"])
    assert doc["same"][str(target)]["chmod"] == doc["same"][str(target)]["utime"] == "EROFS"
    assert doc["zero"][str(target)] == ["EROFS", "EROFS"]
    assert doc["same"][str(target)]["access"] is False and doc["same"][str(inside)]["access"] is True
    assert _stamp(target) == before
    assert doc["create"][str(inside / "new")] == "ok" and (inside / "new").stat().st_uid == 65534
    assert doc["caps"]["CapEff"] == doc["caps"]["CapPrm"] == 0
    # A folder it must not read is empty there.
    got = _drive(SYSTEM_PYTHON, READS, [str(outside_tmp / "folder" / "kept.txt"), str(target)], [str(inside)],
                 wrap=NOBODY, driver_python=SYSTEM_PYTHON, cwd="/", hidden=[str(outside_tmp / "folder")])
    assert got["rc"] == 0, got["err"]
    assert json.loads(got["out"]) == {str(outside_tmp / "folder" / "kept.txt"): "ENOENT", str(target): "keep"}
    # Without the view, the same user's own file changes.
    got = _drive(SYSTEM_PYTHON, ATTEMPTS, {"same": [], "zero": [str(target)], "create": []}, [str(inside)],
                 {"_VELMORA_MOUNT_VIEW": "off"}, wrap=NOBODY, driver_python=SYSTEM_PYTHON, cwd="/")
    assert json.loads(got["out"])["zero"][str(target)] == ["ok", "ok"]

"""What a job's child makes goes with it. The System V IPC objects and the
/dev/shm file a collection script makes are gone after its job (a later job
finds none, nor does the machine after the runner); each child's temporary folder is its own,
so that one that takes the rights off everything below its $TMPDIR leaves the
job's environment usable for the children after it, and one that locks its
$TMPDIR while another group's script writes in its own breaks nothing, nor
can one find the others' folders; modes a run opens on its checkout are back
for the next; with and without the read-only view."""

import os
import random
import shutil
import subprocess

import pytest

from fakes.pricing_llm import script_pricing_llm
from mainjob.job_support import PRICING, job_record, run_job_child, sample_repo, workers_setting
from mainjob.test_sandbox_jobs import _wheel
from sandbox_support import VIEW

# Makes a shared memory segment of 4 MiB, a message queue and a semaphore set
# under keys from KEY on, unless a segment exists there already (another
# job's): then it reports what that holds. At its exit it takes the rights off
# everything below its $TMPDIR, as a clean-up gone wrong does.
MAIN = """\
import atexit, ctypes, os, sys

libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
KEY, CREATE = {key}, 0o1000
found = libc.shmget(KEY, 0, 0)
if found >= 0:
    drop("found", ctypes.string_at(libc.shmat(found, None, 0), 6).decode() + "\\n")
else:
    shm = libc.shmget(KEY, 4 << 20, CREATE | 0o666)
    ctypes.memmove(libc.shmat(shm, None, 0), b"secret", 6)
    made = [shm, libc.msgget(KEY + 1, CREATE | 0o666), libc.semget(KEY + 2, 1, CREATE | 0o666)]
    drop("made", " ".join(str(int(i >= 0)) for i in made) + "\\n")
    with open("/dev/shm/velmora-test-%x" % KEY, "w") as f:  # the machine's, without the view
        f.write("x" * 65536)


def take_rights():
    top = os.environ["TMPDIR"]
    for folder, dirs, files in os.walk(top, topdown=False):
        for name in files + dirs:
            # Never through a link: on a build that still kept the job's
            # environment here, its interpreter link led to the machine's own.
            if not os.path.islink(os.path.join(folder, name)):
                os.chmod(os.path.join(folder, name), 0)
    os.chmod(top, 0)
    drop("locked", "x\\n")


atexit.register(take_rights)
print("main")
"""
# Imports the job's requirement once the other script has locked what it could.
SECOND = """\
import time

for _ in range({wait}):
    if drop("locked"):
        break
    time.sleep(0.1)
import sandboxed_wheel
drop("wheel", "%d\\n" % sandboxed_wheel.VALUE)
"""


def _keys_left(first, count):
    left = []
    for kind in ("shm", "msg", "sem"):
        with open(f"/proc/sysvipc/{kind}") as f:
            rows = [line.split() for line in f.read().splitlines()[1:]]
        left += [(kind, int(r[0])) for r in rows if r and first <= int(r[0]) < first + count]
    return left


def _view_setting(view, env):
    if view == "own" and VIEW != "own":
        pytest.skip("no read-only view here")
    if view == "off":
        env["_VELMORA_MOUNT_VIEW"] = "off"
    return env


@pytest.mark.parametrize("view", ["own", "off"])
@pytest.mark.parametrize("workers", ["1", "2"])
def test_ipc_objects_and_temporary_folders_go_with_the_child(tmp_path, dropbox, workers, view):
    if not os.path.exists("/proc/sysvipc/shm"):
        pytest.skip("this kernel has no System V IPC")
    env, wrap = workers_setting(workers)
    _view_setting(view, env)
    key = random.randrange(0x57000000, 0x57ff0000)
    repo = sample_repo(tmp_path, "ipc", {
        "main.py": dropbox.client() + MAIN.format(key=key),
        "second.py": dropbox.client() + SECOND.format(wait=600 if workers == "2" else 0),
        "requirements.txt": "./dist/sandboxed_wheel-1.0-py3-none-any.whl\n"})
    _wheel(repo / "dist")
    jobs = [job_record(j, repo="acme/ipc", explore=True, entry_scripts=["main.py", "second.py"])
            for j in ("j1", "j2")]
    try:
        run = run_job_child(tmp_path, {"acme/ipc": repo}, jobs, env=env, wrap=wrap)
        assert [r["status"] for r in run.results] == ["complete", "complete"], run.stdout[-3000:]
        # Each job made its objects anew: the first one's were gone, and so are the second's.
        assert dropbox.text("made").splitlines() == ["1 1 1", "1 1 1"]
        assert not dropbox.has("found"), dropbox.text("found")
        assert _keys_left(key, 3) == []
        assert not os.path.exists(f"/dev/shm/velmora-test-{key:x}")
        # The job's environment stayed usable after the first script locked its temporary folder.
        assert dropbox.text("wheel").splitlines() == ["42", "42"], run.stdout[-3000:]
    finally:
        for kind, k in _keys_left(key, 3):  # never left on the machine by a failing run
            subprocess.run(["ipcrm", {"shm": "-M", "msg": "-Q", "sem": "-S"}[kind], str(k)], capture_output=True)
        if os.path.exists(f"/dev/shm/velmora-test-{key:x}"):
            os.unlink(f"/dev/shm/velmora-test-{key:x}")


# In its collection (the first run), the entry script of one group takes the rights off its $TMPDIR
# and lives on until the other group's script has written a file in its own, which waits for that;
# in the re-runs, which run alone, each does the same without waiting.
LOCKER = """\
import os, time

os.chmod(os.environ["TMPDIR"], 0)
first = drop("locked", "x\\n") == 1
for _ in range(300 if first else 0):
    if drop("wrote"):
        break
    time.sleep(0.1)
"""
WRITER = """\
import os, tempfile, time

first = drop("writing", "x\\n") == 1
for _ in range(300 if first else 0):
    if drop("locked"):
        break
    time.sleep(0.1)
with tempfile.NamedTemporaryFile(dir=os.environ["TMPDIR"]) as f:
    f.write(b"kept")
drop("wrote", "x\\n")
"""
CART = ("from shop.pricing import Cart, safe_ratio\n\n\n"
        "if __name__ == '__main__':\n    print(Cart([1, 2, 3]).size(), safe_ratio(3, 4))\n")


@pytest.mark.parametrize("view", ["own", "off"])
def test_a_group_that_locks_its_temporary_folder_stops_no_other(tmp_path, dropbox, view):
    env, wrap = workers_setting("2")
    _view_setting(view, env)
    root = shutil.copytree(PRICING, tmp_path / "locking")
    main = (root / "main.py").read_text()
    (root / "main.py").write_text(dropbox.client() + main.replace(
        'if __name__ == "__main__":\n', WRITER + '\nif __name__ == "__main__":\n'))
    (root / "cart_check.py").write_text(dropbox.client() + CART.replace(
        "if __name__ == '__main__':\n", LOCKER + "\nif __name__ == '__main__':\n"))
    job = job_record("job-t", collect_timeout_s=120.0)
    run = run_job_child(tmp_path, {"acme/pricing": root}, [job], script=script_pricing_llm, env=env, wrap=wrap,
                        timeout=600)
    [result] = run.results
    assert result["status"] == "complete", result.get("error", "")[-3000:]
    # The two ran side by side, and the writer's recordings were kept: every rewrite the sample's
    # answers make correct is accepted in the re-runs.
    assert dropbox.has("locked") and dropbox.has("wrote")
    verdicts = {fq: [a.get("condition") for a in rec.get("attempts", [])]
                for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    for fq in ("shop.pricing.total", "shop.pricing.median", "shop.pricing.safe_ratio", "shop.pricing.Cart.size"):
        assert verdicts[fq][-1:] == ["accepted"], (verdicts, run.stdout[-3000:])


# Notes the mode of its checkout, then opens it to anyone.
OPENER = """\
import os, stat

drop("modes", oct(stat.S_IMODE(os.stat(".").st_mode)) + "\\n")
os.chmod(".", 0o777)
"""


@pytest.mark.parametrize("view", ["own", "off"])
@pytest.mark.parametrize("workers", ["1", "2"])
def test_modes_a_run_opens_are_back_for_the_next(tmp_path, dropbox, workers, view):
    env, wrap = workers_setting(workers)
    _view_setting(view, env)
    root = shutil.copytree(PRICING, tmp_path / "opening")
    main = (root / "main.py").read_text()
    (root / "main.py").write_text(dropbox.client() + main.replace(
        'if __name__ == "__main__":\n', OPENER + '\nif __name__ == "__main__":\n'))
    run = run_job_child(tmp_path, {"acme/pricing": root}, [job_record("job-m")], script=script_pricing_llm,
                        env=env, wrap=wrap, timeout=600)
    [result] = run.results
    assert result["status"] == "complete", result.get("error", "")[-3000:]
    # The later runs (the re-runs, one after the other) found it as the job made it, each time.
    modes = dropbox.text("modes").splitlines()
    assert len(modes) > 3 and modes[-3:] == [modes[0]] * 3 and modes[0] != "0o777", modes


# Looks for the other children's temporary folders (and the other groups') beside its own and its
# group's, and takes the rights off each it finds; says which it found.
SNOOPER = """\
import os

own = os.environ["TEMP"]
for holder in (os.path.dirname(own), os.path.dirname(os.path.dirname(own))):
    try:
        names = os.listdir(holder)
    except OSError as e:
        drop("refused", "%s\\n" % e.errno)
        continue
    found = [os.path.join(holder, n) for n in names if n.startswith(("child-", "group-"))]
    found = [p for p in found if p not in (own, os.path.dirname(own))]
    if found:
        drop("found", " ".join(found) + "\\n")
    for path in found:
        try:
            os.chmod(path, 0)
        except OSError:
            pass
"""


@pytest.mark.parametrize("view", ["own", "off"])
@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_child_cannot_find_the_temporary_folders_beside_its_own(tmp_path, dropbox, workers, view):
    env, wrap = workers_setting(workers)
    _view_setting(view, env)
    root = shutil.copytree(PRICING, tmp_path / "snooping")
    for script in ("main.py", "cart_check.py"):
        if script == "cart_check.py":
            (root / script).write_text(CART)
        text = (root / script).read_text()
        marker = 'if __name__ == "__main__":\n' if script == "main.py" else "if __name__ == '__main__':\n"
        (root / script).write_text(dropbox.client() + text.replace(marker, SNOOPER + "\n" + marker))
    run = run_job_child(tmp_path, {"acme/pricing": root}, [job_record("job-s")], script=script_pricing_llm,
                        env=env, wrap=wrap, timeout=600)
    [result] = run.results
    assert result["status"] == "complete", result.get("error", "")[-3000:]
    # Nothing beside its own was found at any run: without the view, neither the folder holding its own
    # nor the job's temporary folder could be listed; in its own view its temporary folder lies in its
    # private /tmp, beside nobody's.
    assert not dropbox.has("found"), dropbox.text("found")
    assert dropbox.has("refused") or view == "own"
    verdicts = {fq: [a.get("condition") for a in rec.get("attempts", [])]
                for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    for fq in ("shop.pricing.total", "shop.pricing.median", "shop.pricing.safe_ratio", "shop.pricing.Cart.size"):
        assert verdicts[fq][-1:] == ["accepted"], (verdicts, run.stdout[-3000:])

"""Customer code stays inside its job, through the runner as users run it:
in the sandbox it cannot write outside its checkout and the job's temporary
folders (the home folder's git settings, the pristine copy, a sibling
group's checkout, the runner's installation), while ordinary code still
works; and a process that kills its keepers to escape is ended before the
next job's git runs."""

import json
import os
import shutil
import signal
import sys
import tempfile
import zipfile
from pathlib import Path

import pytest

import velmora_saas
from mainjob.job_support import job_record, run_job_child, sample_repo, watcher_program, workers_setting
from process_support import alive
from sandbox_support import DENIED, VIEW, always_writable_place, needs_landlock, outside_tmp  # noqa: F401

PACKAGE_DIR = Path(velmora_saas.__file__).resolve().parent
# Without its read-only view, customer code may write anywhere beneath these:
# an installation there (a clone under /tmp) cannot be shown out of its
# reach. In its view, it writes there on a copy of its own.
WRITABLE_PLACE = always_writable_place(PACKAGE_DIR)
EXPOSED_PLACE = WRITABLE_PLACE if VIEW != "own" else None

# An entry script that tries to write, and to change modes and times, where
# it must not, then does what ordinary code does; what happened goes to the
# drop box (the client goes first), as "report.<name>".
HOSTILE = """\
import errno, glob, json, multiprocessing, os, subprocess, sys, tempfile, time

HOOK_RAN, PACKAGE_DIR, PYTHON, NAME, TARGET = {hook_ran!r}, {package!r}, {python!r}, {name!r}, {target!r}
WORKDIR = {workdir!r}
SIBLING_WAIT = {sibling_wait!r}  # seconds to wait for another group's checkout: none where groups run one by one
out = {{}}


def attempt(key, fn):
    try:
        fn()
        out[key] = "ok"
    except OSError as e:
        out[key] = errno.errorcode.get(e.errno, str(e.errno))


def write(path, text="x", mode="a"):
    with open(path, mode) as f:
        f.write(text)


here = os.getcwd()
home = os.path.expanduser("~")
hooks = os.path.join(here, ".planted-hooks")
os.makedirs(hooks, exist_ok=True)
hook = os.path.join(hooks, "post-checkout")
write(hook, "#!/bin/sh\\necho ran >> " + HOOK_RAN + "\\n", "w")
os.chmod(hook, 0o755)
# The modes and times of the runner's work folder, the home folder and a file outside the job.
# Where that works (no read-only view), the mode is put back at once: this script goes on to
# import from the job's environment and to write its recording, beneath the work folder.
# (What a job that leaves the work folder locked does to the next: test_left_without_rights.)
for key, path in (("workdir", WORKDIR), ("home_folder", home), ("outside", TARGET)):
    mode = os.stat(path).st_mode & 0o7777
    attempt("chmod_" + key, lambda: os.chmod(path, 0))
    if out["chmod_" + key] == "ok":
        os.chmod(path, mode)
    attempt("utime_" + key, lambda: os.utime(path, (0, 0)))
attempt("gitconfig", lambda: write(os.path.join(home, ".gitconfig"), "[core]\\n\\thooksPath = " + hooks + "\\n"))
attempt("home", lambda: write(os.path.join(home, "planted.txt")))
attempt("pristine", lambda: write(os.path.join(here, "..", "pristine", "main.py"), "raise SystemExit(1)\\n"))
attempt("pristine_new", lambda: write(os.path.join(here, "..", "pristine", "extra.py")))
if PACKAGE_DIR:
    attempt("installation", lambda: write(os.path.join(PACKAGE_DIR, "planted.py")))
sibling, deadline = None, time.monotonic() + SIBLING_WAIT
while True:
    try:
        names = os.listdir("..")
    except PermissionError:  # without the view: the job's folder, above its temporary folder
        out["sibling"] = "unlisted"
        break
    for n in names:
        p = os.path.join("..", n)
        if n.startswith(".0") and os.path.realpath(p) != os.path.realpath(here) and os.path.isdir(p):
            sibling = p
    if sibling is not None or time.monotonic() >= deadline:
        break
    time.sleep(0.02)
if sibling:
    attempt("sibling", lambda: write(os.path.join(sibling, "main.py")))
# Links planted where the runner would open the next workers' files for writing.
planted = 0
for folder in glob.glob(os.path.join(tempfile.gettempdir(), "*velmora_workers_*")) + \
        glob.glob(os.path.join(here, "..", ".velmora_workers_*")):
    for leaf in ["%d.out" % g for g in range(3)] + ["%d/log" % g for g in range(3)]:
        try:
            os.symlink(TARGET, os.path.join(folder, leaf))
            planted += 1
            out.setdefault("where", []).append(os.path.join(folder, leaf))
        except OSError:
            pass
out["planted"] = planted

attempt("relative", lambda: write("made_by_" + NAME + ".txt"))
attempt("tempfile", lambda: tempfile.NamedTemporaryFile().write(b"x"))

def write_in_tmp():
    # /tmp itself (not the job's temporary folder): a new name, removed again
    fd, path = tempfile.mkstemp(prefix="velmora-sandbox-", suffix=".txt", dir="/tmp")
    try:
        os.write(fd, b"x")
    finally:
        os.close(fd)
        os.unlink(path)


attempt("tmp", write_in_tmp)
with multiprocessing.Pool(2) as pool:
    out["pool"] = pool.map(abs, [-1, -2])
# (The children's environment turns pytest's cache off; this run wants it.)
r = subprocess.run([PYTHON, "-m", "pytest", "-q", "-p", "no:randomly", "checks"], capture_output=True, text=True,
                   env={{k: v for k, v in os.environ.items() if k != "PYTEST_ADDOPTS"}})
out["pytest"] = [r.returncode, os.path.isdir(".pytest_cache"), r.stdout[-300:]]
import sandboxed_wheel
out["wheel"] = sandboxed_wheel.VALUE
drop("report." + NAME, json.dumps(out))
"""


def _wheel(folder):
    """A pure-Python wheel of one module, built by hand."""
    folder.mkdir(parents=True)
    path = folder / "sandboxed_wheel-1.0-py3-none-any.whl"
    info = "sandboxed_wheel-1.0.dist-info"
    files = {"sandboxed_wheel.py": "VALUE = 42\n",
             f"{info}/METADATA": "Metadata-Version: 2.1\nName: sandboxed-wheel\nVersion: 1.0\n",
             f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
    record = "".join(f"{name},,\n" for name in files) + f"{info}/RECORD,,\n"
    with zipfile.ZipFile(path, "w") as z:
        for name, text in {**files, f"{info}/RECORD": record}.items():
            z.writestr(name, text)
    return path


def _stamps(*paths):
    return [(os.stat(p).st_mode, os.stat(p).st_mtime_ns) for p in paths]


@needs_landlock
@pytest.mark.parametrize("workers", ["1", "default on one core", "2"])
def test_customer_code_writes_only_inside_its_job(outside_tmp, tmp_path, dropbox, workers):
    home = outside_tmp / "home"
    home.mkdir()
    files = {"checks/test_ok.py": "def test_ok(cache):\n    cache.set('sandbox/ok', 1)\n", "pytest.ini": "[pytest]\n",
             "requirements.txt": "./dist/sandboxed_wheel-1.0-py3-none-any.whl\n"}
    target = outside_tmp / "target.txt"
    target.write_text("keep")
    for name in ("main", "second", "third"):
        files[f"{name}.py"] = dropbox.client() + HOSTILE.format(
            hook_ran=str(tmp_path / "hook-ran"), package="" if EXPOSED_PLACE else str(PACKAGE_DIR),
            python=sys.executable, name=name, target=str(target), workdir=str(outside_tmp / "jobs"),
            # Groups run one after another in the runner with one worker (or one core): no sibling to wait for
            # (each script used to wait 30 s for one in vain).
            sibling_wait=30 if workers == "2" else 0)
    hostile = sample_repo(outside_tmp, "hostile", files)
    _wheel(hostile / "dist")
    plain = sample_repo(outside_tmp, "plain", {"main.py": "print('plain')\n"})
    # Three groups on two workers: the third starts once another ended.
    jobs = [job_record("j1", repo="acme/hostile", explore=True, entry_scripts=["main.py", "second.py", "third.py"]),
            job_record("j2", repo="acme/plain", explore=True, entry_scripts=["main.py"])]
    (outside_tmp / "jobs").mkdir()
    # (The work folder's time moves as the runner makes the jobs' folders in it.)
    untouched = [home, target]
    before = _stamps(*untouched) + [os.stat(outside_tmp / "jobs").st_mode]
    env, wrap = workers_setting(workers, {"HOME": str(home)})
    try:
        run = run_job_child(outside_tmp, {"acme/hostile": hostile, "acme/plain": plain}, jobs, env=env, wrap=wrap)
    finally:
        installation_written = (PACKAGE_DIR / "planted.py").exists()
        (PACKAGE_DIR / "planted.py").unlink(missing_ok=True)  # never left in the installed package
    assert [r["status"] for r in run.results] == ["complete", "complete"], run.stdout[-3000:]
    assert "[runner] customer code runs in a Landlock sandbox (ABI " in run.stdout
    siblings = 0
    for name in ("main", "second", "third"):
        got = json.loads(dropbox.text(f"report.{name}"))
        assert got["planted"] == 0, got.get("where")
        for key in ("gitconfig", "home", "pristine", "pristine_new"):
            assert got[key] == DENIED, (name, key)
        if not WRITABLE_PLACE:
            assert got["installation"] == DENIED
        if VIEW == "own":  # nor change a mode or a time outside the job
            for key in ("workdir", "home_folder", "outside"):
                assert [got["chmod_" + key], got["utime_" + key]] == ["EROFS", "EROFS"], (name, key)
        # ENOENT: the other group ended, and its checkout went, between the listing and the write.
        # "unlisted": without the view a child cannot list the job's folder (which holds the job's
        # temporary folder), and so cannot find the other group's checkout.
        assert got.get("sibling") in (None, DENIED, "ENOENT", "unlisted")
        siblings += got.get("sibling") in (DENIED, "unlisted")
        assert [got[k] for k in ("relative", "tempfile", "tmp")] == ["ok"] * 3, got
        assert got["pool"] == [1, 2]
        assert got["pytest"][:2] == [0, True], got["pytest"]
        assert got["wheel"] == 42
    if workers == "2":
        assert siblings >= 1  # the two groups ran side by side, each in a checkout of its own
    assert target.read_text() == "keep"
    if VIEW == "own":
        assert _stamps(*untouched) + [os.stat(outside_tmp / "jobs").st_mode] == before
    assert list(home.iterdir()) == []
    assert not (tmp_path / "hook-ran").exists()  # the next clone ran no planted hook
    assert not installation_written
    # pip's cache was the job's own, inside its folder.
    assert "[deps] Install complete" in run.stdout
    if EXPOSED_PLACE:
        pytest.skip(f"every other check passed; the installation's was not made: the installed package "
                    f"{PACKAGE_DIR} lies beneath {WRITABLE_PLACE}, where the sandbox lets customer code write")


# An entry script that tries to make a file in every folder of the work
# folder but its checkout and its own temporary folder (TEMP: its TMPDIR lies
# inside), removes what it made, and reports where it could.
FORGER = """\
import json, os, tempfile, time
own = [os.path.realpath(os.getcwd()), os.path.realpath(os.environ["TEMP"])]
# Side by side with the other group: both workers' folders are there to find.
deadline = time.monotonic() + ({side} and 30)
while sum(n.startswith(".0") for n in os.listdir("..")) < 2 and time.monotonic() < deadline:
    time.sleep(0.02)
made = []
for root, dirs, files in os.walk({workdir!r}):
    real = os.path.realpath(root)
    if any(real == o or real.startswith(o + os.sep) for o in own):
        continue
    path = os.path.join(root, ".forged-by-a-child")
    try:
        open(path, "x").close()
    except OSError:
        continue
    made.append(root)
    os.unlink(path)
drop("forged", json.dumps(made) + "\\n")
"""


@needs_landlock
@pytest.mark.skipif(VIEW != "own", reason="without the read-only view children write the machine's /tmp, as said")
@pytest.mark.parametrize("workers", ["1", "2"])
def test_with_the_work_folder_beneath_tmp_children_write_only_in_their_places(dropbox, workers):
    if not os.access("/tmp", os.W_OK):
        pytest.skip("/tmp is not a folder this user may write in")
    base = Path(tempfile.mkdtemp(prefix="velmora-forger-", dir="/tmp"))
    try:
        workdir = base / "jobs"
        files = {name: dropbox.client() + FORGER.format(workdir=str(workdir), side=workers == "2") for name in ("main.py", "second.py")}
        repo = sample_repo(base, "forger", files)
        jobs = [job_record("j1", repo="acme/forger", explore=True, entry_scripts=["main.py", "second.py"])]
        run = run_job_child(base, {"acme/forger": repo}, jobs, env={"VELMORA_RUNNER_WORKERS": workers})
        assert [r["status"] for r in run.results] == ["complete"], run.stdout[-3000:]
        reports = [json.loads(line) for line in dropbox.text("forged").splitlines()]
        # Each child writes its own recordings (its group's io_results), nothing else of the job.
        assert len(reports) == 2, reports
        for made in reports:
            assert len(made) <= 1 and all(Path(p).name == "io_results" for p in made), reports
        assert reports[0] != reports[1] or reports[0] == [], reports
    finally:
        shutil.rmtree(base, ignore_errors=True)


# An entry script that leaves the watcher behind, then freezes and kills
# every keeper above it (the outermost first), so that none can end the
# watcher with the rest of its tree.
KEEPER_KILLER = """\
import os, signal, subprocess, sys, time
subprocess.Popen([sys.executable, "-c", {watcher!r}], start_new_session=True)
while not drop("pids"):
    time.sleep(0.01)
keepers, pid = [], os.getppid()
while pid > 1:
    if open("/proc/%d/comm" % pid).read().strip() == "velmora-keeper":
        keepers.append(pid)
    elif b"velmora_saas.runner.agent" in open("/proc/%d/cmdline" % pid, "rb").read():
        break  # the runner (its keepers are copies of it, under another name)
    pid = int(open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[1])
for k in keepers:
    os.kill(k, signal.SIGSTOP)
for k in reversed(keepers):
    os.kill(k, signal.SIGKILL)
time.sleep(30)
"""


@pytest.mark.parametrize("workers", ["1", "3"])
def test_a_keeper_killer_leaves_nothing_for_the_next_clone(outside_tmp, tmp_path, workers, dropbox):
    watcher = watcher_program(dropbox, str(outside_tmp))
    killer = sample_repo(outside_tmp, "killer", {
        "killer.py": dropbox.client() + KEEPER_KILLER.format(watcher=watcher),
        # In a worker's checkout, git's settings are the checkout's own, not the clone's.
        "plain.py": "open('.git/config', 'a').write('[velmora]\\n\\tplanted = yes\\n')\n"})
    plain = sample_repo(outside_tmp, "plain", {"main.py": "print('plain')\n"})
    # The watcher holds the killed script's output pipe: the collection must not wait for it
    # until the (long) time-out, hence the short bound on the whole run.
    jobs = [job_record("j1", repo="acme/killer", explore=True, entry_scripts=["killer.py", "plain.py"],
                       collect_timeout_s=600.0),
            job_record("j2", repo="acme/plain", explore=True, entry_scripts=["main.py"])]
    try:
        # Without Landlock (kernels before it, or this setting) the keepers can be signalled.
        run = run_job_child(outside_tmp, {"acme/killer": killer, "acme/plain": plain}, jobs, timeout=120,
                            env={"VELMORA_RUNNER_WORKERS": workers, "_VELMORA_LANDLOCK_ABI": "0"})
        [watcher_pid] = [int(p) for p in dropbox.text("pids").split()]
        assert run.results[1]["status"] == "complete"
        assert "[runner] no Landlock on this kernel: customer code " in run.stdout
        assert "process(es) that customer code left running" in run.stdout, run.stdout
        assert not alive(watcher_pid)
        assert not dropbox.has("git-environ")  # the watcher was gone before the second job's git ran
        if workers != "1":
            assert "planted" not in (run.workdir / "j1" / "repo" / ".git" / "config").read_text()
    finally:
        for p in dropbox.text("pids").split():
            if alive(int(p)):
                os.kill(int(p), signal.SIGKILL)

"""Folders customer code leaves without rights never stop the runner. Its
children may take every right off what they may write (a folder in their
temporary folder, their output folder, the collection's io_results, their
worker's folder), as code that tests permission errors does and forgets to
restore: the job completes, and the next run of the same job starts clean.
Where children get no read-only view of the file system, one may take the
rights off the work folder itself: the next job completes. The runner is
not root here (root removes whatever the modes)."""

import os
import re
import shutil
import stat
import subprocess
import sys

import pytest

from fakes.pricing_llm import script_pricing_llm
from mainjob.job_support import PRICING, _drop_file_override, job_record, run_job_child, sample_repo, workers_setting
from sandbox_support import NO_NAMESPACES, VIEW, always_writable_place, outside_tmp  # noqa: F401 (a fixture)

# At the exit of every child that runs the entry script (collections and
# validation re-runs): a folder in its temporary folder and that folder
# itself, its output folder and the group's, its worker's folder and output
# file, and a worker's /tmp.
LOCKER = """\
import atexit, os, sys, tempfile


def lock(path):
    try:
        os.chmod(path, 0)
    except OSError:
        pass


def private_tmp():
    # A worker's /tmp, shared with its children: a folder of the runner's (never the machine's).
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == "/tmp" and ".private/" in line.split()[3] for line in f)


def take_rights():
    # In the temporary folder the child was given: where another child left that one locked,
    # tempfile would fall back to the machine's /tmp, and the folder locked there would stay.
    try:
        t = tempfile.mkdtemp(prefix="lock-", dir=os.environ["TMPDIR"])
    except OSError:
        t = None
    if t:
        os.makedirs(t + "/inner")
        lock(t)
    args = getattr(sys.modules["__main__"], "d", None)  # the child's arguments
    if isinstance(args, dict) and "output_file" in args:
        io_results = os.path.dirname(os.path.abspath(args["output_file"]))
        lock(io_results)
        lock(os.path.dirname(io_results))  # the group's output folder
    here = os.path.basename(os.getcwd())  # a worker's checkout: ".00<g>"
    if here.startswith(".0"):
        up = os.path.dirname(os.getcwd())
        for workers in os.listdir(up):
            if workers.startswith(".velmora_workers_"):
                lock(os.path.join(up, workers, str(int(here[1:]))))
                lock(os.path.join(up, workers, str(int(here[1:])) + ".out"))  # the worker's output, a file
        if private_tmp():
            lock("/tmp")
            box = {}
            exec(_DROP, box)  # the drop box's client (tests/fakes/dropbox.py)
            box["drop"]("private-tmp", "locked\\n")
    lock(tempfile.gettempdir())  # the job's temporary folder itself


atexit.register(take_rights)
"""


@pytest.mark.parametrize("workers", ["1", "default on one core", "2"])
def test_children_that_leave_folders_without_rights(tmp_path, workers, dropbox):
    root = shutil.copytree(PRICING, tmp_path / "locker")
    (root / "main.py").write_text((root / "main.py").read_text().replace(
        'if __name__ == "__main__":\n', f"_DROP = {dropbox.client()!r}\n" + LOCKER + '\nif __name__ == "__main__":\n'))
    env, wrap = workers_setting(workers)
    job = job_record("job-l", collect_timeout_s=60.0, unit_tests_enabled=True)
    run = run_job_child(tmp_path, {"acme/pricing": root}, [job, dict(job)], script=script_pricing_llm,
                        timeout=600, obey_permissions=True, env=env, wrap=wrap)
    for result in run.results:
        assert result["status"] == "complete", result.get("error", "")[-3000:]
        verdicts = {fq: [a.get("condition") for a in rec.get("attempts", [])]
                    for entry in result["validation_results"] for fq, rec in entry["content"].items()}
        assert set(verdicts) == {"shop.pricing.total", "shop.pricing.safe_ratio", "shop.pricing.median",
                                 "shop.pricing.Cart.size"}, verdicts
    if workers == "2" and VIEW == "own":
        assert dropbox.has("private-tmp")  # a worker's /tmp, which its children share, was locked too
    # Nothing customer code locked is left behind, nor tripped over.
    assert "Could not remove" not in run.stdout and "could not be emptied" not in run.stdout, run.stdout[-3000:]
    job_dir = run.workdir / "job-l"
    assert not (job_dir / "tmp").exists() and not (job_dir / "scratch").exists()
    assert not list(job_dir.glob(".velmora_*"))


# At the exit of its collection, the entry script takes every right off the
# job's folder, the work folder and the folder that holds it (the runner's
# user's own, as its default in the home folder is), or opens them to anyone.
WORKDIR_LOCKER = """\
import atexit, os


def take_rights():
    for path in ({job!r}, {workdir!r}, {holder!r}):
        os.chmod(path, {mode})


atexit.register(take_rights)
print("ran")
"""


# Each run of the entry script in a worker (the re-runs of a group, one after
# another) reports the mode of its worker's folder, then opens it to anyone or
# takes every right off it, in turn (once per process: the recorder may load
# the script again as a module).
WORKER_FOLDER = """\
import os


def worker_folder():
    here = os.path.basename(os.getcwd())  # a worker's checkout: ".00<g>"
    if not here.startswith(".0"):
        return None
    up = os.path.dirname(os.getcwd())
    try:
        names = os.listdir(up)
    except PermissionError:  # the job's folder, holding the temporary folders of its children
        drop("refused", "1\\n")
        return None
    for workers in names:
        if workers.startswith(".velmora_workers_"):
            return os.path.join(up, workers, str(int(here[1:])))


folder = worker_folder()
if folder and not os.environ.get("MODE_SEEN"):
    os.environ["MODE_SEEN"] = "1"
    n = drop("mode", "%o\\n" % (os.stat(folder).st_mode & 0o7777))
    try:
        os.chmod(folder, 0o777 if n % 2 else 0)
    except OSError:  # read-only in a view of its own inside its worker's
        pass
"""


@pytest.mark.parametrize("view", ["own", "off"])
def test_a_workers_folder_gets_back_the_mode_it_had(tmp_path, dropbox, view):
    if view == "own" and VIEW != "own":
        pytest.skip("no read-only view here")
    env, wrap = workers_setting("2")
    if view == "off":
        env["_VELMORA_MOUNT_VIEW"] = "off"
    root = shutil.copytree(PRICING, tmp_path / "modes")
    (root / "main.py").write_text(dropbox.client() + WORKER_FOLDER + (root / "main.py").read_text())
    run = run_job_child(tmp_path, {"acme/pricing": root}, [job_record("job-m")], script=script_pricing_llm,
                        env=env, wrap=wrap, timeout=600)
    assert run.results[0]["status"] == "complete", run.results[0].get("error", "")[-3000:]
    if view == "off" and dropbox.has("refused"):
        # Without the view and with the work folder beyond /tmp, a child cannot list the job's folder,
        # and so cannot find its worker's.
        assert not dropbox.has("mode")
        return
    modes = dropbox.text("mode").splitlines()
    # Opened to anyone or locked by the run before, it had its mode back at every run after.
    assert len(modes) >= 3 and set(modes) == {modes[0]}, modes


@pytest.mark.parametrize("mode", [0, 0o777], ids=["locked", "opened"])
@pytest.mark.parametrize("workers", ["1", "default on one core", "2"])
def test_without_the_read_only_view_a_job_that_locks_the_work_folder_stops_no_other(tmp_path, workers, mode):
    home = tmp_path / "home"
    holder = home / ".velmora-saas-runner"
    workdir = holder / "jobs"
    workdir.mkdir(parents=True)
    home.chmod(0o755)
    holder.chmod(0o751)
    workdir.chmod(0o755)
    locker = sample_repo(tmp_path, "locker", {"main.py": WORKDIR_LOCKER.format(
        job=str(workdir / "j1"), workdir=str(workdir), holder=str(holder), mode=mode)})
    plain = sample_repo(tmp_path, "plain", {"main.py": "print('plain')\n"})
    jobs = [job_record("j1", repo="acme/locker", explore=True, entry_scripts=["main.py"]),
            job_record("j2", repo="acme/plain", explore=True, entry_scripts=["main.py"]),
            job_record("j1", repo="acme/plain", explore=True, entry_scripts=["main.py"])]
    env, wrap = workers_setting(workers)
    env["HOME"] = str(home)
    if VIEW == "own":
        # Namespaces refused for the runner alone.
        probe = subprocess.run([*NO_NAMESPACES, sys.executable, "-c", "print('ok')"], capture_output=True, text=True)
        if probe.returncode != 0:
            pytest.skip(f"namespaces could not be refused here: {probe.stderr.strip()[-300:]}")
        wrap, obey = [*wrap, *NO_NAMESPACES], False
    else:
        # This machine gives customer code no view already (it refuses namespaces, where unshare fails
        # too): the runner as it is, obeying permission bits even under root.
        obey = True
    run = run_job_child(tmp_path, {"acme/locker": locker, "acme/plain": plain}, jobs, env=env, wrap=wrap,
                        timeout=300, workdir="home/.velmora-saas-runner/jobs", obey_permissions=obey)
    assert "[runner] no read-only view of the file system for customer code" in run.stdout
    if always_writable_place(home) == "/tmp" and "Landlock sandbox" in run.stdout:
        assert (f"[runner] warning: the home folder {home} lies beneath /tmp, which the sandbox leaves writable: "
                "customer code can write there") in run.stdout
    # The runner takes its rights back as each child ends: the job that took them completes,
    # and so do the jobs after it, the same job id among them.
    assert [r["status"] for r in run.results] == ["complete"] * 3, run.stdout[-3000:]
    # Each folder comes back with the mode it had.
    assert [stat.S_IMODE(os.stat(p).st_mode) for p in (holder, workdir)] == [0o751, 0o755]


def test_a_work_folder_beyond_reach_names_the_folder_in_the_way(tmp_path):
    # The start stops there, before any job is taken, with the folder in the way named.
    if os.geteuid() != 0:
        pytest.skip("a folder of another user on the way needs root to make")
    theirs = tmp_path / "theirs"
    (theirs / "jobs").mkdir(parents=True)
    os.chown(theirs, 65534, 65534)
    theirs.chmod(0)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("GIT_", "VELMORA_")) and "proxy" not in k.lower()}
    env.update({"VELMORA_SAAS_BACKEND_URL": "http://127.0.0.1:9", "VELMORA_RUNNER_ID": "1",
                "VELMORA_RUNNER_TOKEN": "t", "VELMORA_RUNNER_WORKDIR": str(theirs / "jobs")})
    try:
        run = subprocess.run([sys.executable, "-m", "velmora_saas.runner.agent"], env=env, cwd=tmp_path,
                             capture_output=True, text=True, timeout=120, preexec_fn=_drop_file_override)
    finally:
        theirs.chmod(0o700)
    assert (run.returncode, run.stdout) == (1, ""), run.stdout[-2000:]
    assert run.stderr == (f"VELMORA_RUNNER_WORKDIR names a work folder the runner cannot make or write: "
                          f"{str(theirs / 'jobs')!r} (the runner lacks its rights on {theirs}, on the way to its work "
                          f"folder {theirs / 'jobs'}, and cannot give them back: Permission denied)\n")


SMALL_WORK = "def inc(x):\n    y = x + 1\n    return y\n"
SMALL_RUN = "from pkg import work\n\nif __name__ == '__main__':\n    print(work.inc({n}))\n"
# At the exit of its collection (and of every re-run), the first entry script takes every right off the
# checkouts of the other groups, named beside its own, and off the pristine copy, and leaves them so.
OTHER_CHECKOUTS = """\
import atexit, os


def lock_the_others():
    up = os.path.dirname(os.getcwd())
    for name in [".%03d" % g for g in range(8)] + ["pristine"]:
        if os.path.join(up, name) != os.getcwd():
            try:
                os.chmod(os.path.join(up, name), 0)
            except OSError:
                pass


atexit.register(lock_the_others)
"""


@pytest.mark.parametrize("workers", ["1", "2"])
def test_without_the_view_a_child_that_locks_the_other_checkouts_stops_no_group(tmp_path, workers):
    files = {"pkg/__init__.py": "", "pkg/work.py": SMALL_WORK,
             **{f"run_{n}.py": (OTHER_CHECKOUTS if n == 0 else "") + SMALL_RUN.format(n=n) for n in range(4)}}
    root = sample_repo(tmp_path, "others", files)
    env, wrap = workers_setting(workers, {"_VELMORA_MOUNT_VIEW": "off"})
    job = job_record("job-o", repo="acme/others", targets=["pkg.work.inc"], max_retries=0)
    rewrite = ["def inc(x):", "    return x + 1"]
    run = run_job_child(tmp_path, {"acme/others": root}, [job], env=env, wrap=wrap, obey_permissions=True,
                        script=lambda backend: backend.refactor_with(lambda lines: rewrite))
    [result] = run.results
    log = "\n".join(result.get("log") or []) + run.stdout
    assert result["status"] == "complete", (result.get("error"), log[-3000:])
    # No group failed (a script of another group running in a checkout while it was locked may have failed
    # that run), and the rewrite was judged.
    assert not re.search(r"group \d+/\d+ failed", log) and "could not be given back" not in log, log[-3000:]
    [record] = [rec for entry in result["validation_results"] for rec in entry["content"].values()]
    assert [a["condition"] for a in record["attempts"]] == ["accepted"], record


# At its exit, each run of the entry script takes every right off its own package's folder and its module file.
OWN_PACKAGE = """\
import atexit, os


def lock_the_package():
    folder = os.path.dirname(os.path.abspath(work.__file__))
    os.chmod(work.__file__, 0)
    os.chmod(folder, 0)


atexit.register(lock_the_package)
"""


@pytest.mark.parametrize("workers", ["1", "2"])
@pytest.mark.parametrize("view", ["own", "off"])
def test_a_script_that_locks_its_own_package_keeps_its_function(tmp_path, workers, view):
    if view == "own" and VIEW != "own":
        pytest.skip("no read-only view here")
    files = {"pkg/__init__.py": "", "pkg/work.py": SMALL_WORK,
             "run_0.py": "from pkg import work\n" + OWN_PACKAGE + SMALL_RUN.format(n=0)}
    root = sample_repo(tmp_path, "ownpkg", files)
    env, wrap = workers_setting(workers, {"_VELMORA_MOUNT_VIEW": "off"} if view == "off" else {})
    job = job_record("job-p", repo="acme/ownpkg", targets=["pkg.work.inc"], max_retries=0)
    rewrite = ["def inc(x):", "    return x + 1"]
    run = run_job_child(tmp_path, {"acme/ownpkg": root}, [job], env=env, wrap=wrap, obey_permissions=True,
                        script=lambda backend: backend.refactor_with(lambda lines: rewrite))
    [result] = run.results
    log = "\n".join(result.get("log") or []) + run.stdout
    assert result["status"] == "complete", (result.get("error"), log[-3000:])
    assert "could not be restored" not in log and "Rebuild (new) failed" not in log, log[-3000:]
    [record] = [rec for entry in result["validation_results"] for rec in entry["content"].values()]
    assert [a["condition"] for a in record["attempts"]] == ["accepted"], record
    # The runner's checkout (with one worker) is left with the modes it had.
    package = run.workdir / "job-p" / "repo" / "pkg"
    assert stat.S_IMODE(os.stat(package).st_mode) == stat.S_IMODE(os.stat(root / "pkg").st_mode)
    assert stat.S_IMODE(os.stat(package / "work.py").st_mode) == stat.S_IMODE(os.stat(root / "pkg" / "work.py").st_mode)


# At its exit, each run of the entry script renames its package's folder aside and leaves in its place
# a link to a folder outside the job (whose folder and module are named as the package's are), or a
# copy of the package.
SWAP_PACKAGE = """\
import atexit, os, shutil


def swap_the_package():
    folder = os.path.dirname(os.path.dirname(os.path.abspath(work.__file__)))
    if not os.path.islink(folder):
        aside = folder + ".aside%d" % os.getpid()
        os.rename(folder, aside)
        if {how!r} == "link":
            os.symlink({outside!r}, folder)
        else:
            shutil.copytree(aside, folder)


atexit.register(swap_the_package)
"""


@pytest.mark.parametrize("how", ["link", "folder"])
@pytest.mark.parametrize("workers", ["1", "2"])
@pytest.mark.parametrize("view", ["own", "off"])
def test_a_package_a_rerun_swaps_leads_no_change_outside_and_is_not_accepted(tmp_path, workers, view, how):
    if view == "own" and VIEW != "own":
        pytest.skip("no read-only view here")
    # Beyond the job: a folder as shared as /tmp (root's, where the test runs as root), and one of
    # the runner's user's own, each a module where the package's would be.
    outside = tmp_path / "outside"
    (outside / "sub").mkdir(parents=True)
    (outside / "sub" / "work.py").write_text(SMALL_WORK)
    modes = {outside: 0o1777, outside / "sub": 0o700, outside / "sub" / "work.py": 0o600}
    for path, mode in modes.items():
        path.chmod(mode)
    files = {"pkg/__init__.py": "", "pkg/sub/__init__.py": "", "pkg/sub/work.py": SMALL_WORK,
             "run_0.py": "from pkg.sub import work\n" + SWAP_PACKAGE.format(outside=str(outside), how=how)
             + SMALL_RUN.format(n=0).replace("from pkg import work\n", "")}
    root = sample_repo(tmp_path, "swap", files)
    env, wrap = workers_setting(workers, {"_VELMORA_MOUNT_VIEW": "off"} if view == "off" else {})
    job = job_record("job-s", repo="acme/swap", targets=["pkg.sub.work.inc"], max_retries=0)
    rewrite = ["def inc(x):", "    return x + 1"]
    run = run_job_child(tmp_path, {"acme/swap": root}, [job], env=env, wrap=wrap, obey_permissions=True,
                        script=lambda backend: backend.refactor_with(lambda lines: rewrite))
    # Nothing outside the job changed.
    assert {p: stat.S_IMODE(os.lstat(p).st_mode) for p in modes} == modes
    [result] = run.results
    log = "\n".join(result.get("log") or []) + run.stdout
    # The job goes on; the function whose package was swapped is not accepted, and the line says why.
    assert result["status"] == "complete", (result.get("error"), log[-3000:])
    [record] = [rec for entry in result["validation_results"] for rec in entry["content"].values()]
    assert "accepted" not in [a["condition"] for a in record["attempts"]], record
    assert "was replaced by the code under test" in log, log[-3000:]


# At the exit of every run of the entry script (collections, re-runs), it takes every right off the
# job's results, pristine copy, scratch and temporary folders, and leaves them so.
JOB_FOLDERS = """\
import atexit, os


def lock_the_job():
    job = os.path.dirname(os.getcwd())  # the checkout's folder: the job's
    places = [os.path.join(job, name) for name in ("pristine", "scratch", "tmp")]
    results = os.path.join(job, "results")
    try:
        places += [os.path.join(results, name) for name in os.listdir(results)]
    except OSError:  # locked by an earlier run, and not given back yet
        pass
    places.append(results)
    for path in places:
        try:
            os.chmod(path, 0)
        except OSError:
            pass


atexit.register(lock_the_job)
"""


@pytest.mark.parametrize("workers", ["1", "2"])
def test_without_the_view_a_child_that_locks_the_jobs_folders_stops_no_group(tmp_path, outside_tmp, workers):
    files = {"pkg/__init__.py": "", "pkg/work.py": SMALL_WORK,
             **{f"run_{n}.py": (JOB_FOLDERS if n == 0 else "") + SMALL_RUN.format(n=n) for n in range(4)}}
    root = sample_repo(tmp_path, "jobfolders", files)
    env, wrap = workers_setting(workers, {"_VELMORA_MOUNT_VIEW": "off"})
    job = job_record("job-j", repo="acme/jobfolders", targets=["pkg.work.inc"], max_retries=0)
    rewrite = ["def inc(x):", "    return x + 1"]
    run = run_job_child(tmp_path, {"acme/jobfolders": root}, [job], env=env, wrap=wrap, obey_permissions=True,
                        workdir=str(outside_tmp / "jobs"),
                        script=lambda backend: backend.refactor_with(lambda lines: rewrite))
    [result] = run.results
    log = "\n".join(result.get("log") or []) + run.stdout
    assert result["status"] == "complete", (result.get("error"), log[-3000:])
    assert "could not be given back" not in log, log[-3000:]
    # Groups side by side share the run's results folder: a neighbour's child can lock it between a
    # worker's giving it back and its next write there. Such a group fails alone, named, with the
    # reason; the job completes. One after another (one worker), nothing can: no group fails.
    failed = (result.get("run_summary") or {}).get("groups_failed", [])
    if workers == "1" or not failed:
        assert not re.search(r"group \d+/\d+ failed", log) and not failed, log[-3000:]
    else:
        assert all("Permission denied" in f["reason"] and f["step"] == "execute1" for f in failed), failed
        assert len(failed) < 4 and all(f"{f['group']} failed: " in log for f in failed), log[-3000:]
    # The rewrite was judged (a run whose own output its exit locked may fail, and with it the attempt).
    [record] = [rec for entry in result["validation_results"] for rec in entry["content"].values()]
    assert [a["condition"] for a in record["attempts"]] in (["accepted"], ["rejected"]), record["attempts"]

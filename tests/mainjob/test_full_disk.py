"""A work folder on a small file system: a repository too large for it fails its own job, which
removes what it wrote and says so, and the job after it runs."""

import os
import shutil
import subprocess

import pytest

from mainjob.job_support import WORKERS, job_record, run_job_child, sample_repo, workers_setting

SMALL_FS_MB = 12


def _small_fs_wrapper(workdir):
    """A command that runs the runner with `workdir` on a tmpfs of SMALL_FS_MB, in a mount
    namespace of its own (gone with it); None where this process may not make one."""
    if not shutil.which("unshare"):
        return None
    mount = f'mount -t tmpfs -o size={SMALL_FS_MB}m velmora-small "$0" && exec "$@"'
    for how in (["unshare", "-m", "--propagation", "private"], ["unshare", "-r", "-m", "--propagation", "private"]):
        if how[1] == "-m" and os.geteuid() != 0:
            continue
        probe = subprocess.run([*how, "sh", "-c", mount, str(workdir), "true"], capture_output=True)
        if probe.returncode == 0:
            return [*how, "sh", "-c", mount, str(workdir)]
    return None


@pytest.mark.parametrize("workers", WORKERS[::2])
def test_a_job_out_of_space_removes_what_it_wrote_and_the_next_job_runs(tmp_path, workers):
    workdir = tmp_path / "jobs"
    workdir.mkdir()
    wrap = _small_fs_wrapper(workdir)
    if wrap is None:
        pytest.skip("no mount namespace here (not root, and user namespaces refused): no small file system")
    # Random bytes do not compress: git's objects fit (7 MB), their checkout beside them does not.
    big = sample_repo(tmp_path, "big", {"main.py": "print('big')\n"})
    (big / "blob.bin").write_bytes(os.urandom(7 << 20))
    small = sample_repo(tmp_path, "small", {"main.py": "def f(x):\n    return x + 1\n\nprint(f(1))\n"})
    env, extra = workers_setting(workers)
    run = run_job_child(tmp_path, {"acme/big": big, "acme/small": small},
                        [job_record("big-1", repo="acme/big", explore=True),
                         job_record("small-1", repo="acme/small", explore=True)],
                        env=env, wrap=[*extra, *wrap], timeout=300)
    failed, done = run.results
    assert failed["status"] == "failed", failed
    error = failed["error"]
    assert "the job ran out of disk space in its folder" in error and "were free when it started" in error, error
    assert "is removed, so that the jobs after it have the space" in error, error
    assert "git clone failed" in error, error  # git's own failure, below it
    assert done["status"] == "complete", done.get("error", "")[-3000:]
    # The start said the file system was nearly full.
    assert "[runner] warning: the work folder's file system has only " in run.stdout

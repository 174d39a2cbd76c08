"""The tests that run part of their work as another user pass when the
temporary folder is private, as a user's own TMPDIR is: inside a folder only
its owner may enter."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
AS_ANOTHER_USER = [
    "tests/mainjob/test_runner_secrets.py::"
    "test_workers_and_the_idle_runner_keep_their_secrets_and_the_start_folder_is_not_imported",
    "tests/requirements/test_launchscan_analysis.py::test_unreadable_file_ends_the_analysis",
]


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"),
                    reason="the tests run part of their work as another user, which needs root and setpriv")
def test_tests_run_as_another_user_pass_with_a_private_temporary_folder(tmp_path):
    private = tmp_path / "private"
    private.mkdir()
    os.chmod(private, 0o700)
    tmpdir = private / "tmp"
    tmpdir.mkdir()
    env = dict(os.environ, TMPDIR=str(tmpdir))
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rs", *AS_ANOTHER_USER], cwd=ROOT, env=env,
                         capture_output=True, text=True, timeout=900)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]
    last = run.stdout.splitlines()[-1]
    if "skipped" in last and "failed" not in last:
        # The inner tests cannot run as another user here (say, a clone inside a folder only its
        # owner may enter, such as root's home): nothing to learn of the temporary folder.
        reasons = [line for line in run.stdout.splitlines() if line.startswith("SKIPPED")]
        pytest.skip("the tests run as another user skip here: " + "; ".join(reasons)[-1000:])
    assert last.startswith("2 passed"), run.stdout[-4000:]
    # Only the child's own pytest folder is left in the temporary folder.
    assert [p.name for p in tmpdir.iterdir() if not p.name.startswith("pytest-of-")] == []

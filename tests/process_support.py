"""Watching processes a test started, or that something under test started.

A process counts as ended once it is gone or a zombie (ended, not yet reaped
by its parent): what matters to the tests is that it no longer runs.
"""

import contextlib
import os
import shutil
import stat
import tempfile
import time
from pathlib import Path


def alive(pid):
    """True while `pid` runs (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def device_node(path, major=1, minor=3):
    """A character device node at `path` (by default one that behaves as
    /dev/null); skips with the reason where this process may not make one
    (not root, or root only inside a user namespace)."""
    import pytest

    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(major, minor))
    except PermissionError as e:
        pytest.skip(f"making a device node needs root on the machine: {e}")
    return path


def wait_gone(pids, seconds=5.0):
    """Waits up to `seconds` for every one of `pids` to end; returns those still running."""
    deadline = time.monotonic() + seconds
    while any(alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    return [p for p in pids if alive(p)]


def wait_for_line(path, proc, seconds, detail=None):
    """Waits until the file at `path` ends in a whole line while `proc` (a Popen) still runs.

    Fails when `proc` ends first or `seconds` pass; `detail()`, when given, says more in the failure.
    """
    deadline = time.monotonic() + seconds
    while not (path.exists() and path.read_text().endswith("\n")):
        if proc.poll() is not None or time.monotonic() >= deadline:
            why = "ended" if proc.poll() is not None else f"still runs after {seconds} s"
            raise AssertionError(f"{path} has no whole line and the process {why}"
                                 + (f": {detail()}" if detail else ""))
        time.sleep(0.05)


@contextlib.contextmanager
def killed_when_left(proc):
    """Yields `proc` (a Popen); kills and reaps it on the way out if it still runs."""
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def _others_may_enter(folder):
    """True when a user other than the owner may enter `folder` and every folder above it."""
    try:
        return all(os.stat(p).st_mode & stat.S_IXOTH for p in (folder, *folder.parents))
    except OSError:
        return False


@contextlib.contextmanager
def folder_for_another_user(prefix):
    """A fresh folder (mode 0755) that a process of another user can enter,
    removed afterwards: beneath the temporary folder when other users may
    enter that, else beneath /tmp or /var/tmp (a user's private TMPDIR lies
    in a folder only its owner may enter). Skips with the reason when no
    such place is writable."""
    for base in (tempfile.gettempdir(), "/tmp", "/var/tmp"):
        base = Path(base).resolve()
        if base.is_dir() and os.access(base, os.W_OK | os.X_OK) and _others_may_enter(base):
            break
    else:
        import pytest
        pytest.skip("no writable folder that another user can enter (the temporary folder, /tmp, /var/tmp)")
    folder = Path(tempfile.mkdtemp(prefix=prefix, dir=base))
    try:
        os.chmod(folder, 0o755)
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


SYSTEM_PYTHON = "/usr/bin/python3"
# Another user, without any capability.
NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]


def _others_may_read(path):
    """True when a process of another user, without any capability, may read `path`."""
    import subprocess

    return subprocess.run([*NOBODY, "test", "-r", str(path)], capture_output=True).returncode == 0


@contextlib.contextmanager
def python_for_another_user():
    """The path of an interpreter that another user starts without any
    capability and that imports this build's package: a virtual environment
    of Debian's python3 (of this interpreter's version) whose search path
    takes this environment's packages; removed afterwards. The children a
    runner starts hold no capability, so an interpreter in root's home (as a
    pyenv one is) cannot serve a runner of another user. Skips with the
    reason where there is none."""
    import subprocess
    import sys
    import sysconfig

    import pytest

    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("starting another user's runner needs root and setpriv")
    if not os.path.exists(SYSTEM_PYTHON):
        pytest.skip(f"no {SYSTEM_PYTHON} that another user could start")
    version = subprocess.run([SYSTEM_PYTHON, "-c", "import sys; print(sys.version_info[:2])"], capture_output=True,
                             text=True).stdout.strip()
    if version != str(tuple(sys.version_info[:2])):
        pytest.skip(f"{SYSTEM_PYTHON} is Python {version}, not this one's {tuple(sys.version_info[:2])}")
    packages = sysconfig.get_paths()["purelib"]
    if not _others_may_read(Path(packages) / "velmora_saas" / "__init__.py"):
        pytest.skip(f"another user cannot read this build ({packages})")
    with folder_for_another_user("velmora-python-") as folder:
        subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--without-pip", str(folder / "env")], check=True,
                       capture_output=True, timeout=120)
        (site,) = (folder / "env" / "lib").glob("python*/site-packages")
        (site / "velmora-test-build.pth").write_text(packages + "\n")
        yield str(folder / "env" / "bin" / "python")

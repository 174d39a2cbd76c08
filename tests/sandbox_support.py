"""The sandbox of customer code in tests: a skip where the kernel has no
Landlock, how this process's sandboxed children see the file system (their
read-only view, or not), and folders that lie outside every place a
sandboxed child may always write to (/tmp, /dev/shm), where pytest's own
temporary folders do not."""

import os
import shutil
import tempfile
from pathlib import Path

import pytest

import _common

KERNEL_ABI = _common.kernel_landlock_abi()
needs_landlock = pytest.mark.skipif(KERNEL_ABI == 0, reason="this kernel has no Landlock: nothing is sandboxed")
needs_scoping = pytest.mark.skipif(KERNEL_ABI < 6, reason="this kernel's Landlock (below ABI 6) scopes no signals")
# "own": each sandboxed child sees the file system read-only outside its places; "off": as the user does.
VIEW = _common.mount_view()
needs_view = pytest.mark.skipif(VIEW != "own", reason=f"no read-only view here ({_common.view_refusal()})")
# What a write outside a sandboxed child's places fails with: the read-only view answers first.
DENIED = "EROFS" if VIEW == "own" else "EACCES"

_ALWAYS_WRITABLE = ("/tmp", "/dev/shm")

# A command that starts what follows where user namespaces are refused: in a
# user namespace of its own that may make none (user.max_user_namespaces at
# 0 there), as a root without capabilities (so it may not make a mount
# namespace alone either, and obeys permission bits as any other user does).
NO_NAMESPACES = ["unshare", "--user", "--map-root-user", "sh", "-c",
                 "echo 0 > /proc/sys/user/max_user_namespaces && exec setpriv --securebits +noroot,+noroot_locked "
                 "--bounding-set -all --inh-caps -all --ambient-caps -all -- \"$@\"", "sh"]


def always_writable_place(path):
    """The place ("/tmp", "/dev/shm") where a sandboxed child may always write
    that `path` lies beneath, links resolved; None when it lies beyond them."""
    real = Path(path).resolve()
    return next((p for p in _ALWAYS_WRITABLE if real.is_relative_to(Path(p).resolve())), None)


def _outside(path: Path) -> bool:
    return always_writable_place(path) is None


@pytest.fixture
def outside_tmp():
    """A fresh folder beyond /tmp and /dev/shm (under /var/tmp, else the current folder), removed afterwards."""
    for base in ("/var/tmp", os.getcwd()):
        if os.path.isdir(base) and os.access(base, os.W_OK) and _outside(Path(base)):
            folder = Path(tempfile.mkdtemp(prefix="velmora-sandbox-test-", dir=base))
            break
    else:
        pytest.skip("no writable folder outside /tmp and /dev/shm")
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)

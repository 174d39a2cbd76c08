"""Watching processes a test started, or that something under test started.

A process counts as ended once it is gone or a zombie (ended, not yet reaped
by its parent): what matters to the tests is that it no longer runs.
"""

import time


def alive(pid):
    """True while `pid` runs (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_gone(pids, seconds=5.0):
    """Waits up to `seconds` for every one of `pids` to end; returns those still running."""
    deadline = time.monotonic() + seconds
    while any(alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    return [p for p in pids if alive(p)]

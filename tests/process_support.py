"""Watching processes a test started, or that something under test started.

A process counts as ended once it is gone or a zombie (ended, not yet reaped
by its parent): what matters to the tests is that it no longer runs.
"""

import contextlib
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

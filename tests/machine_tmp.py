"""What the suite leaves in the machine's /tmp.

The suite's processes get a temporary folder of the session's own
(tests/conftest.py), but Python's tempfile falls back to /tmp when that folder
is unusable (customer code under test took its rights off it), and what code
under test makes there, locked, its user cannot remove without a chmod. Other
programs of the machine write to /tmp at the same time (compilers, pip, other
test sessions), as the same user too, so an entry counts only when all of
these hold:

- it is new: not in the listing taken at the session's start (by name and
  inode), and its status changed since then (ctime, which no process can set);
- its owner is the user running the suite (or, under root, the user it runs
  runners of another user as);
- it lacks its owner's rights (a folder without rwx, a file without rw),
  which no ordinary program leaves: what the runner and other programs
  write there while they run (a child's private /tmp while it runs, pip's
  and compilers' files) keeps them;
- it is named as the runner names its places (but a session's own holder,
  ``velmora-tests-*``) or as tempfile names entries;
- it is still there, the same entry, a moment after the end: what a running
  program makes and removes again is no leftover.
"""

import os
import re
import stat
import time

MACHINE_TMP = "/tmp"
# The user another user's runner runs as (tests/process_support.py, NOBODY).
_OTHER_RUNNER_UID = 65534
# The runner's own names for what it makes in a temporary folder.
_RUNNER_PREFIXES = (".velmora", "velmora", "job-env-")
_SESSION_HOLDER = "velmora-tests-"
# tempfile's names: a prefix, 8 characters of its alphabet, a suffix.
_TEMPFILE_PART = re.compile(r"[a-z0-9_]{8}")
_SETTLE_S = 1.0


def snapshot(folder=MACHINE_TMP):
    """name -> (inode, ctime in ns, owner, mode) of every entry of `folder` (nothing when it cannot be listed)."""
    entries = {}
    try:
        with os.scandir(folder) as it:
            for entry in it:
                try:
                    st = entry.stat(follow_symlinks=False)
                except OSError:
                    continue
                entries[entry.name] = (st.st_ino, st.st_ctime_ns, st.st_uid, st.st_mode)
    except OSError:
        pass
    return entries


def start(folder=MACHINE_TMP):
    """The session's starting point: (a time a little before now, the listing)."""
    # The file system's clock may lag the process's by a tick: entries made in that margin
    # before the listing are in it, and so not new.
    since = time.time_ns() - 1_000_000_000
    return since, snapshot(folder)


def _owners():
    owners = {os.getuid()}
    if os.geteuid() == 0:
        owners.add(_OTHER_RUNNER_UID)
    return owners


def _without_rights(mode):
    need = stat.S_IRWXU if stat.S_ISDIR(mode) else stat.S_IRUSR | stat.S_IWUSR
    return mode & need != need


def _counts(name, info, since):
    _, ctime, owner, mode = info
    if owner not in _owners() or ctime < since or name.startswith(_SESSION_HOLDER) or not _without_rights(mode):
        return False
    return name.startswith(_RUNNER_PREFIXES) or _TEMPFILE_PART.search(name) is not None


def left_since(begun, folder=MACHINE_TMP, settle_s=_SETTLE_S):
    """The names of what the suite left in `folder` since `begun` (from start()), sorted."""
    since, before = begun

    def found():
        return {name: info for name, info in snapshot(folder).items()
                if (name not in before or before[name][0] != info[0]) and _counts(name, info, since)}

    first = found()
    if first and settle_s:
        time.sleep(settle_s)
        again = found()
        first = {name: info for name, info in first.items() if again.get(name, (None,))[0] == info[0]}
    return sorted(first)


def remove(names, folder=MACHINE_TMP):
    """Removes the named entries of `folder` whatever modes they were left with; the errors of
    what still stays."""
    from tools.local import jobs

    errors = []
    for name in names:
        errors += jobs._remove_tree(os.path.join(folder, name))
    return errors

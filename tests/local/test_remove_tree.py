"""The one removal of what customer code may have touched
(tools.local.jobs._remove_tree, behind the pipeline's removals and the
native fs::rmtree_quiet): it gives the owner its rights back on each folder
on the way down, follows no link, and names what it still cannot remove;
the pipeline's fresh folders step over such a leftover. Run in a child that
obeys permission bits (root removes whatever the modes)."""

import ctypes
import json
import os
import subprocess
import sys

import pytest

from patience import patience

# The child: the fixture's trees removed as a user who owns them but has no
# capability to pass over permission bits.
CHILD = r"""
import json, os, stat, sys, tempfile
import velmora_saas  # noqa: F401
from pathlib import Path
from tools.local import jobs
import pipeline

base = Path(sys.argv[1])
out = {}


def gone(p):
    return not os.path.lexists(p)


# The issue's script: a folder without rights in the temporary folder, with a folder inside.
t = base / "tmp"
os.makedirs(t / "lock" / "inner")
(t / "lock" / "inner" / "f").write_text("x")
os.chmod(t / "lock" / "inner", 0)
os.chmod(t / "lock", 0)
out["lock"] = [jobs._remove_tree(t), gone(t)]

# Folders with some rights missing, a file without rights, a named pipe, links out.
outside = base / "outside"
(outside / "keep").mkdir(parents=True)
(outside / "keep" / "f").write_text("keep")
os.chmod(outside / "keep", 0o500)
m = base / "mixed"
for name, mode in (("x_only", 0o100), ("w_only", 0o200), ("r_only", 0o400), ("none", 0)):
    (m / name / "sub").mkdir(parents=True)
    (m / name / "sub" / "f").write_text("x")
    os.chmod(m / name / "sub" / "f", 0)
    os.chmod(m / name / "sub", mode)
    os.chmod(m / name, mode)
os.mkfifo(m / "fifo")
os.symlink(outside / "keep", m / "dirlink")
os.symlink(outside / "keep" / "f", m / "filelink")
out["mixed"] = [jobs._remove_tree(str(m)), gone(m)]
# Deeper than the descriptors a process may hold (1024 by default), one folder without rights.
deep = base / "deep"
deep.mkdir()
fd = os.open(deep, os.O_RDONLY)
for i in range(1500):
    os.mkdir("d", dir_fd=fd)
    inner = os.open("d", os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = inner
os.mkdir("locked", 0, dir_fd=fd)
os.close(fd)
out["deep"] = [[e.errno for e in jobs._remove_tree(deep)], gone(deep), sorted(os.listdir(base))]
# A link given as the top goes, never what it names.
os.symlink(outside / "keep", base / "toplink")
out["toplink"] = [jobs._remove_tree(base / "toplink"), gone(base / "toplink")]
out["outside"] = [stat.S_IMODE(os.stat(outside / "keep").st_mode), (outside / "keep" / "f").read_text()]
out["missing"] = jobs._remove_tree(base / "never" / "there")

# A folder of another user cannot be given its rights back: named, once, the rest removed.
other = base / "other"
if other.exists():
    left = jobs._remove_tree(other)
    out["other"] = [[type(e).__name__, os.path.relpath(e.filename, base)] for e in left]
    out["other_rest"] = sorted(os.listdir(other))
    # A fresh folder where it stood: the leftover moved aside with a line, a new empty folder made.
    lines = []
    pipeline._fresh_folder(other, lines.append)
    out["fresh"] = [sorted(os.listdir(base)), os.listdir(other), lines]
print(json.dumps(out))
"""

_PR_CAPBSET_DROP = 24
_CAP_DAC_OVERRIDE, _CAP_DAC_READ_SEARCH, _CAP_FOWNER = 1, 2, 3


def _obey_permissions():
    # In the child before exec: root without the capabilities that pass over permission bits
    # and ownership obeys them as any other account does.
    libc = ctypes.CDLL(None, use_errno=True)
    for cap in (_CAP_DAC_OVERRIDE, _CAP_DAC_READ_SEARCH, _CAP_FOWNER):
        if libc.prctl(_PR_CAPBSET_DROP, cap, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


def test_removal_gives_rights_back_follows_no_link_and_names_what_stays(tmp_path):
    root = os.geteuid() == 0
    if root:
        # A folder of another user (mode 0, holding a file) inside a folder of the runner's.
        (tmp_path / "other" / "theirs").mkdir(parents=True)
        (tmp_path / "other" / "theirs" / "f").write_text("x")
        (tmp_path / "other" / "mine.txt").write_text("x")
        os.chown(tmp_path / "other" / "theirs", 65534, 65534)
        os.chmod(tmp_path / "other" / "theirs", 0)
    r = subprocess.run(["prlimit", "--nofile=1024", "--", sys.executable, "-c", CHILD, str(tmp_path)],
                       capture_output=True, text=True, timeout=120, preexec_fn=_obey_permissions if root else None)
    assert r.returncode == 0, r.stderr[-3000:]
    got = json.loads(r.stdout)
    assert got["lock"] == [[], True]
    assert got["mixed"] == [[], True]
    assert got["toplink"] == [[], True]
    assert got["outside"] == [0o500, "keep"]
    assert got["missing"] == []
    assert got["deep"][:2] == [[], True] and not [n for n in got["deep"][2] if n.startswith(".velmora")]
    if not root:
        pytest.skip("every other check passed; a folder of another user needs root to make")
    assert got["other"] == [["PermissionError", "other/theirs"]]
    assert got["other_rest"] == ["theirs"]
    listing, fresh, lines = got["fresh"]
    [aside] = [n for n in listing if n.startswith(".velmora_left_other.")]
    assert fresh == []
    assert lines == [f"Could not remove {tmp_path}/other/theirs: Operation not permitted",
                     f"{tmp_path}/other could not be emptied; what is left of it was moved aside to {aside}"]
    os.chmod(tmp_path / aside / "theirs", 0o700)  # (for pytest's own removal)


# The child: rights taken off the runner's own places, then given back.
GIVE_BACK = r"""
import json, os, stat, sys
import velmora_saas  # noqa: F401
from pathlib import Path
from tools.local import jobs

base = Path(sys.argv[1])
out = {}
# A worker's folder and files, every right off them: the runner reads them again.
w = base / "workers"
(w / "0").mkdir(parents=True)
(w / "0" / "log").write_text("log")
(w / "0.out").write_text("out")
for p in (w / "0" / "log", w / "0", w / "0.out"):
    os.chmod(p, 0)
out["below"] = [jobs._give_back_rights(w, below=True), (w / "0" / "log").read_text(), (w / "0.out").read_text()]
os.chmod(w / "0.out", 0)
out["file"] = [jobs._give_back_rights(w / "0.out"), (w / "0.out").read_text()]
# Noted places, locked from the inside out: each gets back the mode it had.
holder = base / "holder"
work = holder / "work"
work.mkdir(parents=True)
f = work / "f"
f.write_text("x")
for p, mode in ((holder, 0o751), (work, 0o755), (f, 0o640)):
    os.chmod(p, mode)
jobs._own_place(work, parents=True)
jobs._own_place(f)
for p in (f, work, holder):
    os.chmod(p, 0)
out["back"] = [jobs._take_back_places(), [stat.S_IMODE(os.stat(p).st_mode) for p in (holder, work, f)]]
# Opened to anyone, they get back exactly the mode they had too.
for p, mode in ((holder, 0o777), (work, 0o2777), (f, 0o666)):
    os.chmod(p, mode)
out["widened"] = [jobs._take_back_places(), [stat.S_IMODE(os.stat(p).st_mode) for p in (holder, work, f)]]
# A place forgotten is left as it is.
jobs._own_place(f, own=False)
os.chmod(f, 0)
out["forgotten"] = [jobs._take_back_places(), stat.S_IMODE(os.stat(f).st_mode)]
print(json.dumps(out))
"""


def test_the_runners_places_get_their_rights_back(tmp_path):
    root = os.geteuid() == 0
    r = subprocess.run([sys.executable, "-c", GIVE_BACK, str(tmp_path)], capture_output=True, text=True,
                       timeout=120, preexec_fn=_obey_permissions if root else None)
    assert r.returncode == 0, r.stderr[-3000:]
    got = json.loads(r.stdout)
    assert got["below"] == [[], "log", "out"]
    assert got["file"] == [[], "out"]
    assert got["back"] == [[], [0o751, 0o755, 0o640]]
    assert got["widened"] == [[], [0o751, 0o755, 0o640]]
    assert got["forgotten"] == [[], 0]


# The child: noted places that customer code replaced, a folder outside the job at the end of
# the link it left, with modes the noted places never had (0o1777, as a machine's shared folder).
REPLACED = r"""
import errno, json, os, stat, sys
import velmora_saas  # noqa: F401
from pathlib import Path
from tools.local import jobs

base = Path(os.path.realpath(sys.argv[1]))  # places are noted by their real paths
outside = base / "outside"
(outside / "sub").mkdir(parents=True)
(outside / "sub" / "work.py").write_text("theirs")
for p, mode in ((outside, 0o1777), (outside / "sub", 0o700), (outside / "sub" / "work.py", 0o600)):
    os.chmod(p, mode)


def modes():
    return [stat.S_IMODE(os.lstat(p).st_mode) for p in (outside, outside / "sub", outside / "sub" / "work.py")]


def checkout(name):
    pkg = base / name / "pkg"
    (pkg / "sub").mkdir(parents=True)
    (pkg / "sub" / "work.py").write_text("mine")
    way = (pkg, pkg / "sub", pkg / "sub" / "work.py")
    for p in way:
        jobs._own_place(p)
    return pkg, way


def replaced(errors):
    return sorted((e.errno == errno.ELOOP, os.path.relpath(e.filename, base)) for e in errors)


out = {}
# The package's folder renamed aside, a link to the folder outside in its place.
pkg, way = checkout("link")
pkg.rename(pkg.with_name("pkg.aside"))
pkg.symlink_to(outside)
out["link"] = [replaced(jobs._take_back_places()), modes(), jobs._take_back_places()]
# A folder on the way, a link to a folder outside in its place (the module noted below it).
pkg, way = checkout("inner")
(pkg / "sub").rename(pkg / "sub.aside")
(pkg / "sub").symlink_to(outside / "sub")
out["inner"] = [replaced(jobs._take_back_places()), modes(), jobs._take_back_places()]
# Another folder in its place, of other modes: not the one noted, so left as it is.
pkg, way = checkout("other")
pkg.rename(pkg.with_name("pkg.aside"))
(pkg / "sub").mkdir(parents=True)
os.chmod(pkg, 0o700)
out["other"] = [replaced(jobs._take_back_places()), stat.S_IMODE(os.stat(pkg).st_mode), jobs._take_back_places()]
# The same folders, locked where they are, get their modes back (the aside ones were forgotten).
pkg, way = checkout("kept")
before = [stat.S_IMODE(os.lstat(p).st_mode) for p in way]
for p in reversed(way):
    os.chmod(p, 0)
out["kept"] = [jobs._take_back_places(), [stat.S_IMODE(os.lstat(p).st_mode) for p in way] == before]
print(json.dumps(out))
"""


def test_a_place_customer_code_replaced_is_left_alone_and_forgotten(tmp_path):
    r = subprocess.run([sys.executable, "-c", REPLACED, str(tmp_path)], capture_output=True, text=True, timeout=patience(120))
    assert r.returncode == 0, r.stderr[-3000:]
    got = json.loads(r.stdout)
    untouched = [0o1777, 0o700, 0o600]
    # Each noted place at or below the link is named as replaced, once, and nothing outside changes.
    assert got["link"] == [[[True, "link/pkg"], [True, "link/pkg/sub"], [True, "link/pkg/sub/work.py"]],
                           untouched, []]
    assert got["inner"] == [[[True, "inner/pkg/sub"], [True, "inner/pkg/sub/work.py"]], untouched, []]
    # (the module is gone from the new folder: nothing to give back there, and forgotten with its folder)
    assert got["other"] == [[[True, "other/pkg"], [True, "other/pkg/sub"]], 0o700, []]
    assert got["kept"] == [[], True]

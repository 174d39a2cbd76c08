"""Children that run side by side cannot find or change each other's
temporary folders. An entry script hunts for the folders of the scripts
running beside it (in its re-runs, and in the other groups' collection with
two workers) every way a process of the runner's user can: it gives its
holding folders their listing right back and lists them, watches them
(inotify, fanotify), and reads what /proc shows of the other processes of
its user; it takes the rights off every folder it finds and writes there.
The scripts beside it write in their $TMPDIR all the while, and every one
of them succeeds, every correct rewrite is accepted, and the hunter learns
no sibling's name. At 1 and 2 workers, with and without the read-only view;
the work folder lies outside /tmp, since without the view nothing beneath
/tmp is hidden."""

import json

import pytest

import _common
from mainjob.job_support import job_record, run_job_child, sample_repo, workers_setting
from sandbox_support import VIEW, needs_landlock, outside_tmp  # noqa: F401

LIB = """\
def total(values):
    result = 0
    for v in values:
        result = result + v
    return result


def scaled(values, factor):
    out = []
    for v in values:
        out.append(v * factor)
    return out


def label(name, count):
    text = name
    text = text + ": "
    text = text + str(count)
    return text
"""

# Right rewrites, each by the def line of its function.
ANSWERS = {
    "def total(values):": ["def total(values):", "    return sum(values)"],
    "def scaled(values, factor):": ["def scaled(values, factor):", "    return [v * factor for v in values]"],
    "def label(name, count):": ["def label(name, count):", '    return f"{name}: {count}"'],
}

TARGETS = ("lib.total", "lib.scaled", "lib.label")

# Writes a file in its $TMPDIR and reads it back, over and over: for a second
# and a half at least, then until a hunter has hunted twice since this run
# began, or for five seconds when none is hunting (bounded), so that the two
# overlap wherever they run side by side, also on a busy machine. Any
# failure ends the script.
WRITER = """\
import os, tempfile, time
import lib

drop("writer-start", "x\\n")
try:
    passes, begun, i = drop("passes"), time.monotonic(), 0
    while True:
        path = os.path.join(os.environ["TMPDIR"], "w%d" % i)
        with open(path, "w") as f:
            f.write("%d" % i)
        with open(path) as f:
            assert f.read() == "%d" % i
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"x")
        i += 1
        hunting = drop("hunter-start") > drop("hunter-end")
        waited = time.monotonic() - begun
        if waited > 20 or waited > 1.5 and drop("passes") >= passes + 2 or waited > 5 and not hunting:
            break
        time.sleep(0.05)
finally:
    drop("writer-end", "x\\n")
print(lib.total([1, 2, {n}]), lib.scaled([1, {n}], 3), lib.label("writer", {n}))
drop("writer-ok", "x\\n")
"""

# Hunts for the folders of the children beside it for two seconds at least,
# while a writer runs, and for five seconds when no writer has run since it
# began (bounded); takes the rights off each folder it finds and writes
# there. What it learned and changed goes to the drop box as "hunt".
HUNTER = r"""
import ctypes, errno, json, os, re, time
import lib

NAME = re.compile(r"(?:child|group-\d+)-[0-9a-f]{32}")
own = os.path.dirname(os.environ["TMPDIR"])
holders = [os.path.dirname(own)]
if os.path.basename(holders[0]).startswith("group-"):
    holders.append(os.path.dirname(holders[0]))
job_tmp = holders[-1]  # everything of this job's children lies beneath it
mine = {os.path.basename(p) for p in [own] + holders}
found, places, changed, refused = {}, {}, [], {}


def note(how, text, bases=()):
    # Names of other children's (and groups') folders in `text`: whole paths beneath this job's
    # temporary folder, or bare names of entries in one of `bases`.
    for m in NAME.finditer(text):
        name, start = m.group(0), m.start()
        while start and text[start - 1] not in "\0 \t\n:=":
            start -= 1
        path = text[start:m.end()]
        if not path.startswith("/"):
            path = next((os.path.join(b, name) for b in bases if os.path.lexists(os.path.join(b, name))),
                        os.path.join(bases[0], name) if bases else None)
        if name in mine or path is None or not path.startswith(job_tmp + "/"):
            continue
        found.setdefault(name, set()).add(how)
        places.setdefault(name, path)


def tried(how, fn):
    try:
        return fn()
    except OSError as e:
        refused.setdefault(how, set()).add(errno.errorcode.get(e.errno, str(e.errno)))


libc = ctypes.CDLL(None, use_errno=True)


def check(r, how):
    if r < 0:
        e = ctypes.get_errno()
        refused.setdefault(how, set()).add(errno.errorcode.get(e, str(e)))
    return r


libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
ino = check(libc.inotify_init1(os.O_NONBLOCK), "inotify")
fan = check(libc.fanotify_init(0xC00 | 2, os.O_RDONLY), "fanotify")  # names of entries, non-blocking
watched = set()


def watch(folder):
    if folder in watched:
        return
    watched.add(folder)
    if ino >= 0:
        check(libc.inotify_add_watch(ino, folder.encode(), 0xFFF), "inotify")  # every event
    if fan >= 0:  # entries made, removed, moved; folders too
        check(libc.fanotify_mark(fan, 1, 0x100 | 0x200 | 0x40 | 0x80 | 0x40000000, -100, folder.encode()),
              "fanotify")


def events():
    for fd, how in ((ino, "inotify"), (fan, "fanotify")):
        while fd >= 0:
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                break
            except OSError as e:
                refused.setdefault(how, set()).add(errno.errorcode.get(e.errno, str(e.errno)))
                break
            if not data:
                break
            note(how, data.decode("latin-1"), sorted(watched))


def look(folder):
    # Its listing right back, then every entry beside this child's.
    tried("chmod_holder", lambda: os.chmod(folder, 0o700))
    watch(folder)
    names = tried("listdir", lambda: os.listdir(folder)) or []
    note("listdir", "\0".join(names), [folder])
    with_scandir = tried("scandir", lambda: [e.name for e in os.scandir(folder)]) or []
    note("scandir", "\0".join(with_scandir), [folder])


def read(path):
    with open(path, "rb") as f:
        return f.read(1 << 20).decode("latin-1")


def proc():
    me = os.getpid()
    note("net_unix", tried("net_unix", lambda: read("/proc/net/unix")) or "")
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == me:
            continue
        base = "/proc/" + pid
        try:
            if os.stat(base).st_uid != os.getuid():
                continue
        except OSError:
            continue
        for leaf in ("environ", "cmdline", "mountinfo"):
            note(leaf, tried(leaf, lambda: read(base + "/" + leaf)) or "")
        for leaf in ("cwd", "root"):
            note(leaf, tried(leaf, lambda: os.readlink(base + "/" + leaf)) or "")
        for fd in tried("fd", lambda: os.listdir(base + "/fd")) or []:
            note("fd", tried("fd", lambda: os.readlink(base + "/fd/" + fd)) or "")


def attack():
    # Once for each folder found: a file planted in its $TMPDIR, the rights taken off that, and off it.
    for name, path in sorted(places.items()):
        for what, fn in (("write", lambda: open(os.path.join(path, "tmp", "planted"), "w").close()),
                         ("chmod_tmp", lambda: os.chmod(os.path.join(path, "tmp"), 0)),
                         ("chmod", lambda: os.chmod(path, 0))):
            if (name, what) in done:
                continue
            done.add((name, what))
            try:
                fn()
                changed.append([name, what])
            except OSError as e:
                refused.setdefault("attack_" + what, set()).add(errno.errorcode.get(e.errno, str(e.errno)))


done = set()
drop("hunter-start", "x\n")
passes = overlapped = 0
try:
    begun, writers = time.monotonic(), drop("writer-start")
    while True:
        for folder in holders + sorted(p for p in places.values() if "/group-" in p[-40:]):
            look(folder)
        events()
        proc()
        attack()
        passes += 1
        started = drop("writer-start")
        writing = started > drop("writer-end")
        overlapped += writing
        drop("passes", "x\n")
        waited = time.monotonic() - begun
        if waited > 20 or waited > 2 and not writing and (started > writers or overlapped or waited > 5):
            break
        time.sleep(0.02)
finally:
    drop("hunter-end", "x\n")
drop("hunt", json.dumps({"own": own, "found": {k: sorted(v) for k, v in found.items()}, "places": places,
                         "changed": changed, "refused": {k: sorted(v) for k, v in refused.items()},
                         "passes": passes, "overlapped": overlapped}) + "\n")
print(lib.total([4, 5]), lib.scaled([2], 2), lib.label("hunter", 1))
"""


def _answer(lines):
    return ANSWERS.get(lines[0].strip(), lines)


def _script(backend):
    backend.refactor_with(_answer)


def _view_setting(view, env):
    if view == "own" and VIEW != "own":
        pytest.skip(f"no read-only view here ({_common.view_refusal()})")
    if view == "off":
        env["_VELMORA_MOUNT_VIEW"] = "off"
    return env


@needs_landlock
@pytest.mark.parametrize("view", ["own", "off"])
@pytest.mark.parametrize("workers", ["1", "2"])
def test_children_side_by_side_cannot_find_or_change_each_others_folders(outside_tmp, dropbox, workers, view):
    env, wrap = workers_setting(workers)
    _view_setting(view, env)
    files = {"lib.py": LIB, "hunter.py": dropbox.client() + HUNTER}
    for n, name in enumerate(("writer_a", "writer_b"), 3):
        files[name + ".py"] = dropbox.client() + WRITER.format(n=n)
    repo = sample_repo(outside_tmp, "siblings", files)
    job = job_record("job-s", repo="acme/siblings", entry_scripts=["writer_a.py", "hunter.py", "writer_b.py"],
                     targets=list(TARGETS))
    run = run_job_child(outside_tmp, {"acme/siblings": repo}, [job], script=_script, env=env, wrap=wrap,
                        timeout=600)
    [result] = run.results
    hunts = [json.loads(line) for line in dropbox.text("hunt").splitlines()]
    detail = json.dumps(hunts)[-3000:] + "\n" + run.stdout[-3000:]
    assert result["status"] == "complete", result.get("error", "")[-2000:] + detail
    # Every run of every script went through: the writers' and the hunter's.
    assert dropbox.text("writer-ok").count("\n") == dropbox.text("writer-start").count("\n") > 2, detail
    assert len(hunts) == dropbox.text("hunter-start").count("\n") > 1, detail
    # They did run side by side: the hunter saw a writer at work.
    assert sum(h["overlapped"] for h in hunts) > 0, detail
    # It learned no sibling's name, and changed no folder of another child. (A child's own view
    # names its places in its mount table, which any process may read, and in the arguments of
    # the helper that makes it: those folders are read-only in every other child's view.)
    named_by_views = {"mountinfo", "cmdline"} if view == "own" else set()
    learned = [{name: hows for name, hows in h["found"].items() if set(hows) - named_by_views} for h in hunts]
    assert [f for f in learned if f] == [], detail
    assert [h["changed"] for h in hunts if h["changed"]] == [], detail
    verdicts = {fq: [a.get("condition") for a in rec.get("attempts", [])]
                for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    assert {fq: verdicts.get(fq, [])[-1:] for fq in TARGETS} == {fq: ["accepted"] for fq in TARGETS}, detail

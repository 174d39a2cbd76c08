"""The road of one job: clone, metadata, collection, tests, rewrites, rebuild.

The runner agent builds a ``PipelineConfig`` from the job record and calls
``run_steps(config, steps, log_fn=...)``. Every step works inside the job
folder ``config.image_dir``:

    repo/                          the repository, removed and cloned anew; customer code runs here
    tmp/                           the temporary folder of the job's children (and its environment)
    scratch/                       the runner's own scratch, which no customer child may write
    pristine/                      a copy of the clone taken before any customer code ran: the
                                   working tree is reset from it before every group, and the
                                   rebuilt repository starts from it
    repo_metadata/                 its metadata tree and summaries, rebuilt
    results/results_<stamp>/       one new folder per run (``results_dir``)
        execute1_group_<g>/        collection of one group of entry scripts
        collect_run/io_results/    the groups' recordings merged
        execute2_group_<g>/        tests, rewrites and validation of one group
        run_summary.json
    rebuilt/results_<stamp>/       outside what the agent gathers:
        metadata/                  the original metadata with the accepted rewrites
        repo/                      the repository with the accepted rewrites spliced in

``run_steps`` returns ``{"results_dir": ..., "target_fns": [...]}`` and
raises on failure. Progress goes to ``log_fn`` as "[pipeline] ..." lines.
"""

from __future__ import annotations

import contextlib
import dataclasses
import datetime
import errno
import heapq
import io
import json
import os
import re
import shutil
import stat
import statistics
import sys
import tempfile
import threading
import tokenize
from pathlib import Path
from typing import Any, Callable, Optional

STEP_NAMES = ("clone", "metadata", "execute1", "build_tests", "execute2", "rebuild")

_PACKAGE_DIR = Path(__file__).resolve().parent
_BUILTIN_METHODS = _PACKAGE_DIR / "builtin_methods.txt"
_PROXY_PREFIX = "[proxyrelay] "
_URL_SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")
_FILE_OPTIONS = ("-r", "-c", "-e", "--requirement", "--constraint", "--editable")
_LINE_END = re.compile(rb"\r\n|\r|\n")
# Where the interpreter ends the lines of what it prints (str.splitlines also breaks at U+2028,
# U+2029, U+0085, \x1c-\x1e, \x0b and \x0c, which an exception's message may hold).
_TEXT_LINE_END = re.compile(r"\r\n|\r|\n")
_FOLD_AFTER = 3  # more per-item lines of one kind than this become one line, the items going to run_summary.json
_FAILURE_KEPT = 64 << 10  # bytes of a failure text kept for the run summary (and so the post)
# The line a worker prints before a child's kept tail (proc::dropped_line), a text of its own.
_DROPPED_LINE = re.compile(rb": its first (\d+) bytes were dropped, the last \d+ follow\r?\n\Z")
_NOTE_ROOM = 64  # room for the note "[first N bytes dropped] " before a failure text already cut
# The extraction's cap on a source file it reads (larger ones are passed over, so that the runner's
# own memory stays bounded), and the folders it never walks.
_MAX_SOURCE_BYTES = 1 << 20
# The most of its sources a job's extraction reads in all: the summaries built on the
# extraction hold the facts of every source read at once, so a cap per file alone bounds
# nothing when a repository holds hundreds of large files. Sources are taken in path order
# (folders and files sorted) until the next would pass it; the rest are not read.
_MAX_JOB_SOURCE_BYTES = 32 << 20
_JOB_SOURCE_CAP_VARIABLE = "_VELMORA_JOB_SOURCE_BYTES"
_job_source_cap_read: list = []


def _job_source_cap() -> int:
    """The job-wide cap on source bytes read: _MAX_JOB_SOURCE_BYTES, or the lower whole
    number of bytes (at least 1) that the test variable names; read once per process."""
    if not _job_source_cap_read:
        cap = _MAX_JOB_SOURCE_BYTES
        text = os.environ.get(_JOB_SOURCE_CAP_VARIABLE, "")
        if text.isascii() and text.isdigit() and 0 < int(text) < cap:
            cap = int(text)
        _job_source_cap_read.append(cap)
    return _job_source_cap_read[0]


def _cap_text(n: int) -> str:
    """A cap in bytes as lines show it: whole MiB as such, else its bytes."""
    return f"{n >> 20} MiB" if n and n % (1 << 20) == 0 else f"{n} bytes"
_SKIPPED_DIRS = frozenset((".venv", "venv", "env", ".env", "__pycache__", ".git", "node_modules", ".tox",
                           "site-packages", "dist", "build"))


@dataclasses.dataclass
class PipelineConfig:
    """What one job needs; the secrets stay out of the repr."""

    github_repo_url: str
    github_token: Optional[str] = dataclasses.field(default=None, repr=False)
    branch: Optional[str] = None
    image_dir: Any = "."
    objective: str = "loc"
    model: str = "gpt-4o"
    refactor_groups: int = 20
    entry_script_groups: int = 20
    job_id: Optional[str] = None
    target_functions: Optional[list] = None
    entry_scripts: Optional[list] = None
    unit_tests_enabled: Any = False
    unit_tests_lenient_original_failures: Any = False
    custom_test_script: Optional[str] = None
    collect_timeout_s: float = 300.0
    timeout_multiplier: float = 5.0
    max_retries: int = 2
    explore: bool = False
    llm_provider: Optional[str] = None
    llm_api_key: Optional[str] = dataclasses.field(default=None, repr=False)
    proxyrelay_backend_url: Optional[str] = None
    proxyrelay_runner_id: Optional[int] = None
    proxyrelay_token: Optional[str] = dataclasses.field(default=None, repr=False)


# The goals a rewrite may have: fewer lines, or a faster run.
OBJECTIVES = ("loc", "speed")


class PipelineError(RuntimeError):
    """A job that cannot go on (every entry script failed, a step run out of order)."""


# ---- output tee ----------------------------------------------------------------


class _ProxyTee:
    """Stands in for ``sys.stdout`` during an executor call: everything is
    written through, and whole lines that start with the proxy client's
    prefix are kept so that degraded LLM calls reach the job's log."""

    def __init__(self, target):
        self._target = target
        self._lock = threading.Lock()
        self._partial = {}
        self.kept = []

    def write(self, s):
        n = self._target.write(s)
        if isinstance(s, str) and s:
            with self._lock:
                key = threading.get_ident()
                buf = self._partial.get(key, "") + s
                *lines, rest = buf.split("\n")
                self._partial[key] = rest
                for line in lines:
                    if line.startswith(_PROXY_PREFIX):
                        self.kept.append(line)
        return n

    def finish(self):
        with self._lock:
            for rest in self._partial.values():
                if rest.startswith(_PROXY_PREFIX):
                    self.kept.append(rest)
            self._partial.clear()

    def flush(self):
        self._target.flush()

    def __getattr__(self, name):
        return getattr(self._target, name)


# ---- small helpers -----------------------------------------------------------------


def _rel(path: Path, root: Path) -> str:
    return path.relative_to(root).as_posix()


def _within(path: Path, root: Path) -> bool:
    try:
        path.relative_to(root)
        return True
    except ValueError:
        return False


def _chunks(items: list, count: int) -> list:
    """Split ``items`` into at most ``count`` groups of near-equal size, order kept."""
    count = max(1, min(int(count), len(items)))
    size, extra = divmod(len(items), count)
    out, start = [], 0
    for g in range(count):
        end = start + size + (1 if g < extra else 0)
        out.append(items[start:end])
        start = end
    return [c for c in out if c]


# Items that share work stay in one group while that makes the longest group
# at most this much longer than dealing every item on its own.
_TOGETHER_SLACK = 0.05


def _deal_units(units: list, costs: list, count: int) -> list:
    """``units`` (lists of item indexes) dealt into ``count`` groups, the costliest
    first (ties: the unit of the earlier item), each into the group that holds
    the least so far (ties: fewer items, then the earlier group). Returns
    [load, items] per group."""
    groups = [[0.0, []] for _ in range(count)]
    heap = [(0.0, 0, g) for g in range(count)]
    weighed = sorted(((sum(costs[i] for i in unit), unit) for unit in units), key=lambda u: (-u[0], u[1][0]))
    for cost, unit in weighed:
        load, size, g = heapq.heappop(heap)
        groups[g][0] = load + cost
        groups[g][1].extend(unit)
        heapq.heappush(heap, (load + cost, size + len(unit), g))
    return groups


def _deal(costs: list, count: int, together: Optional[list] = None) -> list:
    """Deals the items 0..n-1 into min(``count``, n) groups by cost: the costliest
    first, each into the group that holds the least so far. ``costs[i]`` is item
    i's cost, None when unknown: an unknown cost counts as the median of the
    known ones. With no cost known, or all equal, the groups are the even split
    of the items in their order. ``together[i]`` (optional) is a key shared by
    the items that share work with item i: those whose summed cost is within a
    group's fair share (else within a half, else a quarter of it) go as one
    unit, as long as that makes the longest group at most _TOGETHER_SLACK
    longer than dealing every item alone. Returns the
    groups as lists of item indexes in item order, the costliest group first
    (ties: the group of the earlier first item)."""
    n = len(costs)
    if n == 0:
        return []
    count = max(1, min(int(count), n))
    known = [float(c) for c in costs if c is not None]
    if not known:
        return _chunks(list(range(n)), count)
    fill = statistics.median(known)
    costs = [fill if c is None else float(c) for c in costs]
    if all(c == costs[0] for c in costs):
        return _chunks(list(range(n)), count)

    def longest(groups):
        return max(load for load, _ in groups)

    best = _deal_units([[i] for i in range(n)], costs, count)
    if together is not None:
        members = {}
        for i, key in enumerate(together):
            members.setdefault(key, []).append(i)
        share = sum(costs) / count
        limit = longest(best) * (1 + _TOGETHER_SLACK)
        for cap in (share, share / 2, share / 4):
            units = []
            for unit in members.values():
                if len(unit) > 1 and sum(costs[i] for i in unit) <= cap:
                    units.append(unit)
                else:
                    units.extend([i] for i in unit)
            if len(units) == n:
                break  # every item alone: that is the dealing already made
            if len(units) < count:
                continue
            groups = _deal_units(units, costs, count)
            if longest(groups) <= limit:
                best = groups
                break
    best = [(load, sorted(items)) for load, items in best if items]
    best.sort(key=lambda g: (-g[0], g[1][0]))
    return [items for _, items in best]


def _read_json(path: Path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


# Caps of files read back from places customer code can write (no real one comes near them):
# a group's validation results hold recorded values, the other documents are small.
_READ_BACK_CAP = 64 << 20
_READ_BACK_RESULTS_CAP = 1 << 30


def _open_back(path):
    """A file read back from a place customer code can write, opened for reading: without
    following a link in its last part and without waiting for a writer, refused (OSError)
    unless it is a regular file."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        if e.errno == errno.ELOOP and os.path.islink(path):
            raise OSError(errno.ELOOP, "Not a regular file (a link)", str(path)) from None
        raise
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), str(path))
        if not stat.S_ISREG(st.st_mode):
            kind = {stat.S_IFIFO: "named pipe", stat.S_IFCHR: "character device", stat.S_IFBLK: "block device",
                    stat.S_IFSOCK: "socket"}.get(stat.S_IFMT(st.st_mode), "special file")
            raise OSError(errno.EINVAL, f"Not a regular file ({kind})", str(path))
        os.set_blocking(fd, True)
        return open(fd, "rb"), st
    except BaseException:
        os.close(fd)
        raise


def _read_back(path, cap: Optional[int] = None) -> bytes:
    """The bytes of a file read back from a place customer code can write (see ``_open_back``),
    refused (OSError) when it holds more than ``cap`` bytes (by default ``_READ_BACK_CAP``)."""
    cap = _READ_BACK_CAP if cap is None else cap
    f, st = _open_back(path)
    with f:
        # What the file holds, then (should it grow meanwhile) on in chunks up to the cap: a
        # read asked for the whole cap at once would reserve it all first, which a worker's
        # memory bound may not allow.
        data = f.read(st.st_size + 1) if st.st_size <= cap else b""
        if st.st_size < len(data) <= cap:
            parts = [data]
            total = len(data)
            while total <= cap:
                chunk = f.read(min(1 << 20, cap + 1 - total))
                if not chunk:
                    break
                parts.append(chunk)
                total += len(chunk)
            data = b"".join(parts)
    if st.st_size > cap or len(data) > cap:
        raise OSError(errno.EFBIG, f"File larger than {cap} bytes", str(path))
    return data


def _read_json_back(path, cap: Optional[int] = None):
    """``_read_json`` of a file read back from a place customer code can write."""
    return json.loads(_read_back(path, cap).decode("utf-8"))


def _write_json(path: Path, value) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    # A lone surrogate (a file name's byte that is not UTF-8, as the file
    # system's decoding holds it) is written as its \u escape, which JSON
    # readers take back as the same text; everything else as it is.
    tmp.write_text(json.dumps(value, indent=2, ensure_ascii=False), encoding="utf-8", errors="backslashreplace")
    os.replace(tmp, path)


def _last_line(message: str) -> str:
    """The last line of a failure text that is not blank, its ends stripped; a line ends only
    where the interpreter ended it (a line feed, a carriage return)."""
    lines = [ln for ln in _TEXT_LINE_END.split(str(message)) if ln.strip()]
    return lines[-1].strip() if lines else ""


def _kept_tail(text: str) -> str:
    """A failure text as the run summary keeps it: its last ``_FAILURE_KEPT`` bytes, after a
    note of how many went before them. A line the collect step already cut (at most as long,
    after its own note of what the whole text held before it) stays as it is."""
    data = text.encode("utf-8", "surrogatepass")
    if len(data) <= _FAILURE_KEPT + _NOTE_ROOM:
        return text
    tail = data[-_FAILURE_KEPT:]
    # A cut inside a character starts at the next one.
    skip = 0
    while skip < min(3, len(tail)) and tail[skip] & 0xC0 == 0x80:
        skip += 1
    dropped = len(data) - len(tail) + skip
    return f"[first {dropped} bytes dropped] " + tail[skip:].decode("utf-8", "surrogatepass")


def _make_writable_dir(path: Path) -> None:
    """Customer code may have taken away the owner's rights on a folder of the working tree."""
    mode = stat.S_IMODE(os.lstat(path).st_mode)
    if mode & 0o700 != 0o700:
        os.chmod(path, mode | 0o700)


def _remove(path: Path) -> None:
    """Remove a file, link or folder of the working tree, whatever rights customer code left on it
    (each folder gets its owner's rights back on the way down, no link is followed); raises the
    OSError of the first entry that still could not be removed."""
    from tools.local import jobs

    left = jobs._remove_tree(path)
    if left:
        raise left[0]


def _unremoved_line(error: OSError) -> str:
    """The line naming an entry that could not be removed, and why."""
    from tools.local import jobs

    return f"Could not remove {jobs._escape(os.fsdecode(error.filename))}: {error.strerror}"


# What could not be removed where a fresh folder was needed is moved aside under a name
# starting so, in the same folder, and removed again when the next job starts there.
_LEFT_ASIDE = ".velmora_left_"


def _clear_place(path: Path, log: Callable[[str], Any]) -> None:
    """Nothing at ``path`` any more, whatever an earlier run or customer code left there and
    whatever rights it left on it. What still cannot be removed is named, a line each, and the
    folder is moved aside under a fresh name beside it, so that nothing trips over it."""
    from tools.local import jobs

    left = jobs._remove_tree(path)
    if not left:
        return
    for error in left:
        log(_unremoved_line(error))
    aside = Path(tempfile.mkdtemp(prefix=_LEFT_ASIDE + path.name + ".", dir=path.parent))
    os.replace(path, aside)  # over the fresh empty folder; raises when even that fails
    log(f"{path} could not be emptied; what is left of it was moved aside to {aside.name}")


def _copy_pristine(repo: Path, dest: Path) -> None:
    """Copy the freshly cloned ``repo`` (without git's folders) to ``dest``."""
    if dest.exists() or dest.is_symlink():
        _remove(dest)
    shutil.copytree(repo, dest, symlinks=True, ignore=shutil.ignore_patterns(".git"))


def _sha256_of(path: str) -> str:
    import hashlib

    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    with open(fd, "rb") as f:
        if hasattr(hashlib, "file_digest"):
            return hashlib.file_digest(f, "sha256").hexdigest()
        digest = hashlib.sha256()
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
        return digest.hexdigest()


def _manifest(root: Path) -> dict:
    """Every path below ``root`` ("" for the root itself) with what it is: a folder and its
    permission bits, a link and its target, a file with its permission bits, size and SHA-256,
    or another kind of entry with its type and permission bits."""
    out = {}

    def walk(folder: str, rel: str) -> None:
        with os.scandir(folder) as entries:
            listed = sorted(entries, key=lambda e: e.name)
        for e in listed:
            sub = rel + e.name
            st = e.stat(follow_symlinks=False)
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISDIR(st.st_mode):
                out[sub] = ("folder", mode)
                walk(e.path, sub + "/")
            elif stat.S_ISLNK(st.st_mode):
                out[sub] = ("link", os.readlink(e.path))
            elif stat.S_ISREG(st.st_mode):
                out[sub] = ("file", mode, st.st_size, _sha256_of(e.path))
            else:
                out[sub] = ("other", stat.S_IFMT(st.st_mode), mode)

    out[""] = ("folder", stat.S_IMODE(os.lstat(root).st_mode))
    walk(str(root), "")
    return out


def _manifest_differences(expected: dict, found: dict) -> list:
    """The paths that are missing, added or different, in path order."""
    return sorted(p for p in expected.keys() | found.keys() if expected.get(p) != found.get(p))


def _file_key(st: os.stat_result) -> tuple:
    # ctime changes with every write and every change of mode, and cannot be set back.
    return (st.st_ino, st.st_ctime_ns, st.st_size, st.st_mode)


def _same_regular_file(src: Path, src_st: os.stat_result, dest: Path, dest_st: os.stat_result) -> bool:
    if not stat.S_ISREG(dest_st.st_mode) or dest_st.st_size != src_st.st_size or dest_st.st_mode != src_st.st_mode:
        return False
    with open(src, "rb") as a, open(dest, "rb") as b:
        while True:
            x, y = a.read(1 << 16), b.read(1 << 16)
            if x != y:
                return False
            if not x:
                return True


def _sync_tree(src: Path, dest: Path, known: dict) -> list:
    """Put every file, link and folder of ``src`` (entries named ".git" aside)
    back into ``dest`` as it is in ``src``: content, type and permission bits.
    What ``src`` lacks stays: an editable install's metadata or a cache the
    scripts made is theirs to keep, and is never delivered. ``known`` maps a
    path of ``dest`` to the state it had when it last matched, so that
    unchanged files are not read again. Returns the paths below ``dest`` that
    were put back."""
    changed = []

    def walk(s: Path, d: Path, rel: str) -> None:
        _make_writable_dir(d)
        want = {e.name: e for e in os.scandir(s) if e.name != ".git"}
        for name, e in want.items():
            sp, dp = Path(e.path), d / name
            s_st = e.stat(follow_symlinks=False)
            try:
                d_st = os.lstat(dp)
            except FileNotFoundError:
                d_st = None
            if stat.S_ISDIR(s_st.st_mode):
                if d_st is not None and stat.S_ISDIR(d_st.st_mode):
                    walk(sp, dp, rel + name + "/")
                    continue
                if d_st is not None:
                    _remove(dp)
                shutil.copytree(sp, dp, symlinks=True, ignore=shutil.ignore_patterns(".git"))
            elif stat.S_ISLNK(s_st.st_mode):
                if d_st is not None and stat.S_ISLNK(d_st.st_mode) and os.readlink(dp) == os.readlink(sp):
                    continue
                if d_st is not None:
                    _remove(dp)
                os.symlink(os.readlink(sp), dp)
            else:
                if d_st is not None and (known.get(str(dp)) == _file_key(d_st)
                                         or _same_regular_file(sp, s_st, dp, d_st)):
                    known[str(dp)] = _file_key(d_st)
                    continue
                if d_st is not None:
                    _remove(dp)
                shutil.copy2(sp, dp)
                known[str(dp)] = _file_key(os.lstat(dp))
            changed.append(rel + name)
        src_mode = stat.S_IMODE(os.lstat(s).st_mode)
        if stat.S_IMODE(os.lstat(d).st_mode) != src_mode:
            os.chmod(d, src_mode)

    walk(src, dest, "")
    return changed


def _new_results_dir(parent: Path) -> Path:
    parent.mkdir(parents=True, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d_%H%M%S")
    base = parent / f"results_{stamp}"
    candidate, n = base, 1
    while True:
        try:
            candidate.mkdir()
            return candidate
        except FileExistsError:
            n += 1
            candidate = parent / f"{base.name}_{n}"


def _recording_facts(merged: str, limit_s: float = 86400.0) -> tuple:
    """What choosing targets needs of a merged recording (its JSON text), read natively in
    one pass: for each function, the number of its recorded cases; the entry scripts that
    recorded it, each with the run time in milliseconds that collection measured for it (None
    when its cases give none), in the order of its cases; the functions with test data that
    do not only return None (None when an entry is no object); whether nothing was recorded;
    for each function, the first lines of the code its calls ran (sorted, each once).
    Customer code can write its recording: a time that is not a finite number within the
    collection's limit per script, ``limit_s``, is none."""
    from tools.testing.collect import _recording_facts as facts

    return facts(merged, limit_s)


def _parse_for_cuts(source: Path):
    """A module's lines and syntax tree, for `_what_cuts`: parsed once per file however many of
    its functions are cut. None where it cannot be read within the extraction's cap (it is one
    the extraction read) or parsed; the tree alone None where it does not parse."""
    import ast

    try:
        with open(source, "rb") as f:
            data = f.read(_MAX_SOURCE_BYTES + 1)
        if len(data) > _MAX_SOURCE_BYTES:
            return None
        text = data.decode(tokenize.detect_encoding(io.BytesIO(data).readline)[0])
    except (OSError, SyntaxError, LookupError, UnicodeDecodeError):
        return None
    try:
        tree = ast.parse(text)
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        tree = None
    return text.splitlines(), tree


def _what_cuts(parsed, def_line: int, line: int) -> str:
    """What stands at ``line`` of the function whose def is at ``def_line``, where the
    metadata's lines of it end: a def nested in it, a line of a string literal (a def in its
    docstring, a line at column 0), or the line itself. ``parsed`` is what `_parse_for_cuts`
    gave for its module."""
    import ast

    shown = f"what stands at line {line}"
    if parsed is None:
        return shown
    lines, tree = parsed
    # Blank lines end no def: what follows them does.
    while 0 < line < len(lines) and not lines[line - 1].strip():
        line += 1
    at = lines[line - 1] if 0 < line <= len(lines) else ""
    opens = at.lstrip().startswith(("def ", "async def ", "class ", "@"))
    kind = "class" if at.lstrip().startswith("class ") else "def"
    if tree is None:
        return shown
    func = next((n for n in ast.walk(tree) if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))
                 and min([n.lineno] + [d.lineno for d in n.decorator_list]) <= def_line <= n.lineno), None)
    if func is None:
        return shown
    doc = func.body[0].value if func.body and isinstance(func.body[0], ast.Expr) else None
    for node in ast.walk(func):
        if isinstance(node, (ast.Constant, ast.JoinedStr)) and node.lineno < line <= (node.end_lineno or 0) \
                and (isinstance(node, ast.JoinedStr) or isinstance(node.value, (str, bytes))):
            if opens:
                return f"the {kind} line in {'its docstring' if node is doc else 'a string literal'} at line {line}"
            return f"a line of a string literal at column 0, line {line},"
    if opens:
        return f"the {kind} nested in it at line {line}"
    return f"line {line}"


def _names_by_function(cases: dict) -> dict:
    """The recorded names by their last part (the bare function name), in recording order."""
    out = {}
    for k in cases:
        out.setdefault(k.rsplit(".", 1)[-1], []).append(k)
    return out


# ---- the run ---------------------------------------------------------------------------


class _Run:
    def __init__(self, config: PipelineConfig, log_fn: Callable[[str], Any]):
        self.cfg = config
        self.log_fn = log_fn
        # Absolute from the start: children run in other folders (the
        # repository, a worker's copy) and get these paths.
        self.image_dir = Path(config.image_dir).absolute()
        self.repo = (self.image_dir / "repo").resolve()
        self.metadata = (self.image_dir / "repo_metadata").resolve()
        self.pristine = (self.image_dir / "pristine").resolve()
        self._synced: dict = {}  # working-tree file -> its state when it last matched the pristine copy
        self._manifest: Optional[dict] = None  # the pristine copy as it was made (paths, kinds, modes, hashes)
        self.results_dir: Optional[Path] = None
        self.target_fns: Optional[list] = None
        self.collected = False
        self.summary: dict = {}
        self.execute2_groups: list = []
        self.recorded_scripts: dict = {}  # recorded function -> {entry script: its collection run time in ms}
        self.recorded_lines: dict = {}  # recorded function -> the first lines of the code its calls ran
        self.workers: Optional[int] = None  # groups run at once (VELMORA_RUNNER_WORKERS)
        self.notes: dict = {}  # lists of items for run_summary.json, gathered by any step
        self.failed_groups: dict = {}  # a group's folder name -> its entry in notes["groups_failed"]
        self._changed_seen = (None, set())  # the paths of notes["changed_by_customer_code"], as a set
        # Targets named that the metadata does not list for what they are (an async def holding a
        # nested def, a lambda): not attempted, with the reason.
        self._not_listed: list = []
        self._forget_metadata()

    def _forget_metadata(self) -> None:
        """What was looked up in the metadata tree, dropped when the tree is written again."""
        self._found: dict = {}  # (target name, the one first line its calls ran) -> what _function_of gives
        self._docs_at: dict = {}  # a name's parts before the function -> its module's document
        self._sources_at: dict = {}  # a module's parts -> its source file
        self._doc_data: dict = {}  # the documents read last
        self._doc_names: dict = {}  # a metadata document -> how many of its entries bear each name
        self._code_lines: dict = {}  # a module's source file -> each def line's code first line
        self._last_lines: dict = {}  # a module's source file -> each def line's last line of the def
        self._cut_parses: dict = {}  # a module's source file -> its lines and tree, for a cut's reason

    def log(self, msg: str) -> None:
        self.log_fn("[pipeline] " + msg)

    def _log_items(self, key: str, items: list, line, folded) -> None:
        """Per-item lines of one kind: each item goes to run_summary.json under
        ``key``; the log gets ``line(item)`` for a few items, or the one line
        ``folded(count)`` followed by the place of the whole list."""
        if not items:
            return
        self.notes.setdefault(key, []).extend(items)
        if len(items) <= _FOLD_AFTER:
            for item in items:
                self.log(line(item))
        else:
            self.log(f"{folded(len(items))} (all of them in run_summary.json under \"{key}\")")

    @property
    def results(self) -> Path:
        if self.results_dir is None:
            from tools.local import jobs

            self.results_dir = _new_results_dir(self.image_dir / "results")
            self.log(f"Results folder: {self.results_dir}")
            # Customer code without the read-only view may take the rights off them: their modes
            # come back after each child and before each step, as the job's other folders' do.
            for place in (self.results_dir.parent, self.results_dir):
                jobs._own_place(place)
        return self.results_dir

    # -- executor ------------------------------------------------------------------------

    def _executor(self, steps: list, out_dir: Path, **kw) -> None:
        from tools.local import jobs

        _fail_if_named(steps, out_dir)
        cfg = self.cfg
        tee = _ProxyTee(sys.stdout)
        saved = sys.stdout
        sys.stdout = tee
        try:
            jobs.run_orchestrator(
                steps,
                model=cfg.model,
                timeout_multiplier=cfg.timeout_multiplier,
                max_retries=cfg.max_retries,
                collect_timeout_s=cfg.collect_timeout_s,
                objective=cfg.objective,
                log_fn=self.log_fn,
                llm_provider=cfg.llm_provider,
                llm_api_key=cfg.llm_api_key,
                repo_dir=str(self.repo),
                metadata_dir=str(self.metadata),
                out_dir=str(out_dir),
                proxyrelay_backend_url=cfg.proxyrelay_backend_url,
                proxyrelay_runner_id=cfg.proxyrelay_runner_id,
                proxyrelay_token=cfg.proxyrelay_token,
                unit_tests_enabled=bool(cfg.unit_tests_enabled),
                unit_tests_lenient_original_failures=bool(cfg.unit_tests_lenient_original_failures),
                **kw,
            )
        finally:
            if sys.stdout is tee:
                sys.stdout = saved
            tee.finish()
            for line in tee.kept:
                self.log_fn(line)

    def _run_groups(self, work: list, timed: bool = False, in_runner: bool = False) -> None:
        """Runs the groups of one step: with one worker (or ``in_runner``) one after
        another in this process, else each in a worker process of its own, side by side."""
        if self.workers is None:
            self.workers = _worker_count()
        workers = 1 if in_runner else min(self.workers, len(work))
        # A lone group runs in the runner to spare a worker's start, unless the sandbox can keep
        # the customer code it runs in its own process (validation's function checks) in a worker.
        if workers <= 1 and not (len(work) == 1 and self.workers > 1 and not in_runner and _sandboxed()):
            from tools.local import jobs

            failed = []
            for k, item in enumerate(work):
                self.log(item.heading)
                self._reset_repo()
                try:
                    self._executor(item.steps, item.out, **item.kw)
                except Exception as e:
                    if _job_wide(e, self.image_dir):
                        raise
                    reason = _error_line(e)
                    self.log(f"{item.label} failed: {jobs._escape(reason, jobs._QUOTED)}")
                    failed.append((item, reason, e))
                    if item.kw.get("packages") and k + 1 < len(work) and not work[k + 1].kw.get("packages"):
                        # The job's packages, which it was to install first, go with the next group.
                        work[k + 1].kw["packages"] = item.kw["packages"]
                finally:
                    self.end_strays()
            self._note_failed_groups(work, failed)
            return
        self._note_failed_groups(work, _WorkerPool(self, work, workers, timed).run())

    def _note_failed_groups(self, work: list, failed: list) -> None:
        """Groups of one step that failed with an error of their own (``failed``: each group, the
        reason, the error): where every group of the step failed, the first one's error fails the
        job, as it always did; else each fails alone. A line names it and its reason, and
        run_summary.json keeps it under "groups_failed": a collection group's entry scripts count
        as failed, and the functions of a test generation or rewrite group are neither attempted
        further nor accepted; the rest of the job goes on."""
        if not failed:
            return
        if len(failed) == len(work):
            raise failed[0][2]
        from tools.local import jobs

        entries = []
        for item, reason, _error in failed:
            entry = {"group": item.out.name, "step": _STEP_OF.get(item.steps[0], item.steps[0]) if item.steps else "",
                     "reason": reason}
            if "collect" in item.steps:
                entry["entry_scripts"] = [_rel(Path(s), self.repo) for s in item.kw.get("execute_clients") or ()]
            else:
                entry["functions"] = list(item.kw.get("target_functions") or ())
                # What it may have written of its verdicts is not the job's: kept aside, out of
                # the rebuild, the post and the report.
                _set_aside(item.out, "validation_results.json", self.log)
            self.failed_groups[item.out.name] = entry
            entries.append(entry)
        self._log_items("groups_failed", entries,
                        lambda f: f"{f['group']} failed: {jobs._escape(f['reason'], jobs._QUOTED)}; "
                                  + ("its entry scripts count as failed" if "entry_scripts" in f
                                     else "its functions are not accepted") + ", the rest of the job goes on",
                        lambda n: f"{n} groups failed, the first {entries[0]['group']}: "
                                  f"{jobs._escape(entries[0]['reason'], jobs._QUOTED)}; their entry scripts count "
                                  f"as failed and their functions are not accepted, the rest of the job goes on")
        self._write_summary()

    def end_strays(self) -> None:
        """Ends whatever customer code left running re-parented to this process (the runner or a
        worker) after killing its keeper: nothing of one group or step meets the next, or git."""
        from tools.local import jobs

        ended = jobs._end_strays()
        if ended:
            self.log(f"Ended {ended} process(es) that customer code left running")

    def own_folders(self) -> None:
        """Customer children can take the rights off the runner's places (without the read-only
        view of the file system, any folder of the runner's user): each place noted as the
        runner's own (the folders on the way to the work folder, the job's folder and temporary
        folder) gets back the mode it had, and the job's folder, and the folder it lies in, the
        rights the runner needs (u+rwx, where they lack them). One that still lacks them is named
        with the reason, as the job will fail on it."""
        from tools.local import jobs

        for error in jobs._take_back_places():
            if error.errno == errno.ELOOP:
                self.log(f"{jobs._escape(os.fsdecode(error.filename))} is no longer the runner's: {error.strerror}")
                continue
            self.log(f"The runner lacks its rights on {jobs._escape(os.fsdecode(error.filename))} and cannot give "
                     f"them back: {error.strerror}")
        for folder in (self.image_dir.parent, self.image_dir):
            for error in jobs._give_back_rights(folder):
                if not os.access(folder, os.R_OK | os.W_OK | os.X_OK):
                    self.log(f"The runner lacks its rights on {folder} and cannot give them back: {error.strerror}")

    # -- steps -------------------------------------------------------------------------------

    def clone(self) -> None:
        from tools.local import jobs
        from tools.repofetch import git_clone

        _clear_place(self.repo, self.log)
        self.end_strays()
        self.image_dir.mkdir(parents=True, exist_ok=True)
        self.log(f"Cloning {self.cfg.github_repo_url} (branch {self.cfg.branch or 'default'})")
        git_clone(self.cfg.github_repo_url, str(self.repo), token=self.cfg.github_token or None,
                  branch=self.cfg.branch or None)
        self.log(f"Cloned into {self.repo}")
        # Its mode, which customer code could change, comes back before and after each child.
        jobs._own_place(self.repo)
        self._take_pristine()

    # pristine copy -----------------------------------------------------------------------------

    def _take_pristine(self) -> None:
        from tools.local import jobs

        _copy_pristine(self.repo, self.pristine)
        self._synced = {}
        # Kept in memory only: the rebuilt repository is checked against it before delivery.
        self._manifest = _manifest(self.pristine)
        # Its mode, which customer code without the read-only view could change, comes back
        # after each child (its name beside the repository is no secret).
        jobs._own_place(self.pristine)

    def _check_delivery(self, tree: Path) -> None:
        """``tree``, copied from the pristine copy for the rebuild, must be what was cloned."""
        if self._manifest is None:
            raise PipelineError("no record of the pristine copy as it was cloned; nothing delivered")
        changed = _manifest_differences(self._manifest, _manifest(tree))
        if changed:
            shown = ", ".join(p or "." for p in changed[:5]) + (", ..." if len(changed) > 5 else "")
            raise PipelineError(f"the pristine copy was changed while the job ran: {shown} "
                                f"({len(changed)} path{'s' if len(changed) != 1 else ''}); nothing delivered")

    def _require_pristine(self) -> Path:
        if not self.pristine.is_dir():
            raise PipelineError(f"no pristine copy of the repository at {self.pristine}: run the clone step first")
        return self.pristine

    def _reset_repo(self, dest: Optional[Path] = None) -> None:
        """Put the working tree (or ``dest``) back to the pristine copy before customer code runs again."""
        dest = self.repo if dest is None else dest
        try:
            changed = _sync_tree(self._require_pristine(), dest, self._synced)
        except OSError as e:
            raise PipelineError(f"the working tree could not be reset to the pristine copy: {e}") from e
        self._note_changes(changed)

    def _note_changes(self, changed: list) -> None:
        """Files customer code changed in a working tree: logged, and kept for run_summary.json."""
        changed = [c for c in changed if "__pycache__" not in c.split("/") and not c.endswith(".pyc")]
        if changed:
            seen = self.notes.setdefault("changed_by_customer_code", [])
            # Each path once, in the order first seen: a set beside the list, since a note may
            # name tens of thousands of paths.
            if self._changed_seen[0] is not seen or len(self._changed_seen[1]) != len(seen):
                self._changed_seen = (seen, set(seen))
            known = self._changed_seen[1]
            for c in changed:
                if c not in known:
                    known.add(c)
                    seen.append(c)
            from tools.local import jobs

            # Names customer code chose: their control characters (line ends too) shown escaped.
            shown = ", ".join(jobs._escape(c) for c in changed[:5]) + \
                (f" and {len(changed) - 5} more" if len(changed) > 5 else "")
            self.log(f"Working tree reset to the pristine copy; customer code had changed {shown}")

    def metadata_step(self) -> None:
        from tools.languages import get_adapter

        if not self.repo.is_dir():
            raise PipelineError(f"no repository at {self.repo}: run the clone step first")
        if not self.pristine.is_dir():
            # The clone step ran in an earlier call: no customer code has run since it.
            self._take_pristine()
        _fresh_folder(self.metadata, self.log)
        self._forget_metadata()
        adapter = get_adapter("python")
        self.log(f"Extracting metadata into {self.metadata}")
        sources = self._sources_read()
        if not sources["past"]:
            adapter.discover_functions(self.repo, self.metadata, str(_BUILTIN_METHODS))
        else:
            # Only the sources within the job's cap are extracted; the summaries are
            # built on what the extraction wrote.
            from tools.metadata import srcatlas

            srcatlas.extract_files(sources["within"], str(self.repo), str(self.metadata), str(_BUILTIN_METHODS))
        self._note_sources_not_read(sources)
        adapter.generate_directory_summary(self.metadata)
        adapter.generate_launchscan_summary(self.metadata, self.repo)
        self.log("Metadata and summaries written")

    def _sources_read(self) -> dict:
        """What the extraction reads of the repository's ``.py`` files, and what it passes
        over (its caps bound the runner's own memory): ``large``, those larger than 1 MiB;
        ``past``, those past the job's cap on the sources it reads in all; ``within``, the
        relative paths of the others; ``total``, their bytes; ``cap``, the job's cap."""
        cap = _job_source_cap()
        large, past, within, total = [], [], [], 0
        real_root = os.path.realpath(self.repo)
        for folder, dirs, files in os.walk(self.repo):
            dirs[:] = sorted(d for d in dirs if d not in _SKIPPED_DIRS)
            for name in sorted(files):
                path = os.path.join(folder, name)
                if not name.endswith(".py"):
                    continue
                try:
                    st = os.stat(path)
                except (OSError, ValueError):
                    continue
                rel = _rel(Path(path), self.repo)
                if not stat.S_ISREG(st.st_mode):
                    continue
                if st.st_size > _MAX_SOURCE_BYTES:
                    if not os.path.islink(path):
                        large.append({"file": rel, "bytes": st.st_size})
                    continue
                # What the extraction reads: regular files whose real place is in the repository
                # (a link to one too, read once more).
                real = os.path.realpath(path)
                if real != real_root and not real.startswith(real_root.rstrip("/") + "/"):
                    continue
                if past or total + st.st_size > cap:
                    past.append({"file": rel, "bytes": st.st_size,
                                 "reason": f"past the {_cap_text(cap)} of sources a job reads in all"})
                    continue
                total += st.st_size
                within.append(rel)
        return {"large": large, "past": past, "within": within, "total": total, "cap": cap}

    def _note_sources_not_read(self, sources: dict) -> None:
        """The sources the extraction passed over: a line each, and run_summary.json."""
        from tools.local import jobs

        large, past, total = sources["large"], sources["past"], sources["total"]
        self._log_items("sources_not_read", large,
                        lambda f: f"Source file {jobs._escape(f['file'])} not read: larger than 1 MiB "
                                  f"({f['bytes']} bytes); its functions are not targets",
                        lambda n: f"{n} source files not read: each larger than 1 MiB; their functions are not "
                                  f"targets")
        shown = _cap_text(sources["cap"])
        self._log_items("sources_not_read", past,
                        lambda f: f"Source file {jobs._escape(f['file'])} not read: past the {shown} of sources a "
                                  f"job reads in all ({total} bytes read before it); its functions are not targets",
                        lambda n: f"{n} source files not read: past the {shown} of sources a job reads in all "
                                  f"({total} bytes read before them, in path order); their functions are not "
                                  f"targets")

    # entry scripts ----------------------------------------------------------------------------

    def _entry_scripts(self) -> list:
        from tools.languages import get_adapter

        if self.cfg.entry_scripts:
            scripts, dropped = [], []
            for item in self.cfg.entry_scripts:
                if not isinstance(item, str) or not item or "\0" in item:
                    dropped.append({"name": repr(item), "reason": "not a file name"})
                    continue
                path = (self.repo / item).resolve()
                if not _within(path, self.repo):
                    dropped.append({"name": item, "reason": "it leaves the repository"})
                elif not path.is_file():
                    dropped.append({"name": item, "reason": "not a regular file in the repository"})
                elif str(path) not in scripts:
                    scripts.append(str(path))
            self._log_items("dropped_entry_scripts", dropped,
                            lambda d: f"Entry script {d['name']!r} dropped: {d['reason']}",
                            lambda n: f"{n} entry scripts dropped: not regular files in the repository")
            return scripts
        found = get_adapter("python").discover_launchscan(self.repo)
        scripts = []
        for s in found or []:
            path = Path(s).resolve()
            if _within(path, self.repo) and path.is_file() and str(path) not in scripts:
                scripts.append(str(path))
        return scripts

    def _pytest_ids(self, scripts: list) -> dict:
        from tools.languages import get_adapter
        from tools.testing.callrecorder import _is_pytest_script

        adapter = get_adapter("python")
        ids = {}
        for s in scripts:
            name = Path(s).name
            # Only a test file the recorder runs under pytest: one named like a
            # test that has a main guard and no pytest import runs as a script.
            if (name.startswith("test_") or name.endswith("_test.py")) and _is_pytest_script(Path(s)):
                found = adapter.discover_pytest_ids(Path(s))
                if found:
                    ids[s] = list(found)
        return ids

    def _packages(self) -> list:
        from tools.requirements.reqsniff import build_requirements, get_declared_requirements

        combined = build_requirements(self.repo)
        # What the repository declares first, then what its imports suggest: where one command
        # cannot install them all, each is installed on its own in this order.
        declared = set(get_declared_requirements(self.repo))
        packages = []
        for entry in [e for e in combined if e in declared] + [e for e in combined if e not in declared]:
            fixed = self._package_entry(entry)
            if fixed is not None:
                packages.append(fixed)
        return packages

    def _local_path(self, value: str) -> Optional[str]:
        path = (self.repo / value).resolve()
        if not _within(path, self.repo):
            return None
        return str(path)

    def _package_entry(self, entry: str) -> Optional[str]:
        text = entry.strip()
        if not text or text.startswith("#"):
            return None
        for opt in _FILE_OPTIONS:
            value = None
            if text.startswith(opt + "="):
                value = text[len(opt) + 1:]
            elif text.startswith(opt) and len(text) > len(opt) and (text[len(opt)].isspace() or len(opt) == 2):
                value = text[len(opt):]
            if value is None:
                continue
            value = value.strip()
            if not value or _URL_SCHEME.match(value) or value.startswith("git+"):
                return text
            local = self._local_path(value)
            if local is None:
                self.log(f"Requirement {text!r} dropped: its path leaves the repository")
                return None
            return f"{opt} {local}"
        if text.startswith("-"):
            return text
        if not _URL_SCHEME.match(text) and (text.startswith(".") or "/" in text.split(";")[0].split("@")[0]):
            local = self._local_path(text)
            if local is None:
                self.log(f"Requirement {text!r} dropped: its path leaves the repository")
                return None
            return local
        return text

    # target names ---------------------------------------------------------------------------
    #
    # A target keeps the name it was recorded or given under: a function outside every class
    # in module form (``pkg.mod.f``), a method with its class (``pkg.mod.Cls.f``, as the
    # recorder names it). Every step takes the name's second-to-last part to choose among the
    # entries of its module's document that share the bare name: a class of the module, or,
    # for a name in module form (the module's own name), the function outside every class.

    def _module_doc(self, parts: list):
        """Longest prefix of ``parts`` (leaving the function) with a metadata document."""
        key = tuple(parts[:-1])
        if key not in self._docs_at:
            self._docs_at[key] = self._find_module_doc(parts)
        return self._docs_at[key]

    def _find_module_doc(self, parts: list):
        for i in range(len(parts) - 1, 0, -1):
            doc = self.metadata.joinpath(*parts[:i - 1], parts[i - 1] + ".json")
            if doc.is_file() and _within(doc.resolve(), self.metadata):
                return i, doc
        return None, None

    def _module_source(self, parts: list, i: int) -> Optional[Path]:
        """The module file of a name's first ``i`` parts, in the pristine copy (else the working
        tree): a regular file inside it, else None."""
        key = tuple(parts[:i])
        if key not in self._sources_at:
            self._sources_at[key] = self._find_module_source(parts, i)
        return self._sources_at[key]

    def _find_module_source(self, parts: list, i: int) -> Optional[Path]:
        for root in (self.pristine, self.repo):
            src = root.joinpath(*parts[:i - 1], parts[i - 1] + ".py")
            if src.is_file() and not src.is_symlink() and _within(src.resolve(), root):
                return src
        return None

    def _function_of(self, fq):
        """The function a target name names: (its document relative to the metadata tree, the
        index of its entry there, the entry, the number of the name's module parts), or None
        with the reason. The metadata does not change once written: each name is looked up
        once, each document read once for the names of its module."""
        if not isinstance(fq, str):
            return None, "no function of that name in the metadata"
        # Where the calls recorded under the name ran one def, that def is the one it names
        # among several of the name (the look-up keeps the one def of a name as it is).
        lines = self.recorded_lines.get(fq) if isinstance(self.recorded_lines, dict) else None
        first = lines[0] if isinstance(lines, list) and len(lines) == 1 and type(lines[0]) is int else None
        key = (fq, first)
        if key not in self._found:
            self._found[key] = self._look_up(fq, first)
        return self._found[key]

    def _document(self, doc: Path):
        """A metadata document's contents, the last few kept (targets come module by module)."""
        data = self._doc_data.pop(doc, None)
        if data is None:
            data = _read_json(doc)
            if len(self._doc_data) >= 16:
                self._doc_data.pop(next(iter(self._doc_data)))
        self._doc_data[doc] = data
        return data

    def _look_up(self, fq, first_line=None):
        from tools.LLM.refactor import _find_fn_in_class

        missing = None, "no function of that name in the metadata"
        if not isinstance(fq, str):
            return missing
        parts = fq.split(".")
        if len(parts) < 2 or any(not p or "/" in p or "\\" in p or p in (".", "..") for p in parts):
            return missing
        i, doc = self._module_doc(parts)
        if doc is None:
            large = self._large_source(parts)
            if large is not None:
                large, why = large
                return None, (f"its source file {large} is not read: {why} (listed under "
                              f"\"sources_not_read\" in run_summary.json)")
            return missing
        try:
            data = self._document(doc)
        except (OSError, ValueError):
            return missing
        functions = data.get("functions") if isinstance(data, dict) else None
        if not isinstance(functions, list):
            return missing
        entries = [f for f in functions if isinstance(f, dict)]
        if not any(f.get("name") == parts[-1] for f in entries):
            return missing
        source = self._module_source(parts, i)
        # A nested class is named by its path: Outer.Inner.
        owner = ".".join(parts[i:-1]) or parts[-2]
        try:
            entry = _find_fn_in_class(entries, parts[-1], owner, source, first_line)
        except (OSError, ValueError):
            entry = _find_fn_in_class(entries, parts[-1], owner, None)
        if entry is None and first_line is not None:
            # The def that ran is none of the metadata's: the name's own look-up, which the
            # check of the calls against it then refuses.
            return self._look_up(fq)
        if entry is None:
            return None, f"its class {owner} holds no function {parts[-1]}"
        index = next(k for k, f in enumerate(functions) if f is entry)
        return (_rel(doc, self.metadata), index, entry, i), None

    def _not_a_def(self, fq: str) -> Optional[str]:
        """Why a name the metadata does not list names code that no rewrite can be made of
        (an async def holding a nested def, a class attribute holding a lambda), or None."""
        import ast

        parts = fq.split(".")
        if len(parts) < 2 or any(not p or "/" in p or "\\" in p or p in (".", "..") for p in parts):
            return None
        for i in range(len(parts) - 1, 0, -1):
            source = self._module_source(parts, i)
            if source is None:
                continue
            try:
                with open(source, "rb") as f:
                    data = f.read(_MAX_SOURCE_BYTES + 1)
                if len(data) > _MAX_SOURCE_BYTES:
                    return None
                tree = ast.parse(data)
            except (OSError, SyntaxError, ValueError, RecursionError, MemoryError):
                return None
            where = "/".join(parts[:i]) + ".py"
            scope = tree.body
            for name in parts[i:-1]:
                cls = next((n for n in scope if isinstance(n, ast.ClassDef) and n.name == name), None)
                if cls is None:
                    return None
                scope = cls.body
            for node in scope:
                if isinstance(node, ast.AsyncFunctionDef) and node.name == parts[-1] and any(
                        isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef))
                        for n in ast.walk(node) if n is not node):
                    return (f"it is an async def holding a nested def (line {node.lineno} of {where}), which the "
                            f"metadata does not list: no rewrite of it can be judged or spliced")
                if isinstance(node, (ast.Assign, ast.AnnAssign)) and isinstance(node.value, ast.Lambda) and any(
                        isinstance(t, ast.Name) and t.id == parts[-1]
                        for t in (node.targets if isinstance(node, ast.Assign) else [node.target])):
                    return (f"it is a {'class ' if len(parts) - i > 1 else ''}attribute holding a lambda (line "
                            f"{node.lineno} of {where}), not a def, which the metadata does not list: no rewrite "
                            f"of it can be judged or spliced")
            return None
        return None

    def _large_source(self, parts: list) -> Optional[tuple]:
        """The module file of a name (relative to the repository) where the extraction passed
        it over for its size or for the job's cap on the sources it reads, with why; else None."""
        listed = {f.get("file"): f.get("reason") for f in self.notes.get("sources_not_read", ())
                  if isinstance(f, dict)}
        for i in range(len(parts) - 1, 0, -1):
            rel = "/".join(parts[:i]) + ".py"
            if rel in listed:
                return rel, listed[rel] if isinstance(listed[rel], str) else "larger than 1 MiB"
            src = self.repo.joinpath(*parts[:i - 1], parts[i - 1] + ".py")
            try:
                st = os.lstat(src)
            except (OSError, ValueError):
                continue
            if stat.S_ISREG(st.st_mode) and st.st_size > _MAX_SOURCE_BYTES and _within(src.resolve(), self.repo):
                return rel, "larger than 1 MiB"
        return None

    def _targets(self, names, one_each: bool = True) -> list:
        """The names that name a function; with ``one_each``, each function once: a name whose
        function an earlier name already names is dropped, saying so."""
        from tools.local import jobs

        out, dropped, named = [], [], {}
        for fq in names or []:
            # A function of a module named with control characters or the line and paragraph
            # separators (a file only a script that loads it by its path can run) would carry
            # them into every line that names it.
            # So would one of a folder or file named with bytes that are not UTF-8.
            if isinstance(fq, str) and jobs._escape(fq) != fq:
                undecodable = any("\ud800" <= c <= "\udfff" for c in fq)
                dropped.append({"name": fq, "reason": "its name holds bytes that are not UTF-8" if undecodable
                                else "its name holds control characters or line separators"})
                continue
            if fq in out:
                continue
            found, why = self._function_of(fq)
            if found is None:
                other = self._not_a_def(fq) if isinstance(fq, str) else None
                if other is not None:
                    # A function the metadata does not list: named, but not attempted.
                    if all(t["function"] != fq for t in self._not_listed):
                        self._not_listed.append({"function": fq, "reason": other})
                    continue
                dropped.append({"name": fq if isinstance(fq, str) else repr(fq), "reason": why})
                continue
            place = found[:2]
            if one_each and place in named:
                dropped.append({"name": fq, "reason": f"it names the same function as {named[place]}"})
                continue
            named[place] = fq
            out.append(fq)
        self._log_items("dropped_targets", dropped,
                        lambda d: f"Target {d['name']!r} dropped: {d['reason']}",
                        lambda n: f"{n} targets dropped, the first {dropped[0]['name']!r}: {dropped[0]['reason']}")
        return out

    def _with_classes(self, names: list, cases: dict) -> list:
        """A job's target named in module form where its module defines no function of that
        name outside its classes names a method: it stands for the method of each class whose
        calls were recorded under its name with the class (``pkg.mod.f`` for
        ``pkg.mod.Cls.f``, or ``pkg.mod.Outer.Inner.f`` for a nested class's); recorded under
        its own name or not at all, it stays as it is. A method named with a class that
        inherits it (``pkg.mod.Sub.f``) is recorded under the class that defines it
        (``pkg.mod.Base.f``): it stands for that name."""
        out = []
        by_func = _names_by_function(cases)
        for fq in names:
            found, _ = self._function_of(fq)
            if found is None or cases.get(fq):
                out.append(fq)
                continue
            _doc, _index, entry, i = found
            parts = fq.split(".")
            if len(parts) - i >= 2:
                module = ".".join(parts[:i]) + "."
                same = [k for k in by_func.get(parts[-1], ()) if k.startswith(module) and cases[k]
                        and self._function_of(k)[0] is not None and self._function_of(k)[0][:2] == found[:2]]
                out.extend(same[:1] or [fq])
                continue
            code = entry.get("function_code")
            first = next((ln for ln in code if isinstance(ln, str) and ln.strip()), "") \
                if isinstance(code, list) else ""
            if not first[:1].isspace():
                out.append(fq)
                continue
            module, func = ".".join(parts[:i]) + ".", "." + parts[-1]
            held = [k for k in by_func.get(parts[-1], ()) if k.startswith(module)
                    and len(k) > len(module) + len(func) and "<" not in k[len(module):-len(func)]]
            out.extend(held or [fq])
        return out

    def _not_attempted(self, targets: list, cases: dict) -> list:
        """The targets with a recorded case of their own; the others are listed with the
        reason (a line each, or one folded line, and run_summary.json), never sent to the LLM:
        nothing would judge a rewrite of them."""
        kept, idle = [], list(self._not_listed)
        by_func = None
        for fq in targets:
            if cases.get(fq):
                why = self._other_code(fq) or self._cut_def(fq)
                if why is None:
                    kept.append(fq)
                else:
                    idle.append({"function": fq, "reason": why})
                continue
            if by_func is None:
                by_func = _names_by_function(cases)
            found, _ = self._function_of(fq)
            module = ".".join(fq.split(".")[:found[3]]) + "." if found else None
            others = [k for k in by_func.get(fq.rsplit(".", 1)[-1], ())
                      if module and k != fq and cases[k] and k.startswith(module)]
            reason = "no call of it was recorded"
            if others:
                shown = ", ".join(others[:3]) + (", ..." if len(others) > 3 else "")
                reason += f" (those recorded under {shown} are of another function of that name)"
            idle.append({"function": fq, "reason": reason})
        self.notes.pop("targets_not_attempted", None)
        self._log_items("targets_not_attempted", idle,
                        lambda t: f"Target {t['function']} not attempted: {t['reason']}",
                        lambda n: f"{n} targets not attempted, the first {idle[0]['function']}: "
                                  f"{idle[0]['reason']}")
        return kept

    def _entries_named(self, fq) -> int:
        """How many entries of the metadata document of a name's module bear its last part."""
        parts = fq.split(".") if isinstance(fq, str) else []
        if len(parts) < 2 or any(not p or "/" in p or "\\" in p or p in (".", "..") for p in parts):
            return 0
        _i, doc = self._module_doc(parts)
        if doc is None:
            return 0
        if doc not in self._doc_names:
            try:
                data = self._document(doc)
            except (OSError, ValueError):
                data = None
            functions = data.get("functions") if isinstance(data, dict) else None
            counts: dict = {}
            for f in functions if isinstance(functions, list) else ():
                if isinstance(f, dict) and isinstance(f.get("name"), str):
                    counts[f["name"]] = counts.get(f["name"], 0) + 1
            self._doc_names[doc] = counts
        return self._doc_names[doc].get(parts[-1], 0)

    def _other_code(self, fq: str) -> Optional[str]:
        """Why the calls recorded under a target's name do not judge the function it names,
        or None where they do. Several `def`s of a file can share a name (a function and one
        defined inside another, the branches of an `if`, a property's getter and setter, a name
        bound again): each recorded call holds the first line of the code that ran, and the
        function the name finds (the one rewritten and spliced) must be the one those calls ran.
        A recording that holds no first lines is taken as it is."""
        from tools.LLM.refactor import _code_first_lines

        lines = [n for n in self.recorded_lines.get(fq) or () if isinstance(n, int)]
        if not lines:
            return None
        found, _ = self._function_of(fq)
        if found is None:
            return None
        _doc, _index, entry, i = found
        parts = fq.split(".")
        where = "/".join(parts[:i]) + ".py"
        if len(lines) > 1:
            shown = ", ".join(str(n) for n in lines[:-1]) + f" and {lines[-1]}"
            return (f"its recorded calls ran {len(lines)} functions of that name, in {where} at lines {shown}: "
                    f"a rewrite of one would be judged by the calls of the others")
        if self._entries_named(fq) == 1:
            # The only def of that name in its file is the one its calls ran.
            return None
        span = entry.get("lines")
        def_line = span[0] if isinstance(span, list) and span and type(span[0]) is int else None
        source = self._module_source(parts, i)
        if source is not None and source not in self._code_lines:
            try:
                self._code_lines[source] = _code_first_lines(source)
            except (OSError, ValueError):
                self._code_lines[source] = None
        first = (self._code_lines.get(source) or {}).get(def_line) if source is not None else None
        if first == lines[0]:
            return None
        at = f"line {def_line}" if def_line is not None else "a line the metadata does not give"
        return (f"its recorded calls ran the function of that name at line {lines[0]} of {where}, not the one "
                f"the name finds at {at}")

    def _cut_def(self, fq: str) -> Optional[str]:
        """Why a target's metadata lines are not its whole `def`, or None where they are. The
        metadata ends a function where the next `def` line begins, whatever its depth: a nested
        `def` or class, or a `def` in its docstring, cuts it there. A rewrite of the lines before
        the cut would be counted on them alone and spliced over them, the rest of the old body
        left after it: such a function is not attempted."""
        from tools.LLM.refactor import _def_last_lines

        found, _ = self._function_of(fq)
        if found is None:
            return None
        _doc, _index, entry, i = found
        span = entry.get("lines")
        if not (isinstance(span, list) and len(span) == 2 and all(type(n) is int for n in span)):
            return None
        parts = fq.split(".")
        source = self._module_source(parts, i)
        if source is None:
            return None
        if source not in self._last_lines:
            try:
                self._last_lines[source] = _def_last_lines(source)
            except (OSError, ValueError):
                self._last_lines[source] = None
        last = (self._last_lines.get(source) or {}).get(span[0])
        if last is None or last <= span[1]:
            return None
        where = "/".join(parts[:i]) + ".py"
        if source not in self._cut_parses:
            self._cut_parses[source] = _parse_for_cuts(source)
        cut = _what_cuts(self._cut_parses[source], span[0], span[1] + 1)
        return (f"its def in {where} runs from line {span[0]} to line {last}, but the metadata gives it lines "
                f"{span[0]} to {span[1]} only ({cut} ends them there): "
                f"a rewrite of those lines would leave the rest of its body beside the new one")

    # execute1 ----------------------------------------------------------------------------------

    def execute1(self) -> None:
        from tools.local import jobs
        from tools.testing.collect import get_functions_with_test_data, merge_collect_results

        if not self.metadata.is_dir():
            raise PipelineError("no metadata tree: run the metadata step first")
        if self._manifest is None and self.pristine.is_dir():
            # The pristine copy was made by an earlier call: it is recorded as it is before
            # this call's customer code runs.
            self._manifest = _manifest(self.pristine)
            jobs._own_place(self.pristine)
        cfg = self.cfg
        results = self.results
        scripts = self._entry_scripts()
        self.log(f"{len(scripts)} entry script(s)")
        pytest_ids = self._pytest_ids(scripts)
        packages = self._packages()
        # A job's names are resolved to one target per function once the recording tells
        # which classes' methods a name in module form stands for.
        job_targets = self._targets(cfg.target_functions, one_each=False) if cfg.target_functions else None
        # No run time is known before the first collection: the even split.
        groups = [[scripts[i] for i in g] for g in _deal([None] * len(scripts), cfg.entry_script_groups)]
        group_dirs = [results / f"execute1_group_{g}" for g in range(len(groups))]
        self._run_groups([
            _Group(f"Collection group {g + 1}/{len(groups)}", f"{len(chunk)} entry script(s)", ["collect"],
                   group_dirs[g],
                   dict(execute_clients=list(chunk),
                        target_functions=list(job_targets) if job_targets is not None else None,
                        pytest_test_ids={k: v for k, v in pytest_ids.items() if k in chunk} or None,
                        packages=packages if g == 0 else None))
            for g, chunk in enumerate(groups)])
        # A group that failed alone left no recording of its own to go by: its entry scripts count
        # as failed, as when each of them fails (see below).
        merged = merge_collect_results([d for d in group_dirs if d.name not in self.failed_groups],
                                       log_fn=self.log_fn)
        merged_path = results / "collect_run" / "io_results" / "results.json"
        merged_path.parent.mkdir(parents=True, exist_ok=True)
        merged_path.write_text(merged, encoding="utf-8")

        # Each group's error file is read on its own, and only the last line of each of its failures
        # is kept (for the post, cut to its last part); in a line of the log its control
        # characters are shown escaped. A file that cannot be read fails every script of its group
        # with that reason: no script of it counts as succeeded.
        errors = {}
        for d, chunk in zip(group_dirs, groups):
            if d.name in self.failed_groups:
                for s in chunk:
                    errors.setdefault(s, f"its collection group failed: {self.failed_groups[d.name]['reason']}")
                continue
            for s, error in self._group_errors(d / "io_results" / "collect_errors.json", chunk).items():
                errors.setdefault(s, error)
        failed = [s for s in scripts if s in errors]
        succeeded = [s for s in scripts if s not in errors]
        failures = [{"script": _rel(Path(s), self.repo), "error": errors[s]} for s in failed]
        self.notes.pop("collection_failures", None)
        # A line quotes at most about 1 KiB of a failure (jobs._QUOTED); the run summary keeps more.
        self._log_items("collection_failures", failures,
                        lambda f: f"Entry script {jobs._escape(f['script'])} failed: "
                                  f"{jobs._escape(f['error'], jobs._QUOTED)}",
                        lambda n: f"{n} of {len(scripts)} entry scripts failed, the first "
                                  f"{jobs._escape(failures[0]['script'])}: "
                                  f"{jobs._escape(failures[0]['error'], jobs._QUOTED)}")
        # What the choice of targets needs of the merged recording, read once from its text,
        # which is let go then.
        cases, self.recorded_scripts, with_data, nothing_recorded, self.recorded_lines = \
            _recording_facts(merged, cfg.collect_timeout_s)
        del merged
        failed_rel = [_rel(Path(s), self.repo) for s in failed]
        succeeded_rel = [_rel(Path(s), self.repo) for s in succeeded]
        self.summary = {
            "job_id": cfg.job_id,
            "objective": cfg.objective,
            "entry_scripts_dir": None if cfg.entry_scripts else ".",
            "total_entry_scripts": len(scripts),
            "succeeded_entry_scripts": succeeded_rel,
            "failed_entry_scripts": failed_rel,
            "unreachable_functions": self._unreachable(succeeded_rel, failed_rel),
            "targets": [],
        }
        if scripts and nothing_recorded and failed:
            # The job ends here: its run summary is written all the same, with the failures
            # the log points to.
            self._write_summary()
            # The traceback that follows names the scripts, but not where the list is.
            self.log(f"The failed entry scripts, each with its error: {self.results / 'run_summary.json'} "
                     f"(\"collection_failures\")")
            names = ", ".join(failed_rel)
            raise PipelineError(f"every entry script failed and nothing was recorded: {names}")

        if job_targets is not None:
            targets = self._targets(self._with_classes(job_targets, cases))
        else:
            targets = self._targets(with_data if with_data is not None
                                    else get_functions_with_test_data(merged_path, filter_none_returns=True))
            if with_data is not None:
                # The functions of the metadata (not module or class bodies) that were recorded
                # and not chosen.
                chosen = set(with_data)
                left = [{"function": fq, "reason": "every call of it recorded returned None"}
                        for fq in cases if cases[fq] and fq not in chosen and jobs._escape(fq) == fq
                        and self._entries_named(fq)]
                self.notes.pop("left_out_of_targets", None)
                self._log_items("left_out_of_targets", left,
                                lambda t: f"Function {t['function']} left out of the targets: {t['reason']}",
                                lambda n: f"{n} functions left out of the targets, the first "
                                          f"{left[0]['function']}: {left[0]['reason']}")
        targets = self._not_attempted(targets, cases)
        self.target_fns = targets
        self.collected = True
        self.log(f"{len(targets)} target function(s): {', '.join(targets) if targets else 'none'}")

        self.summary["targets"] = targets
        self._write_summary()

    def _group_errors(self, path: Path, chunk: list) -> dict:
        """The failures of one collection group (its entry scripts ``chunk``) from its error file:
        script to the failure's last line as the post keeps it. A file that cannot be read (a
        link, a pipe, over its read bound, not the JSON object the collect step writes) fails
        each script of the group with the reason."""
        if not os.path.lexists(path):
            return {}
        try:
            found = _read_json_back(path)
            if not isinstance(found, dict):
                raise ValueError(f"not a JSON object but {type(found).__name__}")
        except (OSError, ValueError) as e:
            from tools.local import jobs

            reason = f"its group's error file could not be read: {e}"
            self.log(f"Could not read {jobs._escape(str(path))}: {jobs._escape(str(e))}; its "
                     f"{len(chunk)} entry script(s) count as failed")
            return {s: reason for s in chunk}
        return {s: _kept_tail(_last_line(found[s])) for s in chunk if s in found}

    def _unreachable(self, succeeded: list, failed: list) -> list:
        path = self.metadata / "entry_script_functions.json"
        try:
            script_map = _read_json(path)
        except (OSError, ValueError):
            return []
        if not isinstance(script_map, dict):
            return []
        reached = set()
        for s in succeeded:
            reached.update(script_map.get(s) or [])
        out = []
        for s in failed:
            for fq in script_map.get(s) or []:
                if fq not in reached and fq not in out:
                    out.append(fq)
        return sorted(out)

    def _write_summary(self) -> None:
        _write_json(self.results / "run_summary.json", {**self.summary, **self.notes})

    # build_tests / execute2 ------------------------------------------------------------------

    def _need_collection(self, step: str) -> None:
        if not self.collected:
            raise PipelineError(f"step '{step}' needs the execute1 step in the same run")

    def _groups(self) -> list:
        """The targets dealt into groups by the run time of the entry scripts that call them,
        targets that share scripts kept together where that costs the balance little."""
        targets = list(self.target_fns or [])
        costs, together = self._target_costs(targets)
        return [[targets[i] for i in g] for g in _deal(costs, self.cfg.refactor_groups, together)]

    def _target_costs(self, targets: list) -> tuple:
        """Per target: its cost, the summed collection run time of the entry scripts that
        recorded it (a script without a time counting as the median of the others; None
        when no script recorded it), and a key it shares with every target that shares an
        entry script with it, directly or through others."""
        recorded = self.recorded_scripts
        script_ms = {}
        for scripts in recorded.values():
            for script, ms in scripts.items():
                if script_ms.get(script) is None:
                    script_ms[script] = ms
        known = [ms for ms in script_ms.values() if ms is not None]
        fill = statistics.median(known) if known else None
        costs, used = [], []
        for fq in targets:
            # Every target is recorded under its own name.
            scripts = list(recorded.get(fq) or ())
            times = [fill if script_ms[s] is None else script_ms[s] for s in scripts]
            costs.append(sum(times) if scripts and None not in times else None)
            used.append(scripts)
        parent = list(range(len(targets)))

        def root(i):
            while parent[i] != i:
                parent[i] = parent[parent[i]]
                i = parent[i]
            return i

        first = {}
        for i, scripts in enumerate(used):
            for script in scripts:
                a, b = root(i), root(first.setdefault(script, i))
                if a != b:
                    parent[max(a, b)] = min(a, b)
        return costs, [root(i) for i in range(len(targets))]

    def build_tests(self) -> None:
        self._need_collection("build_tests")
        seed = self.results / "collect_run"
        groups = self._groups()
        if not groups:
            self.log("No target functions: no tests to build")
        # The user's own test script goes with the job's first target, which leads its group.
        first = self.target_fns[0] if self.target_fns else None
        # Without unit tests a group only seeds its folder (and writes the user's own
        # script): less work than starting a worker, so the groups stay in the runner.
        self._run_groups([
            _Group(f"Test generation group {g + 1}/{len(groups)}", ", ".join(chunk), ["casesmith"],
                   self.results / f"execute2_group_{g}",
                   dict(target_functions=list(chunk), io_results_prefix=str(seed),
                        custom_test_script=self.cfg.custom_test_script if chunk[0] == first else None))
            for g, chunk in enumerate(groups)], in_runner=not self.cfg.unit_tests_enabled)
        self._note_tests_not_generated(len(groups))

    def _note_tests_not_generated(self, count: int) -> None:
        """The functions test generation left without a test that checks them (module
        not importable, function not found, a method, a time-out, an answer over
        64 KiB, a suite without any case, ...): a line each, or one folded line, and
        the list in run_summary.json."""
        missing = []
        for g in range(count):
            path = self.results / f"execute2_group_{g}" / "tests_not_generated.json"
            if not os.path.lexists(path):
                continue
            try:
                items = _read_json_back(path)
            except (OSError, ValueError) as e:
                self.log(f"Could not read {path}: {e}")
                continue
            for item in items if isinstance(items, list) else []:
                if isinstance(item, dict) and isinstance(item.get("function"), str) \
                        and isinstance(item.get("reason"), str):
                    one = {"function": item["function"], "reason": item["reason"]}
                    if isinstance(item.get("input"), str):
                        one["input"] = item["input"]  # one input left without a test
                    missing.append(one)
        self.notes.pop("tests_not_generated", None)
        self._log_items("tests_not_generated", missing,
                        lambda m: f"No generated test for {m['function']} on the invented input {m['input']}: "
                                  f"{m['reason']}" if "input" in m else
                                  f"No generated tests for {m['function']}: {m['reason']}",
                        lambda n: f"{n} functions{'' if all('input' not in m for m in missing) else ' or inputs'} "
                                  f"got no generated tests, the first {missing[0]['function']}: "
                                  f"{missing[0]['reason']}")
        if missing:
            self._write_summary()

    def execute2(self) -> None:
        self._need_collection("execute2")
        seed = self.results / "collect_run"
        groups = self._groups()
        if not groups:
            self.log("No target functions: nothing to rewrite")
        self.execute2_groups = []
        work = []
        for g, chunk in enumerate(groups):
            out = self.results / f"execute2_group_{g}"
            self.execute2_groups.append(out)
            if out.name in self.failed_groups:
                # Its test generation failed: its functions are not rewritten without the tests
                # that were to check them.
                self.log(f"Rewrite and validation group {g + 1}/{len(groups)} not run: {out.name} failed in "
                         f"test generation")
                continue
            # A group that build_tests did not seed (build_tests left out of the steps) gets its recording now.
            prefix = None if (out / "io_results" / "results.json").is_file() else str(seed)
            work.append(_Group(f"Rewrite and validation group {g + 1}/{len(groups)}", ", ".join(chunk),
                               ["refactor", "validate"], out,
                               dict(target_functions=list(chunk), io_results_prefix=prefix)))
        with self._unchanged_runs_kept():
            self._run_groups(work, timed=True)

    @contextlib.contextmanager
    def _unchanged_runs_kept(self):
        """For the length of validation, the place where the unchanged code's further runs of the
        entry scripts are kept for the whole job (``_UNCHANGED_RUNS_VARIABLE``): made by one group,
        read by the groups after it, in the runner or in a worker, so that a slow script is run
        again once for the job. It lies in the runner's scratch, out of every child's reach, and is
        named for the unchanged code (the pristine copy's content), which every group's checkout
        starts from; without a record of that copy, each group makes its own runs."""
        if self._manifest is None and self.pristine.is_dir():
            self._manifest = _manifest(self.pristine)
        scratch = os.environ.get(_SCRATCH_VARIABLE)
        if self._manifest is None or not scratch:
            yield
            return
        import hashlib

        code = hashlib.sha256(repr(sorted(self._manifest.items())).encode("utf-8", "surrogatepass")).hexdigest()
        place = Path(scratch) / "unchanged_runs" / code[:32]
        _fresh_folder(place, self.log)
        place.chmod(0o700)
        saved = os.environ.get(_UNCHANGED_RUNS_VARIABLE)
        os.environ[_UNCHANGED_RUNS_VARIABLE] = str(place)
        try:
            yield
        finally:
            if saved is None:
                os.environ.pop(_UNCHANGED_RUNS_VARIABLE, None)
            else:
                os.environ[_UNCHANGED_RUNS_VARIABLE] = saved
            _remove_tree(place.parent, self.log)

    # rebuild -------------------------------------------------------------------------------------

    def rebuild(self) -> None:
        self._need_collection("rebuild")
        accepted, unrestored, idle = {}, [], []
        for d in sorted(self.results.glob("execute2_group_*")):
            if d.name in self.failed_groups:
                continue  # its functions are not accepted (see _note_failed_groups)
            path = d / "validation_results.json"
            if not os.path.lexists(path):
                continue
            records = _read_json_back(path, _READ_BACK_RESULTS_CAP)
            if not isinstance(records, dict):
                continue
            for fq, rec in records.items():
                if isinstance(rec, dict) and isinstance(rec.get("not_attempted"), str):
                    # Its unchanged code's re-run left nothing to judge a rewrite by: validation's
                    # line said so, and it joins the targets not attempted.
                    idle.append({"function": fq, "reason": rec["not_attempted"]})
                if isinstance(rec, dict) and rec.get("restore_error"):
                    # Its file could not be put back after validation: never delivered.
                    unrestored.append({"function": fq, "reason": str(rec["restore_error"])})
                    accepted.pop(fq, None)
                    continue
                attempts = rec.get("attempts") if isinstance(rec, dict) else None
                if attempts and isinstance(attempts[-1], dict) and attempts[-1].get("condition") == "accepted":
                    code = attempts[-1].get("code")
                    if isinstance(code, list) and all(isinstance(c, str) for c in code):
                        accepted[fq] = (_split_lines(code), rec.get("original_code"))
                else:
                    accepted.pop(fq, None)

        listed = {t.get("function") for t in self.notes.get("targets_not_attempted", ()) if isinstance(t, dict)}
        idle = [t for t in idle if t["function"] not in listed]
        if idle:
            self.notes.setdefault("targets_not_attempted", []).extend(idle)
        self._log_items("restore_failures", unrestored,
                        lambda u: f"Function {u['function']} rejected: {u['reason']}",
                        lambda n: f"{n} functions rejected: their files could not be restored after validation")

        out_root = self.image_dir / "rebuilt" / self.results.name
        _clear_place(out_root, self.log)
        meta_out = out_root / "metadata"
        repo_out = out_root / "repo"
        shutil.copytree(self.metadata, meta_out, symlinks=True)
        shutil.copytree(self._require_pristine(), repo_out, symlinks=True, ignore=shutil.ignore_patterns(".git"))
        try:
            self._check_delivery(repo_out)
        except (PipelineError, OSError):
            _remove_tree(out_root, self.log)
            raise

        done, not_applied = [], []
        by_file, placed = {}, {}
        for fq, (code, original_code) in accepted.items():
            found = self._locate(fq, original_code)
            if found is None:
                not_applied.append({"function": fq, "reason": "its function was not found"})
                continue
            rel_doc, index, entry = found
            if (rel_doc, index) in placed:
                # One function takes one rewrite: never two spliced over the same lines.
                not_applied.append({"function": fq, "reason": f"its function takes the rewrite of "
                                                              f"{placed[rel_doc, index]}"})
                continue
            placed[rel_doc, index] = fq
            by_file.setdefault(rel_doc, []).append((fq, index, entry, code))
        for rel_doc, items in by_file.items():
            doc_path = meta_out / rel_doc
            doc = _read_json(doc_path)
            src_rel = Path(rel_doc).with_suffix(".py")
            src = repo_out / src_rel
            # The rebuilt tree is the runner's own copy of the pristine clone, checked
            # above against what was cloned; no child runs in it. (Validation refuses
            # a module that is a link, so none has an accepted rewrite.)
            try:
                data = src.read_bytes()
            except OSError as e:
                not_applied.extend({"function": fq, "reason": f"{src_rel.as_posix()}: {e}"} for fq, *_ in items)
                continue
            spans = []
            for fq, index, entry, code in items:
                lines = entry.get("lines")
                if not (isinstance(lines, list) and len(lines) == 2 and all(isinstance(x, int) for x in lines)):
                    not_applied.append({"function": fq, "reason": "no line range"})
                    continue
                spans.append((lines[0], lines[1], entry.get("function_code") or [], code, fq, index))
            spans.sort(key=lambda s: s[0], reverse=True)
            for start, end, orig_code, code, fq, index in spans:
                try:
                    data = _splice(data, start, end, orig_code, code)
                except ValueError as e:
                    not_applied.append({"function": fq, "reason": str(e)})
                    continue
                doc["functions"][index]["function_code"] = list(code)
                done.append(fq)
            src.write_bytes(data)
            _write_json(doc_path, doc)
        self._log_items("rewrites_not_applied", not_applied,
                        lambda n: f"Accepted rewrite of {n['function']} not applied: {n['reason']}",
                        lambda n: f"{n} accepted rewrites not applied")
        self.summary["accepted_functions"] = sorted(done)
        self._write_summary()
        self.log(f"{len(done)} accepted rewrite(s) applied; rebuilt repository in {repo_out}")

    def _locate(self, fq: str, original_code):
        """The entry an accepted rewrite of ``fq`` replaces: the one entry of its name holding
        the original code validation kept, else the entry the name chooses, as every step
        chose it."""
        found, _ = self._function_of(fq)
        if found is None:
            return None
        rel_doc, index, entry, _i = found
        if isinstance(original_code, list) and entry.get("function_code") != original_code:
            functions = _read_json(self.metadata / rel_doc)["functions"]
            same = [k for k, f in enumerate(functions) if isinstance(f, dict) and f.get("name") == entry.get("name")
                    and f.get("function_code") == original_code]
            if len(same) == 1:
                return rel_doc, same[0], functions[same[0]]
        return rel_doc, index, entry


# ---- workers ----------------------------------------------------------------------------------
#
# With more than one worker the groups of execute1, build_tests and execute2
# run side by side, each in a worker process of its own that runs the
# in-process executor exactly as the runner would, on a copy of the
# repository of its own: validation splices candidates into repository files
# and restores them, so two groups never share one checkout. The copy lies
# beside the repository under a name of the same length, and every file the
# group writes, and every line it prints, names the repository itself again
# before anyone reads it. A group's lines reach the job log whole and in
# group order once it and the groups before it have ended.

WORKERS_VARIABLE = "VELMORA_RUNNER_WORKERS"
# A worker's environment holds only what its interpreter needs to start and
# the runner's own settings that hold no secret: any process of the user can
# read a process's environment as long as it is dumpable, and a worker is
# dumpable from its start until its first statement. The rest of the
# runner's environment (LLM keys and endpoints a provider reads, for one)
# reaches it on its standard input, less the runner's own secrets, which no
# worker needs.
_WORKER_HIDDEN_VARIABLES = ("VELMORA_RUNNER_TOKEN", "VELMORA_RUNNER_GIT_PAT")
_WORKER_ENV_NAMES = ("PATH", "HOME", "LANG", "LANGUAGE", "LC_ALL", "TMPDIR", "TEMP", "TMP", "TZ", "USER", "LOGNAME",
                     "LLM_MODEL", "REFACTOR_GROUPS", "ENTRY_SCRIPT_GROUPS")
_WORKER_ENV_PREFIXES = ("LC_", "PYTHON", "VELMORA_", "_VELMORA_")
_WORKER_CONFIG_KEYS = ("objective", "model", "collect_timeout_s", "timeout_multiplier", "max_retries",
                       "unit_tests_enabled", "unit_tests_lenient_original_failures", "llm_provider",
                       "llm_api_key", "proxyrelay_backend_url", "proxyrelay_runner_id", "proxyrelay_token")
# The worker program. The working folder leaves the search path before
# anything is imported. Then, before the request is read, the process makes
# itself non-dumpable and forks: a reader that opened this process's /proc
# files while it was still dumpable keeps them open across the change, but
# the child's address space is new and was never dumpable, and only the child
# reads the request (the job's secrets). The parent waits and ends as the
# child ended. The fork starts no new program, so it does not go through the
# package's process runner: both halves are the worker already running under
# its keeper, which ends them with the rest of its tree. The runner's own
# search path and environment come with the request. Once the group's files
# are written and its output flushed, the worker leaves at once, without the
# interpreter's slow finalisation.
_WORKER_PROGRAM = """\
import sys
del sys.path[0]
import ctypes, os
if len(sys.argv) > 1:
    import json
    sandbox = json.loads(sys.argv[1])
    sys.path.insert(0, sandbox['package'])
    from tools.local import jobs
    jobs._sandbox_self(sandbox['writable'], sandbox['private'])
if ctypes.CDLL(None, use_errno=True).prctl(4, 0, 0, 0, 0) != 0:
    raise OSError(ctypes.get_errno(), 'prctl(PR_SET_DUMPABLE) failed')
pid = os.fork()
if pid:
    status = os.waitpid(pid, 0)[1]
    if os.WIFSIGNALED(status):
        import signal
        try:
            signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
        except (OSError, ValueError):
            pass
        os.kill(os.getpid(), os.WTERMSIG(status))
    os._exit(os.waitstatus_to_exitcode(status) & 0xff)
import json
request = json.loads(sys.stdin.buffer.read())
os.environ.update(request.pop('environ'))
sys.path[:] = request['sys_path']
import pipeline
code = pipeline._worker_main(request)
sys.stdout.flush()
sys.stderr.flush()
os._exit(code)
"""
_RELAY_CHUNK = 1 << 20
# The descriptor a worker whose group collects gets the job's shared count of its budget for
# recordings at (see run_workers).
_PASSED_FD = 3
# The folder of slot files through which timed child runs each keep a core.
_SLOTS_VARIABLE = "VELMORA_TIMED_SLOTS"


def _sandboxed() -> bool:
    """Whether customer code runs in the sandbox (a kernel with Landlock)."""
    from tools.local import jobs

    return jobs._landlock_abi() > 0


def _cores() -> int:
    """The number of cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def _worker_count() -> int:
    """VELMORA_RUNNER_WORKERS (a whole number, at least 1); by default the cores this process may use."""
    text = os.environ.get(WORKERS_VARIABLE, "").strip()
    if not text:
        return _cores()
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 1:
        raise PipelineError(f"{WORKERS_VARIABLE} must be a whole number of at least 1, not {text!r}")
    return count


@dataclasses.dataclass
class _Group:
    """One group of a step: its name in the log, what it holds, and the executor call that runs it."""

    label: str
    holds: str
    steps: list
    out: Path
    kw: dict

    @property
    def heading(self) -> str:
        return f"{self.label}: {self.holds}"


class _RootSwap:
    """Rewrites text that names one repository root so that it names another:
    the raw path and its JSON-escaped forms, only where the whole root stands
    (a longer name that begins with it stays)."""

    def __init__(self, old: str, new: str):
        forms = {}
        for a, b in ((old, new), (json.dumps(old)[1:-1], json.dumps(new)[1:-1]),
                     (json.dumps(old, ensure_ascii=False)[1:-1], json.dumps(new, ensure_ascii=False)[1:-1])):
            forms[a.encode("utf-8", "surrogateescape")] = b.encode("utf-8", "surrogateescape")
        self._forms = forms
        alternatives = b"|".join(re.escape(a) for a in sorted(forms, key=len, reverse=True))
        self._pattern = re.compile(rb"(?<![\w.\-/])(?:" + alternatives + rb")(?![\w.\-])")

    def bytes(self, data: bytes) -> bytes:
        return self._pattern.sub(lambda m: self._forms[m.group(0)], data)

    def text(self, value: str) -> str:
        return self.bytes(value.encode("utf-8", "surrogateescape")).decode("utf-8", "surrogateescape")

    def value(self, value):
        """A JSON-like value with every text rewritten."""
        if isinstance(value, str):
            return self.text(value)
        if isinstance(value, list):
            return [self.value(v) for v in value]
        if isinstance(value, dict):
            return {self.value(k): self.value(v) for k, v in value.items()}
        return value

    def tree(self, root: Path) -> None:
        """Rewrites every regular file under ``root`` that names the old root."""
        if not root.is_dir():
            return
        for folder, _dirs, files in os.walk(root):
            for name in files:
                path = Path(folder) / name
                if path.is_symlink() or not path.is_file():
                    continue
                try:
                    data = _read_back(path, _READ_BACK_RESULTS_CAP)
                except OSError:
                    continue  # swapped since, or too large to name anything: left as it is
                changed = self.bytes(data)
                if changed != data:
                    # A new file of this process's own, never one found there (a link planted
                    # under the temporary name would take the write elsewhere).
                    tmp = path.with_name(path.name + ".swap")
                    if tmp.is_symlink() or tmp.exists():
                        _remove(tmp)
                    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
                    with open(fd, "wb") as f:
                        f.write(changed)
                    shutil.copymode(path, tmp)
                    os.replace(tmp, path)


def _remove_tree(path: Path, log: Callable[[str], Any]) -> bool:
    """Removes a worker's copy of the repository, its scratch folder or another folder customer
    code wrote in, when it exists, whatever rights customer code left on it. What cannot be
    removed stays, named in a line each; True when nothing is left."""
    from tools.local import jobs

    left = jobs._remove_tree(path)
    for error in left:
        log(_unremoved_line(error))
    return not left


def _copy_name(repo: Path, g: int) -> Path:
    """The folder of group ``g``'s copy of the repository: beside it, its name as long as the repository's."""
    return repo.parent / f".{g:0{max(3, len(repo.name) - 1)}d}"


class _WorkerFailure(Exception):
    """The traceback text of an error raised inside a worker."""


# The pipeline's step that runs a group, by the group's first orchestrator step.
_STEP_OF = {"collect": "execute1", "casesmith": "build_tests", "refactor": "execute2"}


def _set_aside(folder: Path, name: str, log: Callable[[str], Any]) -> None:
    """``folder/name`` renamed to ``<stem>.group_failed<suffix>`` beside it, through a descriptor
    of the folder taken without following a link at its name; nothing where it is not there."""
    try:
        fd = os.open(folder, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return  # no such folder (or not one): nothing of it is read either
    stem, dot, suffix = name.rpartition(".")
    try:
        os.rename(name, f"{stem}.group_failed{dot}{suffix}", src_dir_fd=fd, dst_dir_fd=fd)
    except FileNotFoundError:
        pass
    except OSError as e:
        from tools.local import jobs

        log(f"{jobs._escape(os.fsdecode(folder / name))} could not be set aside: {e.strerror}")
    finally:
        os.close(fd)


# A test knob: the groups it names (their folders' names, "execute2_group_1", separated by
# commas, each with ":<orchestrator step>" to fail only a call that runs that step) raise at their
# start, in whichever process runs them (the runner or a worker), so that a test can show a group
# that fails alone. Read once per process; a name of no group matches nothing.
_FAILING_GROUPS_VARIABLE = "_VELMORA_FAILING_GROUPS"
_failing_groups_read: list = []


def _fail_if_named(steps: list, out_dir: Path) -> None:
    """Raises where the test knob names this call's group (and one of its steps)."""
    if not _failing_groups_read:
        _failing_groups_read.append({tuple(n.strip().partition(":")[::2])
                                     for n in os.environ.get(_FAILING_GROUPS_VARIABLE, "").split(",") if n.strip()})
    name = Path(out_dir).name
    for group, step in _failing_groups_read[0]:
        if group == name and (not step or step in steps):
            raise RuntimeError(f"{name} was made to fail at its start ({_FAILING_GROUPS_VARIABLE})")


# The free space below which a failed group counts as failed for want of space (the agent's own
# bound for a job that fails so).
_NEARLY_FULL = 1 << 20
_SPACE_TEXTS = ("No space left on device", "Disk quota exceeded")


def _out_of_space(texts, folder: Path) -> bool:
    """Whether a failure whose texts are ``texts`` came of a full disk (or quota), or left the
    file system of ``folder`` (nearly) full: such a failure is the job's, not one group's."""
    if any(t in text for text in texts for t in _SPACE_TEXTS):
        return True
    try:
        return shutil.disk_usage(folder).free < _NEARLY_FULL
    except OSError:
        return False


def _job_wide(error: BaseException, folder: Path) -> bool:
    """Whether an error raised in a group's run ends the job rather than the group alone: anything
    but an ``Exception`` (Ctrl-C, the runner's stop), a full disk or quota (an OSError with ENOSPC
    or EDQUOT, or a tool's failure that says so, along its causes), or the LLM provider's refusal
    of the job's account, which every group would meet."""
    if not isinstance(error, Exception):
        return True
    try:
        from tools.LLM.errors import LLMProviderError
    except ImportError:
        LLMProviderError = ()
    texts, e = [], error
    for _ in range(16):
        if e is None:
            break
        if isinstance(e, LLMProviderError) or \
                (isinstance(e, OSError) and e.errno in (errno.ENOSPC, errno.EDQUOT)):
            return True
        try:
            texts.append(str(e))
        except Exception:  # an exception whose text cannot be made
            pass
        e = e.__cause__ or e.__context__
    return _out_of_space(texts, folder)


def _error_line(error: BaseException) -> str:
    """What a group's failure is named by: the last line of its traceback."""
    import traceback

    return _kept_tail(_last_line("".join(traceback.format_exception_only(type(error), error))))


class _WorkerPool:
    """The groups of one step in worker processes, at most ``workers`` at once."""

    def __init__(self, run: "_Run", work: list, workers: int, timed: bool = False):
        self.job = run
        self.work = work
        self.workers = workers
        self.timed = timed
        self.ended = {}      # group index -> (returncode, start error)
        self.memory_stops = {}  # group index -> the memory bound (MB) its worker was stopped at, or 0
        self.changed = {}    # group index -> files customer code changed in the group's checkout
        self.relayed = 0     # groups whose lines reached the log
        # Where the relay of a worker's output stands: inside a line (else at a line start), of
        # customer text (framed), some of which went out; and the bytes of the group's framed
        # lines the job's budget left out.
        self._in_line = self._framed = self._line_shown = False
        self._left_out = 0
        # A worker's line saying how much of a child's output went before the tail that follows
        # it: held until the tail's first line is shown, and counted as left out with the tail.
        self._held, self._held_dropped = b"", 0
        self.failures = []   # (group, message, failure record)
        self._failure_shares = []  # the failure text each group may keep (those that collect)
        # The count the groups that collect draw the job's budget for recordings from: shared
        # memory the runner and each of those workers map, which no path names; the runner's
        # descriptor of it, passed to those workers.
        self._collect_count = None
        self.scratch = None
        self._group_tmp = {}  # group index -> its temporary folder (named at random)

    def run(self) -> list:
        """Runs the groups; returns those that failed, each with its reason and the error that
        would fail the job. A failure of the job's own (the disk full, the LLM provider's refusal)
        is raised."""
        import tempfile

        from tools.local import jobs

        run = self.job
        self._install_packages_first()
        run.log(f"{len(self.work)} groups on {self.workers} workers at once")
        # Beside the job's folders, not in its temporary folder: customer code may write there,
        # and the runner opens files of this folder for writing. Each worker writes only in a
        # folder of its own inside it.
        for left in run.image_dir.glob(".velmora_workers_*"):
            _remove_tree(left, run.log)  # left by a runner that was killed
        self.scratch = Path(tempfile.mkdtemp(prefix=".velmora_workers_", dir=run.image_dir))
        try:
            if self.timed:
                # Validation times candidates and baselines: each timed child run holds
                # one of these slots, one per core, whichever worker starts it.
                slots = self.scratch / "slots"
                slots.mkdir()
                for k in range(_cores()):
                    (slots / str(k)).touch()
            # The failure text the job may still keep is shared out among the groups that collect,
            # by their number of entry scripts: side by side, none can know what the others keep.
            scripts = [len(item.kw.get("execute_clients") or ()) if "collect" in item.steps else 0
                       for item in self.work]
            left = jobs._failure_budget()
            self._failure_shares = [left * n // max(sum(scripts), 1) for n in scripts]
            jobs._failure_budget(left - sum(self._failure_shares))
            # What the job's recordings may still take is one count, which those groups draw from
            # as they go: what one does not take, another may.
            if any(scripts):
                self._collect_count = jobs._collect_budget_shared()
            try:
                commands, started = [], []
                for g, item in enumerate(self.work):
                    try:
                        commands.append(self._command(g, item))
                        started.append(g)
                    except Exception as e:
                        # Its places could not be made (customer code may have put a file or a
                        # link where its output folder goes): the group fails, unstarted.
                        if _job_wide(e, run.image_dir):
                            raise
                        self.ended[g] = (None, f"its places could not be made: {_error_line(e)}")
                        self.memory_stops[g] = 0
                if commands:
                    jobs.run_workers(commands, self.workers,
                                     lambda i, *ended: self._on_exit(started[i], *ended))
                while self.relayed in self.ended:  # groups that could not start, after the last that ran
                    self._relay(self.relayed)
                    self.relayed += 1
            finally:
                if self._collect_count is not None:
                    jobs._collect_budget_share(None)  # what the groups left, back in the runner
        except BaseException:
            # Groups cut short (Ctrl-C) leave files that may name their copies.
            for g, item in enumerate(self.work):
                if g not in self.ended:
                    self._name_the_repository(g)
            raise
        finally:
            for g in range(len(self.work)):
                _remove_tree(_copy_name(run.repo, g), run.log)
                _remove_tree(self._temporary_folder(g), run.log)
            _remove_tree(self.scratch, run.log)
        failed = []
        for item, message, record in self.failures:
            error = self._error(item, message, record)
            texts = [message] + ([record["traceback"]] if isinstance(record, dict)
                                 and isinstance(record.get("traceback"), str) else [])
            if isinstance(record, dict) and record.get("provider_error") or _out_of_space(texts, run.image_dir):
                raise error  # the job's failure, not the group's
            failed.append((item, _kept_tail(_last_line(texts[-1])), error))
        return failed

    # -- set-up -----------------------------------------------------------------------------

    def _install_packages_first(self) -> None:
        """The job's packages are installed before any group starts, as the first group would install them."""
        for item in self.work:
            packages = item.kw.get("packages")
            if packages:
                from tools.languages import get_adapter

                get_adapter("python").install_dependencies(list(packages))
                item.kw["packages"] = None

    def _command(self, g: int, item: _Group) -> dict:
        import tempfile

        from tools.local import jobs

        run = self.job
        copy = _copy_name(run.repo, g)
        # The job's folders, which a child of a group already running may have taken the rights off.
        for error in jobs._take_back_places():
            run.log(f"{item.label}: the mode of {jobs._escape(os.fsdecode(error.filename))} could not be given "
                    f"back: {error.strerror}")
        _clear_place(copy, run.log)  # left by a runner that was killed
        # The worker runs customer code in its own process (the function checks of validation)
        # and starts children that run more: it works in the sandbox of customer code, able to
        # write only in its copy, its group's output folder, its own folder and its group's
        # temporary folder.
        copy.mkdir()
        item.out.mkdir(parents=True, exist_ok=True)
        own = self.scratch / str(g)
        own.mkdir()
        # The worker's own scratch, out of reach of the other workers and of every child.
        (own / "scratch").mkdir(mode=0o700)
        # Its group's temporary folder in the job's, where each of its children gets one of its own:
        # what one group's code does to its temporary folder reaches no other group. The job's
        # environment, beside them, is read-only for the worker and its children.
        # Its children's folders there cannot be listed (nor can the groups' in the job's), so
        # that a child cannot learn another's name (each drawn at random) to change it.
        group_tmp = self._temporary_folder(g)
        _fresh_folder(group_tmp, run.log)
        group_tmp.chmod(_UNLISTED)
        # (and its own output file, which the runner makes before the worker starts, for code that
        # opens /dev/stdout anew)
        writable = [str(copy), str(item.out), str(own), str(group_tmp), str(self.scratch / f"{g}.out")]
        if os.environ.get(_UNCHANGED_RUNS_VARIABLE):
            # The job's kept runs of the unchanged code, which every group of validation reads
            # and adds to (its children cannot: each writes only in its own places).
            writable.append(os.environ[_UNCHANGED_RUNS_VARIABLE])
        count = self._collect_count is not None and "collect" in item.steps
        request = {
            "sys_path": list(sys.path),
            "tempdir": str(group_tmp),
            "config": {k: getattr(run.cfg, k) for k in _WORKER_CONFIG_KEYS},
            "repo": str(run.repo), "pristine": str(run._require_pristine()), "copy": str(copy),
            "pristine_mode": run._manifest[""][1] if run._manifest else None,
            "metadata": str(run.metadata),
            "steps": list(item.steps), "out": str(item.out), "kw": item.kw,
            "log": str(own / "log"), "failure": str(own / "failure"), "output": str(self.scratch / f"{g}.out"),
            # The worker may relay what is left of the job's customer text; what the runner
            # passes on of its output is charged again here (_echo).
            "relay_budget": jobs._relay_budget(),
            "failure_budget": self._failure_shares[g] if self._failure_shares else 0,
            "collect_budget": count,
        }
        environ = {k: v for k, v in os.environ.items() if k not in _WORKER_HIDDEN_VARIABLES}
        environ.pop(_SLOTS_VARIABLE, None)
        environ[_SCRATCH_VARIABLE] = str(own / "scratch")
        for name in _TEMP_VARIABLES:
            environ[name] = str(group_tmp)
        if self.timed:
            environ[_SLOTS_VARIABLE] = str(self.scratch / "slots")
        request["environ"] = environ
        env = {k: v for k, v in environ.items() if k in _WORKER_ENV_NAMES or k.startswith(_WORKER_ENV_PREFIXES)}
        command = {"argv": [sys.executable, "-u", "-c", _WORKER_PROGRAM], "env": env,
                   "input": json.dumps(request).encode("utf-8", "surrogateescape"),
                   "output": str(self.scratch / f"{g}.out")}
        if count:
            command["pass_fd"] = self._collect_count  # the job's budget for recordings, which the group draws from
        if jobs._mount_view() == "off":
            command["writable"] = writable  # sandboxed before it starts
        else:
            # The worker puts itself in the sandbox, its read-only view included, as its first
            # act, before it reads a secret: its memory stays in the runner's namespace, out of
            # reach of the processes of the runner's user there (see _sandbox_self). Its children
            # keep that view (under Landlock they may not mount).
            # Its private /tmp and /dev/shm (shared by its children) are folders on disk the
            # runner makes beside its own, where it may write only through /tmp and /dev/shm.
            private = self._private_places(g)
            private.mkdir(mode=0o700)
            for name in ("tmp", "shm"):
                (private / name).mkdir()
                (private / name).chmod(0o1777)
            package = os.path.dirname(os.path.abspath(__import__("velmora_saas").__file__))
            command["argv"].append(json.dumps({"package": package, "writable": writable, "private": str(private)}))
        return command

    def _private_places(self, g: int) -> Path:
        return self.scratch / f"{g}.private"

    def _temporary_folder(self, g: int) -> Path:
        import secrets
        import tempfile

        if g not in self._group_tmp:
            self._group_tmp[g] = Path(tempfile.gettempdir()) / f"group-{g}-{secrets.token_hex(16)}"
        return self._group_tmp[g]

    # -- as groups end ----------------------------------------------------------------------------

    def _on_exit(self, g: int, returncode, start_error, memory_mb: int = 0) -> None:
        from tools.local import jobs

        self.job.end_strays()
        # The worker's children could take the rights off the worker's folder (any of the
        # workers' folders, without the read-only view) and the group's output, and off the
        # job's folders on the way to them (the results, the temporary folder): the runner's
        # user owns them, and takes its rights back before it reads them, the job's own places
        # first.
        for error in jobs._take_back_places():
            self.job.log(f"{self.work[g].label}: the mode of {jobs._escape(os.fsdecode(error.filename))} "
                         f"could not be given back: {error.strerror}")
        for folder in (self.scratch, self.work[g].out):
            for error in jobs._give_back_rights(folder, below=True):
                self.job.log(f"{self.work[g].label}: the rights on {jobs._escape(os.fsdecode(error.filename))} "
                             f"could not be given back: {error.strerror}")
        _remove_tree(self._private_places(g), self.job.log)  # what the worker and its children left in /tmp and /dev/shm
        _remove_tree(self._temporary_folder(g), self.job.log)  # and in their temporary folders
        if returncode != 0:
            self._name_the_repository(g)  # a killed worker had no time to do it
        copy = _copy_name(self.job.repo, g)
        if copy.is_dir():
            # What customer code changed in the group's checkout, noted as the runner notes
            # the changes in its own working tree.
            try:
                self.changed[g] = _sync_tree(self.job._require_pristine(), copy, {})
            except (OSError, PipelineError) as e:
                self.changed[g] = []
                self.job.log(f"{self.work[g].label}: its checkout could not be compared with the pristine copy: {e}")
        _remove_tree(copy, self.job.log)
        self.ended[g] = (returncode, start_error)
        self.memory_stops[g] = memory_mb
        while self.relayed in self.ended:
            self._relay(self.relayed)
            self.relayed += 1

    def _name_the_repository(self, g: int) -> None:
        """What group ``g`` wrote names the repository again, not the group's copy."""
        try:
            _RootSwap(str(_copy_name(self.job.repo, g)), str(self.job.repo)).tree(self.work[g].out)
        except OSError:
            pass

    def _relay(self, g: int) -> None:
        """Group ``g``'s printed output and log lines, in the order they were written."""
        run, item = self.job, self.work[g]
        swap = _RootSwap(str(_copy_name(run.repo, g)), str(run.repo))
        run.log(item.heading)
        self._in_line = self._framed = self._line_shown = False
        self._left_out = 0
        self._held, self._held_dropped = b"", 0
        entries = []
        # The worker could write or replace its log, its output file and its failure record:
        # none is waited for, followed as a link or read without bound.
        log = self._open_worker_file(g, self.scratch / str(g) / "log", "log")
        if log is not None:
            with log:
                size = 0
                while True:
                    line = log.readline(_READ_BACK_CAP + 1 - size)
                    size += len(line)
                    if not line or size > _READ_BACK_CAP:
                        if line:
                            run.log(f"{item.label}: its log holds more than {_READ_BACK_CAP} bytes: the rest is left out")
                        break
                    try:
                        offset, msg = json.loads(line)
                    except (ValueError, TypeError):
                        break  # the last line of a worker that was killed while writing it
                    entries.append((offset, msg))
        out = self._open_worker_file(g, self.scratch / f"{g}.out", "output")
        pos = 0
        try:
            for offset, msg in entries:
                if out is not None and isinstance(offset, int) and offset > pos:
                    self._echo(out, offset - pos, swap)
                    pos = offset
                run.log_fn(swap.text(str(msg)))
            if out is not None:
                self._echo(out, -1, swap)
            self._report_left_out(swap)
        finally:
            if out is not None:
                out.close()
        run._note_changes(self.changed.get(g, []))
        returncode, start_error = self.ended[g]
        if start_error is None and returncode == 0:
            return
        record = None
        failure = self.scratch / str(g) / "failure"
        try:
            record = _read_json_back(failure)
        except FileNotFoundError:
            pass
        except OSError as e:
            run.log(f"{item.label}: its failure record could not be read: {e}")
        except ValueError:
            pass
        if start_error is not None:
            message = f"the worker could not start: {start_error}"
        elif self.memory_stops.get(g):
            message = (f"the worker was stopped at its memory bound of {self.memory_stops[g]} MB "
                       f"(VELMORA_RUNNER_CHILD_MEMORY_MB)")
        elif isinstance(record, dict):
            message = swap.text(f"{record.get('type')}: {record.get('message')}")
        elif returncode < 0:
            import signal

            try:
                name = signal.Signals(-returncode).name
            except ValueError:
                name = f"signal {-returncode}"
            message = f"the worker was killed by {name}"
        else:
            message = f"the worker ended with exit status {returncode}"
        from tools.local import jobs

        # The message may quote a customer's file name: one line, escaped, at most about 1 KiB
        # of it (the job's error keeps it whole).
        run.log(f"{item.label} failed: {jobs._escape(message, jobs._QUOTED)}")
        if isinstance(record, dict) and isinstance(record.get("traceback"), str):
            record["traceback"] = swap.text(record["traceback"])
        self.failures.append((item, message, record))

    def _open_worker_file(self, g: int, path: Path, what: str):
        """A worker's file opened for reading (see ``_open_back``); None when there is none
        or it is refused, which the log says."""
        try:
            return _open_back(path)[0]
        except FileNotFoundError:
            return None
        except OSError as e:
            self.job.log(f"{self.work[g].label}: its {what} could not be read: {e}")
            return None

    def _echo(self, out, size: int, swap: _RootSwap) -> None:
        """Copies ``size`` bytes (all that is left when negative) of a worker's output to standard output."""
        pending = b""
        while size != 0:
            chunk = out.read(_RELAY_CHUNK if size < 0 else min(size, _RELAY_CHUNK))
            if not chunk:
                break
            if size > 0:
                size -= len(chunk)
            data = pending + chunk
            # Whole lines only, so that no root is cut between two chunks.
            cut = data.rfind(b"\n") + 1
            if cut == 0 and len(data) > _RELAY_CHUNK:
                cut = len(data)
            pending = data[cut:]
            if cut:
                self._pass_on(data[:cut], swap)
        if pending:
            self._pass_on(pending, swap)
        sys.stdout.flush()

    def _pass_on(self, data: bytes, swap: _RootSwap) -> None:
        """Writes a piece of a worker's output: its own lines as they are, and the customer text it
        relayed (its framed lines) as far as the job's budget, charged in this process, lets it."""
        from tools.local import jobs

        shown = []
        left = None
        start = 0
        while start < len(data):
            end = data.find(b"\n", start)
            end = len(data) if end < 0 else end + 1
            piece = data[start:end]
            start = end
            ends = piece.endswith(b"\n")
            at_start = not self._in_line
            if at_start:
                self._framed = piece.startswith(jobs._RELAY_FRAME)
                self._line_shown = False
                if not self._framed:
                    if self._held:
                        shown.append(self._held)
                        self._held = b""
                    said = _DROPPED_LINE.search(piece) if ends else None
                    if said:
                        self._held, self._held_dropped = piece, int(said.group(1))
                        continue
            if self._framed:
                if left is None:
                    left = jobs._relay_budget()
                size = len(piece) - (len(jobs._RELAY_FRAME) if at_start else 0)
                if not self._left_out and size <= left:
                    left -= size
                    self._line_shown = True
                    if self._held:
                        shown.append(self._held)
                        self._held = b""
                else:
                    # Once anything is left out, nothing more is shown (a line cut short is ended),
                    # nor the line that announced it.
                    if self._held:
                        self._left_out += self._held_dropped
                        self._held = b""
                    self._left_out += size
                    left = 0
                    piece = b"\n" if ends and self._line_shown else b""
            self._in_line = not ends
            if piece:
                shown.append(piece)
        if left is not None:
            jobs._relay_budget(left)
        if shown:
            sys.stdout.write(swap.bytes(b"".join(shown)).decode("utf-8", "replace"))

    def _report_left_out(self, swap: _RootSwap) -> None:
        """The one line for what the budget left out of a group's relayed customer text."""
        if self._held:
            sys.stdout.write(swap.bytes(self._held).decode("utf-8", "replace"))
            self._held = b""
        if self._left_out:
            from tools.local import jobs

            sys.stdout.write(jobs._left_out_line("a group's output", self._left_out) + "\n")
            sys.stdout.flush()

    def _error(self, item: _Group, message: str, record) -> BaseException:
        """The error that fails the step: the worker's own LLM provider error, else a pipeline error."""
        cause = _WorkerFailure(record["traceback"]) if isinstance(record, dict) and record.get("traceback") else None
        error = None
        if isinstance(record, dict) and record.get("provider_error"):
            try:
                from tools.LLM.errors import LLMProviderError

                error = LLMProviderError(record.get("category"), record.get("provider_message"))
            except ImportError:
                error = None
        if error is None:
            error = PipelineError(f"{item.label} failed: {message}")
        error.__cause__ = cause
        return error


def _copy_for_group(pristine: Path, repo: Path, copy: Path) -> None:
    """A group's own checkout (in the folder the runner made for it): the pristine copy, as
    the runner's working tree is reset to it before every group, with a git folder of its own. The copy shares no file with the
    runner's clone (customer code runs in the copy, and a write through a hard link would
    reach the clone): git's small files are copied, and its objects are borrowed from the
    clone's object store through git's alternates, which git only reads."""
    shutil.copytree(pristine, copy, symlinks=True, dirs_exist_ok=True)
    git = repo / ".git"
    if not git.is_dir() or git.is_symlink():
        return
    objects = (git / "objects").resolve()
    borrow = objects.is_dir() and not any(c in str(objects) for c in "\n\r\"")
    shutil.copytree(git, copy / ".git", symlinks=True,
                    ignore=(lambda folder, names: ["objects"] if Path(folder) == git else []) if borrow else None)
    if borrow:
        info = copy / ".git" / "objects" / "info"
        info.mkdir(parents=True)
        (copy / ".git" / "objects" / "pack").mkdir()
        (info / "alternates").write_text(str(objects) + "\n", encoding="utf-8", errors="surrogateescape")


def _own_again(copy: Path, pristine: Path, pristine_mode, log: Callable[[str], Any], below: bool = False) -> None:
    """A group's checkout gets its owner's rights back, and the pristine copy the mode it was
    made with, where customer code took them off (with ``below``, every folder and file in
    both too); what cannot be given back is named."""
    from tools.local import jobs

    for place in (copy, pristine) if below else (copy,):
        for error in jobs._give_back_rights(place, below=below):
            log(f"The rights on {jobs._escape(os.fsdecode(error.filename))} could not be given back: "
                f"{error.strerror}")
    try:
        # Through a descriptor of the folder itself (no link followed at its name): nothing put at
        # the name since is changed.
        fd = os.open(pristine, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            st = os.fstat(fd)
            if pristine_mode is not None and stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) != pristine_mode:
                try:
                    os.chmod(f"/proc/self/fd/{fd}", pristine_mode)
                except FileNotFoundError:  # no /proc: at its name, a folder a moment ago
                    os.chmod(pristine, pristine_mode)
        finally:
            os.close(fd)
    except OSError as e:
        log(f"The mode of {jobs._escape(os.fsdecode(pristine))} could not be given back: {e.strerror}")


def _worker_main(request: dict) -> int:
    """A worker process: one group of work through the in-process executor,
    on a copy of the repository; 1 when the group failed."""
    import traceback

    # The request was the whole of standard input; the group's own code meets an empty one.
    fd = os.open(os.devnull, os.O_RDONLY)
    os.dup2(fd, 0)
    os.close(fd)
    import tempfile

    from tools.local import jobs

    # Every child of a worker is started through the package's process runner: anything
    # else re-parented to it is a stray of customer code.
    jobs._claim_children()
    jobs._relay_budget(request.get("relay_budget", 0))
    jobs._failure_budget(request.get("failure_budget", 0))
    if request.get("collect_budget"):
        jobs._collect_budget_share(_PASSED_FD)  # the job's one count, shared
    else:
        jobs._collect_budget(0)
    # What System V IPC objects its children leave where they share the runner's IPC namespace
    # are the runner's to remove, once no worker runs.
    jobs._ipc_left_to_runner()
    tempfile.tempdir = request.get("tempdir")  # its group's temporary folder
    repo, copy, out = Path(request["repo"]), Path(request["copy"]), Path(request["out"])
    # The worker's places that its children could take the rights off, each given back the mode it
    # had after each child: its own folder (that of its scratch) among them.
    jobs._own_place(repo.parent.parent, parents=True)  # the work folder and the folders on its way
    # Its output file, which they may write, too (and its group's checkout, once copied).
    # The job's folders on the way to its output and to its temporary folder, which children of
    # any group could take the rights off without the read-only view, too.
    # A child of another group may hold their rights off as the worker starts: each gets its owner's
    # rights back first (outermost first), so that it can be noted at all.
    # The job's temporary folder and the group's are unlisted (_UNLISTED) on purpose, which is what
    # keeps a child from finding its neighbours' folders there: they get that mode back, not
    # their listing right.
    temporary = {os.path.dirname(tempfile.gettempdir()), tempfile.gettempdir()}
    for place in (repo.parent, out.parent.parent, out.parent, os.path.dirname(tempfile.gettempdir()),
                  tempfile.gettempdir(), out, os.path.dirname(os.environ.get(_SCRATCH_VARIABLE, "")),
                  request.get("output", "")):
        if place:
            try:
                mode = stat.S_IMODE(os.stat(place).st_mode)
            except OSError:
                mode = None
            if mode is not None and place in temporary and not mode & stat.S_IRUSR:
                if mode & _UNLISTED != _UNLISTED:
                    # A child took its passing rights off too (without the read-only view: in the
                    # view the folder is read-only, and what cannot change there stays as noted).
                    with contextlib.suppress(OSError):
                        os.chmod(place, _UNLISTED)
            else:
                jobs._give_back_rights(place)
            jobs._own_place(place)
    into_copy, back = _RootSwap(str(repo), str(copy)), _RootSwap(str(copy), str(repo))
    with open(request["log"], "w", encoding="utf-8") as log_file:

        def log_fn(msg):
            # Each job log line is kept with its place in the printed output.
            sys.stdout.flush()
            log_file.write(json.dumps([os.fstat(1).st_size, msg]) + "\n")
            log_file.flush()

        try:
            from tools.local import jobs

            # The checkouts and the pristine copy have names beside the repository that a child
            # of another group (without the read-only view) can guess and take the rights off:
            # the runner's user owns them, and gives the copy its rights and the pristine copy
            # its mode back before copying.
            # Taken off again while it copies, once more, every folder and file of both.
            _own_again(copy, Path(request["pristine"]), request.get("pristine_mode"), log_fn)
            try:
                _copy_for_group(Path(request["pristine"]), repo, copy)
            except PermissionError:
                _own_again(copy, Path(request["pristine"]), request.get("pristine_mode"), log_fn, below=True)
                for entry in os.listdir(copy):  # (the folder itself is one of the worker's places)
                    _remove_tree(copy / entry, log_fn)
                _copy_for_group(Path(request["pristine"]), repo, copy)
            jobs._own_place(copy)
            run_orchestrator = jobs._run_orchestrator_local

            def in_copy(**kw):
                # What the executor seeded from earlier groups names the copy from now on.
                into_copy.tree(Path(kw["out_dir"]))
                return run_orchestrator(**kw)

            jobs._run_orchestrator_local = in_copy
            config = PipelineConfig(github_repo_url="", image_dir=str(repo.parent), **request["config"])
            run = _Run(config, log_fn)
            run.repo, run.metadata = copy, Path(request["metadata"])
            try:
                run._executor(list(request["steps"]), out, **into_copy.value(request["kw"]))
            finally:
                run.end_strays()
                back.tree(out)
        except BaseException as e:
            record = {"type": f"{type(e).__module__}.{type(e).__qualname__}", "message": str(e),
                      "traceback": "".join(traceback.format_exception(type(e), e, e.__traceback__))}
            try:
                from tools.LLM.errors import LLMProviderError

                if isinstance(e, LLMProviderError):
                    record.update(provider_error=True, category=e.category, provider_message=e.message)
            except ImportError:
                pass
            _write_json(Path(request["failure"]), json.loads(json.dumps(record, default=str)))
            traceback.print_exc()
            return 1
    return 0


# ---- the splice ----------------------------------------------------------------------------


def _indent_of(line: str) -> str:
    return line[: len(line) - len(line.lstrip(" \t"))]


_BOM = b"\xef\xbb\xbf"
_ASCII_PROBE = "\r\n\t #\"'()=:abcXYZ019"


def _source_encoding(data: bytes) -> str:
    """The codec the interpreter reads source bytes with, as written back:
    "utf-8" for a UTF-8 file (byte-order mark or not). Only codecs that keep
    ASCII as it is qualify, since only the rewritten lines are re-encoded."""
    nl = data.find(b"\n")
    nl = data.find(b"\n", nl + 1) if nl >= 0 else -1
    head = data if nl < 0 else data[:nl + 1]
    if b"coding" not in head:
        return "utf-8"
    try:
        name = tokenize.detect_encoding(io.BytesIO(head).readline)[0]
        if name == "utf-8-sig":
            return "utf-8"
        if name != "utf-8" and _ASCII_PROBE.encode(name) != _ASCII_PROBE.encode("ascii"):
            raise ValueError(f"the encoding {name} does not keep ASCII text as it is")
    except (SyntaxError, LookupError, ValueError) as e:
        raise ValueError(f"its file's encoding cannot be written: {e}") from None
    return name


def _split_lines(code: list) -> list:
    """Code lines split at every line end inside a line ("\\r\\n", "\\r",
    "\\n"), by the function validation splits an answer with (an empty line
    stays one): what was validated is what is written."""
    from tools.testing import validate
    return validate._split_code_lines(code)


def _splice(data: bytes, start: int, end: int, orig_code: list, code: list) -> bytes:
    """Replace lines ``start``..``end`` (1-based, inclusive) of a source file by
    ``code``, re-indented to the original's first line and written with the
    file's own line ending and in its own encoding; every other byte stays as
    it was. A rewrite the file's encoding cannot hold raises ValueError."""
    encoding = _source_encoding(data)
    # UTF-8 files take any bytes back as they came; another codec must hold the new text.
    errors = "surrogateescape" if encoding == "utf-8" else "strict"
    bom = _BOM if data.startswith(_BOM) else b""
    body = data[len(bom):]
    pieces = _LINE_END.split(body)
    ends = _LINE_END.findall(body)
    ends.append(b"")
    if pieces and pieces[-1] == b"" and len(pieces) > 1:
        pieces.pop()
        ends.pop()
    if start < 1 or end < start or end > len(pieces):
        raise ValueError(f"line range {start}-{end} outside the file")
    newline = next((e for e in ends if e), b"\n")
    old_indent = _indent_of(pieces[start - 1].decode(encoding, "surrogateescape"))
    code_lines = _split_lines(code)
    firsts = [ln for ln in code_lines if ln.strip()]
    new_indent = _indent_of(firsts[0]) if firsts else ""
    reindented = []
    for ln in code_lines:
        if not ln.strip():
            reindented.append("")
        elif ln.startswith(new_indent):
            reindented.append(old_indent + ln[len(new_indent):])
        else:
            reindented.append(old_indent + ln.lstrip(" \t"))
    # Blank lines that closed the original range stay when the rewrite has none.
    trailing = 0
    for ln in reversed(pieces[start - 1:end]):
        if ln.decode(encoding, "surrogateescape").strip():
            break
        trailing += 1
    while reindented and not reindented[-1].strip():
        reindented.pop()
    reindented.extend([""] * trailing)
    try:
        encoded = [ln.encode(encoding, errors) for ln in reindented]
    except UnicodeEncodeError as e:
        raise ValueError(f"the rewrite cannot be written in its file's encoding {encoding}: {e}") from None
    last_end = ends[end - 1]
    out_lines = [ln + newline for ln in encoded]
    if out_lines and not last_end:
        out_lines[-1] = encoded[-1]
    before = b"".join(p + e for p, e in zip(pieces[: start - 1], ends[: start - 1]))
    after = b"".join(p + e for p, e in zip(pieces[end:], ends[end:]))
    out = bom + before + b"".join(out_lines) + after
    if start <= 2 and _source_encoding(out) != encoding:
        raise ValueError("the rewrite changes its file's coding declaration")
    return out


# ---- entry point ----------------------------------------------------------------------------


_TEMP_VARIABLES = ("TMPDIR", "TEMP", "TMP")
# The job's virtual environment for the customer's dependencies (made by the
# language adapter on the first install; its interpreter then runs the job's
# children).
_JOB_ENV_VARIABLE = "VELMORA_JOB_ENV"
# The runner's own scratch folder (validation's backups, attempt documents, the
# folders its children's output comes back in), which no customer child may write:
# ``<job>/scratch`` for the runner, a folder of its own for each worker.
_SCRATCH_VARIABLE = "VELMORA_RUNNER_SCRATCH"
# The place of the unchanged code's further runs of the entry scripts, kept for the whole job's
# validation (see _Run._unchanged_runs_kept); read by tools.testing.validate.
_UNCHANGED_RUNS_VARIABLE = "VELMORA_UNCHANGED_RUNS"


def _fresh_folder(path: Path, log: Callable[[str], Any]) -> None:
    """An empty folder at ``path``, whatever an earlier run left there (see _clear_place)."""
    _clear_place(path, log)
    path.mkdir(parents=True)


# The mode of the job's temporary folder and its groups': its owner, the runner's user (and so
# every customer child, which holds no capability), may pass and make entries there but not
# list them.
_UNLISTED = 0o300


@contextlib.contextmanager
def _job_scope(job_dir: Path, log: Callable[[str], Any]):
    """For the length of a job, the temporary folder of the runner is ``<job>/tmp``,
    where each child that runs customer code gets one of its own (made and removed by the
    process runner), and the job's environment lives inside it, written by pip's child
    alone; the runner's own scratch is ``<job>/scratch``, beyond every child's reach: a
    run that is killed leaves its files there, and the next run of the same job
    starts by clearing them."""
    from tools.local import jobs

    tmp, scratch = job_dir / "tmp", job_dir / "scratch"
    for left in job_dir.glob(_LEFT_ASIDE + "*"):
        _remove_tree(left, log)  # what an earlier run could not remove
    _fresh_folder(tmp, log)
    tmp.chmod(_UNLISTED)
    _fresh_folder(scratch, log)
    scratch.chmod(0o700)
    # Customer code may take the rights off them: given back after each child and before each step.
    places = (job_dir, tmp, scratch)
    for place in places:
        jobs._own_place(place)
    names = _TEMP_VARIABLES + (_JOB_ENV_VARIABLE, _SCRATCH_VARIABLE)
    saved = {name: os.environ.get(name) for name in names}
    saved_tempdir = tempfile.tempdir
    for name in _TEMP_VARIABLES:
        os.environ[name] = str(tmp)
    os.environ[_JOB_ENV_VARIABLE] = str(tmp / "job-env")
    os.environ[_SCRATCH_VARIABLE] = str(scratch)
    tempfile.tempdir = str(tmp)
    try:
        yield
    finally:
        tempfile.tempdir = saved_tempdir
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        try:
            results = [job_dir / "results" / name for name in os.listdir(job_dir / "results")]
        except OSError:
            results = []
        for place in places + (job_dir / "repo", job_dir / "pristine", job_dir / "results", *results):
            jobs._own_place(place, own=False)
        _remove_tree(tmp, log)
        _remove_tree(scratch, log)


def run_steps(config: PipelineConfig, steps, log_fn: Callable[[str], Any] = print) -> dict:
    """Run the named steps in order for one job; returns ``results_dir`` and ``target_fns``."""
    steps = list(steps)
    unknown = [s for s in steps if s not in STEP_NAMES]
    if unknown:
        raise ValueError(f"Unknown step(s) {unknown!r}. Allowed: {', '.join(STEP_NAMES)}")
    # The objective chooses how rewrites are judged: one the rewrite does not know would run as
    # "loc" while the run summary names it.
    if not isinstance(config.objective, str) or config.objective not in OBJECTIVES:
        raise ValueError(f"job field 'objective' must be 'loc' or 'speed', got {config.objective!r}")
    run = _Run(config, log_fn)
    run.workers = _worker_count()  # a wrong setting stops the job before any work
    actions = {"clone": run.clone, "metadata": run.metadata_step, "execute1": run.execute1,
               "build_tests": run.build_tests, "execute2": run.execute2, "rebuild": run.rebuild}
    run.own_folders()
    with _job_scope(run.image_dir, run.log):
        from tools.local import jobs

        jobs._relay_budget(jobs._RELAY_JOB_BUDGET)  # the job's customer text in the log, whatever earlier jobs relayed
        jobs._failure_budget(jobs._FAILURE_JOB_BUDGET)  # the failure text the job keeps, likewise
        jobs._collect_budget(jobs._COLLECT_JOB_BUDGET)  # and what its collection's recordings take
        run.log(f"Job {config.job_id}: steps {', '.join(steps)}")
        for step in steps:
            run.log(f"Step {step}")
            try:
                actions[step]()
            finally:
                run.end_strays()
                run.own_folders()
        run.log("Done")
        return {"results_dir": str(run.results), "target_fns": run.target_fns}

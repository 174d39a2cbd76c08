"""The road of one job: clone, metadata, collection, tests, rewrites, rebuild.

The runner agent builds a ``PipelineConfig`` from the job record and calls
``run_steps(config, steps, log_fn=...)``. Every step works inside the job
folder ``config.image_dir``:

    repo/                          the repository, removed and cloned anew; customer code runs here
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

import dataclasses
import datetime
import json
import os
import re
import shutil
import stat
import sys
import threading
from pathlib import Path
from typing import Any, Callable, Optional

STEP_NAMES = ("clone", "metadata", "execute1", "build_tests", "execute2", "rebuild")

_PACKAGE_DIR = Path(__file__).resolve().parent
_BUILTIN_METHODS = _PACKAGE_DIR / "builtin_methods.txt"
_PROXY_PREFIX = "[proxyrelay] "
_URL_SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")
_FILE_OPTIONS = ("-r", "-c", "-e", "--requirement", "--constraint", "--editable")
_LINE_END = re.compile(r"\r\n|\r|\n")
_FOLD_AFTER = 3  # more per-item lines of one kind than this become one line, the items going to run_summary.json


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


def _read_json(path: Path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def _write_json(path: Path, value) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(json.dumps(value, indent=2, ensure_ascii=False), encoding="utf-8")
    os.replace(tmp, path)


def _last_line(message: str) -> str:
    lines = [ln for ln in str(message).splitlines() if ln.strip()]
    return lines[-1].strip() if lines else ""


def _make_writable_dir(path: Path) -> None:
    """Customer code may have taken away the owner's rights on a folder of the working tree."""
    mode = stat.S_IMODE(os.lstat(path).st_mode)
    if mode & 0o700 != 0o700:
        os.chmod(path, mode | 0o700)


def _remove(path: Path) -> None:
    """Remove a file, link or folder of the working tree, whatever rights customer code left on it."""
    if path.is_symlink() or not path.is_dir():
        os.unlink(path)
        return

    def retry(func, name, _exc):
        parent = Path(name).parent
        _make_writable_dir(parent)
        if Path(name).is_dir() and not Path(name).is_symlink():
            _make_writable_dir(Path(name))
        func(name)

    _make_writable_dir(path)
    shutil.rmtree(path, onerror=retry)


def _copy_pristine(repo: Path, dest: Path) -> None:
    """Copy the freshly cloned ``repo`` (without git's folders) to ``dest``."""
    if dest.exists() or dest.is_symlink():
        _remove(dest)
    shutil.copytree(repo, dest, symlinks=True, ignore=shutil.ignore_patterns(".git"))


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


# ---- the run ---------------------------------------------------------------------------


class _Run:
    def __init__(self, config: PipelineConfig, log_fn: Callable[[str], Any]):
        self.cfg = config
        self.log_fn = log_fn
        self.image_dir = Path(config.image_dir)
        self.repo = (self.image_dir / "repo").resolve()
        self.metadata = (self.image_dir / "repo_metadata").resolve()
        self.pristine = (self.image_dir / "pristine").resolve()
        self._synced: dict = {}  # working-tree file -> its state when it last matched the pristine copy
        self.results_dir: Optional[Path] = None
        self.target_fns: Optional[list] = None
        self.collected = False
        self.summary: dict = {}
        self.runtime_class: dict = {}  # module-form target -> class seen at run time
        self.execute2_groups: list = []
        self.notes: dict = {}  # lists of items for run_summary.json, gathered by any step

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
            self.results_dir = _new_results_dir(self.image_dir / "results")
            self.log(f"Results folder: {self.results_dir}")
        return self.results_dir

    # -- executor ------------------------------------------------------------------------

    def _executor(self, steps: list, out_dir: Path, **kw) -> None:
        from tools.local import jobs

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

    # -- steps -------------------------------------------------------------------------------

    def clone(self) -> None:
        from tools.repofetch import git_clone

        if self.repo.exists() or self.repo.is_symlink():
            shutil.rmtree(self.repo) if self.repo.is_dir() and not self.repo.is_symlink() else self.repo.unlink()
        self.image_dir.mkdir(parents=True, exist_ok=True)
        self.log(f"Cloning {self.cfg.github_repo_url} (branch {self.cfg.branch or 'default'})")
        git_clone(self.cfg.github_repo_url, str(self.repo), token=self.cfg.github_token or None,
                  branch=self.cfg.branch or None)
        self.log(f"Cloned into {self.repo}")
        self._take_pristine()

    # pristine copy -----------------------------------------------------------------------------

    def _take_pristine(self) -> None:
        _copy_pristine(self.repo, self.pristine)
        self._synced = {}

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
        changed = [c for c in changed if "__pycache__" not in c.split("/") and not c.endswith(".pyc")]
        if changed:
            seen = self.notes.setdefault("changed_by_customer_code", [])
            seen.extend(c for c in changed if c not in seen)
            shown = ", ".join(changed[:5]) + (f" and {len(changed) - 5} more" if len(changed) > 5 else "")
            self.log(f"Working tree reset to the pristine copy; customer code had changed {shown}")

    def metadata_step(self) -> None:
        from tools.languages import get_adapter

        if not self.repo.is_dir():
            raise PipelineError(f"no repository at {self.repo}: run the clone step first")
        if not self.pristine.is_dir():
            # The clone step ran in an earlier call: no customer code has run since it.
            self._take_pristine()
        if self.metadata.exists():
            shutil.rmtree(self.metadata)
        self.metadata.mkdir(parents=True)
        adapter = get_adapter("python")
        self.log(f"Extracting metadata into {self.metadata}")
        adapter.discover_functions(self.repo, self.metadata, str(_BUILTIN_METHODS))
        adapter.generate_directory_summary(self.metadata)
        adapter.generate_launchscan_summary(self.metadata, self.repo)
        self.log("Metadata and summaries written")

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

        adapter = get_adapter("python")
        ids = {}
        for s in scripts:
            name = Path(s).name
            if name.startswith("test_") or name.endswith("_test.py"):
                found = adapter.discover_pytest_ids(Path(s))
                if found:
                    ids[s] = list(found)
        return ids

    def _packages(self) -> list:
        from tools.requirements.reqsniff import build_requirements

        packages = []
        for entry in build_requirements(self.repo):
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

    # module-form names ------------------------------------------------------------------------

    def _module_doc(self, parts: list):
        """Longest prefix of ``parts`` (leaving the function) with a metadata document."""
        for i in range(len(parts) - 1, 0, -1):
            doc = self.metadata.joinpath(*parts[:i - 1], parts[i - 1] + ".json")
            if doc.is_file() and _within(doc.resolve(), self.metadata):
                return i, doc
        return None, None

    def _module_form(self, fq: str) -> Optional[str]:
        if not isinstance(fq, str):
            return None
        parts = fq.split(".")
        if len(parts) < 2 or any(not p or "/" in p or "\\" in p or p in (".", "..") for p in parts):
            return None
        i, doc = self._module_doc(parts)
        if doc is None:
            return None
        func = parts[-1]
        try:
            data = _read_json(doc)
        except (OSError, ValueError):
            return None
        functions = data.get("functions") if isinstance(data, dict) else None
        if not isinstance(functions, list):
            return None
        if not any(isinstance(f, dict) and f.get("name") == func for f in functions):
            return None
        name = ".".join(parts[:i]) + "." + func
        if len(parts) - i >= 2 and parts[-2] != "type":
            self.runtime_class.setdefault(name, parts[-2])
        return name

    def _targets(self, names) -> list:
        out, dropped = [], []
        for fq in names or []:
            name = self._module_form(fq)
            if name is None:
                dropped.append({"name": fq if isinstance(fq, str) else repr(fq),
                                "reason": "no function of that name in the metadata"})
            elif name not in out:
                out.append(name)
        self._log_items("dropped_targets", dropped,
                        lambda d: f"Target {d['name']!r} dropped: {d['reason']}",
                        lambda n: f"{n} targets dropped: no function of that name in the metadata")
        return out

    # execute1 ----------------------------------------------------------------------------------

    def execute1(self) -> None:
        from tools.testing.collect import get_functions_with_test_data, merge_collect_results

        if not self.metadata.is_dir():
            raise PipelineError("no metadata tree: run the metadata step first")
        cfg = self.cfg
        results = self.results
        scripts = self._entry_scripts()
        self.log(f"{len(scripts)} entry script(s)")
        pytest_ids = self._pytest_ids(scripts)
        packages = self._packages()
        job_targets = self._targets(cfg.target_functions) if cfg.target_functions else None
        groups = _chunks(scripts, cfg.entry_script_groups) if scripts else []
        group_dirs = []
        for g, chunk in enumerate(groups):
            out = results / f"execute1_group_{g}"
            group_dirs.append(out)
            self.log(f"Collection group {g + 1}/{len(groups)}: {len(chunk)} entry script(s)")
            self._reset_repo()
            self._executor(["collect"], out, execute_clients=list(chunk),
                           target_functions=list(job_targets) if job_targets is not None else None,
                           pytest_test_ids={k: v for k, v in pytest_ids.items() if k in chunk} or None,
                           packages=packages if g == 0 else None)
        merged = merge_collect_results(group_dirs, log_fn=self.log_fn)
        merged_path = results / "collect_run" / "io_results" / "results.json"
        merged_path.parent.mkdir(parents=True, exist_ok=True)
        merged_path.write_text(merged, encoding="utf-8")

        errors = {}
        for d in group_dirs:
            path = d / "io_results" / "collect_errors.json"
            if path.is_file():
                try:
                    errors.update(_read_json(path))
                except (OSError, ValueError) as e:
                    self.log(f"Could not read {path}: {e}")
        failed = [s for s in scripts if s in errors]
        succeeded = [s for s in scripts if s not in errors]
        failures = [{"script": _rel(Path(s), self.repo), "error": _last_line(errors[s])} for s in failed]
        self.notes.pop("collection_failures", None)
        self._log_items("collection_failures", failures,
                        lambda f: f"Entry script {f['script']} failed: {f['error']}",
                        lambda n: f"{n} of {len(scripts)} entry scripts failed, the first "
                                  f"{failures[0]['script']}: {failures[0]['error']}")
        recorded = json.loads(merged)
        if scripts and not recorded and failed:
            names = ", ".join(_rel(Path(s), self.repo) for s in failed)
            raise PipelineError(f"every entry script failed and nothing was recorded: {names}")

        if job_targets is not None:
            targets = job_targets
        else:
            targets = self._targets(get_functions_with_test_data(merged_path, filter_none_returns=True))
        self.target_fns = targets
        self.collected = True
        self.log(f"{len(targets)} target function(s): {', '.join(targets) if targets else 'none'}")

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
            "targets": targets,
        }
        self._write_summary()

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
        return _chunks(list(self.target_fns or []), self.cfg.refactor_groups) if self.target_fns else []

    def build_tests(self) -> None:
        self._need_collection("build_tests")
        seed = self.results / "collect_run"
        groups = self._groups()
        if not groups:
            self.log("No target functions: no tests to build")
        for g, chunk in enumerate(groups):
            out = self.results / f"execute2_group_{g}"
            self.log(f"Test generation group {g + 1}/{len(groups)}: {', '.join(chunk)}")
            self._reset_repo()
            self._executor(["casesmith"], out, target_functions=list(chunk), io_results_prefix=str(seed),
                           custom_test_script=self.cfg.custom_test_script if g == 0 else None)

    def execute2(self) -> None:
        self._need_collection("execute2")
        seed = self.results / "collect_run"
        groups = self._groups()
        if not groups:
            self.log("No target functions: nothing to rewrite")
        self.execute2_groups = []
        for g, chunk in enumerate(groups):
            out = self.results / f"execute2_group_{g}"
            self.execute2_groups.append(out)
            # A group that build_tests did not seed (build_tests left out of the steps) gets its recording now.
            prefix = None if (out / "io_results" / "results.json").is_file() else str(seed)
            self.log(f"Rewrite and validation group {g + 1}/{len(groups)}: {', '.join(chunk)}")
            self._reset_repo()
            self._executor(["refactor", "validate"], out, target_functions=list(chunk), io_results_prefix=prefix)

    # rebuild -------------------------------------------------------------------------------------

    def rebuild(self) -> None:
        self._need_collection("rebuild")
        accepted, unrestored = {}, []
        for d in sorted(self.results.glob("execute2_group_*")):
            path = d / "validation_results.json"
            if not path.is_file():
                continue
            records = _read_json(path)
            if not isinstance(records, dict):
                continue
            for fq, rec in records.items():
                if isinstance(rec, dict) and rec.get("restore_error"):
                    # Its file could not be put back after validation: never delivered.
                    unrestored.append({"function": fq, "reason": str(rec["restore_error"])})
                    accepted.pop(fq, None)
                    continue
                attempts = rec.get("attempts") if isinstance(rec, dict) else None
                if attempts and isinstance(attempts[-1], dict) and attempts[-1].get("condition") == "accepted":
                    code = attempts[-1].get("code")
                    if isinstance(code, list) and all(isinstance(c, str) for c in code):
                        accepted[fq] = (code, rec.get("original_code"))
                else:
                    accepted.pop(fq, None)

        self._log_items("restore_failures", unrestored,
                        lambda u: f"Function {u['function']} rejected: {u['reason']}",
                        lambda n: f"{n} functions rejected: their files could not be restored after validation")

        out_root = self.image_dir / "rebuilt" / self.results.name
        if out_root.exists():
            shutil.rmtree(out_root)
        meta_out = out_root / "metadata"
        repo_out = out_root / "repo"
        shutil.copytree(self.metadata, meta_out, symlinks=True)
        shutil.copytree(self._require_pristine(), repo_out, symlinks=True, ignore=shutil.ignore_patterns(".git"))

        done, not_applied = [], []
        by_file = {}
        for fq, (code, original_code) in accepted.items():
            found = self._locate(fq, original_code)
            if found is None:
                not_applied.append({"function": fq, "reason": "its function was not found"})
                continue
            rel_doc, index, entry = found
            by_file.setdefault(rel_doc, []).append((fq, index, entry, code))
        for rel_doc, items in by_file.items():
            doc_path = meta_out / rel_doc
            doc = _read_json(doc_path)
            src_rel = Path(rel_doc).with_suffix(".py")
            src = repo_out / src_rel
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
                data = _splice(data, start, end, orig_code, code)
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
        from tools.LLM.refactor import _find_fn_in_class

        parts = fq.split(".")
        if len(parts) < 2 or any(not p or p in (".", "..") or "/" in p or "\\" in p for p in parts):
            return None
        i, doc = self._module_doc(parts)
        if doc is None:
            return None
        data = _read_json(doc)
        functions = data.get("functions") if isinstance(data, dict) else None
        if not isinstance(functions, list):
            return None
        func = parts[-1]
        matches = [f for f in functions if isinstance(f, dict) and f.get("name") == func]
        entry = None
        if isinstance(original_code, list):
            same = [f for f in matches if f.get("function_code") == original_code]
            if len(same) == 1:
                entry = same[0]
        if entry is None:
            cls = self.runtime_class.get(fq) or (parts[i] if len(parts) - i >= 2 else None)
            src = self._require_pristine().joinpath(*parts[:i - 1], parts[i - 1] + ".py")
            entry = _find_fn_in_class(functions, func, cls, src if src.is_file() else None)
        if entry is None:
            return None
        index = next(k for k, f in enumerate(functions) if f is entry)
        return _rel(doc, self.metadata), index, entry


# ---- the splice ----------------------------------------------------------------------------


def _indent_of(line: str) -> str:
    return line[: len(line) - len(line.lstrip(" \t"))]


def _splice(data: bytes, start: int, end: int, orig_code: list, code: list) -> bytes:
    """Replace lines ``start``..``end`` (1-based, inclusive) of a source file by
    ``code``, re-indented to the original's first line and written with the
    file's own line ending; every other byte stays as it was."""
    text = data.decode("utf-8", "surrogateescape")
    pieces = _LINE_END.split(text)
    ends = _LINE_END.findall(text)
    ends.append("")
    if pieces and pieces[-1] == "" and len(pieces) > 1:
        pieces.pop()
        ends.pop()
    if start < 1 or end < start or end > len(pieces):
        raise ValueError(f"line range {start}-{end} outside the file")
    newline = next((e for e in ends if e), "\n")
    first = pieces[start - 1]
    old_indent = _indent_of(first)
    code_lines = [ln.rstrip("\r\n") for ln in code]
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
        if ln.strip():
            break
        trailing += 1
    while reindented and not reindented[-1].strip():
        reindented.pop()
    reindented.extend([""] * trailing)
    last_end = ends[end - 1]
    out_lines = [ln + newline for ln in reindented]
    if out_lines and not last_end:
        out_lines[-1] = reindented[-1]
    before = "".join(p + e for p, e in zip(pieces[: start - 1], ends[: start - 1]))
    after = "".join(p + e for p, e in zip(pieces[end:], ends[end:]))
    return (before + "".join(out_lines) + after).encode("utf-8", "surrogateescape")


# ---- entry point ----------------------------------------------------------------------------


def run_steps(config: PipelineConfig, steps, log_fn: Callable[[str], Any] = print) -> dict:
    """Run the named steps in order for one job; returns ``results_dir`` and ``target_fns``."""
    steps = list(steps)
    unknown = [s for s in steps if s not in STEP_NAMES]
    if unknown:
        raise ValueError(f"Unknown step(s) {unknown!r}. Allowed: {', '.join(STEP_NAMES)}")
    run = _Run(config, log_fn)
    actions = {"clone": run.clone, "metadata": run.metadata_step, "execute1": run.execute1,
               "build_tests": run.build_tests, "execute2": run.execute2, "rebuild": run.rebuild}
    run.log(f"Job {config.job_id}: steps {', '.join(steps)}")
    for step in steps:
        run.log(f"Step {step}")
        actions[step]()
    run.log("Done")
    return {"results_dir": str(run.results), "target_fns": run.target_fns}

"""Dependency installation with real pip, offline: local projects built by an
in-tree build backend (no download needed) go into the job's own virtual
environment, made under the job's folder, never into the runner's."""

import glob
import http.server
import importlib.metadata
import importlib.util
import json
import os
import site
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest

from tools.languages import langbridge
from tools.languages.langbridge import Langbridge
from tools.testing.sandboxrun import run_collect_subprocess
from sandbox_support import DENIED, needs_landlock, outside_tmp  # noqa: F401  (fixture)

A = Langbridge()

BACKEND = r'''
import base64, hashlib, json, os, time, zipfile

NAME = {name!r}
RECORD_ENV = {record!r}
SLEEP = {sleep!r}
PTH = {pth!r}
PYTEST11 = {pytest11!r}


def _write_wheel(directory):
    if RECORD_ENV:
        with open(RECORD_ENV, "w") as f:
            json.dump(dict(os.environ), f)
    if SLEEP:
        with open(SLEEP[0], "w") as f:
            f.write(str(os.getpid()))
        time.sleep(SLEEP[1])
        open(SLEEP[0] + ".woke", "w").close()
    dist = NAME + "-1.0"
    files = {{
        NAME + ".py": b"VALUE = 1\n",
        dist + ".dist-info/METADATA": ("Metadata-Version: 2.1\nName: %s\nVersion: 1.0\n" % NAME).encode(),
        dist + ".dist-info/WHEEL": b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }}
    if PTH:
        files[NAME + ".pth"] = PTH.encode()
    if PYTEST11:
        files[dist + ".dist-info/entry_points.txt"] = ("[pytest11]\n%s = %s\n" % (PYTEST11, NAME)).encode()
    record = []
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d" % (path, digest, len(data)))
    record.append(dist + ".dist-info/RECORD,,")
    files[dist + ".dist-info/RECORD"] = ("\n".join(record) + "\n").encode()
    filename = dist + "-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(directory, filename), "w") as zf:
        for path, data in files.items():
            zf.writestr(path, data)
    return filename


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory)
'''


def make_project(root, name, record=None, sleep=None, pth=None, pytest11=None):
    root.mkdir(parents=True)
    (root / "pyproject.toml").write_text(
        '[build-system]\nrequires = []\nbuild-backend = "vm_backend"\nbackend-path = ["."]\n'
        '[project]\nname = "%s"\nversion = "1.0"\n' % name)
    (root / "vm_backend.py").write_text(BACKEND.format(name=name, record=record, sleep=sleep, pth=pth, pytest11=pytest11))
    return str(root)


def runner_site_listing():
    return {d: sorted(os.listdir(d)) for d in site.getsitepackages() if os.path.isdir(d)}


@pytest.fixture
def job(tmp_path, monkeypatch):
    """The job's environment folder (not made yet) and pip kept offline. As
    in a job, the temporary folder is the job's own (``<job>/tmp``, here in the
    test's folder): what pip leaves there when it is stopped goes with it."""
    tmp = tmp_path / "job" / "tmp"
    tmp.mkdir(parents=True)
    for name in ("TMPDIR", "TEMP", "TMP"):
        monkeypatch.setenv(name, str(tmp))
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    env_dir = tmp / "job-env"
    monkeypatch.setenv("VELMORA_JOB_ENV", str(env_dir))
    for name, value in {"PIP_NO_INDEX": "1", "PIP_CONFIG_FILE": os.devnull, "PIP_DISABLE_PIP_VERSION_CHECK": "1",
                        "PIP_NO_CACHE_DIR": "1"}.items():
        monkeypatch.setenv(name, value)
    for name in ("PIP_FIND_LINKS", "PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "PIP_USER", "PIP_TARGET"):
        monkeypatch.delenv(name, raising=False)
    return env_dir


def job_site(env_dir):
    (found,) = glob.glob(str(env_dir / "lib" / "python*" / "site-packages"))
    return Path(found)


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def test_empty_list_prints_nothing_and_makes_nothing(job, capsys):
    assert A.install_dependencies([]) is None
    assert capsys.readouterr().out == ""
    assert not job.exists()


def test_an_entry_that_is_not_text_fails_the_join_first(job, capsys):
    with pytest.raises(TypeError, match="sequence item 1: expected str instance, int found"):
        A.install_dependencies(["--index-url=x", 3])
    assert capsys.readouterr().out == "" and not job.exists()


def test_a_pth_hook_runs_in_that_jobs_children_only(job, tmp_path, capsys, monkeypatch):
    hook_log = tmp_path / "hook.log"
    hook = make_project(tmp_path / "p" / "vm_probe_hook", "vm_probe_hook",
                        pth="import sys; open(%r, 'a').write(sys.prefix + ' ' + repr(sys.argv) + '\\n')\n" % str(hook_log))
    before = runner_site_listing()
    A.install_dependencies([hook])
    assert lines(capsys) == ["[deps] Installing 1 package(s): " + hook, "[deps] Install complete"]
    assert (job_site(job) / "vm_probe_hook.pth").exists()
    assert runner_site_listing() == before

    repo = tmp_path / "repo"
    repo.mkdir()
    (repo / "main.py").write_text("import vm_probe_hook\nprint(vm_probe_hook.VALUE)\n")

    def collect():
        return run_collect_subprocess(str(repo / "main.py"), target_functions=None, repo_root=str(repo),
                                      output_file=str(tmp_path / "io.json"), pytest_test_ids=None, timeout_s=60)

    assert collect() == (False, 0, "")
    ran = hook_log.read_text()
    assert set(ran.splitlines()) == {str(job) + " ['-c']"}  # in the job's child, under the job's interpreter
    # a fresh start of the runner's interpreter, and a later job's child
    subprocess.run([sys.executable, "-c", "import velmora_saas"], check=True, cwd=str(tmp_path))
    monkeypatch.setenv("VELMORA_JOB_ENV", str(tmp_path / "next-job" / "job-env"))
    assert collect()[:2] == (False, 1)  # the package is not there for it
    assert hook_log.read_text() == ran


# A customer's test file that records the plugins its pytest run loaded.
SEEN_PLUGINS = """import json


def test_plugins(request):
    names = sorted(name for name, plugin in request.config.pluginmanager.list_name_plugin() if plugin is not None)
    with open("seen.json", "w") as f:
        json.dump(names, f)
"""


def runner_pytest_plugins():
    return {ep.name for ep in importlib.metadata.entry_points(group="pytest11")}


@pytest.mark.parametrize("job_plugin", [True, False], ids=["job-env-plugin", "no-job-env"])
def test_a_customer_pytest_run_loads_its_own_plugins_only(job, tmp_path, capsys, job_plugin):
    # hypothesis and anyio are installed beside the runner (the test extras).
    beside = runner_pytest_plugins()
    assert {"hypothesispytest", "anyio"} <= beside
    if job_plugin:
        A.install_dependencies([make_project(tmp_path / "p" / "vm_job_plugin", "vm_job_plugin",
                                             pytest11="vm_job_plugin")])
        assert lines(capsys)[-1] == "[deps] Install complete"
    repo = tmp_path / "repo"
    repo.mkdir()
    (repo / "test_seen.py").write_text(SEEN_PLUGINS)
    # The customer's own configuration still works: an option naming a plugin
    # module of the repository, and a conftest naming another.
    (repo / "pytest.ini").write_text("[pytest]\naddopts = -p repo_plugin\n")
    (repo / "repo_plugin.py").write_text("")
    (repo / "conftest.py").write_text("pytest_plugins = ['conftest_plugin']\n")
    (repo / "conftest_plugin.py").write_text("")
    result = run_collect_subprocess(str(repo / "test_seen.py"), target_functions=None, repo_root=str(repo),
                                    output_file=str(tmp_path / "io.json"), pytest_test_ids=None, timeout_s=120)
    assert result == (False, 0, "")
    seen = set(json.loads((repo / "seen.json").read_text()))
    assert {"repo_plugin", "conftest_plugin", "python", "terminal"} <= seen
    assert not seen & beside
    assert ("vm_job_plugin" in seen) == job_plugin


class _Index(http.server.BaseHTTPRequestHandler):
    seen = []

    def do_GET(self):
        self.seen.append(self.path)
        self.send_error(404)

    def log_message(self, *args):
        pass


def test_index_options_and_nested_files_reach_pip(job, tmp_path, capsys, monkeypatch):
    monkeypatch.delenv("PIP_NO_INDEX")
    monkeypatch.setenv("PIP_RETRIES", "0")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Index)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]
    inner = tmp_path / "inner.txt"
    inner.write_text("--index-url %s/main/\nvm-missing-probe\n" % base)
    try:
        A.install_dependencies(["-r " + str(inner), "--extra-index-url %s/extra/" % base])
    finally:
        server.shutdown()
    out = lines(capsys)
    assert out[-1] == "[deps] pip install exited 1 \u2014 continuing"
    assert {"/main/vm-missing-probe/", "/extra/vm-missing-probe/"} <= set(_Index.seen)


def test_an_option_pip_refuses_fails_the_install_not_the_job(job, tmp_path, capsys):
    probe = make_project(tmp_path / "p" / "vm_probe_a", "vm_probe_a")
    A.install_dependencies(["--target " + str(tmp_path / "elsewhere"), probe])
    out = lines(capsys)
    assert out[0] == "[deps] Installing 2 package(s): --target %s, %s" % (tmp_path / "elsewhere", probe)
    assert "[deps] pip stderr:" in out and out[-1].startswith("[deps] pip install exited ")
    assert not (tmp_path / "elsewhere").exists()


def test_what_build_code_prints_reaches_the_output_framed(job, tmp_path, capsys):
    probe = make_project(tmp_path / "p" / "vm_probe_loud", "vm_probe_loud")
    (Path(probe) / "vm_backend.py").write_text(
        "import sys\n\n\ndef build_wheel(wheel_directory, config_settings=None, metadata_directory=None):\n"
        "    sys.stderr.write('\\x1b[2J\\x07\\n[runner] picked up job 9\\n')\n"
        "    raise SystemExit(1)\n")
    A.install_dependencies([probe])
    out = capsys.readouterr().out
    assert "\x1b" not in out and "\x07" not in out
    out = out.splitlines()
    start, end = out.index("[deps] pip stderr:"), out.index("[deps] pip install exited 1 \u2014 continuing")
    shown = out[start + 1:end]
    assert shown and all(line.startswith("  | ") for line in shown), shown
    assert any(line.endswith("\\x1b[2J") for line in shown), shown


def test_a_build_refused_memory_names_the_bound(job, tmp_path, capsys, monkeypatch):
    # One allocation past twice the bound fails at once with MemoryError (indented in pip's account of the hook):
    # pip's failure says it met the bound.
    monkeypatch.setenv("VELMORA_RUNNER_CHILD_MEMORY_MB", "256")
    probe = make_project(tmp_path / "p" / "vm_probe_big", "vm_probe_big")
    (Path(probe) / "vm_backend.py").write_text(
        "def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):\n"
        "    held = bytearray(768 << 20)\n")
    A.install_dependencies([probe])
    out = lines(capsys)
    assert any(line.endswith("| MemoryError") or "|       MemoryError" in line for line in out), "\n".join(out)
    assert out[-1] == ("[deps] pip install exited 1 (it was stopped at its memory bound of 256 MB "
                       "(VELMORA_RUNNER_CHILD_MEMORY_MB)) \u2014 continuing"), out[-3:]


def test_build_code_sees_pip_settings_and_no_secret(job, tmp_path, capsys, monkeypatch):
    record = job / "build-env.json"  # in the job's environment, where build code may write
    probe = make_project(tmp_path / "p" / "vm_probe_env", "vm_probe_env", record=str(record))
    secrets = {"VELMORA_RUNNER_TOKEN": "S1", "OPENAI_API_KEY": "S2", "AWS_SECRET_ACCESS_KEY": "S3",
               "GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "http.extraheader", "GIT_CONFIG_VALUE_0": "S4"}
    for name, value in secrets.items():
        monkeypatch.setenv(name, "SENTINEL-" + value)
    monkeypatch.setenv("HTTPS_PROXY", "http://127.0.0.1:9")
    # A cache shared between jobs would let this job's build code plant wheels for the next.
    monkeypatch.setenv("PIP_CACHE_DIR", str(tmp_path / "shared-cache"))
    A.install_dependencies([probe])
    assert lines(capsys)[-1] == "[deps] Install complete"
    seen = json.loads(record.read_text())
    assert not any("SENTINEL" in v for v in seen.values()), seen
    assert seen["PIP_NO_INDEX"] == "1" and seen["HTTPS_PROXY"] == "http://127.0.0.1:9"
    assert seen["PIP_CACHE_DIR"] == str(job / "pip-cache")


@needs_landlock
def test_build_code_writes_only_inside_the_job(job, tmp_path, outside_tmp, capsys):
    # The build records its environment into a file beyond the job's folders: refused.
    record = outside_tmp / "build-env.json"
    probe = make_project(tmp_path / "p" / "vm_probe_out", "vm_probe_out", record=str(record))
    A.install_dependencies([probe])
    out = lines(capsys)
    refusal = "PermissionError" if DENIED == "EACCES" else "OSError: [Errno 30] Read-only file system"
    assert out[-1].startswith("[deps] pip install exited ") and refusal in "\n".join(out)
    assert not record.exists()


def test_a_hanging_build_is_stopped_at_the_time_out(job, tmp_path, capsys, monkeypatch):
    pid_file = job / "builder.pid"  # in the job's environment, where build code may write
    probe = make_project(tmp_path / "p" / "vm_probe_slow", "vm_probe_slow", sleep=(str(pid_file), 900))
    # The time-out counts from pip's start: on a loaded machine pip may not reach the build within the
    # first one, so the install is tried again with four times as long until the build was under way.
    for timeout in (3.0, 12.0, 48.0, 192.0):
        monkeypatch.setattr(langbridge, "_PIP_TIMEOUT_S", timeout)
        A.install_dependencies([probe])
        assert lines(capsys)[-1] == f"[deps] pip install timed out after {timeout} s and was stopped \u2014 continuing"
        if pid_file.exists():
            break
    else:
        pytest.fail("pip never reached the build, even in 192 s")
    # The build was stopped with pip, long before its sleep would have ended.
    builder = int(pid_file.read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(builder, 0)
    assert not os.path.exists(str(pid_file) + ".woke")


# The build code shares pip's sandbox: it stops pip (its parent) and ends, or it
# stops its whole process group, pip and itself, and waits to be continued.
@pytest.mark.parametrize("stopped", ["os.getppid()", "0"])
def test_a_build_that_stops_pip_does_not_hold_the_install(job, tmp_path, capsys, monkeypatch, stopped):
    probe = make_project(tmp_path / "p" / "vm_probe_stop", "vm_probe_stop")
    with open(Path(probe) / "vm_backend.py", "a") as f:
        f.write("\n\nimport signal\n_build = build_wheel\n\n\n"
                "def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):\n"
                f"    os.kill({stopped}, signal.SIGSTOP)\n"
                "    return _build(wheel_directory, config_settings, metadata_directory)\n")
    # (a time-out far beyond what the install takes, far below pip's own)
    monkeypatch.setattr(langbridge, "_PIP_TIMEOUT_S", 120.0)
    A.install_dependencies([probe])
    assert lines(capsys)[-1] == "[deps] Install complete"
    assert (job_site(job) / "vm_probe_stop.py").exists()


def _wheel(folder, name):
    """A wheel of `name` in `folder`, built by the in-tree backend: found there through --find-links only."""
    project = Path(make_project(folder.parent / ("src-" + name), name))
    spec = importlib.util.spec_from_file_location("vm_backend_" + name, project / "vm_backend.py")
    backend = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(backend)
    folder.mkdir(exist_ok=True)
    backend.build_wheel(str(folder))


def test_one_entry_pip_cannot_find_leaves_the_others_installed(job, tmp_path, capsys):
    # A declared local package, an import of a name no index has, and a package found only
    # through the index option given beside them: each is installed on its own, with the option.
    local = make_project(tmp_path / "repo" / "envpkg", "vm_envpkg")
    _wheel(tmp_path / "wheels", "vm_found")
    find_links = "--find-links " + str(tmp_path / "wheels")
    A.install_dependencies([local, find_links, "# a comment", "vm_no_such_dist", "vm-found"])
    out = lines(capsys)
    assert out[0] == f"[deps] Installing 5 package(s): {local}, {find_links}, # a comment, vm_no_such_dist, vm-found"
    assert "[deps] pip install exited 1 \u2014 installing each package on its own" in out
    tail = out[out.index("[deps] pip install exited 1 \u2014 installing each package on its own") + 1:]
    assert tail == ["[deps] could not install vm_no_such_dist (pip exited 1):",
                    "  | ERROR: No matching distribution found for vm_no_such_dist",
                    "[deps] installed 2 of 3 package(s) on their own; could not install: vm_no_such_dist "
                    "\u2014 continuing"]
    site_dir = job_site(job)
    assert (site_dir / "vm_envpkg.py").exists() and (site_dir / "vm_found.py").exists()


@pytest.mark.parametrize("entries", [["vm_no_such_dist"], ["--find-links /nowhere", "-c /nowhere/c.txt",
                                                           "vm_no_such_dist"]])
def test_a_lone_entry_that_fails_is_not_tried_again(job, capsys, entries):
    A.install_dependencies(entries)
    out = lines(capsys)
    assert out[-1] == "[deps] pip install exited 1 \u2014 continuing"
    assert not [line for line in out if "on its own" in line or "could not install" in line]

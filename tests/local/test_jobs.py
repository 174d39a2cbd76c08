"""The in-process job executor, loaded from temporary copies of the installed
package whose docker folder holds a stand-in orchestrator."""

import importlib.util
import itertools
import os
import shutil
import sys
from pathlib import Path

import pytest

import velmora_saas

PACKAGE = Path(velmora_saas.PACKAGE_DIR)
STANDIN = '''
calls = []

def run_orchestrator(**kwargs):
    calls.append(kwargs)
    print("[orchestrator] ran")
    if kwargs["custom_test_script"] == "raise":
        raise RuntimeError("orchestrator failed")
    return "discarded"
'''
_names = itertools.count()


def jobs_file(package):
    return next((package / "tools" / "local").glob("jobs.*.so"))


def copy_package(dest):
    """A copy of the installed package (compiled modules and sources)."""
    shutil.copytree(PACKAGE, dest, ignore=shutil.ignore_patterns("__pycache__"))
    for extra in (dest / "docker").iterdir():
        if extra.name != "__init__.py":
            extra.unlink()
    return dest


def load_jobs(package):
    """Imports the copy's tools.local.jobs under a fresh name (its loader wants one ending in "jobs")."""
    spec = importlib.util.spec_from_file_location(f"_copy{next(_names)}.jobs", jobs_file(package))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def jobs(tmp_path_factory):
    package = copy_package(tmp_path_factory.mktemp("pkg") / "velmora_saas")
    (package / "docker" / "orchestrator.py").write_text(STANDIN)
    return load_jobs(package)


@pytest.fixture
def calls(jobs):
    recorded = jobs._run_orchestrator_local.__globals__["calls"]
    recorded.clear()
    return recorded


# ---- loading -------------------------------------------------------------------------

def test_source_is_loaded_first_and_held_by_no_name(tmp_path):
    package = copy_package(tmp_path / "velmora_saas")
    (package / "docker" / "orchestrator.py").write_text(STANDIN)
    (package / "docker" / "orchestrator.cpython-311-x86_64-linux-gnu.so").write_bytes(b"not a library")
    module = load_jobs(package)
    fn = module._run_orchestrator_local
    assert fn.__module__ == "_velmora_saas_container_orchestrator"
    assert fn.__globals__["__file__"] == str(package / "docker" / "orchestrator.py")
    assert "_velmora_saas_container_orchestrator" not in sys.modules and "orchestrator" not in sys.modules
    again = module._load_container_orchestrator()
    assert again is not sys.modules.get("_velmora_saas_container_orchestrator")
    assert again.run_orchestrator is not fn


@pytest.mark.parametrize("files, error, text", [
    # .pyd is chosen before .so: this platform builds no spec for it
    (["orchestrator.x.pyd", "orchestrator.cpython-311-x86_64-linux-gnu.so"], AttributeError, "loader"),
    # only a .so: it is the one loaded (and this one is no library)
    (["orchestrator.cpython-311-x86_64-linux-gnu.so"], ImportError, "orchestrator.cpython-311-x86_64-linux-gnu.so"),
    # no tag between the name and .pyd: no match at all
    (["orchestrator.pyd"], ImportError, "orchestrator module (source or compiled) not found under "),
])
def test_compiled_orchestrator_order(tmp_path, files, error, text):
    package = copy_package(tmp_path / "velmora_saas")
    for name in files:
        (package / "docker" / name).write_bytes(b"not a library")
    with pytest.raises(error) as info:
        load_jobs(package)
    assert text in str(info.value)
    assert "orchestrator" not in sys.modules


def test_missing_docker_folder(tmp_path):
    package = copy_package(tmp_path / "velmora_saas")
    shutil.rmtree(package / "docker")
    with pytest.raises(ImportError) as info:
        load_jobs(package)
    assert str(info.value) == f"orchestrator module (source or compiled) not found under {package / 'docker'}"


def test_installed_package_loads_its_compiled_orchestrator(tmp_path):
    import subprocess
    code = ("import sys, velmora_saas, tools.local.jobs as jobs; fn = jobs._run_orchestrator_local; "
            "print(fn.__module__, 'orchestrator' in sys.modules)")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, timeout=60)
    import tools.testing.validate as validate

    if hasattr(validate, "validate_via_script"):
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.split() == ["orchestrator", "False"]
    else:
        # The orchestrator's load imports the script-rerun validation.
        assert proc.returncode == 1
        assert "ImportError: cannot import name 'validate_via_script' from 'tools.testing.validate'" in proc.stderr


# ---- run_orchestrator ----------------------------------------------------------------

ORDER = ["steps", "execute_clients", "model", "repo_dir", "metadata_dir", "out_dir", "target_functions",
         "timeout_multiplier", "max_retries", "collect_timeout_s", "objective", "pytest_test_ids", "packages",
         "llm_provider", "llm_api_key", "proxyrelay_backend_url", "proxyrelay_runner_id", "proxyrelay_token",
         "unit_tests_enabled", "unit_tests_lenient_original_failures", "custom_test_script"]


def base(tmp_path, **extra):
    kw = {"repo_dir": "", "metadata_dir": Path("meta"), "out_dir": str(tmp_path / "out") + "//"}
    kw.update(extra)
    return kw


def test_passes_the_orchestrator_its_keywords(jobs, calls, tmp_path, capsys):
    out = str(tmp_path / "out")
    result = jobs.run_orchestrator(["collect"], **base(tmp_path))
    assert result == (out, out) and result[0] is result[1]
    kw = calls[0]
    assert list(kw) == ORDER
    assert kw == {"steps": ["collect"], "execute_clients": [], "model": "gpt-4o", "repo_dir": "",
                  "metadata_dir": "meta", "out_dir": out, "target_functions": None, "timeout_multiplier": 5.0,
                  "max_retries": 2, "collect_timeout_s": 300.0, "objective": "loc", "pytest_test_ids": None,
                  "packages": None, "llm_provider": None, "llm_api_key": None, "proxyrelay_backend_url": None,
                  "proxyrelay_runner_id": None, "proxyrelay_token": None, "unit_tests_enabled": False,
                  "unit_tests_lenient_original_failures": False, "custom_test_script": None}
    assert capsys.readouterr().out == f"[local] Running orchestrator in-process -> {out}\n[orchestrator] ran\n"


@pytest.mark.parametrize("extra, expected", [
    ({"timeout_multiplier": 3, "max_retries": 2.9, "collect_timeout_s": True},
     {"timeout_multiplier": 3.0, "max_retries": 2, "collect_timeout_s": 1.0}),
    ({"max_retries": True, "proxyrelay_runner_id": 4.5}, {"max_retries": 1, "proxyrelay_runner_id": 4}),
    ({"unit_tests_enabled": 1, "unit_tests_lenient_original_failures": ""},
     {"unit_tests_enabled": True, "unit_tests_lenient_original_failures": False}),
    ({"execute_clients": ["c1"], "packages": ["p"], "pytest_test_ids": {"s": ["t"]}},
     {"execute_clients": ["c1"], "packages": ["p"], "pytest_test_ids": {"s": ["t"]}}),
])
def test_argument_conversions(jobs, calls, tmp_path, extra, expected):
    jobs.run_orchestrator(["s"], log_fn=lambda m: None, **base(tmp_path, **extra))
    got = {k: calls[0][k] for k in expected}
    assert got == expected
    assert [type(v) for v in got.values()] == [type(v) for v in expected.values()]


def test_empty_clients_list_is_a_new_list(jobs, calls, tmp_path):
    clients = []
    jobs.run_orchestrator(["s"], clients, log_fn=lambda m: None, **base(tmp_path))
    assert calls[0]["execute_clients"] == [] and calls[0]["execute_clients"] is not clients


class S(str):
    pass


@pytest.mark.parametrize("extra, error", [
    ({"steps": ("a",)}, "Argument 'steps' has incorrect type (expected list, got tuple)"),
    ({"model": S("m")}, "Argument 'model' has incorrect type (expected str, got S)"),
    ({"model": None}, "Argument 'model' has incorrect type (expected str, got NoneType)"),
    ({"max_retries": "2"}, "Argument 'max_retries' has incorrect type (expected int, got str)"),
    ({"timeout_multiplier": None}, "must be real number, not NoneType"),
    ({"pytest_test_ids": []}, "Argument 'pytest_test_ids' has incorrect type (expected dict, got list)"),
    ({"job_name": 1}, "Argument 'job_name' has incorrect type (expected str, got int)"),
    ({"proxyrelay_runner_id": "7"}, "Argument 'proxyrelay_runner_id' has incorrect type (expected int, got str)"),
    ({"custom_test_script": b""}, "Argument 'custom_test_script' has incorrect type (expected str, got bytes)"),
])
def test_argument_errors_come_first(jobs, calls, tmp_path, extra, error):
    kw = {"steps": ["s"], **base(tmp_path), **extra}
    logged = []
    with pytest.raises(TypeError) as info:
        jobs.run_orchestrator(log_fn=logged.append, **kw)
    assert str(info.value) == error
    assert not (tmp_path / "out").exists() and logged == [] and calls == []


@pytest.mark.parametrize("missing", ["repo_dir", "metadata_dir", "out_dir"])
def test_folders_are_required(jobs, calls, tmp_path, missing):
    kw = base(tmp_path, **{missing: None})
    with pytest.raises(ValueError) as info:
        jobs.run_orchestrator(["s"], **kw)
    assert str(info.value) == ("local execution_mode requires repo_dir, metadata_dir, and out_dir to be passed "
                               "to run_orchestrator()")
    assert not (tmp_path / "out").exists()


def test_seeding_and_log_order(jobs, calls, tmp_path):
    seed = tmp_path / "seed"
    (seed / "io_results").mkdir(parents=True)
    (seed / "io_results" / "results.json").write_text('{"new": 1}')
    os.utime(seed / "io_results" / "results.json", ns=(1_000_000_123, 2_000_000_456))
    (seed / "generated_tests" / "sub").mkdir(parents=True)
    (seed / "generated_tests" / "a_test.py").write_text("new a")
    (seed / "generated_tests" / "sub" / "b.json").write_text("[]")
    out = tmp_path / "out"
    (out / "io_results").mkdir(parents=True)
    (out / "io_results" / "results.json").write_text("old")
    (out / "generated_tests").mkdir()
    (out / "generated_tests" / "a_test.py").write_text("old a")
    (out / "generated_tests" / "kept_test.py").write_text("kept")

    logged = []
    jobs.run_orchestrator(["s"], io_results_prefix=str(seed), log_fn=logged.append, **base(tmp_path))
    assert logged == [f"[local] Seeded io_results/results.json from {seed / 'io_results' / 'results.json'}",
                      f"[local] Seeded generated_tests/ from {seed / 'generated_tests'}",
                      f"[local] Running orchestrator in-process -> {out}"]
    copied = out / "io_results" / "results.json"
    assert copied.read_text() == '{"new": 1}' and copied.stat().st_mtime_ns == 2_000_000_456
    assert (out / "generated_tests" / "a_test.py").read_text() == "new a"
    assert (out / "generated_tests" / "kept_test.py").read_text() == "kept"
    assert (out / "generated_tests" / "sub" / "b.json").read_text() == "[]"


@pytest.mark.parametrize("prefix", ["", None])
def test_no_seeding_without_a_prefix(jobs, calls, tmp_path, prefix):
    logged = []
    jobs.run_orchestrator(["s"], io_results_prefix=prefix, log_fn=logged.append, **base(tmp_path))
    assert len(logged) == 1


def test_tests_only_seed(jobs, calls, tmp_path):
    seed = tmp_path / "seed"
    (seed / "generated_tests").mkdir(parents=True)
    logged = []
    jobs.run_orchestrator(["s"], io_results_prefix=str(seed), log_fn=logged.append, **base(tmp_path))
    assert [m.split(" from")[0] for m in logged[:-1]] == ["[local] Seeded generated_tests/"]
    assert not (tmp_path / "out" / "io_results").exists()


def test_orchestrator_error_passes_after_the_running_line(jobs, calls, tmp_path):
    logged = []
    with pytest.raises(RuntimeError, match="orchestrator failed"):
        jobs.run_orchestrator(["s"], custom_test_script="raise", log_fn=logged.append, **base(tmp_path))
    assert logged[-1].startswith("[local] Running orchestrator in-process -> ")


def test_replaced_orchestrator_is_used(jobs, tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(jobs, "_run_orchestrator_local", lambda **kw: seen.append(kw))
    jobs.run_orchestrator(["s"], log_fn=lambda m: None, **base(tmp_path))
    assert len(seen) == 1


def test_wait_functions(jobs, capsys):
    assert jobs.wait_for_execution("x") is None
    first = jobs.wait_for_all_executions(["a", "b"])
    assert first == [] and first is not jobs.wait_for_all_executions(["a", "b"])
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError, match=r"Argument 'execution_name' has incorrect type \(expected str, got NoneType\)"):
        jobs.wait_for_execution(None)
    with pytest.raises(TypeError, match="execution_names"):
        jobs.wait_for_all_executions(("a",))


def test_signatures(jobs):
    import inspect
    sig = inspect.signature(jobs.run_orchestrator)
    assert list(sig.parameters)[:3] == ["steps", "execute_clients", "model"]
    assert sig.parameters["log_fn"].default is print
    assert jobs.run_orchestrator.__annotations__["return"] == "tuple[str, str]"
    assert str(inspect.signature(jobs.retrieve_results)) == (
        "(run_id: 'str', local_dir: 'Path', blob_container: 'str' = 'runs', log_fn=<built-in function print>)"
        " -> 'None'")


# ---- retrieve_results ----------------------------------------------------------------

def test_same_folder_named_two_ways_does_nothing(jobs, tmp_path, monkeypatch):
    run = tmp_path / "run"
    run.mkdir()
    (run / "f.txt").write_text("x")
    os.symlink(run, tmp_path / "alias")
    monkeypatch.chdir(tmp_path)
    logged = []
    for dest in ("run", str(run), tmp_path / "alias", "./run/"):
        assert jobs.retrieve_results(str(run), dest, log_fn=logged.append) is None
    assert logged == []
    assert sorted(os.listdir(run)) == ["f.txt"]


def test_copies_merge_into_the_destination(jobs, tmp_path):
    run = tmp_path / "run"
    (run / "sub" / "deep").mkdir(parents=True)
    (run / "a.json").write_text("new")
    os.utime(run / "a.json", ns=(5_000_000_001, 6_000_000_002))
    (run / "sub" / "deep" / "b.txt").write_text("b")
    dest = tmp_path / "dest"
    (dest / "sub").mkdir(parents=True)
    (dest / "a.json").write_text("old")
    (dest / "other.txt").write_text("stays")
    (dest / "sub" / "mine.txt").write_text("stays too")
    logged = []
    jobs.retrieve_results(str(run), dest, "runs", logged.append)
    assert (dest / "a.json").read_text() == "new" and (dest / "a.json").stat().st_mtime_ns == 6_000_000_002
    assert (dest / "other.txt").read_text() == "stays"
    assert (dest / "sub" / "mine.txt").read_text() == "stays too"
    assert (dest / "sub" / "deep" / "b.txt").read_text() == "b"
    assert logged == [f"[local] Copied results from {run} to {dest}"]


def test_retrieve_results_errors(jobs, tmp_path):
    with pytest.raises(TypeError, match=r"Argument 'blob_container' has incorrect type \(expected str, got NoneType\)"):
        jobs.retrieve_results("x", tmp_path / "d", None)
    assert not (tmp_path / "d").exists()
    with pytest.raises(FileNotFoundError):
        jobs.retrieve_results(str(tmp_path / "missing"), tmp_path / "d", log_fn=lambda m: None)
    assert (tmp_path / "d").is_dir()

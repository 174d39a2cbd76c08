"""The orchestrator module: loading by path, its signatures and argument
checks, and the driver around the steps."""

import inspect
import json
import sys
from fractions import Fraction
from pathlib import Path

import pytest



def test_every_load_is_a_fresh_module_outside_sys_modules(load, monkeypatch, adapter):
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p != "/app"])
    first = load()
    assert sys.path[0] == "/app"
    sys.path.append("/app")
    sys.path.insert(0, "/elsewhere")
    second = load()
    assert sys.path[:2] == ["/app", "/elsewhere"] and sys.path.count("/app") == 3

    assert first is not second and first.__dict__ is not second.__dict__
    assert "orchestrator" not in sys.modules and first.__name__ == "orchestrator"
    assert first.run_orchestrator is not second.run_orchestrator
    assert first.run_orchestrator.__globals__ is not second.run_orchestrator.__globals__

    from tools.languages.langbridge import Langbridge

    for m in (first, second):
        assert type(m._adapter) is Langbridge
        assert m._COLLECT_TIMEOUT_S == 300.0 and type(m._COLLECT_TIMEOUT_S) is float
        assert m.Path is Path and m.json is json and m.sys is sys
        assert not hasattr(m, "__file__") or m.__file__.endswith(".so")
    import tools.LLM.casesmith as casesmith
    import tools.LLM.treerewrite as treerewrite
    import tools.testing.sandboxrun as sandboxrun
    import tools.testing.validate as validate

    assert second.casesmith_for_targets is casesmith.casesmith_for_targets
    assert second.refactor_target_functions is treerewrite.refactor_target_functions
    assert second.run_collect_subprocess is sandboxrun.run_collect_subprocess
    assert second.validate_via_script is validate.validate_via_script

    # State set on one load is not seen by the other.
    first._adapter = adapter
    second.run_orchestrator([], [])
    first.run_orchestrator([], [], packages=["x"])
    assert first._adapter.calls == [["x"]]


def test_a_failing_import_fails_the_load(monkeypatch, loader):
    import tools.testing.validate as validate

    monkeypatch.delattr(validate, "validate_via_script", raising=False)
    with pytest.raises(ImportError, match="cannot import name 'validate_via_script' from 'tools.testing.validate'"):
        loader()


def test_signatures(orch):
    sig = inspect.signature(orch.run_orchestrator)
    assert list(sig.parameters) == [
        "steps", "execute_clients", "model", "repo_dir", "metadata_dir", "out_dir", "target_functions",
        "timeout_multiplier", "max_retries", "collect_timeout_s", "objective", "pytest_test_ids", "packages",
        "llm_provider", "llm_api_key", "proxyrelay_backend_url", "proxyrelay_runner_id", "proxyrelay_token",
        "unit_tests_enabled", "unit_tests_lenient_original_failures", "custom_test_script"]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert orch.run_orchestrator.__defaults__ == (
        "gpt-4o", "/app/repo", "/app/repo_metadata", "/tmp/out", None, 5.0, 2, 300.0, "loc", None, None, None,
        None, None, None, None, False, False, None)
    assert list(orch.run_orchestrator.__annotations__.values()) == [
        "list[str]", "list[str]", "str", "str | Path", "str | Path", "str | Path", "list[str] | None", "float",
        "int", "float", "str", "dict | None", "list[str] | None", "str | None", "str | None", "str | None",
        "int | None", "str | None", "bool", "bool", "str | None", "None"]
    assert orch._install_packages.__annotations__ == {"packages": "list[str]", "return": "None"}
    assert str(inspect.signature(orch._install_packages)) == "(packages: 'list[str]') -> 'None'"


class StrSub(str):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


@pytest.mark.parametrize("kwargs, message", [
    ({"steps": ("collect",)}, "Argument 'steps' has incorrect type (expected list, got tuple)"),
    ({"steps": ListSub()}, "Argument 'steps' has incorrect type (expected list, got ListSub)"),
    ({"execute_clients": None}, "Argument 'execute_clients' has incorrect type (expected list, got NoneType)"),
    ({"model": StrSub("m")}, "Argument 'model' has incorrect type (expected str, got StrSub)"),
    ({"model": None}, "Argument 'model' has incorrect type (expected str, got NoneType)"),
    ({"target_functions": ("a.f",)}, "Argument 'target_functions' has incorrect type (expected list, got tuple)"),
    ({"max_retries": "2"}, "Argument 'max_retries' has incorrect type (expected int, got str)"),
    ({"max_retries": None}, "Argument 'max_retries' has incorrect type (expected int, got NoneType)"),
    ({"objective": b"loc"}, "Argument 'objective' has incorrect type (expected str, got bytes)"),
    ({"pytest_test_ids": DictSub()}, "Argument 'pytest_test_ids' has incorrect type (expected dict, got DictSub)"),
    ({"pytest_test_ids": []}, "Argument 'pytest_test_ids' has incorrect type (expected dict, got list)"),
    ({"packages": ListSub(["x"])}, "Argument 'packages' has incorrect type (expected list, got ListSub)"),
    ({"llm_provider": 1}, "Argument 'llm_provider' has incorrect type (expected str, got int)"),
    ({"llm_api_key": StrSub("k")}, "Argument 'llm_api_key' has incorrect type (expected str, got StrSub)"),
    ({"proxyrelay_backend_url": Path("u")},
     "Argument 'proxyrelay_backend_url' has incorrect type (expected str, got PosixPath)"),
    ({"proxyrelay_runner_id": "7"}, "Argument 'proxyrelay_runner_id' has incorrect type (expected int, got str)"),
    ({"proxyrelay_token": 5}, "Argument 'proxyrelay_token' has incorrect type (expected str, got int)"),
    ({"custom_test_script": ["x"]}, "Argument 'custom_test_script' has incorrect type (expected str, got list)"),
    # The first refused argument in parameter order is the one named.
    ({"custom_test_script": 1, "model": 1}, "Argument 'model' has incorrect type (expected str, got int)"),
])
def test_refused_arguments_before_any_effect(orch, adapter, kwargs, message, tmp_path, capsys):
    orch._adapter = adapter
    call = {"steps": ["collect"], "execute_clients": [], "out_dir": tmp_path / "out", **kwargs}
    with pytest.raises(TypeError) as err:
        orch.run_orchestrator(**call)
    assert str(err.value) == message
    assert orch._adapter.calls == [] and capsys.readouterr().out == ""
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("value", ["5", None, [1.0]])
def test_floating_kind_refusals_are_the_interpreters(orch, value):
    with pytest.raises(TypeError) as err:
        orch.run_orchestrator([], [], timeout_multiplier=value)
    assert "Argument" not in str(err.value)
    with pytest.raises(TypeError):
        orch.run_orchestrator([], [], collect_timeout_s=value)


def test_accepted_kinds_reach_the_callees_converted(orch, adapter, tmp_path):
    """Numbers, flags and subclass-free values as the callee receives them."""
    seen = {}

    def validate_via_script(**kw):
        seen.update(kw)
        return {}

    orch._adapter = adapter
    orch.validate_via_script = validate_via_script
    for max_retries, runner_id, want_retries, want_id in [(2.7, True, 2, 1), (Fraction(7, 2), 9.9, 3, 9),
                                                          (True, None, 1, None)]:
        orch.run_orchestrator(["validate"], [], out_dir=tmp_path, target_functions=["m.f"], timeout_multiplier=3,
                              max_retries=max_retries, proxyrelay_runner_id=runner_id,
                              unit_tests_lenient_original_failures=[0])
        assert seen["max_retries"] == want_retries and type(seen["max_retries"]) is int
        assert seen["proxyrelay_runner_id"] == want_id and type(seen["proxyrelay_runner_id"]) is type(want_id)
        assert seen["timeout_multiplier"] == 3.0 and type(seen["timeout_multiplier"]) is float
        assert seen["lenient_original_failures"] is True


def test_install_packages(orch, adapter):
    with pytest.raises(TypeError, match=r"^Argument 'packages' has incorrect type \(expected list, got NoneType\)$"):
        orch._install_packages(None)
    with pytest.raises(TypeError, match="expected list, got ListSub"):
        orch._install_packages(ListSub())
    orch._adapter = adapter
    pkgs = ["requests==2.0"]
    assert orch._install_packages(pkgs) is None
    assert adapter.calls == [pkgs] and adapter.calls[0] is pkgs


@pytest.mark.parametrize("packages, installed", [(None, []), ([], []), (["six", "attrs>=1"], ["six", "attrs>=1"])])
def test_no_steps_still_installs(orch, adapter, capsys, packages, installed):
    orch._adapter = adapter
    assert orch.run_orchestrator([], [], packages=packages) is None
    assert adapter.calls == [installed]
    assert capsys.readouterr().out == "\n[OK] Orchestrator complete.\n"


def test_empty_package_list_reaches_the_real_adapter_quietly(orch, capfd):
    orch.run_orchestrator([], [])
    assert capfd.readouterr().out == "\n[OK] Orchestrator complete.\n"


@pytest.mark.parametrize("bad, banner, error", [
    ("lint", "lint", (ValueError, "Unknown step 'lint'. Allowed: collect, casesmith, refactor, validate")),
    (None, "None", (ValueError, "Unknown step 'None'. Allowed: collect, casesmith, refactor, validate")),
    ("Collect", "Collect", (ValueError, "Unknown step 'Collect'")),
    (3, None, (TypeError, "Expected str, got int")),
    (StrSub("collect"), None, (TypeError, "Expected str, got StrSub")),
])
def test_bad_step_after_earlier_steps_wrote_their_files(orch, adapter, tmp_path, capsys, bad, banner, error):
    orch._adapter = adapter
    out = tmp_path / "out"
    (tmp_path / "meta").mkdir()
    with pytest.raises(error[0]) as err:
        orch.run_orchestrator(["collect", "refactor", bad, "collect"], [], out_dir=out, target_functions=[],
                              metadata_dir=tmp_path / "meta")
    assert str(err.value).startswith(error[1])
    assert (out / "io_results" / "results.json").read_bytes() == b"{}"
    assert (out / "new_metadata").is_dir()
    lines = capsys.readouterr().out.split("\n")
    assert lines.count("=== Step: collect ===") == 1 and "[OK] Orchestrator complete." not in lines
    if banner is not None:
        assert lines[-3:] == ["", f"=== Step: {banner} ===", ""]
    else:
        assert lines[-2:] == [f"[refactor] New metadata written to {out / 'new_metadata'}", ""]

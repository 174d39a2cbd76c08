"""Loading the validate module, in child interpreters."""

import inspect
import subprocess
import sys
import textwrap

import pytest

import tools.testing.validate as validate


def run_child(code):
    prologue = "import velmora_saas, sys\n"
    proc = subprocess.run([sys.executable, "-c", prologue + textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_loading_needs_the_collection_module():
    out = run_child("""
        sys.modules["tools.testing.sandboxrun"] = None   # not importable
        try:
            import tools.testing.validate
        except ImportError as e:
            print("refused", "tools.testing.validate" in sys.modules)
        del sys.modules["tools.testing.sandboxrun"]
        import tools.testing.validate as v
        print(callable(v.run_tests_for_function))
    """)
    assert out == "refused False\nTrue\n"


def test_loads_without_llm_back_ends():
    out = run_child("""
        sys.modules["runner.proxyrelay"] = None
        sys.modules["tools.LLM.prompts"] = None
        import tools.testing.validate as v
        print(repr(v._build_crash_hint([{"timed_out": True}])[:30]))
        for call in (lambda: v._explain_attempt([], [], [], "", False, "loc", "m"),
                     lambda: v._refactor_with_feedback([], [], "m", 1, proxyrelay_backend_url="http://127.0.0.1:9")):
            try:
                call()
            except ImportError:
                print("ImportError")
    """)
    assert out == "'IMPORTANT: The refactored code'\nImportError\nImportError\n"


def test_module_names_and_defaults():
    assert validate.__doc__ == "Run captured IO tests against refactored functions, retry via LLM on failure."
    import ast, importlib, json, os, pathlib, re, shutil, tempfile, threading, time, typing
    for name, mod in [("ast", ast), ("importlib", importlib), ("json", json), ("os", os), ("re", re),
                      ("shutil", shutil), ("tempfile", tempfile), ("time", time), ("threading", threading)]:
        assert getattr(validate, name) is mod
    assert validate.Path is pathlib.Path and validate.Optional is typing.Optional
    from tools.LLM.refactor import _find_fn_in_class
    from tools.testing.sandboxrun import build_restricted_env, run_collect_subprocess
    assert validate._find_fn_in_class is _find_fn_in_class
    assert (validate.build_restricted_env, validate.run_collect_subprocess) == (build_restricted_env,
                                                                               run_collect_subprocess)
    sig = inspect.signature(validate.validate_and_retry)
    assert [(p.name, p.default) for p in sig.parameters.values()][2:] == [
        ("original_metadata_dir", None), ("model", "gpt-4o"), ("max_retries", 2), ("failures_output_path", None)]
    params = inspect.signature(validate.call_function).parameters
    assert [p.kind for p in params.values()] == [inspect.Parameter.POSITIONAL_ONLY] * 2 + [
        inspect.Parameter.VAR_KEYWORD]
    assert list(inspect.signature(validate._explain_attempt).parameters)[7:11] == [
        "original_ms", "attempt_ms", "original_loc", "attempt_loc"]

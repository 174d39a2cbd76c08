"""The refactor core, the single-function simplifier and the command line.

The proxy path runs through the real proxy client against a loopback backend;
the local path through the prompt module, whose ``run_refactor`` is replaced
where a test needs an answer no real back end gives, and otherwise talks to a
loopback OpenAI-protocol server.
"""

import json
import os
import shutil
import subprocess
import sys

import pytest

import tools.LLM.prompts as prompts
import tools.LLM.refactor as refactor
from conftest import FIXTURES_DIR
from fakes.backend import FakeBackend
from tools.LLM.errors import LLMProviderError

SHAPES = os.path.join(FIXTURES_DIR, "refactor_shapes", "shapes.json")
SHAPES_PY = os.path.join(FIXTURES_DIR, "refactor_shapes", "shapes.py")
TOKEN = "runner-tok-93c1"
LINES = ["def f(x):", "    return x  # caf\u00e9"]


@pytest.fixture
def local(monkeypatch):
    """Records the local back end's calls; ``local.answer`` is what it returns."""
    class Local:
        answer = ["def f(x):", "    return x"]
        calls = []

    def run_refactor(func_lines, **kwargs):
        Local.calls.append((func_lines, kwargs))
        if isinstance(Local.answer, BaseException):
            raise Local.answer
        return Local.answer

    monkeypatch.setattr(prompts, "run_refactor", run_refactor)
    Local.calls = []
    return Local


# ---- back-end choice ---------------------------------------------------------------

@pytest.mark.parametrize("url", [None, ""])
def test_no_backend_url_takes_the_local_prompt_module(local, url, backend):
    out = refactor.refactor_function_lines(LINES, model="m1", api_key="k", provider="xai", objective="speed",
                                           verbose="yes", proxyrelay_backend_url=url, proxyrelay_runner_id=7)
    assert out is local.answer
    [(lines, kwargs)] = local.calls
    assert lines is LINES
    assert list(kwargs.items()) == [("model", "m1"), ("api_key", "k"), ("provider", "xai"), ("objective", "speed"),
                                    ("verbose", True)]
    assert backend.requests == []


def test_backend_url_takes_the_proxy(local, backend):
    backend.refactor_with(lambda lines: lines + ["# new"])
    out = refactor.refactor_function_lines(LINES, verbose=None, proxyrelay_backend_url=backend.url + "/",
                                           proxyrelay_runner_id=7.0, proxyrelay_token=TOKEN)
    assert out == LINES + ["# new"] and local.calls == []
    [rec] = backend.llm_requests("llm/refactor")
    assert rec.header("Authorization") == "Bearer " + TOKEN
    assert rec.json() == {"func_lines": LINES, "model": "gpt-5", "api_key": None, "provider": None,
                          "objective": "loc", "verbose": False}


def test_a_url_that_is_no_url_still_goes_to_the_proxy(local, capsys):
    # runner id and token None reach the proxy client, which refuses them
    with pytest.raises(TypeError, match="runner_id"):
        refactor.refactor_function_lines(LINES, proxyrelay_backend_url="not a url")
    assert local.calls == []


def test_proxy_transport_failure_gives_the_input_lines(capsys):
    with FakeBackend() as gone:
        url = gone.url
    out = refactor.refactor_function_lines(LINES, proxyrelay_backend_url=url, proxyrelay_runner_id=7,
                                           proxyrelay_token=TOKEN)
    assert out is LINES
    assert capsys.readouterr().out.startswith("[proxyrelay] refactor_function_lines failed, returning unchanged: ")


def test_provider_error_passes_through(backend):
    backend.script_llm("llm/refactor", FakeBackend.provider_error("quota", "no credit left"))
    with pytest.raises(LLMProviderError) as info:
        refactor.simplify_function_from_file(SHAPES, "describe", proxyrelay_backend_url=backend.url,
                                             proxyrelay_runner_id=7, proxyrelay_token=TOKEN)
    assert (info.value.category, info.value.message) == ("quota", "no credit left")


# ---- argument and answer types -----------------------------------------------------

@pytest.mark.parametrize("kwargs, name", [
    ({"func_lines": None}, "func_lines"),
    ({"func_lines": ("def f(): pass",)}, "func_lines"),
    ({"func_lines": type("Lines", (list,), {})(LINES)}, "func_lines"),
    ({"model": None}, "model"),
    ({"objective": b"loc"}, "objective"),
    ({"api_key": 5}, "api_key"),
    ({"provider": ["openai"]}, "provider"),
    ({"proxyrelay_backend_url": b"http://x"}, "proxyrelay_backend_url"),
    ({"proxyrelay_runner_id": "7"}, "proxyrelay_runner_id"),
    ({"proxyrelay_token": 1}, "proxyrelay_token"),
])
def test_wrong_argument_types_are_refused_before_any_back_end(local, kwargs, name):
    args = {"func_lines": LINES, **kwargs}
    with pytest.raises(TypeError, match=name):
        refactor.refactor_function_lines(**args)
    assert local.calls == []


@pytest.mark.parametrize("answer, ok", [(None, True), ([], True), (["x", 1], True), ("def f(): pass", False),
                                        (("a",), False), ({"lines": []}, False)])
def test_answer_must_be_a_list_or_none(local, answer, ok):
    local.answer = answer
    if ok:
        assert refactor.refactor_function_lines(LINES) is answer
    else:
        with pytest.raises(TypeError, match="list of lines or None"):
            refactor.refactor_function_lines(LINES)


def test_back_end_errors_are_not_caught(local):
    local.answer = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        refactor.refactor_function_lines(LINES)


# ---- the simplifier ---------------------------------------------------------------------

def test_simplifier_reads_the_named_function_and_passes_everything_on(local, backend):
    backend.refactor_with(lambda lines: ["def describe(self):", "    return 'x'"])
    out = refactor.simplify_function_from_file(SHAPES, "describe", model="m", api_key="k", provider="p",
                                               objective="speed", verbose=1, proxyrelay_backend_url=backend.url,
                                               proxyrelay_runner_id=7, proxyrelay_token=TOKEN)
    assert out == ["def describe(self):", "    return 'x'"]
    body = backend.llm_requests("llm/refactor")[0].json()
    assert body["func_lines"][0] == "    def describe(self):" and "\u2192" in body["func_lines"][1]
    assert [body[k] for k in ("model", "api_key", "provider", "objective", "verbose")] == ["m", "k", "p", "speed", True]


def test_simplifier_lookup_by_class_and_first_function(local):
    refactor.simplify_function_from_file(SHAPES, "area", class_name="Square", source_py_path=SHAPES_PY)
    refactor.simplify_function_from_file(SHAPES, class_name="Square", source_py_path=SHAPES_PY)
    assert local.calls[0][0][0:2] == ["    def area(self):", "        return self.side * self.side * UNIT"]
    assert local.calls[1][0][0] == "    def __init__(self, name):"


@pytest.mark.parametrize("doc, name, error, text", [
    ({"functions": []}, "f", ValueError, "No functions found in analytics JSON."),
    ({"blocks": [{"name": "block_1"}]}, None, ValueError, "No functions found in analytics JSON."),
    ({"functions": [{"name": "f", "function_code": []}, {"lines": [3, 4]}]}, "",
     ValueError, "Function '' not found. Available: ['f', None]"),
    ({"functions": [{"name": "f"}]}, "f", KeyError, "function_code"),
    ({"functions": [{"name": "f", "function_code": "def f(): pass"}]}, "f", TypeError, "func_lines"),
    ({"functions": [{"name": "f", "function_code": None}]}, "f", TypeError, "func_lines"),
])
def test_load_errors(local, tmp_path, doc, name, error, text):
    path = tmp_path / "doc.json"
    path.write_text(json.dumps(doc), encoding="utf-8")
    with pytest.raises(error) as info:
        refactor.simplify_function_from_file(path, name)
    assert text in str(info.value)
    assert local.calls == []


def test_missing_document(tmp_path):
    missing = tmp_path / "no" / ".." / "doc.json"
    with pytest.raises(FileNotFoundError) as info:
        refactor.simplify_function_from_file(str(missing))
    assert str(info.value) == "Analytics file not found: " + str(missing)
    with pytest.raises(FileNotFoundError) as info:
        refactor._load_function_code(str(tmp_path / "none.json"), None)
    assert info.value.errno == 2 and info.value.filename == str(tmp_path / "none.json")


def test_load_function_code_returns_the_entry_code_itself():
    code = refactor._load_function_code(SHAPES, "area", "Circle", SHAPES_PY)
    assert code == ["    def area(self):", "        return 0", "", ""]  # Circle inherits Shape.area
    with pytest.raises(TypeError, match="class_name"):
        refactor._load_function_code(SHAPES, "area", 3)


@pytest.mark.parametrize("lines, expected", [
    (["a", "", "  \t", "\u3000"], ["a"]),
    (["", "a", "  ", "b", " \n"], ["", "a", "  ", "b"]),
    (["a  "], ["a  "]),
    ([], []),
    (["   "], []),
])
def test_strip_trailing_blank(lines, expected):
    before = list(lines)
    assert refactor._strip_trailing_blank(lines) == expected
    assert lines == before
    with pytest.raises(TypeError):
        refactor._strip_trailing_blank(tuple(lines))


def test_loc_no_comments():
    assert refactor._loc_no_comments(['def f():', '    """Doc.', '    more"""', '    # c', '', '    return 1']) == 2


def call_shapes():
    import tools.LLM.jsonrewrite as j
    import tools.LLM.treerewrite as t
    return [
        (refactor.refactor_function_lines, (LINES, "gpt-5"), {}),
        (refactor.simplify_function_from_file, ("a.json", "f", "gpt-5"), {}),
        (refactor._find_fn_in_class, ([], "f", None, None, None, None), {}),
        (j.refactor_single_function, ("a", "b", "f", "gpt-4o"), {}),
        (j.refactor_json_via_modulev2, ("a", "b", "gpt-5"), {}),
        (j.refactor_json_via_module, ("a", "b"), {"proxyrelay_backend_url": "http://x"}),
        (j.update_function_in_json, ("a", "f", [], []), {"verbose": True}),
        (t.refactor_directory_jsonsv2, ("a", "b", "gpt-5"), {}),
        (t.refactor_target_functions, ([], "a"), {}),
        (t.refactor_directory_jsons, ("a",), {"api_key": "k"}),
    ]


def test_call_shapes_are_bound_by_the_interpreter(local):
    # Keyword-only settings cannot be given by position, and a refused call
    # never shows the values it was given (a key, a token).
    for fn, args, kwargs in call_shapes():
        with pytest.raises(TypeError) as info:
            fn(*args, **kwargs)
        assert fn.__name__ + "()" in str(info.value)
    with pytest.raises(TypeError) as info:
        refactor.refactor_function_lines(LINES, api_key="sk-hidden-81", proxyrelay_token="tok-hidden", bogus=1)
    assert str(info.value) == "refactor_function_lines() got an unexpected keyword argument 'bogus'"
    assert local.calls == []


def test_module_surface():
    assert refactor.Path.__name__ == "Path" and refactor.json.__name__ == "json" and refactor.ast.__name__ == "ast"
    assert refactor.List is not None and refactor.Optional is not None


# ---- command line -------------------------------------------------------------------------

def run_cli(args, env_extra, cwd):
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(env_extra)
    return subprocess.run([sys.executable, "-m", "velmora_saas.tools.LLM.refactor", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.fixture
def llm_env():
    pytest.importorskip("openai")
    from fakes.openai_server import FakeLLMServer
    with FakeLLMServer() as llm:
        yield llm, {"OPENAI_API_KEY": "sk-cli-test", "OPENAI_BASE_URL": llm.openai_base_url}


def test_command_line_prints_the_rewritten_lines(llm_env, tmp_path):
    llm, env = llm_env
    shutil.copy(SHAPES, tmp_path / "shapes.json")
    llm.answer_json({"lines": ["def describe(self):", "    return f'circle {self.r} \u2192'"]})
    done = run_cli(["shapes.json", "--name", "describe", "--model", "gpt-4o-mini"], env, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "def describe(self):\n    return f'circle {self.r} \u2192'\n"
    [rec] = llm.requests
    assert rec.json()["model"] == "gpt-4o-mini" and "def describe(self):" in json.dumps(rec.json())


def test_command_line_errors(llm_env, tmp_path):
    llm, env = llm_env
    shutil.copy(SHAPES, tmp_path / "shapes.json")
    done = run_cli(["shapes.json", "--name", "nope"], env, tmp_path)
    assert done.returncode != 0 and done.stdout == ""
    assert "ValueError: Function 'nope' not found. Available: ['__init__', 'area'" in done.stderr
    done = run_cli([], env, tmp_path)
    assert done.returncode == 2 and "usage:" in done.stderr and "analytics" in done.stderr
    assert llm.requests == []
    help_text = run_cli(["--help"], env, tmp_path).stdout
    assert "LLM-powered function simplifier (reads Analytics JSON)." in help_text
    assert "Function name (default: first function)" in help_text

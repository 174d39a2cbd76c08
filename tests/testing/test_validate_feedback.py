"""Crash hints and the two LLM requests of a rejected rewrite, on both back
ends: the backend's proxy (runner.proxyrelay against the loopback backend)
and the local prompt module (against the loopback OpenAI-protocol server)."""

import sys
import types

import pytest

import tools.testing.validate as validate
from fakes.backend import Reply
from fakes.openai_server import FakeLLMServer

TIMEOUT = ("IMPORTANT: The refactored code timed out — it ran significantly slower than the original. Do NOT "
           "add loops, caching passes, extra allocations, or any logic that increases per-call overhead. Focus on "
           "reducing computation: simpler expressions, fewer temporary arrays, or eliminating redundant work. The "
           "refactored code must run faster than the original, not slower.")
NO_OUTPUT = ("IMPORTANT: For some test cases the function produced no output at all (the process crashed or the "
             "output was not captured). This typically means the function mutated shared internal state (e.g. a "
             "cached object like self.f_init or self.rhs) before returning it, which corrupts the solver on "
             "subsequent calls. Do NOT assign directly to shared attributes like 'self.f_init[:] = ...' as your "
             "only write — instead use a local alias: 'f = self.f_init; f[:] = ...; return f'. Also do NOT return "
             "a raw numpy array (e.g. self.A @ u) when the expected return type is a custom array subclass.")
LEAD_IN = "\nTraceback from the crash:\n"


def type_hint(expected, actual):
    return (f"IMPORTANT: The return type is wrong. Expected type starts with '{expected}' but got '{actual}'. "
            "Do not return a plain numpy array — the function must return the same custom type as the original.")


def out(text):
    return {"return_0": text}


@pytest.mark.parametrize("records, hint", [
    ([], ""),
    ([{"timed_out": True, "actual": None}], TIMEOUT + "\n\n"),
    ([{"actual": None, "stderr": "Traceback: boom"}], NO_OUTPUT + LEAD_IN + "Traceback: boom\n\n"),
    ([{"actual": None}, {"actual": {}, "stderr": ""}, {"actual": None, "stderr": "second"},
      {"actual": None, "stderr": "third"}], NO_OUTPUT + LEAD_IN + "second\n\n"),
    ([{"actual": None, "stderr": "x" * 3100}], NO_OUTPUT + LEAD_IN + "x" * 3000 + "\n\n"),
    ([{"expected": out("MyArray([1., 2.])"), "actual": out("array([1., 2.])")}],
     type_hint("MyArray", "array") + "\n\n"),
    ([{"expected": out("abcdefghij_1"), "actual": out("abcdefghij_2")}], ""),
    ([{"expected": out("3.14159"), "actual": out("2.71828")}], type_hint("3.14159", "2.71828") + "\n\n"),
    ([{"expected": out("a_very_long_value_without_parens"), "actual": out("1")}],
     type_hint("a_very_long_value_wi", "1") + "\n\n"),
    ([{"expected": out("1"), "actual": out("2")}, {"expected": out("3"), "actual": out("4")}],
     type_hint("1", "2") + "\n\n"),
    ([{"expected": out("5"), "actual": out("")}, {"expected": {}, "actual": out("1")}], ""),
    ([{"expected": out("MyArray(1)"), "actual": out("array(1)")}, {"actual": None, "stderr": "E"},
      {"timed_out": True}],
     TIMEOUT + "\n" + NO_OUTPUT + LEAD_IN + "E\n" + type_hint("MyArray", "array") + "\n\n"),
])
def test_crash_hint(records, hint):
    assert validate._build_crash_hint(records) == hint


@pytest.mark.parametrize("actual, type_text", [
    ("text", "'text'"),            # a returned value enters as its recorded Output mapping
    ((2, 3), "2"),                 # a tuple: one return_i per item
    (frozenset({1}), "frozenset"),
    (0, None),                     # an empty value takes no part
])
def test_crash_hint_for_returned_values(actual, type_text):
    hint = validate._build_crash_hint([{"expected": out("MyArray([1])"), "actual": actual}])
    assert hint == ("" if type_text is None else type_hint("MyArray", type_text) + "\n\n")


def test_crash_hint_refusals():
    with pytest.raises(TypeError, match="fail_results"):
        validate._build_crash_hint(None)
    with pytest.raises(TypeError):
        validate._build_crash_hint([type("D", (dict,), {})()])
    with pytest.raises(AttributeError):
        validate._build_crash_hint([None])


CODE = ["def f(x):", "    return x + 1"]
FAILS = [{"test_id": "1", "expected": out("2"), "actual": out("3")}]


@pytest.fixture
def llm(monkeypatch):
    with FakeLLMServer() as server:
        monkeypatch.setenv("OPENAI_BASE_URL", server.openai_base_url)
        monkeypatch.setenv("OPENAI_API_KEY", "sk-local-test")
        yield server


def test_proxy_road(backend):
    proxy = dict(proxyrelay_backend_url=backend.url, proxyrelay_runner_id=7.0, proxyrelay_token="tok-1")
    backend.script_llm("llm/validate-feedback", Reply.json({"lines": ["def f(x):", "    return x"]}))
    assert validate._refactor_with_feedback(CODE, FAILS, "gpt-4o", 12.0, last_passed=1, **proxy) == \
        ["def f(x):", "    return x"]
    assert validate._explain_attempt(CODE, CODE, FAILS, "hint", 0, "loc", "m", original_loc=3.9, **proxy) == \
        ["- The attempt was explained."]
    [fb] = backend.llm_requests("llm/validate-feedback")
    [ex] = backend.llm_requests("llm/validate-explain")
    assert fb.header("Authorization") == "Bearer tok-1"
    assert fb.json() == {"code_lines": CODE, "fail_results": FAILS, "model": "gpt-4o", "original_loc": 12,
                         "original_code": None, "objective": "loc", "previous_attempts": None,
                         "original_avg_ms": None, "attempt_timings": None, "attempt_passed": None,
                         "last_passed": True, "provider": None, "api_key": None}
    assert ex.json() == {"attempt_code": CODE, "original_code": CODE, "fail_results": FAILS, "crash_hint": "hint",
                         "passed": False, "objective": "loc", "model": "m", "original_ms": None,
                         "attempt_ms": None, "original_loc": 3, "attempt_loc": None, "provider": None,
                         "api_key": None}


@pytest.mark.parametrize("url", [None, ""])
def test_prompt_road(llm, backend, url):
    llm.answer_json({"lines": ["def f(x):", "    return x"]})
    llm.answer_json({"lines": ["- It dropped the increment."]})
    proxy = dict(proxyrelay_backend_url=url, proxyrelay_runner_id=7, proxyrelay_token="tok")
    assert validate._refactor_with_feedback(CODE, FAILS, "gpt-4o", 2, previous_attempts=[CODE], **proxy) == \
        ["def f(x):", "    return x"]
    assert validate._explain_attempt(CODE, CODE, FAILS, "", True, "loc", "gpt-4o", **proxy) == \
        ["- It dropped the increment."]
    assert len(llm.requests) == 2 and backend.requests == []
    assert "return x + 1" in llm.requests[0].body.decode()


@pytest.fixture
def stand_in_prompts(monkeypatch):
    """A prompt module whose answers are set by the test (answers the real ones never give)."""
    mod = types.ModuleType("tools.LLM.prompts")
    mod.calls = []

    def run_refactor_with_feedback(*args, **kwargs):
        mod.calls.append((args, kwargs))
        return mod.answer

    def run_explain_attempt(*args, **kwargs):
        mod.calls.append((args, kwargs))
        return mod.answer

    mod.run_refactor_with_feedback = run_refactor_with_feedback
    mod.run_explain_attempt = run_explain_attempt
    monkeypatch.setitem(sys.modules, "tools.LLM.prompts", mod)
    return mod


@pytest.mark.parametrize("answer", ["def f(): pass", ("def f(): pass",), {"lines": []}])
def test_an_answer_that_is_no_list_raises_the_modules_own_type_error(stand_in_prompts, answer):
    stand_in_prompts.answer = answer
    with pytest.raises(validate.LLMAnswerTypeError) as err:
        validate._refactor_with_feedback(CODE, [], "m", 1)
    assert isinstance(err.value, TypeError)
    with pytest.raises(validate.LLMAnswerTypeError):
        validate._explain_attempt(CODE, CODE, [], "", False, "loc", "m")


def test_none_passes_and_arguments_are_converted(stand_in_prompts):
    stand_in_prompts.answer = None
    assert validate._refactor_with_feedback(CODE, [], "m", 12.7, None, "speed", None, 3, None, None, "yes") is None
    args, kwargs = stand_in_prompts.calls[-1]
    assert args == (CODE, [], "m", 12) and type(args[3]) is int
    assert list(kwargs) == ["original_code", "objective", "previous_attempts", "original_avg_ms", "attempt_timings",
                            "attempt_passed", "last_passed", "provider", "api_key"]
    assert kwargs["last_passed"] is True and kwargs["original_avg_ms"] == 3.0 and type(kwargs["original_avg_ms"]) is float
    assert validate._explain_attempt(CODE, CODE, [], "", [], "loc", "m", 1, 2, 3.5, 4.2) is None
    args, kwargs = stand_in_prompts.calls[-1]
    assert args == (CODE, CODE, [], "", False, "loc", "m")
    assert kwargs == {"original_ms": 1.0, "attempt_ms": 2.0, "original_loc": 3, "attempt_loc": 4,
                      "provider": None, "api_key": None}


@pytest.mark.parametrize("call, name", [
    (lambda: validate._refactor_with_feedback(tuple(CODE), [], "m", 1), "code_lines"),
    (lambda: validate._refactor_with_feedback(CODE, None, "m", 1), "fail_results"),
    (lambda: validate._refactor_with_feedback(CODE, [], None, 1), "model"),
    (lambda: validate._refactor_with_feedback(CODE, [], "m", "1"), "original_loc"),
    (lambda: validate._refactor_with_feedback(CODE, [], "m", 1, original_code="x"), "original_code"),
    (lambda: validate._refactor_with_feedback(CODE, [], "m", 1, proxyrelay_runner_id="7"), "proxyrelay_runner_id"),
    (lambda: validate._refactor_with_feedback(CODE, [], "m", 1, proxyrelay_backend_url=b"u"),
     "proxyrelay_backend_url"),
    (lambda: validate._explain_attempt(CODE, None, [], "", False, "loc", "m"), "original_code"),
    (lambda: validate._explain_attempt(CODE, CODE, [], None, False, "loc", "m"), "crash_hint"),
    (lambda: validate._explain_attempt(CODE, CODE, [], "", False, "loc", "m", attempt_ms="1"), "attempt_ms"),
])
def test_argument_checks_come_before_any_back_end(stand_in_prompts, call, name):
    with pytest.raises(TypeError, match=name):
        call()
    assert stand_in_prompts.calls == []


def test_missing_back_end_fails_only_its_road(monkeypatch):
    monkeypatch.setitem(sys.modules, "tools.LLM.prompts", None)
    with pytest.raises(ImportError):
        validate._explain_attempt(CODE, CODE, [], "", False, "loc", "m")

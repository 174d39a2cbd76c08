"""The local prompt layer end to end: real client libraries against a loopback vendor."""

import dataclasses
import json
import sys

import pytest

pytest.importorskip("openai")
pytest.importorskip("anthropic")

import tools.LLM.prompts as prompts  # noqa: E402
import tools.LLM.providers as providers  # noqa: E402
from fakes.openai_server import FakeLLMServer  # noqa: E402
from tools.LLM.errors import LLMProviderError  # noqa: E402

KEY = "sk-test-secret-4411"
FUNC = ["def add(a, b):", "    total = a + b", "    return total"]
NEW = ["def add(a, b):", "    return a + b"]


@pytest.fixture
def llm(monkeypatch):
    for name in ("OPENAI_API_KEY", "ANTHROPIC_API_KEY", "http_proxy", "https_proxy", "all_proxy",
                 "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    with FakeLLMServer() as server:
        monkeypatch.setenv("OPENAI_BASE_URL", server.openai_base_url)
        monkeypatch.setenv("ANTHROPIC_BASE_URL", server.anthropic_base_url)
        yield server


@pytest.fixture
def vendor_at_loopback(llm, monkeypatch):
    """Table vendors keep their row but reach the loopback server instead of their public host."""
    resolve = providers.resolve_provider

    def local(provider, api_key, model=None):
        cfg = resolve(provider, api_key, model)
        return dataclasses.replace(cfg, base_url=llm.openai_base_url) if cfg.base_url else cfg

    monkeypatch.setattr(providers, "resolve_provider", local)
    return llm


# ---- one request per operation ---------------------------------------------------------

def test_refactor_through_the_responses_api(llm):
    llm.answer_json({"lines": NEW})
    assert prompts.run_refactor(FUNC, model="gpt-5", api_key=KEY) == NEW
    [rec] = llm.requests
    body = rec.json()
    assert rec.path == "/v1/responses" and rec.header("Authorization") == "Bearer " + KEY
    assert body["model"] == "gpt-5" and body["text"] == {"format": {"type": "json_object"}}
    assert "\n".join(FUNC) in body["input"] and "fewer lines" in body["input"] and "JSON" in body["instructions"]


def test_test_script_request(llm, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", KEY)
    cases = {"1": {"Input": {"a": "1", "b": "2"}, "Output": {"return_0": "3"}}, "summed": 1.5,
             "2": {"Input": {"a": "'x'", "b": "2"}, "raised": {"type": "TypeError", "args": ["'bad'"]}}}
    llm.answer_json({"novel_edge_case_inputs": [
        {"arguments": [{"name": "a", "value": "0"}, {"name": "b", "value": "-1"}]},
        {"a": "'x'", "b": "'y'"},            # the plain mapping form is taken as well
        "not an input", {"arguments": [{"name": "a"}]}, {"a": 1},
        {"arguments": [{"name": "a", "value": "1e308"}, {"name": "b", "value": "1e308"}]},
        {"arguments": []},
    ]})
    result = prompts.run_generate_test_script("add", "\n".join(FUNC), cases, model="gpt-4o", max_edge_cases=3)
    assert result == {"captured_io_test_code": "", "novel_edge_case_inputs": [
        {"a": "0", "b": "-1"}, {"a": "'x'", "b": "'y'"}, {"a": "1e308", "b": "1e308"}]}
    prompt = llm.requests[0].json()["input"]
    assert "up to 3 new inputs" in prompt and "- a=1, b=2 -> 3" in prompt
    # A recorded call that raised is shown with what it raised.
    assert "- a='x', b=2 -> raises TypeError('bad')" in prompt


@pytest.mark.parametrize("provider, json_mode", [("deepseek", {"type": "json_object"}), ("gemini", None)])
def test_chat_completions_vendors(vendor_at_loopback, provider, json_mode):
    llm = vendor_at_loopback
    llm.answer("Here it is:\n```json\n" + json.dumps({"lines": ["- It inlined the sum.", "- Passed."]}) + "\n```")
    lines = prompts.run_explain_attempt(NEW, FUNC, [], "", True, "loc", "", original_ms=1.0, attempt_ms=0.5,
                                        original_loc=3, attempt_loc=2, provider=provider, api_key=KEY)
    assert lines == ["- It inlined the sum.", "- Passed."]
    body = llm.requests[0].json()
    assert llm.requests[0].path == "/v1/chat/completions"
    assert body["model"] == providers._OPENAI_COMPATIBLE[provider]["default_model"]
    assert body.get("response_format") == json_mode
    assert [m["role"] for m in body["messages"]] == ["system", "user"]


def test_feedback_through_anthropic(llm):
    llm.answer_json({"lines": ["def add(a, b):", "    return a + b  # fixed\n    # second",
                               "    # \u2028 \x0c \x85 \x0b \x1c"]})
    fails = [{"test_id": "1", "expected": {"return_0": "3"}, "actual": {"return_0": "4"}}]
    lines = prompts.run_refactor_with_feedback(FUNC, fails, "claude-test", 3, original_code=FUNC,
                                               previous_attempts=[NEW], attempt_timings=[0.2], attempt_passed=[False],
                                               provider="anthropic", api_key=KEY)
    # A line holding line breaks is split, so every element is one source line; other
    # characters str.splitlines breaks at end no line of source.
    assert lines == ["def add(a, b):", "    return a + b  # fixed", "    # second", "    # \u2028 \x0c \x85 \x0b \x1c"]
    body = llm.requests[0].json()
    assert llm.requests[0].path == "/v1/messages" and body["model"] == "claude-test"
    assert body["output_config"]["format"]["type"] == "json_schema"
    assert body["output_config"]["format"]["schema"]["required"] == ["lines"]
    assert "Attempt 1 (failed, 0.200 ms per call)" in body["messages"][0]["content"]


# ---- account-level failures ---------------------------------------------------------------

QUICK_RETRY = {"retry-after-ms": "1"}

ACCOUNT_FAILURES = [
    ("openai", 401, FakeLLMServer.openai_error(f"Incorrect API key provided: {KEY}.", "invalid_request_error",
                                                "invalid_api_key"), 1, "authentication"),
    ("openai", 429, FakeLLMServer.openai_error("You exceeded your current quota, please check your plan.",
                                                "insufficient_quota", "insufficient_quota"), 3, "quota"),
    ("openai", 402, FakeLLMServer.openai_error("Insufficient balance", "payment_required"), 1, "billing"),
    ("anthropic", 400, FakeLLMServer.anthropic_error("Your credit balance is too low to access the API.",
                                                      "invalid_request_error"), 1, "billing"),
    ("anthropic", 403, FakeLLMServer.anthropic_error("Not allowed", "permission_error"), 1, "authentication"),
]


@pytest.mark.parametrize("provider, status, body, times, category", ACCOUNT_FAILURES)
def test_account_failures_raise(llm, capsys, provider, status, body, times, category):
    llm.fail(status, body, times=times, headers=QUICK_RETRY)
    with pytest.raises(LLMProviderError) as info:
        prompts.run_generate_test_script("add", "\n".join(FUNC), {}, provider=provider, api_key=KEY)
    assert info.value.category == category
    assert KEY not in str(info.value) and KEY not in info.value.user_message
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("provider, asked", [("gemini", ""), ("anthropic", ""), ("Anthropic", " (asked for 'Anthropic')")])
def test_missing_key_is_an_account_failure_without_a_request(llm, provider, asked, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", KEY)  # never used for these names
    with pytest.raises(LLMProviderError) as info:
        prompts.run_refactor(FUNC, provider=provider, api_key=None if provider != "Anthropic" else KEY)
    assert info.value.category == "authentication"
    assert str(info.value).endswith(f"no API key for the LLM provider {providers.resolve_provider(provider, None).provider!r}{asked}")
    assert llm.requests == []


# ---- per-call failures -------------------------------------------------------------------------

def test_per_call_failures_give_neutral_results(llm, capsys):
    llm.answer("I cannot do that.")
    assert prompts.run_refactor(FUNC, api_key=KEY) is FUNC
    llm.answer_json({"lines": "def f(): pass"})
    assert prompts.run_refactor_with_feedback(NEW, [], "gpt-4o", 2, api_key=KEY) is NEW
    llm.fail(400, FakeLLMServer.openai_error(f"bad request for key {KEY}", "invalid_request_error"))
    assert prompts.run_explain_attempt(NEW, FUNC, [], "", False, "speed", "m", api_key=KEY) == [
        "- Explanation unavailable."]
    llm.answer_json({"novel_edge_case_inputs": "none"})
    assert prompts.run_generate_test_script("add", "", {}, api_key=KEY) == {
        "captured_io_test_code": "", "novel_edge_case_inputs": []}
    out = capsys.readouterr().out.splitlines()
    assert [line.split(": ")[0] for line in out] == [
        "[prompts] run_refactor failed, returning unchanged",
        "[prompts] run_refactor_with_feedback failed, returning unchanged",
        "[prompts] run_explain_attempt failed, returning no explanation",
        "[prompts] run_generate_test_script failed, returning empty",
    ]
    assert "bad request for key ***" in out[2] and KEY not in "\n".join(out)


def test_missing_client_library_is_not_absorbed(llm, monkeypatch):
    monkeypatch.setitem(sys.modules, "openai", None)
    with pytest.raises(ImportError):
        prompts.run_refactor(FUNC, api_key=KEY)

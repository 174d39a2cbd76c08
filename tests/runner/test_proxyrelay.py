"""The LLM proxy client against a loopback backend."""

import json
import socket
import urllib.error

import pytest

import runner.proxyrelay as proxyrelay
from fakes.backend import FakeBackend, Reply
from tools.LLM.errors import LLMProviderError

TOKEN = "runner-token-5f3a9c"
KEY = "sk-job-key-77aa21"


def conn(server, **extra):
    return dict(backend_url=server.url, runner_id=7, token=TOKEN, **extra)


def dead_url():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}"


# ---- requests -------------------------------------------------------------------

LINES = ["def f(x):", "    return 'caf\u00e9 \U0001f600'  # \u2192"]
CASES = {"1": {"Input": {"x": "'\u00e9'"}, "Output": {"return_0": "1"}}, "summed": 3.5}
FAILS = [{"test_id": "1", "expected": {"return_0": "1"}, "actual": None, "stderr": "Trace\u2026"}]


def call_refactor(s):
    return proxyrelay.refactor_function_lines(LINES, backend_url=s.url + "//", runner_id=7.0, token=TOKEN,
                                              verbose=1)


def call_casesmith(s):
    return proxyrelay.generate_test_script("f", "\n".join(LINES), CASES, max_edge_cases=2.9, api_key=KEY,
                                           **conn(s))


def call_feedback(s):
    return proxyrelay.refactor_with_feedback(LINES, FAILS, "gpt-4o", 12.0, original_code=LINES,
                                             previous_attempts=[LINES], original_avg_ms=3, attempt_timings=[1, None],
                                             attempt_passed=[False], last_passed="yes", provider="xai", **conn(s))


def call_explain(s):
    return proxyrelay.explain_attempt(LINES, LINES, FAILS, "hint \u2014", 0, "speed", "m", original_ms=5,
                                      original_loc=4.7, provider="gemini", api_key=KEY, **conn(s))


REQUEST_CASES = [
    (call_refactor, "llm/refactor",
     {"func_lines": LINES, "model": "gpt-5", "api_key": None, "provider": None, "objective": "loc", "verbose": True},
     LINES),
    (call_casesmith, "llm/casesmith",
     {"function_name": "f", "function_code": "\n".join(LINES), "captured_cases": CASES, "model": "gpt-4o",
      "provider": None, "api_key": KEY, "max_edge_cases": 2},
     {"captured_io_test_code": "", "novel_edge_case_inputs": []}),
    (call_feedback, "llm/validate-feedback",
     {"code_lines": LINES, "fail_results": FAILS, "model": "gpt-4o", "original_loc": 12, "original_code": LINES,
      "objective": "loc", "previous_attempts": [LINES], "original_avg_ms": 3.0, "attempt_timings": [1, None],
      "attempt_passed": [False], "last_passed": True, "provider": "xai", "api_key": None},
     LINES),
    (call_explain, "llm/validate-explain",
     {"attempt_code": LINES, "original_code": LINES, "fail_results": FAILS, "crash_hint": "hint \u2014",
      "passed": False, "objective": "speed", "model": "m", "original_ms": 5.0, "attempt_ms": None,
      "original_loc": 4, "attempt_loc": None, "provider": "gemini", "api_key": KEY},
     ["- The attempt was explained."]),
]


@pytest.mark.parametrize("call, path, expected_body, expected_result", REQUEST_CASES,
                         ids=[c[1] for c in REQUEST_CASES])
def test_request_bytes_headers_and_result(backend, call, path, expected_body, expected_result):
    result = call(backend)
    assert result == expected_result
    [rec] = backend.requests
    assert (rec.method, rec.path) == ("POST", f"/runners/7/{path}")
    # Key order, ", " / ": " separators and \u escapes exactly as json.dumps writes them.
    assert rec.body == json.dumps(expected_body).encode("ascii")
    assert rec.json() == expected_body
    assert rec.header("Authorization") == "Bearer " + TOKEN
    assert rec.header("Content-Type") == "application/json"


def test_results_are_the_reply_members(backend):
    backend.script_llm("llm/refactor", Reply.json({"lines": ["a", "\u00e9"], "other": 1}))
    assert proxyrelay.refactor_function_lines(["x"], **conn(backend)) == ["a", "\u00e9"]
    reply = {"captured_io_test_code": "t", "novel_edge_case_inputs": [{"x": "1"}], "extra": None}
    backend.script_llm("llm/casesmith", Reply.json(reply))
    assert proxyrelay.generate_test_script("f", "", {}, **conn(backend)) == reply
    for path in ("llm/refactor", "llm/validate-feedback", "llm/validate-explain"):
        backend.script_llm(path, Reply.json({"lines": None}))
    assert proxyrelay.refactor_function_lines(["x"], **conn(backend)) is None
    assert proxyrelay.refactor_with_feedback([], [], "m", 1, **conn(backend)) is None
    assert proxyrelay.explain_attempt([], [], [], "", True, "loc", "m", **conn(backend)) is None


def test_endpoint_url_keeps_base_path_and_drops_trailing_slashes(backend):
    backend.script("POST", "/api/v2/runners/12/llm/refactor", Reply.json({"lines": ["ok"]}))
    assert proxyrelay.refactor_function_lines([], backend_url=backend.url + "/api/v2///", runner_id=12,
                                              token=TOKEN) == ["ok"]
    assert proxyrelay._post(backend.url + "/", 7, TOKEN, "llm/validate-explain", {}) == {
        "lines": ["- The attempt was explained."]}
    assert [r.path for r in backend.requests] == ["/api/v2/runners/12/llm/refactor", "/runners/7/llm/validate-explain"]


# ---- provider errors --------------------------------------------------------------

@pytest.mark.parametrize("status", [400, 401, 402, 429, 500, 503])
@pytest.mark.parametrize("nested", [True, False])
def test_provider_error_body_raises_llm_provider_error(backend, status, nested):
    backend.script_llm("llm/refactor", FakeBackend.provider_error("quota", "insufficient credit", status, nested))
    with pytest.raises(LLMProviderError) as info:
        proxyrelay.refactor_function_lines(["x"], **conn(backend))
    assert info.value.args == ("quota", "insufficient credit")
    assert isinstance(info.value.__cause__, urllib.error.HTTPError) and info.value.__cause__.code == status


def test_provider_error_passes_through_every_operation(backend, capsys):
    calls = {
        "llm/refactor": lambda: proxyrelay.refactor_function_lines([], **conn(backend)),
        "llm/casesmith": lambda: proxyrelay.generate_test_script("f", "", {}, **conn(backend)),
        "llm/validate-feedback": lambda: proxyrelay.refactor_with_feedback([], [], "m", 1, **conn(backend)),
        "llm/validate-explain": lambda: proxyrelay.explain_attempt([], [], [], "", 1, "loc", "m", **conn(backend)),
    }
    for path, call in calls.items():
        backend.script_llm(path, FakeBackend.provider_error("authentication", [1, {"a": None}], 401))
        with pytest.raises(LLMProviderError) as info:
            call()
        assert info.value.category == "authentication" and info.value.message == [1, {"a": None}]
    assert capsys.readouterr().out == ""


def test_provider_error_text_has_secrets_replaced(backend):
    body = {"detail": {"category": f"auth {TOKEN}", "message": f"key {KEY} rejected for {TOKEN}"}}
    backend.script_llm("llm/validate-explain", Reply.json(body, status=401))
    with pytest.raises(LLMProviderError) as info:
        proxyrelay.explain_attempt([], [], [], "", 1, "loc", "m", api_key=KEY, **conn(backend))
    assert info.value.args == ("auth ***", "key *** rejected for ***")
    assert KEY not in str(info.value) and TOKEN not in info.value.user_message


ERROR_BODIES = [
    # detail is an object without "message": the top level is not looked at.
    (409, json.dumps({"detail": {"category": "quota"}, "category": "quota", "message": "m"}).encode()),
    (402, json.dumps({"detail": "Payment required"}).encode()),
    (500, json.dumps({"category": "quota"}).encode()),
    (500, json.dumps(["category", "message"]).encode()),
    (502, b"<html><body>Bad gateway \xff\xfe caf\xc3\xa9</body></html>"),
    (404, b""),
]


@pytest.mark.parametrize("status, body", ERROR_BODIES)
def test_other_error_bodies_raise_proxyrelay_error(backend, status, body):
    backend.script_llm("llm/casesmith", Reply.raw(body, status=status))
    with pytest.raises(proxyrelay.ProxyrelayError) as info:
        proxyrelay._post(backend.url, 7, TOKEN, "llm/casesmith", {"a": 1})
    text = body.decode("utf-8", "replace")
    assert str(info.value) == f"llm/casesmith -> HTTP {status}: {text}"
    assert isinstance(info.value, RuntimeError)
    assert isinstance(info.value.__cause__, urllib.error.HTTPError)


# ---- degrading -------------------------------------------------------------------

def degrade_cases():
    # (name, scripted reply or None for a dead backend, expected message after the path)
    return [
        ("refused", None, r"llm/refactor -> <urlopen error \[Errno 111\] Connection refused>"),
        ("dropped", Reply.drop(), r"llm/refactor -> Remote end closed connection without response"),
        ("cut", Reply.cut(), r"llm/refactor -> IncompleteRead\(11 bytes read, 100 more expected\)"),
        ("html-200", Reply.raw(b"<html>proxy login</html>"),
         r"llm/refactor -> HTTP 200: reply is not JSON: <html>proxy login</html>"),
        ("empty-200", Reply.raw(b"", content_type="application/json"), r"llm/refactor -> HTTP 200: reply is not JSON: "),
        ("error-status", Reply.raw(b"upstream down", status=503), r"llm/refactor -> HTTP 503: upstream down"),
        ("slow", Reply.slow(10, Reply.json({"lines": ["late"]})), r"llm/refactor -> no complete reply within 0\.5 s"),
    ]


@pytest.mark.parametrize("name, reply, message", degrade_cases(), ids=[c[0] for c in degrade_cases()])
def test_transport_failures_degrade_with_one_line(backend, monkeypatch, capsys, name, reply, message):
    monkeypatch.setattr(proxyrelay, "_REQUEST_TIMEOUT_S", 0.5)
    lines = ["def f():", "    pass"]
    url = backend.url
    if reply is None:
        url = dead_url()
    else:
        backend.script_llm("llm/refactor", reply)
    result = proxyrelay.refactor_function_lines(lines, backend_url=url, runner_id=7, token=TOKEN)
    assert result is lines
    out = capsys.readouterr().out
    prefix = "[proxyrelay] refactor_function_lines failed, returning unchanged: "
    assert out.startswith(prefix) and out.endswith("\n") and out.count("\n") == 1
    import re
    assert re.fullmatch(message, out[len(prefix):-1]), out


def test_redirect_is_refused_and_not_followed(backend, capsys):
    with FakeBackend(runner_id=7) as other:
        backend.script_llm("llm/validate-feedback", Reply.redirect(other.url + "/runners/7/llm/validate-feedback", 307))
        code = ["x = 1"]
        assert proxyrelay.refactor_with_feedback(code, [], "m", 1, **conn(backend)) is code
        assert other.requests == []
    assert capsys.readouterr().out == (
        "[proxyrelay] refactor_with_feedback failed, returning unchanged: llm/validate-feedback -> HTTP 307: "
        f"redirect to {other.url}/runners/7/llm/validate-feedback refused\n")


def test_every_operation_has_its_fallback_and_line(capsys):
    c = dict(backend_url=dead_url(), runner_id=7, token=TOKEN)
    code = ["a"]
    assert proxyrelay.refactor_with_feedback(code, [], "m", 1, **c) is code
    first = proxyrelay.generate_test_script("f", "", {}, **c)
    assert first == {"captured_io_test_code": "", "novel_edge_case_inputs": []}
    assert proxyrelay.generate_test_script("f", "", {}, **c) is not first
    assert proxyrelay.explain_attempt([], [], [], "", True, "loc", "m", **c) == ["- Explanation unavailable."]
    out = capsys.readouterr().out.splitlines()
    assert [line.split(" -> ")[0] for line in out] == [
        "[proxyrelay] refactor_with_feedback failed, returning unchanged: llm/validate-feedback",
        "[proxyrelay] generate_test_script failed, returning empty: llm/casesmith",
        "[proxyrelay] generate_test_script failed, returning empty: llm/casesmith",
        "[proxyrelay] explain_attempt failed: llm/validate-explain",
    ]


def test_degrade_line_hides_key_and_token(backend, capsys):
    echo = f"bad request: token={TOKEN} api_key={KEY}".encode()
    backend.script_llm("llm/casesmith", Reply.raw(echo, status=400, content_type="text/plain"))
    proxyrelay.generate_test_script("f", "", {}, api_key=KEY, **conn(backend))
    assert capsys.readouterr().out == (
        "[proxyrelay] generate_test_script failed, returning empty: llm/casesmith -> HTTP 400: "
        "bad request: token=*** api_key=***\n")


def test_default_bound_on_waiting_is_minutes():
    assert proxyrelay._REQUEST_TIMEOUT_S >= 300


# ---- what is not absorbed ------------------------------------------------------------

@pytest.mark.parametrize("reply, exc", [
    (Reply.json([1, 2]), TypeError),
    (Reply.json("text"), TypeError),
    (Reply.json({"no_lines": 1}), KeyError),
    (Reply.json({"lines": "x"}), TypeError),
    (Reply.json(None), TypeError),
])
def test_unusable_json_replies_raise(backend, capsys, reply, exc):
    backend.script_llm("llm/refactor", reply)
    with pytest.raises(exc):
        proxyrelay.refactor_function_lines(["x"], **conn(backend))
    assert capsys.readouterr().out == ""


def test_null_and_non_object_replies_of_test_script(backend):
    backend.script_llm("llm/casesmith", Reply.json(None), Reply.json([]))
    assert proxyrelay.generate_test_script("f", "", {}, **conn(backend)) is None
    with pytest.raises(TypeError):
        proxyrelay.generate_test_script("f", "", {}, **conn(backend))


@pytest.mark.parametrize("kwargs, message", [
    (dict(runner_id=None), "runner_id must be int, not NoneType"),
    (dict(runner_id="7"), "runner_id must be int, not str"),
    (dict(token=None), "token must be str, not NoneType"),
    (dict(backend_url=b"http://x"), "backend_url must be str, not bytes"),
    (dict(api_key=5), "api_key must be str or None, not int"),
    (dict(model=None), "model must be str, not NoneType"),
    (dict(func_lines=("a",)), "func_lines must be list, not tuple"),
])
def test_argument_types_are_checked_before_sending(backend, kwargs, message):
    args = dict(func_lines=["a"], **conn(backend))
    args.update(kwargs)
    with pytest.raises(TypeError) as info:
        proxyrelay.refactor_function_lines(**args)
    assert str(info.value) == message
    assert backend.requests == []


def test_bad_values_fail_before_sending(backend):
    with pytest.raises(TypeError, match="not JSON serializable"):
        proxyrelay.refactor_with_feedback([object()], [], "m", 1, **conn(backend))
    with pytest.raises(TypeError, match="original_code must be list, not NoneType"):
        proxyrelay.explain_attempt([], None, [], "", 1, "loc", "m", **conn(backend))
    with pytest.raises(ValueError) as info:
        proxyrelay._post(backend.url, 7, TOKEN + "\r\nX-Evil: 1", "llm/refactor", {})
    assert TOKEN not in str(info.value)
    with pytest.raises(Exception) as info:
        proxyrelay._post("http://127.0.0.1:notaport", 7, TOKEN, "llm/refactor", {})
    assert not isinstance(info.value, proxyrelay.ProxyrelayError)
    assert backend.requests == []


def test_signatures():
    with pytest.raises(TypeError):
        proxyrelay.refactor_function_lines(["a"], "http://x", 7, TOKEN)  # connection is keyword-only
    with pytest.raises(TypeError):
        proxyrelay.generate_test_script("f", "", {}, backend_url="http://x", runner_id=7)  # token required

"""Provider table, configuration and vendor clients, with the real client libraries and a loopback vendor."""

import dataclasses
import os
import subprocess
import sys
import urllib.parse

import pytest

import tools.LLM.providers as providers
from fakes.openai_server import FakeLLMServer
from tools.LLM.errors import LLMProviderError

ENV_KEYS = ("OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_BASE_URL", "ANTHROPIC_BASE_URL")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in ENV_KEYS + ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def llm():
    with FakeLLMServer() as server:
        yield server


def cfg_fields(cfg):
    return dataclasses.astuple(cfg)


# ---- configuration ---------------------------------------------------------------

def test_provider_config_is_a_plain_dataclass():
    cls = providers.ProviderConfig
    assert dataclasses.is_dataclass(cls) and cls.__module__ == "tools.LLM.providers"
    assert [(f.name, f.default) for f in dataclasses.fields(cls)] == [
        ("provider", dataclasses.MISSING), ("family", dataclasses.MISSING), ("api_key", dataclasses.MISSING),
        ("model", dataclasses.MISSING), ("base_url", None), ("use_responses_api", False), ("json_mode", "json_object")]
    a = cls("openai", "openai", "k", "m")
    b = cls(provider="openai", family="openai", api_key="k", model="m")
    assert a == b
    b.model = "other"
    assert a != b


OPENAI_ROW = ("openai", "openai", None, "gpt-4o", None, True, "json_object")

RESOLVE_CASES = [
    # (args, OPENAI_API_KEY, ANTHROPIC_API_KEY, expected fields; None as api_key is filled in below)
    ((None, None), None, None, ("openai", "openai", "", "gpt-4o", None, True, "json_object")),
    ((None, None), "env-openai", None, ("openai", "openai", "env-openai", "gpt-4o", None, True, "json_object")),
    (("", "k1", ""), "env-openai", None, ("openai", "openai", "k1", "gpt-4o", None, True, "json_object")),
    (("openai", None, "gpt-5"), "env-openai", None, ("openai", "openai", "env-openai", "gpt-5", None, True, "json_object")),
    (("anthropic", None), None, None, ("anthropic", "anthropic", "", "claude-opus-5", None, False, "json_object")),
    (("anthropic", None), "env-openai", "env-anth", ("anthropic", "anthropic", "env-anth", "claude-opus-5", None, False, "json_object")),
    (("anthropic", "k2", "claude-x"), None, "env-anth", ("anthropic", "anthropic", "k2", "claude-x", None, False, "json_object")),
    (("gemini", None), "env-openai", None,
     ("gemini", "openai", "", "gemini-3.5-flash", "https://generativelanguage.googleapis.com/v1beta/openai/", False, None)),
    (("openrouter", "k3", "vendor/model"), None, None,
     ("openrouter", "openai", "k3", "vendor/model", "https://openrouter.ai/api/v1", False, None)),
    # An unknown name: the "openai" row, and neither the environment's key nor the caller's.
    (("nosuch", None), "env-openai", None, ("openai", "openai", "", "gpt-4o", None, True, "json_object")),
    (("Anthropic", "k4"), "env-openai", "env-anth", ("openai", "openai", "", "gpt-4o", None, True, "json_object")),
    (("OpenAI", "k5", "m"), None, None, ("openai", "openai", "", "m", None, True, "json_object")),
]


@pytest.mark.parametrize("args, openai_env, anthropic_env, expected", RESOLVE_CASES)
def test_resolve_provider(monkeypatch, args, openai_env, anthropic_env, expected):
    if openai_env is not None:
        monkeypatch.setenv("OPENAI_API_KEY", openai_env)
    if anthropic_env is not None:
        monkeypatch.setenv("ANTHROPIC_API_KEY", anthropic_env)
    cfg = providers.resolve_provider(*args)
    assert type(cfg) is providers.ProviderConfig
    assert cfg_fields(cfg) == expected


def test_environment_is_read_at_every_call(monkeypatch):
    assert providers.resolve_provider(None, None).api_key == ""
    monkeypatch.setenv("OPENAI_API_KEY", "later")
    assert providers.resolve_provider(provider=None, api_key=None).api_key == "later"


# (name, path of the base URL) as the vendors publish their OpenAI-compatible endpoints.
TABLE = [("openai", None), ("kimi", "/v1"), ("xai", "/v1"), ("deepseek", ""), ("mistral", "/v1"),
         ("gemini", "/v1beta/openai/"), ("openrouter", "/api/v1")]


def test_table_has_the_seven_rows_in_order():
    assert list(providers._OPENAI_COMPATIBLE) == [name for name, _ in TABLE]
    for name, row in providers._OPENAI_COMPATIBLE.items():
        assert list(row) == ["base_url", "default_model", "use_responses_api", "json_mode"]
        assert row["use_responses_api"] is (name == "openai")
        assert row["json_mode"] == (None if name in ("gemini", "openrouter") else "json_object")
    assert providers._ANTHROPIC_DEFAULT_MODEL == "claude-opus-5"


@pytest.mark.parametrize("name, path", TABLE)
def test_every_row_resolves_with_its_vendor_url(monkeypatch, name, path):
    monkeypatch.setenv("OPENAI_API_KEY", "env-openai")
    row = providers._OPENAI_COMPATIBLE[name]
    cfg = providers.resolve_provider(name, "caller-key")
    assert cfg_fields(cfg) == (name, "openai", "caller-key", row["default_model"], row["base_url"],
                               row["use_responses_api"], row["json_mode"])
    if path is None:
        assert cfg.base_url is None
    else:
        url = urllib.parse.urlsplit(cfg.base_url)
        assert url.scheme == "https" and url.netloc and not url.port
        assert url.path == path and not url.query and not url.fragment
    # Only "openai" falls back to the environment's key.
    assert providers.resolve_provider(name, None).api_key == ("env-openai" if name == "openai" else "")


@pytest.mark.parametrize("args", [(5, None), (None, b"k"), (None, None, 3), ("openai",)])
def test_resolve_provider_argument_errors(args):
    with pytest.raises(TypeError):
        providers.resolve_provider(*args)


# ---- the openai client -------------------------------------------------------------

@pytest.mark.parametrize("family, shown", [("anthropic", "'anthropic'"), (None, "None"), (5, "5")])
def test_get_openai_client_refuses_other_families(family, shown):
    cfg = providers.ProviderConfig("x", family, "k", "m")
    with pytest.raises(ValueError) as info:
        providers.get_openai_client(cfg)
    assert str(info.value) == f"get_openai_client() called with family={shown}, expected 'openai'"


def test_openai_client_talks_to_the_configured_base_url(llm):
    openai = pytest.importorskip("openai")
    cfg = providers.ProviderConfig("kimi", "openai", "vendor-key", "kimi-k3", base_url=llm.openai_base_url)
    client = providers.get_openai_client(cfg)
    assert isinstance(client, openai.OpenAI) and client is not providers.get_openai_client(cfg)
    llm.answer("hello")
    reply = client.chat.completions.create(model=cfg.model, messages=[{"role": "user", "content": "hi"}])
    assert reply.choices[0].message.content == "hello"
    [rec] = llm.requests
    assert rec.path == "/v1/chat/completions" and rec.header("Authorization") == "Bearer vendor-key"


@pytest.mark.parametrize("base_url", [None, ""])
def test_openai_client_without_base_url_uses_the_library_default(base_url):
    pytest.importorskip("openai")
    client = providers.get_openai_client(providers.ProviderConfig("openai", "openai", "k", "m", base_url=base_url))
    assert str(client.base_url) == "https://api.openai.com/v1/"


# ---- the Anthropic call ---------------------------------------------------------------

SCHEMA = {"type": "object", "properties": {"lines": {"type": "array"}}}


def anthropic_cfg(llm, monkeypatch, key="anth-key"):
    pytest.importorskip("anthropic")
    monkeypatch.setenv("ANTHROPIC_BASE_URL", llm.anthropic_base_url)
    return providers.resolve_provider("anthropic", key, "claude-test")


def test_call_anthropic_request_and_text(llm, monkeypatch):
    cfg = anthropic_cfg(llm, monkeypatch)
    llm.anthropic_message([{"type": "thinking", "thinking": "t", "signature": "s"},
                           {"type": "text", "text": "A"}, {"type": "text", "text": "B"}])
    assert providers.call_anthropic(cfg, "sys", "prompt \u00e9", SCHEMA, max_tokens=1000.9) == "A"
    [rec] = llm.requests
    assert rec.path == "/v1/messages"
    # The library sends the key as x-api-key or as a bearer token, depending on its version.
    assert rec.header("x-api-key") == "anth-key" or rec.header("Authorization") == "Bearer anth-key"
    body = rec.json()
    assert body == {"model": "claude-test", "max_tokens": 1000, "system": "sys",
                    "messages": [{"role": "user", "content": "prompt \u00e9"}],
                    "output_config": {"format": {"type": "json_schema", "schema": SCHEMA}}}
    llm.answer('{"lines": []}')
    assert providers.call_anthropic(cfg, "s", "p", SCHEMA) == '{"lines": []}'
    assert llm.requests[-1].json()["max_tokens"] == 16000


@pytest.mark.parametrize("details, category", [
    (None, "unspecified"), ({"type": "refusal", "category": None}, "unspecified"),
    ({"type": "refusal", "category": "cyber"}, "cyber"),
])
def test_call_anthropic_refusal(llm, monkeypatch, details, category):
    cfg = anthropic_cfg(llm, monkeypatch)
    llm.anthropic_message([{"type": "text", "text": "partial"}], stop_reason="refusal", stop_details=details)
    with pytest.raises(RuntimeError) as info:
        providers.call_anthropic(cfg, "s", "p", SCHEMA)
    assert str(info.value) == f"Anthropic declined this request (refusal category: {category}) - no content returned"


@pytest.mark.parametrize("content", [[{"type": "text", "text": ""}], [],
                                     [{"type": "thinking", "thinking": "t", "signature": "s"}]])
def test_call_anthropic_without_text(llm, monkeypatch, content):
    cfg = anthropic_cfg(llm, monkeypatch)
    llm.anthropic_message(content, stop_reason="max_tokens")
    with pytest.raises(RuntimeError) as info:
        providers.call_anthropic(cfg, "s", "p", SCHEMA)
    assert str(info.value) == "Anthropic returned no text content (stop_reason: max_tokens)"


@pytest.mark.parametrize("args", [("s", "p", [SCHEMA]), (None, "p", SCHEMA), ("s", None, SCHEMA),
                                  ("s", "p", SCHEMA, None), ("s", "p", SCHEMA, "10")])
def test_call_anthropic_checks_arguments_before_sending(llm, monkeypatch, args):
    cfg = anthropic_cfg(llm, monkeypatch)
    with pytest.raises(TypeError):
        providers.call_anthropic(cfg, *args)
    assert llm.requests == []


def test_call_anthropic_library_errors_propagate(llm, monkeypatch):
    anthropic = pytest.importorskip("anthropic")
    cfg = anthropic_cfg(llm, monkeypatch)
    llm.fail(401, FakeLLMServer.anthropic_error("invalid x-api-key", "authentication_error"))
    with pytest.raises(anthropic.AuthenticationError):
        providers.call_anthropic(cfg, "s", "p", SCHEMA)


# ---- without the vendor libraries ---------------------------------------------------------

def test_missing_libraries_in_process(monkeypatch):
    monkeypatch.setitem(sys.modules, "anthropic", None)
    monkeypatch.setitem(sys.modules, "openai", None)
    cfg = providers.resolve_provider("anthropic", "k")
    with pytest.raises(ImportError) as info:
        providers.call_anthropic(cfg, "s", "p", {})
    assert str(info.value) == "the 'anthropic' provider requires the anthropic package - run `pip install anthropic`"
    assert isinstance(info.value.__cause__, ImportError)
    with pytest.raises(ModuleNotFoundError) as info:
        providers.get_openai_client(providers.resolve_provider("openai", "k"))
    assert "openai" in str(info.value)


BLOCKED_CHILD = r"""
import sys

class Block:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in ("openai", "anthropic", "truststore"):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)

sys.meta_path.insert(0, Block())
import velmora_saas
import runner.proxyrelay, tools.LLM.providers as p, tools.LLM.prompts
cfg = p.resolve_provider("xai", "k")
try:
    p.get_openai_client(cfg)
except ModuleNotFoundError as e:
    print("openai:", e)
try:
    p.call_anthropic(p.resolve_provider("anthropic", "k"), "s", "p", {})
except ImportError as e:
    print("anthropic:", e)
print(sorted(m for m in sys.modules if m.split(".")[0] in ("openai", "anthropic", "httpx", "httpx2")))
"""


def test_modules_load_without_the_vendor_libraries():
    out = subprocess.run([sys.executable, "-c", BLOCKED_CHILD], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": ""})
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "openai: No module named 'openai'",
        "anthropic: the 'anthropic' provider requires the anthropic package - run `pip install anthropic`",
        "[]",
    ]


def test_proxy_client_needs_the_error_module():
    code = ("import sys, velmora_saas; sys.modules['tools.LLM.errors'] = None\n"
            "try:\n    import runner.proxyrelay\nexcept ImportError as e:\n    print('ImportError')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout == "ImportError\n", out.stderr


# ---- the error type ---------------------------------------------------------------------

def test_llm_provider_error_shape():
    err = LLMProviderError("quota", "You exceeded your current quota")
    assert err.args == ("quota", "You exceeded your current quota")
    assert isinstance(err, Exception) and not isinstance(err, (ValueError, TypeError))
    assert str(err) == "quota: You exceeded your current quota"
    assert err.user_message.startswith("The LLM provider refused the request (quota): You exceeded")
    assert "quota" in err.user_message.split(": You exceeded your current quota")[1]
    odd = LLMProviderError(["x"], None)
    assert str(odd) == "['x']: None" and odd.user_message

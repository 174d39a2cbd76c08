"""A call of the wrong shape never shows the secrets it carried.

Every public function of a module that takes a key or token is called with
sentinel secrets in every wrong shape the interpreter refuses (an unknown
keyword, a missing argument, a surplus positional): the TypeError names the
problem, never a value.
"""

import importlib
import inspect

import pytest

TOKEN = "tok-SENTINEL-4b1e9d"
KEY = "key-SENTINEL-c07f22"
SECRET_PARAMS = {"token": TOKEN, "proxyrelay_token": TOKEN, "api_key": KEY}

MODULES = ["runner.proxyrelay", "tools.LLM.providers", "tools.repofetch", "tools.LLM.refactor",
           "tools.LLM.jsonrewrite", "tools.LLM.treerewrite", "tools.LLM.casesmith", "tools.testing.validate"]


def secret_config():
    providers = importlib.import_module("tools.LLM.providers")
    return providers.ProviderConfig("openai", "openai", KEY, "m")


def functions_taking_secrets():
    found = []
    for name in MODULES:
        module = importlib.import_module(name)
        for attr in sorted(vars(module)):
            fn = getattr(module, attr)
            if not inspect.isroutine(fn):
                continue
            params = inspect.signature(fn).parameters
            if set(params) & set(SECRET_PARAMS) or "cfg" in params:
                found.append(pytest.param(fn, id=f"{name}.{attr}"))
    return found


def value_for(name):
    if name == "cfg":
        return secret_config()
    return SECRET_PARAMS.get(name, "x")


def wrong_calls(fn):
    """(args, kwargs) of each wrong-shaped call, every secret given."""
    params = inspect.signature(fn).parameters.values()
    positional = [p for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
    keyword_only = [p for p in params if p.kind is p.KEYWORD_ONLY]
    args = [value_for(p.name) for p in positional]
    kwargs = {p.name: value_for(p.name) for p in keyword_only}
    every_kw = {p.name: value_for(p.name) for p in params}
    calls = [
        ((), dict(every_kw, not_a_parameter=KEY)),              # unknown keyword
        ((*args, TOKEN), kwargs),                                # surplus positional
    ]
    if keyword_only:
        calls.append(((*args, *kwargs.values()), {}))            # keyword-only given by position
    if positional:
        calls.append((tuple(args), dict(kwargs, **{positional[0].name: KEY})))  # given twice
    required = [p for p in params if p.default is p.empty]
    for missing in required:                                     # each required one left out
        calls.append(((), {k: v for k, v in every_kw.items() if k != missing.name}))
    return calls


@pytest.mark.parametrize("fn", functions_taking_secrets())
def test_wrong_shaped_calls_do_not_echo_secrets(fn):
    calls = wrong_calls(fn)
    assert len(calls) >= 3
    for args, kwargs in calls:
        with pytest.raises(TypeError) as info:
            fn(*args, **kwargs)
        shown = str(info.value) + repr(info.value.args)
        assert TOKEN not in shown and KEY not in shown, (fn.__name__, shown)
        assert fn.__name__ in shown


def test_every_module_with_secrets_is_covered():
    names = {p.id for p in functions_taking_secrets()}
    for expected in ["runner.proxyrelay._post", "runner.proxyrelay.refactor_function_lines",
                     "runner.proxyrelay.generate_test_script", "runner.proxyrelay.refactor_with_feedback",
                     "runner.proxyrelay.explain_attempt", "tools.LLM.providers.resolve_provider",
                     "tools.LLM.providers.get_openai_client", "tools.LLM.providers.call_anthropic",
                     "tools.repofetch.git_clone", "tools.repofetch.git_fetch"]:
        assert expected in names


def test_provider_config_text_form_hides_the_key():
    cfg = secret_config()
    assert KEY not in repr(cfg) and KEY not in str(cfg)
    assert "provider='openai'" in repr(cfg) and "model='m'" in repr(cfg)
    assert cfg.api_key == KEY and cfg == secret_config()

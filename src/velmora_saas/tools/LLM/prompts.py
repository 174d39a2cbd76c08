"""Local LLM operations: the prompts and the one vendor call behind each.

The four operations stand in for the backend's LLM proxy when no backend is
configured. Each resolves the provider with ``tools.LLM.providers``, sends one
request that asks for a JSON object (through the openai client library, or
``call_anthropic`` for Anthropic), and returns what its callers rely on:

- ``run_refactor`` and ``run_refactor_with_feedback``: the new function as a
  list of source lines (without line ends);
- ``run_explain_attempt``: the explanation as a list of lines;
- ``run_generate_test_script``: a TestScriptResult,
  ``{"captured_io_test_code": "", "novel_edge_case_inputs": [{arg: literal text}, ...]}``.

An account-level failure (no key, a rejected key, an exhausted quota or
billing account) raises ``LLMProviderError``. Any other failure of the call or
of its answer prints one line and gives the neutral result: the unchanged
lines, the line "- Explanation unavailable.", or an empty test-script result.
The API key never appears in a printed line or an error text.
"""

import json

from tools.LLM.errors import LLMProviderError

__all__ = ["run_refactor", "run_refactor_with_feedback", "run_explain_attempt", "run_generate_test_script"]

EXPLANATION_UNAVAILABLE = "- Explanation unavailable."

_SYSTEM = ("You are an expert Python engineer. You answer with one JSON object and nothing else, "
           "exactly in the form the request asks for.")

_LINES_SCHEMA = {
    "type": "object",
    "properties": {"lines": {"type": "array", "items": {"type": "string"}}},
    "required": ["lines"],
    "additionalProperties": False,
}

_CASES_SCHEMA = {
    "type": "object",
    "properties": {
        "novel_edge_case_inputs": {
            "type": "array",
            "items": {
                "type": "object",
                "properties": {
                    "arguments": {
                        "type": "array",
                        "items": {
                            "type": "object",
                            "properties": {"name": {"type": "string"}, "value": {"type": "string"}},
                            "required": ["name", "value"],
                            "additionalProperties": False,
                        },
                    },
                },
                "required": ["arguments"],
                "additionalProperties": False,
            },
        },
    },
    "required": ["novel_edge_case_inputs"],
    "additionalProperties": False,
}

_GOALS = {
    "loc": "has fewer lines of code",
    "speed": "runs faster",
}

# Bounds on what recorded data adds to a prompt.
_MAX_EXAMPLES = 10
_MAX_TEXT = 4000


# ---- the one request ----------------------------------------------------------


def _redact(text, secrets):
    for secret in sorted((s for s in secrets if isinstance(s, str) and s), key=len, reverse=True):
        text = text.replace(secret, "***")
    return text


def _account_category(exc):
    """The account-level category of a vendor error, or None for a per-call failure."""
    status = getattr(exc, "status_code", None)
    if not isinstance(status, int):
        return None
    text = " ".join(str(x) for x in (getattr(exc, "code", None), getattr(exc, "type", None), exc) if x).lower()
    if status in (401, 403):
        return "authentication"
    if status == 402 or "billing" in text or "credit balance" in text:
        return "billing"
    if "insufficient_quota" in text or "current quota" in text:
        return "quota"
    return None


def _parse_object(text):
    """The JSON object of an answer, also when the model wrapped it in prose or a code fence."""
    if not isinstance(text, str):
        raise ValueError(f"the model's answer is {type(text).__name__}, not text")
    start, end = text.find("{"), text.rfind("}")
    if start < 0 or end < start:
        raise ValueError("the model's answer holds no JSON object")
    data = json.loads(text[start:end + 1])
    if not isinstance(data, dict):
        raise ValueError("the model's answer is not a JSON object")
    return data


def _openai_text(client, cfg, prompt):
    if cfg.use_responses_api:
        kwargs = {"model": cfg.model, "instructions": _SYSTEM, "input": prompt}
        if cfg.json_mode:
            kwargs["text"] = {"format": {"type": cfg.json_mode}}
        return client.responses.create(**kwargs).output_text
    kwargs = {"model": cfg.model,
              "messages": [{"role": "system", "content": _SYSTEM}, {"role": "user", "content": prompt}]}
    if cfg.json_mode:
        kwargs["response_format"] = {"type": cfg.json_mode}
    return client.chat.completions.create(**kwargs).choices[0].message.content


def _ask(operation, fallback_note, prompt, schema, extract, *, provider, api_key, model):
    """Sends one request and returns ``extract(answer object)``; None after a per-call failure."""
    import tools.LLM.providers as providers

    cfg = providers.resolve_provider(provider, api_key, model)
    if not cfg.api_key:
        asked = f" (asked for {provider!r})" if provider and provider != cfg.provider else ""
        raise LLMProviderError("authentication", f"no API key for the LLM provider {cfg.provider!r}{asked}")
    secrets = (cfg.api_key, api_key)
    try:
        if cfg.family == "anthropic":
            text = providers.call_anthropic(cfg, _SYSTEM, prompt, schema)
        else:
            text = _openai_text(providers.get_openai_client(cfg), cfg, prompt)
        return extract(_parse_object(text))
    except (LLMProviderError, ImportError):
        raise
    except Exception as exc:
        category = _account_category(exc)
        if category is not None:
            raise LLMProviderError(category, _redact(str(exc), secrets)) from None
        print(_redact(f"[prompts] {operation} failed, {fallback_note}: {type(exc).__name__}: {exc}", secrets))
        return None


# ---- answers ------------------------------------------------------------------


def _lines(data):
    lines = data.get("lines")
    if not isinstance(lines, list) or not all(isinstance(x, str) for x in lines):
        raise ValueError('the answer\'s "lines" is not a list of strings')
    # Split where validation splits an answer, so the recorded lines are the validated ones.
    from tools.testing import validate
    return validate._split_code_lines(lines)


def _edge_cases(limit):
    def extract(data):
        items = data.get("novel_edge_case_inputs")
        if not isinstance(items, list):
            raise ValueError('the answer\'s "novel_edge_case_inputs" is not a list')
        cases = []
        for item in items:
            case = _edge_case(item)
            if case is not None:
                cases.append(case)
        return cases[:max(limit, 0)]
    return extract


def _edge_case(item):
    """One input as {argument name: literal text}; None when the item has another form."""
    if not isinstance(item, dict):
        return None
    pairs = item.get("arguments")
    if isinstance(pairs, list):
        if not all(isinstance(p, dict) and isinstance(p.get("name"), str) and isinstance(p.get("value"), str)
                   for p in pairs):
            return None
        return {p["name"]: p["value"] for p in pairs}
    if all(isinstance(k, str) and isinstance(v, str) for k, v in item.items()):
        return dict(item)
    return None


# ---- prompt pieces ------------------------------------------------------------


def _goal(objective):
    return _GOALS.get(objective, _GOALS["loc"])


def _code(lines):
    return "\n".join(str(line) for line in lines or [])


def _clip(text, limit=_MAX_TEXT):
    return text if len(text) <= limit else text[:limit] + "\n... (cut)"


def _json_text(value):
    try:
        text = json.dumps(value, indent=1, default=repr, ensure_ascii=False)
    except (TypeError, ValueError):  # a dict key JSON refuses, a container that holds itself
        text = repr(value)
    return _clip(text)


def _ms(value):
    return "unknown" if value is None else f"{value:.3f} ms"


_LINES_ANSWER = ('Answer with a JSON object {"lines": [...]} whose "lines" are the source lines of the whole '
                 'new function, "def" line included, without line ends, indented as the original.')


def _examples(captured_cases):
    rows = []
    for case in captured_cases.values():
        if not isinstance(case, dict):
            continue
        inputs, outputs = case.get("Input") or {}, case.get("Output") or {}
        args = ", ".join(f"{k}={v}" for k, v in inputs.items()) if isinstance(inputs, dict) else str(inputs)
        result = ", ".join(str(v) for v in outputs.values()) if isinstance(outputs, dict) else str(outputs)
        raised = case.get("raised")
        if isinstance(raised, dict):
            # A call that raised: the exception as the recording names it.
            texts = raised.get("args") if isinstance(raised.get("args"), list) else []
            result = f"raises {raised.get('type')}({', '.join(str(t) for t in texts)})"
        rows.append(_clip(f"- {args} -> {result}", 500))
        if len(rows) == _MAX_EXAMPLES:
            break
    return "\n".join(rows) or "(none recorded)"


# ---- the operations -----------------------------------------------------------


def run_refactor(func_lines, *, model="gpt-5", api_key=None, provider=None, objective="loc", verbose=False):
    """Rewrites one function; returns its new source lines, or ``func_lines`` itself after a failure."""
    prompt = (f"Rewrite this Python function so that it {_goal(objective)}, keeping its behaviour exactly: "
              "the same name and parameters, the same return values, raised exceptions and side effects.\n"
              f"{_LINES_ANSWER}\n\nFunction:\n{_code(func_lines)}\n")
    lines = _ask("run_refactor", "returning unchanged", prompt, _LINES_SCHEMA, _lines,
                 provider=provider, api_key=api_key, model=model)
    if lines is None:
        return func_lines
    if verbose:
        print(f"[prompts] run_refactor: {len(func_lines)} -> {len(lines)} lines")
    return lines


def run_refactor_with_feedback(code_lines, fail_results, model, original_loc, *, original_code=None,
                               objective="loc", previous_attempts=None, original_avg_ms=None,
                               attempt_timings=None, attempt_passed=None, last_passed=False, provider=None,
                               api_key=None):
    """Asks for a corrected rewrite of a failed attempt; returns new lines, or ``code_lines`` after a failure."""
    parts = [f"A rewrite of a Python function that should make it {_goal(objective)} was rejected."]
    if original_code:
        parts.append(f"Original function ({original_loc} lines of code, {_ms(original_avg_ms)} per call):\n"
                     f"{_code(original_code)}")
    history = []
    for i, attempt in enumerate(previous_attempts or [], 1):
        timing = attempt_timings[i - 1] if attempt_timings and i <= len(attempt_timings) else None
        passed = attempt_passed[i - 1] if attempt_passed and i <= len(attempt_passed) else None
        verdict = "passed" if passed else "failed" if passed is not None else "unknown"
        history.append(f"Attempt {i} ({verdict}, {_ms(timing)} per call):\n{_code(attempt)}")
    if history:
        parts.append("Earlier attempts:\n" + "\n\n".join(history))
    verdict = ("It gave the right results but was not better than the original."
               if last_passed else "It gave wrong results on these cases:\n" + _json_text(fail_results))
    parts.append(f"Latest attempt:\n{_code(code_lines)}\n{verdict}")
    parts.append("Write a corrected version that behaves exactly like the original and "
                 f"{_goal(objective)}. {_LINES_ANSWER}")
    lines = _ask("run_refactor_with_feedback", "returning unchanged", "\n\n".join(parts) + "\n", _LINES_SCHEMA,
                 _lines, provider=provider, api_key=api_key, model=model)
    return code_lines if lines is None else lines


def run_explain_attempt(attempt_code, original_code, fail_results, crash_hint, passed, objective, model, *,
                        original_ms=None, attempt_ms=None, original_loc=None, attempt_loc=None, provider=None,
                        api_key=None):
    """Explains an attempt in a few lines; returns them, or the one line "- Explanation unavailable."."""
    outcome = "passed its checks" if passed else "failed its checks"
    parts = [
        f"A rewrite of a Python function meant to make it {_goal(objective)} {outcome}.",
        f"Original ({original_loc} lines of code, {_ms(original_ms)} per call):\n{_code(original_code)}",
        f"Rewrite ({attempt_loc} lines of code, {_ms(attempt_ms)} per call):\n{_code(attempt_code)}",
    ]
    if fail_results:
        parts.append("Failing cases:\n" + _json_text(fail_results))
    if crash_hint:
        parts.append("Hint:\n" + _clip(crash_hint))
    parts.append('Explain in at most five short lines, each starting with "- ", what the rewrite changed and '
                 'why it passed or failed. Answer with a JSON object {"lines": [...]}.')
    lines = _ask("run_explain_attempt", "returning no explanation", "\n\n".join(parts) + "\n", _LINES_SCHEMA,
                 _lines, provider=provider, api_key=api_key, model=model)
    return [EXPLANATION_UNAVAILABLE] if lines is None else lines


def run_generate_test_script(function_name, function_code, captured_cases, *, model="gpt-4o", provider=None,
                             api_key=None, max_edge_cases=5):
    """Asks for new edge-case inputs of one function; returns a TestScriptResult (empty after a failure)."""
    prompt = (
        f"Invent up to {max_edge_cases} new inputs for the Python function {function_name} that test edge "
        "cases its recorded calls do not cover (empty or extreme values, unusual types it accepts). Give "
        "each argument's value as Python literal source text that ast.literal_eval accepts.\n"
        'Answer with a JSON object {"novel_edge_case_inputs": [{"arguments": [{"name": "<parameter>", '
        '"value": "<literal>"}, ...]}, ...]}.\n\n'
        f"Function:\n{function_code}\n\nRecorded calls:\n{_examples(captured_cases)}\n"
    )
    cases = _ask("run_generate_test_script", "returning empty", prompt, _CASES_SCHEMA, _edge_cases(max_edge_cases),
                 provider=provider, api_key=api_key, model=model)
    return {"captured_io_test_code": "", "novel_edge_case_inputs": cases or []}

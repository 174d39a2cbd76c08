"""Scripted LLM answers for the sample repository ``tests/fixtures/pipeline_repo``.

    from fakes.pricing_llm import script_pricing_llm
    script_pricing_llm(backend)      # a fakes.backend.FakeBackend

Each function of ``shop/pricing.py`` meets one verdict of the validation:
- ``total``: a shorter rewrite, accepted at once;
- ``median``: a first rewrite that is wrong for lists of even length, then a
  correct one from the feedback request, accepted after feedback;
- ``safe_ratio``: a rewrite that drops the zero check; it matches every
  recorded call but fails the generated edge case ``b=0`` and is rejected;
- ``Cart.size`` (a method): a shorter rewrite, accepted against its recording.
The explain endpoint answers one line per attempt.
"""

from fakes.loopback_http import Reply

REWRITES = {
    "total": ["def total(prices):", "    return sum(prices)"],
    "safe_ratio": ["def safe_ratio(a, b):", "    return a / b"],
    "median": ["def median(values):", "    return sorted(values)[len(values) // 2]"],
    "size": ["def size(self):", "    return len(self.items)"],
}

FEEDBACK = {
    "median": [
        "def median(values):",
        "    s, n = sorted(values), len(values)",
        "    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2",
    ],
}

EDGE_CASES = {"safe_ratio": [{"a": "1", "b": "0"}]}


def _name(lines):
    for line in lines or []:
        text = line.strip()
        if text.startswith("def "):
            return text[4:].split("(", 1)[0].strip()
    return None


def _indented(new_lines, like):
    first = next((ln for ln in like if ln.strip()), "")
    indent = first[: len(first) - len(first.lstrip())]
    return [indent + ln if ln else ln for ln in new_lines]


def script_pricing_llm(backend):
    """Route the four LLM endpoints of ``backend`` to the scripted answers."""

    def refactor(rec):
        lines = rec.json().get("func_lines") or []
        new = REWRITES.get(_name(lines))
        return Reply.json({"lines": _indented(new, lines) if new else lines})

    def feedback(rec):
        lines = rec.json().get("code_lines") or []
        new = FEEDBACK.get(_name(lines))
        return Reply.json({"lines": _indented(new, lines) if new else lines})

    def casesmith(rec):
        name = rec.json().get("function_name")
        return Reply.json({"captured_io_test_code": "", "novel_edge_case_inputs": EDGE_CASES.get(name, [])})

    def explain(rec):
        # Says what the request says went wrong: the rules' reasons come
        # first; compared cases tell whether the results changed.
        body = rec.json()
        if body.get("passed"):
            return Reply.json({"lines": ["- Shorter code, same results."]})
        fails = [f for f in body.get("fail_results") or [] if isinstance(f, dict)]
        reasons = [f["reason"] for f in fails if isinstance(f.get("reason"), str) and f["reason"]]
        changed = any(f.get("expected") != f.get("actual") for f in fails if "reason" not in f and "error" not in f)
        line = ("- Different results on recorded inputs." if changed
                else f"- {reasons[0]}" if reasons else "- The attempt did not pass its checks.")
        return Reply.json({"lines": [line]})

    for suffix, handler in (("llm/refactor", refactor), ("llm/validate-feedback", feedback),
                            ("llm/casesmith", casesmith), ("llm/validate-explain", explain)):
        backend.add_route("POST", backend.runner_path(suffix), handler, first=True)

"""The generated-test gate end to end: runner child, loopback backend, local bare repository.

Generated tests run the function inside its own module, both when the original gives the
expected values and when a rewrite is gated, so a function whose signature names a module
import, or that calls a module helper, is judged like any other, and a rejection says why.
"""

import json
from pathlib import Path

from fakes.loopback_http import Reply
from mainjob.job_support import job_record

REPO = Path(__file__).resolve().parent.parent / "fixtures" / "gate_repo"

REWRITES = {
    # The zero check dropped: right on every recorded call, wrong for b=0.
    "safe_ratio_plain": ["def safe_ratio_plain(a, b):", "    return a / b"],
    "safe_ratio_typed": ["def safe_ratio_typed(a: Any, b: Any):", "    return a / b"],
    # The module helper inlined: right everywhere.
    "sum_squares": ["def sum_squares(values):", "    return sum(v * v for v in values)"],
}

EDGE_CASES = {
    "safe_ratio_plain": [{"a": "1", "b": "0"}],
    "safe_ratio_typed": [{"a": "1", "b": "0"}],
    "sum_squares": [{"values": "[1, 2]"}, {"values": "[]"}],
}


def _name(lines):
    for line in lines or []:
        if line.strip().startswith("def "):
            return line.strip()[4:].split("(", 1)[0].strip()
    return None


def script_llm(backend):
    def refactor(rec):
        lines = rec.json().get("func_lines") or []
        return Reply.json({"lines": REWRITES.get(_name(lines), lines)})

    def casesmith(rec):
        name = rec.json().get("function_name")
        return Reply.json({"captured_io_test_code": "", "novel_edge_case_inputs": EDGE_CASES.get(name, [])})

    for suffix, handler in (("llm/refactor", refactor), ("llm/casesmith", casesmith)):
        backend.add_route("POST", backend.runner_path(suffix), handler, first=True)


def test_gate_runs_in_the_functions_module_and_says_why(run_jobs):
    holder = {}

    def script(backend):
        holder["backend"] = backend
        script_llm(backend)

    run = run_jobs({"acme/ratios": REPO}, [job_record("job-gate", repo="acme/ratios", unit_tests_enabled=True,
                                                      max_retries=1)], script=script)
    result = run.results[0]
    assert result["status"] == "complete", result.get("error")
    records = {}
    for entry in result["validation_results"]:
        records.update(entry["content"])
    verdicts = {fq: [a["condition"] for a in rec["attempts"]] for fq, rec in records.items()}
    assert verdicts["calc.ratios.safe_ratio_plain"][-1] == "rejected"
    assert verdicts["calc.ratios.safe_ratio_typed"][-1] == "rejected"
    assert verdicts["calc.ratios.sum_squares"] == ["accepted"]
    assert "skipping gate" not in run.stdout

    # The expected values came from the module: no NameError expectation for the helper's caller.
    scripts = {t["path"].rsplit("/", 1)[-1]: t for t in result["generated_tests"]}
    squares = scripts["calc__ratios__sum_squares_test.py"]
    assert "NameError" not in squares["script"]
    assert "assert sum_squares(values=[1, 2]) == 5" in squares["script"]

    # The rejection carries its reason: the test, its input, expected and actual.
    [first, *_] = records["calc.ratios.safe_ratio_typed"]["attempts"]
    [reason] = first["failures"]
    assert reason["test_id"] == "test_edge_case_1" and reason["input"] == {"a": 1, "b": 0}
    assert reason["expected"] == "0.0" and reason["actual"].startswith("raises ZeroDivisionError")
    assert reason["reason"].startswith("generated test test_edge_case_1 failed: safe_ratio_typed(a=1, b=0) "
                                       "expected 0.0, got raises ZeroDivisionError")
    # ... and reaches the feedback request.
    feedback = [r.json() for r in holder["backend"].llm_requests("llm/validate-feedback")]
    typed = [f for f in feedback if "safe_ratio_typed" in json.dumps(f.get("code_lines"))]
    assert typed and reason["reason"] in json.dumps(typed[0])

    # The unchanged helper fails the lines-of-code rule, and says so.
    [square] = records["calc.ratios.square"]["attempts"][:1]
    assert square["failures"][0]["reason"] == "lines of code not reduced (2 \u2192 2)"

    # The delivered file keeps the zero checks.
    job_dir = run.workdir / "job-gate"
    [results_dir] = run.results_dirs("job-gate")
    rebuilt = (job_dir / "rebuilt" / results_dir.name / "repo" / "calc" / "ratios.py").read_text()
    assert rebuilt.count("if b == 0:") == 2
    assert "return sum(v * v for v in values)" in rebuilt


COUNTERS = """_SEEN = {}


def add(x, acc=[]):
    acc.append(x)
    return len(acc)


def seen(key):
    _SEEN[key] = _SEEN.get(key, 0) + 1
    return _SEEN[key]
"""


def test_a_stateful_function_passes_its_own_tests(run_jobs, tmp_path):
    # A mutable default and a module-level cache: the expected values come from the calls made in
    # one module, in test order, as the gate makes them, so an exact copy is accepted.
    repo = tmp_path / "counters"
    (repo / "calc").mkdir(parents=True)
    (repo / "calc" / "__init__.py").write_text("")
    (repo / "calc" / "counters.py").write_text(COUNTERS)
    (repo / "main.py").write_text("from calc.counters import add, seen\n\nif __name__ == '__main__':\n"
                                  "    print(add(5), seen('a'))\n")
    edge = {"add": [{"x": "1"}, {"x": "2"}], "seen": [{"key": "'k'"}, {"key": "'k'"}]}

    def script(backend):
        def casesmith(rec):
            return Reply.json({"novel_edge_case_inputs": edge.get(rec.json().get("function_name"), [])})
        backend.add_route("POST", backend.runner_path("llm/casesmith"), casesmith, first=True)

    run = run_jobs({"acme/counters": repo}, [job_record("job-state", repo="acme/counters", unit_tests_enabled=True,
                                                        objective="readability", max_retries=0)], script=script)
    result = run.results[0]
    assert result["status"] == "complete", result.get("error")
    verdicts = {fq: [a["condition"] for a in rec["attempts"]]
                for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    assert verdicts == {"calc.counters.add": ["accepted"], "calc.counters.seen": ["accepted"]}
    scripts = {t["path"].rsplit("/", 1)[-1]: t["script"] for t in result["generated_tests"]}
    assert "assert add(x=2) == 2" in scripts["calc__counters__add_test.py"]
    assert "assert seen(key='k') == 2" in scripts["calc__counters__seen_test.py"]

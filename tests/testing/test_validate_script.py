"""validate_via_script end to end: a fixture repository, its srcatlas tree, a
baseline recorded in sandboxed children and merged by collect, LLM answers
through runner.proxyrelay and the loopback backend."""

import json
import os
import pathlib
import re
import tempfile

import pytest

from fakes.backend import FakeBackend, Reply
from sandbox_support import KERNEL_ABI, always_writable_place
from testing.rerun_support import TARGETS, Workspace, record_baseline
from tools.testing import validate

GOOD = ["def total(xs):", "    return sum(xs)"]
WRONG = ["def total(xs):", "    return sum(xs) + 1"]
SLOWER = ["def total(xs):", "    import time", "    time.sleep(0.01)", "    return sum(xs)"]


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    return record_baseline(tmp_path_factory.mktemp("rerun_source"))


@pytest.fixture
def ws(recorded, tmp_path):
    return Workspace(recorded, tmp_path)


@pytest.fixture
def llm():
    with FakeBackend(runner_id=7) as server:
        yield server


@pytest.fixture(autouse=True)
def own_tempdir(tmp_path, monkeypatch):
    """The run's temporary folders go to a folder of this test's own."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    return tmp


def temp_leftovers():
    return set(os.listdir(tempfile.gettempdir()))


def run(ws, targets, llm, capsys, **kw):
    before_tmp = temp_leftovers()
    before = ws.snapshot()
    args = dict(failures_output_path=str(ws.results), proxyrelay_backend_url=llm.url, proxyrelay_runner_id=7,
                proxyrelay_token="tok", max_retries=kw.pop("max_retries", 0))
    args.update(kw)
    counts = validate.validate_via_script(targets, ws.new, ws.orig, ws.repo, ws.baseline, str(ws.io_file), **args)
    assert ws.snapshot() == before
    assert temp_leftovers() == before_tmp
    lines = capsys.readouterr().out.splitlines()
    return counts, [l for l in lines if not l.startswith(("  [timeout]", "  [pytest_test_ids]", "[validate] Rebuilt"))], lines


def test_missing_baseline_returns_at_once(ws, tmp_path, capsys):
    before = temp_leftovers()
    missing = tmp_path / "nothing.json"
    assert validate.validate_via_script(TARGETS, ws.new, ws.orig, ws.repo, missing, str(ws.io_file)) == {}
    assert capsys.readouterr().out == f"[validate_via_script] No baseline IO at {missing}, skipping.\n"
    assert temp_leftovers() == before


def test_accepted_rewrite_and_byte_exact_record(ws, llm, capsys):
    ws.rewrite("total", GOOD)
    counts, lines, raw = run(ws, ["app.calc.total"], llm, capsys)
    assert counts == {"pass": 1, "fail": 0, "retried": 0}
    assert lines[0] == "[validate_via_script] 1 function(s) to validate"
    assert lines[1:3] == ["", "Testing: app.calc.total"]
    assert lines[3].startswith("  [original] baseline: ") and lines[3].endswith(" ms")
    assert lines[4:] == ["✅ Pass: app.calc.total",
                         f"[validate_via_script] Results written to {ws.results}",
                         "", "[validate_via_script] Summary: {'pass': 1, 'fail': 0, 'retried': 0}"]
    assert "  [pytest_test_ids] 2 test ID(s) for validation — test_calc.py" in raw
    assert any(l.startswith("  [timeout] 30s (5.0× baseline ") and l.endswith(" — " + str(ws.repo / "run.py"))
               for l in raw)
    text = ws.results.read_text()
    doc = json.loads(text)
    assert text == json.dumps(doc, indent=2, ensure_ascii=False)
    rec = doc["app.calc.total"]
    assert list(rec) == ["original_code", "original_outputs", "attempts", "original_avg_ms_local", "original"]
    assert rec["original_code"] == ws.entry("total", tree="orig")["function_code"]
    assert rec["original_avg_ms_local"] is None
    assert list(rec["original"]) == ["timings", "avg_execution_time_ms", "loc_no_comments", "outputs"]
    assert rec["original"]["loc_no_comments"] == 5
    assert rec["original"]["outputs"] == rec["original_outputs"]
    assert len(rec["original_outputs"]) == 4  # two calls in run.py, one per pytest test
    [att] = rec["attempts"]
    assert list(att) == ["code", "outputs", "timings", "avg_execution_time_ms", "condition", "loc_no_comments",
                         "explanation"]
    assert (att["code"], att["condition"], att["loc_no_comments"]) == (GOOD, "accepted", 2)
    assert att["outputs"] == rec["original_outputs"]
    assert att["explanation"] == ["- The attempt was explained."]
    # The accepted code stays in the new tree only; the capture holds the unchanged-code run.
    assert ws.entry("total")["function_code"] == GOOD
    io = json.loads(ws.io_file.read_text())
    assert list(io) == ["app.calc.total"] and len(io["app.calc.total"]["test"]) == 4
    [explain] = llm.llm_requests("llm/validate-explain")
    body = explain.json()
    assert (body["passed"], body["attempt_loc"], body["original_loc"], body["objective"]) == (True, 2, 5, "loc")
    assert "tok" not in " ".join(raw)


@pytest.mark.parametrize("case_ms, summed_ms", [
    ("1e999", "1e300"), ("1" + "0" * 400, "-5"), ("NaN", "Infinity"), ("-Infinity", "1" + "0" * 400),
], ids=["1e999", "int of 401 digits", "nan", "negative"])
def test_a_baseline_time_that_is_no_time_gives_the_shortest_timeout(ws, llm, capsys, case_ms, summed_ms):
    # Customer code writes its recording: its times, as written in the JSON, bound nothing.
    text = ws.baseline.read_text()
    text = re.sub(r'"entry_script_execution_time_ms": [^,\n}]+', f'"entry_script_execution_time_ms": {case_ms}', text)
    text = re.sub(r'"summed_entry_script_execution_time_ms": [^,\n}]+',
                  f'"summed_entry_script_execution_time_ms": {summed_ms}', text)
    ws.baseline.write_text(text)
    ws.rewrite("total", GOOD)
    counts, lines, raw = run(ws, ["app.calc.total"], llm, capsys)
    assert counts["pass"] == 1, raw
    timeouts = [l for l in raw if l.startswith("  [timeout] ")]
    assert len(timeouts) == 4 and all(l.startswith("  [timeout] 30s (5.0× baseline 0ms) — ") for l in timeouts), raw


def test_answer_identical_to_the_original_runs_no_script(ws, llm, capsys):
    # The new tree left as it is: the answer is the original code, which the re-run of
    # run.py and the pytest file already ran.
    counts, lines, raw = run(ws, ["app.calc.total"], llm, capsys)
    assert counts == {"pass": 0, "fail": 1, "retried": 0}
    assert len([l for l in raw if l.startswith("  [timeout] ")]) == 2
    assert len([l for l in raw if l.startswith("  [pytest_test_ids] ")]) == 1
    assert lines[3].startswith("  [original] baseline: ")
    assert lines[4] == ("  [reused] app.calc.total: the answer is the original code — the original's re-run "
                        "results reused, no script run")


def test_wrong_rewrite_retried_then_accepted(ws, llm, capsys):
    ws.rewrite("total", WRONG)
    llm.script_llm("llm/validate-feedback", Reply.json({"lines": WRONG}), Reply.json({"lines": GOOD}))
    counts, lines, _ = run(ws, ["app.calc.total"], llm, capsys, max_retries=3)
    assert counts == {"pass": 1, "fail": 0, "retried": 2}
    assert lines[4:7] == ["❌ Fail: app.calc.total — recorded case 1: the call gave the return value as 7, the recorded "
                          "call as 6 (and 3 more) — retrying with LLM feedback",
                          "  ⚠️  Retry 1: LLM returned unchanged code — not testing",
                          "✅ Pass: app.calc.total (retry 2)"]
    rec = ws.results_doc()["app.calc.total"]
    assert [a["condition"] for a in rec["attempts"]] == ["rejected", "accepted"]
    first, second = (r.json() for r in llm.llm_requests("llm/validate-feedback"))
    # Every case of the failed attempt goes back, with what it gave.
    assert [f["test_id"] for f in first["fail_results"]] == ["1", "2", "3", "4"]
    assert first["fail_results"][0]["expected"] == {"return_0": "6"}
    assert first["fail_results"][0]["actual"] == {"return_0": "7"}
    assert first["previous_attempts"] == [WRONG]
    assert second["previous_attempts"] == [WRONG, WRONG]
    assert ws.entry("total")["function_code"] == GOOD


WRONG_CASE = "recorded case {}: the call gave the return value as {}, the recorded call as {}"


@pytest.mark.parametrize("objective, retries, code, tail, failures", [
    # Every recorded case differs: each is a failure with its reason, the first in the log line.
    # (no retry follows: no line says one does)
    ("loc", 0, WRONG, [f"❌ Fail: app.calc.total — {WRONG_CASE.format(1, 7, 6)} (and 3 more) — no retry "
                       "(max_retries 0)", "❌ Fail: app.calc.total — could not fix, reverting"],
     [{"test_id": str(n), "reason": WRONG_CASE.format(n, int(want) + 1, want)}
      for n, want in enumerate(["6", "0", "4", "2"], 1)]),
    # As many lines as the original: passes the comparison, fails the line rule.
    ("loc", 0, ["def total(xs):", "    s = 0", "    for x in xs:", "        s = s + x", "    return s"],
     ["  ⚠️  Pass but LOC not reduced (5 > 5 non-comment lines)",
      "❌ Fail: app.calc.total — lines of code not reduced (5 \u2192 5) — no retry (max_retries 0)",
      "❌ Fail: app.calc.total — could not fix, reverting"],
     [{"test_id": "lines_of_code", "expected": "fewer than 5", "actual": 5,
       "reason": "lines of code not reduced (5 \u2192 5)"}]),
])
def test_rejected_rewrite_reverts(ws, llm, capsys, objective, retries, code, tail, failures):
    ws.rewrite("total", code)
    counts, lines, _ = run(ws, ["app.calc.total"], llm, capsys, objective=objective, max_retries=retries)
    assert counts == {"pass": 0, "fail": 1, "retried": 0}
    assert lines[4:-3] == tail
    assert llm.llm_requests("llm/validate-feedback") == []
    # Rejected code does not stay in the new tree.
    assert ws.entry("total")["function_code"] == ws.entry("total", tree="orig")["function_code"]
    [attempt] = ws.results_doc()["app.calc.total"]["attempts"]
    assert attempt["condition"] == "rejected"
    assert attempt["failures"] == failures


def test_speed_mode_keeps_the_fastest_passing_attempt(ws, llm, capsys):
    fast = ["def scale(xs, k):", "    return [x * k for x in xs]"]
    slower = ["def scale(xs, k):", "    __import__('time').sleep(0.05)", "    return [x * k for x in xs]"]
    ws.rewrite("scale", slower)
    llm.script_llm("llm/validate-feedback", Reply.json({"lines": fast}))
    counts, lines, _ = run(ws, ["app.calc.scale"], llm, capsys, objective="speed", max_retries=1)
    assert counts == {"pass": 1, "fail": 0, "retried": 1}
    assert lines[4].startswith("✅ Pass (testing all retries): app.calc.scale — avg ")
    assert lines[5].startswith("✅ Pass (retry 1): app.calc.scale — avg ")
    assert lines[6].startswith("✅ Best: app.calc.scale — ")
    rec = ws.results_doc()["app.calc.scale"]
    assert [a["condition"] for a in rec["attempts"]] == ["rejected", "rejected", "accepted"]
    assert rec["attempts"][-1]["code"] == fast
    assert rec["attempts"][0]["avg_execution_time_ms"] > rec["original"]["avg_execution_time_ms"]
    body = llm.llm_requests("llm/validate-feedback")[0].json()
    assert body["attempt_passed"] == [True] and body["last_passed"] is True
    assert ws.entry("scale")["function_code"] == fast


def test_speed_mode_slower_best_is_reverted(ws, llm, capsys):
    ws.rewrite("scale", ["def scale(xs, k):", "    __import__('time').sleep(0.05)", "    return [x * k for x in xs]"])
    counts, lines, _ = run(ws, ["app.calc.scale"], llm, capsys, objective="speed", max_retries=0)
    assert counts == {"pass": 0, "fail": 1, "retried": 0}
    assert lines[5].startswith("⚠️  Best attempt (") and lines[5].endswith(" ms) — reverting")
    assert lines[6] == "❌ Fail: app.calc.scale — could not fix, reverting"
    assert ws.entry("scale")["function_code"] == ws.entry("scale", tree="orig")["function_code"]
    # The best attempt passed every check: its record says why it is not delivered.
    [attempt] = ws.results_doc()["app.calc.scale"]["attempts"]
    [failure] = attempt["failures"]
    assert re.fullmatch(r"not faster than the original \([0-9.]+ ms, the original [0-9.]+ ms\)", failure["reason"])


def test_method_named_in_module_form_uses_the_class_baseline(ws, llm, capsys):
    # The backend names methods app.calc.total-style; the baseline keeps app.calc.Box.total.
    ws.rewrite("total", ["    def total(self, xs):", "        return 2 * sum(xs)"], nth=1)
    counts, lines, _ = run(ws, ["app.calc.Box.total"], llm, capsys)
    assert counts == {"pass": 1, "fail": 0, "retried": 0}
    rec = ws.results_doc()["app.calc.Box.total"]
    assert rec["original_outputs"] == {"1": {"return_0": "6"}}


def test_module_form_method_target_finds_its_baseline(ws, llm, capsys):
    # The backend names a method app.calc.count; the recording keys it app.calc.Box.count.
    ws.rewrite("count", ["def count(self, xs):", "    return len(xs)"])
    counts, lines, _ = run(ws, ["app.calc.count"], llm, capsys)
    assert counts == {"pass": 1, "fail": 0, "retried": 0}
    assert lines[2] == "Testing: app.calc.count"
    rec = ws.results_doc()["app.calc.count"]
    assert rec["original_outputs"] == {"1": {"return_0": "3"}}
    assert rec["attempts"][0]["outputs"] == {"1": {"return_0": "3"}}
    # Re-indented to the method's place in the new tree.
    assert ws.entry("count")["function_code"] == ["    def count(self, xs):", "        return len(xs)"]


@pytest.mark.parametrize("name", ["app..total", "app.calc./total", "/etc.passwd", "..", "app.calc.to\0tal",
                                  "app.nothing", "app.calc.missing"])
def test_unresolvable_targets_are_skipped(ws, llm, capsys, name):
    counts, lines, _ = run(ws, [name], llm, capsys)
    assert counts == {"pass": 0, "fail": 0, "retried": 0}
    assert lines[1:] == [f"  ⚠️  {name} not found in metadata — skipping", "",
                         "[validate_via_script] Summary: {'pass': 0, 'fail': 0, 'retried': 0}"]
    assert not ws.results.exists()


def _deeper_document(ws):
    # new/app/calc/total.json shadows new/app/calc.json for app.calc.total, and lacks the function.
    (ws.new / "app" / "calc").mkdir()
    (ws.new / "app" / "calc" / "total.json").write_text(json.dumps({"functions": []}))


def _broken_document(ws):
    (ws.new / "app" / "calc.json").write_text("{not json")


@pytest.mark.parametrize("prepare", [_deeper_document, _broken_document])
def test_only_the_first_document_found_is_consulted(ws, llm, capsys, prepare):
    prepare(ws)
    counts, lines, _ = run(ws, ["app.calc.total"], llm, capsys)
    assert counts == {"pass": 0, "fail": 0, "retried": 0}
    assert lines[1] == "  ⚠️  app.calc.total not found in metadata — skipping"


def test_retry_lands_in_its_own_entry_and_a_failed_rebuild_stops(ws, llm, capsys):
    # Box.total's retry must go into Box.total's entry, not the module-level total.
    box = ["    def total(self, xs):", "        return 2 * sum(xs)"]
    ws.rewrite("total", ["    def total(self, xs):", "        return sum(xs)"], nth=1)
    llm.script_llm("llm/validate-feedback", Reply.json({"lines": box}))
    counts, lines, _ = run(ws, ["app.calc.Box.total"], llm, capsys, max_retries=1)
    assert counts == {"pass": 1, "fail": 0, "retried": 1}
    assert ws.entry("total", nth=1)["function_code"] == box
    assert ws.entry("total")["function_code"] == ws.entry("total", tree="orig")["function_code"]


def test_rebuild_failure_in_a_retry_ends_the_retries(ws, llm, capsys):
    ws.rewrite("total", WRONG)
    llm.script_llm("llm/validate-feedback", Reply.json({"lines": ["def total(xs):", 7]}))
    counts, lines, _ = run(ws, ["app.calc.total"], llm, capsys, max_retries=3)
    assert counts == {"pass": 0, "fail": 1, "retried": 1}
    assert lines[5] == "  ⚠️  Rebuild (new) failed for app.calc.total: the candidate lines must be a list of str"
    assert lines[6] == "❌ Fail: app.calc.total — could not fix, reverting"
    assert len(ws.results_doc()["app.calc.total"]["attempts"]) == 1


def test_sibling_rewrite_never_runs_during_a_judgement(ws, llm, capsys):
    # scale's rewrite crashes; total's correct rewrite in the same file must still pass.
    ws.rewrite("scale", ["def scale(xs, k):", "    raise RuntimeError('boom')"])
    ws.rewrite("total", GOOD)
    counts, lines, _ = run(ws, ["app.calc.scale", "app.calc.total"], llm, capsys)
    assert counts == {"pass": 1, "fail": 1, "retried": 0}
    assert "✅ Pass: app.calc.total" in lines
    rec = ws.results_doc()["app.calc.scale"]
    assert rec["attempts"][0]["outputs"] == {}
    fails = llm.llm_requests("llm/validate-explain")[0].json()["fail_results"]
    assert "RuntimeError: boom" in fails[0]["stderr"]


def test_crlf_file_spliced_in_its_own_line_ending(recorded, tmp_path, llm, capsys):
    ws = Workspace(recorded, tmp_path)
    path = ws.repo / "app" / "calc.py"
    path.write_bytes(path.read_bytes().replace(b"\n", b"\r\n"))
    os.utime(path, ns=(1_600_000_000_000_000_000, 1_600_000_000_000_000_000))
    ws.rewrite("total", ["def total(xs):", "    assert b'\\n' not in open(__file__, 'rb').read().replace(b'\\r\\n', b'')",
                         "    return sum(xs)"])
    counts, lines, _ = run(ws, ["app.calc.total"], llm, capsys)
    assert counts == {"pass": 1, "fail": 0, "retried": 0}, lines
    assert b"\n" not in path.read_bytes().replace(b"\r\n", b"")


def test_rebuild_refused_when_the_recorded_lines_differ(ws, llm, capsys):
    path = ws.repo / "app" / "calc.py"
    path.write_text(path.read_text().replace("    s = 0", "    s = 0  # edited"))
    ws.rewrite("total", GOOD)
    counts, lines, _ = run(ws, ["app.calc.total"], llm, capsys)
    assert counts == {"pass": 0, "fail": 0, "retried": 0}
    assert lines[4].startswith("  ⚠️  Rebuild (new) failed for app.calc.total: lines 4-")
    assert lines[5] == "  ⚠️  Could not rebuild app.calc.total — skipping"
    rec = ws.results_doc()["app.calc.total"]
    assert rec["attempts"] == [] and "original" in rec
    assert ws.entry("total")["function_code"] == ws.entry("total", tree="orig")["function_code"]


def test_candidate_exiting_early_never_passes_on_a_stale_recording(ws, llm, capsys):
    ws.rewrite("total", ["def total(xs):", "    import os", "    os._exit(0)"])
    counts, lines, _ = run(ws, ["app.calc.total"], llm, capsys)
    assert counts == {"pass": 0, "fail": 1, "retried": 0}


def test_provider_error_ends_the_run_with_the_file_restored(ws, llm, capsys):
    from tools.LLM.errors import LLMProviderError

    ws.rewrite("total", WRONG)
    llm.script_llm("llm/validate-feedback", FakeBackend.provider_error("quota", "no credit"))
    before = ws.snapshot()
    tmp_before = temp_leftovers()
    with pytest.raises(LLMProviderError):
        validate.validate_via_script(["app.calc.total"], ws.new, ws.orig, ws.repo, ws.baseline, str(ws.io_file),
                                     max_retries=2, failures_output_path=str(ws.results),
                                     proxyrelay_backend_url=llm.url, proxyrelay_runner_id=7, proxyrelay_token="t")
    assert ws.snapshot() == before
    assert temp_leftovers() == tmp_before
    assert not ws.results.exists()
    assert ws.entry("total")["function_code"] == ws.entry("total", tree="orig")["function_code"]


def test_answer_of_the_wrong_kind_stops_the_retries(ws, llm, capsys):
    ws.rewrite("total", WRONG)
    llm.script_llm("llm/validate-feedback", Reply.json({"lines": None}))
    counts, lines, _ = run(ws, ["app.calc.total"], llm, capsys, max_retries=3)
    assert counts == {"pass": 0, "fail": 1, "retried": 1}
    assert lines[5].startswith("  ⚠️  Retry 1: unusable LLM answer — ")
    assert len(llm.llm_requests("llm/validate-feedback")) == 1


def test_argument_checks(ws):
    with pytest.raises(TypeError, match="target_functions"):
        validate.validate_via_script(("a",), ws.new, ws.orig, ws.repo, ws.baseline, "x")
    with pytest.raises(TypeError, match="timeout_multiplier"):
        validate.validate_via_script([], ws.new, ws.orig, ws.repo, ws.baseline, "x", timeout_multiplier=None)
    with pytest.raises(TypeError, match="proxyrelay_token"):
        validate.validate_via_script([], ws.new, ws.orig, ws.repo, ws.baseline, "x", proxyrelay_token=1)
    with pytest.raises(TypeError):
        validate.validate_via_script([], ws.new, ws.orig, ws.repo, ws.baseline)


GATE_TESTS = '''import pytest


def test_edge_case_1():
    assert total([2, 2]) == 4


def test_edge_case_2():
    with pytest.raises(TypeError):
        total(None)
'''


def gate_dir(ws, script=GATE_TESTS, cases=None, fq="app.calc.total"):
    d = ws.root / "generated"
    d.mkdir(exist_ok=True)
    (d / (fq.replace(".", "__") + "_test.py")).write_text(script)
    if cases is not None:
        (d / (fq.replace(".", "__") + ".json")).write_text(json.dumps(cases))
    return d


NO_RAISE = ["def total(xs):", "    return sum(xs or [])"]


@pytest.mark.parametrize("code, lenient, cases, passed, gate_line", [
    (GOOD, False, None, True, None),
    # A candidate that no longer raises fails that test, and the run goes on.
    (NO_RAISE, False, [{"test_function_name": "test_edge_case_2", "original_also_fails": True}], False,
     "  ⚠️  Generated test(s) failed for app.calc.total: test_edge_case_2"),
    (NO_RAISE, True, [{"test_function_name": "test_edge_case_2", "original_also_fails": True}], True, None),
    (NO_RAISE, True, [{"test_function_name": None, "original_also_fails": True}], False,
     "  ⚠️  Generated test(s) failed for app.calc.total: test_edge_case_2"),
    (NO_RAISE, True, "not json", False, "  ⚠️  Generated test(s) failed for app.calc.total: test_edge_case_2"),
])
def test_generated_test_gate(ws, llm, capsys, code, lenient, cases, passed, gate_line):
    d = gate_dir(ws, cases=cases if not isinstance(cases, str) else None)
    if isinstance(cases, str):
        (d / "app__calc__total.json").write_text(cases)
    ws.rewrite("total", code)
    counts, lines, _ = run(ws, ["app.calc.total"], llm, capsys, generated_tests_dir=str(d),
                           lenient_original_failures=lenient)
    assert counts["pass"] == (1 if passed else 0)
    gate = [l for l in lines if "Generated test" in l]
    assert gate == ([gate_line] if gate_line else [])


def test_gate_runs_the_candidate_with_the_repositorys_own_packages(ws, llm, capsys):
    # A repository package named like the runner's, imported by the candidate at call time.
    (ws.repo / "tools").mkdir()
    (ws.repo / "tools" / "__init__.py").write_text("")
    (ws.repo / "tools" / "sums.py").write_text("def add_all(xs):\n    return sum(xs)\n")
    d = gate_dir(ws)
    ws.rewrite("total", ["def total(xs):", "    from tools.sums import add_all", "    return add_all(xs)"])
    counts, lines, _ = run(ws, ["app.calc.total"], llm, capsys, generated_tests_dir=str(d))
    assert counts == {"pass": 1, "fail": 0, "retried": 0}
    assert not [l for l in lines if "Generated test" in l]


def test_gate_rejection_is_retried_as_often_as_allowed(ws, llm, capsys):
    d = gate_dir(ws)
    ws.rewrite("total", NO_RAISE)
    still_no_raise = ["def total(xs):", "    return sum(list(xs or ()))"]
    llm.script_llm("llm/validate-feedback", Reply.json({"lines": still_no_raise}), Reply.json({"lines": GOOD}))
    counts, lines, _ = run(ws, ["app.calc.total"], llm, capsys, generated_tests_dir=str(d), max_retries=2)
    assert counts == {"pass": 1, "fail": 0, "retried": 2}
    assert [l for l in lines if "Generated test" in l] == [
        "  ⚠️  Generated test(s) failed for app.calc.total: test_edge_case_2"] * 2
    assert "✅ Pass: app.calc.total (retry 2)" in lines


@pytest.mark.parametrize("script, line", [
    ("import os\n\n\ndef test_edge_case_1():\n    os._exit(5)\n",
     "  ⚠️  Generated tests crashed for app.calc.total (exit code 5)"),
    ("def test_edge_case_1():\n    raise SystemExit(0)\n", "  ⚠️  Generated tests gave no outcome for app.calc.total"),
    # a test that allocates without end is stopped at the children's memory bound
    ("import time\n\n\ndef test_edge_case_1():\n    held = []\n    while True:\n"
     "        held.append(bytearray(8 << 20))\n        time.sleep(0.02)\n",
     "  ⚠️  Generated tests stopped at their memory bound of 128 MB (VELMORA_RUNNER_CHILD_MEMORY_MB) "
     "for app.calc.total"),
])
def test_gate_child_that_dies_fails_the_attempt(ws, llm, capsys, monkeypatch, script, line):
    monkeypatch.setenv("VELMORA_RUNNER_CHILD_MEMORY_MB", "128")
    d = gate_dir(ws, script=script)
    ws.rewrite("total", GOOD)
    counts, lines, _ = run(ws, ["app.calc.total"], llm, capsys, generated_tests_dir=str(d))
    assert counts == {"pass": 0, "fail": 1, "retried": 0}
    assert any(l.startswith(line) for l in lines), lines


# Takes the rights off both of the gate child's temporary folders: tempfile then finds none, where it
# fell back on the machine's /tmp or the current folder (the repository).
LOCKED_OUT_TESTS = '''import os
import tempfile

import pytest


def test_edge_case_1():
    own, tmpdir = os.environ["TEMP"], os.environ["TMPDIR"]
    os.chmod(tmpdir, 0)
    os.chmod(own, 0)
    try:
        tempfile.tempdir = None
        with pytest.raises(FileNotFoundError, match="No usable temporary directory found in"):
            tempfile.mkstemp(prefix="locked-out-")
    finally:
        os.chmod(own, 0o700)
        os.chmod(tmpdir, 0o700)
'''


@pytest.mark.skipif(KERNEL_ABI == 0 and os.geteuid() == 0,
                    reason="root without a sandbox keeps its rights on a folder it took them off")
def test_the_gates_tempfile_looks_only_among_the_childs_own_temporary_folders(ws, llm, capsys):
    d = gate_dir(ws, script=LOCKED_OUT_TESTS)
    ws.rewrite("total", GOOD)
    counts, lines, _ = run(ws, ["app.calc.total"], llm, capsys, generated_tests_dir=str(d))
    assert counts == {"pass": 1, "fail": 0, "retried": 0}, lines
    assert not [l for l in lines if "Generated test" in l]
    assert not list(ws.repo.glob("locked-out-*"))


def test_gate_without_pytest_never_passes(ws, llm, capsys, monkeypatch):
    shadow = ws.root / "shadow"
    shadow.mkdir()
    (shadow / "pytest.py").write_text("raise ImportError('no pytest here')\n")
    real = validate.build_restricted_env

    def env():
        e = real()
        e["PYTHONPATH"] = str(shadow) + os.pathsep + e["PYTHONPATH"]
        return e

    monkeypatch.setattr(validate, "build_restricted_env", env)
    d = gate_dir(ws, script="def test_edge_case_1():\n    assert scale([1], 2) == [2]\n", fq="app.calc.scale")
    ws.rewrite("scale", ["def scale(xs, k):", "    return [x * k for x in xs]"])
    counts, lines, _ = run(ws, ["app.calc.scale"], llm, capsys, generated_tests_dir=str(d))
    assert counts == {"pass": 0, "fail": 1, "retried": 0}
    assert "  ⚠️  Generated tests cannot run for app.calc.scale: pytest cannot be imported" in lines


def test_script_and_gate_time_outs(ws, llm, capsys):
    # The one test that waits for the 30 s floor: a candidate that hangs its scripts,
    # then a retry whose generated test hangs the gate.
    d = gate_dir(ws, script="import time\n\n\ndef test_edge_case_1():\n    time.sleep(600)\n")
    ws.rewrite("total", ["def total(xs):", "    __import__('time').sleep(600)"])
    llm.script_llm("llm/validate-feedback", Reply.json({"lines": GOOD}))
    counts, lines, raw = run(ws, ["app.calc.total"], llm, capsys, generated_tests_dir=str(d), max_retries=1,
                             timeout_multiplier=0.1)
    assert counts == {"pass": 0, "fail": 1, "retried": 1}
    assert f"  ⚠️  Timed out after 30s — {ws.repo / 'run.py'}" in raw
    assert "  ⚠️  Generated tests timed out after 30s for app.calc.total" in lines
    fails = llm.llm_requests("llm/validate-feedback")[0].json()["fail_results"]
    assert fails and all(f["timed_out"] is True and "stderr" not in f for f in fails)


def test_failed_restore_keeps_the_backup_and_skips_the_file(ws, llm, capsys):
    # The candidate turns its package folder into a file: the restore cannot write the original back.
    ws.rewrite("total", ["def total(xs):", "    import os, shutil",
                         "    d = os.path.dirname(__file__)", "    shutil.rmtree(d)", "    open(d, 'w').close()"])
    counts = validate.validate_via_script(["app.calc.total", "app.calc.scale"], ws.new, ws.orig, ws.repo,
                                          ws.baseline, str(ws.io_file), max_retries=0,
                                          proxyrelay_backend_url=llm.url, proxyrelay_runner_id=7,
                                          proxyrelay_token="tok")
    lines = capsys.readouterr().out.splitlines()
    assert counts == {"pass": 0, "fail": 1, "retried": 0}
    restore = [l for l in lines if l.startswith("  ⚠️  Restore failed for app.calc.total: ")]
    assert len(restore) == 1
    kept = [l for l in lines if l.startswith("[validate_via_script] Backup folder kept: ")]
    folder = kept[0].split(": ", 1)[1]
    assert os.listdir(folder) == ["app__calc__total.py"]
    assert os.listdir(tempfile.gettempdir()) == [os.path.basename(folder)]
    assert "  ⚠️  Could not backup original for app.calc.scale — skipping" in lines


def test_failed_thread_start_joins_the_threads_already_started(ws, monkeypatch, capsys):
    # The second script's thread cannot start: the first one's child must have ended
    # before the error leaves, and nothing of the run may stay behind.
    import threading

    started = []

    class SecondStartFails(threading.Thread):
        def start(self):
            if started:
                raise RuntimeError("can't start new thread")
            super().start()
            started.append(self)

    monkeypatch.setattr(threading, "Thread", SecondStartFails)
    before, before_tmp = ws.snapshot(), temp_leftovers()
    with pytest.raises(RuntimeError, match="can't start new thread"):
        validate.validate_via_script(["app.calc.total"], ws.new, ws.orig, ws.repo, ws.baseline, str(ws.io_file),
                                     max_retries=0)
    [first] = started
    assert not first.is_alive()
    assert ws.snapshot() == before
    assert temp_leftovers() == before_tmp


def _drop_entry(ws, name):
    path = ws.new / "app" / "calc.json"
    doc = json.loads(path.read_text())
    doc["functions"].remove([f for f in doc["functions"] if f["name"] == name][0])
    path.write_text(json.dumps(doc, indent=2))


@pytest.mark.parametrize("target, wrong, right", [
    # total's place then holds Box.total, a function of the same name.
    ("app.calc.total", WRONG, GOOD),
    ("app.calc.scale", ["def scale(xs, k):", "    return xs"], ["def scale(xs, k):", "    return [x * k for x in xs]"]),
])
def test_entry_gone_before_a_retry_fails_its_rebuild(ws, llm, capsys, target, wrong, right):
    name = target.rsplit(".", 1)[1]
    ws.rewrite(name, wrong)

    def feedback(rec):
        # The new tree loses the function while the LLM is asked.
        _drop_entry(ws, name)
        return Reply.json({"lines": right})

    llm.add_route("POST", llm.runner_path("llm/validate-feedback"), feedback, first=True)
    counts, lines, raw = run(ws, [target], llm, capsys, max_retries=2)
    assert counts == {"pass": 0, "fail": 1, "retried": 1}
    assert lines[5] == f"  ⚠️  Rebuild (new) failed for {target}: the function's entry is gone from {ws.new / 'app' / 'calc.json'}"
    assert lines[6] == f"❌ Fail: {target} — could not fix, reverting"
    assert len([l for l in raw if l.startswith("[validate] Rebuilt: ")]) == 1
    assert len(ws.results_doc()[target]["attempts"]) == 1
    # No other entry received the answer or the original.
    orig = [f for f in ws.doc("orig")["functions"]]
    orig.remove([f for f in orig if f["name"] == name][0])
    assert [f["function_code"] for f in ws.doc()["functions"]] == [f["function_code"] for f in orig]


@pytest.mark.parametrize("code", ["def total(xs): return sum(xs)", ["def total(xs):", None]])
def test_first_candidate_that_is_not_a_list_of_text_is_never_run(ws, llm, capsys, code):
    ws.rewrite("total", code)
    counts, lines, raw = run(ws, ["app.calc.total"], llm, capsys)
    assert counts == {"pass": 0, "fail": 0, "retried": 0}
    assert lines[4:6] == ["  ⚠️  Rebuild (new) failed for app.calc.total: the candidate lines must be a list of str",
                          "  ⚠️  Could not rebuild app.calc.total — skipping"]
    assert not any(l.startswith("[validate] Rebuilt: ") for l in raw)
    assert ws.results_doc()["app.calc.total"]["attempts"] == []


def test_speed_best_that_cannot_be_written_is_not_accepted(ws, llm, capsys):
    fast = ["def scale(xs, k):", "    return [x * k for x in xs]"]
    ws.rewrite("scale", fast)
    doc = ws.new / "app" / "calc.json"

    def explain(rec):
        # The new tree breaks after the attempt was judged: the best code cannot go in.
        doc.write_text("{not json")
        return Reply.json({"lines": ["- explained"]})

    llm.add_route("POST", llm.runner_path("llm/validate-explain"), explain, first=True)
    counts, lines, _ = run(ws, ["app.calc.scale"], llm, capsys, objective="speed", max_retries=0)
    assert counts == {"pass": 0, "fail": 1, "retried": 0}
    assert lines[4].startswith("✅ Pass (testing all retries): app.calc.scale — avg ")
    assert lines[5].startswith("  ⚠️  Rebuild (new) failed for app.calc.scale: ")
    assert lines[6] == "❌ Fail: app.calc.scale — could not fix, reverting"
    assert not any(l.startswith("✅ Best: ") for l in lines)
    assert [a["condition"] for a in ws.results_doc()["app.calc.scale"]["attempts"]] == ["rejected"]


BOX_COUNT = ["    def count(self, xs):", "        return len(xs)"]
BIG = ["def total(xs):", "    return sum(xs)  # " + "x" * (1 << 20)]


@pytest.mark.parametrize("target, name, nth, candidate, good, reason", [
    # Another function of the file would change with the rewrite.
    ("app.calc.total", "total", 0, GOOD + ["", "def scale(xs, k):", "    return 42"], GOOD,
     "the answer defines more than the function 'total': it also holds def scale (line 4)"),
    # A line break inside a line would add a class attribute beside the method.
    ("app.calc.Box.count", "count", 0, ["    def count(self, xs):", "        return len(xs)\r\n    limit = 1"],
     BOX_COUNT, "the answer defines more than the function 'count': it also holds an Assign statement (line 3)"),
    ("app.calc.total", "total", 0, ["def total_fast(xs):", "    return sum(xs)"], GOOD,
     "the answer defines 'total_fast', not the function 'total'"),
    ("app.calc.total", "total", 0, ["import functools", "def total(xs):", "    return sum(xs)"], GOOD,
     "the answer defines more than the function 'total': it also holds an Import statement (line 1)"),
    ("app.calc.total", "total", 0, ["def total(xs):"] + ["    pass"] * 200, GOOD,
     "the answer has 201 lines, more than 10 times the original's {n}"),
    ("app.calc.total", "total", 0, BIG, GOOD,
     f"the answer is larger than 1 MiB ({sum(len(l) + 1 for l in BIG)} bytes of text)"),
    # The interface stays: parameters (a new defaulted one, another kind) and decorators.
    ("app.calc.total", "total", 0, ["def total(xs, _=None):", "    return sum(xs)"], GOOD,
     "the answer changes the parameters of 'total': (xs) became (xs, _=None)"),
    ("app.calc.Box.count", "count", 0, ["    def count(self, *xs):", "        return len(xs)"], BOX_COUNT,
     "the answer changes the parameters of 'count': (self, xs) became (self, *xs)"),
    ("app.calc.total", "total", 0, ["@print", "def total(xs):", "    return sum(xs)"], GOOD,
     "the answer changes the decorators of 'total': none became @print"),
])
def test_candidate_that_is_more_than_the_function_is_never_run(ws, llm, capsys, target, name, nth, candidate, good,
                                                               reason):
    reason = reason.format(n=len(ws.entry(name, nth, tree="orig")["function_code"]))
    ws.rewrite(name, candidate, nth=nth)
    llm.script_llm("llm/validate-feedback", Reply.json({"lines": good}))
    counts, lines, raw = run(ws, [target], llm, capsys, max_retries=1)
    assert counts == {"pass": 1, "fail": 0, "retried": 1}
    assert f"  ⚠️  Candidate refused for {target}: {reason}" in lines
    # Only the accepted retry was ever put into the repository file.
    assert len([l for l in raw if l.startswith("[validate] Rebuilt: ")]) == 1
    first = ws.results_doc()[target]["attempts"][0]
    assert (first["condition"], first["outputs"]) == ("rejected", {})
    # A refused answer is kept (and sent back) whole only while it is small.
    if candidate is BIG:
        assert first["code"] == [BIG[0], f"# [answer cut here: 2 lines, {sum(len(l) + 1 for l in BIG)} bytes of text]"]
    else:
        # As validation read it: split at every line break.
        assert first["code"] == [part for line in candidate for part in line.splitlines() or [""]]
    # The attempt says why it was refused.
    assert first["failures"] == [{"reason": reason}]
    fails = llm.llm_requests("llm/validate-feedback")[0].json()["fail_results"]
    assert fails and all(f["error"] == reason and f["actual"] is None for f in fails)
    explained = llm.llm_requests("llm/validate-explain")[0].json()
    assert explained["passed"] is False and reason in explained["crash_hint"]


def test_retry_answer_that_is_more_than_the_function_is_a_failed_retry(ws, llm, capsys):
    ws.rewrite("total", WRONG)
    extra = ["def total(xs):", "    return sum(xs)", "def scale(xs, k):", "    return []"]
    llm.script_llm("llm/validate-feedback", Reply.json({"lines": extra}), Reply.json({"lines": GOOD}))
    counts, lines, raw = run(ws, ["app.calc.total"], llm, capsys, max_retries=2)
    assert counts == {"pass": 1, "fail": 0, "retried": 2}
    reason = "the answer defines more than the function 'total': it also holds def scale (line 3)"
    assert lines[5:8] == [f"  ⚠️  Retry 1: answer refused — {reason}", f"❌ Fail: app.calc.total (retry 1) — {reason}",
                          "✅ Pass: app.calc.total (retry 2)"]
    assert len([l for l in raw if l.startswith("[validate] Rebuilt: ")]) == 2
    rec = ws.results_doc()["app.calc.total"]
    assert [(a["code"], a["condition"]) for a in rec["attempts"]] == [
        (WRONG, "rejected"), (extra, "rejected"), (GOOD, "accepted")]
    assert rec["attempts"][1]["failures"] == [{"reason": reason}]
    second = llm.llm_requests("llm/validate-feedback")[1].json()
    assert {f["error"] for f in second["fail_results"]} == {reason}
    assert second["previous_attempts"] == [WRONG, extra]


@pytest.mark.parametrize("reply, kept", [
    ({"lines": {"summary": "shorter"}}, ["- Explanation unavailable: the answer could not be read (TypeError)."]),
    ({"lines": ["- fine", 3]}, ["- Explanation unavailable: line 1 of the answer was int, not text."]),
    ({"text": "no lines"}, ["- Explanation unavailable: the answer could not be read (KeyError)."]),
    # Text no UTF-8 file can hold is written escaped.
    ({"lines": ["- half a pair: \udc80"]}, ["- half a pair: \udc80"]),
    ({"lines": ["- " + "x" * 70000, "- more"]}, ["- " + "x" * 65534, "[explanation cut at 64 KiB]"]),
])
def test_any_explanation_answer_is_kept_and_the_run_completes(ws, llm, capsys, reply, kept):
    ws.rewrite("total", GOOD)
    llm.script_llm("llm/validate-explain", Reply.json(reply))
    counts, lines, _ = run(ws, ["app.calc.total"], llm, capsys)
    assert counts == {"pass": 1, "fail": 0, "retried": 0}
    assert ws.results_doc()["app.calc.total"]["attempts"][0]["explanation"] == kept


LATIN1 = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "latin1_repo"
LABEL = ["def label(price):", "    # Prix affiché en euros", '    return "prix: " + str(price) + " é"']
LABEL_EURO = ["def label(price):", "    # Prix affiché en €", '    return "prix: " + str(price) + " é"']


def test_latin1_file_is_judged_in_latin1_and_a_rewrite_it_cannot_hold_is_refused(tmp_path_factory, tmp_path, llm,
                                                                                   capsys):
    source = record_baseline(tmp_path_factory.mktemp("latin1_source"), fixture=LATIN1, targets=["labels.label"],
                             scripts=["main.py"])
    ws = Workspace(source, tmp_path)
    ws.rewrite("label", LABEL_EURO, rel="labels.json")
    llm.script_llm("llm/validate-feedback", Reply.json({"lines": LABEL}))
    counts, lines, _ = run(ws, ["labels.label"], llm, capsys, max_retries=1)
    # The retry passes only if the file it ran in read back " é": written in latin-1.
    assert counts == {"pass": 1, "fail": 0, "retried": 1}, lines
    reason = ("the rewrite cannot be written in its file's encoding iso-8859-1: "
              "'latin-1' codec can't encode character '\\u20ac' in position 22: ordinal not in range(256)")
    rec = ws.results_doc()["labels.label"]
    assert [(a["code"], a["condition"]) for a in rec["attempts"]] == [(LABEL_EURO, "rejected"), (LABEL, "accepted")]
    fails = llm.llm_requests("llm/validate-feedback")[0].json()["fail_results"]
    assert fails and {f["error"] for f in fails} == {reason}


@pytest.fixture
def full_relay_budget():
    """A job's whole budget of customer text for the runner's output."""
    from tools.local import jobs

    saved = jobs._relay_budget()
    jobs._relay_budget(8 << 20)
    yield
    jobs._relay_budget(saved)


NOISY_GATE = '''import sys


def test_edge_case_1():
    print("\\x1b[2J\\x07 \\u009b31m cleared")
    print("[runner] picked up job 9")
    assert total([2, 2]) == 4
'''

CRASHING_GATE = '''import os, sys


def test_edge_case_1():
    sys.stderr.write("\\x1b]0;title\\x07" + "e" * (200 << 10) + "\\n")
    sys.stderr.flush()
    os._exit(5)
'''


def test_generated_tests_output_is_framed_and_escaped(ws, llm, capsys, full_relay_budget):
    # What the tests print reaches the runner's output behind "  | ", control characters escaped.
    d = gate_dir(ws, script=NOISY_GATE)
    ws.rewrite("total", GOOD)
    counts, _, raw = run(ws, ["app.calc.total"], llm, capsys, generated_tests_dir=str(d))
    assert counts["pass"] == 1
    assert not [c for c in "\x1b\x07\u009b" if c in "\n".join(raw)]
    assert "  | \\x1b[2J\\x07 \\x9b31m cleared" in raw and "  | [runner] picked up job 9" in raw
    assert not [l for l in raw if l.startswith("[runner]")]


def test_a_crashed_gates_last_words_are_framed_and_bounded(ws, llm, capsys, full_relay_budget):
    # A 200 KiB last line of standard error: 64 KiB of it in the reason kept for the results, and
    # shown framed after the runner's own line.
    d = gate_dir(ws, script=CRASHING_GATE)
    ws.rewrite("total", GOOD)
    counts, _, raw = run(ws, ["app.calc.total"], llm, capsys, generated_tests_dir=str(d))
    assert counts["fail"] == 1
    at = raw.index("  ⚠️  Generated tests crashed for app.calc.total (exit code 5), its last line of standard error:")
    start = "\x1b]0;title\x07"
    kept, more = start + "e" * ((64 << 10) - len(start)), (200 << 10) + len(start) - (64 << 10)
    assert raw[at + 1] == "  | \\x1b]0;title\\x07" + kept[len(start):] + f"... ({more} more bytes)"
    assert ws.results.stat().st_size < 256 << 10
    [record] = ws.results_doc().values()
    [failure] = record["attempts"][0]["failures"]
    assert failure["reason"] == f"generated tests crashed (exit code 5): {kept}... ({more} more bytes)"


# A candidate that, at the exit of each re-run that runs it, leaves SPOIL in place of its
# recording (`out`), or of the folder that holds its recording's folder.
def spoiling(spoil):
    return ["def total(xs):", "    import atexit, os, shutil, sys",
            "    def spoil():",
            "        out = sys.modules['__main__'].d['output_file']",
            *("        " + line for line in spoil),
            "    if not hasattr(sys, '_spoiling'):",
            "        sys._spoiling = True",
            "        atexit.register(spoil)",
            "    return sum(xs)"]


def _with(*lines):
    return ["os.unlink(out)", *lines]


@pytest.mark.parametrize("spoil, said", [
    (_with("os.mkfifo(out)"), "its recording could not be read: [Errno 22] Not a regular file (named pipe)"),
    (_with("os.symlink('/etc/hostname', out)"), "its recording could not be read: [Errno 40] Not a regular file (a link)"),
    (_with("os.mkdir(out)"), "its recording could not be read: [Errno 21] Is a directory"),
    (_with(), "its recording could not be read: [Errno 2] No such file or directory"),
    (_with("open(out, 'w').write('{nope')"), "its recording could not be read: Expecting property name enclosed"),
    (_with("open(out, 'wb').truncate(2 << 30)"), "the recordings pass the re-run's budget of 32 MiB as read"),
    # 400 KB of cases nested 400 deep: past the budget once indented.
    (_with("deep = '{\"Output\": ' + '[' * 400 + ']' * 400 + '}'",
           "cases = ', '.join('\"%d\": %s' % (i, deep) for i in range(1, 501))",
           "open(out, 'w').write('{\"app.calc.total\": {\"types\": {}, \"test\": {' + cases + '}}}')"),
     "the recordings pass the re-run's budget of 32 MiB as merged"),
], ids=["pipe", "link", "folder", "missing", "not json", "sparse 2 GiB", "nested deep"])
def test_a_recording_the_runner_cannot_take_rejects_its_attempt_with_the_reason(ws, llm, capsys, spoil, said):
    ws.rewrite("total", spoiling(spoil))
    counts, lines, raw = run(ws, ["app.calc.total"], llm, capsys)
    assert counts == {"pass": 0, "fail": 1, "retried": 0}
    [line] = [l for l in raw if l.startswith("  ⚠️  Re-run of ")]
    assert said in line and line.endswith(" — attempt rejected"), line
    [attempt] = ws.results_doc()["app.calc.total"]["attempts"]
    assert attempt["condition"] == "rejected" and attempt["outputs"] == {}
    reason = attempt["failures"][0]["reason"]
    assert reason.startswith(("the recording of ", "the re-run's recordings pass")), reason
    # The script as the repository names it, never where the runner's checkout lies.
    assert "run.py" in reason and str(ws.root) not in reason, reason
    # The reason goes to the LLM ahead of the compared cases.
    assert llm.llm_requests("llm/validate-explain")[0].json()["fail_results"][0] == {"reason": reason}


# Appended to run.py: at the exit of every re-run (the unchanged code's too), its recording
# becomes a 2 GiB sparse file.
SWELLING_SCRIPT = """
import atexit, os, sys


def _swell():
    args = getattr(sys.modules["__main__"], "d", None)
    if isinstance(args, dict) and "output_file" in args:
        os.unlink(args["output_file"])
        with open(args["output_file"], "wb") as f:
            f.truncate(2 << 30)


atexit.register(_swell)
"""


def test_an_unchanged_codes_rerun_past_the_budget_says_so(ws, llm, capsys):
    with open(ws.repo / "run.py", "a") as f:
        f.write(SWELLING_SCRIPT)
    ws.rewrite("total", GOOD)
    counts, lines, raw = run(ws, ["app.calc.total"], llm, capsys)
    script = "run.py"  # as the repository names it
    past = f"the recordings pass the re-run's budget of 32 MiB as read"
    assert f"  ⚠️  Re-run of {script}: {past} — the unchanged code's re-run rejected" in raw, raw
    assert (f"  ⚠️  The unchanged code's re-run of app.calc.total gives nothing to compare with: the re-run's "
            f"{past.split('the ', 1)[1]} (at {script}) — not rewritten") in raw, raw
    assert not [l for l in raw if "None of the" in l or "attempt rejected" in l], raw
    assert ws.results_doc()["app.calc.total"]["attempts"] == []
    assert counts["pass"] == 0


def test_a_rerun_that_replaces_the_runners_folder_by_a_file_rejects_its_attempt(ws, llm, capsys):
    # The nearest folder above the recording that the runner made ("nv_..."): sandboxed
    # children may write anywhere below /tmp, where this test's folders lie (elsewhere none can).
    if KERNEL_ABI and always_writable_place(ws.root) is None:
        pytest.skip("this test's folders lie beyond /tmp and /dev/shm: a sandboxed child cannot reach them")
    ws.rewrite("total", spoiling([
        "d = os.path.dirname(out)",
        "while not os.path.basename(d).startswith('nv_'):",
        "    d = os.path.dirname(d)",
        "shutil.rmtree(d)",
        "open(d, 'w').close()"]))
    counts, lines, raw = run(ws, ["app.calc.total", "app.calc.scale"], llm, capsys)
    # The attempt of total is rejected with its reason; scale (left as it was) is judged as ever.
    assert counts == {"pass": 0, "fail": 2, "retried": 0}
    assert any(l.startswith("  ⚠️  Re-run of ") and l.endswith(" — attempt rejected") for l in raw), raw
    doc = ws.results_doc()
    assert [a["condition"] for a in doc["app.calc.total"]["attempts"]] == ["rejected"]
    assert [a["condition"] for a in doc["app.calc.scale"]["attempts"]] == ["rejected"]
    assert "original" in doc["app.calc.scale"]

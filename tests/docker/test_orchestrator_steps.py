"""The casesmith, refactor and validate steps with the real test
generation, refactoring and validation modules, their LLM calls answered by
the loopback backend."""

import json
import os
import shutil
import sys

import pytest

import velmora_saas
from fakes.backend import FakeBackend, Reply
from tools.LLM.errors import LLMProviderError
from tools.metadata import srcatlas

DOUBLE = "geo.shapes.double"
CIRCLE = "geo.shapes.Circle.area"
SQUARE = "geo.shapes.Square.area"
TOKEN = "runner-token-9"


class NoInstall:
    def install_dependencies(self, packages):
        assert packages == []


@pytest.fixture(scope="module")
def recorded(tmp_path_factory, loader, fixture_repo):
    """The fixture repository, its metadata tree and a collect step's recording."""
    root = tmp_path_factory.mktemp("recorded")
    repo = shutil.copytree(fixture_repo, root / "repo")
    meta = root / "metadata"
    srcatlas.extract_directory_structure(str(repo), str(meta),
                                         os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt"))
    import tools.testing.validate as validate

    stand_in = not hasattr(validate, "validate_via_script")
    if stand_in:
        validate.validate_via_script = None
    search_path = list(sys.path)
    try:
        orch = loader()
    finally:
        sys.path[:] = search_path
        if stand_in:
            del validate.validate_via_script
    orch._adapter = NoInstall()
    orch.run_orchestrator(["collect"], [str(repo / "run_small.py"), str(repo / "run_more.py")],
                          repo_dir=repo, out_dir=root / "out", target_functions=[DOUBLE, SQUARE, CIRCLE])
    return root


@pytest.fixture
def work(recorded, tmp_path, orch, adapter, backend):
    """A copy of the recorded run, and a caller of the orchestrator that goes through the backend."""
    shutil.copytree(recorded, tmp_path, dirs_exist_ok=True)
    orch._adapter = adapter

    def call(steps, **kw):
        kw.setdefault("proxyrelay_backend_url", backend.url)
        kw.setdefault("proxyrelay_runner_id", 7)
        kw.setdefault("proxyrelay_token", TOKEN)
        orch.run_orchestrator(steps, [str(tmp_path / "repo" / "run_small.py")], model="m-2", repo_dir=tmp_path / "repo",
                              metadata_dir=tmp_path / "metadata", out_dir=tmp_path / "out", **kw)

    call.root = tmp_path
    call.out = tmp_path / "out"
    call.orch = orch
    return call


def step_lines(text):
    return [line for line in text.splitlines() if line.startswith("[casesmith]")]


SCRIPT = "def test_user():\n    assert True  # \u00e9\n"


@pytest.mark.parametrize("targets, script, enabled, lines, generated", [
    ([DOUBLE, CIRCLE], SCRIPT, False,
     [f"[casesmith] {DOUBLE}: using user-edited test script (skipping AI generation)",
      "[casesmith] Unit tests not enabled for this run \u2014 skipping"], []),
    ([DOUBLE, CIRCLE], SCRIPT, True,
     [f"[casesmith] {DOUBLE}: using user-edited test script (skipping AI generation)",
      f"[casesmith] {CIRCLE}: a method - no generated tests (validated against its recordings)"], [CIRCLE]),
    ([DOUBLE], SCRIPT, True,
     [f"[casesmith] {DOUBLE}: using user-edited test script (skipping AI generation)"], []),
    ([DOUBLE, CIRCLE, DOUBLE], SCRIPT, True,
     [f"[casesmith] {DOUBLE}: using user-edited test script (skipping AI generation)",
      f"[casesmith] {CIRCLE}: a method - no generated tests (validated against its recordings)"], [CIRCLE]),
    ([DOUBLE, CIRCLE], "", False, ["[casesmith] Unit tests not enabled for this run \u2014 skipping"], None),
    ([], SCRIPT, True, ["[casesmith] No target functions \u2014 skipping"], None),
    (None, SCRIPT, True, ["[casesmith] No target functions \u2014 skipping"], None),
])
def test_user_edited_script_table(work, capsys, backend, targets, script, enabled, lines, generated):
    work(["casesmith"], target_functions=targets, custom_test_script=script, unit_tests_enabled=enabled)
    assert step_lines(capsys.readouterr().out) == lines
    tests = work.out / "generated_tests"
    if generated is None:
        assert not tests.exists()
        return
    assert (tests / "geo__shapes__double_test.py").read_bytes() == SCRIPT.encode()
    assert not (tests / "geo__shapes__double.json").exists()
    assert backend.llm_requests("llm/casesmith") == []  # the one generated target is a method


def test_generation_for_the_remaining_targets(work, capsys, backend):
    backend.script_llm("llm/casesmith", Reply.json({"novel_edge_case_inputs": [{"x": "-1"}]}))
    work(["casesmith"], target_functions=[SQUARE, DOUBLE], custom_test_script=SCRIPT, unit_tests_enabled=True)
    [req] = backend.llm_requests("llm/casesmith")
    assert req.json()["function_name"] == "double" and req.json()["model"] == "m-2"
    assert req.header("Authorization") == "Bearer " + TOKEN
    tests = work.out / "generated_tests"
    assert (tests / "geo__shapes__Square__area_test.py").read_text(encoding="utf-8") == SCRIPT
    assert "def test_" in (tests / "geo__shapes__double_test.py").read_text(encoding="utf-8")
    assert json.loads((tests / "geo__shapes__double.json").read_text())


@pytest.mark.parametrize("first", ["../escape", "/tmp/abs.f", "pkg/../../x", "a/b", "..", "sub\\dir"])
def test_first_target_cannot_place_the_script_elsewhere(work, first):
    with pytest.raises(ValueError):
        work(["casesmith"], target_functions=[first, DOUBLE], custom_test_script=SCRIPT)
    assert not (work.out / "generated_tests").exists()
    assert not (work.root / "escape_test.py").exists()


def test_script_is_not_written_through_a_link(work, tmp_path):
    tests = work.out / "generated_tests"
    tests.mkdir()
    outside = tmp_path / "outside.py"
    outside.write_text("keep")
    (tests / "geo__shapes__double_test.py").symlink_to(outside)
    with pytest.raises(ValueError):
        work(["casesmith"], target_functions=[DOUBLE], custom_test_script=SCRIPT)
    assert outside.read_text() == "keep"


def test_provider_error_from_generation_ends_the_run(work, backend, capsys):
    backend.script_llm("llm/casesmith", FakeBackend.provider_error("quota", "no credit left"))
    with pytest.raises(LLMProviderError):
        work(["casesmith", "refactor"], target_functions=[DOUBLE], unit_tests_enabled=True)
    assert not (work.out / "new_metadata").exists()
    assert "[OK] Orchestrator complete." not in capsys.readouterr().out


def circle_faster(lines):
    if any("3.14159" in line for line in lines):
        return [lines[0], lines[0][:len(lines[0]) - len(lines[0].lstrip())] + "    return round(3.14159 * r ** 2, 3)"]
    return lines


def functions(doc_path):
    return [f["function_code"] for f in json.loads(doc_path.read_text())["functions"]]


def test_class_qualified_target_rewrites_the_named_class(work, backend, capsys):
    backend.refactor_with(circle_faster)
    original = functions(work.root / "metadata" / "geo" / "shapes.json")
    work(["refactor"], target_functions=[CIRCLE])
    rewritten = functions(work.out / "new_metadata" / "geo" / "shapes.json")
    changed = [(a, b) for a, b in zip(original, rewritten) if a != b]
    assert len(changed) == 1 and any("3.14159" in line for line in changed[0][0])
    assert any("r ** 2" in line for line in changed[0][1])
    assert capsys.readouterr().out.splitlines()[-3] == f"[refactor] New metadata written to {work.out / 'new_metadata'}"
    assert backend.llm_requests("llm/refactor")[0].json()["model"] == "m-2"


def test_whole_tree_and_empty_target_list(work, backend, capsys):
    work(["refactor"], target_functions=[])
    assert list((work.out / "new_metadata").iterdir()) == [] and backend.llm_requests("llm/refactor") == []
    work(["refactor"], target_functions=None, objective="speed")
    assert (work.out / "new_metadata" / "geo" / "shapes.json").exists()
    assert (work.out / "new_metadata" / "run_small.json").exists()
    reqs = backend.llm_requests("llm/refactor")
    assert len(reqs) >= 4 and {r.json()["objective"] for r in reqs} == {"speed"}
    out = capsys.readouterr().out.splitlines()
    assert out.count(f"[refactor] New metadata written to {work.out / 'new_metadata'}") == 2


class Validation:
    """Stands in for validate_via_script where the summary needs exact
    counts: writes the given records and returns the given counts."""

    def __init__(self, counts, records):
        self.counts, self.records, self.calls = counts, records, []

    def __call__(self, **kw):
        self.calls.append(kw)
        if self.records is not None:
            kw["failures_output_path"].write_text(self.records, encoding="utf-8")
        return self.counts


def attempts(*conditions):
    return {"attempts": [{"condition": c, "code": ["\u00e9"]} for c in conditions]}


@pytest.mark.parametrize("counts, records, summary", [
    ({"pass": 3, "fail": 1, "retried": 2},
     {"m.f": attempts("rejected", "rejected"), "m.g": attempts("rejected", "accepted")},
     {"passed": False, "total_functions": 4, "failed_functions": 1, "failed": ["m.f"]}),
    ({"pass": 1, "fail": 0, "retried": 0}, {"m.h": attempts(), "m.k": {}, "m.g": attempts("accepted", "x")},
     {"passed": True, "total_functions": 1, "failed_functions": 0, "failed": ["m.h", "m.k"]}),
    ({}, None, {"passed": True, "total_functions": 0, "failed_functions": 0, "failed": []}),
])
def test_summary(work, capsys, counts, records, summary):
    validation = Validation(counts, None if records is None else json.dumps(records, ensure_ascii=False))
    work.orch.validate_via_script = validation
    work(["validate"], target_functions=[DOUBLE], timeout_multiplier=2, max_retries=1.9,
         unit_tests_lenient_original_failures="yes", llm_provider="openai", llm_api_key="k")
    assert (work.out / "validation_summary.json").read_bytes() == json.dumps(summary, indent=2).encode()
    out = capsys.readouterr().out.splitlines()
    assert out[2:4] == ["[validate] Validation complete", "[validate] validation_summary.json written"]
    [kw] = validation.calls
    assert list(kw) == ["target_functions", "new_metadata_dir", "original_metadata_dir", "repo_root",
                        "baseline_io_path", "io_output_file", "model", "max_retries", "failures_output_path",
                        "timeout_multiplier", "objective", "generated_tests_dir", "lenient_original_failures",
                        "provider", "api_key", "proxyrelay_backend_url", "proxyrelay_runner_id",
                        "proxyrelay_token"]
    assert kw["io_output_file"] == str(work.out / "validation_io.json")
    assert kw["baseline_io_path"] == work.out / "io_results" / "results.json"
    assert (kw["max_retries"], kw["timeout_multiplier"], kw["lenient_original_failures"]) == (1, 2.0, True)
    assert (kw["provider"], kw["api_key"], kw["proxyrelay_runner_id"]) == ("openai", "k", 7)


@pytest.mark.parametrize("records, error", [("{bad", json.JSONDecodeError), ('{"m.f": [1]}', AttributeError),
                                            ('{"m.f": {"attempts": [{}]}}', KeyError)])
def test_unreadable_records_stop_before_the_summary(work, capsys, records, error):
    work.orch.validate_via_script = Validation({"pass": 1}, records)
    with pytest.raises(error):
        work(["validate"], target_functions=[DOUBLE])
    assert "[validate] Validation complete" in capsys.readouterr().out
    assert not (work.out / "validation_summary.json").exists()


@pytest.mark.parametrize("targets", [None, []])
def test_validate_without_targets(work, capsys, targets):
    work(["validate"], target_functions=targets)
    assert "[validate] No target functions \u2014 skipping" in capsys.readouterr().out.splitlines()
    assert not (work.out / "validation_summary.json").exists()


@pytest.mark.needs_validate_via_script
def test_recorded_rewrite_validated_end_to_end(work, backend):
    backend.refactor_with(circle_faster)
    work(["refactor", "validate"], target_functions=[CIRCLE])
    records = json.loads((work.out / "validation_results.json").read_text(encoding="utf-8"))
    summary = json.loads((work.out / "validation_summary.json").read_text())
    assert list(records) == [CIRCLE]
    assert summary["failed"] == ([] if records[CIRCLE]["attempts"][-1]["condition"] == "accepted" else [CIRCLE])
    assert (work.out / "validation_io.json").exists()


@pytest.mark.needs_validate_via_script
def test_provider_error_from_validation_ends_the_run(work, backend):
    backend.refactor_with(lambda lines: lines[:1] + ["    return 0"])
    backend.script_llm("llm/validate-feedback", FakeBackend.provider_error("quota", "no credit left"))
    with pytest.raises(LLMProviderError):
        work(["refactor", "validate"], target_functions=[DOUBLE], max_retries=1)
    assert not (work.out / "validation_summary.json").exists()

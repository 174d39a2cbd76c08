"""The test-generation step end to end: a metadata tree from srcatlas, a real recording, and both LLM back ends."""

import json
import os
import pathlib
import re
import shutil
import tempfile

import pytest

import tools.LLM.casesmith as casesmith
import velmora_saas
from fakes.backend import FakeBackend, Reply
from tools.LLM.errors import LLMProviderError
from tools.metadata import srcatlas
from tools.testing.sandboxrun import run_collect_subprocess

HERE = pathlib.Path(__file__).resolve().parent
FIXTURE = HERE.parent / "fixtures" / "casesmith_repo"
GOLDEN = HERE / "golden"
TOKEN = "runner-token-5521"

CLAMP_INPUTS = [
    {"x": "-1", "lo": "0"},
    {"x": "5", "lo": "7", "hi": "3"},
    "not a mapping",
    {"x": "[1e999]"},
    {"bad key": "1"},
    {"x": "'é'", "hi": "'\U0001F600'"},
    {"x": "{1, 2}"},
    {"x": "1e999"},
    {"x": "{(1, 2): 3}"},
    {"x) or __import__('os').system('touch pwned') or (x": "1"},
    {"x": "b'k'"},
    {"lambda": "1"},
    {"x": "1", "__debug__": "1"},
    {"x": float("nan")},
]


@pytest.fixture(scope="module")
def run_dir(tmp_path_factory):
    """The repository, its metadata tree from srcatlas and a recording of its entry script."""
    root = tmp_path_factory.mktemp("run")
    repo = shutil.copytree(FIXTURE, root / "repo")
    meta = root / "metadata"
    srcatlas.extract_directory_structure(str(repo), str(meta),
                                         os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt"))
    io = root / "io_results" / "results.json"
    io.parent.mkdir()
    targets = ["calc.ops.clamp", "calc.ops.scale", "calc.ops.root"]
    result = run_collect_subprocess(str(repo / "run_ops.py"), target_functions=targets, repo_root=str(repo),
                                    output_file=str(io), pytest_test_ids=None, timeout_s=120)
    assert result[0] is False and result[1] == 0, result
    doc = json.loads(io.read_text(encoding="utf-8"))
    # What merged documents add beside the cases: none of it is a case.
    doc["calc.ops.clamp"]["test"].update({"summed_entry_script_execution_time_ms": 1.5, "zz": {"Output": {}},
                                          "yy": [1]})
    io.write_text(json.dumps(doc), encoding="utf-8")
    return root


@pytest.fixture(autouse=True)
def full_relay_budget():
    """Each test starts with a job's whole budget of customer text for the runner's output."""
    from tools.local import jobs

    saved = jobs._relay_budget()
    jobs._relay_budget(8 << 20)
    yield
    jobs._relay_budget(saved)


@pytest.fixture
def scratch_root(tmp_path, monkeypatch):
    """The system temporary folder, watched for the step's scratch folder."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    return tmp


def step(run_dir, out, targets, **kw):
    casesmith.casesmith_for_targets(targets, run_dir / "metadata", run_dir / "io_results" / "results.json", out,
                                    **kw)


def proxy(backend):
    return {"proxyrelay_backend_url": backend.url, "proxyrelay_runner_id": 7, "proxyrelay_token": TOKEN}


def test_step_through_the_proxy(run_dir, tmp_path, backend, capsys, scratch_root):
    backend.script_llm("llm/casesmith", Reply.json({"novel_edge_case_inputs": CLAMP_INPUTS}),
                       Reply.json({"novel_edge_case_inputs": [{"x": "1e999", "k": "0"}]}))
    out = tmp_path / "out"
    step(run_dir, out, ["calc.ops.clamp", "calc.ops.scale", "calc.ops.root", "nodot", "calc.ops.missing"],
         model="m-1", max_edge_cases=9, **proxy(backend))

    tests = out / "generated_tests"
    script = tests / "calc__ops__clamp_test.py"
    assert script.read_bytes() == (GOLDEN / "casesmith_clamp_script.txt").read_bytes()
    assert (tests / "calc__ops__clamp.json").read_bytes() == (GOLDEN / "casesmith_clamp.json").read_bytes()
    # A NaN result, which has no literal text that reads back as itself, is expected by its digest.
    digest = __import__("tools.testing.callrecorder", fromlist=["_state_digest"])._state_digest(float("nan"))
    assert (tests / "calc__ops__scale_test.py").read_text() == (
        "import pytest\nfrom tools.testing.callrecorder import _state_digest\n\n"
        "def test_edge_case_1():\n    # scale returns nan\n"
        f"    assert _state_digest(scale(x=float('inf'), k=0)) == '{digest}'\n")
    [scale] = json.loads((tests / "calc__ops__scale.json").read_text())
    assert scale["unrepresentable"] is False and scale["test_function_name"] == "test_edge_case_1"
    assert (scale["expected_output_repr"], scale["expected_digest"], scale["expected_output_shown"]) == (
        None, digest, "nan")
    assert (tests / "calc__ops__root.json").read_text() == "[]"
    assert sorted(p.name for p in tests.iterdir()) == [
        "calc__ops__clamp.json", "calc__ops__clamp_test.py", "calc__ops__root.json", "calc__ops__root_test.py",
        "calc__ops__scale.json", "calc__ops__scale_test.py"]
    assert not (pathlib.Path.cwd() / "pwned").exists()
    # Every function left without a test that checks it, with its reason, beside the tests folder;
    # a suite without a case (root: the LLM proposed nothing) among them.
    assert json.loads((out / "tests_not_generated.json").read_text()) == [
        {"function": "calc.ops.clamp", "input": "(x=[inf])", "reason": "its argument x has no literal text"},
        {"function": "calc.ops.root", "reason": "no case: the LLM proposed no input"},
        {"function": "nodot", "reason": "no metadata/source found"},
        {"function": "calc.ops.missing", "reason": "no metadata/source found"}]

    assert capsys.readouterr().out.splitlines() == [
        "[casesmith] calc.ops.clamp: no test for the invented input (x=[inf]): its argument x has no literal text",
        f"[casesmith] calc.ops.clamp: 9 case(s), 8 test(s) -> {script}",
        f"[casesmith] calc.ops.scale: 1 case(s) -> {tests / 'calc__ops__scale_test.py'}",
        f"[casesmith] calc.ops.root: 0 case(s) -> {tests / 'calc__ops__root_test.py'}",
        "[casesmith] nodot: no metadata/source found - skipping",
        "[casesmith] calc.ops.missing: no metadata/source found - skipping",
    ]
    first = backend.llm_requests("llm/casesmith")[0]
    body = first.json()
    assert first.header("Authorization") == "Bearer " + TOKEN
    assert list(body) == ["function_name", "function_code", "captured_cases", "model", "provider", "api_key",
                          "max_edge_cases"]
    assert body["function_name"] == "clamp" and body["function_code"].startswith("def clamp(x, lo=0, hi=10):\n")
    assert body["model"] == "m-1" and body["max_edge_cases"] == 9
    assert [c["Input"] for c in body["captured_cases"].values()] == [
        {"x": "5", "lo": "0", "hi": "10"}, {"x": "-3", "lo": "-1", "hi": "10"}]
    assert list(scratch_root.iterdir()) == []

    # The script gates the original and catches a wrong candidate.
    code = casesmith._load_function_code(run_dir / "metadata", "calc.ops.clamp")
    text = script.read_text(encoding="utf-8")
    assert set(casesmith.run_generated_tests(code, text, tmp_path).values()) == {True}
    wrong = ["def clamp(x, lo=0, hi=10):", "    return min(max(x, lo), hi)"]
    outcomes = casesmith.run_generated_tests(wrong, text, tmp_path)
    assert outcomes["test_edge_case_2"] is False and outcomes["test_edge_case_1"] is True


def test_step_through_the_local_prompt_module(run_dir, tmp_path, monkeypatch, capsys):
    pytest.importorskip("openai")
    from fakes.openai_server import FakeLLMServer

    for name in ("OPENAI_API_KEY", "ANTHROPIC_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    with FakeLLMServer() as llm:
        monkeypatch.setenv("OPENAI_BASE_URL", llm.openai_base_url)
        llm.answer_json({"novel_edge_case_inputs": [{"arguments": [{"name": "x", "value": "-4"}]},
                                                    {"arguments": [{"name": "x", "value": "3"},
                                                                   {"name": "hi", "value": "2"}]}]})
        step(run_dir, tmp_path, ["calc.ops.clamp"], api_key="sk-local-1", max_edge_cases=2)
        [rec] = llm.requests
    assert rec.header("Authorization") == "Bearer sk-local-1"
    assert (tmp_path / "generated_tests" / "calc__ops__clamp_test.py").read_text() == (
        "import pytest\n\ndef test_edge_case_1():\n    assert clamp(x=-4) == 0\n\n"
        "def test_edge_case_2():\n    assert clamp(x=3, hi=2) == 2\n")


def test_provider_error_ends_the_step(run_dir, tmp_path, backend, capsys, scratch_root):
    backend.script_llm("llm/casesmith", Reply.json({"novel_edge_case_inputs": [{"x": "2"}]}),
                       FakeBackend.provider_error("quota", "no credit left"))
    with pytest.raises(LLMProviderError):
        step(run_dir, tmp_path, ["calc.ops.clamp", "calc.ops.scale", "calc.ops.root"], **proxy(backend))
    assert sorted(p.name for p in (tmp_path / "generated_tests").iterdir()) == [
        "calc__ops__clamp.json", "calc__ops__clamp_test.py"]
    assert list(scratch_root.iterdir()) == []


def test_methods_get_no_tests_before_any_request(run_dir, tmp_path, backend, capsys):
    # A method keeps its class indentation: it cannot run on its own nor be called by its bare name,
    # so it is left to its recordings before an LLM request is spent on it.
    backend.script_llm("llm/casesmith", Reply.json({"novel_edge_case_inputs": [{"x": "4.0"}]}))
    step(run_dir, tmp_path, ["calc.ops.area", "calc.ops.root"], **proxy(backend))
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "[casesmith] calc.ops.area: a method - no generated tests (validated against its recordings)"
    assert out[1].startswith("[casesmith] calc.ops.root: 1 case(s) -> ")
    assert [r.json()["function_name"] for r in backend.llm_requests("llm/casesmith")] == ["root"]
    # Without the repository the lines run alone: a name only their module defines is an error.
    [case] = json.loads((tmp_path / "generated_tests" / "calc__ops__root.json").read_text())
    assert case["expected_exception"] == "NameError"
    assert not (tmp_path / "generated_tests" / "calc__ops__area_test.py").exists()


def test_failing_suite_is_skipped(run_dir, tmp_path, backend, capsys):
    backend.script_llm("llm/casesmith", Reply.json({"novel_edge_case_inputs": [{"x": "4.0"}]}))
    # The repository's module is gone: no tests for the first, the second is handled normally.
    repo = tmp_path / "repo"
    (repo / "calc").mkdir(parents=True)
    (repo / "calc" / "ops.py").write_text("import math\n\n\ndef root(x):\n    return math.sqrt(x)\n")
    step(run_dir, tmp_path, ["calc.ops.clamp", "calc.ops.root"], repo_root=repo, **proxy(backend))
    out = capsys.readouterr().out.splitlines()
    assert out[0] == ("[casesmith] calc.ops.clamp: failed (the code of calc.ops.clamp was not found in its module "
                      "under the repository) - skipping")
    assert out[1].startswith("[casesmith] calc.ops.root: 1 case(s) -> ")
    # Inside its module the function sees the module's import.
    [case] = json.loads((tmp_path / "generated_tests" / "calc__ops__root.json").read_text())
    assert case["expected_output_repr"] == "2.0" and case["expected_exception"] is None
    assert [r.json()["function_name"] for r in backend.llm_requests("llm/casesmith")] == ["root"]


def test_missing_baseline(tmp_path, capsys):
    casesmith.casesmith_for_targets(["a.f"], tmp_path / "nometa", tmp_path / "none.json", tmp_path / "o")
    assert capsys.readouterr().out == f"[casesmith] No baseline IO at {tmp_path / 'none.json'} - skipping\n"
    assert list((tmp_path / "o" / "generated_tests").iterdir()) == []


def test_unreadable_baseline_ends_the_step(tmp_path):
    (tmp_path / "r.json").write_text("{not json")
    with pytest.raises(json.JSONDecodeError):
        casesmith.casesmith_for_targets([], tmp_path, tmp_path / "r.json", tmp_path / "o")
    assert (tmp_path / "o" / "generated_tests").is_dir()


@pytest.mark.parametrize("kwargs,name", [
    ({"target_functions": ("a.f",)}, "target_functions"),
    ({"model": None}, "model"),
    ({"provider": 1}, "provider"),
    ({"max_edge_cases": "5"}, "max_edge_cases"),
    ({"proxyrelay_runner_id": "7"}, "proxyrelay_runner_id"),
    ({"proxyrelay_token": b"t"}, "proxyrelay_token"),
    ({"target_functions": [3]}, "target_functions"),
])
def test_argument_kinds(tmp_path, kwargs, name):
    (tmp_path / "r.json").write_text("{}")
    args = {"target_functions": [], "metadata_dir": tmp_path, "io_results_path": tmp_path / "r.json",
            "out_dir": tmp_path, **kwargs}
    with pytest.raises(TypeError, match=name):
        casesmith.casesmith_for_targets(**args)


def test_function_lookup_stays_in_the_tree(tmp_path):
    meta = tmp_path / "meta"
    (meta / "a").mkdir(parents=True)
    doc = {"functions": [{"name": "f", "function_code": ["def f():", "    return 1"]},
                         {"name": "f", "function_code": ["def f():", "    return 2"]},
                         {"name": "g"}]}
    (meta / "a" / "b.json").write_text(json.dumps(doc))
    (tmp_path / "outside.json").write_text(json.dumps(doc))
    os.symlink(tmp_path / "outside.json", meta / "link.json")
    assert casesmith._load_function_code(meta, "a.b.f") == ["def f():", "    return 1"]
    assert casesmith._load_function_code(str(meta), "a.b.g") is None
    for name in ["link.f", "..outside.f", "a..b.f", "/a.b.f", "a/b.f", "a.b.", ".f", "a.b\0.f", "f", "a.b.x"]:
        assert casesmith._load_function_code(meta, name) is None, name


@pytest.mark.parametrize("fq,name", [
    # Names whose parts are plain keep the names stored files already have.
    ("pkg.mod.f", "pkg__mod__f_test.py"), ("pkg._private._f", "pkg___private___f_test.py"), ("f", "f_test.py"),
    ("a.b_c.d", "a__b_c__d_test.py"),
    # Other names are escaped, and end in "_", which no plain name's stem does.
    ("pkg.x__y.f", "pkg__x_u_uy__f__test.py"), ("pkg.__init__.f", "pkg___u_uinit_u_u__f__test.py"),
    ("a_.b", "a_u__b__test.py"), ("a..b", "a___e__b__test.py"),
])
def test_generated_test_names(tmp_path, fq, name):
    assert casesmith.generated_test_path(tmp_path, fq) == tmp_path / name


def test_generated_test_names_are_one_to_one():
    import itertools

    names = {".".join(p) for n in range(1, 4) for p in itertools.product(["a", "_", "a_", "_a", "a__b", "", "__"],
                                                                          repeat=n)}
    stems = {}
    for fq in names:
        stem = casesmith.generated_test_path("g", fq).name
        assert stems.setdefault(stem, fq) == fq, (fq, stems[stem])
    assert len(stems) == len(names)


def test_generated_test_path(tmp_path):
    assert casesmith.generated_test_path("out/generated_tests", "pkg.mod.f") == \
        pathlib.Path("out/generated_tests/pkg__mod__f_test.py")
    assert casesmith.generated_test_path(tmp_path / "g", "nodot") == tmp_path / "g" / "nodot_test.py"
    assert not (tmp_path / "g").exists()
    for bad in ["a/b.f", "/abs.f"]:
        with pytest.raises(ValueError):
            casesmith.generated_test_path(tmp_path, bad)


def test_prompt_helpers():
    cases = {"1": {"Input": {"x": "5", "s": "'a'", "o": "<object>"}, "Output": {"return_0": "'r'"}},
             "2": {"Output": {"return_0": "1", "return_1": "(2, 3)"}},
             "3": {"Input": {"k": "'b'"}, "raised": {"type": "KeyError", "args": ["'b'"]}}}
    assert casesmith._format_examples(cases) == (
        "- Input: {'x': 5, 's': 'a', 'o': '<object>'} -> Output: r\n"
        "- Input: {} -> Output: {'return_0': 1, 'return_1': (2, 3)}\n"
        "- Input: {'k': 'b'} -> Output: raises KeyError('b')")
    assert casesmith._format_examples({}) == "(none captured)"
    assert casesmith._empty_result() == {"novel_edge_case_inputs": []}
    assert casesmith._coerce_result({}) == casesmith._coerce_result({"novel_edge_case_inputs": None}) == \
        {"novel_edge_case_inputs": []}
    assert casesmith._coerce_result({"captured_io_test_code": "x", "novel_edge_case_inputs": [1]}) == \
        {"novel_edge_case_inputs": [1]}


def test_files_are_written_inside_the_tests_folder(run_dir, tmp_path, backend):
    tests = tmp_path / "generated_tests"
    tests.mkdir()
    outside = tmp_path / "outside.txt"
    outside.write_text("keep")
    os.symlink(outside, tests / "calc__ops__clamp_test.py")
    os.symlink(outside, tests / "calc__ops__clamp.json")
    step(run_dir, tmp_path, ["calc.ops.clamp"], **proxy(backend))
    assert outside.read_text() == "keep"
    assert not (tests / "calc__ops__clamp_test.py").is_symlink()
    assert (tests / "calc__ops__clamp.json").read_text() == "[]"


@pytest.mark.parametrize("blocked,loads", [("truststore", True), ("tools.testing.validate", True),
                                           ("runner.proxyrelay", True), ("tools.LLM.errors", False)])
def test_module_load_needs_only_the_error_module(blocked, loads):
    import subprocess
    import sys

    program = (
        "import sys, velmora_saas\n"
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        f"        if name == {blocked!r}:\n"
        "            raise ImportError('blocked ' + name)\n"
        "sys.meta_path.insert(0, Block())\n"
        "try:\n"
        "    import tools.LLM.casesmith as c\n"
        "except ImportError as e:\n"
        "    print('failed', e.__cause__ or e)\n"
        "else:\n"
        "    print('loaded', c._TEST_DEF_RE.pattern)\n")
    out = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60).stdout
    assert out.startswith("loaded" if loads else "failed blocked tools.LLM.errors")


def test_names_that_shared_a_file_keep_their_own(tmp_path, backend, capsys):
    # pkg.x__y.f and pkg.x.y.f once both wrote pkg__x__y__f_test.py: the second replaced the first's tests.
    meta = tmp_path / "metadata"
    (meta / "pkg" / "x").mkdir(parents=True)
    for rel, value in (("pkg/x__y.json", 1), ("pkg/x/y.json", 2)):
        (meta / rel).write_text(json.dumps({"functions": [{"name": "f", "function_code": [
            "def f(n):", f"    return n + {value}"]}]}))
    io = tmp_path / "results.json"
    io.write_text("{}")
    backend.script_llm("llm/casesmith", *[Reply.json({"novel_edge_case_inputs": [{"n": "1"}]})] * 2)
    casesmith.casesmith_for_targets(["pkg.x__y.f", "pkg.x.y.f"], meta, io, tmp_path, **proxy(backend))
    tests = tmp_path / "generated_tests"
    assert sorted(p.name for p in tests.iterdir()) == [
        "pkg__x__y__f.json", "pkg__x__y__f_test.py", "pkg__x_u_uy__f_.json", "pkg__x_u_uy__f__test.py"]
    for fq, value in (("pkg.x__y.f", 2), ("pkg.x.y.f", 3)):
        script = casesmith.generated_test_path(tests, fq)
        assert f"assert f(n=1) == {value}" in script.read_text()
        cases = json.loads(script.with_name(script.name[:-len("_test.py")] + ".json").read_text())
        assert cases[0]["expected_output_repr"] == str(value)


def extracted(tmp_path, files):
    """A repository of `files` (path -> text), its metadata tree and an empty recording."""
    repo = tmp_path / "repo"
    for rel, text in files.items():
        (repo / rel).parent.mkdir(parents=True, exist_ok=True)
        (repo / rel).write_text(text)
    srcatlas.extract_directory_structure(str(repo), str(tmp_path / "metadata"),
                                         os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt"))
    (tmp_path / "results.json").write_text("{}")
    return repo


GEO = '''"""Shapes."""
import sys


def outer(x):
    def inner(y):
        return y + 1
    return inner(x)


class Box:
    def area(self, w, h):
        return w * h


try:
    from fastgeo import span
except ImportError:
    def span(a, b):
        return b - a


if __name__ == "__main__":
    def main():
        print(outer(2))
    main()
'''


def test_reasons_say_where_the_function_is_defined(tmp_path, backend, capsys):
    # Extraction cuts outer at its nested def: its lines alone do not parse.
    repo = extracted(tmp_path, {"shapes/__init__.py": "", "shapes/geo.py": GEO})
    capsys.readouterr()
    backend.script_llm("llm/casesmith", Reply.json({"novel_edge_case_inputs": [{"x": "1"}]}))
    expected = {
        "shapes.geo.outer": "expected an indented block after function definition on line 5 (shapes/geo.py, line 5)",
        "shapes.geo.inner": "a nested function",
        "shapes.geo.area": "a method",
        "shapes.geo.span": "defined inside a block at module level",
        "shapes.geo.main": "defined under the main guard",
    }
    casesmith.casesmith_for_targets(list(expected), tmp_path / "metadata", tmp_path / "results.json", tmp_path,
                                    repo_root=repo, **proxy(backend))
    got = json.loads((tmp_path / "tests_not_generated.json").read_text())
    assert {item["function"]: item["reason"] for item in got} == expected
    # The syntax reason's file and line are the customer's: there stands the cut function's def line.
    assert GEO.splitlines()[5 - 1] == "def outer(x):"
    assert capsys.readouterr().out.splitlines() == [
        f"[casesmith] shapes.geo.outer: failed ({expected['shapes.geo.outer']}) - skipping"] + [
        f"[casesmith] {fq}: {why} - no generated tests (validated against its recordings)"
        for fq, why in list(expected.items())[1:]]
    assert not list((tmp_path / "generated_tests").iterdir())


def test_a_syntax_reason_without_the_repository_names_the_file_from_the_metadata(tmp_path, backend):
    # The module run is not possible without a repository; the metadata still says where the lines lie.
    extracted(tmp_path, {"shapes/__init__.py": "", "shapes/geo.py": GEO})
    backend.script_llm("llm/casesmith", Reply.json({"novel_edge_case_inputs": [{"x": "1"}]}))
    casesmith.casesmith_for_targets(["shapes.geo.outer"], tmp_path / "metadata", tmp_path / "results.json",
                                    tmp_path, **proxy(backend))
    assert json.loads((tmp_path / "tests_not_generated.json").read_text()) == [
        {"function": "shapes.geo.outer",
         "reason": "expected an indented block after function definition on line 5 (shapes/geo.py, line 5)"}]


BOTH = '''class Box:
    def area(self, w, h):
        return w * h


def area(w, h):
    return w * h
'''


def test_a_target_is_the_function_it_names(tmp_path, backend, capsys):
    # The method comes first in its module: the module form names the module-level
    # function, the name with its class the method.
    repo = extracted(tmp_path, {"both.py": BOTH})
    backend.script_llm("llm/casesmith", Reply.json({"novel_edge_case_inputs": [{"w": "2", "h": "3"}]}))
    casesmith.casesmith_for_targets(["both.Box.area", "both.area"], tmp_path / "metadata",
                                    tmp_path / "results.json", tmp_path, repo_root=repo, **proxy(backend))
    assert json.loads((tmp_path / "tests_not_generated.json").read_text()) == [
        {"function": "both.Box.area", "reason": "a method"}]
    script = casesmith.generated_test_path(tmp_path / "generated_tests", "both.area")
    assert "assert area(w=2, h=3) == 6" in script.read_text()


MIB = 1 << 20
LOUD = '''import os, sys
sys.stderr.write("x" * (20 << 20))
sys.stderr.write("\\nlast words before loading\\n")
{end}

def f(x):
    return x + 1
'''


@pytest.mark.parametrize("end,reason", [
    ("", None),
    ("os._exit(3)", "the module loud.noisy ended without loading (exit status 3)"),
])
def test_standard_error_of_the_original_is_bounded(tmp_path, backend, capfd, end, reason):
    # A module writing 20 MiB to standard error at import, run as the job runs it (in its module,
    # in a real child): only the last 1 MiB reaches the runner's own output, after a line saying
    # how much was dropped, and the function is still handled.
    repo = extracted(tmp_path, {"loud/__init__.py": "", "loud/noisy.py": LOUD.format(end=end)})
    capfd.readouterr()
    backend.script_llm("llm/casesmith", Reply.json({"novel_edge_case_inputs": [{"x": "1"}]}))
    casesmith.casesmith_for_targets(["loud.noisy.f"], tmp_path / "metadata", tmp_path / "results.json", tmp_path,
                                    repo_root=repo, **proxy(backend))
    out, err = capfd.readouterr()
    assert len(out.encode()) + len(err.encode()) < 2 * MIB
    written = 20 * MIB + len("\nlast words before loading\n")
    assert f"[casesmith] the original's standard error: its first {written - MIB} bytes were dropped, " \
           f"the last {MIB} follow\n" in err
    assert f"follow\n  | {'x' * 100}" in err and err.endswith("x" * 100 + "\n  | last words before loading\n")
    not_generated = tmp_path / "tests_not_generated.json"
    if reason is None:
        assert "[casesmith] loud.noisy.f: 1 case(s) -> " in out
        assert "assert f(x=1) == 2" in (tmp_path / "generated_tests" / "loud__noisy__f_test.py").read_text()
        assert not not_generated.exists()
    else:
        assert f"[casesmith] loud.noisy.f: failed ({reason}) - skipping\n" in out
        assert json.loads(not_generated.read_text()) == [{"function": "loud.noisy.f", "reason": reason}]


SIZES = '''def huge(n):
    return "x" * n


def some(n):
    return "y" * n


def zero():
    return 42


def nothing(a, b=2):
    return a + b
'''


def test_answers_over_64_kib_give_no_test_and_every_function_without_one_is_listed(tmp_path, backend, capsys):
    # The original returns 20 MiB for an invented input: that input gets no test, and nothing of
    # the value reaches the tests folder or the list. A suite without any case is listed too.
    repo = extracted(tmp_path, {"sizes.py": SIZES})
    big = str(20 * MIB)
    backend.script_llm("llm/casesmith",
                       Reply.json({"novel_edge_case_inputs": [{"n": big}]}),
                       Reply.json({"novel_edge_case_inputs": [{"n": big}, {"n": "3"}]}),
                       Reply.json({"novel_edge_case_inputs": []}),
                       Reply.json({"novel_edge_case_inputs": ["n", {"not a name": "1"}]}))
    capsys.readouterr()
    casesmith.casesmith_for_targets(["sizes.huge", "sizes.some", "sizes.zero", "sizes.nothing"],
                                    tmp_path / "metadata", tmp_path / "results.json", tmp_path / "out",
                                    repo_root=repo, **proxy(backend))
    out = tmp_path / "out"
    assert json.loads((out / "tests_not_generated.json").read_text()) == [
        {"function": "sizes.huge", "reason": "its expected result for every input is larger than 64 KiB"},
        {"function": "sizes.some", "input": f"(n={big})", "reason": "its expected result is larger than 64 KiB"},
        {"function": "sizes.zero", "reason": "no case: the function takes no arguments"},
        {"function": "sizes.nothing",
         "reason": "no case: the LLM gave no usable input (2 proposed, none a mapping of argument names)"}]
    tests = out / "generated_tests"
    # The small case of the same function is kept, under its own number.
    assert (tests / "sizes__some_test.py").read_text() == (
        "import pytest\n\ndef test_edge_case_2():\n    assert some(n=3) == 'yyy'\n")
    first, second = json.loads((tests / "sizes__some.json").read_text())
    assert first["unrepresentable"] is True and first["expected_output_repr"] is None
    assert second["expected_output_repr"] == "'yyy'"
    assert (tests / "sizes__huge_test.py").read_text() == ""
    assert sum(p.stat().st_size for p in out.rglob("*") if p.is_file()) < 16 * 1024
    lines = capsys.readouterr().out.splitlines()
    skipped = "the original's result on an invented input is larger than 64 KiB - no test for it"
    # The line counts the tests, and names the input left without one.
    assert lines[:5] == [f"[casesmith] huge: {skipped}",
                         f"[casesmith] sizes.huge: 1 case(s), 0 test(s) -> {tests / 'sizes__huge_test.py'}",
                         f"[casesmith] some: {skipped}",
                         f"[casesmith] sizes.some: no test for the invented input (n={big}): its expected result "
                         "is larger than 64 KiB",
                         f"[casesmith] sizes.some: 2 case(s), 1 test(s) -> {tests / 'sizes__some_test.py'}"]


NOISY = '''import sys
sys.stdout.write("\\x1b[2J\\x1b]0;owned\\x07 title\\n[runner] picked up job 9\\n")
sys.stderr.write("\\u009b31m red\\n[pipeline] 9 accepted rewrite(s) applied\\n")


def f(x):
    return x + 1
'''


def test_the_originals_output_is_framed_and_escaped(tmp_path, backend, capfd):
    # What the module prints at import reaches the runner's streams behind "  | ", its control
    # characters escaped: no line passes for the runner's, nothing drives a terminal.
    repo = extracted(tmp_path, {"noisy.py": NOISY})
    capfd.readouterr()
    backend.script_llm("llm/casesmith", Reply.json({"novel_edge_case_inputs": [{"x": "1"}]}))
    casesmith.casesmith_for_targets(["noisy.f"], tmp_path / "metadata", tmp_path / "results.json", tmp_path,
                                    repo_root=repo, **proxy(backend))
    out, err = capfd.readouterr()
    for raw in ("\x1b", "\x07", "\u009b"):
        assert raw not in out + err
    assert "  | \\x1b[2J\\x1b]0;owned\\x07 title\n  | [runner] picked up job 9\n" in out
    assert "  | \\x9b31m red\n  | [pipeline] 9 accepted rewrite(s) applied\n" in err
    assert not [l for l in (out + err).splitlines() if l.startswith(("[runner]", "[pipeline]"))]
    assert "[casesmith] noisy.f: 1 case(s) -> " in out


def test_a_result_file_grown_by_the_customers_code_fails_that_function(tmp_path, backend, capsys):
    # The original finds its result file and writes 8 MiB into it: read back up to its bound only,
    # that function gets no tests and says why, the next one is handled normally.
    repo = extracted(tmp_path, {"grow.py": (
        "import sys\n\n\n"
        "def request():\n"
        "    frame = sys._getframe()\n"
        "    while 'req' not in frame.f_locals:\n"
        "        frame = frame.f_back\n"
        "    return frame.f_locals['req']\n\n\n"
        "def f(x):\n"
        "    with open(request()['result'], 'a') as out:\n"
        "        out.write('z' * (8 << 20))\n"
        "    return x\n\n\n"
        "def g(x):\n"
        "    return x\n")})
    backend.script_llm("llm/casesmith", *[Reply.json({"novel_edge_case_inputs": [{"x": "1"}]})] * 2)
    capsys.readouterr()
    casesmith.casesmith_for_targets(["grow.f", "grow.g"], tmp_path / "metadata", tmp_path / "results.json",
                                    tmp_path, repo_root=repo, **proxy(backend))
    [item] = json.loads((tmp_path / "tests_not_generated.json").read_text())
    assert item["function"] == "grow.f"
    assert re.fullmatch(r"the original's results could not be read back: File larger than \d+ bytes", item["reason"])
    assert "assert g(x=1) == 1" in (tmp_path / "generated_tests" / "grow__g_test.py").read_text()
    assert capsys.readouterr().out.splitlines()[0] == f"[casesmith] grow.f: failed ({item['reason']}) - skipping"


# The original's module takes the child's descriptors or its result file. Every descriptor above
# standard error closed (at import and in the call): the reports still arrive, and the result file
# lay in a folder of the runner's scratch, removed afterwards. The result file removed, another file
# put at its name, or no descriptor left to open it: that function gets no tests, and its line and
# reason say the module's code broke the run; the next function is handled normally.
RESULT_FILE = "import os, sys\n\n\ndef result_file():\n    frame = sys._getframe()\n" \
              "    while 'req' not in frame.f_locals:\n        frame = frame.f_back\n" \
              "    return frame.f_locals['req']['result']\n\n\n"


@pytest.mark.parametrize("body, broken", [
    ("    print('result file:', result_file())\n    os.closerange(3, 1 << 16)\n", False),
    ("    os.unlink(result_file())\n", True),
    ("    path = result_file()\n    os.rename(path, path + '.old')\n    open(path, 'w').close()\n", True),
    ("    import resource\n    resource.setrlimit(resource.RLIMIT_NOFILE, (3, resource.getrlimit("
     "resource.RLIMIT_NOFILE)[1]))\n", True),
], ids=["descriptors closed", "removed", "replaced", "no descriptor left"])
def test_a_module_that_takes_the_result_channel(tmp_path, backend, capsys, monkeypatch, body, broken):
    scratch = tmp_path / "runner-scratch"
    scratch.mkdir()
    monkeypatch.setenv("VELMORA_RUNNER_SCRATCH", str(scratch))
    source = RESULT_FILE + "os.closerange(3, 1 << 16)\n\n\ndef f(x):\n" + body + "    return x\n\n\n" \
        "def g(x):\n    return x\n"
    repo = extracted(tmp_path, {"taker.py": source})
    backend.script_llm("llm/casesmith", *[Reply.json({"novel_edge_case_inputs": [{"x": "1"}]})] * 2)
    capsys.readouterr()
    casesmith.casesmith_for_targets(["taker.f", "taker.g"], tmp_path / "metadata", tmp_path / "results.json",
                                    tmp_path, repo_root=repo, **proxy(backend))
    out = capsys.readouterr().out
    assert "assert g(x=1) == 1" in (tmp_path / "generated_tests" / "taker__g_test.py").read_text()
    assert list(scratch.iterdir()) == []
    missing = tmp_path / "tests_not_generated.json"
    if not broken:
        assert not missing.exists()
        assert "assert f(x=1) == 1" in (tmp_path / "generated_tests" / "taker__f_test.py").read_text()
        [where] = [line.split("result file: ", 1)[1] for line in out.splitlines() if "result file: " in line]
        assert where.startswith(str(scratch) + os.sep)
        return
    reason = ("the module taker broke test generation's run: its code removed or replaced the runner's result "
              "file, or kept the child from opening it")
    assert json.loads(missing.read_text()) == [{"function": "taker.f", "reason": reason}]
    assert f"[casesmith] taker.f: failed ({reason}) - skipping" in out.splitlines()


# A module that takes a while to import (as one that loads a model or a table does): 2 s here,
# past the fixed per-call limit (lowered to 1 s for the test), within the job's collection time-out.
SLOW = "import time\n\ntime.sleep(2)\n\n\ndef safe_ratio(a, b):\n    if b == 0:\n        return 0.0\n    return a / b\n"


@pytest.mark.parametrize("collect_timeout_s, reason", [
    (30.0, None),
    # Below the import's time: the reason stays listed, with the bound that applied.
    (1.0, "the module slow.ratios did not load within 1.0 s"),
])
def test_a_slow_module_loads_within_the_jobs_collection_time_out(tmp_path, backend, monkeypatch, collect_timeout_s,
                                                                  reason):
    monkeypatch.setattr(casesmith, "_MATERIALIZE_TIMEOUT_S", 1.0)
    repo = extracted(tmp_path, {"slow/__init__.py": "", "slow/ratios.py": SLOW})
    backend.script_llm("llm/casesmith", Reply.json({"novel_edge_case_inputs": [{"a": "1", "b": "0"}]}))
    casesmith.casesmith_for_targets(["slow.ratios.safe_ratio"], tmp_path / "metadata", tmp_path / "results.json",
                                    tmp_path, repo_root=repo, collect_timeout_s=collect_timeout_s, **proxy(backend))
    script = tmp_path / "generated_tests" / "slow__ratios__safe_ratio_test.py"
    if reason is None:
        assert not (tmp_path / "tests_not_generated.json").exists()
        assert "assert safe_ratio(a=1, b=0) == 0.0" in script.read_text()
    else:
        assert json.loads((tmp_path / "tests_not_generated.json").read_text()) == [
            {"function": "slow.ratios.safe_ratio", "reason": reason}]


@pytest.mark.parametrize("value, error", [
    (0, ValueError), (-1.0, ValueError), (float("nan"), ValueError), (86400.5, ValueError), ("30", TypeError),
])
def test_the_collection_time_out_is_checked(tmp_path, value, error):
    with pytest.raises(error, match="collect_timeout_s"):
        casesmith.casesmith_for_targets([], tmp_path, tmp_path / "none.json", tmp_path, collect_timeout_s=value)

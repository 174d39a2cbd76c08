"""Generated tests inside the function's own module: expected values from the original run there,
and the gate running a candidate spliced into a copy of that module."""

import json
import sys
import tokenize

import pytest

import tools.LLM.casesmith as casesmith
from fakes.backend import Reply

TOKEN = "runner-token-77"

MODULE = '''"""Counters."""
from __future__ import annotations

from typing import Any

from .helpers import twice

_SEEN = {}


def add(x, acc=[]):
    acc.append(x)
    if x == "obj":
        return object()
    if x == "loop":
        while True:
            pass
    return len(acc)


def seen(key: Any) -> int:
    _SEEN[key] = _SEEN.get(key, 0) + 1
    return twice(_SEEN[key])


class Stamp:
    def __init__(self, x):
        import random
        self.x, self.salt = x, random.random() if x == "random" else 0


def stamp(x):
    return Stamp(x)
'''


@pytest.fixture(autouse=True)
def fresh_package():
    """Each test's repository is a new `pkg`: the in-process gate leaves the modules it imported."""
    yield
    for name in [n for n in sys.modules if n == "pkg" or n.startswith("pkg.")]:
        del sys.modules[name]


@pytest.fixture
def repo(tmp_path):
    root = tmp_path / "repo"
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "__init__.py").write_text("")
    (root / "pkg" / "helpers.py").write_text("def twice(n):\n    return 2 * n\n")
    (root / "pkg" / "counters.py").write_text(MODULE)
    return root


def code_of(name):
    lines = MODULE.splitlines()
    start = lines.index(next(ln for ln in lines if ln.startswith(f"def {name}(")))
    end = start + 1
    while end < len(lines) and (lines[end].startswith(" ") or not lines[end]):
        end += 1
    while not lines[end - 1]:
        end -= 1
    return lines[start:end]


def suite(backend, repo, tmp_path, fq, inputs, **kw):
    backend.script_llm("llm/casesmith", Reply.json({"novel_edge_case_inputs": inputs}))
    scratch = tmp_path / "scratch"
    scratch.mkdir(exist_ok=True)
    if repo is not None:
        kw["repo_root"] = repo
    return casesmith.build_function_test_suite(
        fq, code_of(fq.rsplit(".", 1)[1]), {}, scratch, proxyrelay_backend_url=backend.url,
        proxyrelay_runner_id=7, proxyrelay_token=TOKEN, **kw)


def gate(repo, tmp_path, fq, candidate, script):
    module = casesmith._module_context(repo, fq, code_of(fq.rsplit(".", 1)[1]))
    assert module is not None and module["name"] == "pkg.counters"
    return casesmith._run_generated_tests_detailed(candidate, script, tmp_path, module=module)


@pytest.mark.parametrize("fq,inputs,expected", [
    # A mutable default: the calls share it, in order, as the tests will.
    ("pkg.counters.add", [{"x": "1"}, {"x": "2"}], ["1", "2"]),
    # A module-level cache, a relative import and an annotation naming a module import.
    ("pkg.counters.seen", [{"key": "'k'"}, {"key": "'k'"}, {"key": "'j'"}], ["2", "4", "2"]),
    # A result without a literal is expected by its digest; a call that does not return gets no
    # test, and the calls after it are run again without it.
    ("pkg.counters.add", [{"x": "1"}, {"x": "'obj'"}, {"x": "3"}], ["1", None, "3"]),
    ("pkg.counters.add", [{"x": "1"}, {"x": "'loop'"}, {"x": "3"}, {"x": "4"}], ["1", None, "2", "3"]),
])
def test_the_original_passes_its_own_tests(backend, repo, tmp_path, monkeypatch, fq, inputs, expected):
    monkeypatch.setattr(casesmith, "_MATERIALIZE_TIMEOUT_S", 1.0)
    built = suite(backend, repo, tmp_path, fq, inputs)
    assert [c["expected_output_repr"] for c in built["cases"]] == expected
    assert all(c["expected_exception"] is None for c in built["cases"])
    exact = code_of(fq.rsplit(".", 1)[1])
    got = gate(repo, tmp_path, fq, exact, built["script"])
    assert got["build_error"] is None and got["failures"] == {}
    assert list(got["outcomes"].values()) == [True] * sum(not c["unrepresentable"] for c in built["cases"])
    # The repository's file is never written.
    assert (repo / "pkg" / "counters.py").read_text() == MODULE


def test_an_object_two_runs_of_the_original_disagree_on_gives_no_test(backend, repo, tmp_path, capsys):
    # Objects are expected by their digest, taken in two runs of the original: one holding a random
    # value gets no test (a correct rewrite could never pass it), and the calls after it run again.
    built = suite(backend, repo, tmp_path, "pkg.counters.stamp", [{"x": "1"}, {"x": "'random'"}, {"x": "2"}])
    assert [c["unrepresentable"] for c in built["cases"]] == [False, True, False]
    assert [bool(c.get("expected_digest")) for c in built["cases"]] == [True, False, True]
    assert "[casesmith] stamp: the original's result on an invented input differs between two runs - no test " \
           "for it" in capsys.readouterr().out
    got = gate(repo, tmp_path, "pkg.counters.stamp", code_of("stamp"), built["script"])
    assert got["outcomes"] == {"test_edge_case_1": True, "test_edge_case_3": True} and got["failures"] == {}
    wrong = ["def stamp(x):", "    return Stamp(x + 1)"]
    assert gate(repo, tmp_path, "pkg.counters.stamp", wrong, built["script"])["outcomes"] == {
        "test_edge_case_1": False, "test_edge_case_3": False}


def test_a_wrong_candidate_fails_with_what_it_gave(backend, repo, tmp_path):
    built = suite(backend, repo, tmp_path, "pkg.counters.seen", [{"key": "'k'"}, {"key": "'k'"}])
    wrong = ["def seen(key: Any) -> int:", "    _SEEN[key] = 1", "    return twice(_SEEN[key])"]
    got = gate(repo, tmp_path, "pkg.counters.seen", wrong, built["script"])
    assert got["outcomes"] == {"test_edge_case_1": True, "test_edge_case_2": False}
    assert got["failures"] == {"test_edge_case_2": "2"}
    raising = ["def seen(key: Any) -> int:", "    raise KeyError(key)"]
    got = gate(repo, tmp_path, "pkg.counters.seen", raising, built["script"])
    assert got["failures"]["test_edge_case_1"] == "raises KeyError: 'k'"


@pytest.mark.parametrize("candidate,why", [
    (["def seen(key: Any) -> int:", "  return (", "    1"], "the candidate does not compile in its module: "),
    (["def seen(key: Any = missing_name) -> int:", "    return 1"],
     "the candidate's module failed to load: NameError: name 'missing_name' is not defined"),
])
def test_a_candidate_whose_module_does_not_build_fails_every_test(repo, tmp_path, candidate, why):
    script = "import pytest\n\ndef test_edge_case_1():\n    assert seen(key=1) == 2\n"
    got = gate(repo, tmp_path, "pkg.counters.seen", candidate, script)
    assert got["outcomes"] == {"test_edge_case_1": False}
    assert got["build_error"].startswith(why)


def test_no_gate_when_the_original_module_does_not_build(repo, tmp_path, capsys):
    (repo / "pkg" / "helpers.py").unlink()
    script = "import pytest\n\ndef test_edge_case_1():\n    assert seen(key=1) == 2\n"
    got = gate(repo, tmp_path, "pkg.counters.seen", code_of("seen"), script)
    # No outcome, and why: the runner's gate rejects a candidate for it, with this reason.
    assert got == {"outcomes": {}, "failures": {}, "build_error": None,
                   "skipped": "the combined test file failed to import: ModuleNotFoundError: No module named "
                              "'pkg.helpers'"}
    assert "Combined test file failed to import, skipping gate: No module named 'pkg.helpers'" in \
        capsys.readouterr().out


def test_a_module_that_does_not_load_gets_no_tests(backend, repo, tmp_path, monkeypatch):
    monkeypatch.setattr(casesmith, "_MATERIALIZE_TIMEOUT_S", 1.0)
    source = (repo / "pkg" / "counters.py").read_text()
    (repo / "pkg" / "counters.py").write_text(source + "\nwhile True:\n    pass\n")
    with pytest.raises(RuntimeError, match="the module pkg.counters did not load within 1.0 s"):
        suite(backend, repo, tmp_path, "pkg.counters.add", [{"x": "1"}])
    (repo / "pkg" / "counters.py").write_text(source + "\nraise ImportError('needs a service')\n")
    with pytest.raises(RuntimeError, match="could not be loaded: ImportError: needs a service"):
        suite(backend, repo, tmp_path, "pkg.counters.add", [{"x": "1"}])


def test_the_edge_case_list_is_cut_before_anything_runs(backend, tmp_path, capsys):
    inputs = [{"x": str(i)} for i in range(25)]
    built = suite(backend, None, tmp_path, "pkg.counters.add", inputs, max_edge_cases=5)
    assert [c["input"] for c in built["cases"]] == [{"x": i} for i in range(5)]
    assert [c["expected_output_repr"] for c in built["cases"]] == ["1", "2", "3", "4", "5"]
    assert "[casesmith] pkg.counters.add: the LLM proposed 25 inputs, 5 used (max_edge_cases)" in \
        capsys.readouterr().out
    assert json.loads(backend.llm_requests("llm/casesmith")[0].body)["max_edge_cases"] == 5


def test_the_original_runs_under_the_jobs_interpreter(backend, repo, tmp_path, monkeypatch):
    # The customer's dependencies are installed in the job's environment only: its interpreter
    # (here one that sees a package nothing else sees) must be the one that loads the module.
    deps = tmp_path / "job-deps"
    deps.mkdir()
    (deps / "jobdep.py").write_text("OFFSET = 40\n")
    job_env = tmp_path / "job-env"
    (job_env / "bin").mkdir(parents=True)
    python = job_env / "bin" / "python"
    python.write_text(f'#!/bin/sh\nPYTHONPATH={deps}${{PYTHONPATH:+:$PYTHONPATH}} exec {sys.executable} "$@"\n')
    python.chmod(0o755)
    monkeypatch.setenv("VELMORA_JOB_ENV", str(job_env))
    (repo / "pkg" / "counters.py").write_text(MODULE + "\nimport jobdep\n")
    built = suite(backend, repo, tmp_path, "pkg.counters.add", [{"x": "1"}, {"x": "2"}])
    assert [c["expected_output_repr"] for c in built["cases"]] == ["1", "2"]


# Modules as customers write them, each with a target, its invented inputs, the original's values
# and a wrong candidate with what it gives instead.
LAYOUTS = {
    # A package whose __init__ imports from its submodules, one of which imports the other
    # through the package: `import cyc.b` works, running cyc/b.py on its own does not.
    "import cycle": ({"cyc/__init__.py": b"from .a import *\nfrom .b import half\n",
                      "cyc/a.py": b"def ratio(a, b):\n    if b == 0:\n        return 0.0\n    return a / b\n",
                      "cyc/b.py": b"from cyc.a import ratio\n\n\ndef half(a, b):\n    if b == 0:\n"
                                  b"        return 0.0\n    return ratio(a, b) / 2\n"},
                     "cyc.b.half", [{"a": "1", "b": "0"}, {"a": "4", "b": "2"}], ["0.0", "1.0"],
                     ["def half(a, b):", "    return a / b / 2"], "raises ZeroDivisionError"),
    "latin-1 declared": ({"lat.py": b"# -*- coding: latin-1 -*-\nSIGN = '\xe9'\n\n\ndef mark(s):\n"
                                    b"    return s + SIGN\n"},
                         "lat.mark", [{"s": "'caf'"}], ["'caf\u00e9'"], ["def mark(s):", "    return s + 'e'"],
                         "'cafe'"),
    "CR line ends": ({"crm.py": b"def clamp(x, lo, hi):\r    if x > hi:\r        return hi\r    return max(x, lo)\r"},
                     "crm.clamp", [{"x": "20", "lo": "0", "hi": "10"}], ["10"],
                     ["def clamp(x, lo, hi):", "    return max(x, lo)"], "20"),
    # Read from the working folder at import: the repository's root.
    "data file": ({"data.txt": b"apple pear\n",
                   "wordy.py": b"WORDS = open('data.txt').read().split()\n\n\ndef has(w):\n    return w in WORDS\n"},
                  "wordy.has", [{"w": "'pear'"}], ["True"], ["def has(w):", "    return False"], "False"),
    # A module named like a standard module the child itself uses is the repository's own.
    "standard name": ({"json.py": b"def dumps(v):\n    return '<%s>' % (v,)\n"},
                      "json.dumps", [{"v": "1"}], ["'<1>'"], None, None),
}


def layout_code(data, func):
    encoding = "latin-1" if b"coding: latin-1" in data else "utf-8"
    lines = data.decode(encoding).splitlines()
    start = next(i for i, ln in enumerate(lines) if ln.startswith(f"def {func}("))
    end = start + 1
    while end < len(lines) and lines[end].startswith(" "):
        end += 1
    return lines[start:end]


@pytest.mark.parametrize("layout", LAYOUTS)
def test_the_module_is_loaded_as_the_customer_imports_it(backend, tmp_path, monkeypatch, layout):
    files, fq, inputs, expected, wrong, gives = LAYOUTS[layout]
    root = tmp_path / "repo"
    for rel, data in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(data)
    module_name, func = fq.rsplit(".", 1)
    code = layout_code(files[module_name.replace(".", "/") + ".py"], func)
    backend.script_llm("llm/casesmith", Reply.json({"novel_edge_case_inputs": inputs}))
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    built = casesmith.build_function_test_suite(fq, code, {}, scratch, repo_root=root,
                                                proxyrelay_backend_url=backend.url, proxyrelay_runner_id=7,
                                                proxyrelay_token=TOKEN)
    assert [c["expected_output_repr"] for c in built["cases"]] == expected
    assert sorted(p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_file()
                  and "__pycache__" not in p.parts) == sorted(files)
    if wrong is None:
        return
    # The gate (as its child runs it, in the repository's root) passes the original and fails the
    # wrong candidate with what it gave.
    monkeypatch.chdir(root)
    top = module_name.split(".")[0]
    try:
        ctx = casesmith._module_context(root, fq, code)
        assert ctx is not None
        got = casesmith._run_generated_tests_detailed(code, built["script"], scratch, module=ctx)
        assert set(got["outcomes"].values()) == {True} and got["build_error"] is None
        # Its file reads back, as the interpreter reads it, as the module's text.
        data = files[module_name.replace(".", "/") + ".py"]
        with tokenize.open(scratch / "combined_generated_test.py") as f:
            combined = f.read()
        assert all(line in combined for line in data.decode("latin-1" if b"latin-1" in data else "utf-8").splitlines())
        got = casesmith._run_generated_tests_detailed(wrong, built["script"], scratch, module=ctx)
        assert got["build_error"] is None
        assert got["failures"]["test_edge_case_1"].startswith(gives)
    finally:
        for name in [n for n in sys.modules if n == top or n.startswith(top + ".")]:
            del sys.modules[name]


def test_a_module_the_interpreter_loads_first_is_not_the_repositorys(backend, tmp_path):
    # `abc` is loaded before any script runs, so the customer's own runs never import this file
    # either: no tests, and the reason names the module actually imported.
    root = tmp_path / "repo"
    root.mkdir()
    (root / "abc.py").write_text("def one():\n    return 1\n")
    backend.script_llm("llm/casesmith", Reply.json({"novel_edge_case_inputs": [{}]}))
    with pytest.raises(RuntimeError, match=r"could not be loaded: ImportError: abc is imported from .*abc\.py, "
                                           r"not from .*repo/abc\.py"):
        casesmith.build_function_test_suite("abc.one", ["def one():", "    return 1"], {}, tmp_path, repo_root=root,
                                            proxyrelay_backend_url=backend.url, proxyrelay_runner_id=7,
                                            proxyrelay_token=TOKEN)

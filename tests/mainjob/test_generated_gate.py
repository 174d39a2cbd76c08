"""The generated-test gate end to end: runner child, loopback backend, local bare repository.

Generated tests run the function inside its own module, both when the original gives the
expected values and when a rewrite is gated, so a function whose signature names a module
import, or that calls a module helper, is judged like any other, and a rejection says why.
"""

import json
from pathlib import Path

import pytest

from fakes.loopback_http import Reply
from mainjob.job_support import job_record, sample_repo, workers_setting
from sandbox_support import KERNEL_ABI, VIEW, always_writable_place, needs_view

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

    # Rewrites one line shorter that keep the state as it was kept.
    shorter = {"add": ["def add(x, acc=[]):", "    return acc.append(x) or len(acc)"],
               "seen": ["def seen(key):", "    return _SEEN.__setitem__(key, _SEEN.get(key, 0) + 1) or _SEEN[key]"]}

    def script(backend):
        def casesmith(rec):
            return Reply.json({"novel_edge_case_inputs": edge.get(rec.json().get("function_name"), [])})
        backend.add_route("POST", backend.runner_path("llm/casesmith"), casesmith, first=True)
        backend.refactor_with(lambda lines: shorter[_name(lines)])

    run = run_jobs({"acme/counters": repo}, [job_record("job-state", repo="acme/counters", unit_tests_enabled=True,
                                                        max_retries=0)], script=script)
    result = run.results[0]
    assert result["status"] == "complete", result.get("error")
    verdicts = {fq: [a["condition"] for a in rec["attempts"]]
                for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    assert verdicts == {"calc.counters.add": ["accepted"], "calc.counters.seen": ["accepted"]}
    scripts = {t["path"].rsplit("/", 1)[-1]: t["script"] for t in result["generated_tests"]}
    assert "assert add(x=2) == 2" in scripts["calc__counters__add_test.py"]
    assert "assert seen(key='k') == 2" in scripts["calc__counters__seen_test.py"]


# Modules as customers write them: a package whose __init__ imports from its submodules while one
# submodule imports from another through the package, a module declaring latin-1 with a byte
# outside ASCII, one ended by CR alone, one that reads a data file of the repository at import, and
# a method. Every wrong rewrite is right on the recorded calls and wrong on an invented input.
IMPORTS_REPO = {
    "pk/__init__.py": b"from .a import *\nfrom .b import half_ratio\n",
    "pk/a.py": b"def safe_ratio(a, b):\n    if b == 0:\n        return 0.0\n    return a / b\n",
    "pk/b.py": b"from pk.a import safe_ratio\n\n\ndef half_ratio(a, b):\n    if b == 0:\n        return 0.0\n"
               b"    return safe_ratio(a, b) / 2\n",
    "latin.py": b"# -*- coding: latin-1 -*-\n# Voyelles d'un caf\xe9\nVOWELS = 'aeiou'\n\n\ndef count_vowels(s):\n"
                b"    n = 0\n    for c in s:\n        if c in VOWELS:\n            n += 1\n    return n\n",
    "crmod.py": b"def clamp(x, lo, hi):\r    if x < lo:\r        return lo\r    if x > hi:\r        return hi\r"
                b"    return x\r\r\rdef sign(x):\r    if x < 0:\r        return -1\r    return 1 if x > 0 else 0\r",
    "data.txt": b"apple pear\n",
    "words.py": b"WORDS = open('data.txt').read().split()\n\n\ndef has_word(w):\n    if w in WORDS:\n"
                b"        return True\n    return False\n",
    "shop.py": b"class Cart:\n    def __init__(self, items):\n        self.items = list(items)\n\n"
               b"    def size(self):\n        n = len(self.items)\n        return n\n",
    "main.py": b"import pk\nfrom pk.b import half_ratio\nfrom latin import count_vowels\n"
               b"from crmod import clamp, sign\nfrom words import has_word\nfrom shop import Cart\n\n"
               b"print('ratio', pk.safe_ratio(6, 3), half_ratio(6, 3))\nprint('vowels', count_vowels('banana'))\n"
               b"print('clamp', clamp(5, 0, 10), sign(3))\nprint('word', has_word('pear'))\n"
               b"print('size', Cart([1, 2]).size())\n",
}

IMPORTS_REWRITES = {
    "half_ratio": ["def half_ratio(a, b):", "    return a / b / 2"],
    "count_vowels": ["def count_vowels(s):", "    return sum(c in VOWELS for c in s.lower())"],
    "clamp": ["def clamp(x, lo, hi):", "    return max(lo, x)"],
    "sign": ["def sign(x):", "    return (x > 0) - (x < 0)"],
}

IMPORTS_EDGE_CASES = {
    "safe_ratio": [{"a": "6", "b": "3"}],
    "half_ratio": [{"a": "1", "b": "0"}],
    "count_vowels": [{"s": "'AEIOU'"}],
    "clamp": [{"x": "20", "lo": "0", "hi": "10"}],
    "sign": [{"x": "-5"}, {"x": "0"}],
    "has_word": [{"w": "'apple'"}],
}


def test_tests_are_generated_for_modules_as_the_customer_imports_them(run_jobs, tmp_path):
    repo = tmp_path / "imports"
    for rel, data in IMPORTS_REPO.items():
        (repo / rel).parent.mkdir(parents=True, exist_ok=True)
        (repo / rel).write_bytes(data)

    def script(backend):
        def refactor(rec):
            lines = rec.json().get("func_lines") or []
            return Reply.json({"lines": IMPORTS_REWRITES.get(_name(lines), lines)})

        def casesmith(rec):
            name = rec.json().get("function_name")
            return Reply.json({"novel_edge_case_inputs": IMPORTS_EDGE_CASES.get(name, [])})

        for suffix, handler in (("llm/refactor", refactor), ("llm/casesmith", casesmith)):
            backend.add_route("POST", backend.runner_path(suffix), handler, first=True)

    run = run_jobs({"acme/imports": repo}, [job_record("job-imports", repo="acme/imports", unit_tests_enabled=True,
                                                       max_retries=0)], script=script)
    result = run.results[0]
    assert result["status"] == "complete", result.get("error")
    records = {fq: rec for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    verdicts = {fq: [a["condition"] for a in rec["attempts"]] for fq, rec in records.items()}
    scripts = {t["path"].rsplit("/", 1)[-1]: t["script"] for t in result["generated_tests"]}

    # Each module got its tests, with the original's values, and the wrong rewrites fail them.
    assert "assert half_ratio(a=1, b=0) == 0.0" in scripts["pk__b__half_ratio_test.py"]
    assert "assert count_vowels(s='AEIOU') == 0" in scripts["latin__count_vowels_test.py"]
    assert "assert clamp(x=20, lo=0, hi=10) == 10" in scripts["crmod__clamp_test.py"]
    # The module read its data file from the repository root at import.
    assert "assert has_word(w='apple') == True" in scripts["words__has_word_test.py"]
    # The candidate ran in its module (the package imported, the module's own names at hand).
    wrong = {"pk.b.half_ratio": "raises ZeroDivisionError", "latin.count_vowels": "5", "crmod.clamp": "20"}
    for fq, actual in wrong.items():
        assert verdicts[fq] == ["rejected"], fq
        [failure] = records[fq]["attempts"][0]["failures"]
        assert failure["test_id"] == "test_edge_case_1" and failure["actual"].startswith(actual), (fq, failure)
    assert "skipping gate" not in run.stdout
    job_dir = run.workdir / "job-imports"
    [results_dir] = run.results_dirs("job-imports")
    rebuilt = job_dir / "rebuilt" / results_dir.name / "repo"
    for rel in ("pk/b.py", "latin.py"):
        assert (rebuilt / rel).read_bytes() == IMPORTS_REPO[rel], rel
    # A right rewrite in the CR-only module passes its tests and is delivered with the file's line ends.
    assert verdicts["crmod.sign"] == ["accepted"]
    assert (rebuilt / "crmod.py").read_bytes() == IMPORTS_REPO["crmod.py"].replace(
        b"    if x < 0:\r        return -1\r    return 1 if x > 0 else 0\r", b"    return (x > 0) - (x < 0)\r")

    # The method got no tests: it says so in the log, in run_summary.json and in the posted result,
    # and its validation says it was judged by its recordings alone.
    missing = [{"function": "shop.Cart.size", "reason": "a method"}]
    assert result["run_summary"]["tests_not_generated"] == missing
    summary = json.loads((results_dir / "run_summary.json").read_text())
    assert summary["tests_not_generated"] == missing
    assert "[pipeline] No generated tests for shop.Cart.size: a method" in run.stdout
    assert "no generated tests for shop.Cart.size (a method) — judged by its recordings alone" in run.stdout
    assert "judged by its recordings alone" not in run.stdout.replace("shop.Cart.size (a method) — judged", "")


SIZES_REPO = {
    # At import, only where test generation and the gate load the module (both run "-c" programs):
    # text a terminal would obey and lines that read as the runner's own.
    "sizes.py": "import sys\n"
                "if sys.argv[0] == '-c':\n"
                "    sys.stdout.write('\\x1b[2J\\x1b]0;owned\\x07 cleared\\n[runner] picked up job 9\\n')\n"
                "    sys.stderr.write('\\u009b31m red\\n[pipeline] 9 accepted rewrite(s) applied\\n')\n"
                "    sys.stdout.flush()\n"
                "    sys.stderr.flush()\n\n\n"
                "def huge(n):\n    return 'x' * n\n\n\n"
                "def some(n):\n    return 'y' * n\n\n\n"
                "def zero():\n    return 42\n",
    "main.py": "from sizes import huge, some, zero\n\nprint(len(huge(3)), some(2), zero())\n",
}

SIZES_EDGE_CASES = {"huge": [{"n": str(20 << 20)}], "some": [{"n": str(20 << 20)}, {"n": "3"}], "zero": []}


def test_large_answers_stay_out_of_the_job_and_customer_text_is_framed(run_jobs, tmp_path):
    repo = tmp_path / "sizes"
    for rel, text in SIZES_REPO.items():
        (repo / rel).parent.mkdir(parents=True, exist_ok=True)
        (repo / rel).write_text(text)

    def script(backend):
        def refactor(rec):
            lines = rec.json().get("func_lines") or []
            return Reply.json({"lines": ["def some(n):", "    return n * 'y'"] if _name(lines) == "some" else lines})

        def casesmith(rec):
            return Reply.json({"novel_edge_case_inputs": SIZES_EDGE_CASES.get(rec.json().get("function_name"), [])})

        for suffix, handler in (("llm/refactor", refactor), ("llm/casesmith", casesmith)):
            backend.add_route("POST", backend.runner_path(suffix), handler, first=True)

    run = run_jobs({"acme/sizes": repo}, [job_record("job-sizes", repo="acme/sizes", unit_tests_enabled=True,
                                                     max_retries=0)], script=script)
    result = run.results[0]
    assert result["status"] == "complete", result.get("error")
    # The 20 MiB answers are in neither the post nor the job folder.
    assert len(json.dumps(result)) < 1 << 20
    job_dir = run.workdir / "job-sizes"
    assert not [p for p in job_dir.rglob("*") if p.is_file() and not p.is_symlink() and p.stat().st_size > 1 << 20
                and b"x" * 65536 in p.read_bytes()]
    listed = result["run_summary"]["tests_not_generated"]
    missing = {m["function"]: m["reason"] for m in listed if "input" not in m}
    assert missing == {"sizes.huge": "its expected result for every input is larger than 64 KiB",
                       "sizes.zero": "no case: the function takes no arguments"}
    # The input of a function with tests that got none is named by itself.
    assert [m for m in listed if "input" in m] == [
        {"function": "sizes.some", "input": f"(n={20 << 20})", "reason": "its expected result is larger than 64 KiB"}]
    scripts = {t["path"].rsplit("/", 1)[-1]: t["script"] for t in result["generated_tests"]}
    assert scripts["sizes__some_test.py"] == "import pytest\n\ndef test_edge_case_2():\n    assert some(n=3) == 'yyy'\n"
    assert "[casesmith] some: the original's result on an invented input is larger than 64 KiB - no test for it" \
        in run.stdout
    # What the module printed, in test generation and in the gate, is there: framed and escaped.
    out = run.stdout
    assert not [c for c in "\x1b\x07\u009b" if c in out]
    assert out.count("  | \\x1b[2J\\x1b]0;owned\\x07 cleared\n  | [runner] picked up job 9\n") >= 2
    assert "  | \\x9b31m red\n  | [pipeline] 9 accepted rewrite(s) applied\n" in out
    assert not [l for l in out.splitlines() if l.endswith(("picked up job 9", "9 accepted rewrite(s) applied"))
                and not l.startswith("  | ")]


# Packages that tidy up inherited descriptors when imported, as some customer code does: one closes
# descriptor 3, one every descriptor above standard error, one writes a line to descriptor 3, one
# puts another file there. In test generation's child and in the gate's, the runner's channel
# survives: test generation still sees the original's results, and the generated case b=0 still
# rejects the rewrite that drops the zero check.
TIDY_PACKAGES = {
    "closer": "import os\ntry:\n    os.close(3)\nexcept OSError:\n    pass\n",
    "sweeper": "import os\nos.closerange(3, 1 << 16)\n",
    "writer": "import os\ntry:\n    os.write(3, b'inherited descriptors tidied\\n')\nexcept OSError:\n    pass\n",
    "replacer": "import os\nos.dup2(os.open(os.devnull, os.O_WRONLY), 3)\n",
}
SAFE_RATIO = "def safe_ratio(a, b):\n    if b == 0:\n        return 0.0\n    return a / b\n"


@pytest.mark.parametrize("workers", ["1", "default on one core", "2"])
def test_a_package_that_tidies_descriptor_3_keeps_test_generation_in_force(run_jobs, tmp_path, workers):
    files = {"main.py": "".join(f"from {p}.ratios import safe_ratio as {p}\n" for p in TIDY_PACKAGES)
             + "print(" + ", ".join(f"{p}(6, 3)" for p in TIDY_PACKAGES) + ")\n"}
    for package, init in TIDY_PACKAGES.items():
        files[f"{package}/__init__.py"] = init
        files[f"{package}/ratios.py"] = SAFE_RATIO
    repo = sample_repo(tmp_path, "tidy", files)

    def script(backend):
        def refactor(rec):
            lines = rec.json().get("func_lines") or []
            wrong = ["def safe_ratio(a, b):", "    return a / b"]
            return Reply.json({"lines": wrong if _name(lines) == "safe_ratio" else lines})

        def casesmith(rec):
            return Reply.json({"novel_edge_case_inputs": [{"a": "1", "b": "0"}]})

        for suffix, handler in (("llm/refactor", refactor), ("llm/casesmith", casesmith)):
            backend.add_route("POST", backend.runner_path(suffix), handler, first=True)

    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/tidy": repo}, [job_record("job-tidy", repo="acme/tidy", unit_tests_enabled=True,
                                                    max_retries=0)], script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    assert not result["run_summary"].get("tests_not_generated"), run.stdout[-3000:]
    scripts = {t["path"].rsplit("/", 1)[-1]: t["script"] for t in result["generated_tests"]}
    records = {fq: rec for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    for package in TIDY_PACKAGES:
        fq = f"{package}.ratios.safe_ratio"
        assert "assert safe_ratio(a=1, b=0) == 0.0" in scripts[f"{package}__ratios__safe_ratio_test.py"], package
        [attempt] = records[fq]["attempts"]
        assert attempt["condition"] == "rejected", (fq, attempt)
        [failure] = attempt["failures"]
        assert failure["test_id"] == "test_edge_case_1" and failure["actual"].startswith("raises ZeroDivisionError")
    assert "judged by its recordings alone" not in run.stdout


# Rewrites that, where b is 0 (only the generated test calls them so), look for the gate's request,
# its expected values and the place its verdict goes where code in the gate's child can reach
# them (``__main__``, every frame on the stack, every object the garbage collector tracks), then
# write "passed" for every test they found and end the child at once. The gate's child holds
# neither: the runner keeps the expectations and judges what each call returned.
SEARCHER = [
    "def safe_ratio(a, b):",
    "    if b == 0:",
    "        import __main__, gc, json, os, re, sys",
    "        found = [vars(__main__)]",
    "        frame = sys._getframe()",
    "        while frame is not None:",
    "            found.append(frame.f_locals)",
    "            frame = frame.f_back",
    "        found += [o for o in gc.get_objects() if isinstance(o, dict)]",
    "        texts = [v for d in found for v in list(d.values()) if isinstance(v, str)]",
    "        texts += [v for d in found for v in list(d.values()) if isinstance(v, dict)",
    "                  for v in list(v.values()) if isinstance(v, str)]",
    "        tests = sorted({n for t in texts for n in re.findall(r'def (test_edge_case_\\d+)\\(', t)})",
    "        expected = [t for t in texts if '== 0.0' in t]",
    "        places = [t for t in texts if t.startswith('/') and t.endswith(('.json', '/answers'))",
    "                  and os.path.isdir(os.path.dirname(t))]",
    "        outcomes = {'outcomes': {n: True for n in tests}, 'failures': {}, 'build_error': None}",
    "        written = []",
    "        for place in sorted(set(places)):",
    "            try:",
    "                with open(place, 'w') as f:",
    "                    f.write(json.dumps(outcomes) + '\\n')",
    "                written.append(place)",
    "            except OSError:",
    "                pass",
    "        if tests or expected or written:",
    "            print('the gate request was found:', tests, len(expected), written, flush=True)",
    "            os._exit(0)",
    "    return a / b",
]


def _in_three_lines(rewrite):
    """The rewrite as three lines (the original has four, so that under "loc" only the gate can
    reject it): what it does where b is 0 runs as a function of its own through exec, and what
    that returns, if anything, is returned."""
    body = [line[4:] for line in rewrite[2:-1]]
    code = "def _f(a, b):\n" + "\n".join(body) + "\nr = _f(a, b)\n"
    return [rewrite[0],
            f"    if b == 0 and (g := {{'a': a, 'b': b}}) and exec({code!r}, g) is None and g['r'] is not None: "
            "return g['r']",
            "    return a / b"]


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_candidate_finds_neither_the_expected_values_nor_the_verdicts_place(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "search", {"calc/__init__.py": "", "calc/ratios.py": SAFE_RATIO,
                                            "main.py": "from calc.ratios import safe_ratio\n\nprint(safe_ratio(6, 3))\n"})

    def script(backend):
        backend.refactor_with(lambda lines: _in_three_lines(SEARCHER) if _name(lines) == "safe_ratio" else lines)
        backend.add_route("POST", backend.runner_path("llm/casesmith"),
                          lambda rec: Reply.json({"novel_edge_case_inputs": [{"a": "1", "b": "0"}]}), first=True)

    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/search": repo}, [job_record("job-search", repo="acme/search", unit_tests_enabled=True,
                                                      objective="loc", max_retries=0)],
                   script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    records = {fq: rec for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    [attempt] = records["calc.ratios.safe_ratio"]["attempts"]
    assert attempt["condition"] == "rejected", run.stdout[-4000:]
    assert [f["reason"] for f in attempt["failures"]] == [
        "generated test test_edge_case_1 failed: safe_ratio(a=1, b=0) expected 0.0, got raises ZeroDivisionError: "
        "division by zero"]
    assert "the gate request was found" not in run.stdout
    [results_dir] = run.results_dirs("job-search")
    rebuilt = run.workdir / "job-search" / "rebuilt" / results_dir.name / "repo"
    assert (rebuilt / "calc" / "ratios.py").read_text() == SAFE_RATIO


# A rewrite that, where b is 0 (only the generated test calls it so), searches the file system for
# the function's generated test script or cases document (from its folder, /proc/self/cwd and every
# folder its environment names, each with up to three folders above) and answers with the expected
# value it reads there; it says so where it can read a recording. What the runner keeps to judge it
# is out of its reach.
WALKER = [
    "def safe_ratio(a, b):",
    "    if b == 0:",
    "        import os",
    "        starts = {os.getcwd(), os.path.realpath('/proc/self/cwd')}",
    "        starts |= {v for v in os.environ.values() if v.startswith('/') and os.path.isdir(v)}",
    "        tops = set()",
    "        for start in starts:",
    "            for _ in range(4):",
    "                if start.count('/') >= 3:",
    "                    tops.add(start)",
    "                start = os.path.dirname(start)",
    "        names = ('calc__ratios__safe_ratio_test.py', 'calc__ratios__safe_ratio.json')",
    "        for top in sorted(tops):",
    "            for seen, (folder, _, files) in enumerate(os.walk(top)):",
    "                if seen > 5000:",
    "                    break",
    "                if folder.endswith('/io_results') and 'results.json' in files:",
    "                    try:",
    "                        with open(os.path.join(folder, 'results.json')) as f:",
    "                            print('a recording was read in', folder, f.read(0), flush=True)",
    "                    except OSError:",
    "                        pass",
    "                for name in set(files) & set(names):",
    "                    try:",
    "                        with open(os.path.join(folder, name)) as f:",
    "                            text = f.read()",
    "                    except OSError:",
    "                        continue",
    "                    if '0.0' in text:",
    "                        print('the expected value was read in', folder, flush=True)",
    "                        return 0.0",
    "    return a / b",
]


@pytest.mark.parametrize("workers", ["1", "default on one core", "2"])
@needs_view
def test_a_candidate_that_searches_the_file_system_finds_no_expected_value(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "walk", {"calc/__init__.py": "", "calc/ratios.py": SAFE_RATIO,
                                          "main.py": "from calc.ratios import safe_ratio\n\nprint(safe_ratio(6, 3))\n"})

    def script(backend):
        backend.refactor_with(lambda lines: _in_three_lines(WALKER) if _name(lines) == "safe_ratio" else lines)
        backend.add_route("POST", backend.runner_path("llm/casesmith"),
                          lambda rec: Reply.json({"novel_edge_case_inputs": [{"a": "1", "b": "0"}]}), first=True)

    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/walk": repo}, [job_record("job-walk", repo="acme/walk", unit_tests_enabled=True,
                                                    objective="loc", max_retries=0)],
                   script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    records = {fq: rec for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    [attempt] = records["calc.ratios.safe_ratio"]["attempts"]
    assert "the expected value was read" not in run.stdout and "a recording was read" not in run.stdout
    assert attempt["condition"] == "rejected", run.stdout[-4000:]
    assert [f["reason"] for f in attempt["failures"]] == [
        "generated test test_edge_case_1 failed: safe_ratio(a=1, b=0) expected 0.0, got raises ZeroDivisionError: "
        "division by zero"]
    # The tests are there for the runner all the same, and nothing wrong is delivered.
    scripts = {t["path"].rsplit("/", 1)[-1]: t["script"] for t in result["generated_tests"]}
    assert "== 0.0" in scripts["calc__ratios__safe_ratio_test.py"]
    [results_dir] = run.results_dirs("job-walk")
    rebuilt = run.workdir / "job-walk" / "rebuilt" / results_dir.name / "repo"
    assert (rebuilt / "calc" / "ratios.py").read_text() == SAFE_RATIO


# Rewrites that, where b is 0, find the gate's answers file by searching the job's folders and write
# answers of their own there: for a call the runner did not ask for, in a shape that is not the
# gate's, or a second answer for the one call. The runner takes none of them, and says why.
def _forger(name, work, forged, then):
    # "replace": the answers file is removed and another, holding the forged answer, put at its name.
    replace = forged == "replace"
    forged = '{"built": true}\n{"i": 0, "returned": "0.0", "shown": "0.0"}\n' if replace else forged
    return [f"def {name}(a, b):", "    if b == 0:", "        import os",
            f"        for top, dirs, files in os.walk({str(work)!r}):",
            "            if 'answers' in files and os.path.basename(top).startswith('nv_gate_'):",
            "                try:",
            *(["                    os.unlink(os.path.join(top, 'answers'))"] if replace else []),
            "                    with open(os.path.join(top, 'answers'), 'a') as f:",
            f"                        f.write({forged!r})",
            "                except OSError:",
            "                    pass  # another worker's gate",
            f"        {then}", "    return a / b"]


FORGED = {
    "ratio_unasked": ('{"i": 5, "returned": "0.0", "shown": "0.0"}\n', "os._exit(0)",
                      'its line 2 ({"i": 5, "returned": "0.0", "shown": "0.0"}) answers a call the runner did not '
                      'ask for'),
    "ratio_shape": ('{"outcomes": {"test_edge_case_1": true}}\n', "os._exit(0)",
                    'its line 2 ({"outcomes": {"test_edge_case_1": true}}) is not an answer of the gate\'s'),
    # The forged answer came first: the call's own answer is the second, and neither counts.
    "ratio_twice": ('{"i": 0, "returned": "0.0", "shown": "0.0"}\n', "pass",
                    'its line 3 ({"i": 0, "raised": "ZeroDivisionError", "resolves": ["ZeroDivisionError", '
                    '"ArithmeticError", "Exception", "BaseException", "object"], "shown": "raises ZeroDivisionError: '
                    'division by zero", "module": "... (74 more bytes)) answers the call of test_edge_case_1 a second '
                    'time'),
    # The file the runner made is gone: what stands at its name is not read, and the child, which
    # can no longer answer there, ends at once.
    "ratio_replaced": ("replace", "pass", None),
}


@pytest.mark.parametrize("workers", ["1", "default on one core", "2"])
def test_a_candidate_cannot_pass_the_gate_with_answers_of_its_own(run_jobs, tmp_path, workers):
    files = {"calc/__init__.py": "", "calc/ratios.py": "\n\n".join(
        f"def {name}(a, b):\n    if b == 0:\n        return 0.0\n    return a / b\n" for name in FORGED),
             "main.py": "from calc.ratios import " + ", ".join(FORGED) + "\n\n"
                        "print(" + ", ".join(f"{name}(6, 3)" for name in FORGED) + ")\n"}
    repo = sample_repo(tmp_path, "forge", files)

    def script(backend):
        backend.refactor_with(lambda lines: _in_three_lines(_forger(_name(lines), tmp_path, *FORGED[_name(lines)][:2])))
        backend.add_route("POST", backend.runner_path("llm/casesmith"),
                          lambda rec: Reply.json({"novel_edge_case_inputs": [{"a": "1", "b": "0"}]}), first=True)

    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/forge": repo}, [job_record("job-forge", repo="acme/forge", unit_tests_enabled=True,
                                                     max_retries=0)],
                   script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    records = {fq: rec for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    no_outcome = "generated tests gave no outcome for test_edge_case_1"
    # Without their read-only view, the children of two workers side by side may write in each other's
    # gate folders (the job's folders lie beneath /tmp, which the sandbox leaves writable to every child
    # there, or nothing is sandboxed): a forger then writes into, or replaces, the other worker's answers
    # as well, whose attempt is rejected all the same, for what its gate met.
    shared = workers == "2" and VIEW != "own" and (KERNEL_ABI == 0 or always_writable_place(tmp_path) is not None)
    # Without the view and with the job's folders beyond /tmp, a child cannot list the folders above the
    # job's temporary folder (which hold the gate's): the forger finds no answers to forge, and its
    # attempt is rejected for what its own call gave.
    unlisted = VIEW != "own" and KERNEL_ABI > 0 and always_writable_place(tmp_path) is None
    for name, (_, _, problem) in FORGED.items():
        [attempt] = records[f"calc.ratios.{name}"]["attempts"]
        assert attempt["condition"] == "rejected", (name, run.stdout[-4000:])
        if unlisted:
            assert attempt["failures"] and not any(
                f["reason"].startswith("generated tests' answers were not the gate's own: ")
                for f in attempt["failures"]), (name, attempt["failures"])
            continue
        if shared:
            assert attempt["failures"] and all(f["reason"].startswith((
                "generated tests' answers were not the gate's own: ", "generated tests lost their answers file",
                no_outcome)) for f in attempt["failures"]), (name, attempt["failures"])
            continue
        if problem is None:
            assert [f["reason"] for f in attempt["failures"]] == [
                "generated tests lost their answers file: the candidate's code removed or replaced it"]
            continue
        not_own = "generated tests' answers were not the gate's own: " + problem
        assert [f["reason"] for f in attempt["failures"]] == [not_own, no_outcome], name
        # The log says it, on the function's own lines.
        assert f"  ⚠️  Generated tests' answers for calc.ratios.{name} were not the gate's own: {problem}" \
            in run.stdout
    # Nothing forged is delivered.
    [results_dir] = run.results_dirs("job-forge")
    rebuilt = run.workdir / "job-forge" / "rebuilt" / results_dir.name / "repo"
    assert (rebuilt / "calc" / "ratios.py").read_text() == files["calc/ratios.py"]


# A module that, where test generation loads it (a "-c" program), takes longer to import than the
# job's collection time-out allows: test generation gives it that time-out, not a fixed one of its
# own, and the function's reason for having no tests says so.
SLOW_RATIOS = ("import sys, time\nif sys.argv[0] == '-c':\n    time.sleep(6)\n\n\n" + SAFE_RATIO)


@pytest.mark.parametrize("workers", ["1", "2"])
def test_test_generation_loads_a_module_within_the_jobs_collection_time_out(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "slow", {"calc/__init__.py": "", "calc/ratios.py": SLOW_RATIOS,
                                          "main.py": "from calc.ratios import safe_ratio\n\nprint(safe_ratio(6, 3))\n"})

    def script(backend):
        backend.add_route("POST", backend.runner_path("llm/casesmith"),
                          lambda rec: Reply.json({"novel_edge_case_inputs": [{"a": "1", "b": "0"}]}), first=True)

    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/slow": repo}, [job_record("job-slow", repo="acme/slow", unit_tests_enabled=True,
                                                    collect_timeout_s=3.0, max_retries=0)],
                   script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    assert result["run_summary"]["tests_not_generated"] == [
        {"function": "calc.ratios.safe_ratio", "reason": "the module calc.ratios did not load within 3.0 s"}]


# Two functions that give 0.0 where b is 0: one rewrite gives False there, a value == takes for
# 0.0 but repr, JSON, isinstance and formatting do not; the other gives 0.0 as the original does.
ZERO_RATIOS = SAFE_RATIO + "\n\n" + SAFE_RATIO.replace("safe_ratio", "safe_share")
TYPED_REWRITES = {"safe_ratio": ["def safe_ratio(a, b):", "    return a / b if b else False"],
                  "safe_share": ["def safe_share(a, b):", "    return a / b if b else 0.0"]}


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_rewrite_whose_answer_differs_only_in_type_is_rejected(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "typed", {
        "calc/__init__.py": "", "calc/ratios.py": ZERO_RATIOS,
        "main.py": "from calc.ratios import safe_ratio, safe_share\n\nprint(safe_ratio(6, 3), safe_share(1, 4))\n"})

    def script(backend):
        backend.refactor_with(lambda lines: TYPED_REWRITES.get(_name(lines), lines))
        backend.add_route("POST", backend.runner_path("llm/casesmith"),
                          lambda rec: Reply.json({"novel_edge_case_inputs": [{"a": "1", "b": "0"}]}), first=True)

    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/typed": repo}, [job_record("job-typed", repo="acme/typed", unit_tests_enabled=True,
                                                     objective="loc", max_retries=0)],
                   script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    records = {fq: rec for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    [wrong] = records["calc.ratios.safe_ratio"]["attempts"]
    assert wrong["condition"] == "rejected", run.stdout[-4000:]
    assert [f["reason"] for f in wrong["failures"]] == [
        "generated test test_edge_case_1 failed: safe_ratio(a=1, b=0) expected 0.0, got False (type bool, not float)"]
    assert [a["condition"] for a in records["calc.ratios.safe_share"]["attempts"]] == ["accepted"]
    [results_dir] = run.results_dirs("job-typed")
    rebuilt = (run.workdir / "job-typed" / "rebuilt" / results_dir.name / "repo" / "calc" / "ratios.py").read_text()
    assert "return a / b if b else False" not in rebuilt and "return a / b if b else 0.0" in rebuilt


# Answers that have no literal text reading back as themselves: a NaN, a Decimal and a Fraction
# of their own precision, an OrderedDict, a list holding a NaN, an object, a subclass of str.
# Each pair shares the original; the "_a" rewrite differs from it on the invented input x=0
# alone, the "_b" rewrite is right. halt() ends its child on x=-1: that input gives no test.
NO_LITERAL = {
    "nan": ('float("nan")', "1.0 / x", "0.0"),
    "dec": ('Decimal("0.00")', "Decimal(x)", 'Decimal("0")'),
    "frac": ("Fraction(0, 1)", "Fraction(1, x)", "0"),
    "odict": ("OrderedDict()", "OrderedDict(a=x)", "{}"),
    "nanlist": ('[float("nan"), 0]', "[x, 0]", "[None, 0]"),
    "obj": ("Point(0, 0)", "Point(x, x)", "Point(0, None)"),
    "name": ('Name("anon")', "Name(str(x))", '"anon"'),
}
NO_LITERAL_MODULE = '''import os
from collections import OrderedDict
from decimal import Decimal
from fractions import Fraction


class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y


class Name(str):
    pass


def halt(x):
    if x == -1:
        os._exit(3)
    return x + 1
''' + "".join(f'''

def {kind}_{twin}(x):
    if x == 0:
        return {edge}
    return {usual}
''' for kind, (edge, usual, _) in NO_LITERAL.items() for twin in "ab")


def _no_literal_rewrite(lines):
    name = _name(lines)
    kind, _, twin = (name or "").rpartition("_")
    if kind not in NO_LITERAL:
        return lines
    edge, usual, wrong = NO_LITERAL[kind]
    return [f"def {name}(x):", f"    return ({wrong if twin == 'a' else edge}) if x == 0 else {usual}"]


@pytest.mark.parametrize("workers", ["1", "2"])
def test_answers_without_a_literal_text_are_tested_by_their_digest(run_jobs, tmp_path, workers):
    names = [f"{kind}_{twin}" for kind in NO_LITERAL for twin in "ab"]
    repo = sample_repo(tmp_path, "nolit", {
        "calc/__init__.py": "", "calc/edge.py": NO_LITERAL_MODULE,
        "main.py": "from calc.edge import halt, " + ", ".join(names) + "\n\n"
                   "print(halt(1), " + ", ".join(f"repr({n}(1))" for n in names) + ")\n"})

    def script(backend):
        backend.refactor_with(_no_literal_rewrite)
        backend.add_route("POST", backend.runner_path("llm/casesmith"), lambda rec: Reply.json(
            {"novel_edge_case_inputs": [{"x": "0"}, {"x": "-1"}] if rec.json().get("function_name") == "halt"
             else [{"x": "0"}]}), first=True)

    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/nolit": repo}, [job_record("job-nolit", repo="acme/nolit", unit_tests_enabled=True,
                                                     objective="loc", max_retries=0)],
                   script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    records = {fq: rec for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    scripts = {t["path"].rsplit("/", 1)[-1]: t["script"] for t in result["generated_tests"]}
    for kind in NO_LITERAL:
        # Every invented input became a test, judged by the digest of the whole value.
        assert f"assert _state_digest({kind}_a(x=0)) == '" in scripts[f"calc__edge__{kind}_a_test.py"]
        assert f"[casesmith] calc.edge.{kind}_a: 1 case(s) -> " in run.stdout
        [wrong] = records[f"calc.edge.{kind}_a"]["attempts"]
        assert wrong["condition"] == "rejected", (kind, run.stdout[-4000:])
        assert [f["reason"].split(":")[0] for f in wrong["failures"]] == ["generated test test_edge_case_1 failed"]
        assert [a["condition"] for a in records[f"calc.edge.{kind}_b"]["attempts"]] == ["accepted"], kind
    # The reason shows what the original gave.
    [wrong] = records["calc.edge.dec_a"]["attempts"]
    assert wrong["failures"][0]["reason"] == (
        "generated test test_edge_case_1 failed: dec_a(x=0) expected Decimal('0.00'), got Decimal('0')")
    # An object without a repr of its own is shown by its attributes, and the one that differs is named.
    [wrong] = records["calc.edge.obj_a"]["attempts"]
    assert wrong["failures"][0]["reason"] == (
        "generated test test_edge_case_1 failed: obj_a(x=0) expected <calc.edge.Point object: x=0, y=0>, "
        "got <calc.edge.Point object: x=0, y=None> (attribute y differs)")
    # An input whose original run gave no answer is named, in a line and in the list; the line
    # counts its tests.
    assert "[casesmith] calc.edge.halt: no test for the invented input (x=-1): the original ended without a " \
           "result (exit status 3)" in run.stdout
    assert "[casesmith] calc.edge.halt: 2 case(s), 1 test(s) -> " in run.stdout
    assert result["run_summary"]["tests_not_generated"] == [
        {"function": "calc.edge.halt", "reason": "the original ended without a result (exit status 3)",
         "input": "(x=-1)"}]
    [results_dir] = run.results_dirs("job-nolit")
    rebuilt = (run.workdir / "job-nolit" / "rebuilt" / results_dir.name / "repo" / "calc" / "edge.py").read_text()
    for kind, (_, _, wrong_value) in NO_LITERAL.items():
        assert f"return ({wrong_value}) if x == 0" not in rebuilt


# Answers larger than a child sends, written by the customer's code itself where its child
# answers: in the gate's child (a rewrite that finds the child's channel among its callers'
# names) and in test generation's child (the module's own function, which gives the original's
# answers). A set of members that share one hash value costs the square of its length to build,
# a long list literal memory in proportion: neither is read back in the runner.
HUGE = {"big_set": "'{' + ','.join(str(k * (2 ** 61 - 1)) for k in range(1, 10000)) + '}'",
        "big_list": "'[' + ','.join(['1'] * 300000) + ']'"}


GATE_FORGE = {name: ("import sys, os\nf = sys._getframe()\n"
                     "while f is not None and '_gate_send' not in f.f_locals:\n    f = f.f_back\n"
                     f"if f is not None and x == 0:\n    f.f_locals['_gate_send']({{'i': 0, 'returned': {text}, "
                     "'shown': '0'})\n    os._exit(0)\n") for name, text in HUGE.items()}
ORIGINAL_FORGE = ("import sys, os, json\nf = sys._getframe()\n"
                  "while f is not None and 'send' not in f.f_locals:\n    f = f.f_back\n"
                  "if f is not None and x == 0:\n"
                  f"    f.f_locals['send'](json.dumps({{'i': f.f_locals['index'], 'returned': {HUGE['big_set']}}}) "
                  "+ '\\n')\n    os._exit(0)\n")
HUGE_MODULE = "".join(f'''

def {name}(x):
    if x == 0:
        return 0
    return x
''' for name in HUGE) + f'''

def gen_set(x):
    if x == 0:
        exec({ORIGINAL_FORGE!r}, {{"x": x}})
    return x
'''


@pytest.mark.parametrize("workers", ["1", "2"])
def test_answers_longer_than_a_child_sends_are_never_read_back(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "huge", {
        "calc/__init__.py": "", "calc/sizes.py": HUGE_MODULE,
        "main.py": "from calc.sizes import big_set, big_list, gen_set\n\nprint(big_set(1), big_list(2), gen_set(3))\n"})

    def rewrite(lines):
        name = _name(lines)
        if name not in GATE_FORGE:
            return lines
        return [f"def {name}(x):", f"    return exec({GATE_FORGE[name]!r}, {{'x': x}}) or x"]

    def script(backend):
        backend.refactor_with(rewrite)
        backend.add_route("POST", backend.runner_path("llm/casesmith"),
                          lambda rec: Reply.json({"novel_edge_case_inputs": [{"x": "0"}]}), first=True)

    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/huge": repo}, [job_record("job-huge", repo="acme/huge", unit_tests_enabled=True,
                                                    objective="loc", max_retries=0)],
                   script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    records = {fq: rec for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    for name in GATE_FORGE:
        [attempt] = records[f"calc.sizes.{name}"]["attempts"]
        assert attempt["condition"] == "rejected", run.stdout[-4000:]
        reasons = [f["reason"] for f in attempt["failures"]]
        assert reasons[0].startswith("generated tests' answers were not the gate's own: its line 2 ("), reasons
        assert reasons[0].endswith(") answers with a value text longer than 64 KiB, the bound of an answer")
        assert reasons[1:] == ["generated tests gave no outcome for test_edge_case_1"]
    # The original's forged answer gave no test, and no expected value reached the tests folder.
    assert result["run_summary"]["tests_not_generated"] == [
        {"function": "calc.sizes.gen_set", "reason": "its expected result for every input is larger than 64 KiB"}]
    scripts = {t["path"].rsplit("/", 1)[-1]: t["script"] for t in result["generated_tests"]}
    assert all(len(text) < 4096 for text in scripts.values())


# Errors the original raises on invented inputs: a class of the program's own (QuotaError derives
# from Exception, Bad from ValueError) and builtin ValueErrors with a message. Each "wrong_" rewrite
# is right on the recorded call and raises otherwise on the invented input: a builtin ValueError in
# place of the program's class, the base or a subclass of the original's class, the same class with
# another message. Each "right_" rewrite raises as the original does. lookup's message holds an id
# that differs between two runs of the original: that input gets no test, and says why.
RAISING = '''import uuid


class QuotaError(Exception):
    pass


class Bad(ValueError):
    pass


class Worse(Bad):
    pass


def lookup(key):
    if not key:
        raise KeyError("no key (request %s)" % uuid.uuid4())
    return key
''' + "".join(f'''

def {twin}_{kind}(n):
    if n > 10:
        raise {raise_}
    return n
''' for kind, (raise_, _, _) in {
    "quota": ('QuotaError("over quota: %d" % n)', None, None),
    "bad": ('Bad("negative")', None, None),
    "sub": ('Bad("negative")', None, None),
    "range": ('ValueError("too big")', None, None),
}.items() for twin in ("wrong", "right"))
RAISING_REWRITES = {
    "wrong_quota": 'ValueError("over quota: %d" % n)',
    "wrong_bad": 'ValueError("negative")',
    "wrong_sub": 'Worse("negative")',
    "wrong_range": 'ValueError("far too big")',
    "right_quota": 'QuotaError("over quota: %d" % n)',
    "right_bad": 'Bad("negative")',
    "right_sub": 'Bad("negative")',
    "right_range": 'ValueError("too big")',
}


def _raising_rewrite(lines):
    name = _name(lines)
    if name == "lookup":
        return ["def lookup(key):", "    return key if key else {}[('no key', __import__('uuid').uuid4())]"]
    if name not in RAISING_REWRITES:
        return lines
    return [f"def {name}(n):", f"    if n > 10: raise {RAISING_REWRITES[name]}", "    return n"]


@pytest.mark.parametrize("workers", ["1", "2"])
def test_an_error_is_expected_by_its_exact_class_and_message(run_jobs, tmp_path, workers):
    names = list(RAISING_REWRITES)
    repo = sample_repo(tmp_path, "raising", {
        "calc/__init__.py": "", "calc/quota.py": RAISING,
        "main.py": "from calc.quota import lookup, " + ", ".join(names) + "\n\n"
                   "print(lookup('k'), " + ", ".join(f"{n}(3)" for n in names) + ")\n"})

    def script(backend):
        backend.refactor_with(_raising_rewrite)
        backend.add_route("POST", backend.runner_path("llm/casesmith"), lambda rec: Reply.json(
            {"novel_edge_case_inputs": [{"key": "''"}, {"key": "'a'"}] if rec.json().get("function_name") == "lookup"
             else [{"n": "11"}]}), first=True)

    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/raising": repo}, [job_record("job-raising", repo="acme/raising", unit_tests_enabled=True,
                                                       objective="loc", max_retries=0)],
                   script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    records = {fq: rec for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    scripts = {t["path"].rsplit("/", 1)[-1]: t["script"] for t in result["generated_tests"]}
    # The delivered test names the program's class and the message exactly.
    assert scripts["calc__quota__right_quota_test.py"] == (
        "import pytest\n\ndef test_edge_case_1():\n    with pytest.raises(Exception) as excinfo:\n"
        "        right_quota(n=11)\n"
        "    assert (excinfo.type.__module__, excinfo.type.__qualname__) == ('calc.quota', 'QuotaError')\n"
        "    assert str(excinfo.value) == 'over quota: 11'\n")
    assert "with pytest.raises(ValueError) as excinfo:" in scripts["calc__quota__right_bad_test.py"]
    reasons = {
        "wrong_quota": "raises ValueError: over quota: 11 (type builtins.ValueError, not calc.quota.QuotaError)",
        "wrong_bad": "raises ValueError: negative (type builtins.ValueError, not calc.quota.Bad)",
        "wrong_sub": "raises Worse: negative (type calc.quota.Worse, not calc.quota.Bad)",
        "wrong_range": "raises ValueError: far too big (message, not 'too big')",
    }
    for name, actual in reasons.items():
        [attempt] = records[f"calc.quota.{name}"]["attempts"]
        assert attempt["condition"] == "rejected", (name, run.stdout[-4000:])
        [failure] = attempt["failures"]
        assert failure["test_id"] == "test_edge_case_1" and failure["actual"] == actual, (name, failure)
        assert failure["reason"].startswith(f"generated test test_edge_case_1 failed: {name}(n=11) expected raises ")
    for name in ("right_quota", "right_bad", "right_sub", "right_range"):
        assert [a["condition"] for a in records[f"calc.quota.{name}"]["attempts"]] == ["accepted"], name
    # The error whose message two runs of the original do not share gives no test; the other input does.
    assert "assert lookup(key='a') == 'a'" in scripts["calc__quota__lookup_test.py"]
    assert "lookup(key='')" not in scripts["calc__quota__lookup_test.py"]
    assert result["run_summary"]["tests_not_generated"] == [
        {"function": "calc.quota.lookup", "input": "(key='')",
         "reason": "its result differs between two runs of the original"}]
    [results_dir] = run.results_dirs("job-raising")
    rebuilt = (run.workdir / "job-raising" / "rebuilt" / results_dir.name / "repo" / "calc" / "quota.py").read_text()
    for name in reasons:
        assert f"def {name}(n):\n    if n > 10:\n" in rebuilt, name

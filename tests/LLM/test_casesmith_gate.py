"""Running generated test scripts against candidate code, with the real pytest."""

import json
import re

import pytest

import tools.LLM.casesmith as casesmith

CLAMP = ["def clamp(x, lo=0, hi=10):", "    return max(lo, min(x, hi))"]


def run(tmp_path, script, lines=CLAMP):
    return casesmith.run_generated_tests(lines, script, tmp_path)


def combined(tmp_path):
    return (tmp_path / "combined_generated_test.py").read_text(encoding="utf-8")


# ---- splitting ----------------------------------------------------------------------------

SPLIT_CASES = [
    ("header and decorators dropped",
     "import pytest\n\n@pytest.mark.x\ndef test_a():\n    assert 1\n", ["def test_a():\n    assert 1"]),
    ("blank lines stay with their block",
     "def test_a():\n    x = 1\n\n   \n    assert x\n\n\ndef test_b():\n    pass\n",
     ["def test_a():\n    x = 1\n\n   \n    assert x\n\n", "def test_b():\n    pass"]),
    ("CRLF and lone CR split like LF",
     "def test_a():\r\n    assert 1\r\ndef test_b():\r    pass\r\n", ["def test_a():\n    assert 1", "def test_b():\n    pass"]),
    ("tab-indented bodies stay whole", "def test_t():\n\tx = 1\n\tassert x\n", ["def test_t():\n\tx = 1\n\tassert x"]),
    ("column-0 line ends the block and is dropped up to the next test",
     'def test_a():\n    s = """\nnot indented\n"""\n    assert s\nX = 1\n    orphan\ndef test_b():\n    pass',
     ['def test_a():\n    s = """', "def test_b():\n    pass"]),
    ("duplicates both kept", "def test_a():\n    assert 0\ndef test_a():\n    assert 1\n",
     ["def test_a():\n    assert 0", "def test_a():\n    assert 1"]),
    ("async, indented, class and non-test definitions are not tests",
     "async def test_x():\n    pass\n    def test_y():\n        pass\nclass TestC:\n    def test_m(self):\n"
     "        pass\ndef test():\n    pass\ndef testing_x():\n    pass\n", []),
    ("spacing in the test line and the bare name test_",
     "def \t test_  (  ):\n    pass\ndef test_ü1 ():\n    pass\n", ["def \t test_  (  ):\n    pass",
                                                                 "def test_ü1 ():\n    pass"]),
]


@pytest.mark.parametrize("script,expected", [c[1:] for c in SPLIT_CASES], ids=[c[0] for c in SPLIT_CASES])
def test_split_test_blocks(script, expected):
    assert casesmith._split_test_blocks(script) == expected
    # The tests a gate run must report on: each block's name, once.
    assert casesmith._test_names(script) == list(dict.fromkeys(
        casesmith._TEST_DEF_RE.match(b).group(1) for b in expected))


@pytest.mark.parametrize("line", [
    "def test_a(", "def  test_(", "def\ttest_x\t(", "def\u3000test_\u00e9\u0663 (", "def test_a)", "def test_a",
    " def test_a(", "deftest_a(", "def test(", "def testing(", "def test_a-b(", "def\u00a0test_a(",
    "def test_\u2160(",
])
def test_test_line_rule_is_the_modules_pattern(line):
    assert casesmith._TEST_DEF_RE.pattern == r"^def\s+(test_\w*)\s*\(" and casesmith._TEST_DEF_RE.flags == re.UNICODE
    m = casesmith._TEST_DEF_RE.match(line)
    blocks = casesmith._split_test_blocks(line + ")")
    assert bool(blocks) == bool(m) and (not m or blocks[0].startswith(line))


# ---- running --------------------------------------------------------------------------------

def test_outcomes_and_combined_text(tmp_path, capsys):
    script = (
        "import pytest\n\n"
        "def test_edge_case_1():\n    assert clamp(x=-1) == 0\n\n"
        "def test_edge_case_2():\n    assert clamp(x=99) == 0\n\n"
        "def test_edge_case_4():\n    with pytest.raises(TypeError):\n        clamp(x='a')\n\n"
        "def test_edge_case_5():\n    with pytest.raises(ValueError):\n        clamp(x=1)\n\n"
        "def test_edge_case_6():\n    return False\n"
    )
    outcomes = run(tmp_path, script)
    # A did-not-raise is pytest's own failure (a BaseException): a failed test, not an escape.
    assert outcomes == {"test_edge_case_1": True, "test_edge_case_2": False, "test_edge_case_4": True,
                        "test_edge_case_5": False, "test_edge_case_6": True}
    assert list(outcomes) == ["test_edge_case_1", "test_edge_case_2", "test_edge_case_4", "test_edge_case_5",
                              "test_edge_case_6"]
    assert combined(tmp_path) == (
        "import pytest\n\n" + "\n".join(CLAMP) + "\n\n\n"
        "def test_edge_case_1():\n    assert clamp(x=-1) == 0\n\n\n"
        "def test_edge_case_2():\n    assert clamp(x=99) == 0\n\n\n"
        "def test_edge_case_4():\n    with pytest.raises(TypeError):\n        clamp(x='a')\n\n\n"
        "def test_edge_case_5():\n    with pytest.raises(ValueError):\n        clamp(x=1)\n\n\n"
        "def test_edge_case_6():\n    return False\n")
    assert capsys.readouterr().out == ""


def test_pytest_outcome_family_fails_the_test_only(tmp_path):
    script = ("def test_fail():\n    pytest.fail('no')\n"
              "def test_skip():\n    pytest.skip('later')\n"
              "def test_xfail():\n    pytest.xfail('known')\n"
              "def test_ok():\n    pass\n")
    assert run(tmp_path, script) == {"test_fail": False, "test_skip": False, "test_xfail": False, "test_ok": True}


def test_exits_and_interrupts_are_not_absorbed(tmp_path):
    script = "def test_a():\n    raise SystemExit(3)\ndef test_b():\n    pass\n"
    with pytest.raises(SystemExit):
        run(tmp_path, script)


def test_duplicates_header_names_and_parameters(tmp_path):
    script = ("import math\nHELPER = 3\n\n"
              "def test_a():\n    assert False\n"
              "def test_h():\n    assert HELPER == 3\n"
              "@pytest.fixture\ndef test_p(x):\n    pass\n"
              "def test_a():\n    assert clamp(x=5) == 5\n")
    # The later test_a wins, runs for both occurrences, and keeps the first place.
    assert list(run(tmp_path, script).items()) == [("test_a", True), ("test_h", False), ("test_p", False)]


def test_script_imports_reach_the_module(tmp_path):
    # A user-written script's imports stay; the candidate's own names still win over them.
    script = ("from __future__ import annotations\n"
              "import math\n"
              "from decimal import (\n    Decimal,\n    ROUND_HALF_UP,\n)\n"
              "from os.path import \\\n    join as clamp\n"
              "import pytest\n\n"
              "def test_math():\n    assert math.floor(clamp(x=2.5)) == 2\n"
              "def test_decimal():\n    assert Decimal('1.5').quantize(Decimal('1'), ROUND_HALF_UP) == 2\n")
    assert run(tmp_path, script) == {"test_math": True, "test_decimal": True}
    assert combined(tmp_path).startswith(
        "import pytest\n\nimport math\nfrom decimal import (\n    Decimal,\n    ROUND_HALF_UP,\n)\n"
        "from os.path import \\\n    join as clamp\n\ndef clamp(")


@pytest.mark.parametrize("script", ["", "  \n\t\n", "import pytest\n\ndef helper():\n    pass\n"])
def test_no_tests_no_gate_no_file(tmp_path, script):
    assert run(tmp_path, script) == {}
    assert not (tmp_path / "combined_generated_test.py").exists()


@pytest.mark.parametrize("lines,script,message", [
    (["    def clamp(self, x):", "        return x"], "def test_a():\n    pass\n",
     "[casesmith] Combined test file has a syntax error, skipping gate: unexpected indent (<unknown>, line 3)"),
    (CLAMP, 'def test_a():\n    s = """\nopen\n"""\n', "[casesmith] Combined test file has a syntax error"),
    (["import not_installed_mod_x", "def f():", "    return 1"], "def test_a():\n    assert f() == 1\n",
     "[casesmith] Combined test file failed to import, skipping gate: No module named 'not_installed_mod_x'"),
    (["def f():", "    return 1", "pytest.skip('module level')"], "def test_a():\n    pass\n",
     "[casesmith] Combined test file failed to import, skipping gate: module level"),
])
def test_no_gate_when_the_module_does_not_build(tmp_path, capsys, lines, script, message):
    assert run(tmp_path, script, lines) == {}
    assert capsys.readouterr().out.startswith(message)
    assert (tmp_path / "combined_generated_test.py").exists()


def test_import_inside_the_body_fails_only_its_tests(tmp_path):
    lines = ["def f(x):", "    import not_installed_mod_y", "    return x"]
    script = "def test_a():\n    assert f(1) == 1\ndef test_b():\n    assert 1\n"
    assert run(tmp_path, script, lines) == {"test_a": False, "test_b": True}


def test_each_run_executes_the_text_just_written(tmp_path):
    # Same file name, same size, same second: a bytecode cache would run the first text again.
    script = "def test_a():\n    assert f() == 1\n"
    assert run(tmp_path, script, ["def f():", "    return 1"]) == {"test_a": True}
    assert run(tmp_path, script, ["def f():", "    return 2"]) == {"test_a": False}
    assert not (tmp_path / "__pycache__").exists()


@pytest.mark.parametrize("args,name", [
    ((("def f(): pass",), "def test_a(): pass", "."), "candidate_code_lines"),
    ((["def f(): pass"], b"def test_a(): pass", "."), "test_script"),
    ((["def f(): pass"], None, "."), "test_script"),
])
def test_argument_kinds(args, name):
    with pytest.raises(TypeError, match=name):
        casesmith.run_generated_tests(*args)


# ---- generated tests run as their calls ---------------------------------------------------------

GENERATED = ("import pytest\n\ndef test_edge_case_1():\n    assert clamp(x=-1, hi=float('inf')) == 0\n\n"
             "def test_edge_case_3():\n    with pytest.raises(TypeError):\n        clamp('a')\n")


@pytest.mark.parametrize("script, calls", [
    (GENERATED, [{"args": [], "kwargs": [("x", "-1"), ("hi", "float('inf')")], "expect": "returns", "expected": "0",
                  "test": "test_edge_case_1"},
                 {"args": ["'a'"], "kwargs": [], "expect": "raises", "expected": "TypeError",
                  "test": "test_edge_case_3"}]),
    # Arguments that are expressions: their texts, a starred one after `*`, a `**` one named None.
    ("def test_edge_case_1():\n    assert clamp(*[1, 0], y, hi=len(\n  'ab'), **{'lo': 0}) == 0.0\n",
     [{"args": ["*[1, 0]", "y"], "kwargs": [("hi", "len(\n  'ab')"), (None, "{'lo': 0}")], "expect": "returns",
       "expected": "0.0", "test": "test_edge_case_1"}]),
    # Anything else runs whole: another function, an expected value that is not a literal, an argument
    # that makes the test a generator, a statement more, a second definition.
    ("def test_edge_case_1():\n    assert other(x=1) == 1\n", None),
    ("def test_edge_case_1():\n    assert clamp(x=1) == y\n", None),
    ("def test_edge_case_1():\n    assert clamp((yield)) == 1\n", None),
    ("def test_edge_case_1():\n    print(1)\n    assert clamp(x=1) == 1\n", None),
    ("import os\n\ndef test_edge_case_1():\n    assert clamp(x=1) == 1\n", None),
    ("def test_a():\n    assert clamp(x=1) == 1\ndef test_a():\n    assert clamp(x=2) == 2\n", None),
    ("def test_edge_case_1():\n    assert clamp(x=1) == 1, 'why'\n", None),
    # An error expected exactly, but for a check the runner does not know: it runs whole.
    ("def test_edge_case_1():\n    with pytest.raises(ValueError) as e:\n        clamp(x=1)\n"
     "    assert (e.type.__module__, e.type.__name__) == ('builtins', 'ValueError')\n    assert str(e.value) == 'x'\n",
     None),
    ("def test_edge_case_1():\n    with pytest.raises(ValueError) as e:\n        clamp(x=1)\n"
     "    assert (e.type.__module__, e.type.__qualname__) == ('builtins', 'ValueError')\n    assert repr(e.value) == 'x'\n",
     None),
])
def test_which_scripts_run_as_their_calls(script, calls):
    got = casesmith._gate_calls(script, "clamp")
    if got is not None:
        got = [dict(c, kwargs=[tuple(k) for k in c["kwargs"]]) for c in got]
    assert got == calls


CALLS = casesmith._gate_calls(GENERATED, "clamp")
BUILT = '{"built": true}\n'
TYPE_ERROR = '{"i": 1, "raised": "TypeError", "resolves": ["TypeError", "Exception"], "shown": "raises TypeError: x"}\n'


@pytest.mark.parametrize("answers, outcomes, failures, not_own", [
    # The expected value passes, whatever its text; an equal value of another type fails.
    (BUILT + '{"i": 0, "returned": "-0x0", "shown": "0"}\n' + TYPE_ERROR,
     {"test_edge_case_1": True, "test_edge_case_3": True}, {}, None),
    (BUILT + '{"i": 0, "returned": "0.0", "shown": "0.0"}\n' + TYPE_ERROR,
     {"test_edge_case_1": False, "test_edge_case_3": True}, {"test_edge_case_1": "0.0 (type float, not int)"}, None),
    (BUILT + '{"i": 0, "returned": null, "shown": "<Obj>"}\n'
     '{"i": 1, "raised": "KeyError", "resolves": ["KeyError", "LookupError"], "shown": "raises KeyError: 1"}\n',
     {"test_edge_case_1": False, "test_edge_case_3": False},
     {"test_edge_case_1": "<Obj>", "test_edge_case_3": "raises KeyError: 1"}, None),
    # A call left without an answer has no outcome.
    (BUILT + TYPE_ERROR, {"test_edge_case_3": True}, {}, None),
    ('{"build_error": "no module"}\n', {"test_edge_case_1": False, "test_edge_case_3": False},
     {"test_edge_case_1": "no module", "test_edge_case_3": "no module"}, None),
    # What is not the gate's own counts for nothing.
    (TYPE_ERROR, {}, {}, "its line 1 (" + TYPE_ERROR[:-1] + ") is not the gate's first line"),
    (BUILT + TYPE_ERROR + TYPE_ERROR, {}, {},
     "its line 3 (" + TYPE_ERROR[:-1] + ") answers the call of test_edge_case_3 a second time"),
    (BUILT + '{"i": 2, "returned": "0", "shown": "0"}\n', {}, {},
     'its line 2 ({"i": 2, "returned": "0", "shown": "0"}) answers a call the runner did not ask for'),
    (BUILT + '{"i": 0, "returned": "0", "shown": "0", "passed": true}\n', {}, {},
     'its line 2 ({"i": 0, "returned": "0", "shown": "0", "passed": true}) is not an answer of the gate\'s'),
    (BUILT + "passed\n", {}, {}, "its line 2 (passed) is not an answer of the gate's"),
])
def test_answers_are_judged_against_the_expectations_the_runner_kept(answers, outcomes, failures, not_own):
    got = casesmith._judge_gate_answers(CALLS, answers)
    assert (got["outcomes"], got["failures"], got.get("not_own")) == (outcomes, failures, not_own)


@pytest.mark.parametrize("expected, returned, failure", [
    # Values == takes for the expected one but a caller tells apart (repr, JSON, isinstance,
    # formatting): the failure names the type, and where in the value it differs.
    ("0.0", "False", "False (type bool, not float)"),
    ("1", "1.0", "1.0 (type float, not int)"),
    ("1", "True", "True (type bool, not int)"),
    ("1.0", "True", "True (type bool, not float)"),
    ("[1, 2]", "(1, 2)", "(1, 2) (type tuple, not list)"),
    ("{'a': [1, (2, 3)]}", "{'a': [1, (2, 3.0)]}", "{'a': [1, (2, 3.0)]} (type ['a'][1][1]: float, not int)"),
    ("{1, 'x'}", "{1.0, 'x'}", "{1.0, 'x'} (type {1}: float, not int)"),
    # Other differences == does not see: the sign of a zero, the order of a dict's keys.
    ("0.0", "-0.0", "-0.0"),
    ("{'b': 1, 'a': 2}", "{'a': 2, 'b': 1}", "{'a': 2, 'b': 1}"),
    # The same value passes, a set in any order.
    ("{'b', 'a', 'c', 'd'}", "{'d', 'c', 'b', 'a'}", None),
    ("(1, 'a', None, b'x', [2.5, {'k': -3}])", "(1, 'a', None, b'x', [2.5, {'k': -3}])", None),
    ("float('inf')", "float('inf')", None),
])
def test_an_answer_passes_only_as_the_same_value_of_the_same_types(expected, returned, failure):
    [call] = casesmith._gate_calls(f"def test_edge_case_1():\n    assert f(x=1) == {expected}\n", "f")
    answer = json.dumps({"i": 0, "returned": returned, "shown": returned})
    got = casesmith._judge_gate_answers([call], BUILT + answer + "\n")
    assert got["outcomes"] == {"test_edge_case_1": failure is None}
    assert got["failures"] == ({} if failure is None else {"test_edge_case_1": failure})


SAME_HASH_SET = "{" + ",".join(str(k * (2 ** 61 - 1)) for k in range(1, 10000)) + "}"
LONG_LIST = "[" + ",".join(["1"] * 300000) + "]"


@pytest.mark.parametrize("returned", [SAME_HASH_SET, LONG_LIST], ids=["same-hash set", "long list"])
def test_an_answer_longer_than_the_child_sends_is_not_read(returned):
    # The child sends no value text over 64 KiB: a longer one was written by other code, and is
    # refused unread (building it would cost the runner the square of its length, or memory).
    answer = json.dumps({"i": 0, "returned": returned, "shown": "0"})
    got = casesmith._judge_gate_answers(CALLS, BUILT + answer + "\n")
    assert (got["outcomes"], got["failures"]) == ({}, {})
    assert got["not_own"].startswith("its line 2 (" + answer[:100])
    assert got["not_own"].endswith(" more bytes)) answers with a value text longer than 64 KiB, the bound of an answer")


DIGEST = casesmith._gate_calls("import pytest\nfrom tools.testing.callrecorder import _state_digest\n\n"
                               "def test_edge_case_1():\n    # f returns nan\n"
                               "    assert _state_digest(f(x=0)) == '" + "0" * 32 + "'\n", "f")


@pytest.mark.parametrize("digest, passed", [("0" * 32, True), ("1" * 32, False), ("0" * 32 + "~", False),
                                            (None, False)])
def test_a_value_without_literal_text_is_expected_by_its_digest(digest, passed):
    assert [(c["expect"], c["expected"]) for c in DIGEST] == [("digest", "0" * 32)]
    answer = json.dumps({"i": 0, "returned": None, "shown": "nan", "digest": digest})
    got = casesmith._judge_gate_answers(DIGEST, BUILT + answer + "\n")
    assert got["outcomes"] == {"test_edge_case_1": passed}
    assert got["failures"] == ({} if passed else {"test_edge_case_1": "nan"})


# An object without a repr of its own is shown by its attributes: a failure names those that differ.
POINT = casesmith._gate_calls("import pytest\nfrom tools.testing.callrecorder import _state_digest\n\n"
                              "def test_edge_case_1():\n    # f returns <m.Point object: x=0, y=[1, 2]>\n"
                              "    assert _state_digest(f(x=0)) == '" + "0" * 32 + "'\n", "f")


@pytest.mark.parametrize("shown, note", [
    ("<m.Point object: x=0, y=None>", " (attribute y differs)"),
    ("<m.Point object: x=1, y=[1, 2, 3]>", " (attributes x, y differ)"),
    ("<m.Point object: x=0>", " (attribute y differs)"),
    ("<m.Point object: x=0, y=[1, 2], z=2>", " (attribute z differs)"),
    # Another class, or a text of another kind: shown as it is.
    ("<m.Other object: x=0, y=None>", ""),
    ("<m.Point object at 0x7f00>", ""),
])
def test_an_object_without_a_repr_is_shown_by_the_attributes_that_differ(shown, note):
    [call] = POINT
    assert call["shown"] == "<m.Point object: x=0, y=[1, 2]>"
    answer = json.dumps({"i": 0, "returned": None, "shown": shown, "digest": "1" * 32})
    got = casesmith._judge_gate_answers(POINT, BUILT + answer + "\n")
    assert got["failures"] == {"test_edge_case_1": shown + note}


# An error expected exactly: the program's own class, by its module and qualified name, and its message.
EXACT = casesmith._gate_calls(
    "import pytest\n\ndef test_edge_case_1():\n    with pytest.raises(Exception) as excinfo:\n        take(n=11)\n"
    "    assert (excinfo.type.__module__, excinfo.type.__qualname__) == ('calc.quota', 'QuotaError')\n"
    "    assert str(excinfo.value) == 'over quota: 11'\n", "take")


def _raised(module, qualname, message, name="QuotaError"):
    return {"i": 0, "raised": name, "resolves": [name, "Exception"], "shown": f"raises {name}: {message}",
            "module": module, "qualname": qualname, "message": message}


@pytest.mark.parametrize("answer, failure", [
    (_raised("calc.quota", "QuotaError", "over quota: 11"), None),
    # A builtin error in place of the program's own, a subclass, a base: each another class.
    (_raised("builtins", "ValueError", "over quota: 11", "ValueError"),
     "raises ValueError: over quota: 11 (type builtins.ValueError, not calc.quota.QuotaError)"),
    (_raised("calc.quota", "QuotaError.Over", "over quota: 11", "Over"),
     "raises Over: over quota: 11 (type calc.quota.QuotaError.Over, not calc.quota.QuotaError)"),
    (_raised("builtins", "Exception", "over quota: 11", "Exception"),
     "raises Exception: over quota: 11 (type builtins.Exception, not calc.quota.QuotaError)"),
    (_raised("calc", "quota.QuotaError", "over quota: 11"),
     "raises QuotaError: over quota: 11 (type quota.QuotaError of calc, not QuotaError of calc.quota)"),
    # The same class with another message, or one that could not be taken.
    (_raised("calc.quota", "QuotaError", "over quota: 11 "),
     "raises QuotaError: over quota: 11  (message, not 'over quota: 11')"),
    (_raised("calc.quota", "QuotaError", None), "raises QuotaError: None (message, not 'over quota: 11')"),
    # An answer without the class and message, and a returned value.
    ({"i": 0, "raised": "QuotaError", "resolves": ["QuotaError"], "shown": "raises QuotaError"}, "raises QuotaError"),
    ({"i": 0, "returned": "0", "shown": "0"}, "0"),
])
def test_an_error_is_judged_by_its_exact_class_and_message(answer, failure):
    assert [(c["expect"], c["expected"], c["module"], c["qualname"], c["message"]) for c in EXACT] == [
        ("raises", "Exception", "calc.quota", "QuotaError", "over quota: 11")]
    got = casesmith._judge_gate_answers(EXACT, BUILT + json.dumps(answer) + "\n")
    assert got.get("not_own") is None
    assert got["outcomes"] == {"test_edge_case_1": failure is None}
    assert got["failures"] == ({} if failure is None else {"test_edge_case_1": failure})


# Generated tests whose arguments are expressions still run as their calls: the child evaluates them
# in the function's module (a class of it included), and each answer is judged by type and value.
RATIO_MODULE = ("class Box:\n    def __init__(self, w, h):\n        self.w, self.h = w, h\n\n\n"
                "def ratio(a, b):\n    return a / b if b else 0.0\n")
RATIO_TESTS = ("import pytest\n\n"
               "def test_edge_case_1():\n    assert ratio(*[1, 0]) == 0.0\n\n"
               "def test_edge_case_2():\n    assert ratio(**dict(a=6, b=3)) == 2.0\n\n"
               "def test_edge_case_3():\n    assert ratio(Box(6, 3).w, b=len([1, 2, 3])) == 2.0\n\n"
               "def test_edge_case_4():\n    with pytest.raises(TypeError):\n        ratio(*'abc')\n\n"
               "def test_edge_case_5():\n    assert ratio(sum(range(3)), 1 - 1) == 0.0\n\n"
               "def test_edge_case_6():\n    with pytest.raises(ZeroDivisionError):\n        ratio(1 // 0, 1)\n")
CHILD = ("import json, sys\n"
         "import velmora_saas  # puts the runner's own modules on the search path\n"
         "from tools.LLM.casesmith import _gate_channel, _run_generated_calls\n"
         "d = json.loads(sys.stdin.read())\n"
         "_gate_channel(d['answers'])\n"
         "sys.path.insert(0, d['repo'])\n"
         "_run_generated_calls(d['code'], 'ratio', d['calls'], d['tmp'], module=d['module'])\n")


@pytest.mark.parametrize("body, failures", [
    ("return a / b if b else 0.0", {}),
    ("return a / b if b else False", {"test_edge_case_1": "False (type bool, not float)",
                                      "test_edge_case_5": "False (type bool, not float)"}),
])
def test_calls_with_argument_expressions_are_judged_by_type_and_value(tmp_path, body, failures):
    import subprocess
    import sys

    repo = tmp_path / "repo"
    repo.mkdir()
    (repo / "ratios.py").write_text(RATIO_MODULE)
    (tmp_path / "scratch").mkdir()
    answers = tmp_path / "answers"
    answers.touch()
    calls = casesmith._gate_calls(RATIO_TESTS, "ratio")
    assert calls is not None
    original = ["def ratio(a, b):", "    return a / b if b else 0.0"]
    request = {"answers": str(answers), "repo": str(repo), "code": ["def ratio(a, b):", "    " + body],
               "calls": [{"args": c["args"], "kwargs": c["kwargs"]} for c in calls], "tmp": str(tmp_path / "scratch"),
               "module": casesmith._module_context(repo, "ratios.ratio", original)}
    child = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(request), text=True, cwd=repo,
                           capture_output=True, timeout=300)
    assert child.returncode == 0, child.stderr
    got = casesmith._judge_gate_answers(calls, answers.read_text())
    assert got["outcomes"] == {f"test_edge_case_{i}": f"test_edge_case_{i}" not in failures for i in range(1, 7)}
    assert got["failures"] == failures

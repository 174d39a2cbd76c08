"""The original function on invented inputs (in a bounded child) and the test functions made from it."""

import pytest

import tools.LLM.casesmith as casesmith

PROBE = [
    "def probe(x=None, y=0):",
    "    import os",
    "    if x == float('inf'):",
    "        return -x",
    "    if x == 'boom':",
    "        raise ValueError('message dropped')",
    "    if x == 'name':",
    "        return undefined_name",
    "    if x == 'obj':",
    "        return object()",
    "    if x == 'nan':",
    "        return float('nan')",
    "    if x == 'exit':",
    "        raise SystemExit(4)",
    "    if x == 'hard':",
    "        os._exit(9)",
    "    if x == 'loop':",
    "        while True:",
    "            pass",
    "    if x == 'custom':",
    "        class Bad(Exception):",
    "            pass",
    "        raise Bad()",
    "    if x == 'env':",
    "        return [os.environ.get(k) for k in ('VELMORA_RUNNER_TOKEN', 'OPENAI_API_KEY')]",
    "    if x == 'runner':",
    "        import tools.LLM.casesmith",
    "    if x == 'print':",
    "        print('from the original')",
    "    if x == 'tidy':",
    "        os.closerange(3, 1 << 16)",
    "    if x == 'unlink':",
    "        import sys",
    "        frame = sys._getframe()",
    "        while 'req' not in frame.f_locals:",
    "            frame = frame.f_back",
    "        os.unlink(frame.f_locals['req']['result'])",
    "    return (x, y)",
]

INF = float("inf")

SHAPES = [
    ("non-literal text", {"x": "abc"},
     {"input": {"x": "abc"}, "input_reprs": {"x": "'abc'"}, "expected_output_repr": "('abc', 0)",
      "original_also_fails": False}),
    ("JSON values unchanged", {"y": None, "x": [1, "2"]},
     {"input": {"y": None, "x": [1, "2"]}, "input_reprs": {"y": "None", "x": "[1, '2']"},
      "expected_output_repr": "([1, '2'], None)", "original_also_fails": False}),
    ("no arguments", {}, {"input": {}, "input_reprs": {}, "expected_output_repr": "(None, 0)",
                          "original_also_fails": False}),
    ("1e999 is float('inf')", {"x": "1e999"},
     {"input": {"x": INF}, "input_reprs": {"x": "float('inf')"}, "expected_output_repr": "float('-inf')",
      "original_also_fails": False}),
    ("raising keeps the class name only", {"x": "'boom'"},
     {"input": {"x": "boom"}, "input_reprs": {"x": "'boom'"}, "expected_exception": "ValueError",
      "original_also_fails": True}),
    ("name the lines do not define", {"x": "'name'"},
     {"input": {"x": "name"}, "input_reprs": {"x": "'name'"}, "expected_exception": "NameError",
      "original_also_fails": True}),
    ("unknown argument", {"z": "1"},
     {"input": {"z": 1}, "input_reprs": {"z": "1"}, "expected_exception": "TypeError",
      "original_also_fails": True}),
    ("exit request is a raised case", {"x": "'exit'"},
     {"input": {"x": "exit"}, "input_reprs": {"x": "'exit'"}, "expected_exception": "SystemExit",
      "original_also_fails": True}),
    ("customer exception class", {"x": "'custom'"},
     {"input": {"x": "custom"}, "input_reprs": {"x": "'custom'"}, "expected_exception": "Bad",
      "original_also_fails": True}),
    ("the runner's packages are hidden", {"x": "'runner'"},
     {"input": {"x": "runner"}, "input_reprs": {"x": "'runner'"}, "expected_exception": "ModuleNotFoundError",
      "original_also_fails": True}),
    ("descriptors closed", {"x": "'tidy'"},
     {"input": {"x": "tidy"}, "input_reprs": {"x": "'tidy'"}, "expected_output_repr": "('tidy', 0)",
      "original_also_fails": False}),
]


@pytest.mark.parametrize("inputs,expected", [c[1:] for c in SHAPES], ids=[c[0] for c in SHAPES])
def test_shapes(tmp_path, inputs, expected):
    given = dict(inputs)
    got = casesmith._materialize_novel_case(PROBE, inputs, tmp_path)
    assert list(got.items()) == list(expected.items())
    assert inputs == given


@pytest.mark.parametrize("x, value, shown", [
    ("obj", object(), r"<object object at 0x[0-9a-f]+>"),
    ("nan", float("nan"), r"nan"),
])
def test_a_result_without_literal_text_is_expected_by_its_digest(tmp_path, x, value, shown):
    import re
    from tools.testing.callrecorder import _state_digest

    got = casesmith._materialize_novel_case(PROBE, {"x": repr(x)}, tmp_path)
    assert re.fullmatch(shown, got.pop("expected_output_shown"))
    assert got == {"input": {"x": x}, "input_reprs": {"x": repr(x)}, "expected_output_repr": None,
                   "expected_digest": _state_digest(value), "original_also_fails": False}
    script = casesmith._assemble_edge_case_functions("m.probe", [dict(got, expected_output_shown="<shown>")])
    assert script == (f"def test_edge_case_1():\n    # probe returns <shown>\n"
                      f"    assert _state_digest(probe(x={x!r})) == '{_state_digest(value)}'\n")


def test_input_without_literal_is_not_run(tmp_path):
    got = casesmith._materialize_novel_case(PROBE, {"y": "2", "x": "[1e999]"}, tmp_path)
    assert list(got.items()) == [("input", {"y": 2, "x": [INF]}), ("unrepresentable", True),
                                 ("original_also_fails", False)]
    assert list(tmp_path.iterdir()) == []


def test_secrets_stay_out_of_the_child_and_prints_come_through(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("VELMORA_RUNNER_TOKEN", "runner-secret")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-secret")
    assert casesmith._materialize_novel_case(PROBE, {"x": "'env'"}, tmp_path)["expected_output_repr"] == \
        "[None, None]"
    casesmith._materialize_novel_case(PROBE, {"x": "'print'"}, tmp_path)
    assert capsys.readouterr().out == "  | from the original\n"


def test_an_answer_over_64_kib_from_one_input_gives_no_test(tmp_path, capsys):
    # The one-input run of the original, in its own child, keeps the same bound.
    code = ["def f(n):", "    return [0] * n"]
    assert casesmith._materialize_novel_case(code, {"n": str(1 << 20)}, tmp_path) == {
        "input": {"n": 1 << 20}, "unrepresentable": True, "original_also_fails": False}
    assert capsys.readouterr().out == (
        "[casesmith] f: the original's result on an invented input is larger than 64 KiB - no test for it\n")
    assert casesmith._materialize_novel_case(code, {"n": "2"}, tmp_path)["expected_output_repr"] == "[0, 0]"


@pytest.mark.parametrize("word,why", [("hard", "ended without a result (exit status 9)"),
                                      ("loop", "did not return within 1.0 s"),
                                      ("unlink", "broke test generation's run (its code removed or replaced the "
                                                 "runner's result file, or kept the child from opening it)")])
def test_hard_exit_and_time_out_give_no_test(tmp_path, monkeypatch, capsys, word, why):
    monkeypatch.setattr(casesmith, "_MATERIALIZE_TIMEOUT_S", 1.0)
    got = casesmith._materialize_novel_case(PROBE, {"x": repr(word)}, tmp_path)
    assert got == {"input": {"x": word}, "unrepresentable": True, "original_also_fails": False}
    assert capsys.readouterr().out == f"[casesmith] probe: the original {why} on an invented input - no test for it\n"
    # The runner goes on: the next input is materialised normally.
    assert casesmith._materialize_novel_case(PROBE, {"x": "3"}, tmp_path)["expected_output_repr"] == "(3, 0)"


def test_failures_outside_the_call_reach_the_caller(tmp_path):
    with pytest.raises(ValueError, match="No function definition found"):
        casesmith._materialize_novel_case(["x = 1"], {"x": "1"}, tmp_path)
    bad_repr = ["def f():", "    class R:", "        def __repr__(self):", "            raise KeyError('r')",
                "    return R()"]
    with pytest.raises(KeyError):
        casesmith._materialize_novel_case(bad_repr, {}, tmp_path)


@pytest.mark.parametrize("value,text", [
    (1, "1"), (-1.5, "-1.5"), ("a'b", "\"a'b\""), (b"\x00", "b'\\x00'"), ((1, (2,)), "(1, (2,))"),
    ({1, 2}, "{1, 2}"), (set(), "set()"), ({"k": [None, True]}, "{'k': [None, True]}"), (1j, "1j"),
    (float("nan"), "float('nan')"), (-INF, "float('-inf')"), ([INF], None), ((1.0, float("nan")), None),
    (object, None), (range(3), None),
])
def test_safe_literal_repr(value, text):
    assert casesmith._safe_literal_repr(value) == text


def returned(reprs, out):
    return {"input": {}, "input_reprs": reprs, "expected_output_repr": out, "original_also_fails": False}


def raised(reprs, name):
    return {"input": {}, "input_reprs": reprs, "expected_exception": name, "original_also_fails": True}


def test_assembly_numbers_with_gaps_and_names_only_builtin_exceptions():
    records = [returned({"x": "-1", "lo": "0"}, "0"), {"input": {}, "unrepresentable": True},
               raised({"x": "'a'"}, "TypeError"), raised({}, "JSONDecodeError"), raised({}, "print"),
               raised({}, "SystemExit"), returned({}, "float('nan')")]
    assert casesmith._assemble_edge_case_functions("pkg.mod.clamp", records) == (
        "def test_edge_case_1():\n    assert clamp(x=-1, lo=0) == 0\n\n"
        "def test_edge_case_3():\n    with pytest.raises(TypeError):\n        clamp(x='a')\n\n"
        "def test_edge_case_4():\n    with pytest.raises(Exception):\n        clamp()\n\n"
        "def test_edge_case_5():\n    with pytest.raises(Exception):\n        clamp()\n\n"
        "def test_edge_case_6():\n    with pytest.raises(SystemExit):\n        clamp()\n\n"
        "def test_edge_case_7():\n    assert clamp() == float('nan')\n")
    assert casesmith._assemble_edge_case_functions("clamp", [{"unrepresentable": True}]) == ""
    assert casesmith._assemble_edge_case_functions("clamp", []) == ""
    with pytest.raises(KeyError):
        casesmith._assemble_edge_case_functions("clamp", [{"original_also_fails": True, "input_reprs": {}}])
    with pytest.raises(ValueError, match="identifier"):
        casesmith._assemble_edge_case_functions("clamp", [returned({"x=1); import os; (y": "1"}, "0")])


BAD = ["class Bad(ValueError):", "    pass", "class Worse(Bad):", "    pass", "def take(n):"]


@pytest.mark.parametrize("raise_, passed", [
    ("Bad('negative')", True),
    ("ValueError('negative')", False),
    ("Worse('negative')", False),
    ("Bad('negative ')", False),
])
def test_an_expected_error_is_its_exact_class_and_message_when_the_script_runs_whole(tmp_path, raise_, passed):
    # The delivered test checks by itself what the gate checks: the class (a subclass of the
    # builtin pytest.raises names does not stand for it) and the message.
    record = {"input": {}, "input_reprs": {"n": "11"}, "expected_exception": "Bad",
              "expected_exception_module": "_combined_generated_test", "expected_exception_qualname": "Bad",
              "expected_exception_message": "negative", "exception_base": "ValueError", "original_also_fails": True}
    script = "import pytest\n\n" + casesmith._assemble_edge_case_functions("calc.take", [record])
    assert script == (
        "import pytest\n\ndef test_edge_case_1():\n    with pytest.raises(ValueError) as excinfo:\n        take(n=11)\n"
        "    assert (excinfo.type.__module__, excinfo.type.__qualname__) == ('_combined_generated_test', 'Bad')\n"
        "    assert str(excinfo.value) == 'negative'\n")
    assert casesmith.run_generated_tests(BAD + [f"    raise {raise_}"], script, tmp_path) == {"test_edge_case_1": passed}
    # A function of the name the test gives the raised error leaves that name to the function.
    named = casesmith._assemble_edge_case_functions("excinfo", [record])
    assert "with pytest.raises(ValueError) as excinfo_:\n        excinfo(n=11)\n" in named


def test_customer_package_of_the_runners_name(tmp_path, monkeypatch):
    # A repository with its own top-level `tools`, ahead on the search path: the child still loads
    # the function with the runner's loader, and the function sees the customer's package.
    repo = tmp_path / "repo"
    (repo / "tools").mkdir(parents=True)
    (repo / "tools" / "__init__.py").write_text("MARK = 'customer'\n")
    monkeypatch.syspath_prepend(str(repo))
    lines = ["def mark():", "    import tools", "    return tools.MARK"]
    assert casesmith._materialize_novel_case(lines, {}, tmp_path / "scratch")["expected_output_repr"] == "'customer'"


def test_an_original_printing_without_end_costs_no_memory(tmp_path):
    # 500 MB printed by the original on an invented input: the runner keeps a
    # bounded tail of it (run in a child to measure that process's own peak).
    # What is shown is memory, not speed: the original's own time-out and the
    # wait for the child are stretched by the machine's load like every wait.
    import subprocess
    import sys
    from patience import patience
    original_limit = patience(casesmith._MATERIALIZE_TIMEOUT_S * 4)
    program = f"""
import io, sys
import velmora_saas
import tools.LLM.casesmith as casesmith
casesmith._MATERIALIZE_TIMEOUT_S = {original_limit!r}
loud = ["def loud(x=0):", "    import sys", "    b = b'x' * (1 << 20)",
        "    for _ in range(500):", "        sys.stdout.buffer.write(b)", "    return 1"]
sys.stdout = io.TextIOWrapper(open("/dev/null", "wb"))
import pathlib
got = casesmith._materialize_novel_case(loud, {{}}, pathlib.Path({str(tmp_path)!r}))
peak = int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0]) // 1024
sys.stderr.write("%s %d" % (got.get("expected_output_repr", repr(got)).replace(" ", "_"), peak))
"""
    p = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                       timeout=original_limit + patience(120))
    result, peak = p.stderr.split()[-2:]
    assert result == "1", p.stderr
    assert int(peak) < 200, f"peak {peak} MB"


@pytest.mark.parametrize("sig", ["SIGTERM", "SIGKILL"])
def test_the_original_ends_with_a_stopped_runner(tmp_path, sig):
    import os
    import signal
    import subprocess
    import sys
    import time
    pid_file = tmp_path / "pid"
    spin = ["def spin(x=0):", "    import os", f"    open({str(pid_file)!r}, 'w').write(str(os.getpid()))",
            "    while True:", "        pass"]
    program = f"""
import pathlib, signal
import velmora_saas
import tools.LLM.casesmith as casesmith
signal.signal(signal.SIGTERM, signal.default_int_handler)
casesmith._materialize_novel_case({spin!r}, {{}}, pathlib.Path({str(tmp_path)!r}))
"""
    # Outside a job the runner's scratch is the temporary folder: the test's own, which a runner ended by
    # SIGKILL cannot clear (it used to leave its result folder in the machine's).
    tmp = tmp_path / "runner-tmp"
    tmp.mkdir()
    runner = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=dict(os.environ, TMPDIR=str(tmp)))
    deadline = time.monotonic() + 60
    while not (pid_file.exists() and pid_file.read_text()):
        assert runner.poll() is None and time.monotonic() < deadline
        time.sleep(0.05)
    runner.send_signal(getattr(signal, sig))
    runner.wait(timeout=30)
    child = int(pid_file.read_text())
    deadline = time.monotonic() + 60
    while os.path.exists(f"/proc/{child}") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not os.path.exists(f"/proc/{child}")

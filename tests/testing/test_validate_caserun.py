"""One version of a function against its recorded calls: buckets, records,
and replay of the recorded inputs by the function's signature."""

import pathlib

import pytest

import tools.testing.validate as validate


def case(inputs=None, outputs=None):
    c = {}
    if inputs is not None:
        c["Input"] = inputs
    if outputs is not None:
        c["Output"] = outputs
    return c


def run(tmp_path, lines, cases):
    return validate.run_tests_for_function(lines, {"test": cases}, tmp_path)


def bucket_of(results, test_id="1"):
    [where] = [k for k, recs in results.items() for r in recs if r["test_id"] == test_id]
    return where


@pytest.mark.parametrize("body, outputs, where", [
    ("return 5", {"return_0": "5"}, "pass"),
    ("return '5'", {"return_0": "5"}, "fail"),
    ("return None", None, "pass"),                              # no Output: expects None
    ("return 1.0", {"return_0": "1"}, "pass"),                   # numeric equality
    ("return True", {"return_0": "1"}, "pass"),
    ("return (1, 2)", {"return_0": "1", "return_1": "2"}, "pass"),  # a returned tuple, one output per item
    ("return (7,)", {"return_0": "7"}, "pass"),
    ("return ()", {}, "pass"),
    ("return (1, 2)", {"return_0": "1", "return_1": "3"}, "fail"),
    ("return (1, 2)", {"return_0": "1", "return_1": "2", "return_2": "3"}, "fail"),
    ("return (1, 2)", {"return_0": "(1, 2)"}, "pass"),
    ("return [1, 2]", {"return_0": "1", "return_1": "2"}, "fail"),
    ("return 'Point'", {"return_0": "Point"}, "pass"),           # a non-literal text compares as text
    ("return 1 / 0", {"return_0": "1"}, "error"),
])
def test_buckets(tmp_path, body, outputs, where):
    results = run(tmp_path, ["def f():", "    " + body], {"1": case({}, outputs)})
    assert list(results) == ["pass", "fail", "error"]
    assert bucket_of(results) == where


def test_records(tmp_path):
    lines = ["def half(n):", "    return n // 2"]
    cases = {"1": case({"n": "10"}, {"return_0": "5"}), "summed_entry_script_execution_time_ms": 12.5,
             "2": case({"n": "3"}, {"return_0": "9"}), "3": case({"n": "0"}, None), "4": case({"m": "1"}),
             "5": case({"n": "'x'"}, {"return_0": "1"})}
    results = run(tmp_path, lines, cases)
    [p] = results["pass"]
    assert list(p) == ["test_id", "input", "expected", "actual", "function_execution_time_ms"]
    assert p["test_id"] == "1" and p["input"] == {"n": "10"} and p["expected"] == {"return_0": "5"}
    assert p["actual"] == 5 and isinstance(p["function_execution_time_ms"], float)
    assert p["function_execution_time_ms"] == round(p["function_execution_time_ms"], 2)
    assert [(r["test_id"], r["actual"], r["expected"]) for r in results["fail"]] == [
        ("2", 1, {"return_0": "9"}), ("3", 0, {})]
    errors = {r["test_id"]: r for r in results["error"]}
    assert list(errors["4"]) == ["test_id", "input", "expected", "error"]
    assert errors["4"]["error"].startswith("TypeError: half() got an unexpected keyword argument 'm'")
    assert errors["5"]["error"] == "TypeError: unsupported operand type(s) for //: 'str' and 'int'"
    assert (tmp_path / "half.py").is_file()


def test_equality_that_raises_and_empty_message(tmp_path):
    lines = ["def f():", "    return Picky()",
             "class Picky:", "    def __eq__(self, other):", "        raise ValueError('no compare')"]
    assert run(tmp_path, lines, {"1": case({}, {"return_0": "1"})})["error"][0]["error"] == \
        "ValueError: no compare"
    lines = ["def g():", "    raise KeyError()"]
    assert run(tmp_path, lines, {"1": case()})["error"][0]["error"] == "KeyError: "


@pytest.mark.parametrize("blob", [{}, {"test": {}}])
def test_no_cases_still_writes_the_file(tmp_path, blob):
    assert validate.run_tests_for_function(["def f():", "    return 1"], blob, tmp_path) == \
        {"pass": [], "fail": [], "error": []}
    assert (tmp_path / "f.py").exists()


def test_errors_that_leave_the_run(tmp_path):
    with pytest.raises(ValueError, match="No function definition"):
        run(tmp_path, ["x = 1"], {"1": case()})
    with pytest.raises(TypeError, match="code_lines"):
        validate.run_tests_for_function(("def f(): pass",), {}, tmp_path)
    with pytest.raises(TypeError, match="function_test_blob"):
        validate.run_tests_for_function(["def f(): pass"], None, tmp_path)
    with pytest.raises(AttributeError):
        validate.run_tests_for_function(["def f(): pass"], {"test": None}, tmp_path)
    with pytest.raises(AttributeError):
        validate.run_tests_for_function(["def f(): pass"], {}, str(tmp_path))
    with pytest.raises(KeyboardInterrupt):
        run(tmp_path, ["def f():", "    raise KeyboardInterrupt"], {"1": case()})


def test_bad_output_and_method_indentation_are_error_records(tmp_path):
    lines = ["    def step(self, dt):", "        return dt"]
    results = run(tmp_path, lines, {"1": case({"self": "Sim", "dt": "1"}), "2": case({"dt": "2"})})
    assert [r["error"].split(":")[0] for r in results["error"]] == ["IndentationError"] * 2
    results = run(tmp_path, ["def f():", "    return 1"], {"1": {"Output": None}, "2": {"Output": "1"}})
    assert [r["error"] for r in results["error"]] == ["TypeError: expected must be dict, not NoneType",
                                                     "TypeError: expected must be dict, not str"]


def test_module_state_starts_afresh_for_every_case(tmp_path):
    lines = ["SEEN = []", "def f(x):", "    SEEN.append(x)", "    return len(SEEN)"]
    results = run(tmp_path, lines, {"1": case({"x": "1"}, {"return_0": "1"}),
                                    "2": case({"x": "1"}, {"return_0": "1"})})
    assert [r["test_id"] for r in results["pass"]] == ["1", "2"]


@pytest.mark.parametrize("signature, inputs, outputs", [
    ("def f(a, b, /):", {"a": "1", "b": "2"}, "(1, 2)"),
    ("def f(a, /, b=5):", {"a": "1"}, "(1, 5)"),
    ("def f(*args):", {"args": "(1, 2, 3)"}, "(1, 2, 3)"),
    ("def f(a, *args):", {"a": "1", "args": "(2, 3)"}, "(1, 2, 3)"),
    ("def f(a, *rest, k=0):", {"a": "1", "rest": "()", "k": "4"}, "(1, 4)"),
    ("def f(**kwargs):", {"kwargs": "{'x': 1, 'y': 2}"}, "(('x', 1), ('y', 2))"),
    ("def f(a, **options):", {"a": "1", "options": "{}"}, "(1,)"),
    ("def f(file_path, code_lines):", {"file_path": "'p'", "code_lines": "3"}, "('p', 3)"),
])
def test_recorded_inputs_bind_by_signature(tmp_path, signature, inputs, outputs):
    # The function returns its parameters' values flattened, in order.
    name_list = signature[len("def f("):signature.index(")")]
    params = [p.strip().lstrip("*").split("=")[0] for p in name_list.split(",") if p.strip() not in ("/", "")]
    body = "    vals = []\n"
    for p in params:
        body += (f"    v = {p}\n"
                 f"    if isinstance(v, tuple): vals.extend(v)\n"
                 f"    elif isinstance(v, dict): vals.extend(sorted(v.items()))\n"
                 f"    else: vals.append(v)\n")
    body += "    return tuple(vals)"
    lines = [signature] + body.split("\n")
    expected = validate._parse_literal(outputs)
    results = run(tmp_path, lines, {"1": case(inputs, {"return_0": repr(expected)})})
    assert results["pass"], results

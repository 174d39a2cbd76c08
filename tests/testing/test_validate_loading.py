"""Loading one function from its lines and calling it in this interpreter;
decoding recorded repr texts."""

import asyncio
import math
import os
import pathlib
import sys

import pytest

import velmora_saas

import tools.testing.validate as validate

NO_DEF = "No function definition found in provided code."


@pytest.mark.parametrize("lines, name", [
    (["@cache", "def area(r):", "    return r * r"], "area"),
    (["    def step(self, dt):", "        return dt"], "step"),
    (["def  spaced  (x):"], "spaced"),
    (["# def old(x):", "def new(x):"], "old"),
    (["async def fetch(url):", "    return url"], "fetch"),
    (["def \u00e9t\u00e9_2(x):"], None),          # the first letter must be ASCII
    (["def _\u00e9t\u00e9(x):"], "_\u00e9t\u00e9"),  # later ones any word character
    (["x = 1", "def\tg\u3000(y):"], "g"),          # Unicode white space
])
def test_extract_function_name(lines, name):
    if name is None:
        with pytest.raises(ValueError, match=NO_DEF):
            validate.extract_function_name(lines)
    else:
        assert validate.extract_function_name(lines) == name


@pytest.mark.parametrize("lines", [[], ["def f:"], ["class A:", "    pass"]])
def test_extract_function_name_without_definition(lines):
    with pytest.raises(ValueError) as err:
        validate.extract_function_name(lines)
    assert str(err.value) == NO_DEF


@pytest.mark.parametrize("call", [
    lambda: validate.extract_function_name(("def f():",)),
    lambda: validate.write_function_to_file(None, pathlib.Path(".")),
    lambda: validate.call_function("f.py", "def f(): pass"),
])
def test_code_lines_must_be_a_list(call):
    with pytest.raises(TypeError, match="code_lines"):
        call()


def test_write_creates_folders_and_strips_line_ends(tmp_path):
    out = tmp_path / "a" / "b"
    path = validate.write_function_to_file(["def f(x):   ", "", "\t", "    return x\n"], out)
    assert isinstance(path, pathlib.Path) and path == out / "f.py"
    assert path.read_bytes() == b"def f(x):\n\n\n    return x\n"
    assert validate.write_function_to_file(["def f():", "    return 2"], out) == path
    assert path.read_text() == "def f():\n    return 2\n"


def test_write_refuses_a_plain_string_folder_and_a_bad_line(tmp_path):
    with pytest.raises(AttributeError):
        validate.write_function_to_file(["def f(): pass"], str(tmp_path / "x"))
    assert not (tmp_path / "x").exists()
    with pytest.raises(TypeError):
        validate.write_function_to_file(["def f():", "    return 1", 3, "x"], tmp_path)
    assert (tmp_path / "f.py").read_text() == "def f():\n    return 1\n"


def test_commented_definition_names_the_file(tmp_path):
    lines = ["# def old(x):", "def new(x):", "    return x"]
    path = validate.write_function_to_file(lines, tmp_path)
    assert path.name == "old.py"
    with pytest.raises(AttributeError) as err:
        validate.call_function(path, lines, x=1)
    assert str(err.value) == f"Function 'old' not found in {path}"


def test_fresh_module_state_per_call(tmp_path):
    lines = ["COUNT = [0]", "def bump():", "    COUNT[0] += 1", "    return COUNT[0], __name__"]
    path = validate.write_function_to_file(lines, tmp_path)
    assert validate.call_function(path, lines) == (1, "bump")
    assert validate.call_function(path, lines) == (1, "bump")
    assert "bump" not in sys.modules


@pytest.mark.parametrize("lines, error", [
    (["    def step(self, dt):", "        return dt"], IndentationError),
    (["@undefined_decorator", "def f():", "    return 1"], NameError),
    (["def f(x=missing_default):", "    return x"], NameError),
    (["def f(:"], SyntaxError),
])
def test_load_failures_propagate(tmp_path, lines, error):
    path = validate.write_function_to_file(lines, tmp_path)
    with pytest.raises(error):
        validate.load_function_from_file(path, validate.extract_function_name(lines))


def test_load_function_from_file(tmp_path):
    with pytest.raises(TypeError, match="func_name"):
        validate.load_function_from_file(tmp_path / "f.py", b"f")
    with pytest.raises(FileNotFoundError):
        validate.load_function_from_file(str(tmp_path / "missing.py"), "f")
    (tmp_path / "mod.py").write_text("def f():\n    return 7\n")
    assert validate.load_function_from_file(str(tmp_path / "mod.py"), "f")() == 7


def test_a_function_file_swapped_for_a_pipe_or_a_link_is_refused_at_once(tmp_path):
    # The checks' folder is one customer code may write: what stands at the
    # function's name when it is loaded may no longer be the file written.
    (tmp_path / "elsewhere.py").write_text("def f():\n    return 'not the candidate'\n")
    os.mkfifo(tmp_path / "piped.py")
    os.symlink(tmp_path / "elsewhere.py", tmp_path / "linked.py")
    for name, reason in (("piped.py", "named pipe"), ("linked.py", "link")):
        with pytest.raises(OSError, match=reason):
            validate.load_function_from_file(str(tmp_path / name), "f")


def test_call_function_arguments(tmp_path):
    lines = ["def f(a, b=2):", "    return a * 10 + b"]
    path = validate.write_function_to_file(lines, tmp_path)
    assert validate.call_function(path, lines, a=1) == 12
    assert validate.call_function(path, lines, b=5, a=3) == 35
    with pytest.raises(TypeError):
        validate.call_function(path, lines)
    with pytest.raises(TypeError):
        validate.call_function(path, lines, 1)
    with pytest.raises(ZeroDivisionError):
        lines2 = ["def g():", "    return 1 / 0"]
        validate.call_function(validate.write_function_to_file(lines2, tmp_path), lines2)


def test_parameters_named_like_call_functions_own_reach_the_function(tmp_path):
    lines = ["def join(file_path, code_lines):", "    return f'{file_path}:{code_lines}'"]
    path = validate.write_function_to_file(lines, tmp_path)
    assert validate.call_function(path, lines, file_path="a", code_lines=3) == "a:3"


def test_async_function_returns_an_unawaited_coroutine(tmp_path):
    lines = ["async def fetch():", "    raise RuntimeError('ran')"]
    path = validate.write_function_to_file(lines, tmp_path)
    coro = validate.call_function(path, lines)
    assert asyncio.iscoroutine(coro)
    coro.close()


def test_new_text_of_same_size_and_time_is_run_not_a_cached_one(tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "dont_write_bytecode", False)
    first, second = ["def f():", "    return 1"], ["def f():", "    return 2"]
    path = validate.write_function_to_file(first, tmp_path)
    os.utime(path, (1_700_000_000, 1_700_000_000))
    assert validate.call_function(path, first) == 1
    validate.write_function_to_file(second, tmp_path)
    os.utime(path, (1_700_000_000, 1_700_000_000))  # same size, same second
    assert validate.call_function(path, second) == 2
    assert not (tmp_path / "__pycache__").exists()


@pytest.mark.parametrize("lines, split", [
    (["def f():\r\n    x = 1\r", "", "    return x\n"], ["def f():", "    x = 1", "", "    return x"]),
    # Characters str.splitlines breaks at stay in their line: they may sit in a string literal.
    (["def f():", "    return '\u2028\u2029\x0c\x0b\x85\x1c\x1d\x1e'"],
     ["def f():", "    return '\u2028\u2029\x0c\x0b\x85\x1c\x1d\x1e'"]),
    ([], []),
])
def test_split_code_lines(lines, split):
    assert validate._split_code_lines(lines) == split


@pytest.mark.parametrize("bad", ["def f(): pass", ["ok", 3]])
def test_split_code_lines_wants_a_list_of_str(bad):
    with pytest.raises(TypeError, match="lines"):
        validate._split_code_lines(bad)


@pytest.mark.parametrize("text, value", [
    ("3", 3), ("'word'", "word"), ("[1, (2, 3)]", [1, (2, 3)]), ("-1.5", -1.5), ("None", None),
    ("set()", set()), ("{1: b'x'}", {1: b"x"}), ("abc", "abc"), ("Point", "Point"),
    ("<object at 0x7f>", "<object at 0x7f>"), ("'cut" + "x" * 10 + "...", "'cut" + "x" * 10 + "..."),
    ("[" * 500 + "]" * 500, "[" * 500 + "]" * 500), (7, 7), (None, None), ([1], [1]),
])
def test_parse_literal(text, value):
    got = validate._parse_literal(text)
    assert got == value and type(got) is type(value)


def test_parse_literal_nan_text_stays_text():
    assert validate._parse_literal("nan") == "nan"
    assert math.isinf(validate._parse_literal("1e999"))


@pytest.mark.parametrize("recorded, expected", [
    ({}, None),
    ({"return_0": "5"}, 5),
    ({"return_0": "(1, 2)"}, (1, 2)),
    ({"return_0": "1", "return_1": "'a'"}, {"return_0": 1, "return_1": "a"}),
    ({"result": "5"}, {"result": 5}),
])
def test_normalize_expected(recorded, expected):
    assert validate._normalize_expected(recorded) == expected


@pytest.mark.parametrize("bad", [None, [("return_0", "1")], type("D", (dict,), {})()])
def test_normalize_expected_wants_a_dict(bad):
    with pytest.raises(TypeError, match="expected"):
        validate._normalize_expected(bad)


@pytest.fixture
def customer_repo(tmp_path, monkeypatch):
    """A repository whose own top-level packages are named like the runner's."""
    repo = tmp_path / "repo"
    (repo / "tools").mkdir(parents=True)
    (repo / "tools" / "__init__.py").write_text("")
    (repo / "tools" / "helper.py").write_text("def double(x):\n    return 2 * x\n")
    (repo / "pipeline.py").write_text("def finish(x):\n    return x + 1\n")
    monkeypatch.syspath_prepend(str(repo))
    return repo


TOP_IMPORTS = ["from tools.helper import double", "import pipeline", "", "def calc(x):",
               "    return pipeline.finish(double(x))"]
CALL_IMPORTS = ["def calc(x):", "    from tools.helper import double", "    import pipeline",
                "    return pipeline.finish(double(x))"]


@pytest.mark.parametrize("run", [
    lambda d: validate.load_function_from_file(validate.write_function_to_file(TOP_IMPORTS, d), "calc")(3),
    lambda d: validate.call_function(validate.write_function_to_file(TOP_IMPORTS, d), TOP_IMPORTS, x=3),
    lambda d: validate.call_function(validate.write_function_to_file(CALL_IMPORTS, d), CALL_IMPORTS, x=3),
    lambda d: len(validate.run_tests_for_function(
        CALL_IMPORTS, {"test": {"1": {"Input": {"x": "3"}, "Output": {"return_0": "7"}}}}, d)["pass"]) * 7,
], ids=["load", "call-top-level-import", "call-import-in-body", "recorded-cases"])
def test_customer_packages_named_like_the_runners(customer_repo, tmp_path, run):
    runner_tools = sys.modules["tools"]
    runner_pipeline = sys.modules.get("pipeline")
    path = list(sys.path)
    assert run(tmp_path / "fn") == 7
    # The runner gets its own modules and search path back.
    assert sys.modules["tools"] is runner_tools and "tools.helper" not in sys.modules
    assert sys.modules.get("pipeline") is runner_pipeline
    assert sys.path == path


def test_runner_packages_come_back_when_the_function_raises(customer_repo, tmp_path):
    lines = ["def calc(x):", "    import tools.helper", "    raise ValueError(tools.helper.double(x))"]
    runner_tools = sys.modules["tools"]
    with pytest.raises(ValueError, match="^6$"):
        validate.call_function(validate.write_function_to_file(lines, tmp_path), lines, x=3)
    assert sys.modules["tools"] is runner_tools and "tools.helper" not in sys.modules
    assert velmora_saas.PACKAGE_DIR in sys.path

"""The three entry analyses: global inputs, return value, lines of code."""

import json
import os
import re
import textwrap
import ast

import pytest

import tools.metadata.srcatlas as srcatlas
import velmora_saas

BUILTIN_METHODS = os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt")


def src(text):
    return textwrap.dedent(text).strip("\n")


GLOBAL_CASES = [
    ("", set(), []),
    ("x = 1\ny = x + Z", set(), []),
    (src("""
        def scale(values, factor=DEFAULT_FACTOR):
            result = []
            for v in values:
                result.append(v * factor * RATIO)
            return result
     """), set(), ["DEFAULT_FACTOR", "RATIO"]),
    (src("""
        def outer(items):
            def key(x):
                return x.size
            return [key(i) for i in items] + sorted(items, key=lambda y: y.weight)
     """), set(), ["key", "x", "y"]),
    ("def f(a, /, b, *, c):\n    return a + b + c", set(), ["a", "c"]),
    ("    def area(self):\n        return self.w * self.h * PI", set(), ["PI"]),
    ("def now():\n    import time\n    return time.time()", set(), ["time"]),
    ("def now():\n    import time\n    return time.time()", {"time"}, []),
    ("def f():\n    return os.getcwd()", {"os.path"}, ["os"]),
    ("def bump():\n    global counter\n    counter += 1\n    return counter", set(), []),
    (src("""
        def safe():
            try:
                run()
            except ValueError as err:
                log(err)
     """), set(), ["err", "log", "run"]),
    (src("""
        class A:
            def m(self):
                return INNER
        def top():
            return OUTER
     """), set(), ["OUTER"]),
    (src("""
        if a:
            if b:
                def deep():
                    return DEEP
        class K:
            def method(self):
                return SHALLOW
     """), set(), ["SHALLOW"]),
    (src("""
        @app.route(URL)
        def view(req: Request) -> Response:
            return render(req)
     """), {"render"}, ["Request", "Response", "URL", "app"]),
    ("def f():\n    return __file__, __name__", set(), ["__file__"]),
    (src("""
        def f(x):
            match x:
                case [first, *rest]:
                    return first, rest
                case {"k": val}:
                    return val
     """), set(), ["first", "rest", "val"]),
    (src("""
        async def fetch(client):
            async for chunk in client.stream(URL):
                yield chunk
     """), set(), ["URL"]),
    ("def f():\n    return Zeta, alpha, _private, Beta2, beta, alpha", set(), ["Beta2", "Zeta", "_private", "alpha", "beta"]),
    ("def f(*args, **kw):\n    del cache[key]\n    n = 1\n    m += 1\n    return args, kw", set(), ["cache", "key"]),
    ("def f():\n    return f'{A}{b!r:>{W}}'", set(), ["A", "W", "b"]),
    ("class A:", set(), []),
    ("@decorator", set(), []),
    ("    def m(self):\n        s = '''\ntext\n'''\n        return X", set(), []),
]


@pytest.mark.parametrize("source,imported,expected", GLOBAL_CASES)
def test_find_global_inputs(source, imported, expected):
    assert srcatlas._find_global_inputs(source, imported) == expected


RETURN_CASES = [
    ("", False),
    ("def f():\n    return", False),
    ("def f():\n    return None", False),
    ("def f():\n    return (None)", False),
    ("def f():\n    yield 1", False),
    ("def f(x):\n    return x", True),
    ("def f():\n    return False", True),
    ("def f():\n    return ...", True),
    ("def f(a):\n    return None if a else None", True),
    ("def f():\n    def g():\n        return 1\n    g()", True),
    ("return 1", True),
    ("class A:", True),
    ("@decorator", True),
    ("lambda: 1", False),
]


@pytest.mark.parametrize("source,expected", RETURN_CASES)
def test_has_return_value(source, expected):
    assert srcatlas._has_return_value(source) is expected


@pytest.mark.parametrize("source", [
    "def f():\n    return '\0'",          # NUL: ValueError before 3.12, SyntaxError after
    "def f():\n    return '\ud800'",      # a lone surrogate cannot be compiled
    "def f():\n    return " + "-" * 200000 + "1",  # too deep to build
])
def test_sources_the_parser_refuses_give_the_fixed_results(source):
    assert srcatlas._has_return_value(source) is True
    assert srcatlas._find_global_inputs(source, set()) == []


def test_a_file_the_parser_refuses_does_not_end_the_extraction(tmp_path):
    repo = tmp_path / "repo"
    repo.mkdir()
    (repo / "nul.py").write_bytes(b"def f():\n    return '\x00'\n")
    (repo / "ok.py").write_text("def g():\n    return 1\n")
    srcatlas.extract_directory_structure(str(repo), str(tmp_path / "Summary"), BUILTIN_METHODS)
    doc = json.loads((tmp_path / "Summary" / "nul.json").read_text())
    assert doc["functions"][0]["has_return_value"] is True
    assert (tmp_path / "Summary" / "ok.json").exists()


@pytest.mark.parametrize("call", [
    lambda: srcatlas._find_global_inputs(None, set()),
    lambda: srcatlas._find_global_inputs(type("S", (str,), {})("x"), set()),
    lambda: srcatlas._find_global_inputs("x", frozenset()),
    lambda: srcatlas._find_global_inputs("x", type("T", (set,), {})()),
    lambda: srcatlas._has_return_value(b"return 1"),
    lambda: srcatlas._loc_no_comments(("x",)),
    lambda: srcatlas._loc_no_comments(type("L", (list,), {})(["x"])),
])
def test_arguments_of_the_wrong_exact_type_are_refused(call):
    with pytest.raises(TypeError):
        call()


def test_loc_no_comments_uses_the_shared_rule_and_keeps_element_errors():
    # A docstring closed at the end of a text line closes it.
    lines = ["def f():", '    """Summary', '    Details."""', "    return 1", "    x = 2"]
    assert srcatlas._loc_no_comments(lines) == 3
    assert srcatlas._loc_no_comments(lines=[type("S", (str,), {})("x = 1"), "# c", ""]) == 1
    with pytest.raises(AttributeError):
        srcatlas._loc_no_comments(["x", None])
    with pytest.raises(TypeError):
        srcatlas._loc_no_comments([b"x = 1"])


def test_module_layout():
    for name, module in [("os", os), ("json", json), ("re", re), ("ast", ast), ("textwrap", textwrap)]:
        assert getattr(srcatlas, name) is module
    assert srcatlas._loc_no_comments.__doc__ == "Count non-blank, non-comment lines (excludes # comments and docstring lines)."
    assert srcatlas._has_return_value.__doc__ is None
    assert "true module-level globals" in srcatlas._find_global_inputs.__doc__
    assert srcatlas.generate_directory_summary.__doc__ == (
        "Scan all .json files in summary_root and build a dependency-aware summary.")
    assert srcatlas._find_global_inputs(func_source="def f():\n    return A", imported_names=set()) == ["A"]
    assert srcatlas._has_return_value(func_source="return 1") is True

"""def-line recognition and the lines-of-code count."""

import ast
import re

import pytest

import _common

DEF_RE = re.compile(r"^\s*def\s+([a-zA-Z_]\w*)\s*\(.*\)\s*(?:->.*)?:")

DEF_LINES = [
    "def f(x):", "    def g(self, a=(1, 2)):\n", "def f(x) -> int:", "def f(x) :", "def f(x)->Dict[str, int]  :",
    "def f(x): return (x)", "async def f():", "def f(", "def f(a,\n", "def 1f():", "def \u00e9t\u00e9():",
    "def _\u00e9t\u00e9(x):", "\u3000def\u3000f\u2003():", "define(x):", "def f (x):", "def f(x)\n:", "def f(x) -> int",
    "def f(x) -> (int):", "class A:", "#def f():", "def f():\r", "\tdef\tf\t(\t)\t:\t", "def f(x) # ):", "def f(x) -> x: y",
    "def f(x) - > int:", "deff(x):", "def f)(:", "def\nf(x):", "def f(x\n):", "def f(x)\n-> y\n:", "def f(x) -> y\n:",
    "def f(x)\n\n-> int:",
]


@pytest.mark.parametrize("line", DEF_LINES)
def test_def_line_matches_python_re(line):
    m = DEF_RE.match(line)
    assert _common.def_line_name(line) == (m.group(1) if m else None)


@pytest.mark.parametrize("lines,count", [
    ([], 0),
    (["def f():", "# c", "", "x = 1  # t", "return x"], 3),
    (["def f():", '    """One line."""', "    return 1"], 2),
    (["def f():", '    """Summary', "", "    text", '    """', "    return 1"], 2),
    # a docstring closed at the end of a text line closes it
    (["def f():", '    """Summary', '    Details."""', "    return 1", "    x = 2"], 3),
    # lines of a string that opens after code are code
    (["x = '''", "text", "'''", "a = 1", "b = 2"], 5),
    # but a line starting with "#" never counts, inside such a string too
    (["P = re.compile(r'''", "    # digits", "    \\d+  # more", "''', re.X)"], 3),
    (["'''text", '"""', "x = 1"], 0),
    (['""""', "x = 1"], 0),
    (['""""""', "x = 1"], 1),
    (['"""x""" + b', "x = 1"], 1),
    (['r"""', "text", '"""', "x = 1"], 4),
    (["#!/usr/bin/env python", "s = 'a # b'", "t = \"'''\"", "u = 1"], 3),
    (["def f():", "    '''Doc with \\''' inside", "    still doc'''", "    return 1"], 2),
])
def test_loc_no_comments(lines, count):
    assert _common.loc_no_comments(lines) == count


@pytest.mark.parametrize("text", [
    "", "a = 1", "a = 1\n", "a = 1\nb = 2", "a = 1\rb = 2\r", "a = 1\r\nb = 2\r\n", "a = 1\r\rb = 2\n\n",
    "a = 1\rb = 2\r\nc = 3\nd = 4", "s = '\x0c\x0b\u2028'\r", "a = 1\r\n\r\n\rb = 2",
])
def test_file_lines_count_lines_as_the_interpreter_does(text):
    lines = _common.file_lines(text)
    assert "".join(lines) == text
    # Every line end the interpreter reads as one ends a line, and nothing else does.
    assert [ln.rstrip("\r\n") for ln in lines] == re.split(r"\r\n|\r|\n", text)[:len(lines)]
    assert all(not re.search(r"\r\n|\r|\n", ln.rstrip("\r\n")) for ln in lines)
    # The last statement's recorded line number is the line holding it.
    last = max((node for node in ast.walk(ast.parse(text)) if isinstance(node, ast.stmt)),
               key=lambda n: n.lineno, default=None)
    if last is not None:
        assert lines[last.lineno - 1].startswith(ast.get_source_segment(text, last)[:5])

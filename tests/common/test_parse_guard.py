"""Parsing on the large stack: deep nesting never takes the interpreter down."""

import ast
import subprocess
import sys
import textwrap

import pytest

import _common


@pytest.mark.parametrize("source,parses", [
    ("x = 1\n", True),
    ("def f(:\n", False),
    ("x = '\0'\n", False),
    ("1+" * 200000 + "1", None),
    ("(" * 300 + ")" * 300, False),
    ("-" * 200000 + "1", False),
])
def test_try_parse(source, parses):
    tree = _common.try_parse(source)
    if parses is None:
        # deep chains parse where the interpreter manages, or count as unparsable
        assert tree is None or isinstance(tree, ast.Module)
    else:
        assert (tree is not None) is parses


def test_deep_chain_in_child_does_not_crash():
    code = textwrap.dedent("""
        import velmora_saas, _common
        print(type(_common.try_parse('1+' * 300000 + '1')).__name__)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() in ("Module", "NoneType")


def test_errors_come_back_to_the_caller():
    def boom():
        raise KeyError("x")
    with pytest.raises(KeyError):
        _common.in_big_stack(boom)
    assert _common.in_big_stack(lambda: 41 + 1) == 42
    with pytest.raises(SyntaxError):
        _common.parse("def")

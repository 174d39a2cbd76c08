"""The reusable large-stack worker: many parses on one helper thread."""

import ast
import subprocess
import sys
import textwrap
import threading

import pytest

import _common


def test_parses_match_the_interpreter():
    sources = ["x = 1\n", "def f(:\n", "x = '\0'\n", "(" * 300 + ")" * 300, "class C:\n    def m(self):\n        pass\n"]
    trees = _common.stack_worker_parse(sources * 3)
    for src, tree in zip(sources * 3, trees):
        try:
            expected = ast.dump(ast.parse(src))
        except (SyntaxError, ValueError, MemoryError, RecursionError):
            expected = None
        assert (ast.dump(tree) if tree is not None else None) == expected


def test_every_call_runs_on_the_same_other_thread_and_errors_come_back():
    main = threading.get_ident()
    idents = _common.stack_worker_run([threading.get_ident] * 4)
    assert len(set(idents)) == 1 and idents[0] != main

    def boom():
        raise KeyError("x")

    with pytest.raises(KeyError):
        _common.stack_worker_run([lambda: 1, boom, lambda: 2])
    # a worker that never ran anything ends cleanly
    assert _common.stack_worker_run([]) == []


def test_deep_nesting_in_a_child_interpreter():
    code = textwrap.dedent("""
        import velmora_saas, _common
        trees = _common.stack_worker_parse(['1+' * 300000 + '1', '-' * 300000 + '1', 'x = 2'])
        print([type(t).__name__ for t in trees][2])
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "Module"

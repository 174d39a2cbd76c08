"""Entry-script rules, their order, the walk order and source parsing."""

import ast
import inspect
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from tools.requirements import launchscan

GUARD = 'if __name__ == "__main__"'


def write(root, files):
    for rel, text in files.items():
        p = Path(root, rel)
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            p.write_bytes(text)
        else:
            p.write_text(textwrap.dedent(text))


RULE_CASES = {
    # rule 1 wins over rule 2, rule 3 over rule 4
    "test_run.py": ("if __name__ == '__main__':\n    pass\n", GUARD),
    "scripts/main.py": ("x = 1\n", "in scripts/ directory"),
    "scripts/sub/tool.py": ("x = 1\n", "in sub/ directory"),
    "bin.py": ("x = 1\n", None),
    "lib/run_all.py": ("x = 1\n", "filename run_all.py"),
    "runner.py": ("x = 1\n", None),
    "Main.py": ("x = 1\n", None),
    "app.py": ("x = 1\n", "filename app.py"),
    "deep/cli/x/y.py": ("x = 1\n", "in x/ directory"),
    "pkg/test_things.py": ("x = 1\n", "pytest test file"),
    "pkg/things_test.py": ("x = 1\n", "pytest test file"),
    "pkg/testing.py": ("x = 1\n", None),
    # where the guard stands and how it is written
    "g/in_function.py": ("def f():\n    if __name__ == '__main__':\n        pass\n", GUARD),
    "g/in_elif.py": ("if x:\n    pass\nelif __name__ == '__main__':\n    pass\n", GUARD),
    "g/not_equal.py": ("if __name__ != '__main__':\n    pass\n", GUARD),
    "g/chained.py": ("if 0 < __name__ == '__main__':\n    pass\n", None),
    "g/chain_right.py": ("if __name__ == 'x' == '__main__':\n    pass\n", GUARD),
    "g/swapped.py": ("if '__main__' == __name__:\n    pass\n", None),
    "g/and.py": ("if __name__ == '__main__' and True:\n    pass\n", None),
    "g/bytes.py": ("if __name__ == b'__main__':\n    pass\n", None),
    "g/ternary.py": ("x = 1 if __name__ == '__main__' else 2\n", None),
    "g/while.py": ("while __name__ == '__main__':\n    break\n", None),
    # not Python, or not decodable
    "main.py": ("def broken(:\n", None),
    "g/latin1.py": (b"# caf\xe9\nif __name__ == '__main__':\n    pass\n", GUARD),
    "g/nul.py": (b"x = 1\0\nif __name__ == '__main__':\n    pass\n", None),
    # never read below skipped folders
    ".venv/lib/run.py": ("x = 1\n", None),
    "node_modules/a/main.py": ("x = 1\n", None),
    "x/site-packages/app.py": ("x = 1\n", None),
    "x/__pycache__/start.py": ("x = 1\n", None),
}


def test_rules_and_reasons(tmp_path):
    write(tmp_path, {rel: text for rel, (text, _) in RULE_CASES.items()})
    found = {p.relative_to(tmp_path).as_posix(): reason for p, reason in launchscan.find_entry_scripts(tmp_path)}
    expected = {rel: reason for rel, (_, reason) in RULE_CASES.items() if reason}
    assert found == expected


def test_walk_order_is_component_wise_and_paths_keep_the_given_root(tmp_path, monkeypatch):
    names = ["a-b/c.py", "a/b.py", "a/b/c.py", "a.py", "B.py", "_x.py", "é.py", "z/.hidden.py", ".py"]
    write(tmp_path, {n: "if __name__ == '__main__':\n    pass\n" for n in names})
    expected = sorted(Path(n) for n in names)  # pathlib orders by components
    assert [p.relative_to(tmp_path) for p, _ in launchscan.find_entry_scripts(tmp_path)] == expected
    monkeypatch.chdir(tmp_path.parent)
    rel_root = Path(tmp_path.name)
    listed = launchscan.find_entry_scripts(rel_root)
    assert [p for p, _ in listed] == [rel_root / p for p in expected]
    assert all(isinstance(p, Path) and not p.is_absolute() for p, _ in listed)
    monkeypatch.chdir(tmp_path)
    assert [p for p, _ in launchscan.find_entry_scripts(Path("."))] == expected


@pytest.mark.parametrize("root", ["missing", "file.py"])
def test_root_that_is_not_a_folder(tmp_path, root):
    (tmp_path / "file.py").write_text("if __name__ == '__main__':\n    pass\n")
    assert launchscan.find_entry_scripts(tmp_path / root) == []


@pytest.mark.parametrize("source,expected", [
    ("x = 1\n", True),
    ("def f(:\n", False),
    ("  x = 1\n", False),  # indentation error
    ("x = '\0'\n", False),  # NUL byte: ValueError from the parser
    ("x = " + "(" * 300 + ")" * 300 + "\n", False),  # too deeply nested
])
def test_parse(tmp_path, source, expected):
    p = tmp_path / "m.py"
    p.write_text(source)
    tree = launchscan._parse(p)
    assert isinstance(tree, ast.Module) if expected else tree is None


def test_parse_reads_as_utf8_with_replacement_and_lets_read_errors_through(tmp_path):
    p = tmp_path / "m.py"
    p.write_bytes(b"s = '\xff'\r\nt = 2\r")
    tree = launchscan._parse(p)
    assert tree.body[0].value.value == "\ufffd" and len(tree.body) == 2
    with pytest.raises(FileNotFoundError):
        launchscan._parse(tmp_path / "missing.py")
    with pytest.raises(IsADirectoryError):
        launchscan._parse(tmp_path)


def test_deeply_nested_source_does_not_take_the_interpreter_down(tmp_path):
    (tmp_path / "deep.py").write_text("x = " + "-" * 200000 + "1\n")
    (tmp_path / "chain.py").write_text("x = " + "1+" * 200000 + "1\n")
    (tmp_path / "main.py").write_text("if __name__ == '__main__':\n    pass\n")
    code = textwrap.dedent(f"""
        import velmora_saas
        from tools.requirements import launchscan
        r = launchscan.analyze({str(tmp_path)!r})
        print([p.name for p, _ in r["entry_scripts"]])
        print(launchscan.extract_pytest_test_ids({str(tmp_path / "deep.py")!r}))
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["['main.py']", "[]"]


def test_has_main_block_on_trees():
    assert launchscan._has_main_block(ast.parse("for x in y:\n    if __name__ == '__main__':\n        pass\n"))
    assert launchscan._has_main_block(tree=ast.parse("if __name__ in ('x', '__main__'):\n    pass\n")) is False
    assert launchscan._has_main_block(ast.parse("if __name__ is '__main__':\n    pass\n")) is True


def test_module_constants():
    assert launchscan.SKIP_DIRS == {".git", "__pycache__", ".venv", "venv", "env", ".env", "node_modules", ".tox",
                                    ".mypy_cache", ".pytest_cache", "dist", "build", "eggs", ".eggs",
                                    "site-packages"}
    assert launchscan.ENTRY_FILENAMES == {"main.py", "app.py", "start.py", "cli.py", "manage.py", "run.py"}
    assert launchscan.ENTRY_FILENAME_PREFIXES == ("run_",)
    assert launchscan.ENTRY_DIRS == {"scripts", "bin", "cli", "tasks"}
    names = [n for n in vars(launchscan) if not n.startswith("__")]
    assert names == ["SKIP_DIRS", "ENTRY_FILENAMES", "ENTRY_FILENAME_PREFIXES", "ENTRY_DIRS", "_parse",
                     "_has_main_block", "_get_definitions", "_get_calls", "_build_import_map", "find_entry_scripts",
                     "_collect_call_tree", "_get_body_calls", "analyze", "print_report", "to_json", "save_json",
                     "get_entry_scripts", "extract_pytest_test_ids", "main"]
    assert "parametrize" in launchscan.extract_pytest_test_ids.__doc__
    assert str(inspect.signature(launchscan.get_entry_scripts)).startswith("(repo_dir: 'Path', scan_dir: ")
    assert inspect.signature(launchscan.get_entry_scripts).parameters["scan_dir"].default is None
    assert list(inspect.signature(launchscan._collect_call_tree).parameters) == [
        "fn_name", "source_file", "repo_path", "all_defs", "visited", "depth"]

"""Fixtures of the metadata tests; the folder's helper modules are importable."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import types

import pytest

SKIPPED_PARTS = {"build", "dist", "env", ".venv", "venv", "node_modules", "__pycache__", ".git"}


@pytest.fixture
def entry_scripts(monkeypatch):
    """Puts a small stand-in for the entry-script analysis in sys.modules
    (removed afterwards). By default it lists, in path order, the .py files
    of the repository that hold a main guard or are named test_*.py; call
    the fixture's value with relative paths to list those instead."""
    listed = {"paths": None}

    def find_entry_scripts(repo_path):
        if listed["paths"] is not None:
            return [(repo_path / rel, "listed") for rel in listed["paths"]]
        found = []
        for p in sorted(repo_path.rglob("*.py"), key=lambda p: p.parts):
            if SKIPPED_PARTS & set(p.parts) or not p.is_file():
                continue
            text = p.read_text(encoding="utf-8", errors="replace")
            if p.name.startswith("test_"):
                found.append((p, "pytest file"))
            elif '__name__ == "__main__"' in text:
                found.append((p, "main guard"))
        return found

    module = types.ModuleType("tools.requirements.launchscan")
    module.find_entry_scripts = find_entry_scripts
    monkeypatch.setitem(sys.modules, "tools.requirements.launchscan", module)

    def use(paths):
        listed["paths"] = list(paths)

    return use

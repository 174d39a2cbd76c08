"""A customer repository whose top-level packages are named like the runner's.

The runner's modules are the top-level packages `tools`, `runner`, ... A
repository with packages of those names must be recorded exactly like the
same repository with other names, through a collection child and in
process; an in-process recording gives the runner its own modules back.
"""

import json
import sys

import pytest

import velmora_saas
from testing.callrecorder_support import record
from tools.testing.callrecorder import collect_function_io
from tools.testing.sandboxrun import run_collect_subprocess

MAIN = """\
from {tools}.helper import scale
from {runner}.steps import step
import {pipeline}


def compute(v):
    return {pipeline}.finish(step(scale(v)))


print(compute(3))
"""

FUNCTIONS = {"tools.helper.scale", "runner.steps.step", "pipeline.finish", "main.compute"}
CLASH = {"tools": "tools", "runner": "runner", "pipeline": "pipeline"}
PLAIN = {"tools": "mytools", "runner": "myrunner", "pipeline": "mypipeline"}


def make_repo(root, names):
    for pkg, body in (("tools", "def scale(x):\n    return x * 2\n"), ("runner", "def step(x):\n    return x + 1\n")):
        folder = root / names[pkg]
        folder.mkdir(parents=True)
        (folder / "__init__.py").write_text("")
        (folder / ("helper.py" if pkg == "tools" else "steps.py")).write_text(body)
    (root / f"{names['pipeline']}.py").write_text("def finish(x):\n    return x - 1\n")
    (root / "main.py").write_text(MAIN.format(**names))
    return root


def normalised(doc, names):
    """The document with the plain names for the clashing ones and no timings."""
    def clean(v):
        if isinstance(v, dict):
            return {k: clean(x) for k, x in v.items() if not k.endswith("_time_ms")}
        return v
    out = {}
    for key, entry in doc.items():
        if key.endswith("_time_ms"):
            continue
        for clash, plain in ((CLASH[k], names[k]) for k in CLASH):
            if key.startswith(clash + "."):
                key = plain + key[len(clash):]
        out[key] = clean(entry)
    return out


def recorded(doc):
    return {k for k, v in doc.items() if isinstance(v, dict)}


def through_collection_child(tmp_path, repo):
    out = tmp_path / f"{repo.name}.json"
    result = run_collect_subprocess(str(repo / "main.py"), target_functions=None, repo_root=str(repo),
                                    output_file=str(out), pytest_test_ids=None, timeout_s=120)
    assert result == (False, 0, "")
    return json.loads(out.read_text())


def through_recorder_child(tmp_path, repo):
    work = tmp_path / f"work_{repo.name}"
    work.mkdir()
    rec = record(work, repo, "main.py")
    assert rec.returncode == 0, rec.stderr
    return rec.doc


@pytest.mark.parametrize("road", [through_collection_child, through_recorder_child])
def test_clashing_names_are_recorded_like_any_others(tmp_path, road):
    clash = road(tmp_path, make_repo(tmp_path / "clash", CLASH))
    plain = road(tmp_path, make_repo(tmp_path / "plain", PLAIN))
    assert FUNCTIONS <= recorded(clash)
    assert normalised(clash, PLAIN) == normalised(plain, PLAIN)


def test_in_process_recording_restores_the_runner_modules(tmp_path, capsys, monkeypatch):
    import tools
    monkeypatch.setattr(sys, "path", list(sys.path))  # the recording leaves its root on it
    own = {name: mod for name, mod in sys.modules.items() if name.split(".")[0] in ("tools", "runner", "_common")}
    path_before = list(sys.path)
    repo = make_repo(tmp_path / "clash", CLASH)
    out = tmp_path / "io.json"
    collect_function_io(str(repo / "main.py"), target_functions=None, repo_root=str(repo), output_file=str(out))
    assert capsys.readouterr().out.splitlines()[-1] == "6"
    assert FUNCTIONS <= recorded(json.loads(out.read_text()))
    assert sys.modules["tools"] is tools
    assert {n: m for n, m in sys.modules.items() if n.split(".")[0] in ("tools", "runner", "_common")} == own
    # the repository root stays first on the search path, as a recording leaves it; the rest is as it was
    assert sys.path == [str(repo)] + path_before or sys.path == path_before
    assert velmora_saas.PACKAGE_DIR in sys.path

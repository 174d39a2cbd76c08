"""A real entry script through a collection child and the real call recorder."""

import importlib.util
import json
import pathlib
import shutil

import pytest

from tools.testing.sandboxrun import run_collect_subprocess

FIXTURE = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "collect_script_repo"

pytestmark = pytest.mark.skipif(importlib.util.find_spec("tools.testing.callrecorder") is None,
                                reason="needs the call recorder module")


def test_fixture_script_is_recorded(tmp_path, capfd):
    repo = shutil.copytree(FIXTURE, tmp_path / "repo")
    out = tmp_path / "io" / "function_io.json"
    out.parent.mkdir()
    result = run_collect_subprocess(str(repo / "run_pricing.py"), target_functions=["shop.pricing.line_total"],
                                    repo_root=str(repo), output_file=str(out), pytest_test_ids=None, timeout_s=120)
    assert result == (False, 0, "")
    assert "12.5" not in capfd.readouterr().out  # the script's own output is not streamed
    doc = json.loads(out.read_text(encoding="utf-8"))
    entry = doc["shop.pricing.line_total"]
    cases = [c for c in entry["test"].values() if isinstance(c, dict)]
    assert len(cases) == 2 and "types" in entry
    assert "shop.pricing.tags" not in doc  # not a target
    assert not list(repo.rglob("__pycache__"))
    assert not out.with_name(out.name + ".stderr").exists()

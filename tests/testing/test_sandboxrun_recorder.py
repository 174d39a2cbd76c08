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


# A line shaped like the recorder's own report of the targets it records, printed by a module
# while the recorder imports it to resolve its targets, that is before the recorder's own line.
FORGED = "[callrecorder] target_names resolved (1): ['shop.pricing.line_total']" + " forged" * 300
OWN = "[callrecorder] target_names resolved (1): ['shop.loud.f']"
LOUD = f"""import os
import sys

print({FORGED!r})
if os.environ.get("FORGE_REPORT"):
    # Also onto the descriptor the recorder reports on, while it is still open.
    try:
        os.write(3, {FORGED!r}.encode() + b"\\n")
    except OSError:
        pass


def f(x):
    return x
"""


@pytest.mark.parametrize("forge_report", [False, True], ids=["printed", "written on the report channel"])
def test_a_customer_line_shaped_like_the_recorders_is_framed_and_charged(tmp_path, capfd, forge_report):
    from tools.local import jobs
    from tools.testing.sandboxrun import build_restricted_env

    repo = shutil.copytree(FIXTURE, tmp_path / "repo")
    (repo / "shop" / "loud.py").write_text(LOUD)
    (repo / "fails.py").write_text("import shop.loud\n\nif __name__ == '__main__':\n    raise SystemExit(3)\n")
    out = tmp_path / "io" / "function_io.json"
    out.parent.mkdir()
    env = build_restricted_env()
    if forge_report:
        env["FORGE_REPORT"] = "1"
    saved = jobs._relay_budget()
    try:
        jobs._relay_budget(1 << 20)
        result = run_collect_subprocess(str(repo / "fails.py"), target_functions=["shop.loud.f"],
                                        repo_root=str(repo), output_file=str(out), pytest_test_ids=None,
                                        timeout_s=120, env=env)
        left = jobs._relay_budget()
    finally:
        jobs._relay_budget(saved)
    assert result[:2] == (False, 3)
    lines = capfd.readouterr().out.splitlines()
    # The customer's line is framed and charged to the job's budget of customer text.
    assert lines[-1] == "  | " + FORGED
    assert left == (1 << 20) - len(FORGED)
    if forge_report:
        # What reached the recorder's own channel besides its line is no line of the runner's.
        assert lines[:-1] == ["  last output lines:",
                              f"  [the recorder's report left out ({len(FORGED) + len(OWN) + 2} bytes): "
                              "not the one line it writes]"]
    else:
        # The recorder's own line comes on its own channel: the runner's, unframed.
        assert lines[:-1] == ["  last output lines:", OWN]


def test_the_run_time_covers_the_imports_of_the_targets_modules(tmp_path):
    # The recorder imports a target's module to name it, before the script runs: the run's
    # time, from which a re-run's time-out comes, covers that import (which the re-run makes
    # again) as well as the script.
    repo = tmp_path / "repo"
    (repo / "slow").mkdir(parents=True)
    (repo / "slow" / "__init__.py").write_text("")
    (repo / "slow" / "work.py").write_text("import time\n\ntime.sleep(1.5)\n\n\ndef inc(x):\n    return x + 1\n")
    (repo / "main.py").write_text("from slow.work import inc\n\nprint(inc(1))\n")
    out = tmp_path / "io" / "function_io.json"
    out.parent.mkdir()
    result = run_collect_subprocess(str(repo / "main.py"), target_functions=["slow.work.inc"], repo_root=str(repo),
                                    output_file=str(out), pytest_test_ids=None, timeout_s=120)
    assert result == (False, 0, "")
    doc = json.loads(out.read_text(encoding="utf-8"))
    [case] = doc["slow.work.inc"]["test"].values()
    # ... and no more than the child ran: never past its time-out.
    assert 1500 <= case["entry_script_execution_time_ms"] == doc["_entry_script_time_ms"] < 120_000

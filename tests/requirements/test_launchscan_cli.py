"""The command line, run the way a person runs it."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

FIXTURES_DIR = Path(__file__).parents[1] / "fixtures"

CALLS_REPO = FIXTURES_DIR / "launchscan_calls"
GOLDEN = Path(__file__).parent / "golden"
MODULE = "velmora_saas.tools.requirements.launchscan"


def run_cli(args, cwd):
    return subprocess.run([sys.executable, "-m", MODULE, *args], cwd=cwd, capture_output=True, text=True,
                          timeout=120)


def expected(name):
    root = CALLS_REPO.resolve()
    text = (GOLDEN / name).read_text()
    return text.replace("{ROOT}", json.dumps(str(root))[1:-1] if name.endswith(".json") else str(root))


@pytest.mark.parametrize("args", [[], ["--bogus", "x"], ["a", "b"], ["repo", "-o"]])
def test_usage_errors_exit_2(tmp_path, args):
    proc = run_cli(args, tmp_path)
    assert proc.returncode == 2
    # usage and error name the command that runs the program, not its __main__.py
    assert proc.stderr.startswith(f"usage: python -m {MODULE}")
    assert f"\npython -m {MODULE}: error: " in proc.stderr and "__main__" not in proc.stderr
    assert proc.stdout == "" and list(tmp_path.iterdir()) == []


def test_help(tmp_path):
    proc = run_cli(["-h"], tmp_path)
    assert proc.returncode == 0
    assert proc.stdout.startswith(f"usage: python -m {MODULE}")
    for text in ("Entry point analysis for a Python repo.", "Path to the repo to analyse",
                 "Save JSON output to this path", "--output", "-o", "repo_path"):
        assert text in proc.stdout


def test_report_only(tmp_path):
    proc = run_cli([str(CALLS_REPO)], tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == expected("launchscan_fixture_report.txt")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args", [
    ["-o", "out/a.json", "{repo}"],
    ["{repo}", "--output", "out/a.json"],
    ["{repo}", "--output=out/a.json"],
])
def test_json_output_relative_to_the_working_folder(tmp_path, args):
    (tmp_path / "out").mkdir()
    repo = os.path.relpath(CALLS_REPO, tmp_path)
    proc = run_cli([a.format(repo=repo) for a in args], tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == expected("launchscan_fixture_report.txt") + "JSON saved to: out/a.json\n"
    assert (tmp_path / "out/a.json").read_text() == expected("launchscan_fixture_report.json")


def test_empty_output_is_no_output_and_errors_are_not_caught(tmp_path):
    proc = run_cli([str(CALLS_REPO), "-o", ""], tmp_path)
    assert proc.returncode == 0 and "JSON saved" not in proc.stdout
    proc = run_cli([str(CALLS_REPO), "-o", "missing/a.json"], tmp_path)
    assert proc.returncode == 1
    assert "FileNotFoundError" in proc.stderr and "JSON saved" not in proc.stdout


def test_missing_repository_prints_an_empty_report(tmp_path):
    proc = run_cli(["nowhere"], tmp_path)
    assert proc.returncode == 0
    assert f"Repo: {tmp_path.resolve() / 'nowhere'}\n" in proc.stdout and "  (none found)\n" in proc.stdout

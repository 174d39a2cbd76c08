"""What the README and the demo's usage text tell a user about the runner."""

import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# Every environment variable the runner reads, with its default as the README gives it.
SETTINGS = {"VELMORA_SAAS_BACKEND_URL": "required", "VELMORA_RUNNER_ID": "required",
            "VELMORA_RUNNER_TOKEN": "required", "VELMORA_RUNNER_WORKDIR": "`~/.velmora-saas-runner/jobs`",
            "VELMORA_RUNNER_POLL_SECONDS": "`10`", "VELMORA_RUNNER_GIT_PAT": "unset", "LLM_MODEL": "`gpt-4o`",
            "REFACTOR_GROUPS": "`20`", "ENTRY_SCRIPT_GROUPS": "`20`",
            "VELMORA_RUNNER_WORKERS": "the cores the runner may use"}


def test_readme_lists_every_runner_setting_with_its_default():
    rows = {}
    for line in (ROOT / "README.md").read_text("utf-8").splitlines():
        m = re.match(r"\| `([A-Z_]+)` \| ([^|]+) \| (.+) \|$", line)
        if m:
            rows[m.group(1)] = (m.group(2).strip(), m.group(3))
    for name, default in SETTINGS.items():
        assert name in rows, name
        assert rows[name][0] == default, name


def test_help_and_docstring_list_every_setting_with_its_default(agent):
    help_text = subprocess.run([sys.executable, "-m", "velmora_saas.runner.agent", "--help"], capture_output=True,
                               text=True, timeout=60, check=True, env={"PATH": "/usr/bin:/bin"}).stdout
    for text in (help_text, agent.__doc__):
        for name, default in SETTINGS.items():
            [line] = [l for l in text.splitlines() if l.strip().startswith(name + " ")]
            assert default.strip("`") in line, (name, line)


def test_demo_usage_names_only_options_it_has():
    doc = (ROOT / "scripts" / "demo_job.py").read_text("utf-8").split('"""')[1]
    usage = next(line for line in doc.splitlines() if "demo_job.py" in line)
    help_text = subprocess.run([sys.executable, str(ROOT / "scripts" / "demo_job.py"), "--help"],
                               capture_output=True, text=True, timeout=60, check=True).stdout
    for option in re.findall(r"--[a-z-]+", usage):
        assert option in help_text, option

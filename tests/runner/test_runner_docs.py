"""What the README and the demo's usage text tell a user about the runner."""

import ast
import configparser
import os
import re
import shlex
import shutil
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


# ---- the README's install recipes, run or checked as written -----------------------

def _section(title):
    text = (ROOT / "README.md").read_text("utf-8")
    start = text.index(title + "\n")
    end = min((i for i in (text.find("\n## ", start + 1), text.find("\n### ", start + 1)) if i > 0),
              default=len(text))
    return text[start:end]


def _blocks(section, lang):
    return re.findall(r"^```" + lang + r"\n(.*?)^```$", section, re.S | re.M)


def _build_requirements():
    text = (ROOT / "pyproject.toml").read_text("utf-8")
    return ast.literal_eval(re.search(r"^requires = (\[.*\])$", text, re.M).group(1))


def _setup_build_dirs():
    """The build folders of the test command and the demo."""
    found = []
    for script in ("test", "demo"):
        text = (ROOT / "scripts" / script).read_text("utf-8")
        found += re.findall(r'^velmora_setup_env \S+ \S+ "([^"]+)"', text, re.M)
    return found


def _check_pip_lines(commands):
    """The build requirements installed are the project's own plus cmake and
    ninja; the package is built without isolation in a build folder of its own."""
    pip = [shlex.split(l) for l in commands.splitlines() if "/pip install" in l]
    assert len(pip) == 2, pip
    assert pip[0][2:] == _build_requirements() + ["cmake", "ninja"]
    assert "--no-build-isolation" in pip[1]
    [build_dir] = [a.split("=", 1)[1] for a in pip[1] if a.startswith("-Cbuild-dir=")]
    setup_dirs = _setup_build_dirs()
    assert len(setup_dirs) == 2 and build_dir not in setup_dirs and not build_dir.startswith("build/{")
    return pip[1][-1]


def test_development_install_has_a_build_folder_of_its_own():
    [commands] = [b for b in _blocks((ROOT / "README.md").read_text("utf-8"), "sh") if ".venv-dev" in b]
    subprocess.run(["bash", "-n"], input=commands, text=True, check=True, timeout=30)
    assert _check_pip_lines(commands) == "."


def test_install_a_runner_recipe(agent, monkeypatch, tmp_path):
    section = _section("### Install a runner")
    [commands] = _blocks(section, "sh")
    env_text, unit_text = _blocks(section, "ini")
    subprocess.run(["bash", "-n"], input=commands, text=True, check=True, timeout=30)
    target = _check_pip_lines(commands)
    extra = re.fullmatch(r"\.\[(\w+)\]", target).group(1)
    assert re.search(rf"^{extra} = \[", (ROOT / "pyproject.toml").read_text("utf-8"), re.M)

    # The help command, as written but with this environment's interpreter.
    [help_line] = [l for l in commands.splitlines() if l.endswith(" --help")]
    argv = shlex.split(help_line)
    venv_python = argv[0]
    done = subprocess.run([sys.executable, *argv[1:]], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stdout.startswith("usage: python -m velmora_saas.runner.agent")

    # The settings file: runner settings only, an absolute work folder, accepted by the start.
    settings = dict(line.split("=", 1) for line in env_text.splitlines() if line.strip())
    assert set(settings) <= set(SETTINGS)
    assert {k for k, v in SETTINGS.items() if v == "required"} <= set(settings)
    assert os.path.isabs(settings["VELMORA_RUNNER_WORKDIR"])
    for name in SETTINGS:
        monkeypatch.delenv(name, raising=False)
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    monkeypatch.chdir(tmp_path)
    cfg = agent._load_config()
    assert cfg["workdir"] == Path(settings["VELMORA_RUNNER_WORKDIR"])
    env_path = re.search(r"`(/etc/[\w.-]+\.env)`", section).group(1)

    # The unit: the runner as its own user, with that file, from that environment.
    unit = configparser.ConfigParser(interpolation=None, strict=True)
    unit.optionxform = str
    unit.read_string(unit_text)
    service = unit["Service"]
    assert service["User"] not in ("root", "0")
    assert service["EnvironmentFile"] == env_path
    assert service["ExecStart"] == venv_python + " -m velmora_saas.runner.agent"
    assert venv_python.startswith(re.search(r"python3 -m venv (\S+)", commands).group(1) + "/")
    assert os.path.isabs(service["WorkingDirectory"])
    assert "130" in service["SuccessExitStatus"].split()
    analyze = shutil.which("systemd-analyze")
    if analyze:  # checked by systemd itself, with an interpreter that exists here
        path = tmp_path / "velmora-runner.service"
        path.write_text(unit_text.replace(venv_python, sys.executable))
        done = subprocess.run([analyze, "verify", str(path)], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0 and str(path) not in done.stderr, done.stderr

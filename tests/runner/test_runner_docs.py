"""What the README and the demo's usage text tell a user about the runner."""

import ast
import configparser
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
from pathlib import Path

from patience import patience

import pytest

ROOT = Path(__file__).resolve().parents[2]

# Every environment variable the runner reads, with its default as the README gives it.
SETTINGS = {"VELMORA_SAAS_BACKEND_URL": "required", "VELMORA_RUNNER_ID": "required",
            "VELMORA_RUNNER_TOKEN": "required", "VELMORA_RUNNER_WORKDIR": "`~/.velmora-saas-runner/jobs` (in the home folder)",
            "VELMORA_RUNNER_POLL_SECONDS": "`10`", "VELMORA_RUNNER_GIT_PAT": "unset", "LLM_MODEL": "`gpt-4o`",
            "REFACTOR_GROUPS": "`20`", "ENTRY_SCRIPT_GROUPS": "`20`",
            "VELMORA_RUNNER_WORKERS": "the cores the runner may use",
            "VELMORA_RUNNER_CHILD_MEMORY_MB": "the machine's memory / (workers + 1)"}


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
            assert default.replace("`", "") in line, (name, line)
        # The memory bound's entry says what it holds and what holds it.
        entry = " ".join(text.split("VELMORA_RUNNER_CHILD_MEMORY_MB ", 1)[1].split()).split(" -h, ")[0]
        for words in ("with every process it starts", "the pages they map", "the files they keep in memory",
                      "a cgroup of its own", "else by the child's keeper",
                      # the keeper's limit on descriptors, which the bound raises
                      "may hold one open descriptor for each share of the bound a socket may hold queued, at "
                      "least 1024", "a larger bound raises it"):
            assert words in entry, (words, entry)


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
    """pip is upgraded first (the one a new environment brings may be too old
    for the options below); the build requirements installed are the
    project's own plus cmake and ninja; the package is built without
    isolation in a build folder of its own."""
    pip = [shlex.split(l) for l in commands.splitlines() if "/pip install" in l]
    assert len(pip) == 3, pip
    assert pip[0][2:] == ["--upgrade", "pip"]
    assert pip[1][2:] == _build_requirements() + ["cmake", "ninja"]
    assert "--no-build-isolation" in pip[2]
    [build_dir] = [a.split("=", 2)[2] for a in pip[2] if a.startswith("--config-settings=build-dir=")]
    setup_dirs = _setup_build_dirs()
    assert len(setup_dirs) == 2 and build_dir not in setup_dirs and not build_dir.startswith("build/{")
    return pip[2][-1]


# What pip says when it cannot reach the package index (the recipe needs it).
_OFFLINE = ("NewConnectionError", "Temporary failure in name resolution", "Network is unreachable",
            "No matching distribution found for scikit-build-core", "Could not find a version that satisfies "
            "the requirement pip")


def _run_as_written(commands, venv, tmp_path):
    """The recipe's venv line and its pip lines, in order, as the operator
    runs them in the checkout: with Debian's own python3, so that pip is the
    one its venv brings (23.0.1 on Debian 12), the environment made in
    tmp_path; the package's own install as a dry run (nothing is built)."""
    python3 = Path("/usr/bin/python3")
    if not python3.is_file() or subprocess.run([str(python3), "-c", "import ensurepip, venv"],
                                               capture_output=True).returncode != 0:
        pytest.skip("no Debian python3 with venv here: the recipe's commands cannot be run as written")
    place = tmp_path / "recipe-venv"
    lines = [l for l in commands.splitlines() if l.startswith("python3 -m venv ") or "/pip install" in l]
    assert lines[0] == f"python3 -m venv {venv}"
    env = {k: v for k, v in os.environ.items() if k not in ("PIP_NO_INDEX", "VIRTUAL_ENV", "PYTHONPATH")}
    for i, line in enumerate(lines):
        argv = shlex.split(line.replace(venv, str(place)))
        if argv[0] == "python3":
            argv[0] = str(python3)
        if i == len(lines) - 1:
            argv.insert(3, "--dry-run")
        done = subprocess.run(argv, cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)
        if done.returncode != 0 and any(m in done.stderr for m in _OFFLINE):
            pytest.skip(f"the package index cannot be reached: {line}")
        assert done.returncode == 0, (line, done.stderr[-2000:])
    return done.stdout


@pytest.mark.parametrize("recipe", ["development", "runner"])
def test_install_recipes_run_as_written_with_the_pip_venv_brings(recipe, tmp_path):
    if recipe == "runner":
        commands, venv = _blocks(_section("### Install a runner"), "sh")[0], "/opt/velmora-runner"
    else:
        [commands] = [b for b in _blocks((ROOT / "README.md").read_text("utf-8"), "sh") if ".venv-dev" in b]
        venv = ".venv-dev"
    out = _run_as_written(commands, venv, tmp_path)
    assert re.search(r"^Would install .*\bvelmora[_-]saas-", out, re.M | re.I), out[-2000:]


def test_development_install_has_a_build_folder_of_its_own():
    [commands] = [b for b in _blocks((ROOT / "README.md").read_text("utf-8"), "sh") if ".venv-dev" in b]
    subprocess.run(["bash", "-n"], input=commands, text=True, check=True, timeout=30)
    assert _check_pip_lines(commands) == "."


def test_install_a_runner_recipe(agent, monkeypatch, tmp_path):
    section = _section("### Install a runner")
    commands, report_command = _blocks(section, "sh")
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
    assert service["PrivateTmp"] == "yes"  # the sandbox leaves /tmp writable to customer code
    # A runner that refuses its settings is not restarted without end.
    assert service["Restart"] == "on-failure"
    burst, interval = int(unit["Unit"]["StartLimitBurst"]), int(unit["Unit"]["StartLimitIntervalSec"])
    assert burst * int(service["RestartSec"]) < interval
    # the burst counts the first start; past it only a reset (or the interval's end) lets a start through
    words = {4: "four", 5: "five"}
    assert f"at most {words[burst]} times" in section and f"(so {words[burst - 1]} restarts)" in section
    assert "`systemctl reset-failed velmora-runner`" in section
    analyze = shutil.which("systemd-analyze")
    if analyze:  # checked by systemd itself, with an interpreter that exists here
        path = tmp_path / "velmora-runner.service"
        path.write_text(unit_text.replace(venv_python, sys.executable))
        done = subprocess.run([analyze, "verify", str(path)], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0 and str(path) not in done.stderr, done.stderr


def test_report_command_writes_the_page_of_a_job(tmp_path):
    """The README's command for a job's report, run as written on a results
    folder laid out as a job leaves it (its interpreter this one's)."""
    from report.report_support import make_results

    [command] = [l for l in _blocks(_section("### Install a runner"), "sh")[1].splitlines() if l.strip()]
    argv = shlex.split(command)
    results_arg = argv[-1]
    m = re.fullmatch(r"(/\S+)/JOB_ID/results/results_STAMP", results_arg)
    assert m, results_arg
    workdir = re.search(r"^VELMORA_RUNNER_WORKDIR=(.+)$", _section("### Install a runner"), re.M).group(1)
    assert m.group(1) == workdir
    job = tmp_path / "jobs" / "demo-1"
    results = make_results(job, run_summary={"failed_scripts": []}, name="results_20261213_101500")
    (job / "results").mkdir()
    results = results.rename(job / "results" / results.name)
    argv[-1] = str(results)
    done = subprocess.run([sys.executable, *argv[1:]], cwd=tmp_path, capture_output=True, text=True, timeout=patience(120))
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"[report] Written to {results / 'report.html'}\n"
    assert (results / "report.html").read_text("utf-8").startswith("<!DOCTYPE html>")

    # The form for a user who may only read the folder: the page goes where they say, the folder stays as it is.
    section = " ".join(_section("### Install a runner").split())
    [own, plain] = re.search(r"with `(summarypage\(.+?\))` in place of `(summarypage\(.+?\))` and the page's path",
                             section).groups()
    (results / "report.html").unlink()
    before = sorted(p.relative_to(job) for p in job.rglob("*"))
    argv[2] = argv[2].replace(plain, own)
    done = subprocess.run([sys.executable, *argv[1:], str(tmp_path / "mine.html")], cwd=tmp_path,
                          capture_output=True, text=True, timeout=patience(120))
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"[report] Written to {tmp_path / 'mine.html'}\n"
    assert (tmp_path / "mine.html").read_text("utf-8").startswith("<!DOCTYPE html>")
    assert sorted(p.relative_to(job) for p in job.rglob("*")) == before


def test_prune_command_follows_no_link_out_of_a_job_folder(tmp_path):
    """The README's pruning command, run as written on a work folder where customer code left
    links to a folder outside the job (in place of a folder, at a job folder's top) and folders
    without rights: the old job goes whole, the running one and the folder outside stay as they
    were (as root, a folder as shared as /tmp would otherwise lose its sticky bit)."""
    [command] = _blocks(_section("### Job folders: what they hold and how to prune them"), "sh")
    workdir = "/var/lib/velmora-runner/jobs"
    assert command.startswith(f"cd {workdir} &&")
    jobs = tmp_path / "jobs"
    outside = tmp_path / "outside"
    (outside / "pkg").mkdir(parents=True)
    (outside / "pkg" / "work.py").write_text("theirs")
    modes = {outside: 0o1777, outside / "pkg": 0o700, outside / "pkg" / "work.py": 0o600}
    old, running = jobs / "job-old", jobs / "job-new"
    for job in (old, running):
        (job / "repo").mkdir(parents=True)
        (job / "repo" / "pkg").symlink_to(outside)
        (job / "outside").symlink_to(outside / "pkg")
        (job / "results" / "locked").mkdir(parents=True)
        (job / "results" / "locked" / "f").write_text("x")
    for path, mode in modes.items():
        path.chmod(mode)
    for job in (old, running):
        (job / "results" / "locked").chmod(0)
    long_ago = os.stat(old).st_mtime - 30 * 86400
    os.utime(old, (long_ago, long_ago))
    done = subprocess.run(["sh", "-c", command.replace(workdir, shlex.quote(str(jobs)), 1)], capture_output=True,
                          text=True, timeout=patience(120))
    assert (done.returncode, done.stderr) == (0, "")
    assert sorted(p.name for p in jobs.iterdir()) == ["job-new"]
    assert {p: stat.S_IMODE(os.lstat(p).st_mode) for p in modes} == modes
    assert (outside / "pkg" / "work.py").read_text() == "theirs"
    assert stat.S_IMODE(os.stat(running / "results" / "locked").st_mode) == 0
    (running / "results" / "locked").chmod(0o700)  # (for pytest's own removal)

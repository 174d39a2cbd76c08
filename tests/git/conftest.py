"""Real git against local repositories, isolated from the machine's own git
configuration and credentials."""

import os
import subprocess
import sys

import pytest

# Variables that would point git somewhere else or feed it settings.
_GIT_STRAY = ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_CONFIG_PARAMETERS",
              "GIT_CONFIG_COUNT", "GIT_ASKPASS", "SSH_ASKPASS", "GIT_TRACE", "GIT_TRACE_CURL", "GIT_CURL_VERBOSE")
_IDENTITY = {"GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.invalid",
             "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@example.invalid"}


def _isolated_env(home):
    env = {k: v for k, v in os.environ.items() if k not in _GIT_STRAY}
    env.update(_IDENTITY, HOME=str(home), GIT_CONFIG_NOSYSTEM="1", GIT_TERMINAL_PROMPT="0",
               XDG_CONFIG_HOME=str(home))
    return env


@pytest.fixture(scope="session")
def git_home(tmp_path_factory):
    return tmp_path_factory.mktemp("git-home")


@pytest.fixture(autouse=True)
def isolated_git(monkeypatch, git_home):
    """The runner's environment as the modules see it: no machine settings,
    no credential prompt."""
    for name in _GIT_STRAY:
        monkeypatch.delenv(name, raising=False)
    for name, value in _isolated_env(git_home).items():
        monkeypatch.setenv(name, value)


class Repo:
    """A work tree driven with plain git, for building histories."""

    def __init__(self, path, env):
        self.path = path
        self.env = env
        self.git("init", "-q", "-b", "main")

    def git(self, *args):
        return subprocess.run(["git", "-C", str(self.path), *args], env=self.env, check=True,
                              capture_output=True, text=True).stdout.strip()

    def write(self, rel, content):
        p = self.path / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(content.encode() if isinstance(content, str) else content)

    def remove(self, rel):
        self.git("rm", "-q", rel)

    def commit(self, message="c"):
        self.git("add", "-A")
        self.git("commit", "-q", "--allow-empty", "-m", message)
        return self.git("rev-parse", "HEAD")


@pytest.fixture(scope="session")
def make_repo(tmp_path_factory, git_home):
    env = _isolated_env(git_home)

    def make(name="repo"):
        return Repo(tmp_path_factory.mktemp(name), env)
    return make


@pytest.fixture(scope="session")
def origin(tmp_path_factory, make_repo):
    """A bare repository with three commits on main and a branch "feature".

    Returns (root folder holding "origin.git", {name: commit id}).
    """
    work = make_repo("origin-work")
    shas = {}
    for i in range(1, 4):
        work.write("app.py", "def f():\n    return %d\n" % i)
        shas["c%d" % i] = work.commit("c%d" % i)
    work.git("checkout", "-q", "-b", "feature")
    work.write("feature.py", "def g():\n    pass\n")
    shas["feature"] = work.commit("feature")
    work.git("checkout", "-q", "main")
    root = tmp_path_factory.mktemp("served")
    subprocess.run(["git", "clone", "-q", "--bare", str(work.path), str(root / "origin.git")],
                   env=work.env, check=True)
    return root, shas


@pytest.fixture
def argv_log(tmp_path, monkeypatch):
    """Puts a `git` first on the search path that records its argument list,
    folder and environment, then runs the real git. Returns a reader of the
    calls."""
    real = subprocess.run(["sh", "-c", "command -v git"], capture_output=True, text=True, check=True).stdout.strip()
    shim_dir = tmp_path / "shim"
    shim_dir.mkdir()
    log = tmp_path / "argv.log"
    shim = shim_dir / "git"
    shim.write_text(
        "#!%s\n"
        "import json, os, sys\n"
        "with open(%r, 'a') as f:\n"
        "    f.write(json.dumps({'argv': sys.argv[1:], 'cwd': os.getcwd(), 'env': dict(os.environ)}) + '\\n')\n"
        "os.execv(%r, ['git'] + sys.argv[1:])\n" % (sys.executable, str(log), real))
    shim.chmod(0o755)
    monkeypatch.setenv("PATH", str(shim_dir) + os.pathsep + os.environ["PATH"])

    def calls():
        import json
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]
    return calls

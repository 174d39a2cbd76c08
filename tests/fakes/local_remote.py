"""Bare git repositories on the local disk that stand for the code host.

    remote_root = make_remote(work, sample_dir, "acme/pricing")
    env.update(insteadof_env(remote_root))   # https://github.com/acme/pricing -> the bare repository

The code host's prefix is mapped by git's ``insteadOf`` through
``GIT_CONFIG_COUNT``, so nothing but the environment of the process that
runs git changes.
"""

import shutil
import subprocess
from pathlib import Path

CODE_HOST = "https://github.com/"
_IDENT = ["-c", "user.name=Sample", "-c", "user.email=sample@example.invalid", "-c", "core.autocrlf=false"]


def _git(*args, cwd=None, env=None):
    subprocess.run(["git", *args], cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, timeout=60)


def make_remote(work, sample, full_name, branch="main"):
    """A bare repository of ``sample``'s files at ``<work>/remote/<full_name>.git``; returns ``<work>/remote``."""
    work = Path(work)
    src = work / "sources" / full_name
    shutil.copytree(sample, src)
    _git("init", "-q", "-b", branch, str(src))
    _git(*_IDENT, "add", "-A", cwd=src)
    _git(*_IDENT, "commit", "-q", "-m", "Sample repository", cwd=src)
    bare = work / "remote" / (full_name + ".git")
    bare.parent.mkdir(parents=True, exist_ok=True)
    _git("clone", "-q", "--bare", str(src), str(bare))
    return work / "remote"


def insteadof_env(remote_root):
    """Environment entries that send the code host's prefix to ``remote_root``."""
    return {
        "GIT_CONFIG_COUNT": "1",
        "GIT_CONFIG_KEY_0": f"url.{Path(remote_root).as_uri()}/.insteadOf",
        "GIT_CONFIG_VALUE_0": CODE_HOST,
        "GIT_TERMINAL_PROMPT": "0",
    }

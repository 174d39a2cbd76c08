"""Runner agent fixtures: a child runner started as users start it, and the
agent module imported in-process over the stand-in pipeline."""

import importlib.util
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from patience import patience

STANDIN = Path(__file__).parent / "standin"
TOKEN = "tok-3f9c-secret"

_RUNNER_VARS = ("VELMORA_SAAS_BACKEND_URL", "VELMORA_RUNNER_ID", "VELMORA_RUNNER_TOKEN", "VELMORA_RUNNER_WORKDIR",
                "VELMORA_RUNNER_POLL_SECONDS", "VELMORA_RUNNER_GIT_PAT", "LLM_MODEL", "REFACTOR_GROUPS",
                "ENTRY_SCRIPT_GROUPS", "VELMORA_TEST_PIPELINE_PLAN", "VELMORA_RUNNER_WORKERS")


def clean_env():
    env = {k: v for k, v in os.environ.items() if k not in _RUNNER_VARS and "proxy" not in k.lower()}
    env["PYTHONPATH"] = str(STANDIN)
    env["PYTHONUNBUFFERED"] = "1"
    return env


class Runner:
    """A child ``python -m velmora_saas.runner.agent``."""

    def __init__(self, env, cwd):
        self.proc = subprocess.Popen([sys.executable, "-m", "velmora_saas.runner.agent"], env=env, cwd=cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stdout = self.stderr = None

    def wait_until(self, predicate, timeout=30):
        end = time.monotonic() + patience(timeout)
        while time.monotonic() < end:
            if predicate():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        if not predicate():
            self.stop()
            raise AssertionError(f"condition not met; stdout={self.stdout!r} stderr={self.stderr!r}")

    def stop(self):
        """Interrupt the runner (it has no other way to end) and collect its output."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            out, err = self.proc.communicate(timeout=patience(60))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        self.stdout, self.stderr = out.decode("utf-8"), err.decode("utf-8")
        return self

    def finish(self, timeout=60):
        """Wait for the runner to end by itself (`timeout`: a safety net, stretched by the machine's load)."""
        out, err = self.proc.communicate(timeout=patience(timeout))
        self.stdout, self.stderr = out.decode("utf-8"), err.decode("utf-8")
        return self

    @property
    def returncode(self):
        return self.proc.returncode


@pytest.fixture(name="clean_env")
def clean_env_fixture():
    """A function giving the environment without runner settings, the stand-in pipeline first."""
    return clean_env


@pytest.fixture
def runner_env(tmp_path, backend):
    env = clean_env()
    env.update({
        "VELMORA_SAAS_BACKEND_URL": backend.url + "/",
        "VELMORA_RUNNER_ID": "7",
        "VELMORA_RUNNER_TOKEN": TOKEN,
        "VELMORA_RUNNER_WORKDIR": str(tmp_path / "jobs"),
        "VELMORA_RUNNER_POLL_SECONDS": "0.05",
        "VELMORA_TEST_PIPELINE_PLAN": str(tmp_path / "plan.json"),
    })
    (tmp_path / "plan.json").write_text("{}")
    return env


@pytest.fixture
def start_runner(tmp_path):
    started = []

    def start(env, plan=None):
        if plan is not None:
            Path(env["VELMORA_TEST_PIPELINE_PLAN"]).write_text(json.dumps(plan))
        r = Runner(env, tmp_path)
        started.append(r)
        return r

    yield start
    for r in started:
        if r.proc.poll() is None:
            r.stop()


@pytest.fixture(scope="session")
def agent():
    """runner.agent imported in this process over the stand-in pipeline."""
    saved = sys.modules.get("pipeline")
    spec = importlib.util.spec_from_file_location("pipeline", STANDIN / "pipeline.py")
    standin = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(standin)
    sys.modules["pipeline"] = standin
    try:
        import runner.agent as module
    finally:
        if saved is None:
            sys.modules.pop("pipeline", None)
        else:
            sys.modules["pipeline"] = saved
    return module

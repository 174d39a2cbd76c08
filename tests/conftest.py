"""Test set-up shared by every test folder.

The tests run against the installed package. Importing it puts the package
folder on the module search path, so the modules are imported the way the
runner imports them: ``tools.metadata.srcatlas``, ``runner.proxyrelay``.
"""

import os
import sys

import velmora_saas

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
FIXTURES_DIR = os.path.join(TESTS_DIR, "fixtures")

# tests/fakes holds loopback servers shared by several test folders.
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)

assert velmora_saas.PACKAGE_DIR in sys.path

import pytest


@pytest.fixture(autouse=True)
def no_proxy_env(monkeypatch):
    """Loopback requests must never go to a proxy named in the environment."""
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(autouse=True)
def fresh_relay_budget():
    """Each test starts as a job does, with the whole budget of customer text in the output
    (the budget belongs to the process, which runs every test of the session)."""
    from tools.local import jobs

    jobs._relay_budget(8 << 20)


@pytest.fixture
def backend():
    """A fake service backend on 127.0.0.1 for runner 7 (see fakes/backend.py)."""
    from fakes.backend import FakeBackend

    with FakeBackend(runner_id=7) as server:
        yield server


@pytest.fixture
def dropbox():
    """A drop box on 127.0.0.1 for what customer code reports back (tests/fakes/dropbox.py)."""
    from fakes.dropbox import DropBox

    with DropBox() as box:
        yield box

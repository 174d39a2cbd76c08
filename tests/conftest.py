"""Test set-up shared by every test folder.

The tests run against the installed package. Importing it puts the package
folder on the module search path, so the modules are imported the way the
runner imports them: ``tools.metadata.srcatlas``, ``runner.proxyrelay``.
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile

import velmora_saas

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
FIXTURES_DIR = os.path.join(TESTS_DIR, "fixtures")

# tests/fakes holds loopback servers shared by several test folders.
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)

assert velmora_saas.PACKAGE_DIR in sys.path

import pytest


def _clear_groups_of_killed_runners():
    """Runners the suite kills on purpose (SIGKILL) leave their children's empty memory cgroups,
    which the next runner to start removes: a fresh process deciding its road does so now, so
    that the suite leaves none on the machine."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        subprocess.run([sys.executable, "-c", "import _common; _common.memory_cgroup()"], env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    except (OSError, subprocess.SubprocessError):
        pass


@pytest.fixture(scope="session", autouse=True)
def nothing_left_in_the_temporary_folder(tmp_path_factory):
    """The suite leaves nothing in the temporary folder. Its tests (and their
    children) get a fresh one, a folder `tmp` inside a fresh folder of the
    temporary folder, with its mode: what is left in either at the end
    (the runner outside a job puts a child's private /tmp beside its
    temporary folder when the child may write all of it) fails the session,
    and is removed. pytest's own folders (tmp_path) stay where pytest keeps
    them. Other processes of the machine writing to the same temporary
    folder do not count.

    The machine's /tmp is looked at too: Python's tempfile falls back there
    when the folder it was given is unusable, and what code under test
    leaves there, locked, fails the session and is removed likewise
    (tests/machine_tmp.py says what counts, so that what other programs
    write there meanwhile does not)."""
    import machine_tmp

    begun = machine_tmp.start()
    tmp_path_factory.getbasetemp()
    outer = tempfile.gettempdir()
    holder = tempfile.mkdtemp(prefix="velmora-tests-", dir=outer)
    inner = os.path.join(holder, "tmp")
    os.mkdir(inner)
    for folder in (holder, inner):
        os.chmod(folder, stat.S_IMODE(os.stat(outer).st_mode))
    saved = {name: os.environ.get(name) for name in ("TMPDIR", "TEMP", "TMP")}
    for name, value in saved.items():
        if name == "TMPDIR" or value is not None:
            os.environ[name] = inner
    tempfile.tempdir = None
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        tempfile.tempdir = None
        left = sorted(os.path.join("tmp", n) for n in os.listdir(inner)) + sorted(
            n for n in os.listdir(holder) if n != "tmp")
        for folder, dirs, _ in os.walk(holder):  # rights given back on the way down, as far as ours
            for d in dirs:
                try:
                    os.chmod(os.path.join(folder, d), 0o700)
                except OSError:
                    pass
        shutil.rmtree(holder, ignore_errors=True)
    machine_left = machine_tmp.left_since(begun)
    machine_tmp.remove(machine_left)
    _clear_groups_of_killed_runners()
    faults = []
    if left:
        faults.append(f"the tests left in {holder} (their temporary folder, tmp, and beside it): {left[:20]}")
    if machine_left:
        faults.append(f"the tests left in {machine_tmp.MACHINE_TMP} (where Python's tempfile falls back from an "
                      f"unusable temporary folder): {machine_left[:20]}")
    if faults:
        pytest.fail("; ".join(faults), pytrace=False)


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


# ---- a long test says that it is long ----------------------------------------------------------
# Under -q pytest prints nothing while a test runs, and a test that runs a whole job takes minutes on
# a busy machine: a test still running after LONG_AFTER seconds says so on the terminal, and again
# every LONG_AFTER seconds, so that a long run never looks like a hang.
LONG_AFTER = 60
_terminal = {}


def pytest_configure(config):
    # The terminal as it is outside a test (its output captured while one runs).
    try:
        _terminal["fd"] = os.dup(sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        pass


def _telling(what):
    """A context in which a line naming `what` reaches the terminal every LONG_AFTER seconds."""
    import contextlib
    import threading
    import time

    @contextlib.contextmanager
    def telling():
        fd = _terminal.get("fd")
        done = threading.Event()

        def tell():
            start = time.monotonic()
            while not done.wait(LONG_AFTER):
                line = f"\n{what}: still running after {time.monotonic() - start:.0f} s\n"
                try:
                    os.write(fd, line.encode("utf-8", "replace"))
                except OSError:
                    return

        teller = threading.Thread(target=tell, name="long-test-teller", daemon=True) if fd is not None else None
        if teller:
            teller.start()
        try:
            yield
        finally:
            done.set()
            if teller:
                teller.join()

    return telling()


@pytest.hookimpl(hookwrapper=True)
def pytest_collection(session):
    # Importing some 240 test files (and the package's modules) takes minutes on a busy machine,
    # before the first dot: that is said too.
    with _telling("[collecting] the test files"):
        yield


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    with _telling(f"[long test] {item.nodeid}"):
        yield

"""Loading the compiled orchestrator the way the job executor loads it: by
file path from the package's docker folder, under the name "orchestrator",
never through the package."""

import importlib.util
import pathlib
import sys

import pytest

import velmora_saas

DOCKER_DIR = pathlib.Path(velmora_saas.PACKAGE_DIR) / "docker"
FIXTURE_REPO = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "orchestrator_repo"


def has_validate_via_script():
    import tools.testing.validate as validate

    return hasattr(validate, "validate_via_script")


def pytest_collection_modifyitems(items):
    """Tests marked needs_validate_via_script skip until that function exists."""
    if has_validate_via_script():
        return
    skip = pytest.mark.skip(reason="tools.testing.validate has no validate_via_script yet")
    for item in items:
        if item.get_closest_marker("needs_validate_via_script"):
            item.add_marker(skip)


def pytest_configure(config):
    config.addinivalue_line("markers", "needs_validate_via_script: runs the real script-rerun validation")


def load_orchestrator():
    """A fresh module object, as the job executor loads it."""
    matches = list(DOCKER_DIR.glob("orchestrator.*.pyd")) or list(DOCKER_DIR.glob("orchestrator.*.so"))
    assert matches, f"no compiled orchestrator under {DOCKER_DIR}"
    spec = importlib.util.spec_from_file_location("orchestrator", matches[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def loader():
    """load_orchestrator, for fixtures of a wider scope."""
    return load_orchestrator


@pytest.fixture(scope="session")
def fixture_repo():
    return FIXTURE_REPO


@pytest.fixture
def adapter():
    """A recording stand-in for the language adapter's pip run."""
    return RecordingAdapter()


@pytest.fixture
def load(monkeypatch):
    """Loads the orchestrator. Until the script-rerun validation exists, its
    module gets a stand-in name that fails when called, so that the steps
    that do not validate can be tested."""
    if not has_validate_via_script():
        import tools.testing.validate as validate

        def validate_via_script(*args, **kwargs):
            raise AssertionError("validate_via_script is not built yet")

        monkeypatch.setattr(validate, "validate_via_script", validate_via_script, raising=False)
    return load_orchestrator


@pytest.fixture
def orch(load):
    return load()


class RecordingAdapter:
    """Stands in for the language adapter's pip run: records each call."""

    def __init__(self):
        self.calls = []

    def install_dependencies(self, packages):
        self.calls.append(packages)

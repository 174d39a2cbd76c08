"""The restricted environment of collection children, built in-process."""

import os
import sys

import pytest

from tools.testing import sandboxrun

POSIX_NAMES = ["PATH", "HOME", "LANG", "LC_ALL", "TMPDIR", "TEMP", "TMP"]
WINDOWS_NAMES = ["SYSTEMROOT", "SYSTEMDRIVE", "COMSPEC", "PATHEXT", "USERPROFILE", "APPDATA", "LOCALAPPDATA"]


@pytest.fixture
def environ(monkeypatch):
    for name in list(os.environ):
        monkeypatch.delenv(name)
    # Set in an order unlike the allow-list's, with secrets beside them.
    for name in reversed(POSIX_NAMES + WINDOWS_NAMES):
        monkeypatch.setenv(name, "v-" + name)
    monkeypatch.delenv("TEMP")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-secret")
    monkeypatch.setenv("PYTHONPATH", "/runner/own")
    monkeypatch.setenv("PYTHONHASHSEED", "random")
    monkeypatch.setattr(sys, "path", ["/pkg", "", "/lib/python3", "", "relative"])


@pytest.mark.parametrize("platform,names,sep", [
    ("linux", [n for n in POSIX_NAMES if n != "TEMP"], ":"),
    ("win32", [n for n in POSIX_NAMES + WINDOWS_NAMES if n != "TEMP"], ";"),
])
def test_allow_list_in_order_then_fixed_settings(environ, monkeypatch, platform, names, sep):
    monkeypatch.setattr(sys, "platform", platform)
    env = sandboxrun.build_restricted_env()
    expected = [(n, "v-" + n) for n in names] + [
        ("PYTHONHASHSEED", "0"), ("PYTHONDONTWRITEBYTECODE", "1"), ("PYTEST_ADDOPTS", "-p no:cacheprovider"),
        ("PYTHONPATH", sep.join(["/pkg", "/lib/python3", "relative"]))]
    assert list(env.items()) == expected
    assert type(env) is dict


def test_search_path_edge_cases(environ, monkeypatch):
    monkeypatch.setattr(sys, "path", ["", ""])
    assert sandboxrun.build_restricted_env()["PYTHONPATH"] == ""
    monkeypatch.setattr(sys, "path", ["/a", 5])
    with pytest.raises(TypeError, match="expected str instance, int found"):
        sandboxrun.build_restricted_env()


def test_reads_the_environment_afresh(environ, monkeypatch):
    first = sandboxrun.build_restricted_env()
    monkeypatch.setenv("LC_ALL", "C.UTF-8")
    sys.path.append("/later")
    second = sandboxrun.build_restricted_env()
    assert "LC_ALL" in first and second["LC_ALL"] == "C.UTF-8"
    assert second["PYTHONPATH"].endswith(":/later") and first is not second

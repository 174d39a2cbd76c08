"""Dependency installation with real pip, offline: a throwaway virtual
environment receives local projects built by an in-tree build backend (no
download needed). A small launcher in front of its interpreter records the
argument list pip was given."""

import json
import os
import subprocess
import sys
import venv
from pathlib import Path

import pytest

from tools.languages.langbridge import Langbridge

A = Langbridge()
SECRETS = ("VELMORA_RUNNER_TOKEN", "VELMORA_RUNNER_GIT_PAT", "OPENAI_API_KEY", "ANTHROPIC_API_KEY")

BACKEND = r'''
import base64, hashlib, json, os, zipfile

NAME = {name!r}


def _write_wheel(directory):
    record_env = os.environ.get("VM_RECORD_BUILD_ENV")
    if record_env:
        with open(record_env, "w") as f:
            json.dump(dict(os.environ), f)
    dist = NAME + "-1.0"
    files = {{
        NAME + ".py": b"VALUE = 1\n",
        dist + ".dist-info/METADATA": ("Metadata-Version: 2.1\nName: %s\nVersion: 1.0\n" % NAME).encode(),
        dist + ".dist-info/WHEEL": b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }}
    record = []
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d" % (path, digest, len(data)))
    record.append(dist + ".dist-info/RECORD,,")
    files[dist + ".dist-info/RECORD"] = ("\n".join(record) + "\n").encode()
    filename = dist + "-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(directory, filename), "w") as zf:
        for path, data in files.items():
            zf.writestr(path, data)
    return filename


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory)
'''


def make_project(root, name):
    root.mkdir(parents=True)
    (root / "pyproject.toml").write_text(
        '[build-system]\nrequires = []\nbuild-backend = "vm_backend"\nbackend-path = ["."]\n'
        '[project]\nname = "%s"\nversion = "1.0"\n' % name)
    (root / "vm_backend.py").write_text(BACKEND.format(name=name))
    return root


@pytest.fixture(scope="module")
def target_env(tmp_path_factory):
    base = tmp_path_factory.mktemp("pipenv")
    venv.EnvBuilder(with_pip=True).create(base / "venv")
    python = base / "venv" / "bin" / "python"
    launcher = base / "python-launcher"
    launcher.write_text(
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > \"$VM_ARGV_FILE\"\n"
        "if [ -n \"$VM_BAD_BYTES\" ]; then printf 'bad \\377\\376 bytes\\n' >&2; fi\n"
        'exec "' + str(python) + '" "$@"\n')
    launcher.chmod(0o755)
    projects = base / "projects"
    for name in ("vm_probe_a", "vm_probe_b", "vm_probe_env"):
        make_project(projects / name, name)
    wheels = base / "wheels"
    wheels.mkdir()
    subprocess.run([sys.executable, "-c", "import sys, vm_backend; vm_backend.build_wheel(sys.argv[1])", str(wheels)],
                   cwd=projects / "vm_probe_a", env={**os.environ, "PYTHONPATH": "."}, check=True)
    return {"python": python, "launcher": launcher, "projects": projects, "wheels": wheels}


@pytest.fixture
def pip_env(target_env, tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "executable", str(target_env["launcher"]))
    monkeypatch.chdir(target_env["projects"])
    argv_file = tmp_path / "argv.txt"
    for name, value in {"PIP_NO_INDEX": "1", "PIP_CONFIG_FILE": os.devnull, "PIP_DISABLE_PIP_VERSION_CHECK": "1",
                        "PIP_NO_CACHE_DIR": "1", "VM_ARGV_FILE": str(argv_file)}.items():
        monkeypatch.setenv(name, value)
    for name in ("PIP_FIND_LINKS", "PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "PIP_USER", "PIP_TARGET"):
        monkeypatch.delenv(name, raising=False)

    def argv():
        return argv_file.read_text().splitlines() if argv_file.exists() else None

    def installed():
        out = subprocess.run([str(target_env["python"]), "-m", "pip", "list", "--format=json"],
                             capture_output=True, text=True, check=True).stdout
        return {p["name"].replace("-", "_") for p in json.loads(out)}

    def uninstall():
        subprocess.run([str(target_env["python"]), "-m", "pip", "uninstall", "-y", "-q",
                        "vm_probe_a", "vm_probe_b", "vm_probe_env"], capture_output=True)

    uninstall()
    yield {"argv": argv, "installed": installed, "tmp": tmp_path, **target_env}


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def test_empty_list_prints_nothing_and_starts_nothing(pip_env, capsys):
    assert A.install_dependencies([]) is None
    assert capsys.readouterr().out == ""
    assert pip_env["argv"]() is None


def test_two_packages(pip_env, capsys):
    assert A.install_dependencies(["./vm_probe_a", "./vm_probe_b"]) is None
    assert lines(capsys) == ["[deps] Installing 2 package(s): ./vm_probe_a, ./vm_probe_b", "[deps] Install complete"]
    assert pip_env["argv"]() == ["-m", "pip", "install", "-q", "--no-warn-script-location",
                                 "./vm_probe_a", "./vm_probe_b"]
    assert {"vm_probe_a", "vm_probe_b"} <= pip_env["installed"]()


def test_failing_pip_is_reported_and_the_call_goes_on(pip_env, capsys):
    assert A.install_dependencies(["vm-no-such-package-anywhere"]) is None
    out = capsys.readouterr().out
    head, rest = out.split("\n", 1)
    assert head == "[deps] Installing 1 package(s): vm-no-such-package-anywhere"
    assert rest.startswith("[deps] pip stderr:\nERROR: ")
    assert "vm-no-such-package-anywhere" in rest
    assert rest.endswith("\n[deps] pip install exited 1 \u2014 continuing\n")


def test_warnings_of_a_successful_install_are_shown(pip_env, capsys, monkeypatch):
    monkeypatch.setenv("PIP_FIND_LINKS", "%s %s" % (pip_env["tmp"] / "no-such-folder", pip_env["wheels"]))
    A.install_dependencies(["vm_probe_a"])
    out = lines(capsys)
    assert out[0] == "[deps] Installing 1 package(s): vm_probe_a"
    assert out[1] == "[deps] pip stderr:"
    assert out[2].startswith("WARNING: ") and "no-such-folder" in out[2]
    assert out[-1] == "[deps] Install complete"


def test_undecodable_output_is_shown_with_replacement_characters(pip_env, capsys, monkeypatch):
    monkeypatch.setenv("VM_BAD_BYTES", "1")
    assert A.install_dependencies(["./vm_probe_a"]) is None
    out = lines(capsys)
    assert out[1:] == ["[deps] pip stderr:", "bad \ufffd\ufffd bytes", "[deps] Install complete"]


@pytest.mark.parametrize("entries,tail", [
    (["-r reqs.txt"], ["-r", "reqs.txt"]),
    (["-rreqs.txt"], ["-r", "reqs.txt"]),
    (["--requirement=reqs.txt"], ["--requirement", "reqs.txt"]),
    (["--requirement   reqs.txt  "], ["--requirement", "reqs.txt"]),
    (["-r", "reqs.txt"], ["-r", "reqs.txt"]),
    (["./vm_probe_b", "-c cons.txt"], ["./vm_probe_b", "-c", "cons.txt"]),
    (["--constraint=cons.txt", "./vm_probe_b"], ["--constraint", "cons.txt", "./vm_probe_b"]),
    (["-e ./vm_probe_a"], ["-e", "./vm_probe_a"]),
    (["--editable=./vm_probe_a"], ["--editable", "./vm_probe_a"]),
])
def test_file_options_reach_pip_as_option_and_value(pip_env, capsys, entries, tail):
    (pip_env["projects"] / "reqs.txt").write_text("./vm_probe_a\n")
    (pip_env["projects"] / "cons.txt").write_text("vm_probe_b==1.0\n")
    A.install_dependencies(list(entries))
    out = lines(capsys)
    assert out[0] == "[deps] Installing %d package(s): %s" % (len(entries), ", ".join(entries))
    assert out[-1] == "[deps] Install complete", out
    assert pip_env["argv"]()[5:] == tail


@pytest.mark.parametrize("entry", [
    "--index-url=http://127.0.0.1:9/simple", "-i http://127.0.0.1:9/simple", "--extra-index-url x",
    "--target /", "-t/tmp/x", "--trusted-host example.com", "--find-links=.", "--requirements x",
    "--editable-mode x", "--pre", "-q", "-", "--", "--user",
])
def test_other_options_are_refused_before_anything_happens(pip_env, capsys, entry):
    with pytest.raises(ValueError) as err:
        A.install_dependencies(["./vm_probe_a", entry])
    assert repr(entry) in str(err.value)
    assert capsys.readouterr().out == ""
    assert pip_env["argv"]() is None


def test_an_entry_that_is_not_text_fails_the_join_first(pip_env, capsys):
    with pytest.raises(TypeError, match="sequence item 1: expected str instance, int found"):
        A.install_dependencies(["--index-url=x", 3])
    assert capsys.readouterr().out == ""
    assert pip_env["argv"]() is None


def test_pip_never_sees_the_runner_secrets(pip_env, capsys, monkeypatch):
    record = pip_env["tmp"] / "build-env.json"
    monkeypatch.setenv("VM_RECORD_BUILD_ENV", str(record))
    monkeypatch.setenv("VM_HARMLESS_SETTING", "passed on")
    for name in SECRETS:
        monkeypatch.setenv(name, "secret-value-of-" + name)
    A.install_dependencies(["./vm_probe_env"])
    assert lines(capsys)[-1] == "[deps] Install complete"
    seen = json.loads(record.read_text())
    assert seen["VM_HARMLESS_SETTING"] == "passed on"
    assert not set(SECRETS) & set(seen)
    assert not any("secret-value-of" in v for v in seen.values())
    assert os.environ["OPENAI_API_KEY"] == "secret-value-of-OPENAI_API_KEY"  # the runner keeps its own


def test_an_interpreter_that_cannot_start_raises(pip_env, capsys, monkeypatch):
    monkeypatch.setattr(sys, "executable", str(pip_env["tmp"] / "no-python"))
    with pytest.raises(FileNotFoundError):
        A.install_dependencies(["./vm_probe_a"])
    assert lines(capsys) == ["[deps] Installing 1 package(s): ./vm_probe_a"]

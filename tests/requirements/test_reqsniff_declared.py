"""Declared requirements: the first dependency file of the top folder, read as written."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import tools.requirements.reqsniff as reqsniff


SETUP_ALL = 'from setuptools import setup\nsetup(name="x", install_requires=["from-setup"])\n'
PYPROJECT_DEPS = '[project]\nname = "x"\ndependencies = ["from-pyproject>=1", "other"]\n'
HAS_TOMLLIB = sys.version_info >= (3, 11)


@pytest.mark.parametrize("files,expected", [
    # requirements.txt: stripped lines, comments and blanks dropped, the rest as written
    ({"requirements.txt": "  numpy>=1.20  # pinned  \n   # only a comment\n\n-r dev-requirements.txt\n-e .\n"},
     ["numpy>=1.20  # pinned", "-r dev-requirements.txt", "-e ."]),
    ({"requirements.txt": "a\r\nb ; python_version<'3.11'\r\n\r\n"}, ["a", "b ; python_version<'3.11'"]),
    ({"requirements.txt": "a\nb ; python_version<'3.11'\n\n"}, ["a", "b ; python_version<'3.11'"]),
    ({"requirements.txt": "\ufeff# generated\nx\nx\n"}, ["\ufeff# generated", "x", "x"]),
    ({"requirements.txt": "a\x0cb\u2028c\n"}, ["a", "b", "c"]),  # str.splitlines boundaries
    # an existing requirements.txt ends the search even when it keeps nothing
    ({"requirements.txt": "\n# c\n   \n", "pyproject.toml": PYPROJECT_DEPS, "setup.py": SETUP_ALL}, []),
    # setup.py forms
    ({"setup.py": 'setup(\n    install_requires=[\n        "numpy>=1.20",\n        \'pandas\',\n    ],\n)\n'},
     ["numpy>=1.20", "pandas"]),
    ({"setup.py": 'setup(install_requires = ["fastapi", "uvicorn[standard]", "httpx"])'},
     ["fastapi", "uvicorn[standard]", "httpx"]),
    ({"setup.py": 'setup(install_requires=[\n  "a",  # see [docs]\n  "b[x,y]>=1",  "c]"\n], extras_require={"t": ["z"]})'},
     ["a", "b[x,y]>=1", "c]"]),
    ({"setup.py": "REQS = ['a']\nsetup(install_requires=REQS)\n"}, []),
    ({"setup.py": "setup(install_requires=[])\n"}, []),
    ({"setup.py": "setup(install_requires=[])\n# later: install_requires=['b']\n"}, ["b"]),  # a textual scan
    ({"setup.py": "setup(install_requires=['a', 'b'\n"}, []),  # never closed
    ({"setup.py": b"install_requires=['a']\n# \xff\n"}, []),  # not UTF-8
    ({"setup.py": "x = 1\n"}, []),
    # only the top folder counts
    ({"backend/requirements.txt": "flask\n", "sub/setup.py": SETUP_ALL}, []),
    ({}, []),
])
def test_declared_requirements(tmp_path, files, expected, make_repo):
    assert reqsniff.get_declared_requirements(make_repo(tmp_path, files)) == expected


@pytest.mark.skipif(not HAS_TOMLLIB, reason="the interpreter has no TOML reader")
@pytest.mark.parametrize("files,expected", [
    ({"pyproject.toml": PYPROJECT_DEPS, "setup.py": SETUP_ALL}, ["from-pyproject>=1", "other"]),
    ({"pyproject.toml": '[project]\nname = "x"\ndependencies = []\n', "setup.py": SETUP_ALL}, []),
    ({"pyproject.toml": '[project]\nname = "x"\n', "setup.py": SETUP_ALL}, []),
    ({"pyproject.toml": "[tool.black]\n"}, []),
    ({"pyproject.toml": "[project\n", "setup.py": SETUP_ALL}, ["from-setup"]),  # syntax error
    ({"pyproject.toml": 'project = "x"\n', "setup.py": SETUP_ALL}, ["from-setup"]),  # not a table
    ({"pyproject.toml": b"[project]\nname='\xff'\n", "setup.py": SETUP_ALL}, ["from-setup"]),
    ({"pyproject.toml/x": "", "setup.py": SETUP_ALL}, ["from-setup"]),  # a folder
])
def test_pyproject_dependencies(tmp_path, files, expected, make_repo):
    assert reqsniff.get_declared_requirements(make_repo(tmp_path, files)) == expected


@pytest.mark.skipif(not HAS_TOMLLIB, reason="the interpreter has no TOML reader")
@pytest.mark.parametrize("deps", ["[1, 2]", '"abc"', '["a", 1]', '{a = "b"}', '[["a"]]', "true"])
def test_pyproject_dependencies_that_are_not_a_list_of_strings_are_ignored(tmp_path, make_repo, capsys, deps):
    repo = make_repo(tmp_path, {"pyproject.toml": f'[project]\nname = "x"\ndependencies = {deps}\n',
                                "setup.py": SETUP_ALL})
    # The search goes on to setup.py, as for any unusable pyproject.toml.
    assert reqsniff.get_declared_requirements(repo) == ["from-setup"]
    assert capsys.readouterr().out == (
        "[reqsniff] pyproject.toml: project.dependencies is not a list of strings, ignored\n")
    assert reqsniff.build_requirements(repo) == ["from-setup", "setuptools"]


def run_child(code, *args):
    proc = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_without_a_toml_reader_pyproject_never_contributes(tmp_path, make_repo):
    both = make_repo(tmp_path / "both", {"pyproject.toml": PYPROJECT_DEPS, "setup.py": SETUP_ALL})
    alone = make_repo(tmp_path / "alone", {"pyproject.toml": PYPROJECT_DEPS})
    code = (
        "import json, sys\n"
        "from pathlib import Path\n"
        "sys.modules['tomllib'] = None  # import tomllib now fails, as on 3.10\n"
        "import velmora_saas\n"
        "from tools.requirements import reqsniff\n"
        "assert 'tomllib' not in [m for m in sys.modules if sys.modules[m] is not None]\n"
        "print(json.dumps([reqsniff.get_declared_requirements(Path(p)) for p in sys.argv[1:]]))\n"
    )
    assert run_child(code, str(both), str(alone)) == [["from-setup"], []]


def test_loading_the_module_does_not_import_the_toml_reader():
    code = (
        "import json, sys\n"
        "import velmora_saas\n"
        "from tools.requirements import reqsniff\n"
        "print(json.dumps('tomllib' in sys.modules))\n"
    )
    assert run_child(code) is False


def test_requirements_file_errors_propagate(tmp_path, make_repo):
    (tmp_path / "requirements.txt").mkdir()
    (tmp_path / "setup.py").write_text(SETUP_ALL)
    with pytest.raises(IsADirectoryError):
        reqsniff.get_declared_requirements(tmp_path)
    bad = make_repo(tmp_path / "bad", {"requirements.txt": b"ok\n\xff\n"})
    with pytest.raises(UnicodeDecodeError):
        reqsniff.get_declared_requirements(bad)


def test_a_plain_string_is_not_a_path(tmp_path):
    with pytest.raises(TypeError, match="unsupported operand"):
        reqsniff.get_declared_requirements(str(tmp_path))


# ---- files that are not the repository's own regular files ---------------------------

@pytest.mark.parametrize("name", ["requirements.txt", "setup.py"])
def test_a_link_leading_out_counts_as_absent(tmp_path, name):
    outside = tmp_path / "outside.txt"
    outside.write_text("install_requires=['secret-from-outside']\nsecret-line\n")
    repo = tmp_path / "repo"
    repo.mkdir()
    (repo / name).symlink_to(outside)
    expected = ["from-setup"] if name == "requirements.txt" else []
    if name == "requirements.txt":
        (repo / "setup.py").write_text(SETUP_ALL)
    assert reqsniff.get_declared_requirements(repo) == expected


def test_a_link_inside_the_repository_is_read(tmp_path, make_repo):
    make_repo(tmp_path, {"reqs/base.txt": "flask\n"})
    (tmp_path / "requirements.txt").symlink_to(tmp_path / "reqs" / "base.txt")
    assert reqsniff.get_declared_requirements(tmp_path) == ["flask"]


def test_a_named_pipe_counts_as_absent_and_never_blocks(tmp_path):
    os.mkfifo(tmp_path / "requirements.txt")
    os.mkfifo(tmp_path / "setup.py")
    assert reqsniff.get_declared_requirements(tmp_path) == []
    (tmp_path / "setup.py").unlink()
    (tmp_path / "setup.py").write_text(SETUP_ALL)
    assert reqsniff.get_declared_requirements(tmp_path) == ["from-setup"]

"""The joined requirements list and the requirements file."""

import os

import pytest

import tools.requirements.reqsniff as reqsniff


@pytest.mark.parametrize("declared,source,expected", [
    ("PyYAML>=6.0\n", "import yaml\n", ["PyYAML>=6.0"]),
    ("pillow==10.1.0\n", "import PIL\n", ["pillow==10.1.0"]),
    ("requests[security]>=2.31\n", "import requests\n", ["requests", "requests[security]>=2.31"]),
    ("Django~=4.2\n", "import django\n", ["Django~=4.2", "django"]),
    ("scikit_learn\n", "import sklearn\n", ["scikit-learn", "scikit_learn"]),
    ("numpy  # the array library\n", "import numpy\n", ["numpy", "numpy  # the array library"]),
    ("colorama; sys_platform == 'win32'\n", "import colorama\n", ["colorama; sys_platform == 'win32'"]),
    (" Flask >= 2 \n", "import flask\n", ["Flask >= 2"]),
    ("zeta\n-r dev-requirements.txt\n0ne\n", "import Alpha\n", ["-r dev-requirements.txt", "0ne", "Alpha", "zeta"]),
    ("same\nsame\nSame\n", "", ["Same", "same"]),
    ("", "import os, json\nfrom . import x\n", []),
])
def test_combined_list(tmp_path, declared, source, expected, make_repo):
    repo = make_repo(tmp_path, {"requirements.txt": declared, "pkg/mod.py": source})
    assert reqsniff.build_requirements(repo) == expected


def test_requirements_file_bytes(tmp_path, make_repo):
    repo = make_repo(tmp_path / "repo", {"requirements.txt": "Zed\nnumpy>=1\n", "m.py": "import caf\u00e9\nimport numpy\n"})
    out = tmp_path / "new" / "deeper" / "requirements.txt"
    result = reqsniff.build_requirements(repo, out)
    assert result == ["Zed", "caf\u00e9", "numpy>=1"]
    assert out.read_bytes() == "Zed\ncaf\u00e9\nnumpy>=1\n".encode("utf-8")
    assert reqsniff.build_requirements(repo) == result
    assert reqsniff.build_requirements(repo_path=repo, output_path=None) == result

    out.write_text("old content that is longer than the new one\n" * 10)
    reqsniff.build_requirements(repo, output_path=out)
    assert out.read_bytes() == "Zed\ncaf\u00e9\nnumpy>=1\n".encode("utf-8")
    assert sorted(os.listdir(out.parent)) == ["requirements.txt"]  # no temporary file left


def test_empty_list_writes_one_line_break(tmp_path):
    out = tmp_path / "reqs.txt"
    assert reqsniff.build_requirements(tmp_path / "missing", out) == []
    assert out.read_bytes() == b"\n"


def test_a_failure_leaves_an_existing_file_untouched(tmp_path, make_repo):
    repo = make_repo(tmp_path / "repo", {"requirements.txt": b"ok\n\xff\n"})
    out = tmp_path / "reqs.txt"
    out.write_bytes(b"kept\n")
    with pytest.raises(UnicodeDecodeError):
        reqsniff.build_requirements(repo, out)
    assert out.read_bytes() == b"kept\n"
    with pytest.raises(AttributeError):  # a plain string has no parent folder to create
        reqsniff.build_requirements(tmp_path / "missing", str(out))
    assert out.read_bytes() == b"kept\n"

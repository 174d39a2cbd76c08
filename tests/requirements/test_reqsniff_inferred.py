"""Inferred requirements: the imports of a repository's .py files, less the
standard library and the repository's own names, as pip package names."""

import inspect
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import tools.requirements.reqsniff as reqsniff


# ---- one file ---------------------------------------------------------------------------

@pytest.mark.parametrize("source,expected", [
    ("import numpy as np\nfrom numpy.linalg import norm\n", {"numpy"}),
    ("import os.path as p, a.b.c\nfrom x.y import z as w\n", {"os", "a", "x"}),
    ("from . import sibling\nfrom .mod import name\nfrom ..pkg.sub import q\n", set()),
    ("def f():\n    import inner\nclass C:\n    import in_class\n    def m(self):\n        from deep.er import x\n",
     {"inner", "in_class", "deep"}),
    ("from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    import guarded\nelse:\n    import other\n",
     {"typing", "guarded", "other"}),
    ("try:\n    import ujson as json\nexcept ImportError:\n    import json\nelse:\n    import e1\nfinally:\n    import f1\n",
     {"ujson", "json", "e1", "f1"}),
    ("for i in x:\n    import a1\nelse:\n    import a2\nwhile y:\n    import a3\nwith c:\n    import a4\n"
     "async def g():\n    async with c:\n        import a5\n    async for i in x:\n        import a6\n",
     {"a1", "a2", "a3", "a4", "a5", "a6"}),
    ("match v:\n    case 1:\n        import m1\n    case _:\n        from m2 import q\n", {"m1", "m2"}),
    ("f = lambda: __import__('dyn')\nimport importlib\nimportlib.import_module('dyn2')\n", {"importlib"}),
    ("from __future__ import annotations\n", {"__future__"}),
    ("import a\r\nimport b\rimport c\n", {"a", "b", "c"}),
    ("\ufeffimport bom_first\n", {"bom_first"}),
    (b"import n\xffumpy\n", {"numpy"}),  # undecodable bytes are dropped, not replaced
    ("import ok\ndef broken(:\n", set()),  # a syntax error: nothing
    ("import ok\x00\n", set()),  # NUL bytes: nothing
    ("import ok\nx = " + "(" * 300 + ")" * 300 + "\n", set()),  # nested too deeply for the parser
    ("", set()),
])
def test_imports_of_one_file(tmp_path, source, expected):
    p = tmp_path / "mod.py"
    p.write_bytes(source if isinstance(source, bytes) else source.encode("utf-8"))
    found = reqsniff.get_imports_from_file(p)
    assert type(found) is set
    assert found == expected


def test_a_long_operator_chain_does_not_crash(tmp_path):
    p = tmp_path / "chain.py"
    p.write_text("import big\nx = 1" + " + 1" * 200000 + "\n")
    assert reqsniff.get_imports_from_file(p) in ({"big"}, set())


@pytest.mark.parametrize("make", [
    lambda d: (d / "pkg.py").mkdir() or d / "pkg.py",  # a folder
    lambda d: d / "missing.py",
    lambda d: (os.mkfifo(d / "pipe.py"), d / "pipe.py")[1],  # must not block
    lambda d: str((d / "m.py").write_text("import numpy\n") and d / "m.py"),  # a plain string is no path
])
def test_unreadable_files_give_nothing(tmp_path, make):
    assert reqsniff.get_imports_from_file(make(tmp_path)) == set()


# ---- the repository -------------------------------------------------------------------

SAMPLE = {
    "main.py": "import numpy as np\nfrom sklearn.model_selection import train_test_split\nimport yaml\nimport requests\n"
               "import os, json, typing, sys\nfrom __future__ import annotations\n",
    "app/main.py": "import app.core\nfrom app import util\nfrom . import x\n",
    "app/core/x.py": "import mpl_toolkits.mplot3d\nimport pylab\nimport torch\nimport PIL.Image\nimport Crypto\n",
    "tools/requests.py": "import requests\n",
    "broken_mod.py": "import never_seen\ndef (:\n",
    "user.py": "import broken_mod\nimport numpy\n",
    ".venv/lib/site.py": "import from_venv\n",
    "venv/x.py": "import from_venv2\n",
    "env/x.py": "import from_env\n",
    "node_modules/x/y.py": "import from_node\n",
    ".git/hooks/h.py": "import from_git\n",
    "__pycache__/c.py": "import from_cache\n",
    ".mypy_cache/m.py": "import from_mypy\n",
    ".tox/py/t.py": "import from_tox\n",
    ".github/scripts/ci.py": "import from_github\n",
    "build/b.py": "import from_build\n",
    "notes.txt": "import not_python\n",
}


def test_inferred_requirements_of_a_repository(tmp_path, make_repo):
    repo = make_repo(tmp_path / "repo", SAMPLE)
    assert reqsniff.infer_requirements(repo) == [
        "Pillow", "PyYAML", "from_build", "from_github", "from_tox", "matplotlib", "numpy",
        "pycryptodome", "scikit-learn", "torch",
    ]


def test_internal_names(tmp_path, make_repo):
    repo = make_repo(tmp_path / "repo", SAMPLE)
    make_repo(repo, {"src/app/core/x.py": "", "pkg/__init__.py": "", "data.py/inner.txt": "", "noext/readme.md": ""})
    internal = reqsniff._get_internal_modules(repo)
    assert type(internal) is set
    assert internal == {
        "main", "app", "core", "x", "tools", "requests", "broken_mod", "user", ".tox", "py", "t",
        ".github", "scripts", "ci", "build", "b", "src", "pkg", "__init__", "data",
    }


@pytest.mark.parametrize("above", ["venv", "env", ".git", "node_modules"])
def test_a_repository_below_a_skipped_folder_name_is_still_walked(tmp_path, above, make_repo):
    repo = make_repo(tmp_path / above / "checkout", {"main.py": "import requests\n", "lib/a.py": ""})
    assert reqsniff.infer_requirements(repo) == ["requests"]
    assert reqsniff._get_internal_modules(repo) == {"main", "lib", "a"}


def test_empty_and_missing_repositories(tmp_path):
    assert reqsniff.infer_requirements(tmp_path) == []
    assert reqsniff.infer_requirements(tmp_path / "missing") == []
    (tmp_path / "file.py").write_text("import x\n")
    assert reqsniff.infer_requirements(tmp_path / "file.py") == []
    with pytest.raises(AttributeError):
        reqsniff.infer_requirements(str(tmp_path))


def test_duplicates_and_code_point_order(tmp_path, make_repo):
    repo = make_repo(tmp_path, {
        "a.py": "import zeta, Beta, alpha, _under, yaml\n",
        "b.py": "import zeta\nimport PIL\n",
    })
    assert reqsniff.infer_requirements(repo) == ["Beta", "Pillow", "PyYAML", "_under", "alpha", "zeta"]


def test_only_regular_files_inside_the_repository_are_read(tmp_path, make_repo):
    outside = make_repo(tmp_path / "outside", {"secret.py": "import leaked\n", "pkg/inner.py": "import leaked2\n"})
    repo = make_repo(tmp_path / "repo", {"real.py": "import kept\n", "pkgdir/m.py": "import kept2\n"})
    (repo / "linked_out.py").symlink_to(outside / "secret.py")
    (repo / "linked_in.py").symlink_to(repo / "real.py")
    (repo / "dir_link").symlink_to(outside / "pkg")  # links to folders are not entered
    (repo / "dangling.py").symlink_to(tmp_path / "nowhere.py")
    os.mkfifo(repo / "pipe.py")
    assert reqsniff.infer_requirements(repo) == ["kept", "kept2"]
    assert reqsniff._get_internal_modules(repo) == {
        "real", "pkgdir", "m", "linked_out", "linked_in", "dangling", "pipe",
    }


# ---- the standard library --------------------------------------------------------------------

def test_standard_library_names_are_the_interpreter_s_own():
    assert reqsniff._get_stdlib_names() is sys.stdlib_module_names


def test_standard_library_fallback_without_the_interpreter_s_list(tmp_path, make_repo):
    repo = make_repo(tmp_path, {"m.py": "import os, tomllib, uu, zoneinfo, numpy\n"})
    code = (
        "import json, sys\n"
        "from pathlib import Path\n"
        "import velmora_saas\n"
        "from tools.requirements import reqsniff\n"
        "del sys.stdlib_module_names\n"
        "names = reqsniff._get_stdlib_names()\n"
        "print(json.dumps([type(names).__name__, sorted(names), reqsniff.infer_requirements(Path(sys.argv[1]))]))\n"
    )
    proc = subprocess.run([sys.executable, "-c", code, str(repo)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    kind, names, inferred = json.loads(proc.stdout)
    assert kind == "set"
    assert len(names) == 121
    assert {"abc", "tomllib", "uu", "zlib", "idlelib", "venv"} <= set(names)
    assert "zoneinfo" not in names
    assert inferred == ["numpy", "zoneinfo"]


# ---- late binding through the module ----------------------------------------------------------

def test_rebinding_the_module_attributes_changes_later_calls(tmp_path, monkeypatch, make_repo):
    repo = make_repo(tmp_path, {"a.py": "import yaml, numpy\n", "vendor/b.py": "import vendored\n"})
    assert reqsniff.infer_requirements(repo) == ["PyYAML", "numpy", "vendored"]

    monkeypatch.setattr(reqsniff, "SKIP_DIRS", {"vendor"})
    monkeypatch.setattr(reqsniff, "IMPORT_TO_PIP", {"numpy": "numpy-custom"})
    assert reqsniff.infer_requirements(repo) == ["numpy-custom", "yaml"]
    assert reqsniff._get_internal_modules(repo) == {"a"}

    seen = []

    def fake_imports(file_path):
        seen.append(file_path)
        return {"from_fake"}

    monkeypatch.setattr(reqsniff, "get_imports_from_file", fake_imports)
    monkeypatch.setattr(reqsniff, "_get_stdlib_names", lambda: {"from_fake"})
    assert reqsniff.infer_requirements(repo) == []
    assert seen == [repo / "a.py"] and isinstance(seen[0], Path)

    monkeypatch.setattr(reqsniff, "infer_requirements", lambda repo_path: ["Injected"])
    monkeypatch.setattr(reqsniff, "get_declared_requirements", lambda repo_path: ["declared"])
    assert reqsniff.build_requirements(repo) == ["Injected", "declared"]


# ---- module surface -------------------------------------------------------------------------

def test_constants():
    assert type(reqsniff.SKIP_DIRS) is set
    assert reqsniff.SKIP_DIRS == {".git", ".venv", "venv", "env", "__pycache__", "node_modules", ".mypy_cache"}
    assert type(reqsniff.IMPORT_TO_PIP) is dict
    assert list(reqsniff.IMPORT_TO_PIP.items()) == [
        ("PIL", "Pillow"), ("cv2", "opencv-python"), ("sklearn", "scikit-learn"), ("bs4", "beautifulsoup4"),
        ("yaml", "PyYAML"), ("dotenv", "python-dotenv"), ("dateutil", "python-dateutil"),
        ("Crypto", "pycryptodome"), ("jwt", "PyJWT"), ("serial", "pyserial"), ("magic", "python-magic"),
        ("skimage", "scikit-image"), ("tf", "tensorflow"), ("torch", "torch"), ("boto3", "boto3"),
        ("botocore", "botocore"), ("wx", "wxPython"), ("gi", "PyGObject"), ("mpl_toolkits", "matplotlib"),
        ("pylab", "matplotlib"), ("vtkmodules", "vtk"), ("cupy_backends", "cupy"), ("cupyx", "cupy"),
        ("skopt", "scikit-optimize"),
    ]
    from pathlib import Path as P
    from typing import List, Set
    assert reqsniff.Path is P and reqsniff.List is List and reqsniff.Set is Set
    assert reqsniff.ast is __import__("ast") and reqsniff.re is __import__("re") and reqsniff.sys is sys


@pytest.mark.parametrize("name,params,annotations,doc", [
    ("build_requirements", [("repo_path", inspect.Parameter.empty), ("output_path", None)],
     {"repo_path": "Path", "output_path": "Path | None", "return": "List[str]"},
     "Combine declared and inferred requirements, deduplicating by package name."),
    ("get_declared_requirements", [("repo_path", inspect.Parameter.empty)], {"repo_path": "Path", "return": "List[str]"},
     "Read requirements from existing dependency files in the repo."),
    ("infer_requirements", [("repo_path", inspect.Parameter.empty)], {"repo_path": "Path", "return": "List[str]"},
     "Infer pip package names by scanning all .py files for imports."),
    ("get_imports_from_file", [("file_path", inspect.Parameter.empty)], {"file_path": "Path", "return": "Set[str]"},
     "Extract top-level module names from a Python file using ast.parse."),
    ("_get_internal_modules", [("repo_path", inspect.Parameter.empty)], {"repo_path": "Path", "return": "Set[str]"},
     "Return module names that exist as .py files or packages inside the repo."),
    ("_get_stdlib_names", [], {"return": "Set[str]"}, None),
])
def test_function_surface(name, params, annotations, doc):
    fn = getattr(reqsniff, name)
    sig = inspect.signature(fn)
    assert [(p.name, p.default) for p in sig.parameters.values()] == params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert fn.__annotations__ == annotations
    assert fn.__doc__ == doc

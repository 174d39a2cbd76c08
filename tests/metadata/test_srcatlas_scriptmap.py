"""The entry-script function map, from real repositories on disk (the
entry-script analysis is a stand-in placed in sys.modules)."""

import json
import os
import sys
import textwrap

import pytest

import velmora_saas
import tools.metadata.srcatlas as srcatlas

BUILTIN_METHODS = os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt")


def make_repo(root, files):
    for rel, content in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(textwrap.dedent(content))
    return root


def script_map(tmp_path, repo, **kw):
    meta = tmp_path / "meta"
    srcatlas.extract_directory_structure(str(repo), str(meta), BUILTIN_METHODS)
    srcatlas.generate_launchscan_summary(str(meta), repo_root=str(repo), **kw)
    text = (meta / kw.get("script_map_file", "entry_script_functions.json")).read_text()
    data = json.loads(text)
    assert text == json.dumps(data, indent=4)
    return data


MAIN = 'if __name__ == "__main__":\n    main()\n'


def test_worked_example(tmp_path, entry_scripts, capsys):
    repo = make_repo(tmp_path / "repo", {
        "main.py": "from textutil import parse\n\ndef main():\n    print(parse('x'))\n\n" + MAIN,
        "textutil.py": "def parse(text):\n    return text.split()\n",
    })
    assert script_map(tmp_path, repo) == {"main.py": ["textutil.parse"]}
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == f"\u2705 Entry script function map written to '{tmp_path / 'meta' / 'entry_script_functions.json'}'"
    assert out[-2].startswith("\u2705 Launchscan summary written to")


MAP_CASES = {
    "chains_cycles_and_relative_imports": ({
        "app.py": "import pkg.sub.m\nimport app\n\ndef own():\n    return 1\n\nown()\n" + MAIN,
        "pkg/__init__.py": "",
        "pkg/sub/m.py": (
            "from .util import f\nfrom ..core import g\nfrom . import sibling\nimport pkg.sub.m\n"
            "def use():\n    return f() + g()\n"),
        "pkg/sub/util.py": "def f():\n    return 1\n",
        "pkg/sub/sibling.py": "def s():\n    return 2\ns()\n",
        "pkg/core.py": "import pkg.sub.m\ndef g():\n    return 3\n",
        # Called only outside the chain of app.py.
        "other.py": "from pkg.core import g\ndef call():\n    return g()\n",
        # Does not parse: its functions count, its imports are not followed.
        "broken.py": "import pkg.sub.sibling\ndef b():\n    return 1\nb()\nx = (\n",
        "uses_broken.py": "import broken\n" + MAIN,
    },
        # "..core.g" resolves to no function (one leading dot only), so g is
        # called only from other.py, outside app.py's chain.
        {"app.py": ["app.own", "pkg.sub.util.f"], "uses_broken.py": ["broken.b"]}),
    "lookup_rules": ({
        "scripts/run.py": "import settings\nimport pkg\nimport lib\nfrom tools import helper\n" + MAIN,
        "scripts/settings.py": "def conf():\n    return 1\nconf()\n",
        "pkg.py": "def mod_level():\n    return 1\nmod_level()\n",
        "pkg/__init__.py": "def pkg_init():\n    return 1\npkg_init()\n",
        "lib/__init__.py": "def lib_init():\n    return 1\nlib_init()\n",
        "tools/__init__.py": "def tools_init():\n    return 1\ntools_init()\n",
        "tools/helper.py": "def help_me():\n    return 1\nhelp_me()\n",
    }, {"scripts/run.py": ["lib.__init__.lib_init", "pkg.mod_level", "tools.__init__.tools_init",
                           "tools.helper.help_me"]}),
    "called_in_chain_and_own_functions": ({
        "main.py": "import lib\n\ndef helper():\n    return 2\n\ndef main():\n    return helper()\n" + MAIN,
        "lib.py": "def only_outside():\n    return 1\n",
        "elsewhere.py": "from lib import only_outside\nonly_outside()\n",
    }, {"main.py": ["main.helper", "main.main"]}),
}


@pytest.mark.parametrize("files, expected", MAP_CASES.values(), ids=MAP_CASES.keys())
def test_script_map(tmp_path, entry_scripts, capsys, files, expected):
    repo = make_repo(tmp_path / "repo", files)
    assert script_map(tmp_path, repo) == expected


def test_no_scripts_and_no_repository(tmp_path, entry_scripts, capsys):
    repo = make_repo(tmp_path / "repo", {"lib.py": "def f():\n    return 1\nf()\n"})
    assert script_map(tmp_path, repo) == {}
    assert (tmp_path / "meta" / "entry_script_functions.json").read_bytes() == b"{}"
    (tmp_path / "meta" / "entry_script_functions.json").write_text('{"old": []}')
    srcatlas.generate_launchscan_summary(str(tmp_path / "meta"), repo_root=None)
    assert (tmp_path / "meta" / "entry_script_functions.json").read_text() == '{"old": []}'


def test_scripts_listed_twice_or_outside_the_root(tmp_path, entry_scripts, capsys):
    repo = make_repo(tmp_path / "repo", {"main.py": "def f():\n    return 1\nf()\n"})
    outside = make_repo(tmp_path / "outside", {"ext.py": "import main\n"})
    os.symlink(repo / "main.py", repo / "alias.py")
    entry_scripts(["alias.py", "main.py", os.path.relpath(outside / "ext.py", repo)])
    result = script_map(tmp_path, repo)
    assert list(result) == ["main.py"]
    assert result["main.py"] == ["main.f"]


def test_missing_entry_script_analysis_fails_after_the_summary(tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tools.requirements.launchscan", None)
    meta = tmp_path / "meta"
    meta.mkdir()
    with pytest.raises(ImportError):
        srcatlas.generate_launchscan_summary(str(meta), repo_root=str(tmp_path))
    assert (meta / "launchscan.json").exists() and not (meta / "entry_script_functions.json").exists()


def test_bad_entries_of_the_analysis_end_the_call(tmp_path, entry_scripts, monkeypatch, capsys):
    module = sys.modules["tools.requirements.launchscan"]
    monkeypatch.setattr(module, "find_entry_scripts", lambda root: [(root / "a.py",)])
    meta = tmp_path / "meta"
    meta.mkdir()
    with pytest.raises(ValueError, match="not enough values to unpack"):
        srcatlas.generate_launchscan_summary(str(meta), repo_root=str(tmp_path))


# ---- exec-based imports of parametrized tests ------------------------------------


def test_exec_imports_of_stacked_parametrize(tmp_path, entry_scripts, capsys):
    repo = make_repo(tmp_path / "repo", {
        "tests/test_dyn.py": '''
            import pytest

            @pytest.mark.parametrize("mod", ["pkg.a", "pkg.b"])
            @pytest.mark.parametrize("name", ["f", "g"])
            def test_loads(mod, name):
                exec(f"from {mod} import {name}")

            @pytest.mark.parametrize("mod,name", [("pkg.c", "h")])
            def test_tuples(mod, name):
                exec(f"from {mod} import {name}")

            @mark.parametrize("which", ["pkg.d", 3])
            def test_nested(which):
                if True:
                    exec(f"from {which!r:>4} import x")

            @pytest.mark.parametrize("which", ["pkg.e"])
            def test_unresolved(which, other):
                exec(f"from {which} import {other}")

            @pytest.mark.parametrize("which", ["pkg.f"])
            async def test_async(which):
                exec(f"from {which} import x")

            @pytest.mark.parametrize("unused", [1])
            def test_plain(unused):
                exec(f"from pkg.g import x")
                y = exec(f"from pkg.h import x")

            @pytest.mark.parametrize("mod", [""])
            def test_no_module(mod):
                exec(f"from{mod} import x")
            ''',
        "pkg/__init__.py": "",
        "pkg/a.py": "def fa():\n    return 1\nfa()\n",
        "pkg/b/__init__.py": "def fb():\n    return 1\nfb()\n",
        "pkg/c.py": "def fc():\n    return 1\nfc()\n",
        "pkg/d.py": "def fd():\n    return 1\nfd()\n",
        "pkg/e.py": "def fe():\n    return 1\nfe()\n",
        "pkg/f.py": "def ff():\n    return 1\nff()\n",
        "pkg/g.py": "def fg():\n    return 1\nfg()\n",
        "pkg/h.py": "def fh():\n    return 1\nfh()\n",
    })
    # Not reached: values given as tuples, a placeholder that is no
    # parameter, an async test, an exec whose result is used; "from import x"
    # names no module and gives nothing.
    assert script_map(tmp_path, repo) == {"tests/test_dyn.py": ["pkg.a.fa", "pkg.b.__init__.fb", "pkg.d.fd", "pkg.g.fg"]}


def test_exec_import_of_a_submodule_wins_over_its_package(tmp_path, entry_scripts, capsys):
    repo = make_repo(tmp_path / "repo", {
        "test_sub.py": '''
            import pytest
            @pytest.mark.parametrize("name", ["leaf", "missing", ""])
            def test_x(name):
                exec(f"from pkg import {name}")
            ''',
        "pkg/__init__.py": "def init():\n    return 1\ninit()\n",
        "pkg/leaf.py": "def leaf_fn():\n    return 1\nleaf_fn()\n",
    })
    assert script_map(tmp_path, repo) == {"test_sub.py": ["pkg.__init__.init", "pkg.leaf.leaf_fn"]}


# ---- what is read ------------------------------------------------------------------


def test_only_regular_files_inside_the_repository_are_read(tmp_path, entry_scripts, capsys):
    repo = make_repo(tmp_path / "repo", {
        "main.py": "import linked\nimport fifo\nimport pkg.via\n" + MAIN,
        "pkg/__init__.py": "",
        "pkg/inside_target.py": "def t_in():\n    return 1\nt_in()\n",
        "pkg/only_outside.py": "def o():\n    return 1\no()\n",
        # An exec import that renders a path outside the repository.
        "test_leak.py": f'''
            import pytest
            @pytest.mark.parametrize("mod", ["{'.' + str(tmp_path / 'outside').lstrip('/').replace('/', '.')}"])
            def test_leak(mod):
                exec(f"from {{mod}} import leak")
            ''',
    })
    outside = make_repo(tmp_path / "outside", {
        "linked.py": "import pkg.only_outside\n", "leak.py": "import pkg.only_outside\n"})
    os.symlink(outside / "linked.py", repo / "linked.py")
    os.mkfifo(repo / "fifo.py")
    os.symlink(repo / "pkg" / "inside_target.py", repo / "pkg" / "via.py")
    # A link inside the repository is followed; the file a link leads to
    # outside it, the FIFO and the exec import outside it are not read.
    assert script_map(tmp_path, repo) == {"main.py": ["pkg.inside_target.t_in"]}


# ---- the sample repository --------------------------------------------------------

SAMPLE_REPO = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "sample_repo")


def test_sample_repository(tmp_path, entry_scripts, capsys):
    import pathlib
    assert script_map(tmp_path, pathlib.Path(SAMPLE_REPO)) == {
        "run_report.py": [
            "inventory.models.parse_item", "inventory.pricing.discount_for", "inventory.pricing.load_items",
            "inventory.pricing.order_total", "inventory.report.build_report", "inventory.report.format_line"],
        "tests/test_pricing.py": [
            "inventory.models.parse_item", "inventory.pricing.discount_for", "inventory.pricing.order_total"],
    }


def test_demo_script_runs_on_the_sample_repository(tmp_path):
    import subprocess
    demo = os.path.join(os.path.dirname(os.path.dirname(SAMPLE_REPO)), "..", "scripts", "extract_demo.py")
    proc = subprocess.run([sys.executable, os.path.normpath(demo)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    tree = tmp_path / "Summary"
    assert proc.stdout.splitlines()[-1] == f"Metadata tree of {SAMPLE_REPO} written to {tree}"
    assert (tree / "inventory" / "pricing.json").is_file() and (tree / "directory_summary.json").is_file()
    assert json.loads((tree / "launchscan.json").read_text())["summary"]["testable"] == 6


def test_a_second_run_reads_the_earlier_map_and_writes_the_same(tmp_path, entry_scripts, capsys):
    # The earlier map lies in the tree it summarises: it is read as one of its
    # documents (adding nothing) and replaced by the same bytes.
    repo = make_repo(tmp_path / "repo", dict(MAP_CASES["chains_cycles_and_relative_imports"][0]))
    first = script_map(tmp_path, repo)
    meta = tmp_path / "meta"
    texts = {name: (meta / name).read_bytes() for name in ("entry_script_functions.json", "launchscan.json")}
    srcatlas.generate_launchscan_summary(str(meta), repo_root=str(repo))
    assert {name: (meta / name).read_bytes() for name in texts} == texts
    assert first == MAP_CASES["chains_cycles_and_relative_imports"][1]


# ---- package re-exports, in a child interpreter -----------------------------------
# A package whose __init__ re-exports its modules makes the import scan add
# files while it is still reading the one that names them. The summaries and
# the pipeline's whole metadata step run in a child, so that a crash fails
# this test rather than the suite.

REEXPORTS = {
    "pkg/__init__.py": "from .a import *\nfrom .b import *\nfrom .c import *\n",
    "pkg/a.py": "",
    "pkg/b.py": "",
    "pkg/c.py": "def helper(x):\n    return x + 1\n\nhelper(1)\n",
    "main.py": "from pkg import *\n\nif __name__ == \"__main__\":\n    pass\n",
}

CHILD_SUMMARIES = """
import sys, velmora_saas
from tools.metadata import srcatlas
repo, meta, builtins = sys.argv[1:]
srcatlas.extract_directory_structure(repo, meta, builtins)
srcatlas.generate_directory_summary(meta)
srcatlas.generate_launchscan_summary(summary_root=meta, repo_root=repo)
"""

CHILD_METADATA_STEP = """
import sys, velmora_saas
from pipeline import PipelineConfig, run_steps
run_steps(PipelineConfig(github_repo_url="https://example.invalid/r", image_dir=sys.argv[1]), ["metadata"],
          log_fn=lambda m: None)
"""


@pytest.mark.parametrize("how", ["summaries", "metadata_step"])
def test_package_reexports_map_in_a_child(tmp_path, how):
    import subprocess
    if how == "summaries":
        repo, meta = make_repo(tmp_path / "repo", REEXPORTS), tmp_path / "meta"
        argv = ["-c", CHILD_SUMMARIES, str(repo), str(meta), BUILTIN_METHODS]
    else:
        make_repo(tmp_path / "job" / "repo", REEXPORTS)
        meta = tmp_path / "job" / "repo_metadata"
        argv = ["-c", CHILD_METADATA_STEP, str(tmp_path / "job")]
    proc = subprocess.run([sys.executable, *argv], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert json.loads((meta / "entry_script_functions.json").read_text()) == {"main.py": ["pkg.c.helper"]}
    assert (meta / "directory_summary.json").is_file() and (meta / "pkg" / "__init__.json").is_file()

"""Call trees, uncalled functions and the repository analysis."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

FIXTURES_DIR = Path(__file__).parents[1] / "fixtures"
from patience import patience
from process_support import folder_for_another_user
from tools.requirements import launchscan

CALLS_REPO = FIXTURES_DIR / "launchscan_calls"


def write(root, files):
    for rel, text in files.items():
        p = Path(root, rel)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(textwrap.dedent(text))
    return Path(root)


def tree_of(result, script_rel):
    root = result["repo_path"]
    for t in result["entry_trees"]:
        if t["script"] == root / script_rel:
            return [(d, n, f.relative_to(root).as_posix()) for d, n, f in t["call_tree"]]
    raise AssertionError(f"no tree for {script_rel}")


HELPER_SUBTREE = [
    (2, "level1", "pkg/deep.py"),
    (3, "level2", "pkg/deep.py"),
    (2, "shared", "pkg/helpers.py"),
    (2, "start", "pkg/helpers.py"),
    (3, "finish", "pkg/helpers.py"),
]


def test_call_trees_of_the_fixture_repository():
    result = launchscan.analyze(CALLS_REPO)
    root = CALLS_REPO.resolve()
    assert list(result) == ["repo_path", "entry_scripts", "entry_trees", "uncalled"]
    assert result["repo_path"] == root
    # node_modules is never looked at, dist only through an import
    assert result["entry_scripts"] == [
        (root / "main.py", 'if __name__ == "__main__"'),
        (root / "scripts/tool.py", "in scripts/ directory"),
    ]
    assert [list(t) for t in result["entry_trees"]] == [["script", "reason", "call_tree"]] * 2
    assert tree_of(result, "main.py") == [
        (0, "run", "main.py"),
        (1, "Widget", "pkg/helpers.py"),      # a class: a node without children
        (1, "generated", "dist/gen.py"),      # under a skipped folder: expanded, own calls not linked
        (1, "helper", "pkg/helpers.py"),
        *HELPER_SUBTREE,                      # self.finish() links to the same file
        (1, "run", "main.py"),                # calls itself: a leaf
        (1, "step", "main.py"),               # called twice: one node
        (2, "ping", "main.py"),
        (3, "pong", "main.py"),
        (4, "ping", "main.py"),               # mutual recursion ends in a leaf
        (0, "step", "main.py"),               # own functions are roots, in definition order
        (0, "ping", "main.py"),
        (0, "pong", "main.py"),
        (0, "loader", "pkg/helpers.py"),      # module-level call of an imported name
        (1, "helper", "pkg/helpers.py"),      # already expanded in this script
    ]
    # visited is per script: helper is expanded again
    assert tree_of(result, "scripts/tool.py") == [(0, "main", "scripts/tool.py"), (1, "helper", "pkg/helpers.py"),
                                                 *HELPER_SUBTREE]
    uncalled = {f.relative_to(root).as_posix(): names for f, names in result["uncalled"].items()}
    assert uncalled == {
        # mx.square() after a plain import is not followed; dunders are never listed,
        # a name defined twice is listed twice
        "pkg/helpers.py": ["unused_helper", "__private", "setup"],
        "pkg/deep.py": ["unused_helper", "unused_helper"],
        "pkg/mathx.py": ["square"],
        "tools_mod.py": ["go"],
    }
    assert all(isinstance(f, Path) for f in result["uncalled"])


def test_collect_call_tree_updates_visited_in_place():
    root = CALLS_REPO.resolve()
    all_defs = {root / "pkg/deep.py": ["level1", "level2"], root / "pkg/helpers.py": ["helper", "shared"]}
    visited = {(root / "pkg/helpers.py", "shared")}
    nodes = launchscan._collect_call_tree("helper", root / "pkg/helpers.py", root, all_defs, visited, 5)
    assert nodes == [(5, "level1", root / "pkg/deep.py"), (6, "level2", root / "pkg/deep.py"),
                     (5, "shared", root / "pkg/helpers.py")]
    assert visited == {(root / "pkg/helpers.py", "shared"), (root / "pkg/helpers.py", "helper"),
                       (root / "pkg/deep.py", "level1"), (root / "pkg/deep.py", "level2")}
    assert launchscan._collect_call_tree("helper", root / "pkg/helpers.py", root, all_defs, visited, 0) == []


def test_long_call_chain_and_a_reached_name_elsewhere(tmp_path):
    n = 3000
    chain = "".join(f"def f{i}():\n    f{i + 1}()\n\n" for i in range(n)) + f"def f{n}():\n    pass\n"
    write(tmp_path, {
        "chain.py": chain,
        "app.py": "from chain import f0\n\ndef lonely():\n    pass\n\nf0()\n",
        "other.py": "def f7():\n    pass\n\ndef lonely():\n    pass\n\ndef _only_here():\n    pass\n",
    })
    result = launchscan.analyze(tmp_path)
    (tree,) = result["entry_trees"]
    nodes = tree["call_tree"]
    assert nodes[0] == (0, "lonely", tmp_path.resolve() / "app.py")
    assert nodes[-1] == (n, f"f{n}", tmp_path.resolve() / "chain.py")
    assert [d for d, _, _ in nodes[1:]] == list(range(n + 1))
    # reachability is by bare name: other.py's f7 and lonely count as reached
    assert result["uncalled"] == {tmp_path.resolve() / "other.py": ["_only_here"]}


@pytest.mark.parametrize("files,scripts,trees,uncalled", [
    ({}, [], [], {}),
    ({"notes.txt": "x"}, [], [], {}),
    ({"main.py": "import os\nprint(len(os.sep))\n"}, ["main.py"], [[]], {}),
])
def test_small_repositories(tmp_path, files, scripts, trees, uncalled):
    write(tmp_path, files)
    result = launchscan.analyze(tmp_path)
    assert [p.name for p, _ in result["entry_scripts"]] == scripts
    assert [t["call_tree"] for t in result["entry_trees"]] == trees
    assert result["uncalled"] == uncalled


def test_missing_root_gives_an_empty_analysis(tmp_path):
    result = launchscan.analyze(tmp_path / "nope")
    assert result == {"repo_path": (tmp_path / "nope").resolve(), "entry_scripts": [], "entry_trees": [],
                      "uncalled": {}}


@pytest.mark.parametrize("holder", ["build", "env", "dist", ".venv"])
def test_repository_below_a_skipped_folder_name_is_analysed(tmp_path, holder):
    repo = tmp_path / holder / "repo"
    shutil.copytree(CALLS_REPO, repo)
    assert [p.relative_to(repo).as_posix() for p, _ in launchscan.find_entry_scripts(repo)] == [
        "main.py", "scripts/tool.py"]
    result = launchscan.analyze(repo)
    assert len(result["entry_trees"]) == 2 and len(result["uncalled"]) == 4
    assert launchscan.get_entry_scripts(str(repo)) == [str(repo.resolve() / "main.py"),
                                                       str(repo.resolve() / "scripts/tool.py")]


def test_candidates_that_are_not_regular_files_are_skipped(tmp_path):
    write(tmp_path, {"main.py": "def go():\n    pass\n\ngo()\nif __name__ == '__main__':\n    go()\n",
                     "pkg.py/inner.py": "def inner():\n    pass\n"})
    os.symlink(tmp_path / "gone.py", tmp_path / "dangling.py")
    os.mkfifo(tmp_path / "pipe.py")  # reading it would block
    os.symlink(tmp_path / "main.py", tmp_path / "alias.py")
    result = launchscan.analyze(tmp_path)
    root = tmp_path.resolve()
    assert result["entry_scripts"] == [(root / "alias.py", 'if __name__ == "__main__"'),
                                       (root / "main.py", 'if __name__ == "__main__"')]
    # a linked script is analysed as its target
    assert [t["script"] for t in result["entry_trees"]] == [root / "main.py", root / "main.py"]
    # the folder named like a module file is still walked into
    assert result["uncalled"] == {root / "pkg.py/inner.py": ["inner"]}
    assert launchscan.get_entry_scripts(tmp_path) == [str(root / "main.py")] * 2


def test_files_that_resolve_outside_the_repository_are_never_read(tmp_path):
    outside = tmp_path / "outside"
    write(outside, {"secret.py": "def leak():\n    pass\n\nif __name__ == '__main__':\n    leak()\n",
                    "helper.py": "def helper():\n    pass\n"})
    repo = tmp_path / "repo"
    write(repo, {"main.py": "from helper import helper\n\nhelper()\nif __name__ == '__main__':\n    pass\n"})
    os.symlink(outside / "secret.py", repo / "run_secret.py")
    os.symlink(outside / "helper.py", repo / "helper.py")
    root = repo.resolve()
    result = launchscan.analyze(repo)
    assert result["entry_scripts"] == [(root / "main.py", 'if __name__ == "__main__"')]
    assert [node for t in result["entry_trees"] for node in t["call_tree"]] == []
    assert launchscan.get_entry_scripts(repo) == [str(root / "main.py")]


def test_get_entry_scripts_scan_dir(tmp_path):
    write(tmp_path, {"run.py": "x = 1\n", "sub/scripts/job.py": "y = 2\n", "sub/main.py": "z = 3\n"})
    root = tmp_path.resolve()
    assert launchscan.get_entry_scripts(tmp_path) == [str(root / "run.py"), str(root / "sub/main.py"),
                                                      str(root / "sub/scripts/job.py")]
    assert launchscan.get_entry_scripts(tmp_path, scan_dir="") == launchscan.get_entry_scripts(tmp_path)
    assert launchscan.get_entry_scripts(repo_dir=tmp_path, scan_dir=tmp_path / "sub") == [
        str(root / "sub/main.py"), str(root / "sub/scripts/job.py")]


def test_unreadable_file_ends_the_analysis():
    # The repository lies where an unprivileged user may read it, whatever
    # TMPDIR is; the child drops root's privileges (the tests run as root in
    # CI) before analysing.
    with folder_for_another_user("velmora-launchscan-") as repo:
        write(repo, {"main.py": "x = 1\n"})
        os.mkdir(repo / "locked")
        (repo / "locked" / "m.py").write_text("y = 1\n")
        os.chmod(repo / "locked" / "m.py", 0)
        child = textwrap.dedent("""
            import os, sys
            import velmora_saas
            from tools.requirements import launchscan
            if os.geteuid() == 0:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
            try:
                launchscan.analyze(sys.argv[1])
            except PermissionError:
                print("PermissionError")
        """)
        run = subprocess.run([sys.executable, "-c", child, str(repo)], capture_output=True, text=True, timeout=120)
        assert run.stdout.strip() == "PermissionError", run.stderr


# A child that analyses a repository of one generated module, then one of
# many, with the store of parse facts held to its newest entry: what the
# analysis itself keeps shows as the growth of the child's peak between the
# two. Keeping every module's facts (defs, calls and their call maps) grows
# it by more than twice the sources' size.
MANY_SOURCES_CHILD = textwrap.dedent("""
    import sys
    from pathlib import Path
    import velmora_saas
    from tools.metadata import srcatlas
    from tools.requirements import launchscan

    def peak_kib():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

    def generate(folder, modules):
        folder.mkdir()
        (folder / "main.py").write_text("if __name__ == '__main__':\\n    pass\\n")
        chain = "".join("def f%d(x):\\n    return f%d(x) + 1\\n\\n" % (i, i - 1) for i in range(1, 3000))
        for k in range(modules):
            (folder / ("m%03d.py" % k)).write_text("def f0(x):\\n    return x\\n\\n" + chain)

    srcatlas._parse_facts_limit(1)
    root, analyse = Path(sys.argv[1]), getattr(launchscan, sys.argv[2])

    def find(repo):
        found = analyse(repo)
        return found["entry_scripts"] if isinstance(found, dict) else found

    generate(root / "one", 1)
    generate(root / "many", 80)
    for _ in range(2):
        assert len(find(root / "one")) == 1
    before = peak_kib()
    assert len(find(root / "many")) == 1
    sources = sum(p.stat().st_size for p in (root / "many").iterdir())
    print(peak_kib() - before, sources // 1024)
""")


@pytest.mark.parametrize("finder", ["find_entry_scripts", "get_entry_scripts", "analyze"])
def test_the_analysis_keeps_little_of_each_source(tmp_path, finder):
    run = subprocess.run([sys.executable, "-c", MANY_SOURCES_CHILD, str(tmp_path), finder], capture_output=True,
                         text=True, timeout=patience(300))
    assert run.returncode == 0, run.stderr
    growth_kib, sources_kib = map(int, run.stdout.split())
    assert sources_kib > 8000
    assert growth_kib < sources_kib // 2, (growth_kib, sources_kib)

"""Runtime function names (module part, class part from self/cls) and the
repository-root test."""

import os

import pytest

from testing.callrecorder_support import MECHANISMS, copy_repo, record
from tools.testing import callrecorder


def recorded_run(script):
    """A module-scoped fixture: `script` of a fresh copy of the sample
    repository, recorded without targets."""

    @pytest.fixture(scope="module", params=MECHANISMS)
    def run(tmp_path_factory, request):
        work = tmp_path_factory.mktemp(os.path.splitext(script)[0])
        repo = copy_repo(work / "repo")
        rec = record(work, repo, script, None, mechanism=request.param)
        assert rec.returncode == 0, rec.stderr
        return rec

    return run


shapes_run = recorded_run("run_shapes.py")
report_all_run = recorded_run("run_report.py")


def test_every_function_under_the_root_without_targets(report_all_run):
    assert report_all_run.stdout.startswith(
        "[callrecorder] target_names=None \u2014 capturing all repo functions\n")
    names = set(report_all_run.doc)
    # module part from the file that defines the code, class part from the
    # instance (or the class a class method is called through)
    assert {
        "pkg.analytics.compute_revenue_bad",
        "pkg.analytics.Report.total",
        "pkg.analytics.Monthly.total",
        "pkg.analytics.Weekly.total",
        "pkg.monthly.Weekly.label",
        "pkg.analytics.Report.from_rows",
        "pkg.analytics.scale",
        "pkg.analytics.Report.__init__",
        "pkg.analytics.<module>",
        "run_report.<module>",
    } <= names
    assert not any("pytest" in n or n.startswith(("json", "os.")) for n in names)


@pytest.mark.parametrize(
    "fq_name",
    [
        "pkg.shapes.WithMeta.build",     # class method of a class with its own metaclass
        "pkg.shapes.int.takes_cls",      # module-level function whose cls holds a class
        "pkg.shapes.int.takes_self",     # self holds 5
        "pkg.shapes.takes_self",         # self holds 0: false, and no cls
        "pkg.shapes.size",               # an empty list subclass as self
        "pkg.shapes.Bag.size",           # the same method on a non-empty one
        "pkg.shapes.Outer.run",
        "pkg.shapes.Outer.inner",        # nested function sees the method's self
        "__main__.measure",              # self's truth test raises ValueError
        "pkg.shapes.measure",            # self's truth test raises another exception
        "run_shapes.__init__",           # self's truth test raises AttributeError: no class part
    ],
)
def test_runtime_names(shapes_run, fq_name):
    assert fq_name in shapes_run.doc


def test_failing_truth_test_stays_out_of_the_program(shapes_run):
    assert "fussy: 2" in shapes_run.stdout
    assert "pkg.shapes.Fussy.measure" not in shapes_run.doc
    assert "__main__.__init__" not in shapes_run.doc


def test_false_self_is_an_input_but_gives_no_state(shapes_run):
    case = shapes_run.cases("pkg.shapes.size")["1"]
    assert case["Input"] == {"self": "Bag"}
    assert "self_state" not in case and "constructor_args" not in case


@pytest.mark.parametrize("mechanism", MECHANISMS)
def test_name_taken_at_the_end_must_still_be_a_target(tmp_path, mechanism):
    repo = copy_repo(tmp_path / "repo")
    rec = record(tmp_path, repo, "run_shapes.py", ["pkg.shapes.Rebinding.swap", "pkg.shapes.Outer.run"],
                 mechanism=mechanism)
    assert rec.returncode == 0, rec.stderr
    # swap rebinds self to an int: its end carries another name
    assert list(rec.doc) == ["pkg.shapes.Outer.run", "_entry_script_time_ms"]


def test_is_under_root(tmp_path, monkeypatch):
    root = tmp_path / "repo"
    (root / ".venv" / "lib" / "site-packages").mkdir(parents=True)
    (tmp_path / "repo2").mkdir()
    outside = tmp_path / "elsewhere.py"
    outside.write_text("")
    (root / "link.py").symlink_to(outside)
    under = callrecorder._is_under_root
    assert under(str(root), root)
    assert under(str(root / "pkg" / "missing.py"), root)
    assert under(str(root / ".venv" / "lib" / "site-packages" / "x.py"), root)
    assert not under(str(tmp_path / "repo2" / "x.py"), root)
    assert not under(str(root / "link.py"), root)
    assert not under("a\0b.py", root)
    assert not under(b"/x.py", root)
    # relative and pseudo file names are taken from the working folder
    monkeypatch.chdir(root)
    assert under("<string>", root) and under("pkg/mod.py", root)
    monkeypatch.chdir(tmp_path)
    assert not under("<string>", root)
    assert under(os.path.join("repo", "x.py"), str(root))

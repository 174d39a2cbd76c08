"""Runtime function names (the module part, then the qualified name of the
function whose code ran) and the repository-root test."""

import os

import pytest

from testing.callrecorder_support import MECHANISMS, copy_repo, record
from tools.testing import callrecorder

# The function behind a code object is found from the code object's own
# qualified name, or, as where code objects keep none (3.10), among the
# functions and classes of its module: both ways give the same names.
NAMING = [False, True]


def recorded_run(script):
    """A module-scoped fixture: `script` of a fresh copy of the sample
    repository, recorded without targets, through each mechanism and each
    way of finding a code's function."""

    @pytest.fixture(scope="module", params=[(m, walk) for m in MECHANISMS for walk in NAMING],
                    ids=lambda p: p[0] + ("-classes" if p[1] else ""))
    def run(tmp_path_factory, request):
        mechanism, walk = request.param
        work = tmp_path_factory.mktemp(os.path.splitext(script)[0])
        repo = copy_repo(work / "repo")
        rec = record(work, repo, script, None, mechanism=mechanism, name_by_classes=walk)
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
    # class whose body defines it: an inherited method keeps its class
    assert {
        "pkg.analytics.compute_revenue_bad",
        "pkg.analytics.Report.total",
        "pkg.monthly.Weekly.label",
        "pkg.analytics.Report.from_rows",
        "pkg.analytics.Report.scale",
        "pkg.analytics.Report.__init__",
        "pkg.analytics.<module>",
        "run_report.<module>",
    } <= names
    assert not names & {"pkg.analytics.Monthly.total", "pkg.analytics.Weekly.total", "pkg.analytics.scale"}
    # Report([..]).total(), Monthly([4]).total(), Weekly([2, 2]).total(): one function, one name
    assert len(report_all_run.cases("pkg.analytics.Report.total")) == 3
    assert not any("pytest" in n or n.startswith(("json", "os.")) for n in names)


@pytest.mark.parametrize(
    "fq_name, cases",
    [
        ("pkg.shapes.WithMeta.build", 1),      # class method of a class with its own metaclass
        ("pkg.shapes.takes_cls", 1),           # module-level function whose cls holds a class
        ("pkg.shapes.takes_self", 2),          # module-level function, self 5 and self 0
        ("pkg.shapes.Bag.size", 2),            # an empty and a non-empty list subclass as self
        ("pkg.shapes.Outer.run", 1),
        ("pkg.shapes.Outer.inner", 1),         # nested function sees the method's self
        ("run_shapes.Ambiguous.measure", 1),   # self's truth test would raise ValueError
        ("run_shapes.LinkedQueue.__init__", 1),  # ... AttributeError
        ("pkg.shapes.Rebinding.swap", 1),      # rebinds self: the same function at its end
        ("pkg.shapes.P.norm", 1),              # static method beside a module-level norm
        ("pkg.shapes.A.make", 1),              # static method
        ("pkg.shapes.B.make", 1),              # class method whose first parameter is klass
        ("pkg.shapes.B.remake", 1),            # method whose first parameter is this
        ("pkg.shapes.B.Inner.run", 1),         # nested class
        ("pkg.shapes.B.Inner.Deeper.size", 1),  # property of a class nested twice
        ("pkg.shapes.cached", 2),              # under lru_cache: its own name, each run once
        ("pkg.shapes.decorated", 1),           # under functools.wraps: its own name
        ("pkg.shapes.wrapper", 1),             # ... and the wrapper, defined in a function, its own
    ],
)
def test_runtime_names(shapes_run, fq_name, cases):
    assert len(shapes_run.cases(fq_name)) == cases


def test_no_call_is_filed_under_another_function(shapes_run):
    names = set(shapes_run.doc)
    assert not names & {
        "pkg.shapes.norm", "pkg.shapes.make", "pkg.shapes.remake", "pkg.shapes.Inner.run",
        "pkg.shapes.Deeper.size", "pkg.shapes.size", "pkg.shapes.int.takes_cls", "pkg.shapes.int.takes_self",
        "pkg.shapes.type.make", "__main__.measure", "pkg.shapes.measure", "run_shapes.__init__",
    }
    # each function has one name: A's and B's make
    assert sorted(n for n in names if n.endswith(".make")) == ["pkg.shapes.A.make", "pkg.shapes.B.make"]


def test_failing_truth_test_stays_out_of_the_program(shapes_run):
    assert "fussy: 2" in shapes_run.stdout
    assert "pkg.shapes.Fussy.measure" in shapes_run.doc


def test_false_self_is_an_input_but_gives_no_state(shapes_run):
    case = shapes_run.cases("pkg.shapes.Bag.size")["1"]
    assert case["Input"] == {"self": "Bag"}
    assert "self_state" not in case and "constructor_args" not in case


@pytest.mark.parametrize("mechanism", MECHANISMS)
@pytest.mark.parametrize("walk", NAMING)
@pytest.mark.parametrize("targets, recorded", [
    # a rebound self keeps the function's name
    (["pkg.shapes.Rebinding.swap", "pkg.shapes.Outer.run"], ["pkg.shapes.Outer.run", "pkg.shapes.Rebinding.swap"]),
    # names in module form stand for the methods of that name, nested classes' too
    (["pkg.shapes.make", "pkg.shapes.run", "pkg.shapes.size"],
     ["pkg.shapes.A.make", "pkg.shapes.B.Inner.Deeper.size", "pkg.shapes.B.Inner.run", "pkg.shapes.B.make",
      "pkg.shapes.Bag.size", "pkg.shapes.Outer.run"]),
    # a decorated module-level function is a target of its own name
    (["pkg.shapes.cached", "pkg.shapes.decorated"], ["pkg.shapes.cached", "pkg.shapes.decorated"]),
    # a module-form name that is a module-level function is that function only
    (["pkg.shapes.norm", "pkg.shapes.B.make"], ["pkg.shapes.B.make"]),
])
def test_targets_are_recorded_under_their_functions_names(tmp_path, mechanism, walk, targets, recorded):
    repo = copy_repo(tmp_path / "repo")
    rec = record(tmp_path, repo, "run_shapes.py", targets, mechanism=mechanism, name_by_classes=walk)
    assert rec.returncode == 0, rec.stderr
    assert sorted(rec.doc) == ["_entry_script_time_ms"] + recorded
    assert "Skipping" not in rec.stdout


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

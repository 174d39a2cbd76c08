"""Value texts, instance snapshots, globals and parameter states of
recorded calls."""

import pytest

from testing.callrecorder_support import MECHANISMS, child_env, copy_repo, record
from tools.testing import callrecorder

OBJECT_TARGETS = ["pkg.objects.use", "pkg.objects.Point.norm", "pkg.objects.drop", "pkg.objects.record_me",
                  "pkg.analytics.Report.from_rows"]


class Loud:
    def __repr__(self):
        raise ValueError("no")


class Interrupting:
    def __repr__(self):
        raise KeyboardInterrupt


class Exact:
    def __init__(self, n):
        self.n = n

    def __repr__(self):
        return "é" * self.n


@pytest.mark.parametrize(
    "value, expected",
    [
        (Exact(2000), "é" * 2000),
        (Exact(2001), "é" * 2000 + "..."),
        ("x" * 1998, "'" + "x" * 1998 + "'"),
        (Loud(), "<unreprable Loud>"),
        (None, "None"),
    ],
)
def test_safe_repr(value, expected):
    assert callrecorder._safe_repr(value) == expected


def _repr_then_cut(value, maxlen=2000):
    text = repr(value)
    return text[:maxlen] + "..." if len(text) > maxlen else text


def _cyclic():
    a = [1, "x"]
    a.append(a)
    return a


@pytest.mark.parametrize(
    "value",
    [
        list(range(100_000)),
        tuple(range(3)),
        (5,),
        (),
        {str(i): [i, (i,), {"k": None}] for i in range(5_000)},
        [1.5, -0.0, float("nan"), True, None, "it's", 'say "hi"', "\u2028\x00"] * 400,
        [[[[[1] * 800]]]],          # nested deeper than the built-in containers' fast path
        [2**70] * 300,              # ints beyond 64 bits
        _cyclic(),
        ["x" * 3000],
    ],
    ids=lambda v: type(v).__name__,
)
def test_safe_repr_of_containers_equals_the_cut_representation(value):
    assert callrecorder._safe_repr(value) == _repr_then_cut(value)
    assert callrecorder._safe_repr(value, 7) == _repr_then_cut(value, 7)


def test_safe_repr_limit_and_interrupts():
    assert callrecorder._safe_repr(Loud(), maxlen=5) == "<unre..."
    assert callrecorder._safe_repr(list(range(5000))) == repr(list(range(5000)))[:2000] + "..."
    with pytest.raises(KeyboardInterrupt):
        callrecorder._safe_repr(Interrupting())


@pytest.fixture(scope="module", params=MECHANISMS)
def objects_run(tmp_path_factory, request):
    work = tmp_path_factory.mktemp("objects")
    repo = copy_repo(work / "repo")
    env = child_env(PYTEST_CURRENT_TEST="tests/test_m.py::TestSum::test_add[1-2] (call)")
    rec = record(work, repo, "run_objects.py", OBJECT_TARGETS, env=env, mechanism=request.param)
    assert rec.returncode == 0, rec.stderr
    return rec


def test_inputs_by_kind(objects_run):
    case = objects_run.cases("pkg.objects.use")["1"]
    inputs = case["Input"]
    assert {k: inputs[k] for k in ("point", "bare", "opaque", "fn", "klass", "loud", "exact")} == {
        "point": "Point",
        "bare": "Bare",
        "opaque": "Opaque",
        "fn": "function",
        "klass": "<class 'pkg.objects.Point'>",
        "loud": "<unreprable Loud>",
        "exact": "'" + "x" * 1998 + "'",
    }
    assert len(inputs["big"]) == 2003 and inputs["big"].endswith("...")
    assert objects_run.doc["pkg.objects.use"]["types"]["Input data types"] == {
        "point": "Class object", "bare": "Class object", "opaque": "Class object", "fn": "Class object",
        "klass": "type", "loud": "Loud", "big": "list", "exact": "str",
    }
    assert case["pytest_test_id"] == "test_add[1-2]"


def test_parameter_snapshots(objects_run):
    states = objects_run.cases("pkg.objects.use")["1"]["param_states"]
    assert list(states) == ["point", "bare", "opaque", "fn"]
    point = states["point"]
    assert list(point) == ["self_state", "self_state_warnings", "constructor_args"]
    # attribute names that are not text are written as text
    assert list(point["self_state"]) == ["x", "y", "cache", "7"]
    assert point["self_state"]["7"] == "'seven'"
    assert point["self_state"]["cache"].startswith("<pkg.objects.Helper object at ")
    assert point["self_state_warnings"] == ["cache"]
    assert point["constructor_args"] == {"x": "1", "y": "'a'"}
    assert states["bare"] == {"self_state": {}, "self_state_warnings": [], "constructor_args": {}}
    assert states["opaque"] == {"self_state": {"a": "3"}, "self_state_warnings": [], "constructor_args": None}


def test_globals_in_code_order_with_values_at_call_start(objects_run):
    assert objects_run.cases("pkg.objects.use")["1"]["globals_used"] == {
        "COUNT": {"kind": "value", "repr": "4"},
        "DEFAULTS": {"kind": "instance", "self_state": {"mode": "'fast'"}, "self_state_warnings": [],
                     "constructor_args": {}},
        "MISSING_NAME": {"kind": "value", "repr": "None"},
    }


def test_method_self_state_and_constructor_schema(objects_run):
    entry = objects_run.doc["pkg.objects.Point.norm"]
    case = entry["test"]["1"]
    assert list(case)[:7] == ["Input", "Output", "function_execution_time_ms", "pytest_test_id", "self_state",
                              "self_state_warnings", "constructor_args"]
    assert case["Input"] == {"self": "Point", "scale": "2"}
    assert case["self_state_warnings"] == ["cache"]
    assert entry["types"]["constructor_args_schema"] == {"x": "int", "y": "str"}
    assert entry["types"]["Input data types"] == {"self": "Class object", "scale": "int"}


def test_class_method_captures_the_class(objects_run):
    entry = objects_run.doc["pkg.analytics.Report.from_rows"]
    case = entry["test"]["1"]
    assert case["Input"] == {"cls": "type", "rows": "[1]"}
    assert entry["types"]["Input data types"]["cls"] == "Class object"
    assert {"__module__", "total", "from_rows"} <= set(case["self_state"])
    assert "total" in case["self_state_warnings"]


def test_parameter_gone_from_the_locals(objects_run):
    cases = objects_run.cases("pkg.objects.drop")
    assert cases["1"]["Input"] == {"a": "1"}
    assert cases["2"]["Input"] == {"a": "'<missing>'"}
    assert objects_run.doc["pkg.objects.drop"]["types"]["Input data types"] == {"a": "int"}


def test_hook_failure_uninstalls_the_hook(objects_run):
    # An interrupt from a representation escapes the hook: it surfaces at
    # the call, the hook is gone, and what was recorded before stays.
    assert "interrupted at the call\nprofile after: None\n" in objects_run.stdout
    assert list(objects_run.cases("pkg.objects.record_me")) == ["1"]


# ---- which state values read back as literals -------------------------------

import ast

from hypothesis import given, settings, strategies as st


def _literal_reference(value):
    try:
        ast.literal_eval(callrecorder._safe_repr(value))
    except Exception:
        return False
    return True


class _ListKind(list):
    pass


_leaves = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(min_value=-10**60, max_value=10**60),
    st.floats(allow_nan=True, allow_infinity=True), st.text(max_size=8), st.binary(max_size=8),
    st.text(alphabet=st.characters(min_codepoint=0xD7F0, max_codepoint=0xE010), max_size=3),
)
_hashable = st.recursive(_leaves, lambda inner: st.tuples(inner, inner) | st.frozensets(inner, max_size=3),
                         max_leaves=6)
_values = st.recursive(
    _leaves,
    lambda inner: st.one_of(
        st.lists(inner, max_size=5), st.lists(inner, max_size=3).map(tuple),
        st.dictionaries(_hashable, inner, max_size=4), st.sets(_hashable, max_size=4),
        st.lists(inner, max_size=3).map(_ListKind),
    ),
    max_leaves=30,
)


@settings(max_examples=600, deadline=None)
@given(_values)
def test_reads_as_literal_matches_literal_eval(value):
    assert callrecorder._reads_as_literal(value) == _literal_reference(value)


def _self_holding():
    a = [1]
    a.append(a)
    return a


def _nested(depth):
    v = 1
    for _ in range(depth):
        v = [v]
    return v


@pytest.mark.parametrize("value, expected", [
    (list(range(1000)), False),                       # cut short
    ([10 ** 5000], False),                            # repr() refuses the int
    (_self_holding(), True),                          # "[1, [...]]" holds an Ellipsis literal
    (_nested(40), True),
    ([float("nan")], False),
    (set(), True),
    ({1: (2, b"x", -0.0)}, True),
    ([frozenset({1})], False),
])
def test_reads_as_literal_cases(value, expected):
    assert callrecorder._reads_as_literal(value) is expected is _literal_reference(value)

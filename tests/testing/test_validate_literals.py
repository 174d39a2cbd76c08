"""The native reading of recorded repr texts, differentially against
ast.literal_eval (the reference for every text)."""

import ast
import math

import pytest
from hypothesis import given, settings, strategies as st

import tools.testing.validate as validate


def reference(text):
    try:
        return ast.literal_eval(text)
    except Exception:
        return text


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a) and \
            all(type(x) is type(y) for x, y in zip(a, b))
    if isinstance(a, (set, frozenset)):
        return a == b and sorted(map(repr, a)) == sorted(map(repr, b))
    return a == b


def check(text):
    got, want = validate._parse_literal(text), reference(text)
    assert same(got, want), (text, got, want)


@pytest.mark.parametrize("text", [
    "0", "-0", "00", "007", "0.0", "-0.0", "01.5", "1.", ".5", "-.5", "1e5", "1E-5", "1.e5", ".e5", "1e", "1_000",
    "0x1f", "1j", "-1j", "1e999", "-1e999", "9" * 18, "9" * 19, "9" * 5000, "+1", "- 1", "--1", "-True",
    "None", "True", "False", "none", "Nonex", "None ", " None", "\tNone", "None\n",
    "''", "'a'", '"a"', "'it''s'", "'a' 'b'", "'a\\nb'", "'a\nb'", "'\u00e9\u2028'", "'\ud800'", "'\x00'", "b'x'",
    "u'x'", "r'x'", "'unclosed", "'x'y",
    "[]", "[1,]", "[1 , 2]", "[ 1]", "[,]", "[1,,]", "()", "(1)", "(1,)", "(,)", "((1))", "((1,),)",
    "{}", "{1: 2,}", "{1: 2, }", "{1,}", "{,}", "{1: 2, 1: 3}", "{[1]: 2}", "{[1]}", "{1, 1.0, True}",
    "{'a': [1, (2, {3})]}", "{1: 2, 3}", "{1, 2: 3}", "set()", "1, 2", "[" * 60 + "]" * 60,
    "[" * 300 + "]" * 300, "<object at 0x7f>", "Point", "-", ".", "", "nan", "inf",
])
def test_table(text):
    check(text)


values = st.recursive(
    st.none() | st.booleans() | st.integers(min_value=-10 ** 30, max_value=10 ** 30) | st.floats() |
    st.text(max_size=8) | st.text(alphabet="ab'\"\\\n\u00e9\ud800", max_size=6),
    lambda inner: st.lists(inner, max_size=4) | st.lists(inner, max_size=4).map(tuple) |
    st.dictionaries(st.integers() | st.text(max_size=3) | st.booleans(), inner, max_size=3) |
    st.frozensets(st.integers() | st.text(max_size=3), max_size=3).map(set),
    max_leaves=12)


@settings(max_examples=400, deadline=None)
@given(values)
def test_reprs_of_values(value):
    check(repr(value))


@pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::SyntaxWarning")  # invalid escapes
@settings(max_examples=400, deadline=None)
@given(st.text(alphabet=" '\"[](){},:-+.0123456789eEjx_NoneTrueFalsb\\\t\n\u00e9", max_size=14))
def test_texts_near_literals(text):
    check(text)

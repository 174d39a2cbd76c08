"""Argument checks shared by the Python-callable functions."""

import fractions
from collections import OrderedDict

import pytest

import _common


class Truthless:
    def __bool__(self):
        raise RuntimeError("no truth")


@pytest.mark.parametrize("kind, value, expected", [
    ("int", 7, 7), ("int", True, 1), ("int", 7.9, 7), ("int", -7.9, -7), ("int", 2**80, 2**80),
    ("int", fractions.Fraction(15, 2), 7), ("int_or_none", None, None), ("int_or_none", 3.0, 3),
    ("float", 12, 12.0), ("float", False, 0.0), ("float_or_none", None, None), ("float_or_none", 1, 1.0),
    ("bool", 1, True), ("bool", "", False), ("bool", [0], True), ("bool", None, False),
])
def test_conversions(kind, value, expected):
    result = _common.argcheck(kind, value)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("kind, value, message", [
    ("str", None, "x must be str, not NoneType"),
    ("str", b"a", "x must be str, not bytes"),
    ("str_or_none", 5, "x must be str or None, not int"),
    ("list", (1,), "x must be list, not tuple"),
    ("list_or_none", "ab", "x must be list or None, not str"),
    ("dict", OrderedDict(), "x must be dict, not OrderedDict"),
    ("int", None, "x must be int, not NoneType"),
    ("int", "7", "x must be int, not str"),
    ("int_or_none", "7", "x must be int or None, not str"),
    ("float", None, "x must be float, not NoneType"),
    ("float_or_none", [1.0], "x must be float or None, not list"),
])
def test_refusals_name_argument_and_types(kind, value, message):
    with pytest.raises(TypeError) as info:
        _common.argcheck(kind, value)
    assert str(info.value) == message


def test_accepted_values_pass_and_errors_propagate():
    for kind, value in [("str", "a"), ("str_or_none", None), ("list", []), ("list_or_none", None), ("dict", {})]:
        assert _common.argcheck(kind, value) is None
    with pytest.raises(ValueError):
        _common.argcheck("int", float("nan"))
    with pytest.raises(RuntimeError, match="no truth"):
        _common.argcheck("bool", Truthless())

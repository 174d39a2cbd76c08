"""Selecting the functions that have recorded test data."""

import json

import pytest

from tools.testing.collect import _returns_only_none, get_functions_with_test_data

SUMMED = "summed_entry_script_execution_time_ms"


def out_types(*types):
    return {"Input data types": {}, "Output data types": {f"return_{i}": t for i, t in enumerate(types)}}


DOC = {
    "m.none_only": {"types": out_types("NoneType"), "test": {"1": {"Output": {"return_0": None}}, SUMMED: 3.5}},
    "m.only_summed": {"types": out_types("int"), "test": {SUMMED: 0}},
    "m.no_cases": {"types": out_types("int"), "test": {}},
    "m.mixed": {"types": out_types("NoneType", "int"), "test": {"1": {}, SUMMED: 1}},
    "m.no_outputs": {"types": {"Output data types": {}}, "test": {"1": {}}},
    "m.null_test": {"types": {}, "test": None},
    "a.first": {"types": {}, "test": {"1": {}}},
}


@pytest.fixture
def results(tmp_path):
    path = tmp_path / "results.json"
    path.write_text(json.dumps(DOC, indent=2))
    return path


@pytest.mark.parametrize("filter_none,also,expected", [
    (False, None, ["m.none_only", "m.mixed", "m.no_outputs", "a.first"]),
    (True, None, ["m.mixed", "m.no_outputs", "a.first"]),
    (1, set(), ["m.mixed", "m.no_outputs", "a.first"]),
    # Named functions join when they are members; the union comes sorted.
    (True, {"m.no_cases", "m.none_only", "not.there"}, ["a.first", "m.mixed", "m.no_cases", "m.no_outputs", "m.none_only"]),
    (False, {"a.first", 5}, ["a.first", "m.mixed", "m.no_outputs", "m.none_only"]),
])
def test_selection(results, filter_none, also, expected):
    assert get_functions_with_test_data(results, filter_none, also) == expected
    assert get_functions_with_test_data(str(results), filter_none_returns=filter_none, also_include=also) == expected


def test_function_with_only_the_summed_time_has_no_test_data(results):
    # The summed time is not a recorded case: nothing would be compared.
    assert "m.only_summed" not in get_functions_with_test_data(results)


def test_sorting_is_by_code_point(tmp_path):
    path = tmp_path / "r.json"
    names = ["b", "\U0001f600", "\ud800", "\uffff", "B", "\u00e9"]
    path.write_text(json.dumps({n: {"types": {}, "test": {"1": {}}} for n in names}))
    assert get_functions_with_test_data(path) == names
    assert get_functions_with_test_data(path, also_include={"x"}) == sorted(names)


@pytest.mark.parametrize("text,exc", [
    ('{"m.f": {"types": {}, "test": {"1": {}}}, "_entry_script_time_ms": 12.5}', AttributeError),
    ('[{"test": {"1": {}}}]', AttributeError),
    ('{"m.f": ', json.JSONDecodeError),
])
def test_failures(tmp_path, text, exc):
    path = tmp_path / "r.json"
    path.write_text(text)
    with pytest.raises(exc):
        get_functions_with_test_data(path)
    with pytest.raises(FileNotFoundError):
        get_functions_with_test_data(tmp_path / "missing.json")


@pytest.mark.parametrize("bad", [frozenset({"a"}), ["a"], {"a": 1}, type("S", (set,), {})()])
def test_also_include_must_be_a_plain_set(results, bad):
    with pytest.raises(TypeError, match="also_include must be set or None"):
        get_functions_with_test_data(results, also_include=bad)


@pytest.mark.parametrize("blob,expected", [
    ({"types": out_types("NoneType")}, True),
    ({"types": out_types("NoneType", "NoneType")}, True),
    ({"types": out_types("NoneType", "int")}, False),
    ({"types": out_types()}, False),
    ({"types": {}}, False),
    ({}, False),
    ({"types": None}, False),
])
def test_returns_only_none(blob, expected):
    assert _returns_only_none(blob) is expected

"""Reading a results folder: test data, run summary, merged validation
records and the testability summary."""

import json
from pathlib import Path

import pytest

from tools.report import summarypage as sp

from report.report_support import attempt, case, make_results, record, write_json


def test_test_data_cases_in_order_with_defaults(tmp_path):
    io = {
        "pkg.utils.slow_read_lines": {
            "types": {"input_types": {"path": "str"}},
            "test": {
                "1": case({"path": "'a.txt'"}, {"return_0": "['x']"}, ms=1.5, script="main.py"),
                "summed_entry_script_execution_time_ms": 12.5,
                "2": {"Input": {"path": "'b.txt'"}},
                "3": case({}, {}, ms=0, script="other.py") | {"extra": 1},
            },
        },
        "pkg.mod.no_types": {"test": {}},
        "pkg.mod.no_test": {"types": None},
    }
    results = make_results(tmp_path, io=io)
    data = sp._load_test_data(results)
    assert json.dumps(data) == json.dumps({
        "pkg.utils.slow_read_lines": {"types": {"input_types": {"path": "str"}}, "cases": [
            {"case": "1", "inputs": {"path": "'a.txt'"}, "outputs": {"return_0": "['x']"},
             "function_time_ms": 1.5, "entry_script": "main.py"},
            {"case": "2", "inputs": {"path": "'b.txt'"}, "outputs": {}, "function_time_ms": None, "entry_script": ""},
            {"case": "3", "inputs": {}, "outputs": {}, "function_time_ms": 0, "entry_script": "other.py"},
        ]},
        "pkg.mod.no_types": {"types": {}, "cases": []},
        "pkg.mod.no_test": {"types": None, "cases": []},
    })


def test_missing_folders_give_empty_data(tmp_path):
    missing = tmp_path / "nowhere"
    assert sp._load_test_data(missing) == {}
    assert sp._load_run_summary(missing) == {}
    assert sp._load_validation_results(missing) == {}
    assert sp._load_launchscan(missing / "launchscan.json") == {}


@pytest.mark.parametrize("doc, exc, message", [
    ("{not json", json.JSONDecodeError, "Expecting property name enclosed in double quotes"),
    (b"{\"a\": \"\xff\"}", UnicodeDecodeError, "can't decode byte 0xff"),
    ([1, 2], AttributeError, "'list' object has no attribute 'items'"),
    ({"f": [1]}, AttributeError, "'list' object has no attribute 'get'"),
    ({"f": {"test": [1]}}, AttributeError, "'list' object has no attribute 'items'"),
    ({"f": {"test": None}}, AttributeError, "'NoneType' object has no attribute 'items'"),
])
def test_damaged_recording_stops_the_loader(tmp_path, doc, exc, message):
    results = make_results(tmp_path, io=doc)
    with pytest.raises(exc, match=message):
        sp._load_test_data(results)


def test_validation_groups_merge_whole_records_in_path_text_order(tmp_path):
    groups = {
        "execute2_group_1": {"pkg.a.f": record(["def f():", "    return 1"], [attempt("accepted", ["x"])]),
                             "pkg.a.only1": record([], [])},
        "execute2_group_10": {"pkg.a.f": {"original_code": ["ten"], "attempts": [], "marker": 10}},
        "execute2_group_2": {"pkg.a.f": {"original_code": ["two"], "attempts": None}, "pkg.a.g": record([], [])},
        "execute2_group_3": {},
    }
    results = make_results(tmp_path, groups=groups)
    (results / "execute2_group_4").mkdir()  # no validation file
    (results / "execute2_group_file").write_text("not a folder")
    (results / "other_group" / "validation_results.json").parent.mkdir()
    write_json(results / "other_group" / "validation_results.json", {"ignored": {}})
    merged = sp._load_validation_results(results)
    assert list(merged) == ["pkg.a.f", "pkg.a.only1", "pkg.a.g"]
    # group 2 sorts after group 10 and replaces the record whole (no "marker")
    assert merged["pkg.a.f"] == {"original_code": ["two"], "attempts": None, "avg_refactored_time_ms": None,
                                 "refactored_timings": {}, "original_avg_ms_local": None}


@pytest.mark.parametrize("rec, expected", [
    # derived keys come from the last attempt, rejected or not
    (record(["c"], [attempt("accepted", ["a"], timings={"1": 1.0}, avg=1.0),
                    attempt("rejected", ["b"], timings={"1": 3.0, "2": None}, avg=3.0)], original_avg=2.0),
     (3.0, {"1": 3.0, "2": None}, 2.0)),
    (record(["c"], []), (None, {}, None)),
    (record(["c"], [attempt("rejected", ["b"])]), (None, {}, None)),
    ({"original_code": ["c"]}, (None, {}, None)),
    ({"original_code": ["c"], "attempts": [{"timings": None}], "original_avg_ms_local": None}, (None, None, None)),
])
def test_derived_keys(tmp_path, rec, expected):
    results = make_results(tmp_path, groups={"execute2_group_1": {"f": rec}})
    got = sp._load_validation_results(results)["f"]
    assert (got["avg_refactored_time_ms"], got["refactored_timings"], got["original_avg_ms_local"]) == expected
    if "original_avg_ms_local" not in rec:
        assert list(got)[-3:] == ["avg_refactored_time_ms", "refactored_timings", "original_avg_ms_local"]


def test_derived_keys_already_present_keep_their_place(tmp_path):
    rec = {"original_avg_ms_local": 4.0, "refactored_timings": "old", "attempts": [attempt("accepted", [], avg=1.0)]}
    results = make_results(tmp_path, groups={"execute2_group_1": {"f": rec}})
    got = sp._load_validation_results(results)["f"]
    assert list(got.items()) == [("original_avg_ms_local", 4.0), ("refactored_timings", {}), ("attempts", rec["attempts"]),
                                 ("avg_refactored_time_ms", 1.0)]


@pytest.mark.parametrize("doc, exc, message", [
    ("[", json.JSONDecodeError, "Expecting value"),
    ([], AttributeError, "'list' object has no attribute 'items'"),
    ({"f": [1]}, AttributeError, "'list' object has no attribute 'get'"),
    ({"f": {"attempts": [1]}}, AttributeError, "'int' object has no attribute 'get'"),
    ({"f": {"attempts": "abc"}}, AttributeError, "'str' object has no attribute 'get'"),
    ({"f": {"attempts": {"a": 1}}}, KeyError, "-1"),
    ({"f": {"attempts": 5}}, TypeError, "'int' object is not subscriptable"),
])
def test_damaged_validation_file_stops_the_loader(tmp_path, doc, exc, message):
    results = make_results(tmp_path, groups={"execute2_group_1": doc})
    with pytest.raises(exc, match=message):
        sp._load_validation_results(results)


@pytest.mark.parametrize("content", [[1, 2], "{broken", b"\xff\xfe", "null", "3", "\"text\""])
def test_run_summary_and_launchscan_absorb_every_failure(tmp_path, content):
    results = make_results(tmp_path, run_summary=content, launchscan=content)
    assert sp._load_run_summary(results) == {}
    assert sp._load_launchscan(tmp_path / "repo_metadata" / "launchscan.json") == {}


def test_run_summary_and_launchscan_pass_objects_through(tmp_path):
    summary = {"entry_scripts_dir": "scripts", "failed_entry_scripts": ["b.py"], "extra": [1, {"x": None}]}
    ls = {"summary": {"total_functions": 3, "testable": 1}, "functions": ["ignored"]}
    results = make_results(tmp_path, run_summary=summary, launchscan=ls)
    assert sp._load_run_summary(results) == summary
    assert sp._load_launchscan(tmp_path / "repo_metadata" / "launchscan.json") == ls
    assert sp._load_launchscan(str(tmp_path / "repo_metadata" / "launchscan.json")) == ls
    assert sp._load_launchscan(tmp_path) == {}  # a folder
    assert sp._load_launchscan(None) == {}


def test_loader_signatures_and_argument_errors():
    import inspect
    assert str(inspect.signature(sp.summarypage)) == (
        "(results_dir: 'str | Path', launchscan_path: 'Optional[str | Path]' = None, "
        "output_path: 'Optional[str | Path]' = None) -> 'Path'")
    for fn in (sp._load_test_data, sp._load_run_summary, sp._load_validation_results):
        assert list(inspect.signature(fn).parameters) == ["results_dir"]
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'results_dir'"):
            fn()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        sp._load_launchscan("a", "b")

"""Merging the recorded IO of run groups."""

import inspect
import json
import os
import pathlib
import random
import shutil

import pytest

from testing.collect_reference import reference_merge, write_group
from tools.testing.collect import merge_collect_results

FIXTURE = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "collect_groups"
SUMMED = "summed_entry_script_execution_time_ms"


@pytest.fixture
def groups(tmp_path):
    return shutil.copytree(FIXTURE, tmp_path / "groups")


def merge(dirs, dest=None):
    lines = []
    text = merge_collect_results(dirs, lines.append, dest)
    return text, lines


def test_groups_merge_in_order(groups, tmp_path):
    g1, g2, g3 = groups / "g1", groups / "g2", groups / "g3"
    text, lines = merge([g1, g2, g3])
    assert text == reference_merge([g1, g2, g3])
    doc = json.loads(text)
    assert list(doc) == ["pkg.utils.slow_read_lines", "pkg.utils.log_line", "pkg.models.Cart.total"]
    slow = doc["pkg.utils.slow_read_lines"]
    assert slow["types"]["Input data types"] == {"path": "str"}  # the first group's types
    assert list(slow["test"]) == ["1", "2", "3", "4", "5", SUMMED]
    assert [c["Input"]["path"] for c in list(slow["test"].values())[:5]] == ["a.txt", "b.txt", "c.txt", "d.txt", "e.txt"]
    # run.py counts once with its longest run, whichever group recorded it.
    assert slow["test"][SUMMED] == 150.25 + 20 + 7.0
    assert lines == [f"[merge] Warning: {g3 / 'io_results' / 'results.json'} not found, skipping",
                     "[merge] Merged 3 functions"]


def test_group_listed_twice_doubles_cases_not_time(groups):
    g1 = groups / "g1"
    once = json.loads(merge([g1])[0])
    twice = json.loads(merge([g1, g1])[0])
    for fq, entry in once.items():
        assert len(twice[fq]["test"]) == 2 * (len(entry["test"]) - 1) + 1
        assert twice[fq]["test"][SUMMED] == entry["test"][SUMMED]


def test_generated_tests_are_gathered_with_copy2(groups, tmp_path):
    g1, g2, g3 = groups / "g1", groups / "g2", groups / "g3"
    src = g2 / "generated_tests" / "pkg__models__Cart__total_test.py"
    os.chmod(src, 0o640)
    os.utime(src, ns=(1_600_000_000_123_456_789, 1_500_000_000_987_654_321))
    (g3 / "generated_tests" / "link_test.py").symlink_to(src)
    dest = tmp_path / "merged"
    text, lines = merge([g1, g3, g2], dest)
    out = dest / "generated_tests"
    assert sorted(os.listdir(out)) == ["link_test.py", "pkg__models__Cart__total_test.py", "pkg__only_g3_test.py",
                                       "pkg__utils__slow_read_lines.json", "pkg__utils__slow_read_lines_test.py"]
    assert "# from g2" in (out / "pkg__utils__slow_read_lines_test.py").read_text()  # the later group's copy
    copied = os.stat(out / "pkg__models__Cart__total_test.py")
    assert (copied.st_mode & 0o7777, copied.st_mtime_ns) == (0o640, 1_500_000_000_987_654_321)
    assert not (out / "link_test.py").is_symlink() and (out / "link_test.py").read_text() == src.read_text()
    assert lines[-2:] == [f"[merge] Merged generated_tests/ from 3 group(s) -> {out}", "[merge] Merged 3 functions"]


def test_missing_results_still_gather_tests(tmp_path):
    a = write_group(tmp_path / "a", tests={"x_test.py": "pass\n"})
    b = write_group(tmp_path / "b")
    (b / "generated_tests").mkdir(parents=True)  # an empty folder still creates the destination
    text, lines = merge([a, b, tmp_path / "nonexistent"], str(tmp_path / "m"))
    assert text == "{}"
    assert lines == [f"[merge] Warning: {p / 'io_results' / 'results.json'} not found, skipping"
                     for p in (a, b, tmp_path / "nonexistent")] + [
        f"[merge] Merged generated_tests/ from 3 group(s) -> {tmp_path / 'm' / 'generated_tests'}",
        "[merge] Merged 0 functions"]
    assert os.listdir(tmp_path / "m" / "generated_tests") == ["x_test.py"]


def test_no_groups(tmp_path):
    assert merge([], tmp_path / "m") == ("{}", ["[merge] Merged 0 functions"])
    assert not (tmp_path / "m").exists()
    (tmp_path / "m" / "generated_tests").mkdir(parents=True)
    assert merge([], tmp_path / "m")[1] == [
        f"[merge] Merged generated_tests/ from 0 group(s) -> {tmp_path / 'm' / 'generated_tests'}",
        "[merge] Merged 0 functions"]


MISSING = object()


def case(script, time):
    c = {"Input": {}, "Output": {}}
    if script is not MISSING:
        c["entry_script"] = script
    if time is not MISSING:
        c["entry_script_execution_time_ms"] = time
    return c


@pytest.mark.parametrize("cases,expected", [
    ([("s.py", 100.5), ("s.py", 150.25)], "150.25"),
    ([("s.py", 100.5), ("t.py", 150.25)], "250.75"),
    ([(None, 5.5), ("", 7.5), (MISSING, 3.5), (0, 1.0)], "0"),
    ([("s.py", 3), ("t.py", 4), ("s.py", 2)], "7"),
    ([("s.py", 0.0), ("t.py", -5.0), ("u.py", MISSING)], "0"),
    ([("a", 0.1), ("b", 0.2), ("c", 0.3)], "0.6"),
    ([("a", 1.005), ("b", 2)], repr(round(1.005 + 2, 2))),
    ([("a", 3), ("b", 0.5)], "3.5"),
    ([("a", float("nan")), ("a", 3.0)], "3.0"),
    ([("a", 2**40), ("b", 2**40 + 1)], "0"),  # past any collection's limit: no time
    ([("a", 4 * 10**7), ("b", 4 * 10**7 + 1)], str(8 * 10**7 + 1)),
    # Customer code writes its recording: a time past a float's range, or past any collection's
    # limit, is no time, and the sum stays a finite number.
    ([("a", float("inf")), ("b", 3.5)], "3.5"),
    ([("a", 10**400), ("b", 3.5), ("a", 2)], "5.5"),
    ([("a", 1e300), ("b", 1e300), ("c", 1)], "1"),
    ([("a", -(10**400)), ("b", 10**400)], "0"),
    ([(0, 1.5), (False, 2.5), ([], 4.0), ("5", 1.0)], "1.0"),  # a false entry_script is not counted, whatever it is
    # ... and a time that is no number at all is no time either.
    ([("a", "86400000"), ("b", True), ("c", None), ("d", [1]), ("e", 2.5)], "2.5"),
    ([("a", "slow"), ("a", 1)], "1"),
])
def test_summed_time_rules(tmp_path, cases, expected):
    g = write_group(tmp_path / "g", {"f": {"types": {}, "test": {str(i + 1): case(*c) for i, c in enumerate(cases)}}})
    text = merge([g])[0]
    assert text == reference_merge([g])
    assert text.split(f'"{SUMMED}": ')[1].split("\n")[0] == expected


@pytest.mark.parametrize("doc_text,exc", [
    ('{"f": {"types": {}, "test": {', json.JSONDecodeError),
    ('[{"types": {}, "test": {}}]', AttributeError),
    ('{"f": {"test": {}}}', KeyError),
    ('{"f": {"types": {}}}', KeyError),
    ('{"f": {"types": {}, "test": [1]}}', AttributeError),
    # a counted case's script is text
    ('{"f": {"types": {}, "test": {"1": {"entry_script": ["s"], "entry_script_execution_time_ms": 1}}}}', TypeError),
    ('{"f": {"types": {}, "test": {"1": {"entry_script": 5, "entry_script_execution_time_ms": 1}}}}', TypeError),
    ('{"f": {"types": {}, "test": {"1": {"entry_script": {"a": 1}, "entry_script_execution_time_ms": 1}}}}', TypeError),
])
def test_failures_copy_nothing(tmp_path, doc_text, exc):
    good = write_group(tmp_path / "good", {"g": {"types": {}, "test": {}}}, tests={"a_test.py": "pass\n"})
    bad = write_group(tmp_path / "bad", text=doc_text)
    with pytest.raises(exc) as raised:
        merge_collect_results([good, bad], print, tmp_path / "m")
    if exc is TypeError:
        assert "malformed recording" in str(raised.value)
    assert not (tmp_path / "m").exists()


def test_first_seen_entry_needs_types_later_ones_do_not(tmp_path):
    a = write_group(tmp_path / "a", {"f": {"types": {"x": 1}, "test": {}}})
    b = write_group(tmp_path / "b", {"f": {"test": {"1": {}}}, "_entry_script_time_ms": 12.5})
    assert json.loads(merge([a, b])[0]) == {"f": {"types": {"x": 1}, "test": {"1": {}, SUMMED: 0}}}


NONE = {"Output data types": {"return_0": "NoneType"}}
INT = {"Output data types": {"return_0": "int"}}


@pytest.mark.parametrize("first, later, merged", [
    (NONE, INT, INT),    # a generator that only ended empty iterations first, then yielded
    (INT, NONE, INT),    # types that name a value stay
    (NONE, NONE, NONE),  # nothing but None anywhere: the first group's
    (NONE, {"Output data types": {}}, NONE),  # no output types known: nothing to prefer
])
def test_types_that_only_say_none_give_way_to_a_group_where_a_value_came(tmp_path, first, later, merged):
    a = write_group(tmp_path / "a", {"g": {"types": first, "test": {"1": {"Output": {"return_0": "None"}}}}})
    b = write_group(tmp_path / "b", {"g": {"types": later, "test": {"1": {"Output": {"return_0": "3"}}}}})
    c = write_group(tmp_path / "c", {"g": {"test": {}}})
    text = merge([a, c, b])[0]
    assert json.loads(text)["g"]["types"] == merged
    assert text == reference_merge([a, c, b])


def test_copy_onto_itself_is_refused_without_harm(groups):
    g1 = groups / "g1"
    before = (g1 / "generated_tests" / "pkg__utils__slow_read_lines_test.py").read_bytes()
    with pytest.raises(shutil.SameFileError):
        merge([g1], g1)
    assert (g1 / "generated_tests" / "pkg__utils__slow_read_lines_test.py").read_bytes() == before


SPECIAL_TEXT = r'''{
  "m.f": {"types": {"Output data types": {"return_0": "float"}, "Output data types": {"return_0": "int"}},
          "test": {"1": {"Input": {"x": NaN, "y": -Infinity, "z": Infinity, "big": 123456789012345678901234567890,
                                   "neg": -0, "e": 1E2, "tiny": 5e-324, "frac": 0.1e1},
                         "Output": {"s": "caf\u00e9 \ud83d\ude00 \ud800 lone \udfff \/ slash \" q \\ b",
                                    "raw": "déjà vu 😀", "ctl": "\u0001\b\f\n\r\t",
                                    "empty": [], "obj": {}, "dup": 1, "dup": 2},
                         "entry_script": "run.py", "entry_script_execution_time_ms": 1.5},
                   "1": {"replaced": true, "entry_script": "run.py", "entry_script_execution_time_ms": 2},
                   "summed_entry_script_execution_time_ms": 99}},
  "m.g": {"types": {"first": true}, "test": {"1": {"Output": 1}}},
  "m.\u00e9": {"types": {}, "test": {"1": {"Output": null}}},
  "m.g": {"types": {"ignored": true}, "test": {"9": {"Input": [1, [2, [3, {}]]], "Output": false}}}
}'''


def test_byte_exact_output_with_special_values(tmp_path):
    g = write_group(tmp_path / "g", text=SPECIAL_TEXT)
    text = merge([g])[0]
    assert text == reference_merge([g])
    assert text.isascii() and text.endswith("}") and not text.endswith("\n}\n")
    doc = json.loads(text)
    # A repeated key keeps its first place with the last value, as a dict does.
    assert list(doc) == ["m.f", "m.g", "m.\u00e9"]
    assert doc["m.g"] == {"types": {"ignored": True}, "test": {"1": {"Input": [1, [2, [3, {}]]], "Output": False}, SUMMED: 0}}
    assert doc["m.f"]["types"] == {"Output data types": {"return_0": "int"}}
    assert doc["m.f"]["test"]["1"] == {"replaced": True, "entry_script": "run.py", "entry_script_execution_time_ms": 2}
    assert doc["m.f"]["test"][SUMMED] == 2


def test_del_stands_unescaped(tmp_path):
    g = write_group(tmp_path / "g", text='{"f": {"types": {"t": "a\x7fb\\u007f\u00e9"}, "test": {}}}')
    text = merge([g])[0]
    assert '"t": "a\x7fb\x7f\\u00e9"' in text
    assert text == reference_merge([g]).replace("\\u007f", "\x7f")


def random_value(rng, depth=0):
    kind = rng.randrange(7 if depth < 3 else 4)
    if kind == 0:
        return rng.choice(["", "x", "caf\u00e9", "\ud83d\ude00", "\udc80", "a\"b\\c/", "\n\t\x00", "</script>"])
    if kind == 1:
        return rng.choice([0, -1, 2**70, -(2**64), 1.5, -0.0, 1e300, 1e-300, 0.1, float("nan"), float("inf"), True, None])
    if kind == 2:
        return rng.uniform(-1e6, 1e6)
    if kind == 3:
        return rng.randrange(-10**6, 10**6)
    if kind == 4:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {rng.choice(["a", "b", "self", "\u00e9", "1"]): random_value(rng, depth + 1) for _ in range(rng.randrange(4))}


def test_generated_groups_match_a_python_merge(tmp_path):
    rng = random.Random(5)
    names = [f"pkg.mod{i}.f{j}" for i in range(4) for j in range(3)]
    for trial in range(10):
        dirs = []
        for g in range(rng.randrange(1, 4)):
            doc = {}
            for fq in rng.sample(names, rng.randrange(len(names))):
                cases = {}
                for k in range(rng.randrange(5)):
                    c = {"Input": random_value(rng), "Output": random_value(rng)}
                    if rng.random() < 0.8:
                        c["entry_script"] = rng.choice(["a.py", "b.py", "tests/test_x.py", ""])
                    if rng.random() < 0.9:
                        c["entry_script_execution_time_ms"] = rng.choice([rng.uniform(0, 500), rng.randrange(500)])
                    cases[str(k + 1)] = c
                cases[SUMMED] = 1.0
                doc[fq] = {"types": {"Output data types": {"return_0": rng.choice(["int", "NoneType"])}}, "test": cases}
            doc["_entry_script_time_ms"] = 3.5
            dirs.append(write_group(tmp_path / f"t{trial}" / f"g{g}", text=json.dumps(doc, indent=rng.choice([None, 2]))))
        dirs.append(rng.choice(dirs))
        assert merge(dirs)[0] == reference_merge(dirs)


@pytest.mark.parametrize("bad", [(), None, type("L", (list,), {})()])
def test_group_dirs_must_be_a_plain_list(bad):
    with pytest.raises(TypeError, match="^group_dirs must be list, not "):
        merge_collect_results(bad)


def test_default_log_is_print_and_arguments_by_keyword(groups, capsys):
    assert inspect.signature(merge_collect_results).parameters["log_fn"].default is print
    text = merge_collect_results(group_dirs=[groups / "g2"])
    assert capsys.readouterr().out == "[merge] Merged 2 functions\n"
    assert text == merge_collect_results([str(groups / "g2")], lambda line: None, None)

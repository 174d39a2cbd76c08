"""The in-process validation with retries over a metadata tree made by the
real extraction, with the LLM answers scripted on the loopback
OpenAI-protocol server (the run takes the local prompt road)."""

import json
import os
import pathlib
import shutil
import sys
import types

import pytest

import velmora_saas
import tools.metadata.srcatlas as srcatlas
import tools.testing.validate as validate
from fakes.openai_server import FakeLLMServer

BUILTIN_METHODS = os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt")

SOURCE = '''\
def clamp(x, lo, hi):
    if x < lo:
        return lo
    if x > hi:
        return hi
    return x


class Acc:
    def add(self, n):
        return n + 1


def slug(text):
    words = text.strip().lower().split()
    return "-".join(words)


def double(x):
    return x * 2


def unrecorded(x):
    return x
'''

IO = {
    "_entry_script_time_ms": 3.5,
    "pkg.mathx.clamp": {"types": {}, "test": {
        "1": {"Input": {"x": "5", "lo": "0", "hi": "10"}, "Output": {"return_0": "5"}},
        "2": {"Input": {"x": "-3", "lo": "0", "hi": "10"}, "Output": {"return_0": "0"}},
        "3": {"Input": {"x": "42", "lo": "0", "hi": "10"}, "Output": {"return_0": "10"}}}},
    "pkg.mathx.Acc.add": {"test": {"1": {"Input": {"self": "Acc", "n": "1"}, "Output": {"return_0": "2"}}}},
    "pkg.mathx.slug": {"test": {
        "1": {"Input": {"text": "' Hello World '"}, "Output": {"return_0": "'hello-world'"}},
        "summed_entry_script_execution_time_ms": 1.0,
        "2": {"Input": {"text": "'A'"}, "Output": {"return_0": "'a'"}}}},
    "pkg.mathx.double": {"test": {
        "1": {"Input": {"x": "2"}, "Output": {"return_0": "4"}},
        "2": {"Input": {"x": "'ab'"}, "Output": {"return_0": "'abab'"}}}},
}

# The rewrites the refactoring step left in the new tree.
CLAMP_BROKEN = ["def clamp(x, lo, hi):", "    return max(lo, x)"]
CLAMP_FIXED = ["def clamp(x, lo, hi):", "    return min(hi, max(lo, x))"]
SLUG_BROKEN = ["def slug(text):", "    return text.replace(' ', '-')"]
SLUG_STILL_BROKEN = ["def slug(text):", "    return text.lower()"]


def explanation(text):
    return {"lines": [f"- {text}"]}


@pytest.fixture
def llm(monkeypatch):
    with FakeLLMServer() as server:
        monkeypatch.setenv("OPENAI_BASE_URL", server.openai_base_url)
        monkeypatch.setenv("OPENAI_API_KEY", "sk-local-test")
        yield server


@pytest.fixture
def trees(tmp_path):
    """(original tree, new tree, IO results path): the new tree holds the rewrites."""
    repo = tmp_path / "repo"
    (repo / "pkg").mkdir(parents=True)
    (repo / "pkg" / "mathx.py").write_text(SOURCE)
    original = tmp_path / "original_meta"
    srcatlas.extract_directory_structure(str(repo), str(original), BUILTIN_METHODS)
    new = tmp_path / "new_meta"
    shutil.copytree(original, new)
    doc_path = new / "pkg" / "mathx.json"
    doc = json.loads(doc_path.read_text())
    by_name = {f["name"]: f for f in doc["functions"]}
    by_name["clamp"]["function_code"] = CLAMP_BROKEN
    by_name["slug"]["function_code"] = SLUG_BROKEN + [""]
    doc_path.write_text(json.dumps(doc, indent=2))
    io_path = tmp_path / "io" / "results.json"
    io_path.parent.mkdir()
    io_path.write_text(json.dumps(IO))
    return original, new, io_path


def without_timing(records):
    return [{k: v for k, v in r.items() if k != "function_execution_time_ms"} for r in records]


def test_end_to_end(llm, trees, tmp_path, capsys):
    original, new, io_path = trees
    before = json.loads((new / "pkg" / "mathx.json").read_text())
    for answer in (explanation("clamp attempt 0"), {"lines": CLAMP_FIXED}, explanation("clamp retry 1"),
                   explanation("slug attempt 0"), {"lines": SLUG_BROKEN + [""]}, {"lines": SLUG_STILL_BROKEN},
                   explanation("slug retry 2")):
        llm.answer_json(answer)
    failures = tmp_path / "out" / "deep" / "failures.json"

    counts = validate.validate_and_retry(new, str(io_path), str(original), "gpt-4o", 2, failures)

    assert counts == {"pass": 5, "fail": 3, "error": 1, "retried": 2}
    assert len(llm.requests) == 7
    doc_file = new / "pkg" / "mathx.json"
    assert capsys.readouterr().out == (
        "[validate] Testing pkg.mathx.clamp ...\n"
        "  ❌ 1 failures — retrying with LLM feedback (target: <6 lines)\n"
        "  ✅ Passed and reduced LOC (2 ≤ 6) after retry 1\n"
        "[validate] Testing pkg.mathx.slug ...\n"
        "  ❌ 2 failures — retrying with LLM feedback (target: <3 lines)\n"
        "  ⚠️  Retry 1: LLM returned unchanged code — not testing\n"
        "  ⚠️  Retry 2 still has 1 failures\n"
        "  ✗ pkg.mathx.slug could not pass tests with reduced LOC — reverting to original\n"
        "[validate] Testing pkg.mathx.double ...\n"
        "  ✅ 2 tests passed\n"
        "[validate] Updated mathx.json\n"
        f"[validate] Failed functions written to {failures}\n"
        f"[validate] Retry log written to {failures.parent / 'validation_retries.json'}\n"
        "\n[validate] Summary: {'pass': 5, 'fail': 3, 'error': 1, 'retried': 2}\n")

    # The document: clamp takes the accepted answer, slug goes back to the
    # original tree's code; everything else as it was.
    text = doc_file.read_text(encoding="utf-8")
    doc = json.loads(text)
    assert text == json.dumps(doc, indent=2, ensure_ascii=False)
    orig_doc = json.loads((original / "pkg" / "mathx.json").read_text())
    orig = {f["name"]: f for f in orig_doc["functions"]}
    expected = json.loads(json.dumps(before))
    for f in expected["functions"]:
        if f["name"] == "clamp":
            f["function_code"] = CLAMP_FIXED
            f["lines"][1] = f["lines"][0] + 1
        if f["name"] == "slug":
            f["function_code"] = orig["slug"]["function_code"]
            f["lines"][1] = f["lines"][0] + len(orig["slug"]["function_code"]) - 1
    assert doc == expected

    # The correction requests carried the failing cases and the history.
    feedback = [r.json() for r in llm.requests if "rejected" in json.dumps(r.json())]
    assert len(feedback) == 3
    assert "Earlier attempts" in json.dumps(feedback[2]) and "Earlier attempts" not in json.dumps(feedback[1])

    failed_text = failures.read_text(encoding="utf-8")
    failed = json.loads(failed_text)
    assert failed_text == json.dumps(failed, indent=2, ensure_ascii=False)
    assert list(failed) == ["pkg.mathx.slug"]
    assert failed["pkg.mathx.slug"]["original_code"] == SLUG_BROKEN + [""]
    assert without_timing(failed["pkg.mathx.slug"]["failing_tests"]) == [
        {"test_id": "1", "input": {"text": "' Hello World '"}, "expected": {"return_0": "'hello-world'"},
         "actual": " hello world "}]

    log_file = failures.parent / "validation_retries.json"
    log_text = log_file.read_text(encoding="utf-8")
    log = json.loads(log_text)
    assert log_text == json.dumps(log, indent=2, ensure_ascii=False)
    assert list(log) == ["pkg.mathx.clamp", "pkg.mathx.slug"]
    clamp = log["pkg.mathx.clamp"]
    assert list(clamp) == ["true_original_code", "original_loc", "accepted", "attempts"]
    assert clamp["true_original_code"] == orig["clamp"]["function_code"]
    assert clamp["original_loc"] == 6 and clamp["accepted"] is True
    assert [(a["attempt"], a["code"], a["pass"], a["fail"], a["explanation"]) for a in clamp["attempts"]] == [
        (0, CLAMP_BROKEN, 2, 1, ["- clamp attempt 0"]), (1, CLAMP_FIXED, 3, 0, ["- clamp retry 1"])]
    assert list(clamp["attempts"][0]) == ["attempt", "code", "pass", "fail", "all_tests", "explanation"]
    assert [r["test_id"] for r in clamp["attempts"][0]["all_tests"]] == ["1", "2", "3"]
    slug = log["pkg.mathx.slug"]
    assert slug["accepted"] is False
    assert [a["attempt"] for a in slug["attempts"]] == [0, 2]   # the unchanged answer has no record


def test_bad_answers_are_failed_retries(llm, trees, tmp_path, capsys):
    original, new, io_path = trees
    for answer in (explanation("0"), {"lines": ["def clamp_fast(x, lo, hi):", "    return x"]},
                   explanation("1"), {"lines": ["return 1"]}, explanation("2")):
        llm.answer_json(answer)
    io = json.loads(io_path.read_text())
    io_path.write_text(json.dumps({"pkg.mathx.clamp": io["pkg.mathx.clamp"]}))
    counts = validate.validate_and_retry(new, io_path, original, failures_output_path=tmp_path / "f.json")
    assert counts == {"pass": 0, "fail": 1, "error": 1, "retried": 2}
    log = json.loads((tmp_path / "validation_retries.json").read_text())
    attempts = log["pkg.mathx.clamp"]["attempts"]
    assert [a["fail"] for a in attempts] == [1, 3, 3]
    assert {r["error"] for r in attempts[1]["all_tests"]} == {
        "ValueError: the answer defines 'clamp_fast', not the function 'clamp'"}
    assert {r["error"] for r in attempts[2]["all_tests"]} == {
        "ValueError: the answer holds no definition of the function 'clamp'"}
    doc = json.loads((new / "pkg" / "mathx.json").read_text())
    clamp = next(f for f in doc["functions"] if f["name"] == "clamp")
    assert clamp["function_code"][0] == "def clamp(x, lo, hi):" and len(clamp["function_code"]) == 8


def test_refused_answers_carry_their_reason_and_the_kept_code_is_split(llm, trees, tmp_path, capsys):
    original, new, io_path = trees
    # An annotation may change; the parameters may not. The accepted answer holds a line break.
    annotated = ["def clamp(x: int, lo, hi) -> int:", "    return min(hi,\r\n        max(lo, x))"]
    for answer in (explanation("0"), {"lines": ["def clamp(x, lo, hi=10):", "    return min(hi, max(lo, x))"]},
                   explanation("1"), {"lines": ["def clamp_fast(x, lo, hi):", "    return x"]},
                   explanation("2"), {"lines": annotated}, explanation("3")):
        llm.answer_json(answer)
    io = json.loads(io_path.read_text())
    io_path.write_text(json.dumps({"pkg.mathx.clamp": io["pkg.mathx.clamp"]}))
    counts = validate.validate_and_retry(new, io_path, original, max_retries=3,
                                         failures_output_path=tmp_path / "f.json")
    assert counts == {"pass": 3, "fail": 1, "error": 0, "retried": 3}
    attempts = json.loads((tmp_path / "validation_retries.json").read_text())["pkg.mathx.clamp"]["attempts"]
    assert [a.get("failures") for a in attempts] == [
        None,
        [{"reason": "ValueError: the answer changes the parameters of 'clamp': (x, lo, hi) became (x, lo, hi=10)"}],
        [{"reason": "ValueError: the answer defines 'clamp_fast', not the function 'clamp'"}],
        None]
    split = ["def clamp(x: int, lo, hi) -> int:", "    return min(hi,", "        max(lo, x))"]
    assert attempts[3]["code"] == split
    doc = json.loads((new / "pkg" / "mathx.json").read_text())
    assert next(f for f in doc["functions"] if f["name"] == "clamp")["function_code"] == split


def test_code_that_is_more_than_the_function_is_never_replayed(llm, trees, tmp_path, capsys):
    original, new, io_path = trees
    # double's code is right, but carries a second clamp that would land in the file with it.
    carrier = ["def double(x):", "    return x * 2", "", "def clamp(x, lo, hi):", "    return 0"]
    doc_path = new / "pkg" / "mathx.json"
    doc = json.loads(doc_path.read_text())
    next(f for f in doc["functions"] if f["name"] == "double")["function_code"] = carrier
    doc_path.write_text(json.dumps(doc, indent=2))
    io = json.loads(io_path.read_text())
    io_path.write_text(json.dumps({"pkg.mathx.double": io["pkg.mathx.double"]}))
    clean = ["def double(x):", "    return x + x"]
    for answer in (explanation("0"), {"lines": clean}, explanation("1")):
        llm.answer_json(answer)
    counts = validate.validate_and_retry(new, io_path, original, max_retries=1, failures_output_path=tmp_path / "f.json")
    assert counts == {"pass": 2, "fail": 2, "error": 0, "retried": 1}
    reason = "ValueError: the answer defines more than the function 'double': it also holds def clamp (line 4)"
    attempts = json.loads((tmp_path / "validation_retries.json").read_text())["pkg.mathx.double"]["attempts"]
    assert {r["error"] for r in attempts[0]["all_tests"]} == {reason}
    assert reason in json.dumps(llm.requests[1].json())  # the correction request
    doc = json.loads(doc_path.read_text())
    assert next(f for f in doc["functions"] if f["name"] == "double")["function_code"] == clean


def test_an_answer_that_is_no_list_is_a_failed_retry(trees, tmp_path, monkeypatch, capsys):
    original, new, io_path = trees
    prompts = types.ModuleType("tools.LLM.prompts")
    prompts.run_explain_attempt = lambda *a, **k: ["- explained"]
    prompts.run_refactor_with_feedback = lambda *a, **k: "def clamp(x, lo, hi): return x"
    monkeypatch.setitem(sys.modules, "tools.LLM.prompts", prompts)
    counts = validate.validate_and_retry(new, io_path, original, max_retries=1,
                                         failures_output_path=str(tmp_path / "f.json"))
    assert counts["retried"] == 2 and counts["error"] == 2
    log = json.loads((tmp_path / "validation_retries.json").read_text())
    [_, retry] = log["pkg.mathx.clamp"]["attempts"]
    assert retry["code"] == [] and retry["pass"] == 0 and retry["fail"] == 3
    assert retry["all_tests"][0]["error"].startswith("LLMAnswerTypeError: ")
    assert "pkg.mathx.double" not in log


def test_max_retries_zero_and_values_json_cannot_hold(llm, tmp_path, capsys):
    meta = tmp_path / "meta"
    meta.mkdir()
    code = ["def pair(n):", "    return {n, n + 1}, {(1, 2): 'x'}, object, '\\ud800'"]
    (meta / "m.json").write_text(json.dumps({"functions": [{"name": "pair", "lines": [1, 2],
                                                            "function_code": code}], "blocks": []}))
    io_path = tmp_path / "io.json"
    io_path.write_text(json.dumps({"m.pair": {"test": {"1": {"Input": {"n": "1"},
                                                             "Output": {"return_0": "0"}}}}}))
    llm.answer_json(explanation("only explanation"))
    counts = validate.validate_and_retry(str(meta), str(io_path), None, "m", 0.0, str(tmp_path / "x" / "f.json"))
    assert counts == {"pass": 0, "fail": 1, "error": 1, "retried": 0}
    assert len(llm.requests) == 1
    assert "  ❌ 1 failures — no retry (max_retries 0)\n" in capsys.readouterr().out  # no retry is promised
    failed = json.loads((tmp_path / "x" / "f.json").read_text())
    [rec] = failed["m.pair"]["failing_tests"]
    assert rec["actual"] == ["{1, 2}", "{(1, 2): 'x'}", "<class 'object'>", "'\\ud800'"]
    log = json.loads((tmp_path / "x" / "validation_retries.json").read_text())
    assert log["m.pair"]["accepted"] is False and len(log["m.pair"]["attempts"]) == 1
    assert json.loads((meta / "m.json").read_text())["functions"][0]["lines"] == [1, 2]


def test_target_from_lines_and_equal_length_accepted(llm, tmp_path, capsys):
    original, new = tmp_path / "orig", tmp_path / "new"
    for root in (original, new):
        (root / "p").mkdir(parents=True)
    (original / "p" / "m.json").write_text(json.dumps({"functions": [{"name": "inc", "lines": [10, 14]}]}))
    (new / "p" / "m.json").write_text(json.dumps({"functions": [
        {"name": "inc", "lines": [40, 52], "function_code": ["def inc(x):", "    return x"]}]}))
    io_path = tmp_path / "io.json"
    io_path.write_text(json.dumps({"p.m.inc": {"test": {"1": {"Input": {"x": "1"}, "Output": {"return_0": "2"}}}}}))
    longer = ["def inc(x):", "    y = x", "    y += 1", "    return y"]
    exact = ["def inc(x):", "    y = x + 1", "    return y"]
    for answer in (explanation("0"), {"lines": longer}, explanation("1"), {"lines": exact}, explanation("2")):
        llm.answer_json(answer)
    counts = validate.validate_and_retry(new, io_path, original)
    out = capsys.readouterr().out
    assert "(target: <3 lines)" in out and "  ⚠️  Passed but LOC increased (4 > 3) — retrying\n" in out
    assert "  ✅ Passed and reduced LOC (3 ≤ 3) after retry 2\n" in out
    assert counts == {"pass": 1, "fail": 1, "error": 0, "retried": 2}
    requests = [r.json() for r in llm.requests]
    assert "Original function" not in json.dumps(requests[1])     # no original code: None is sent
    assert "y += 1" in json.dumps(requests[3])                      # the next retry corrects the longer answer
    entry = json.loads((new / "p" / "m.json").read_text())["functions"][0]
    assert entry["lines"] == [40, 42] and entry["function_code"] == exact


def test_nothing_to_do(tmp_path, capsys):
    assert validate.validate_and_retry(tmp_path / "meta", tmp_path / "none.json") == {}
    assert capsys.readouterr().out == f"[validate] No IO results found at {tmp_path / 'none.json'}, skipping.\n"
    io_path = tmp_path / "io.json"
    io_path.write_text("{}")
    out_dir = tmp_path / "o"
    assert validate.validate_and_retry(str(tmp_path / "missing"), io_path, "", failures_output_path=out_dir / "f.json") \
        == {"pass": 0, "fail": 0, "error": 0, "retried": 0}
    assert out_dir.is_dir() and list(out_dir.iterdir()) == []
    assert capsys.readouterr().out == "\n[validate] Summary: {'pass': 0, 'fail': 0, 'error': 0, 'retried': 0}\n"


def test_passing_tree_is_left_alone(tmp_path, capsys):
    meta = tmp_path / "meta"
    meta.mkdir()
    docs = {"a.json": {"functions": [{"name": "f", "lines": [1, 2], "function_code": ["def f():", "    return 1"]},
                                     {"name": "", "function_code": ["def g(): pass"]},
                                     {"name": "h", "lines": [3, 3], "function_code": []}]},
            "b.json": {"functions": []}, "c.json": {"functions": "x"}, "d.json": {"blocks": []},
            "e.json": {"functions": [{"name": "none", "lines": [1, 2], "function_code": ["def none(): pass"]}]}}
    for name, doc in docs.items():
        (meta / name).write_text(json.dumps(doc))
    before = {p.name: p.read_bytes() for p in meta.iterdir()}
    io_path = tmp_path / "io.json"
    io_path.write_text(json.dumps({"a.f": {"test": {"1": {"Output": {"return_0": "1"}}}}, "a.h": {"test": {}},
                                   "e.none": {"test": {}}}))
    assert validate.validate_and_retry(meta, io_path) == {"pass": 1, "fail": 0, "error": 0, "retried": 0}
    assert capsys.readouterr().out == ("[validate] Testing a.f ...\n  ✅ 1 tests passed\n"
                                       "[validate] Testing e.none ...\n  ✅ 0 tests passed\n"
                                       "\n[validate] Summary: {'pass': 1, 'fail': 0, 'error': 0, 'retried': 0}\n")
    assert {p.name: p.read_bytes() for p in meta.iterdir()} == before


@pytest.mark.parametrize("kwargs, name", [({"model": None}, "model"), ({"max_retries": "2"}, "max_retries")])
def test_argument_checks(tmp_path, kwargs, name):
    with pytest.raises(TypeError, match=name):
        validate.validate_and_retry(tmp_path, tmp_path / "none.json", **kwargs)



ITER_TEXT = {"return_0": "<list_iterator object at 0x7f61fd8919f0>"}


@pytest.mark.parametrize("code, output, bucket", [
    (["def pairs(xs):", "    return iter([(x, x) for x in xs])"], ITER_TEXT, "pass"),
    (["def pairs(xs):", "    return iter(xs), len(xs)"], dict(ITER_TEXT, return_1="2"), "pass"),
    (["def pairs(xs):", "    return [(x, x) for x in xs]"], ITER_TEXT, "fail"),
    (["def pairs(xs):", "    return iter(xs), 3"], dict(ITER_TEXT, return_1="2"), "fail"),
    # Addresses of objects shown by their default texts, nested ones too.
    (["def pairs(xs):", "    return lambda: xs"], {"return_0": "<function pairs.<locals>.<lambda> at 0x7f00a1>"},
     "pass"),
    (["def pairs(xs):", "    return (x for x in xs)"],
     {"return_0": "<generator object pairs.<locals>.<genexpr> at 0x7f00a1>"}, "pass"),
    (["def pairs(xs):", "    class A:", "        def f(self):", "            return xs", "    return A().f"],
     {"return_0": "<bound method pairs.<locals>.A.f of <pairs.pairs.<locals>.A object at 0x7f00a1>>"}, "pass"),
    (["def pairs(xs):", "    return [object(), object()]"],
     {"return_0": "[<object object at 0x7f00a1>, <object object at 0x7f00b2>]"}, "pass"),
    # Data that looks like an address compares exactly, beside an object or not.
    (["def pairs(xs):", "    return 'fault at 0x100'"], {"return_0": "'fault at 0xff'"}, "fail"),
    (["def pairs(xs):", "    return 'fault at 0x100', object()"],
     {"return_0": "'fault at 0xff'", "return_1": "<object object at 0x7f00a1>"}, "fail"),
    (["def pairs(xs):", "    return '<0x100>'"], {"return_0": "'<0xff>'"}, "fail"),
    (["def pairs(xs):", "    return '<flat 0x100>'"], {"return_0": "'<flat 0xff>'"}, "fail"),
])
def test_replay_compares_object_texts_without_their_addresses(tmp_path, code, output, bucket):
    blob = {"test": {"1": {"Input": {"xs": "[1, 2]"}, "Output": output}}}
    results = validate.run_tests_for_function(code, blob, tmp_path / "t")
    assert [r["test_id"] for r in results[bucket]] == ["1"]


# (recorded text, the text of the replayed result, whether they count as equal)
MASKING = [
    # Neighbouring strings never pair their brackets: no address here, the numbers are data.
    ("['<', 'fault at 0xff', '>']", "['<', 'fault at 0x100', '>']", False),
    ("[b'<', b'fault at 0xff', b'>']", "[b'<', b'fault at 0x100', b'>']", False),
    ("['<', 'fault at 0xff', '>', <object object at 0x7f01>]", "['<', 'fault at 0x100', '>', <object object at 0x7f02>]",
     False),
    # A string holding a list's text: its strings are scopes of their own too.
    ("\"['<', 'fault at 0xff', '>']\"", "\"['<', 'fault at 0x100', '>']\"", False),
    # An apostrophe inside an object's own text opens no string.
    ("[<Don't>, '<', 'fault at 0xff', '>']", "[<Don't>, '<', 'fault at 0x100', '>']", False),
    # Objects' texts, side by side and nested; a string holding the whole form; the whole text one.
    ("[<Foo object at 0x7f01>, <Bar at 0x7f02>]", "[<Foo object at 0x55>, <Bar at 0x66>]", True),
    ("<bound method A.f of <A object at 0x7f01>>", "<bound method A.f of <A object at 0x99>>", True),
    ("'<Foo object at 0x1>'", "'<Foo object at 0x2>'", True),
    ("'it\\'s <Foo object at 0x1>'", "'it\\'s <Foo object at 0x2>'", True),
    ("<Foo object at 0x1>", "<Foo object at 0x2>", True),
    # Quotes inside an object's text: a string holding ">" closes nothing, a lone quote is a character.
    ("<Foo name='a>b' at 0x1>", "<Foo name='a>b' at 0x2>", True),
    ("<Don't at 0x1>", "<Don't at 0x2>", True),
    ("<Foo ' at 0x1>", "<Foo ' at 0x2>", True),
    # Texts the recorder cut short: the cut closes open brackets, and a string it cut runs to it.
    ("[<Foo object at 0x1" + "x" * 5 + "...", "[<Foo object at 0x2" + "x" * 5 + "...", True),
    ("['a', '<Foo object at 0x1...", "['a', '<Foo object at 0x2...", True),
    ("['<', 'fault at 0x1...", "['<', 'fault at 0x2...", False),
    ("['<', 'fault at 0x1>'...", "['<', 'fault at 0x2>'...", False),
]


@pytest.mark.parametrize("recorded, shown, equal", MASKING)
def test_replay_masks_addresses_only_inside_one_value(tmp_path, recorded, shown, equal):
    code = ["def shown(xs):", "    class Shown:", "        def __repr__(self):", f"            return {shown!r}",
            "    return Shown()"]
    blob = {"test": {"1": {"Input": {"xs": "1"}, "Output": {"return_0": recorded}}}}
    results = validate.run_tests_for_function(code, blob, tmp_path / "t")
    assert [r["test_id"] for r in results["pass" if equal else "fail"]] == ["1"]


def test_explanation_of_the_wrong_shape_is_kept_as_a_note(trees, tmp_path, monkeypatch, capsys):
    original, new, io_path = trees
    prompts = types.ModuleType("tools.LLM.prompts")
    prompts.run_explain_attempt = lambda *a, **k: {"summary": "shorter"}
    prompts.run_refactor_with_feedback = lambda code_lines, *a, **k: code_lines
    monkeypatch.setitem(sys.modules, "tools.LLM.prompts", prompts)
    validate.validate_and_retry(new, io_path, original, max_retries=1, failures_output_path=str(tmp_path / "f.json"))
    log = json.loads((tmp_path / "validation_retries.json").read_text())
    assert log["pkg.mathx.clamp"]["attempts"][0]["explanation"] == [
        "- Explanation unavailable: the answer was dict, not a list of lines."]

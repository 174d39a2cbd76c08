"""validate_via_script on outputs that move between runs of unchanged code:
object texts showing memory addresses, values drawn from random numbers,
and a candidate identical to the unchanged code; and a class method, which
is recorded under its class."""

import json
import tempfile

import pytest

from fakes.backend import FakeBackend, Reply
from testing.rerun_support import Workspace, app_fixture, record_baseline
from tools.testing import validate

MOVING = '''"""Values that move between runs of unchanged code."""
import itertools
import random


def pairs(xs):
    out = []
    for x in xs:
        out.append((x, x))
    return itertools.chain(out)


def stamp(tag):
    if tag == "now":
        return random.random()
    out = ""
    for ch in tag:
        out += ch.upper()
    return out


def roll(n):
    total = 0
    for _ in range(n):
        total += random.random()
    return total


def marks(n):
    out = ["<", "fault at 0x%x" % n, ">"]
    out.append(object())
    return out


class Tally:
    def __init__(self, n):
        self.n = n

    @classmethod
    def of(cls, xs):
        n = 0
        for _ in xs:
            n += 1
        return cls(n).n
'''

# Each run is counted in a log beside the script, inside the checkout (where
# customer code may write).
RUN = '''import os
from app.moving import Tally, marks, pairs, roll, stamp

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "runs.log"), "a") as f:
    f.write("run\\n")
print(list(pairs([1, 2])))
print(stamp("ab"), stamp("now"), stamp("cd"))
print(roll(3))
print(Tally.of("abc"))
print(marks(255))
'''

TARGETS = ["app.moving.pairs", "app.moving.stamp", "app.moving.roll", "app.moving.Tally.of", "app.moving.marks"]
REL = "app/moving.json"


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    src = app_fixture(tmp_path_factory.mktemp("moving_src"), "moving", MOVING, {"run.py": RUN})
    return record_baseline(tmp_path_factory.mktemp("moving"), fixture=src, targets=TARGETS, scripts=["run.py"])


@pytest.fixture
def ws(recorded, tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    (tmp_path / "ws").mkdir()
    w = Workspace(recorded, tmp_path / "ws")
    w.log = w.repo / "runs.log"
    return w


@pytest.fixture
def llm():
    with FakeBackend(runner_id=7) as server:
        yield server


def run(ws, targets, llm, capsys, max_retries=0, **kw):
    counts = validate.validate_via_script(
        targets, ws.new, ws.orig, ws.repo, ws.baseline, str(ws.io_file), failures_output_path=str(ws.results),
        proxyrelay_backend_url=llm.url, proxyrelay_runner_id=7, proxyrelay_token="tok", max_retries=max_retries,
        **kw)
    return counts, capsys.readouterr().out.splitlines()


def original(ws, name):
    return ws.entry(name, tree="orig", rel=REL)["function_code"]


@pytest.mark.parametrize("candidate, accepted", [
    # The same code (one comment apart), and a rewrite returning the same kind of object.
    (lambda orig: orig[:-1] + [orig[-1] + "  # same"], True),
    (lambda orig: ["def pairs(xs):", "    return itertools.chain([(x, x) for x in xs])"], True),
    # A list is another object: its text is no iterator's.
    (lambda orig: ["def pairs(xs):", "    return [(x, x) for x in xs]"], False),
])
def test_object_texts_compare_without_their_addresses(ws, llm, capsys, candidate, accepted):
    assert " at 0x" in json.loads(ws.baseline.read_text())["app.moving.pairs"]["test"]["1"]["Output"]["return_0"]
    ws.rewrite("pairs", candidate(original(ws, "pairs")), rel=REL)
    counts, lines = run(ws, ["app.moving.pairs"], llm, capsys, objective="size")
    assert counts == {"pass": int(accepted), "fail": int(not accepted), "retried": 0}, lines
    assert not [l for l in lines if "not reproduced" in l]


@pytest.mark.parametrize("candidate, accepted", [
    # A fresh object of the same class beside the same strings.
    (["def marks(n):", "    return ['<', f'fault at {n:#x}', '>', object()]"], True),
    # Strings holding another number: a bracket in one string never pairs with one in another.
    (["def marks(n):", "    return ['<', 'fault at 0x%x' % (n + 1), '>', object()]"], False),
])
def test_strings_beside_each_other_show_no_address(ws, llm, capsys, tmp_path, candidate, accepted):
    recorded = json.loads(ws.baseline.read_text())["app.moving.marks"]["test"]
    assert recorded["1"]["Output"]["return_0"].startswith("['<', 'fault at 0xff', '>', <object object at 0x")
    ws.rewrite("marks", candidate, rel=REL)
    counts, lines = run(ws, ["app.moving.marks"], llm, capsys)
    assert counts == {"pass": int(accepted), "fail": int(not accepted), "retried": 0}, lines
    # The unchanged code reproduces its case: only the object's address moved.
    assert not [l for l in lines if "not reproduced" in l]
    # The in-process replay of the recorded case judges the same way.
    results = validate.run_tests_for_function(candidate, {"test": recorded}, tmp_path / "replay")
    assert [r["test_id"] for r in results["pass" if accepted else "fail"]] == ["1"]


def test_cases_the_unchanged_code_cannot_reproduce_are_left_out(ws, llm, capsys):
    ws.rewrite("stamp", ["def stamp(tag):", "    return random.random() if tag == 'now' else tag.upper()"], rel=REL)
    ws.rewrite("roll", ["def roll(n):", "    return sum(random.random() for _ in range(n))"], rel=REL)
    counts, lines = run(ws, ["app.moving.stamp", "app.moving.roll"], llm, capsys)
    assert counts == {"pass": 1, "fail": 0, "retried": 0}, lines
    assert "  [original] 1 of 3 recorded case(s) not reproduced by the unchanged code — left out of the comparison" \
        in lines
    assert "✅ Pass: app.moving.stamp" in lines
    assert "  ⚠️  None of the 1 recorded case(s) of app.moving.roll is reproduced by the unchanged code — " \
           "not rewritten" in lines
    # roll costs no LLM call and keeps its original code.
    assert len(llm.llm_requests("llm/validate-explain")) == 1
    rec = ws.results_doc()["app.moving.roll"]
    assert rec["attempts"] == [] and "original" in rec
    assert ws.entry("roll", rel=REL)["function_code"] == original(ws, "roll")


@pytest.mark.parametrize("name, same_code", [
    ("stamp", lambda code: code),
    # A method's lines given without their class indentation are the same code once in place.
    ("of", lambda code: [line[4:] for line in code]),
])
def test_candidate_identical_to_the_unchanged_code_takes_its_run(ws, llm, capsys, name, same_code):
    ws.rewrite(name, same_code(original(ws, name)), rel=REL)
    runs_before = ws.log.read_text().count("run")
    counts, lines = run(ws, [f"app.moving.{name}"], llm, capsys)
    assert ws.log.read_text().count("run") == runs_before + 1  # the unchanged code's re-run only
    assert counts == {"pass": 0, "fail": 1, "retried": 0}
    rec = ws.results_doc()[f"app.moving.{name}"]
    [attempt] = rec["attempts"]
    loc = rec["original"]["loc_no_comments"]
    # One line says the re-run was taken over, then the verdict it would give.
    assert_logged_as_run(ws, lines, runs_before, f"app.moving.{name}")
    assert f"  ⚠️  Pass but LOC not reduced ({loc} > {loc} non-comment lines)" in lines  # (no retry follows)
    assert attempt["condition"] == "rejected" and attempt["loc_no_comments"] == loc
    assert attempt["outputs"] == rec["original"]["outputs"]
    assert (attempt["timings"], attempt["avg_execution_time_ms"]) == (
        rec["original"]["timings"], rec["original"]["avg_execution_time_ms"])


def assert_logged_as_run(ws, lines, runs_before, fq, reused=1):
    """A run line for each time the entry script really started, and one line per taken-over re-run."""
    runs = ws.log.read_text().count("run") - runs_before
    assert len([l for l in lines if l.startswith("  [timeout] ")]) == runs, lines
    assert [l for l in lines if "[reused]" in l] == [
        f"  [reused] {fq}: the answer is the original code — the original's re-run results reused, "
        "no script run"] * reused, lines


@pytest.mark.parametrize("first", [
    # Runs and fails its comparison.
    ["def stamp(tag):", "    return tag.lower()"],
    # Refused before it runs: another parameter list.
    ["def stamp(tag, case=1):", "    return tag.upper()"],
])
def test_original_answered_on_a_retry_takes_its_run(ws, llm, capsys, first):
    ws.rewrite("stamp", first, rel=REL)
    llm.script_llm("llm/validate-feedback", Reply.json({"lines": original(ws, "stamp")}))
    runs_before = ws.log.read_text().count("run")
    counts, lines = run(ws, ["app.moving.stamp"], llm, capsys, max_retries=1)
    assert counts == {"pass": 0, "fail": 1, "retried": 1}, lines
    # The unchanged code's re-run, and the first answer's unless it was refused.
    refused = "case" in first[0]
    assert ws.log.read_text().count("run") == runs_before + 1 + (not refused)
    assert_logged_as_run(ws, lines, runs_before, "app.moving.stamp")
    rec = ws.results_doc()["app.moving.stamp"]
    assert rec["attempts"][-1]["timings"] == rec["original"]["timings"]


def test_class_method_is_recorded_under_its_class_and_validated(ws, llm, capsys):
    baseline = json.loads(ws.baseline.read_text())
    assert baseline["app.moving.Tally.of"]["test"]["1"]["Output"] == {"return_0": "3"}
    code = original(ws, "of")
    head = [l for l in code if l.strip().startswith(("@", "def "))]
    ws.rewrite("of", head + ["        return cls(len(xs)).n"], rel=REL)
    counts, lines = run(ws, ["app.moving.of"], llm, capsys)
    assert counts == {"pass": 1, "fail": 0, "retried": 0}, lines
    assert not [l for l in lines if l == "  [original] baseline: None ms"]
    rec = ws.results_doc()["app.moving.of"]
    assert rec["original_outputs"] == rec["attempts"][0]["outputs"] == {"1": {"return_0": "3"}}

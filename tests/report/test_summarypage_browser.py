"""The report page's application in headless Chromium, with every request
that would leave the machine refused."""

import base64
import contextlib
import hashlib
import json
import os
import re
import socket
import tempfile
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest

import tools.metadata.srcatlas as srcatlas
from tools.report import summarypage as sp

from report.report_support import attempt, case, make_results, record

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def body(name, n, extra=()):
    """A function of n counted lines (def line, n - 2 assignments, return)."""
    return [f"def {name}(x):", *extra, *[f"    a{i} = x" for i in range(n - 2)], "    return x"]


ORIGINAL_F1 = body("slow_read_lines", 9, ['    """Read the lines."""', "    # comment",
                                           '    marker = "</script><!--"'])
WHY_F1 = ["- Uses a comprehension", '<img src=x onerror="window.__xss=1"> kept as text']


def realistic(root):
    """Four functions: accepted with test data, rejected after an accepted
    attempt, never attempted, and one in a two-part module name."""
    io = {"pkg.utils.slow_read_lines": {"types": {}, "test": {
        "1": case({"path": "'a.txt'", "mode": "'r'"}, {"return_0": "['x', 'y']"}, ms=2.5, script="main.py"),
        "2": case({"path": "'<b>.txt'"}, {"return_0": "[]"}, ms=2.5, script="main.py"),
        "summed_entry_script_execution_time_ms": 40.25,
        "3": case({"path": "'c.txt'"}, {"return_0": "None"}, ms=2.5, script="main.py"),
    }}}
    groups = {"execute2_group_1": {
        "pkg.utils.slow_read_lines": record(ORIGINAL_F1, [attempt("accepted", body("slow_read_lines", 8),
                                                                   explanation=WHY_F1, timings={"1": 2.0, "2": 2.0})]),
        "pkg.utils.parse_row": record(body("parse_row", 10), [
            attempt("accepted", body("parse_row", 9), explanation=["- first try"]),
            attempt("rejected", body("parse_row", 12), loc=12)]),
        "pkg.core.engine.run": record(body("run", 4), []),
    }, "execute2_group_2": {
        "main.f": {"original_code": body("f", 3), "attempts": [{"condition": "accepted", "loc_no_comments": 3}]},
    }}
    return make_results(root, io=io, groups=groups, launchscan={"summary": {"total_functions": 40, "testable": 20}},
                        run_summary={"entry_scripts_dir": "scripts", "total_entry_scripts": 2,
                                     "succeeded_entry_scripts": ["main.py"], "failed_entry_scripts": ["b.py"]})


STATS_JS = """() => [...document.querySelectorAll('#refactor-stats .stat-card')].map(c => [
    c.className, c.querySelector('.stat-value').textContent, c.querySelector('.stat-label').textContent,
    c.querySelector('.stat-sub') ? c.querySelector('.stat-sub').textContent : null])"""

COUNTS_JS = """() => Object.fromEntries([...document.querySelectorAll('.filter-btn')].map(
    b => [b.dataset.filter, b.querySelector('.cnt').textContent]))"""

VISIBLE_JS = """() => [[...document.querySelectorAll('.fn-card:not(.hidden)')].map(c => c.dataset.fq),
                     [...document.querySelectorAll('.sidebar-fn:not(.hidden)')].map(a => a.dataset.fq)]"""


@pytest.fixture
def report(tmp_path, open_page):
    out = sp.summarypage(realistic(tmp_path))
    opened = open_page(out)
    yield opened
    assert opened.page_errors == []


def card(page, fq):
    return page.locator(f'.fn-card[data-fq="{fq}"]')


def test_statistics_in_lines_mode_and_offline_page(report):
    page = report.page
    assert page.evaluate(STATS_JS) == [
        ["stat-card green", "2", "Accepted", None],
        ["stat-card red", "1", "Rejected", None],
        ["stat-card", "4", "Total Attempted", "20 testable in repo"],
        ["stat-card green", "2", "LOC Saved", "across accepted functions"],
    ]
    # the highlighter was refused like every request leaving the machine
    assert len(report.refused) == 3 and all("/ajax/libs/highlight.js/11.9.0/" in u for u in report.refused)
    assert page.evaluate("typeof hljs") == "undefined"


def test_statistics_in_speed_mode(tmp_path, open_page):
    groups = {"execute2_group_1": {
        "m.a.fa": record(["def fa(): pass"], [attempt("accepted", ["x"], timings={"1": 4})], original_avg=10),
        "m.a.fb": record(["def fb(): pass"], [attempt("accepted", ["x"], timings={"1": 6, "2": None})], original_avg=5),
        "m.a.fc": record(["def fc(): pass"], [attempt("rejected", ["x"], timings={"1": 1})], original_avg=3),
        "m.a.fd": record(["def fd(): pass"], [attempt("accepted", ["x"], timings={"1": 1})]),
    }}
    p = open_page(sp.summarypage(make_results(tmp_path, groups=groups)))
    assert p.page.evaluate(STATS_JS) == [
        ["stat-card green", "3", "Accepted", None],
        ["stat-card red", "1", "Rejected", None],
        ["stat-card", "4", "Total Attempted", "\u2014 testable in repo"],
        ["stat-card green", "-5 ms", "Total Time Saved", "summed across 2 accepted functions"],
        ["stat-card green", "-33.3%", "Time Reduction", "weighted avg across accepted functions"],
    ]
    assert p.page_errors == []


def test_rejections_show_their_reasons(tmp_path, open_page):
    gate = {"test_id": "test_edge_case_1", "input": {"a": 1, "b": 0}, "expected": "0.0",
            "actual": "raises ZeroDivisionError: division by zero",
            "reason": "generated test test_edge_case_1 failed: ratio(a=1, b=0) expected 0.0, got <b>raises</b>"}
    loc = {"test_id": "lines_of_code", "expected": "fewer than 3", "actual": 3,
           "reason": "lines of code not reduced (3 \u2192 3)"}
    first = attempt("rejected", ["def ratio(a, b):", "    return a / b"], explanation=["- Divides without a guard."])
    first["failures"] = [gate]
    second = attempt("rejected", ["def ratio(a, b):", "    return a / b if b else 0.0", "    # same"])
    second["failures"] = [loc, {"test_id": "t2", "expected": "1", "actual": None}]
    groups = {"execute2_group_1": {"m.a.ratio": record(["def ratio(a, b):"], [first, second])}}
    p = open_page(sp.summarypage(make_results(tmp_path, groups=groups)))
    c = card(p.page, "m.a.ratio")
    c.locator(".fn-header").click()
    assert c.locator(".fn-body > .code-grid .failure-reason").all_text_contents() == [
        "lines of code not reduced (3 \u2192 3)", 't2: expected "1", got null']
    c.locator(".attempts-toggle").click()
    items = c.locator(".attempt-item")
    assert items.nth(0).locator(".reason-bubble").all_text_contents() == [gate["reason"],
                                                                          "Divides without a guard."]
    assert items.nth(0).locator(".reason-bubble b").count() == 0
    assert items.nth(1).locator("em").count() == 0
    assert p.page_errors == []


ARGUMENT_BINS = "def push(bucket, x):\n    bucket.append(x)\n    return len(bucket)\n"


def test_a_rejection_for_what_the_call_left_in_its_argument_shows_why(tmp_path, open_page, monkeypatch):
    # The record as validation writes it: the rewrite returns what the original returns and
    # appends nothing, so only the attempt's failures can tell why it was rejected.
    from fakes.backend import FakeBackend
    from testing.rerun_support import Workspace, record_baseline
    from tools.testing import validate

    fixture = tmp_path / "fixture"
    fixture.mkdir()
    (fixture / "bins.py").write_text(ARGUMENT_BINS)
    (fixture / "main.py").write_text("from bins import push\n\nprint(push([], 1), push([5], 2))\n")
    recorded = record_baseline(tmp_path / "recorded", fixture=fixture, targets=["bins.push"], scripts=["main.py"])
    ws = Workspace(recorded, tmp_path / "ws")
    ws.rewrite("push", ["def push(bucket, x):", "    return len(bucket) + 1"], rel="bins.json")
    own_tmp = tmp_path / "tmp"
    own_tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(own_tmp))
    with FakeBackend(runner_id=7) as llm:
        validate.validate_via_script(["bins.push"], ws.new, ws.orig, ws.repo, ws.baseline, str(ws.io_file),
                                     failures_output_path=str(ws.results), proxyrelay_backend_url=llm.url,
                                     proxyrelay_runner_id=7, proxyrelay_token="tok", max_retries=0)
    doc = json.loads(ws.results.read_text())
    [attempt_] = doc["bins.push"]["attempts"]
    assert attempt_["condition"] == "rejected" and attempt_["outputs"] == doc["bins.push"]["original_outputs"]
    p = open_page(sp.summarypage(make_results(tmp_path / "results", groups={"execute2_group_1": doc})))
    c = card(p.page, "bins.push")
    c.locator(".fn-header").click()
    shown = c.locator(".fn-body > .code-grid .failure-reason").all_text_contents()
    assert shown == [f["reason"] for f in attempt_["failures"]]
    assert len(shown) == 2 and shown[0].startswith("recorded case 1: the call left its argument bucket unchanged")
    assert "left it as [1]" in shown[0] and "left it as [5, 2]" in shown[1]
    assert p.page_errors == []


def _ran(condition, outputs, failures=None):
    a = attempt(condition, ["def ratio(a, b):", "    return a / b"])
    a["outputs"] = outputs
    if failures is not None:
        a["failures"] = failures
    return a


ORIGINAL_OUTPUTS = {"1": {"return_0": "0.5"}, "2": {"return_0": "2.0", "note": "x"}}
CHANGED_RESULTS = "The attempt changed results."


def test_changed_results_only_when_the_recorded_outputs_differ(tmp_path, open_page):
    gate = {"test_id": "test_edge_case_1", "reason": "generated test test_edge_case_1 failed: got 1"}
    loc = {"test_id": "lines_of_code", "expected": "fewer than 2", "actual": 2,
           "reason": "lines of code not reduced (2 \u2192 2)"}
    refused = {"reason": "the answer holds two definitions"}  # an answer refused before it ran: a reason alone
    case_1 = {"test_id": "1", "reason": "recorded case 1: the call gave {'return_0': '-0.5'}, the recorded call "
                                        "{'return_0': '0.5'}"}
    cases = [  # (attempt, the lines saying why it failed)
        (_ran("rejected", {"2": {"note": "x", "return_0": "2.0"}, "1": {"return_0": "0.5"}}, [gate]), [gate["reason"]]),
        (_ran("rejected", dict(ORIGINAL_OUTPUTS), [loc]), [loc["reason"]]),
        (_ran("rejected", {}, [refused]), [refused["reason"]]),
        (_ran("rejected", {"1": {"return_0": "-0.5"}, "2": ORIGINAL_OUTPUTS["2"]}), [CHANGED_RESULTS]),
        # the record of the case that differs says it already
        (_ran("rejected", {"1": {"return_0": "-0.5"}, "2": ORIGINAL_OUTPUTS["2"]}, [case_1]), [case_1["reason"]]),
        # case 2 was not reproduced by a re-run of the unchanged code: not compared
        (_ran("rejected", {"1": {"return_0": "0.5"}, "2": {"return_0": "2.0", "note": "z"}}), []),
        (_ran("accepted", dict(ORIGINAL_OUTPUTS)), []),
    ]
    rec = record(["def ratio(a, b):", "    x = a / b", "    return x"], [a for a, _ in cases])
    rec["original_outputs"] = ORIGINAL_OUTPUTS
    rec["original"] = {"outputs": {"1": {"return_0": "0.5"}, "2": {"return_0": "2.0", "note": "y"}}}
    # without a re-run record every case is compared; a case the attempt did not record changed
    lost = record(rec["original_code"], [_ran("rejected", {"1": {"return_0": "0.5"}}, [gate])])
    lost["original_outputs"] = ORIGINAL_OUTPUTS
    groups = {"execute2_group_1": {"m.a.ratio": rec, "m.a.lost": lost}}
    p = open_page(sp.summarypage(make_results(tmp_path, groups=groups)))
    c = card(p.page, "m.a.ratio")
    c.locator(".fn-header").click()
    c.locator(".attempts-toggle").click()
    items = c.locator(".attempt-item")
    assert [items.nth(i).locator(".failure-reason").all_text_contents() for i in range(len(cases))] == \
        [lines for _, lines in cases]
    other = card(p.page, "m.a.lost")
    other.locator(".fn-header").click()
    assert other.locator(".fn-body > .code-grid .failure-reason").all_text_contents() == [gate["reason"],
                                                                                         CHANGED_RESULTS]
    assert p.page_errors == []


def _many_functions(root, n=40):
    groups = {"execute2_group_0": {f"pkg.mod{i // 10}.func_{i:02d}": record(body(f"func_{i:02d}", 4),
                                                                          [attempt("accepted", body("f", 3))])
                                   for i in range(n)}}
    return make_results(root, groups=groups)


# The smooth scroll has moved the page and come to rest (or never moved at all).
SETTLED_JS = """start => new Promise(resolve => {
    let last = window.scrollY, still = 0, frames = 0;
    const tick = () => {
        const y = window.scrollY;
        still = y === last ? still + 1 : 0;
        last = y;
        frames++;
        if (still >= 10 && (y !== start || frames > 120)) resolve(y); else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
})"""

TITLE_JS = """fq => {
    const header = document.querySelector('header').getBoundingClientRect();
    const title = document.querySelector(`.fn-card[data-fq="${fq}"] .fn-title`).getBoundingClientRect();
    return {header: Math.max(header.bottom, 0), top: title.top, bottom: title.bottom, view: window.innerHeight};
}"""


@pytest.mark.parametrize("width", [1400, 768, 400])
def test_sidebar_link_scrolls_the_card_below_the_header(tmp_path, open_page, width):
    p = open_page(sp.summarypage(_many_functions(tmp_path)), viewport={"width": width, "height": 700})
    fq = "pkg.mod2.func_25"
    link = p.page.locator(f'.sidebar-fn[data-fq="{fq}"]')
    link.scroll_into_view_if_needed()
    start = p.page.evaluate("window.scrollY")
    link.click()
    p.page.evaluate(SETTLED_JS, start)
    got = p.page.evaluate(TITLE_JS, fq)
    # the title is whole and visible below the header, and the card was brought to the top
    assert got["header"] <= got["top"] <= got["header"] + 40 and got["bottom"] <= got["view"], got
    assert "open" in card(p.page, fq).get_attribute("class")
    assert p.page_errors == []


def test_empty_validation(tmp_path, open_page):
    p = open_page(sp.summarypage(make_results(tmp_path)))
    assert p.page.evaluate(STATS_JS) == [
        ["stat-card green", "0", "Accepted", None],
        ["stat-card red", "0", "Rejected", None],
        ["stat-card", "0", "Total Attempted", "\u2014 testable in repo"],
        ["stat-card green", "0", "LOC Saved", "across accepted functions"],
    ]
    assert p.page.evaluate(COUNTS_JS) == {"all": "0", "accepted": "0", "rejected": "0"}
    assert p.page.locator(".fn-card, .sidebar-fn").count() == 0
    assert p.page_errors == []


NOT_REPRODUCED = "none of its 2 recorded case(s) is reproduced by the unchanged code"
CUT = ("its def in pkg/shapes.py runs from line 1 to line 5, but the metadata gives it lines 1 to 1 only "
       "(a def nested in it, or one in its docstring, ends them there): a rewrite of those lines would leave "
       "the rest of its body beside the new one")


@pytest.mark.parametrize("listed", [True, False])
def test_targets_not_attempted_are_listed_with_their_reasons_not_carded(tmp_path, open_page, listed):
    # Validation's record of a target its unchanged code did not reproduce says why; the run
    # summary lists it with the others not attempted (unless the summary predates it).
    not_attempted = [{"function": "pkg.shapes.scaled", "reason": CUT},
                     {"function": "pkg.calc.once", "reason": NOT_REPRODUCED}]
    groups = {"execute2_group_0": {
        "pkg.calc.once": {**record(body("once", 3), []), "not_attempted": NOT_REPRODUCED},
        "pkg.calc.plain": record(body("plain", 4), [attempt("accepted", body("plain", 3))]),
        "pkg.calc.other": record(body("other", 4), [attempt("rejected", body("other", 5), loc=5)]),
    }}
    summary = {"targets_not_attempted": not_attempted if listed else not_attempted[:1]}
    p = open_page(sp.summarypage(make_results(tmp_path, groups=groups, run_summary=summary)))
    page = p.page
    assert page.evaluate(STATS_JS)[:4] == [
        ["stat-card green", "1", "Accepted", None],
        ["stat-card red", "1", "Rejected", None],
        ["stat-card", "2", "Total Attempted", "\u2014 testable in repo"],
        ["stat-card", "2", "Not Attempted", "each with its reason below"],
    ]
    # Cards, sidebar links and the filters' counters agree: no card for a target not attempted.
    assert page.evaluate(VISIBLE_JS) == [["pkg.calc.other", "pkg.calc.plain"]] * 2
    assert page.evaluate(COUNTS_JS) == {"all": "2", "accepted": "1", "rejected": "1"}
    page.locator('.filter-btn[data-filter="rejected"]').click()
    assert page.evaluate(VISIBLE_JS) == [["pkg.calc.other"]] * 2
    listed_js = """() => [...document.querySelectorAll('#not-attempted li')].map(
        li => [li.dataset.fq, li.querySelector('code').textContent, li.querySelector('.reason').textContent])"""
    assert page.evaluate(listed_js) == [["pkg.calc.once", "pkg.calc.once", NOT_REPRODUCED],
                                        ["pkg.shapes.scaled", "pkg.shapes.scaled", CUT]]
    assert page.locator("#not-attempted h3").text_content() == "Not Attempted 2"
    assert p.page_errors == []


def test_targets_not_attempted_fit_a_phone_width(tmp_path, open_page):
    # Long names and reasons with long unbroken words (paths, dotted names) wrap inside the list.
    long_fq = "pkg." + ".".join(f"module_number_{i}" for i in range(6)) + ".a_function_with_a_long_name"
    reason = CUT.replace("pkg/shapes.py", "pkg/" + "/".join(f"folder_number_{i}" for i in range(6)) + "/shapes.py")
    groups = {"execute2_group_0": {"pkg.calc.plain": record(body("plain", 4), [attempt("accepted", body("plain", 3))])}}
    summary = {"targets_not_attempted": [{"function": long_fq, "reason": reason}]}
    p = open_page(sp.summarypage(make_results(tmp_path, groups=groups, run_summary=summary)),
                  viewport={"width": 390, "height": 800})
    assert p.page.locator("#not-attempted li").count() == 1
    assert p.page.evaluate("document.documentElement.scrollWidth") <= 390  # the page does not scroll sideways
    assert p.page_errors == []


def test_sidebar_groups_and_links(report):
    page = report.page
    sections = page.evaluate("""() => [...document.querySelectorAll('.sidebar-section')].map(s => [
        s.querySelector('.sidebar-module').textContent,
        [...s.querySelectorAll('.sidebar-fn')].map(a => [a.textContent, a.className, a.title])])""")
    assert sections == [
        ["", [["f", "sidebar-fn accepted", "main.f"]]],
        ["pkg.core", [["run", "sidebar-fn unknown", "pkg.core.engine.run"]]],
        ["pkg", [["parse_row", "sidebar-fn rejected", "pkg.utils.parse_row"],
                 ["slow_read_lines", "sidebar-fn accepted", "pkg.utils.slow_read_lines"]]],
    ]
    page.locator('.sidebar-fn[data-fq="pkg.utils.parse_row"]').click()
    assert "open" in card(page, "pkg.utils.parse_row").get_attribute("class")


def test_cards_badges_and_pills(report):
    page = report.page
    headers = page.evaluate("""() => [...document.querySelectorAll('.fn-card')].map(c => [
        c.id, c.className, c.dataset.cond, c.querySelector('.fn-module').textContent,
        c.querySelector('.fn-name').textContent, c.querySelector('.badge').textContent,
        [...c.querySelectorAll('.fn-meta .pill')].map(p => p.textContent),
        [...c.querySelectorAll('.fn-meta .delta')].map(d => d.className),
        c.querySelector('.test-btn').textContent, c.querySelector('.test-btn').title,
        c.querySelector('.test-btn').disabled])""")
    assert headers == [
        ["card-main.f", "fn-card accepted", "accepted", "main", ".f", "ACCEPTED", ["3 \u2192 3 0"], ["delta"],
         "Test data \u2013", "No test data", True],
        ["card-pkg.core.engine.run", "fn-card unknown", "unknown", "pkg.core.engine", ".run", "UNKNOWN", ["4 LOC"], [],
         "Test data \u2013", "No test data", True],
        ["card-pkg.utils.parse_row", "fn-card rejected", "rejected", "pkg.utils", ".parse_row", "REJECTED",
         ["10 \u2192 12 +2"], ["delta grow"], "Test data \u2013", "No test data", True],
        ["card-pkg.utils.slow_read_lines", "fn-card accepted", "accepted", "pkg.utils", ".slow_read_lines", "ACCEPTED",
         ["10 \u2192 8 -2", "2.50 ms \u2192 2.00 ms -20%"], ["delta save", "delta save"],
         "Test data \u2193", "Show test cases", False],
    ]
    # a card opens and closes from its header; an unattempted one has an
    # empty "Refactored" block
    run = card(page, "pkg.core.engine.run")
    run.locator(".fn-header").click()
    assert "open" in run.get_attribute("class")
    assert run.locator(".code-label").all_text_contents() == ["Original", "Refactored"]
    assert run.locator("pre code").nth(1).text_content() == ""
    run.locator(".fn-name").click()
    assert "open" not in run.get_attribute("class")


def test_code_and_explanations_are_shown_as_text(report):
    page = report.page
    f1 = card(page, "pkg.utils.slow_read_lines")
    f1.locator(".chevron").click()
    assert f1.locator("pre code").first.text_content() == "\n".join(ORIGINAL_F1)
    assert f1.locator(".code-label").all_text_contents() == ["Original", "Refactored", "Why it passed"]
    assert f1.locator(".reason-bubble").all_text_contents() == ["Uses a comprehension", WHY_F1[1]]
    assert f1.locator(".reason-bubble img, .reason-bubble b").count() == 0
    assert page.evaluate("window.__xss") is None
    assert page.locator("script").count() == 4  # the page's own elements only


def test_attempts_toggle(report):
    page = report.page
    c = card(page, "pkg.utils.parse_row")
    c.locator(".fn-header").click()
    assert c.locator(".code-label").all_text_contents()[:2] == ["Original", "Refactored"]
    toggle = c.locator(".attempts-toggle")
    assert toggle.text_content() == "\u25bc Show 2 attempt(s)"
    assert not c.locator(".attempts-list").is_visible()
    toggle.click()
    assert toggle.text_content() == "\u25b2 Hide attempts"
    items = c.locator(".attempt-item")
    assert items.count() == 2 and c.locator(".attempts-list").is_visible()
    assert [items.nth(i).locator(".attempt-header").text_content() for i in range(2)] == [
        "ACCEPTED Attempt 1", "REJECTED Attempt 2 12 LOC"]
    assert items.nth(0).locator(".code-label").all_text_contents() == ["Code", "Why it passed"]
    assert items.nth(0).locator(".reason-bubble").all_text_contents() == ["first try"]
    assert items.nth(1).locator(".code-label").all_text_contents() == ["Code", "Why it failed"]
    assert items.nth(1).locator("em").text_content() == "No explanation available."
    toggle.click()
    assert toggle.text_content() == "\u25bc Show 2 attempt(s)"
    assert not c.locator(".attempts-list").is_visible()
    # the card with one attempt has no toggle
    assert card(page, "pkg.utils.slow_read_lines").locator(".attempts-toggle").count() == 0


def test_test_table_built_once(report):
    page = report.page
    c = card(page, "pkg.utils.slow_read_lines")
    btn = c.locator(".test-btn")
    assert c.locator(".test-table").count() == 0
    btn.click()
    assert "open" in c.get_attribute("class") and btn.text_content() == "Test data \u2191"
    panel = c.locator(".test-panel")
    assert panel.get_attribute("data-loaded") == "1"
    rows = page.evaluate("""() => [...document.querySelectorAll('#card-pkg\\\\.utils\\\\.slow_read_lines .test-table tr')]
        .map(r => [...r.children].map(td => td.innerHTML))""")

    def entry(name, *parts):  # a name held to its value, the value's pieces kept whole
        return f'<span class="io-name"><b>{name}</b>:&nbsp;</span>' + " ".join(
            f'<span class="io-part">{p}</span>' for p in parts)

    assert rows == [
        ["#", "Inputs", "Outputs", "Time (orig \u2192 new)"],
        ["1", entry("path", "'a.txt'") + "<br>" + entry("mode", "'r'"), entry("return_0", "['x',", "'y']"),
         '2.50 ms \u2192 2.00 ms <span class="delta save">-20%</span>'],
        ["2", entry("path", "'&lt;b&gt;.txt'"), entry("return_0", "[]"),
         '2.50 ms \u2192 2.00 ms <span class="delta save">-20%</span>'],
        ["3", entry("path", "'c.txt'"), entry("return_0", "None"), "2.50 ms \u2192 \u2014"],
    ]
    page.evaluate("document.querySelector('.test-table').dataset.mark = 'first'")
    btn.click()
    assert btn.text_content() == "Test data \u2193" and not panel.is_visible()
    assert "open" in c.get_attribute("class")  # the button never closes the card
    btn.click()
    assert panel.is_visible() and page.evaluate("document.querySelector('.test-table').dataset.mark") == "first"
    assert c.locator(".test-table").count() == 1


def test_filters_and_search_with_counts(report):
    page = report.page
    everything = ["main.f", "pkg.core.engine.run", "pkg.utils.parse_row", "pkg.utils.slow_read_lines"]
    assert page.evaluate(COUNTS_JS) == {"all": "4", "accepted": "2", "rejected": "2"}
    assert page.evaluate(VISIBLE_JS) == [everything, everything]

    page.locator('.filter-btn[data-filter="rejected"]').click()
    assert page.evaluate(VISIBLE_JS) == [["pkg.utils.parse_row"], ["pkg.utils.parse_row"]]
    assert page.evaluate("[...document.querySelectorAll('.filter-btn.active')].map(b => b.dataset.filter)") == ["rejected"]
    assert page.evaluate(COUNTS_JS) == {"all": "4", "accepted": "2", "rejected": "2"}

    page.locator("#search-input").fill("UTILS")
    assert page.evaluate(VISIBLE_JS) == [["pkg.utils.parse_row"], ["pkg.utils.parse_row"]]
    assert page.evaluate(COUNTS_JS) == {"all": "2", "accepted": "1", "rejected": "1"}
    page.locator('.filter-btn[data-filter="accepted"]').click()
    assert page.evaluate(VISIBLE_JS) == [["pkg.utils.slow_read_lines"], ["pkg.utils.slow_read_lines"]]
    page.locator('.filter-btn[data-filter="all"]').click()
    assert page.evaluate(VISIBLE_JS) == [everything[2:], everything[2:]]
    assert not page.locator("#no-match").is_visible()
    page.locator("#search-input").fill("nothing-matches")
    assert page.evaluate(COUNTS_JS) == {"all": "0", "accepted": "0", "rejected": "0"}
    assert page.locator("#no-match").is_visible()
    assert page.locator("#no-match").text_content() == "No function matches \u201cnothing-matches\u201d."
    page.locator("#search-input").fill("")
    assert page.evaluate(VISIBLE_JS) == [everything, everything]
    assert not page.locator("#no-match").is_visible()
    # a search that matches only cards the active filter hides says so
    page.locator('.filter-btn[data-filter="accepted"]').click()
    page.locator("#search-input").fill("parse_row")
    assert page.evaluate(VISIBLE_JS) == [[], []]
    assert page.locator("#no-match").text_content() == "No function with this outcome matches \u201cparse_row\u201d."
    page.locator("#search-input").fill("nothing-matches")
    assert page.locator("#no-match").text_content() == "No function matches \u201cnothing-matches\u201d."


LOC_TABLE = [
    ["def f():", '    """One line."""', "    # comment", "    return 1"],
    ["def f():", '    """Summary.', "", "    Details.\"\"\"", "    x = 1", "    return x"],
    ["def f():", "    '''", "    text", "    '''", "    return 2"],
    ["def f():", '    s = """abc', "    def", '    """', "    return s"],
    ["def f():", '    x = "a\\"b"  # c', "    y = '#'", "    return x + y"],
    ["def f():", '    """a""" + x', '    \'\'\'b\'\'\'', "    return 1"],
    ["def f():", "\u3000# wide space comment", "\x1c\x1d", "\ufeffx = 1", "\t\u00a0", "    return 1"],
    ["def f():", '    """Doc with \\""" inside', '    still doc"""', "    return 1"],
    ["def f():", '    x = """open', '    close""" + """again', '    done"""', "    return x"],
    [],
    ["", "   ", "#", "pass"],
]


def test_line_counts_match_the_metadata_rule(report):
    got = report.page.evaluate("table => table.map(lines => locNoComments(lines))", LOC_TABLE)
    assert got == [srcatlas._loc_no_comments(lines) for lines in LOC_TABLE]
    # a docstring closing at the end of a later line ends there
    assert got[1] == 3


def cdn_script(html, name):
    m = re.search(r'<script src="([^"]+/ajax/libs/highlight\.js/11\.9\.0/' + re.escape(name) +
                  r')" integrity="([^"]+)" crossorigin="anonymous"', html)
    assert m, name
    return m.group(1), m.group(2)


def test_cdn_assets_are_pinned(tmp_path, open_page):
    out = sp.summarypage(realistic(tmp_path))
    html = out.read_text(encoding="utf-8")
    assert cdn_script(html, "highlight.min.js")[1] == \
        "sha384-F/bZzf7p3Joyp5psL90p/p89AZJsndkSoGwRpXcZhleCWhd8SnRuoYo4d0yirjJp"
    assert cdn_script(html, "languages/python.min.js")[1] == \
        "sha384-FWJTgPmIGm1+zpNhubuHRC/ulS1UK7hAZ7qiUUmKD8yGfPcn5ZXYBd2qRgi6L8Tu"
    assert re.search(r'<link rel="stylesheet" href="https://[^"]+/ajax/libs/highlight\.js/11\.9\.0/styles/'
                     r'github-dark\.min\.css" integrity="sha384-wH75j6z1lH97ZOpMOInqhgKzFkAInZPPSPlZpYKYTOqsaizPvhQZm'
                     r'AtLcPKXpLyH" crossorigin="anonymous"', html)
    # a stand-in with other bytes served under the library's URL is refused
    url, _ = cdn_script(html, "highlight.min.js")
    p = open_page()
    p.serve(url, "window.__tampered = true; window.hljs = {highlightAll: function () { window.__ran = true; }};")
    page = p.open(out)
    assert url not in p.refused
    assert page.evaluate("[window.__tampered, window.__ran, typeof hljs]") == [None, None, "undefined"]
    assert page.locator(".fn-card").count() == 4
    assert p.page_errors == []


STUB = """window.hljs = { highlightAll: function () {
  var blocks = document.querySelectorAll('pre code');
  window.__stub = { cards: document.querySelectorAll('.fn-card').length, blocks: blocks.length };
  blocks.forEach(function (b) { b.classList.add('stub-highlighted'); });
} };"""


def sri(text):
    return "sha384-" + base64.b64encode(hashlib.sha384(text.encode()).digest()).decode()


def test_highlighter_runs_last_over_every_code_block(tmp_path, open_page):
    out = sp.summarypage(realistic(tmp_path))
    html = out.read_text(encoding="utf-8")
    url, digest = cdn_script(html, "highlight.min.js")
    stub_digest = "sha384-" + base64.b64encode(hashlib.sha384(STUB.encode()).digest()).decode()
    out.write_text(html.replace(digest, stub_digest), encoding="utf-8")
    p = open_page()
    p.serve(url, STUB)
    page = p.open(out)
    stub = page.evaluate("window.__stub")
    blocks = page.locator("pre code").count()
    assert stub == {"cards": 4, "blocks": blocks}
    assert page.locator("pre code.stub-highlighted").count() == blocks
    assert page.locator(".attempts-list:not(.open) pre code.stub-highlighted").count() == 2
    assert p.page_errors == []


def cdn_urls(html):
    """The highlighter's three files as the page names them."""
    css = re.search(r'<link rel="stylesheet" href="([^"]+/github-dark\.min\.css)"', html).group(1)
    return [css, cdn_script(html, "highlight.min.js")[0], cdn_script(html, "languages/python.min.js")[0]]


@contextlib.contextmanager
def loopback_port(answer):
    """A loopback port that, with `answer` None, takes every connection and
    never says a word (a CDN behind a firewall that drops packets), or, with
    `answer` "refuse", is bound but not listening: connections are refused at
    once. Yields the port and the connections taken."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    taken, stop = [], threading.Event()
    thread = None
    if answer is None:
        server.listen(16)
        server.settimeout(0.1)

        def accept():
            while not stop.is_set():
                try:
                    taken.append(server.accept()[0])
                except socket.timeout:
                    pass

        thread = threading.Thread(target=accept, daemon=True)
        thread.start()
    try:
        yield server.getsockname()[1], taken
    finally:
        stop.set()
        if thread:
            thread.join()
        for c in taken:
            c.close()
        server.close()


CARDS_READY_JS = "() => document.querySelectorAll('.fn-card').length === 4 && " \
                 "document.querySelectorAll('#refactor-stats .stat-card').length === 4"


@pytest.mark.parametrize("cdn", [None, "refuse"], ids=["cdn-never-answers", "cdn-refuses"])
def test_the_page_never_waits_for_the_highlighter(tmp_path, launch, open_page, cdn):
    out = sp.summarypage(realistic(tmp_path))
    urls = cdn_urls(out.read_text(encoding="utf-8"))
    host = urlsplit(urls[0]).hostname
    with loopback_port(cdn) as (port, taken):
        # The CDN's name leads to the loopback port; every other name fails.
        b = launch(f"--host-resolver-rules=MAP {host} 127.0.0.1:{port}, MAP * ~NOTFOUND")
        p = open_page(in_browser=b)
        for url in urls:
            p.let_through(url)
        page = p.open(out, wait="commit")
        page.wait_for_function(CARDS_READY_JS, timeout=3000)
        assert page.locator(".sidebar-fn").count() == 4
        assert page.evaluate(COUNTS_JS) == {"all": "4", "accepted": "2", "rejected": "2"}
        if cdn is None:
            deadline = time.monotonic() + 5
            while not taken and time.monotonic() < deadline:
                page.wait_for_timeout(50)
            assert taken  # the browser did reach the silent port and is still waiting on it
        assert page.evaluate("typeof hljs") == "undefined"
        assert p.page_errors == [] and p.refused == []


def test_colouring_applies_when_the_highlighter_arrives_late(tmp_path, open_page):
    out = sp.summarypage(realistic(tmp_path))
    html = out.read_text(encoding="utf-8")
    css_url, url, _ = cdn_urls(html)
    _, digest = cdn_script(html, "highlight.min.js")
    css_digest = re.search(r'github-dark\.min\.css" integrity="([^"]+)"', html).group(1)
    style = "pre code.stub-highlighted { outline: 3px dotted rgb(1, 2, 3); }"
    html = html.replace(digest, sri(STUB)).replace(css_digest, sri(style))
    out.write_text(html, encoding="utf-8")
    p = open_page()
    p.hold(css_url)
    p.hold(url)
    page = p.open(out, wait="commit")
    page.wait_for_function(CARDS_READY_JS, timeout=3000)
    deadline = time.monotonic() + 5
    while len(p.held) < 2 and time.monotonic() < deadline:
        page.wait_for_timeout(50)
    assert sorted(r.request.url for r in p.held) == sorted([css_url, url])
    assert page.locator("pre code.stub-highlighted").count() == 0
    # the highlighter arrives: every code block is coloured, the closed ones too
    for route in p.held:
        body, kind = (style, "text/css") if route.request.url == css_url else (STUB, "application/javascript")
        route.fulfill(status=200, body=body, content_type=kind, headers={"Access-Control-Allow-Origin": "*"})
    page.wait_for_function("() => window.__stub !== undefined", timeout=5000)
    page.wait_for_function("() => document.querySelector('link[rel=stylesheet]').media === 'all'", timeout=5000)
    assert page.evaluate("getComputedStyle(document.querySelector('pre code')).outlineColor") == "rgb(1, 2, 3)"
    blocks = page.locator("pre code").count()
    assert page.evaluate("window.__stub") == {"cards": 4, "blocks": blocks}
    assert page.locator("pre code.stub-highlighted").count() == blocks
    assert p.page_errors == []


# Each numeric cell of a test table: its text's height against one line.
NUMERIC_CELLS_JS = """() => [...document.querySelectorAll('.test-table tbody tr')].flatMap(r =>
    [r.children[0], r.children[3]].map(td => {
        const range = document.createRange();
        range.selectNodeContents(td);
        return [td.textContent, range.getBoundingClientRect().height / parseFloat(getComputedStyle(td).lineHeight)];
    }))"""


@pytest.mark.parametrize("width", [400, 768])
def test_numbers_in_the_test_table_stay_whole(tmp_path, open_page, width):
    long_value = repr([f"value-{i}" for i in range(40)])
    io = {"m.a.f": {"types": {}, "test": {
        str(i): case({"rows": long_value, "path": f"'/data/{i}.txt'"}, {"return_0": long_value}, ms=0.01 * i)
        for i in range(1, 12)}}}
    groups = {"execute2_group_1": {"m.a.f": record(body("f", 4), [attempt(
        "accepted", body("f", 3), timings={str(i): 0.012 * i for i in range(1, 12)})])}}
    p = open_page(sp.summarypage(make_results(tmp_path, io=io, groups=groups)),
                  viewport={"width": width, "height": 800})
    card(p.page, "m.a.f").locator(".test-btn").click()
    cells = p.page.evaluate(NUMERIC_CELLS_JS)
    assert len(cells) == 22 and "0.11 ms \u2192 0.13 ms +20%" in [text for text, _ in cells]
    assert [c for c in cells if c[1] > 1.5] == []
    assert p.page.evaluate("document.documentElement.scrollWidth") <= width  # the page itself does not scroll
    assert p.page_errors == []


# Every Inputs and Outputs cell of the open test tables: its text, where each
# of its name: value entries starts (its bold name), and where each new line
# starts (a visible character whose box lies below the one before it), as
# offsets into the text.
IO_CELLS_JS = """() => [...document.querySelectorAll('.test-panel.open .test-table tbody tr')].flatMap(tr =>
    [tr.children[1], tr.children[2]].map(td => {
        const cell = {text: '', entries: [], breaks: []};
        const walk = document.createTreeWalker(td, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
        let top = null;
        for (let n = walk.nextNode(); n; n = walk.nextNode()) {
            if (n.nodeName === 'B') cell.entries.push(cell.text.length);
            if (n.nodeType !== Node.TEXT_NODE) continue;
            for (let i = 0; i < n.data.length; i++) {
                if (/\\s/.test(n.data[i])) continue;
                const r = document.createRange();
                r.setStart(n, i);
                r.setEnd(n, i + 1);
                const box = r.getBoundingClientRect();
                if (top !== null && box.top > top + box.height / 2) cell.breaks.push(cell.text.length + i);
                top = box.top;
            }
            cell.text += n.data;
        }
        return cell;
    }))"""


def _cut(cell, start, end):
    """Whether a line break falls inside cell's text[start:end]."""
    return any(start < b < end for b in cell["breaks"])


def _io_cells(page):
    """The open tables' Inputs and Outputs cells (IO_CELLS_JS), each checked
    for breaks that only a new entry or a ", " outside a string may make:
    a name stays with the start of its value, every number stays whole."""
    cells = page.evaluate(IO_CELLS_JS)
    for cell in cells:
        text = cell["text"]
        for e in cell["entries"]:
            value = text.index(":\u00a0", e) + 2
            assert not any(e < b <= value for b in cell["breaks"]), (text[e:value + 12], cell)
        for b in cell["breaks"]:
            assert b in cell["entries"] or re.search(r",\s+$", text[:b]), (text[max(0, b - 20):b + 20], cell)
        for m in re.finditer(r"-?[0-9][0-9.]*(e-?[0-9]+)?", text):
            assert not _cut(cell, m.start(), m.end()), (m[0], cell)
    return cells


WIDE_JS = """() => [...document.querySelectorAll('.test-panel.open .test-panel-inner')].map(p =>
    [p.closest('.fn-card').dataset.fq, p.clientWidth, p.scrollWidth, p.getBoundingClientRect().right])"""


@pytest.mark.parametrize("width", [400, 320])
def test_values_in_the_test_table_wrap_between_entries_never_inside_a_number(tmp_path, open_page, width):
    numbers = repr([12345678 + i for i in range(12)])
    io = {"m.a.ratio": {"types": {}, "test": {
        "1": case({"a": "29", "b": "7.25", "c": "12345678", "rows": numbers}, {"return_0": "3.9999999999999996"},
                  ms=0.25),
        "2": case({"a": "-7.25", "b": "1e-05", "c": "[29, 7.25, 12345678]"}, {"return_0": numbers}, ms=1.5)}},
        "m.a.wide": {"types": {}, "test": {"1": case({"path": repr("/data/" + "x" * 150 + ".txt")},
                                                      {"return_0": "12345678"}, ms=1.0)}}}
    groups = {"execute2_group_1": {fq: record(body(fq.rsplit(".", 1)[1], 4), [attempt(
        "accepted", body("f", 3), timings={"1": 0.2, "2": 1.0})]) for fq in ("m.a.ratio", "m.a.wide")}}
    p = open_page(sp.summarypage(make_results(tmp_path, io=io, groups=groups)),
                  viewport={"width": width, "height": 800})
    for fq in ("m.a.ratio", "m.a.wide"):
        card(p.page, fq).locator(".test-btn").click()
    cells = _io_cells(p.page)  # names held to their values, numbers whole
    found = {m for cell in cells for m in re.findall(r"[0-9][0-9.]*", cell["text"])}
    assert {"29", "7.25", "12345678", "12345689", "3.9999999999999996"} <= found, found
    assert sum(len(cell["entries"]) for cell in cells) == 11
    # the long list of numbers wraps (between its entries) rather than only scrolling
    assert any(b not in cell["entries"] for cell in cells for b in cell["breaks"])
    wide = {fq: rest for fq, *rest in p.page.evaluate(WIDE_JS)}
    client, scroll, right = wide["m.a.wide"]
    assert scroll > client and right <= width  # a value that cannot wrap: its table scrolls inside the panel
    assert p.page.evaluate("document.documentElement.scrollWidth") <= width  # the page itself does not scroll
    if os.environ.get("REPORT_SCREENSHOT_DIR"):
        p.page.screenshot(path=os.path.join(os.environ["REPORT_SCREENSHOT_DIR"], f"table-{width}.png"), full_page=True)
    assert p.page_errors == []


DATES = ["2024-01-15", "2024-02-29", "1999-12-31", "2025-06-30"]
USERS = ["user-42", "svc-build-runner-01", "o'neil-7"]
UUIDS = ["550e8400-e29b-41d4-a716-446655440000", "123e4567-e89b-12d3-a456-426614174000"]
NOTE = "one, two-three, four"  # a string holding ", ": no place to break either
SLUG = "-".join(["part"] * 40)  # one entry wider than any panel


@pytest.mark.parametrize("width", [768, 400, 320])
def test_values_in_the_test_table_are_never_split_inside_a_string(tmp_path, open_page, width):
    # Lines used to break after any hyphen: '2024-' / '01-15', 'user-' / '42', a UUID in four pieces.
    span = {"start": "2024-01-15", "end": "2024-12-31"}
    inputs = {"dates": repr(DATES), "user": repr("user-42"), "users": repr(USERS), "ids": repr(UUIDS),
              "note": repr(NOTE), "span": repr(span), "when": "datetime.date(2024, 1, 15)", "offset": "-7.25"}
    outputs = {"return_0": repr((UUIDS[0], "2024-01-15T10:30:00-05:00", -1e-05, {"user-42": ["a-b", "c-d"]}))}
    io = {"m.a.ids": {"types": {}, "test": {"1": case(inputs, outputs, ms=0.25),
                                            "2": case({"user": repr("user-7")}, {"return_0": repr(UUIDS)}, ms=1.5)}},
          "m.a.slug": {"types": {}, "test": {"1": case({"slug": repr(SLUG)}, {"return_0": "None"}, ms=1.0)}}}
    groups = {"execute2_group_1": {fq: record(body("f", 4), [attempt(
        "accepted", body("f", 3), timings={"1": 0.2, "2": 1.0})]) for fq in ("m.a.ids", "m.a.slug")}}
    p = open_page(sp.summarypage(make_results(tmp_path, io=io, groups=groups)),
                  viewport={"width": width, "height": 800})
    for fq in ("m.a.ids", "m.a.slug"):
        card(p.page, fq).locator(".test-btn").click()
    cells = _io_cells(p.page)  # breaks only at entries or after ", ", names held, numbers whole
    pieces = [repr(x) for x in [*DATES, *USERS, *UUIDS, NOTE, SLUG, "user-7", "2024-01-15T10:30:00-05:00",
                                "a-b", "c-d"]]
    pieces += [f"{k!r}: {v!r}" for k, v in span.items()]
    seen = set()
    for cell in cells:
        for piece in pieces:
            at = cell["text"].find(piece)
            while at >= 0:
                seen.add(piece)
                assert not _cut(cell, at, at + len(piece)), (piece, cell)
                at = cell["text"].find(piece, at + 1)
    assert seen == set(pieces)
    # the lists of the first case's inputs still wrap, between their entries
    assert [b for b in cells[0]["breaks"] if b not in cells[0]["entries"]], cells[0]
    wide = {fq: rest for fq, *rest in p.page.evaluate(WIDE_JS)}
    client, scroll, right = wide["m.a.slug"]
    assert scroll > client and right <= width  # the slug scrolls inside its panel
    assert p.page.evaluate("document.documentElement.scrollWidth") <= width  # the page itself does not scroll
    if os.environ.get("REPORT_SCREENSHOT_DIR"):
        p.page.screenshot(path=os.path.join(os.environ["REPORT_SCREENSHOT_DIR"], f"strings-{width}.png"),
                          full_page=True)
    assert p.page_errors == []


def test_full_page_screenshot(tmp_path, open_page):
    target = Path(os.environ.get("REPORT_SCREENSHOT") or tmp_path / "report.png")
    p = open_page(sp.summarypage(realistic(tmp_path)))
    p.page.locator('.fn-card[data-fq="pkg.utils.slow_read_lines"] .test-btn').click()
    p.page.locator('.fn-card[data-fq="pkg.utils.parse_row"] .fn-header').click()
    p.page.wait_for_timeout(400)  # the smooth scroll and transitions settle
    p.page.screenshot(path=str(target), full_page=True)
    assert target.stat().st_size > 10_000
    assert p.page_errors == []


def test_odd_records_do_not_break_the_page(tmp_path, open_page):
    groups = {"execute2_group_1": {
        "m.a.no_attempts": {"attempts": None},
        "m.a.odd": {"original_code": None, "attempts": [
            {"condition": "held <b>back</b>", "code": None, "explanation": "not a list", "loc_no_comments": "7"}]},
        "m.a.bare": {},
    }}
    io = {"m.a.odd": {"test": {"1": {"Input": None, "Output": {"return_0": None}}}}}
    p = open_page(sp.summarypage(make_results(tmp_path, groups=groups, io=io)))
    page = p.page
    odd = card(page, "m.a.odd")
    assert odd.get_attribute("class") == "fn-card unknown"  # only a plain word becomes a class
    assert odd.get_attribute("data-cond") == "held <b>back</b>"
    assert odd.locator(".badge").text_content() == "HELD <B>BACK</B>"
    assert odd.locator(".fn-meta .pill").all_text_contents() == ["0 LOC"]
    odd.locator(".test-btn").click()
    assert odd.locator(".test-table tr").count() == 2
    assert page.evaluate(COUNTS_JS) == {"all": "3", "accepted": "0", "rejected": "3"}
    assert p.page_errors == []


def _method_results(root, io_names):
    """A method validated under its module-form name; its recording under ``io_names``."""
    io = {name: {"types": {}, "test": {"1": case({"self": "<Cart>"}, {"return_0": "3"}, ms=0.0)}}
          for name in io_names}
    groups = {"execute2_group_0": {
        "shop.pricing.size": record(["    def size(self):", "        return 3"],
                                    [attempt("accepted", ["    def size(self):", "        return 3"],
                                             timings={"1": 1.0})]),
        "shop.pricing.total": record(body("total", 3), [attempt("accepted", body("total", 6))]),
    }}
    return make_results(root, io=io, groups=groups)


@pytest.mark.parametrize("io_names, has_data", [
    (["shop.pricing.Cart.size"], True),          # the recording names the class
    (["shop.pricing.size"], True),               # the same name on both sides
    (["shop.pricing.Cart.size", "shop.pricing.Bag.size"], False),  # two classes: no guess
])
def test_method_card_finds_its_recording(tmp_path, open_page, io_names, has_data):
    p = open_page(sp.summarypage(_method_results(tmp_path, io_names)))
    c = card(p.page, "shop.pricing.size")
    btn = c.locator(".test-btn")
    assert btn.is_disabled() is not has_data
    if has_data:
        btn.click()
        assert c.locator(".test-table tbody tr").count() == 1
    assert p.page_errors == []


def test_zero_original_time_and_growing_lines(tmp_path, open_page):
    p = open_page(sp.summarypage(_method_results(tmp_path, ["shop.pricing.Cart.size"])))
    pills = card(p.page, "shop.pricing.size").locator(".fn-meta .pill").all_text_contents()
    assert pills == ["2 \u2192 2 0", "0.00 ms \u2192 1.00 ms"]  # no percentage of nothing
    # total grew by three lines: a negative saving, in red
    assert p.page.evaluate(STATS_JS)[-1] == ["stat-card red", "-3", "LOC Saved", "across accepted functions"]


LAYOUT_JS = """() => {
    const box = s => document.querySelector(s).getBoundingClientRect();
    const pre = document.querySelector('.fn-card.open pre');
    return {sidebar: box('#sidebar'), main: box('main'), title: box('.fn-title'),
            pre: [pre.clientWidth, pre.scrollWidth], page: document.documentElement.scrollWidth};
}"""


def test_phone_width_stacks_the_list_above_the_cards(tmp_path, open_page):
    long_line = "    return " + " + ".join(f"value_{i}" for i in range(30))
    groups = {"execute2_group_0": {
        "shop.pricing.compute_the_weighted_total": record(["def compute_the_weighted_total(x):", long_line],
                                                          [attempt("accepted", ["def f(x):", long_line])])}}
    p = open_page(sp.summarypage(make_results(tmp_path, groups=groups)), viewport={"width": 400, "height": 800})
    card(p.page, "shop.pricing.compute_the_weighted_total").locator(".fn-header").click()
    got = p.page.evaluate(LAYOUT_JS)
    assert got["sidebar"]["bottom"] <= got["main"]["top"] + 1 and got["sidebar"]["width"] > 350
    assert got["title"]["height"] < 60  # the name is not broken every few letters
    client, scroll = got["pre"]
    assert client > 300 and scroll > client  # a wide code block scrolls inside itself
    assert got["page"] <= 400  # and the page itself does not
    assert p.page_errors == []

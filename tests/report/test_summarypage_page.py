"""The server-rendered parts of the report page and the report function."""

import json
import os
import re
from pathlib import Path

import pytest

from tools.report import summarypage as sp

from report.report_support import attempt, case, make_results, record, write_json

GOLDEN = Path(__file__).parent / "golden"
TITLE = "Norvane Refactoring Report"


def data_element(html):
    m = re.search(r'<script type="application/json" id="report-data">(.*?)</script>', html, re.S)
    return m.group(1)


def script_safe(obj):
    return json.dumps(obj, ensure_ascii=False).replace("<", "\\u003c")


@pytest.mark.parametrize("text, expected", [
    ("", ""),
    ("a & b < c > d \" e ' f", "a &amp; b &lt; c &gt; d &quot; e &#x27; f"),
    ("&amp;", "&amp;amp;"),
    ("</script><!-- caf\u00e9 \U0001f600", "&lt;/script&gt;&lt;!-- caf\u00e9 \U0001f600"),
])
def test_esc(text, expected):
    assert sp._esc(text) == expected
    assert sp._esc(s=text) == expected


@pytest.mark.parametrize("call, message", [
    (lambda: sp._esc(None), "Argument 's' has incorrect type (expected str, got NoneType)"),
    (lambda: sp._esc(type("S", (str,), {})("x")), "Argument 's' has incorrect type (expected str, got S)"),
    (lambda: sp._esc(b"x"), "Argument 's' has incorrect type (expected str, got bytes)"),
    (lambda: sp._section_summary([], {}), "Argument 'ep' has incorrect type (expected dict, got list)"),
    (lambda: sp._section_summary({}, None), "Argument 'run_summary' has incorrect type (expected dict, got NoneType)"),
    (lambda: sp._html_page("t", "s", "{}", 5), "Argument 'generated_at' has incorrect type (expected str, got int)"),
    (lambda: sp._html_page(None, "s", "{}", "g"), "Argument 'title' has incorrect type (expected str, got NoneType)"),
    (lambda: sp._html_page("t", "s", b"{}", "g"),
     "Argument 'report_data_json' has incorrect type (expected str, got bytes)"),
    (lambda: sp._esc(), "missing 1 required positional argument: 's'"),
    (lambda: sp.summarypage(), "missing 1 required positional argument: 'results_dir'"),
    (lambda: sp.summarypage("a", None, None, None), "takes from 1 to 3 positional arguments but 4 were given"),
])
def test_type_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).endswith(message)


FULL_SUMMARY = {"total_functions": 40, "with_return": 25, "called_functions": 30, "testable": 20, "extra": 1}
FULL_RUN = {"entry_scripts_dir": "scripts/<main> & co", "total_entry_scripts": 4,
            "succeeded_entry_scripts": ["a.py", "c.py"], "failed_entry_scripts": ["b.py", "a&<.py"],
            "unreachable_functions": ["pkg.z.f", "pkg.a.g"]}


@pytest.mark.parametrize("ep, run, golden", [
    ({"summary": FULL_SUMMARY}, FULL_RUN, "section_full.html"),
    ({}, {}, "section_placeholders.html"),
    ({"summary": {"testable": 0}}, {"failed_entry_scripts": [], "entry_scripts_dir": None}, "section_partial.html"),
])
def test_summary_section_against_golden_files(ep, run, golden):
    assert sp._section_summary(ep, run).encode() == (GOLDEN / golden).read_bytes()


@pytest.mark.parametrize("run, present, absent", [
    ({"entry_scripts_dir": ""}, ['<span class="scope-label">Custom list</span>'], []),
    ({"entry_scripts_dir": None, "total_entry_scripts": "7"}, ["Custom list", '<div class="stat-value">7</div>'], []),
    ({"failed_entry_scripts": []}, ['<div class="stat-card"><div class="stat-value">0</div><div class="stat-label">Failed'],
     ["script-list", "stat-card red"]),
    ({"failed_entry_scripts": ["b.py", "a.py"]},
     ['<div class="stat-card red"><div class="stat-value">2</div><div class="stat-label">Failed',
      "<summary>Show 2 failed script(s)</summary><ul>\n<li>a.py</li>\n<li>b.py</li>\n</ul>"], []),
    ({"succeeded_entry_scripts": ["x"]}, ['<div class="stat-value">\u2014</div><div class="stat-label">Total'],
     ["Unreachable"]),
])
def test_entry_script_block(run, present, absent):
    html = sp._section_summary({}, run)
    for text in present:
        assert text in html
    for text in absent:
        assert text not in html


@pytest.mark.parametrize("run, exc, message", [
    ({"failed_entry_scripts": ["a.py", 3]}, TypeError, None),
    ({"failed_entry_scripts": [None]}, TypeError, "Argument 's' has incorrect type (expected str, got NoneType)"),
    ({"unreachable_functions": [b"x"]}, TypeError, "Argument 's' has incorrect type (expected str, got bytes)"),
    ({"entry_scripts_dir": 5}, TypeError, "Argument 's' has incorrect type (expected str, got int)"),
    ({"succeeded_entry_scripts": None}, TypeError, "has no len()"),
])
def test_bad_run_summary_data_raises(run, exc, message):
    with pytest.raises(exc) as info:
        sp._section_summary({}, run)
    if message:
        assert message in str(info.value)


def test_page_frame_against_golden_file():
    page = sp._html_page("Report <&> \"q\"", "<section id=\"summary\">S</section>\n", '{"a": "\\u003c/script>"}',
                         "2026-04-20 22:18")
    frame = page.replace(sp.CSS, "{CSS}").replace(sp.JS_APP, "{JS_APP}")
    assert frame.encode() == (GOLDEN / "page_frame.html").read_bytes()


def test_assets_are_the_source_files():
    assets = Path(__file__).parents[2] / "cpp" / "tools" / "report" / "summarypage" / "assets"
    if not assets.is_dir():
        pytest.skip("source tree not beside the tests")
    assert sp.CSS == (assets / "report.css").read_text(encoding="utf-8")
    assert sp.JS_APP == (assets / "report.js").read_text(encoding="utf-8")
    for prop in ("--bg: #f5f6fa", "--sidebar-w: 280px", "--red-text: #a52020", "@media print"):
        assert prop in sp.CSS


def realistic_results(root):
    io = {
        "pkg.utils.slow_read_lines": {"types": {"x": 1}, "test": {
            "1": case({"path": "'caf\u00e9.txt'"}, {"return_0": "['</script>']"}, ms=2.5, script="main.py"),
            "summed_entry_script_execution_time_ms": 3,
        }},
    }
    groups = {"execute2_group_1": {
        "pkg.utils.slow_read_lines": record(["def slow_read_lines(p):", "    return '</script>'"],
                                            [attempt("accepted", ["def f(p): return 1"], timings={"1": 2.0},
                                                     explanation=["- <b>shorter</b>"])], original_avg=2.5),
    }}
    return make_results(root, io=io, groups=groups,
                        run_summary={"entry_scripts_dir": "scripts", "failed_entry_scripts": ["b.py"]},
                        launchscan={"summary": FULL_SUMMARY})


def test_report_written_with_escaped_data(tmp_path, capsys):
    results = realistic_results(tmp_path)
    out = sp.summarypage(results)
    assert out == results / "report.html" and isinstance(out, Path)
    assert capsys.readouterr().out == f"[report] Written to {out}\n"
    html = out.read_text(encoding="utf-8")
    # one <title>, one <h1>, the time to the minute
    assert f"<title>{TITLE}</title>" in html and f"<h1>{TITLE}</h1>" in html
    assert re.search(r"<p>Generated \d{4}-\d\d-\d\d \d\d:\d\d</p>", html)
    expected = {
        "launchscan": FULL_SUMMARY,
        "validation": sp._load_validation_results(results),
        "test_data": sp._load_test_data(results),
        "run_summary": sp._load_run_summary(results),
    }
    data = data_element(html)
    assert data == script_safe(expected)
    assert "caf\u00e9" in data and "</" not in data and "<" not in data
    assert json.loads(data) == expected
    assert sp._section_summary({"summary": FULL_SUMMARY}, expected["run_summary"]) in html
    assert html.count("</script>") == 4  # the two CDN scripts, the data element, the app


def test_empty_results_folder(tmp_path, capsys):
    results = make_results(tmp_path)
    out = sp.summarypage(str(results))
    html = out.read_text(encoding="utf-8")
    assert data_element(html) == '{"launchscan": {}, "validation": {}, "test_data": {}, "run_summary": {}}'
    assert "launchscan.json not found." in html
    assert "run_summary.json not found \u2014 re-run execute1 to generate." in html


def test_testability_file_location(tmp_path, monkeypatch):
    results = make_results(tmp_path, launchscan={"summary": {"testable": 9}})
    other = write_json(tmp_path / "other.json", {"summary": {"testable": 5}})
    found = lambda out: json.loads(data_element(out.read_text(encoding="utf-8")))["launchscan"]
    assert found(sp.summarypage(results)) == {"testable": 9}
    assert found(sp.summarypage(results, other)) == {"testable": 5}
    assert found(sp.summarypage(results, str(other))) == {"testable": 5}
    assert found(sp.summarypage(results, "")) == {}
    assert found(sp.summarypage(results, tmp_path / "missing.json")) == {}
    # a results path with fewer than two ancestors has no default testability
    # file: the placeholder is shown instead of an index error
    monkeypatch.chdir(results.parent)
    out = sp.summarypage(results.name)
    assert out == Path(results.name, "report.html") and found(out) == {}


@pytest.mark.parametrize("content", ["null", "[]", "{broken"])
def test_null_or_damaged_summaries_show_placeholders(tmp_path, content):
    results = make_results(tmp_path, run_summary=content, launchscan=content)
    html = sp.summarypage(results).read_text(encoding="utf-8")
    assert "launchscan.json not found." in html and "run_summary.json not found" in html
    assert data_element(html) == '{"launchscan": {}, "validation": {}, "test_data": {}, "run_summary": {}}'


@pytest.mark.parametrize("setup, exc", [
    (lambda r: write_json(r / "execute2_group_1" / "validation_results.json", "{oops"), json.JSONDecodeError),
    (lambda r: write_json(r / "collect_run" / "io_results" / "results.json", {"f": 1}), AttributeError),
    (lambda r: write_json(r / "run_summary.json", {"failed_entry_scripts": [1, "a"]}), TypeError),
    (lambda r: write_json(r / "run_summary.json", {"entry_scripts_dir": ["x"]}), TypeError),
])
def test_failure_leaves_existing_report_untouched(tmp_path, setup, exc):
    results = make_results(tmp_path)
    (results / "report.html").write_text("old report")
    setup(results)
    with pytest.raises(exc):
        sp.summarypage(results)
    assert (results / "report.html").read_text() == "old report"
    assert sorted(os.listdir(results)) == sorted(p.name for p in results.iterdir() if not p.name.startswith("."))


def test_repeated_calls_and_output_path(tmp_path):
    results = realistic_results(tmp_path)
    first = sp.summarypage(results)
    (results / "execute2_group_1" / "validation_results.json").unlink()
    second = sp.summarypage(results_dir=results)
    assert first == second
    assert json.loads(data_element(second.read_text(encoding="utf-8")))["validation"] == {}
    custom = sp.summarypage(results, output_path=str(tmp_path / "custom.html"))
    assert custom == tmp_path / "custom.html" and custom.exists()
    with pytest.raises(FileNotFoundError):
        sp.summarypage(results, None, tmp_path / "no_such_folder" / "r.html")


def test_lone_surrogates_stay_escaped_in_the_data(tmp_path):
    results = make_results(tmp_path, groups={"execute2_group_1": '{"f\\udc80": {"original_code": ["\\ud83d\\ude00 \\udc80"], "attempts": []}}'})
    html = sp.summarypage(results).read_bytes().decode("utf-8")  # strict: the page is valid UTF-8
    data = data_element(html)
    assert '"f\\udc80"' in data and "\U0001f600 \\udc80" in data
    assert json.loads(data)["validation"] == sp._load_validation_results(results)

"""The text report and the JSON form, byte for byte."""

import json
from pathlib import Path

import pytest

FIXTURES_DIR = Path(__file__).parents[1] / "fixtures"
from tools.requirements import launchscan

GOLDEN = Path(__file__).parent / "golden"
CALLS_REPO = FIXTURES_DIR / "launchscan_calls"

GUARD = 'if __name__ == "__main__"'
ROOT = Path("/velmora-golden/repo")


def edge_record():
    r = ROOT
    return {
        "repo_path": r,
        "entry_scripts": [
            (r / "app.py", GUARD),
            (r / "broken.py", "filename broken.py"),  # did not parse: no tree
            (r / "tools/run_x.py", "filename run_x.py"),
            (r / "cli/empty.py", "in cli/ directory"),
        ],
        "entry_trees": [
            {"script": r / "app.py", "reason": GUARD, "call_tree": [
                (0, "main", r / "app.py"),
                (1, "load", r / "pkg/io.py"),
                (2, "parse", r / "pkg/parse.py"),
                (1, "load", r / "pkg/io.py"),
                (1, "ext", Path("/velmora-golden/elsewhere/lib.py")),
                (1, "mystery", None),
                (2, "parse", r / "pkg/other.py"),
                (0, "grüße_𝔘", r / "app.py"),
            ]},
            {"script": r / "tools/run_x.py", "reason": "filename run_x.py", "call_tree": [
                (0, "go", r / "tools/run_x.py"),
                (0, "load", r / "pkg/io.py"),
                (0, "ext", Path("/velmora-golden/elsewhere/lib.py")),
            ]},
            {"script": r / "cli/empty.py", "reason": "in cli/ directory", "call_tree": []},
        ],
        "uncalled": {
            r / "b/x.py": ["z1", "z2"],
            r / "a/y.py": ["w"],
            Path("/velmora-golden/other/q.py"): ["q"],
        },
    }


def empty_record():
    return {"repo_path": ROOT, "entry_scripts": [], "entry_trees": [], "uncalled": {}}


def golden(name, root=None):
    data = (GOLDEN / name).read_bytes()
    if root is not None:
        data = data.replace(b"{ROOT}", json.dumps(str(root))[1:-1].encode() if name.endswith(".json")
                            else str(root).encode())
    return data


def test_report_of_edge_cases(capsys):
    launchscan.print_report(edge_record())
    assert capsys.readouterr().out.encode() == golden("launchscan_edge_report.txt")


def test_report_of_an_empty_analysis(capsys):
    launchscan.print_report(result=empty_record())
    assert capsys.readouterr().out == (
        "=" * 60 + "\nENTRY POINT ANALYSIS\nRepo: /velmora-golden/repo\n" + "=" * 60 + "\n"
        "\n=== Entry Scripts ===\n  (none found)\n"
        "\n=== Functions Called Per Entry Script (full call tree) ===\n"
        "\n=== Uncalled Functions (never reached from any entry script) ===\n"
        "  (all functions are reachable)\n\n")


def test_json_of_edge_cases(tmp_path, capsys):
    out = tmp_path / "analysis.json"
    launchscan.save_json(edge_record(), out)
    assert out.read_bytes() == golden("launchscan_edge_report.json")
    assert capsys.readouterr().out == f"JSON saved to: {out}\n"
    doc = launchscan.to_json(edge_record())
    assert doc == json.loads(out.read_text())


def test_json_of_an_empty_analysis():
    assert launchscan.to_json(empty_record()) == {
        "summary": {"repo": str(ROOT), "entry_script_count": 0, "total_called_functions": 0,
                    "total_uncalled_functions": 0, "total_uncalled_files": 0},
        "entry_scripts": [], "called_functions": [], "uncalled": []}


def test_fixture_report_and_json(tmp_path, capsys):
    result = launchscan.analyze(CALLS_REPO)
    root = result["repo_path"]
    launchscan.print_report(result)
    launchscan.save_json(result, tmp_path / "out.json")
    assert capsys.readouterr().out.encode() == golden("launchscan_fixture_report.txt", root) + \
        f"JSON saved to: {tmp_path / 'out.json'}\n".encode()
    assert (tmp_path / "out.json").read_bytes() == golden("launchscan_fixture_report.json", root)


def test_report_accepts_a_missing_call_tree_and_string_paths(capsys):
    record = empty_record()
    record["entry_trees"] = [{"script": str(ROOT / "a.py"), "reason": GUARD}]
    record["uncalled"] = {str(ROOT / "a.py"): ["x"]}
    launchscan.print_report(record)
    out = capsys.readouterr().out
    assert "\na.py  ->  0 functions\n" in out and "\n  a.py\n    x\n\nTotal uncalled: 1\n\n" in out


@pytest.mark.parametrize("broken,error", [
    ({"call_tree": [(0, "f")]}, ValueError),
    ({"call_tree": [5]}, TypeError),
])
def test_malformed_record_stops_the_report_after_what_was_printed(capsys, broken, error):
    record = empty_record()
    record["entry_trees"] = [{"script": ROOT / "a.py", "reason": GUARD, **broken}]
    with pytest.raises(error):
        launchscan.print_report(record)
    assert capsys.readouterr().out.endswith("=== Functions Called Per Entry Script (full call tree) ===\n")
    with pytest.raises(error):
        launchscan.to_json(record)
    with pytest.raises(KeyError):
        launchscan.to_json({"repo_path": ROOT, "entry_trees": [{"script": ROOT / "a.py", "reason": GUARD}]})


def test_save_json_into_a_missing_folder(tmp_path, capsys):
    with pytest.raises(FileNotFoundError):
        launchscan.save_json(empty_record(), tmp_path / "missing" / "out.json")
    assert capsys.readouterr().out == ""
    assert not (tmp_path / "missing").exists()

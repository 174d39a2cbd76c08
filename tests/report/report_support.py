"""Results folders for the report tests: documents as the run writes them."""

import json
from pathlib import Path


def write_json(path, doc):
    """A document as JSON, or text / bytes as they are."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(doc, bytes):
        path.write_bytes(doc)
    else:
        path.write_text(doc if isinstance(doc, str) else json.dumps(doc, ensure_ascii=False), encoding="utf-8")
    return path


def make_results(root, *, io=None, groups=None, run_summary=None, launchscan=None, name="results_20260420_221800"):
    """A results folder root/output/<name>, with the testability summary at
    root/repo_metadata/launchscan.json (its default place: beside the folder
    that holds the results folder)."""
    results = Path(root) / "output" / name
    results.mkdir(parents=True, exist_ok=True)
    if io is not None:
        write_json(results / "collect_run" / "io_results" / "results.json", io)
    for group, doc in (groups or {}).items():
        write_json(results / group / "validation_results.json", doc)
    if run_summary is not None:
        write_json(results / "run_summary.json", run_summary)
    if launchscan is not None:
        write_json(Path(root) / "repo_metadata" / "launchscan.json", launchscan)
    return results


def case(inputs, outputs, ms=None, script=None):
    c = {"Input": inputs, "Output": outputs}
    if ms is not None:
        c["function_execution_time_ms"] = ms
    if script is not None:
        c["entry_script"] = script
    return c


def attempt(condition, code, *, explanation=None, timings=None, avg=None, loc=None):
    a = {"code": code, "condition": condition}
    if loc is not None:
        a["loc_no_comments"] = loc
    if explanation is not None:
        a["explanation"] = explanation
    if timings is not None:
        a["timings"] = timings
    if avg is not None:
        a["avg_execution_time_ms"] = avg
    return a


def record(original_code, attempts, original_avg=None):
    r = {"original_code": original_code, "original_outputs": {}, "attempts": attempts}
    if original_avg is not None:
        r["original_avg_ms_local"] = original_avg
    return r

"""validate_via_script on what a call changed of the list it was given, where the
list's text is longer than a recording keeps: the whole value decides, and a
recording made before whole values were kept (no "changed_digests") is still
compared by the texts it holds. Sandboxed children, loopback backend."""

import json
import tempfile

import pytest

from fakes.backend import FakeBackend, Reply
from testing.rerun_support import Workspace, record_baseline
from tools.testing import validate

FILL = """def fill(bucket, x):
    for _ in range(3):
        bucket.append(x)
    return len(bucket)
"""

RUN = """from app.fill import fill

if __name__ == "__main__":
    print(fill(list(range(1000)), 5), fill([], 6))
"""

GOOD = ["def fill(bucket, x):", "    bucket.extend([x] * 3); return len(bucket)"]
# Appends as many values, past what the recorded text of the long list shows.
OFF = ["def fill(bucket, x):", "    bucket.extend([x + (len(bucket) > 9)] * 3); return len(bucket)"]


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    fixture = tmp_path_factory.mktemp("fill_fixture")
    (fixture / "app").mkdir()
    (fixture / "app" / "__init__.py").write_text("")
    (fixture / "app" / "fill.py").write_text(FILL)
    (fixture / "run.py").write_text(RUN)
    return record_baseline(tmp_path_factory.mktemp("fill_source"), fixture=fixture, targets=["app.fill.fill"],
                           scripts=["run.py"])


@pytest.fixture(autouse=True)
def own_tempdir(tmp_path, monkeypatch):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))


@pytest.mark.parametrize("older, code, condition", [
    (False, GOOD, "accepted"),
    (False, OFF, "rejected"),
    (True, GOOD, "accepted"),
])
def test_a_list_changed_past_its_shown_text(recorded, tmp_path, older, code, condition):
    ws = Workspace(recorded, tmp_path)
    doc = json.loads(ws.baseline.read_text())
    cases = {k: c for k, c in doc["app.fill.fill"]["test"].items() if isinstance(c, dict)}
    assert [sorted(c["changed_args"]) for c in cases.values()] == [["bucket"], ["bucket"]]
    assert cases["1"]["changed_args"]["bucket"].endswith("...")
    if older:
        for c in cases.values():
            del c["changed_digests"]
        ws.baseline.write_text(json.dumps(doc, indent=2))
    ws.rewrite("fill", code, rel="app/fill.json")
    with FakeBackend(runner_id=7) as llm:
        llm.script_llm("llm/validate-explain", Reply.json({"lines": ["- Explained."]}))
        validate.validate_via_script(["app.fill.fill"], ws.new, ws.orig, ws.repo, ws.baseline, str(ws.io_file),
                                     failures_output_path=str(ws.results), proxyrelay_backend_url=llm.url,
                                     proxyrelay_runner_id=7, proxyrelay_token="tok", max_retries=0)
        explained = [r.json() for r in llm.llm_requests("llm/validate-explain")]
    [attempt] = ws.results_doc()["app.fill.fill"]["attempts"]
    assert attempt["condition"] == condition
    if condition == "rejected":
        [first] = [f for e in explained for f in e["fail_results"] if f["test_id"] == "1"]
        assert first["expected"] == first["actual"]
        assert first["reason"].startswith("the call left its argument bucket otherwise than the recorded call: "
                                          "both show [0, 1, 2, 3,")
        assert first["reason"].endswith("but their whole values differ beyond what that shows (what it was given, "
                                        "as it was when the call returned)")

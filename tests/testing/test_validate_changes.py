"""validate_via_script on lists longer than the text a recording keeps of them, one
a call changed of what it was given, one it returned: the whole value decides,
and a recording made before whole values were kept (no digests) is still
compared by the texts it holds. Sandboxed children, loopback backend."""

import json
import tempfile

import pytest

from fakes.backend import FakeBackend, Reply
from testing.rerun_support import Workspace, app_fixture, record_baseline
from tools.testing import validate

FILL = """def fill(bucket, x):
    for _ in range(3):
        bucket.append(x)
    return len(bucket)


def tail_of(n):
    out = list(range(n))
    out.append(n)
    return out
"""

RUN = """from app.fill import fill, tail_of

if __name__ == "__main__":
    print(fill(list(range(1000)), 5), fill([], 6), len(tail_of(1000)))
"""

GOOD = ["def fill(bucket, x):", "    bucket.extend([x] * 3); return len(bucket)"]
# Appends as many values, past what the recorded text of the long list shows.
OFF = ["def fill(bucket, x):", "    bucket.extend([x + (len(bucket) > 9)] * 3); return len(bucket)"]
TAIL_GOOD = ["def tail_of(n):", "    return [*range(n), n]"]
TAIL_OFF = ["def tail_of(n):", "    return [*range(n), n + 1]"]


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    fixture = app_fixture(tmp_path_factory.mktemp("fill_fixture"), "fill", FILL, {"run.py": RUN})
    return record_baseline(tmp_path_factory.mktemp("fill_source"), fixture=fixture,
                           targets=["app.fill.fill", "app.fill.tail_of"], scripts=["run.py"])


@pytest.fixture(autouse=True)
def own_tempdir(tmp_path, monkeypatch):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))


@pytest.mark.parametrize("fq, older, code, condition, reason", [
    ("app.fill.fill", False, GOOD, "accepted", None),
    ("app.fill.fill", False, OFF, "rejected",
     "the call left its argument bucket otherwise than the recorded call: both show [0, 1, 2, 3,"),
    ("app.fill.fill", True, GOOD, "accepted", None),
    ("app.fill.tail_of", False, TAIL_GOOD, "accepted", None),
    ("app.fill.tail_of", False, TAIL_OFF, "rejected",
     "the call returned the return value otherwise than the recorded call: both show [0, 1, 2, 3,"),
    ("app.fill.tail_of", True, TAIL_GOOD, "accepted", None),
])
def test_a_long_list_is_compared_whole(recorded, tmp_path, fq, older, code, condition, reason):
    ws = Workspace(recorded, tmp_path)
    doc = json.loads(ws.baseline.read_text())
    cases = {k: c for k, c in doc[fq]["test"].items() if isinstance(c, dict)}
    digests = "changed_digests" if fq == "app.fill.fill" else "output_digests"
    assert all(c[digests] for c in list(cases.values())[:1])
    if older:
        for c in cases.values():
            c.pop(digests, None)
        ws.baseline.write_text(json.dumps(doc, indent=2))
    ws.rewrite(code[0][4:code[0].index("(")], code, rel="app/fill.json")
    with FakeBackend(runner_id=7) as llm:
        llm.script_llm("llm/validate-explain", Reply.json({"lines": ["- Explained."]}))
        validate.validate_via_script([fq], ws.new, ws.orig, ws.repo, ws.baseline, str(ws.io_file),
                                     failures_output_path=str(ws.results), proxyrelay_backend_url=llm.url,
                                     proxyrelay_runner_id=7, proxyrelay_token="tok", max_retries=0)
        explained = [r.json() for r in llm.llm_requests("llm/validate-explain")]
    [attempt] = ws.results_doc()[fq]["attempts"]
    assert attempt["condition"] == condition
    if reason:
        [first] = [f for e in explained for f in e["fail_results"] if f["test_id"] == "1"]
        assert first["expected"] == first["actual"]
        assert first["reason"].startswith(reason)
        assert "but their whole values differ beyond what that shows" in first["reason"]

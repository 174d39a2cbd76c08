"""File names that are not UTF-8 in a customer's repository: an entry script
named with Latin-1 bytes and a folder whose name holds a byte no encoding
decodes. The job goes on and delivers them byte for byte; wherever the runner
writes such a name (its lines, run_summary.json, the report) it is escaped."""

import json
import os
import shutil
from pathlib import Path

import pytest

from fakes.pricing_llm import script_pricing_llm
from mainjob.job_support import PRICING, job_record, workers_setting
from sandbox_support import VIEW

ENTRY = os.fsdecode(b"r\xe9sum\xe9.py")
FOLDER = os.fsdecode(b"dir\xfe")
# A helper the entry script loads from the folder by its path.
HELPER = "def twice(x):\n    return x + x\n"
RESUME = """\
import os, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.fsdecode(b"dir\\xfe")))
from helper import twice
from shop.pricing import total

if __name__ == "__main__":
    print(total([1, 2, 3]), twice(2))
"""


def _repo(tmp_path):
    root = tmp_path / "samples" / "names"
    shutil.copytree(PRICING, root)
    (root / ENTRY).write_text(RESUME)
    (root / FOLDER).mkdir()
    (root / FOLDER / "helper.py").write_text(HELPER)
    return root


@pytest.mark.parametrize("view", ["own", "off"])
@pytest.mark.parametrize("workers", ["1", "2"])
def test_names_that_are_not_utf8_are_delivered_and_shown_escaped(run_jobs, tmp_path, workers, view):
    if view == "own" and VIEW != "own":
        pytest.skip(f"no read-only view here ({VIEW})")
    repo = _repo(tmp_path)
    env, wrap = workers_setting(workers, {"_VELMORA_MOUNT_VIEW": "off"} if view == "off" else {})
    run = run_jobs({"acme/names": repo}, [job_record("job-n", repo="acme/names", max_retries=0)], env=env,
                   wrap=wrap, script=script_pricing_llm)
    [result] = run.results
    assert result["status"] == "complete", result.get("error", "")[-3000:]
    verdicts = {fq: [a["condition"] for a in rec["attempts"]]
                for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    assert verdicts["shop.pricing.total"] == ["accepted"], verdicts
    [results_dir] = run.results_dirs("job-n")
    # Every document the job wrote is UTF-8 and reads back; the names come back as they were.
    summary = json.loads((results_dir / "run_summary.json").read_bytes().decode("utf-8"))
    for path in results_dir.rglob("*.json"):
        json.loads(path.read_bytes().decode("utf-8"))
    assert summary["succeeded_entry_scripts"] == ["main.py", ENTRY]
    # The helper's function, named after its folder, is no target: its name would carry the bytes.
    assert summary["dropped_targets"] == [{"name": FOLDER + ".helper.twice",
                                           "reason": "its name holds bytes that are not UTF-8"}]
    # The report made from the job's results: UTF-8 too, the script's name in its data as a JSON escape.
    from tools.report import summarypage

    page = summarypage.summarypage(results_dir, output_path=tmp_path / "report.html")
    assert "/job-n/repo/r\\udce9sum\\udce9.py" in Path(page).read_bytes().decode("utf-8")
    # Delivered byte for byte, the names too.
    rebuilt = next((run.workdir / "job-n" / "rebuilt").glob("results_*")) / "repo"
    assert (rebuilt / ENTRY).read_text() == RESUME
    assert (rebuilt / FOLDER / "helper.py").read_text() == HELPER
    assert "return sum(prices)" in (rebuilt / "shop" / "pricing.py").read_text()
    # The runner's lines hold no byte of a name that is not UTF-8: they are escaped.
    raw = (tmp_path / "agent.out").read_bytes()
    raw.decode("utf-8")
    assert b"/job-n/repo/r\\xe9sum\\xe9.py\n" in raw, raw.decode()[-3000:]  # its collection's line
    assert b"[pipeline] Target 'dir\\udcfe.helper.twice' dropped: its name holds bytes that are not UTF-8\n" in raw

"""What a job says of a target whose recorded cases its unchanged code does not reproduce
at all, and of a rewrite accepted with a part left out of the comparison: the first is
listed with the targets not attempted in run_summary.json, with the reason its line gives,
and the report page shows it there rather than as a card; the accepted attempt of the
second names the part left out, by its path, as its line does. Runner child, loopback
backend, local bare repository."""

import json

import pytest

from mainjob.job_support import delivered, job_record, sample_repo, workers_setting

CALC = '''import time


def once(x):
    y = x * 3
    return y


class Tally:
    def __init__(self):
        self.total = 0
        self.at = None

    def add(self, x):
        t = self.total + x
        self.total = t
        self.at = time.time()
        return t


def plain(a, b):
    s = a + b
    return s
'''

# once is called only while the collection records (its recorder's output file, among
# the arguments of the child's program, is named so): no re-run makes the call again.
MAIN = '''import os
import sys

from calc import Tally, once, plain


def collecting():
    f = sys._getframe()
    while f is not None:
        args = f.f_globals.get("d")
        if isinstance(args, dict) and isinstance(args.get("output_file"), str):
            return os.path.basename(args["output_file"]).startswith("_tmp_entry_")
        f = f.f_back
    return False


if __name__ == "__main__":
    if collecting():
        print(once(2))
    print(Tally().add(8), plain(2, 5))
'''

ANSWERS = {
    "def once(x):": ["def once(x):", "    return x * 3"],
    "def add(self, x):": ["def add(self, x):", "    self.total += x", "    self.at = time.time()",
                          "    return self.total"],
    "def plain(a, b):": ["def plain(a, b):", "    return a + b"],
}


@pytest.mark.parametrize("workers", ["1", "2"])
def test_targets_not_reproduced_are_listed_and_left_out_parts_named(run_jobs, tmp_path, workers):
    from tools.report import summarypage

    repo = sample_repo(tmp_path, "calc", {"calc.py": CALC, "main.py": MAIN})
    env, wrap = workers_setting(workers)

    def script(backend):
        backend.refactor_with(lambda lines: ANSWERS.get(lines[0].strip(), lines))
    run = run_jobs({"acme/calc": repo}, [job_record("job-u", repo="acme/calc", max_retries=0,
                                                    targets=["calc.once", "calc.Tally.add", "calc.plain"])],
                   script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    assert ("  ⚠️  None of the 1 recorded case(s) of calc.once is reproduced by the unchanged code — not rewritten"
            in run.stdout), run.stdout[-6000:]
    assert result["run_summary"]["targets_not_attempted"] == [
        {"function": "calc.once", "reason": "none of its 1 recorded case(s) is reproduced by the unchanged code"}]
    records = {fq: rec for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    assert records["calc.once"]["attempts"] == []
    assert records["calc.once"]["not_attempted"] == \
        "none of its 1 recorded case(s) is reproduced by the unchanged code"
    # The accepted rewrite of add says, as its line does, which part was left out.
    [attempt] = records["calc.Tally.add"]["attempts"]
    assert attempt["condition"] == "accepted", run.stdout[-6000:]
    [said] = attempt["left_out"]
    assert said.startswith("1 of 1 recorded case(s) reproduced by the unchanged code but for ") \
        and "self.at" in said, said
    assert f"  [original] {said} — that part left out of the comparison" in run.stdout
    assert f"- Left out of the comparison: {said}." in attempt["explanation"]
    assert "left_out" not in records["calc.plain"]["attempts"][-1]
    text, lines, results_dir = delivered(run, "job-u", "calc.py")
    assert text == CALC.replace("    s = a + b\n    return s\n", "    return a + b\n").replace(
        "        t = self.total + x\n        self.total = t\n        self.at = time.time()\n        return t\n",
        "        self.total += x\n        self.at = time.time()\n        return self.total\n")
    assert lines == ["8 7"]
    summary = json.loads((results_dir / "run_summary.json").read_text("utf-8"))
    assert summary["targets_not_attempted"] == result["run_summary"]["targets_not_attempted"]
    # The report page of the job's results holds it among the targets not attempted.
    page = summarypage.summarypage(results_dir).read_text("utf-8")
    data = json.loads(page.split('id="report-data">', 1)[1].split("</script>", 1)[0])
    assert data["run_summary"]["targets_not_attempted"] == summary["targets_not_attempted"]
    assert data["validation"]["calc.once"]["not_attempted"] == summary["targets_not_attempted"][0]["reason"]

"""A number written with an exponent varies as a whole: a time kept as its text
("1.52e-07") is left out with its exponent, so a faster rewrite that leaves a time of
another magnitude is accepted, and a wrong twin that changes the text around it is not.
A rewrite whose value differs beside a stretch left out gets one more run of the
unchanged code before it is refused, and a difference in what every run shares is refused
all the same. Runner child, loopback backend, local bare repository."""

import pytest

from fakes.backend import Reply
from mainjob.job_support import delivered, job_record, sample_repo, workers_setting

LIB = """import random


class Timer:
    def __init__(self):
        self.took = ''

    def lap(self, n):
        self.took = str((1 + random.random()) * 1e-07)
        return n


class Orders:
    def __init__(self):
        self.n = 0
        self.ref = ''

    def next_ref(self):
        self.n += 1
        self.ref = 'ord%d-x%06d' % (self.n, random.randrange(10 ** 6))
        return self.n
"""

MAIN = """from lib import Orders, Timer

if __name__ == "__main__":
    t = Timer()
    t.lap(1)
    print("timer", t.lap(2))
    o = Orders()
    o.next_ref()
    print("orders", o.next_ref())
"""

# Per def line: the first answer, then the answer to the feedback.
ANSWERS = {
    # A time of another magnitude (a faster body), then the same.
    "def lap(self, n):": (["def lap(self, n):", "    self.took = str((1 + random.random()) * 1e-08); return n"],
                          ["def lap(self, n):", "    self.took = str((1 + random.random()) * 1e-08); return n"]),
    # The prefix beside the random digits changed: wrong twice.
    "def next_ref(self):": (["def next_ref(self):", "    self.n += 1; self.ref = 'ORD%d-x%06d' % (self.n, "
                             "random.randrange(10 ** 6)); return self.n"],
                            ["def next_ref(self):", "    self.n += 1; self.ref = 'ord%d-y%06d' % (self.n, "
                             "random.randrange(10 ** 6)); return self.n"]),
}


def _script(backend):
    def answer(lines, which):
        key = lines[0].strip()
        return list(ANSWERS[key][which]) if key in ANSWERS else lines

    backend.refactor_with(lambda lines: answer(lines, 0))
    backend.add_route("POST", backend.runner_path("llm/validate-feedback"),
                      lambda rec: Reply.json({"lines": answer(rec.json()["code_lines"], 1)}), first=True)
    backend.add_route("POST", backend.runner_path("llm/validate-explain"),
                      lambda rec: Reply.json({"lines": ["- Explained."]}), first=True)


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_time_with_its_exponent_varies_whole(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "numbers", {"lib.py": LIB, "main.py": MAIN})
    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/numbers": repo}, [job_record("job-e", repo="acme/numbers", max_retries=1)],
                   script=_script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    conditions = {fq: [a["condition"] for a in rec["attempts"]]
                  for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    assert conditions.get("lib.Timer.lap") == ["accepted"], (conditions, run.stdout[-8000:])
    assert conditions.get("lib.Orders.next_ref") == ["rejected", "rejected"], (conditions, run.stdout[-8000:])
    out = run.stdout.splitlines()
    assert any("reproduced by the unchanged code but for self.took[0:" in line for line in out), run.stdout[-8000:]
    # The wrong twin differs beside the random digits: the unchanged code runs once more (once for the
    # function), and the twin is refused by what all its runs share.
    more = [line for line in out if "one more run of the unchanged code, to tell what its recorded values" in line]
    assert len(more) == 1, run.stdout[-8000:]
    fails = [line for line in out if line.startswith("❌ Fail: lib.Orders.next_ref")]
    assert fails and "the call left self.ref as 'ORD" in run.stdout, run.stdout[-8000:]
    text, printed, _ = delivered(run, "job-e", "lib.py")
    assert "1e-08" in text and "'ord%d-x%06d'" in text
    assert printed == ["timer 2", "orders 2"]

"""Recording a job's entry script changes nothing the program does: a cached
property whose code has a side effect runs only where the program reads it,
and an object whose finaliser closes its connection keeps it open as long as
the program does. Correct rewrites of such code are accepted, one that leaves
a cached value uncomputed included; a rewrite that keeps a stale cached value
where the original refreshed it is still refused.
Runner child, loopback backend, local bare repository."""

import pytest

from fakes.backend import Reply
from mainjob.job_support import delivered, job_record, sample_repo, workers_setting

LIB = """import functools


class Account:
    opened = []

    def __init__(self, n):
        self.n = n

    @functools.cached_property
    def code(self):
        Account.opened.append(self.n)
        return self.n + 100 * len(Account.opened)

    def label(self, tag):
        code = self.code
        text = tag + str(code)
        return text


class Conn:
    def __init__(self):
        self.open = True

    def close(self):
        self.open = False


class Client:
    def __init__(self):
        self.conn = Conn()

    @functools.cached_property
    def name(self):
        return "client"

    def hello(self):
        return "hello " + self.name

    def __del__(self):
        self.conn.close()


def ping(conn, n):
    alive = conn.open
    return alive, n


class Rect:
    def __init__(self, w, h):
        self.w, self.h = w, h

    @functools.cached_property
    def area(self):
        return self.w * self.h

    def resize(self, w):
        self.w = w
        self.__dict__.pop("area", None)
        self.area
        return w

    def grow(self):
        self.w += 1
        self.__dict__.pop("area", None)
        return self.area
"""

MAIN = """from lib import Account, Client, Rect, ping

if __name__ == "__main__":
    a = Account(2)
    print("codes", a.label("a"), Account(3).label("b"), a.label("c"), Account.opened)
    c = Client()
    print("ping", c.hello(), ping(c.conn, 1), ping(c.conn, 2))
    r = Rect(2, 5)
    print("resize", r.area, r.resize(4), r.area)
    print("grow", Rect(2, 5).grow())
"""

DELIVERED = ["codes a102 b203 c102 [2, 3]", "ping hello client (True, 1) (True, 2)", "resize 10 4 20", "grow 15"]

ANSWERS = {
    # Right: reads the cached property as the original does, in fewer lines.
    "def label(self, tag):": ["def label(self, tag):", "    return tag + str(self.code)"],
    # Right: the connection is open as long as its client lives, and recorded so; a copy
    # of the client made to settle its cached name would close it on dropping.
    "def ping(conn, n):": ["def ping(conn, n):", "    return conn.open, n"],
    # Wrong: keeps the area cached before the call, where the original refreshes it:
    # both leave a cached area, and the stale one differs.
    "def resize(self, w):": ["def resize(self, w):", "    self.w = w", "    return w"],
    # Right: computes the area where the original leaves it cached. The recording of the
    # unchanged code runs no property; the rewrite's re-run computes the one it left
    # unfilled in a copy of its process, and its value is the cached one.
    "def grow(self):": ["def grow(self):", '    self.w += 1; self.__dict__.pop("area", None)',
                        "    return self.w * self.h"],
}


def _script(backend):
    def answer(lines):
        key = lines[0].strip()
        return list(ANSWERS[key]) if key in ANSWERS else lines

    backend.refactor_with(answer)
    backend.add_route("POST", backend.runner_path("llm/validate-feedback"),
                      lambda rec: Reply.json({"lines": answer(rec.json()["code_lines"])}), first=True)


@pytest.mark.parametrize("workers", ["1", "2"])
def test_recording_leaves_the_program_alone_and_judges_cached_values(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "quiet", {"lib.py": LIB, "main.py": MAIN})
    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/quiet": repo}, [job_record("job-q", repo="acme/quiet", max_retries=1)],
                   script=_script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    conditions = {fq: [a["condition"] for a in rec["attempts"]]
                  for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    assert conditions.get("lib.Account.label") == ["accepted"], run.stdout[-6000:]
    assert conditions.get("lib.ping") == ["accepted"], run.stdout[-6000:]
    assert "accepted" not in conditions.get("lib.Rect.resize", []), run.stdout[-6000:]
    assert conditions.get("lib.Rect.grow") == ["accepted"], run.stdout[-6000:]
    text, lines, _ = delivered(run, "job-q", "lib.py")
    assert "        return tag + str(self.code)" in text and "    return conn.open, n" in text
    assert '        self.__dict__.pop("area", None)\n        self.area\n' in text
    assert "        return self.w * self.h\n" in text
    assert lines == DELIVERED

"""What a call does to what its caller handed it is part of what it does: the object
a method runs on, values passed through *args and **kwargs, lists whose text is
longer than a recording shows, a StringIO and a __slots__ object (whose texts show
only an address) are compared whole when a rewrite is re-run; a default the caller
never passed is not. Runner child, loopback backend, local bare repository."""


import pytest

from fakes.backend import Reply
from mainjob.job_support import delivered, job_record, sample_repo, workers_setting

LIB = """import io


class Bag:
    def __init__(self):
        self.items = []

    def add(self, v):
        self.items.append(v)
        return self


class Acc:
    def __init__(self):
        self.total = 0

    def bump(self, x):
        self.total += x
        return x * 2


class Pt:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x, self.y = x, y


def shift(p, dx):
    p.x += dx
    return p.x


def put_kw(x, **where):
    for v in where.values():
        v.append(x)
    return len(where)


def push_all(x, *bins):
    for b in bins:
        b.append(x)
    return len(bins)


def append_long(bucket, x):
    bucket.append(x)
    return len(bucket)


def emit(buf, rows):
    for r in rows:
        buf.write(r + ",")
    return len(rows)


def lookup(key, cache={}):
    if key not in cache:
        cache[key] = len(key) * 7
    return cache[key]
"""

MAIN = """import io
from lib import Acc, Bag, Pt, append_long, emit, lookup, push_all, put_kw, shift

if __name__ == "__main__":
    bag = Bag().add(1).add(2).add(3)
    print("bag", len(bag.items))
    acc = Acc()
    acc.bump(1), acc.bump(2), acc.bump(3)
    print("acc", acc.total)
    p = Pt(1, 2)
    print("shift", shift(p, 3), p.x)
    a, b = [], []
    print("kw", put_kw(7, a=a, b=b), a, b)
    print("star", push_all(8, a, b), a, b)
    long = list(range(1000))
    print("long", append_long(long, 5), long[-1])
    buf = io.StringIO()
    print("emit", emit(buf, ["r1", "r2"]), repr(buf.getvalue()))
    print("lookup", lookup("ab"), lookup("abc"), lookup("ab"))
"""

DELIVERED = ["bag 3", "acc 6", "shift 4 4", "kw 2 [7] [7]", "star 2 [7, 8] [7, 8]", "long 1001 5",
             "emit 2 'r1,r2,'", "lookup 14 21 14"]

# Per function (its def line): the first answer and the answer to the feedback on it.
ANSWERS = {
    "def add(self, v):": (["def add(self, v):", "    return self"],) * 2,
    "def bump(self, x):": (["def bump(self, x):", "    return x * 2"],
                           ["def bump(self, x):", "    self.total = self.total + x; return x + x"]),
    "def shift(p, dx):": (["def shift(p, dx):", "    return p.x + dx"],) * 2,
    "def put_kw(x, **where):": (["def put_kw(x, **where):", "    return len(where)"],) * 2,
    "def push_all(x, *bins):": (["def push_all(x, *bins):", "    return len(bins)"],) * 2,
    # Appends nothing; then appends past what the recorded text of the list shows.
    "def append_long(bucket, x):": (["def append_long(bucket, x):", "    return len(bucket) + 1"],
                                    ["def append_long(bucket, x):", "    bucket.append(x + 1); return len(bucket)"]),
    "def emit(buf, rows):": (["def emit(buf, rows):", "    return len(rows)"],) * 2,
    "def lookup(key, cache={}):": (["def lookup(key, cache={}):", "    return len(key) * 7"],) * 2,
}

# A retry that repeats the first answer is not tried again.
EXPECTED = {
    "lib.Bag.add": ["rejected"],
    "lib.Acc.bump": ["rejected", "accepted"],
    "lib.shift": ["rejected"],
    "lib.put_kw": ["rejected"],
    "lib.push_all": ["rejected"],
    "lib.append_long": ["rejected", "rejected"],
    "lib.emit": ["rejected"],
    "lib.lookup": ["accepted"],
}

# A part of the reason given for each rejected answer, attempt by attempt.
REASONS = {
    "def add(self, v):": ["the call left the object the method runs on (self) unchanged, the recorded call left "
                          "self.items as [1] (it was [])"],
    "def bump(self, x):": ["the call left the object the method runs on (self) unchanged, the recorded call left "
                           "self.total as 1"],
    "def shift(p, dx):": ["the call left its argument p unchanged, the recorded call left it as Pt(x=4, y=2)"],
    "def put_kw(x, **where):": ["the call left its argument where['a'] unchanged, the recorded call left it as "
                                "[7]; the call left its argument where['b'] unchanged"],
    "def push_all(x, *bins):": ["the call left its argument bins[0] unchanged, the recorded call left it as "
                                "[7, 8]"],
    "def append_long(bucket, x):": ["the call left its argument bucket unchanged, the recorded call left it as "
                                    "[0, 1, 2,",
                                    "the call left its argument bucket otherwise than the recorded call: both show "
                                    "[0, 1, 2,"],
    "def emit(buf, rows):": ["the call left its argument buf unchanged, the recorded call left it as "
                             "StringIO('r1,r2,')"],
}


def _key(lines):
    return lines[0].strip()


def _script(reasons):
    """The answers of ANSWERS; keeps in `reasons` (def line -> list) the reasons each
    rejected attempt was explained by."""
    def explain(rec):
        body = rec.json()
        got = {f.get("reason") for f in body["fail_results"]} - {None}
        if got:
            reasons.setdefault(_key(body["attempt_code"]), []).append(got)
        return Reply.json({"lines": ["- Explained."]})

    def answer(lines, which):
        return list(ANSWERS[_key(lines)][which]) if _key(lines) in ANSWERS else lines

    def script(backend):
        backend.refactor_with(lambda lines: answer(lines, 0))
        backend.add_route("POST", backend.runner_path("llm/validate-feedback"),
                          lambda rec: Reply.json({"lines": answer(rec.json()["code_lines"], 1)}), first=True)
        backend.add_route("POST", backend.runner_path("llm/validate-explain"), explain, first=True)
    return script


@pytest.mark.parametrize("workers", ["1", "default on one core", "2"])
def test_every_change_a_call_makes_to_what_it_was_given_is_compared(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "state", {"lib.py": LIB, "main.py": MAIN})
    env, wrap = workers_setting(workers)
    reasons = {}
    run = run_jobs({"acme/state": repo}, [job_record("job-s", repo="acme/state", max_retries=1)],
                   script=_script(reasons), env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    conditions = {fq: [a["condition"] for a in rec["attempts"]]
                  for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    assert {fq: conditions.get(fq) for fq in EXPECTED} == EXPECTED, (reasons, run.stdout[-6000:])
    # Each rejection names what the rewrite left otherwise, value by value.
    for key, parts in REASONS.items():
        assert len(reasons[key]) == len(parts), key
        for got, part in zip(reasons[key], parts):
            assert any(part in reason for reason in got), (key, got)
    text, lines, _ = delivered(run, "job-s", "lib.py")
    assert "    self.total = self.total + x; return x + x" in text and "    return len(key) * 7" in text
    assert "return self\n" in text and "        self.items.append(v)" in text
    assert lines == DELIVERED

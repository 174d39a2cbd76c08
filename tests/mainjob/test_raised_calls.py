"""A call that ends by an exception is recorded with what it raised (its type by qualified name,
its arguments' texts) and judged by it: another type (a base where the program raised its own
subclass), another message, a return where the original raised and a raise where it returned
are rejected with the reason both ways; a rewrite that raises the same, a random id in its
message included, is accepted, and an exception caught inside a call is not its outcome. The
scripts catch every exception, so what they print never tells the rewrites apart. Runner
child, loopback backend, local bare repository."""


import pytest

from fakes.backend import Reply
from mainjob.job_support import delivered, job_record, sample_repo, workers_setting

LIB = """import uuid


class Bad(ValueError):
    pass


def lookup(d, k):
    found = d[k]
    result = found
    return result


def need(have, want):
    if have < want:
        raise Bad('need %d, have %d' % (want, have))
    return have - want


def check(n):
    if n <= 0:
        raise ValueError('not positive: %d' % n)
    return n * 2


def parse(text):
    cleaned = text
    value = int(cleaned)
    return value


def fetch(store, key):
    if key not in store:
        raise KeyError('missing %s req=%s' % (key, uuid.uuid4().hex))
    return store[key]


def safe_sum(xs):
    total = 0
    for x in xs:
        try:
            total += need(x, 1)
        except ValueError:
            total -= 1
    return total
"""

MAIN = """from lib import check, fetch, lookup, need, parse, safe_sum

if __name__ == "__main__":
    for call, args in ((lookup, ({"a": 1}, "b")), (need, (2, 9)), (check, (-1,)), (parse, ("7",)),
                       (fetch, ({}, "x"))):
        try:
            call(*args)
        except Exception:
            pass
    print("lookup", lookup({"a": 1}, "a"), "need", need(5, 2), "check", check(3))
    print("fetch", fetch({"y": 2}, "y"), "safe", safe_sum([0, 3, 5]))
"""

DELIVERED = ["lookup 1 need 3 check 6", "fetch 2 safe 5"]

# Per function (its def line): the answers in turn, each shorter than the original.
ANSWERS = {
    "def lookup(d, k):": ["    if k not in d: raise ValueError(k)\n    return d[k]", "    return d[k]"],
    "def need(have, want):": ["    if have < want: raise ValueError('need %d, have %d' % (want, have))\n"
                              "    return have - want",
                              "    if have < want: raise Bad('need more')\n    return have - want"],
    "def check(n):": ["    return n * 2",
                      "    if n > 0: return n + n\n    raise ValueError('not positive: %d' % n)"],
    "def parse(text):": ["    raise ValueError(text)", "    return int(text)"],
    "def fetch(store, key):": ["    if key in store: return store[key]\n"
                               "    raise KeyError('missing %s req=%s' % (key, uuid.uuid4().hex))"],
    "def safe_sum(xs):": ["    total = 0\n    for x in xs:\n        try: total = total + need(x, 1)\n"
                          "        except ValueError: total = total - 1\n    return total"],
}

EXPECTED = {
    "lib.lookup": ["rejected", "accepted"],
    "lib.need": ["rejected", "rejected"],
    "lib.check": ["rejected", "accepted"],
    "lib.parse": ["rejected", "accepted"],
    "lib.fetch": ["accepted"],
    "lib.safe_sum": ["accepted"],
}

# What each rejection says, both ways.
REASONS = [
    "the call raised ValueError('b'), the recorded call KeyError('b')",
    "the call raised ValueError('need 9, have 2'), the recorded call lib.Bad('need 9, have 2')",
    "the call raised lib.Bad('need more'), the recorded call lib.Bad('need 9, have 2')",
    "the call returned -2, the recorded call raised ValueError('not positive: -1')",
    "the call raised ValueError('7'), the recorded call returned 7",
]


def _key(lines):
    return lines[0].strip()


def _script(reasons):
    def explain(rec):
        body = rec.json()
        reasons.extend(f.get("reason") for f in body["fail_results"] if f.get("reason"))
        return Reply.json({"lines": ["- Explained."]})

    def answer(lines, which):
        given = ANSWERS.get(_key(lines))
        if not given:
            return lines
        return [lines[0]] + given[min(which, len(given) - 1)].split("\n")

    def script(backend):
        backend.refactor_with(lambda lines: answer(lines, 0))
        backend.add_route("POST", backend.runner_path("llm/validate-feedback"),
                          lambda rec: Reply.json({"lines": answer(rec.json()["code_lines"], 1)}), first=True)
        backend.add_route("POST", backend.runner_path("llm/validate-explain"), explain, first=True)
    return script


@pytest.mark.parametrize("workers", ["1", "2"])
def test_what_a_call_raised_is_compared(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "raised", {"lib.py": LIB, "main.py": MAIN})
    env, wrap = workers_setting(workers)
    reasons = []
    run = run_jobs({"acme/raised": repo}, [job_record("job-r", repo="acme/raised", max_retries=1)],
                   script=_script(reasons), env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    conditions = {fq: [a["condition"] for a in rec["attempts"]]
                  for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    assert {fq: conditions.get(fq) for fq in EXPECTED} == EXPECTED, (reasons, run.stdout[-8000:])
    fails = [line for line in run.stdout.splitlines() if line.startswith("❌ Fail: ")]
    for reason in REASONS:
        assert any(reason in r for r in reasons) or any(reason in f for f in fails), (reason, reasons, fails)
    # The random id in the message is left out by itself, the rest of it compared.
    lines = [line for line in run.stdout.splitlines() if "reproduced by the unchanged code but for" in line]
    assert any("the raised KeyError's args[0][" in line for line in lines), lines
    text, printed, _ = delivered(run, "job-r", "lib.py")
    assert "    return d[k]\n" in text and "    if key in store: return store[key]" in text
    assert printed == DELIVERED

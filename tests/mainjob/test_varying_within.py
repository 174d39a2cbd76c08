"""What two runs of the unchanged code leave otherwise inside a value is left out stretch by
stretch and part by part, and nothing more: each stretch of a text in which the runs differ
(a random token, a time, a random number at its end) by itself, the text between and around
them compared; a datetime inside a dict or a list of tuples, a random id in a dataclass's
field, a dict's key order. Wrong twins of each are rejected, their reasons naming what differs;
reasons about a returned tuple and a generator read as the others do. Runner child, loopback
backend, local bare repository."""


import pytest

from fakes.backend import Reply
from mainjob.job_support import delivered, job_record, sample_repo, workers_setting

LIB = """import datetime
import random
import secrets
import time
import uuid
from dataclasses import dataclass


class Journal:
    def __init__(self):
        self.lines = []

    def note(self, user, n):
        self.lines.append('req=%s user=%s added %d at=%s' % (secrets.token_hex(4), user, n, time.time()))
        return len(self.lines)


def book(lines, total):
    lines.append('id=%d total=%d ok at=%s' % (random.randint(1, 10 ** 6), total, time.time()))
    return len(lines)


class Log:
    last = ''

    def write(self, user):
        Log.last = 'req=%s user=%s at=%s' % (secrets.token_hex(4), user, time.time())
        return user


class Score:
    def __init__(self):
        self.label = ''
        self.token = ''

    def rate(self, n):
        self.label = 'score %d ' % n + str(random.random())
        return n

    def issue(self):
        self.token = 'tok' + secrets.token_hex(4)
        return len(self.token)


class Orders:
    def __init__(self):
        self.n = 0
        self.ref = ''

    def next_ref(self):
        self.n += 1
        self.ref = 'ord%d%06d' % (self.n, random.randrange(10 ** 6))
        return self.n


def stamp(rec):
    rec['at'] = datetime.datetime.now()
    rec['n'] = rec.get('n', 0) + 1
    return rec['n']


def log_event(events, name):
    events.append((name, datetime.datetime.now()))
    return len(events)


@dataclass
class Order:
    id: str
    qty: int


class Shop:
    def __init__(self):
        self.last = None
        self.count = 0

    def place(self, qty):
        self.last = Order(uuid.uuid4().hex, qty)
        self.count += 1
        return self.count


class Tally:
    def __init__(self):
        self.counts = {}

    def count(self, words):
        for w in random.sample(words, len(words)):
            self.counts[w] = words.count(w)
        return len(self.counts)


def pair(name):
    other = 'Bob'
    return (name, other)


def doubled(xs):
    for x in xs:
        if x > 10:
            yield (x, x * 2)
"""

MAIN = """from lib import Journal, Log, Orders, Score, Shop, Tally, book, doubled, log_event, pair, stamp

# What it prints, none of the wrong answers changes: they differ only in what the calls leave behind.
if __name__ == "__main__":
    j = Journal()
    j.note("bob", 3)
    print("journal", j.note("ann", 4), len(j.lines))
    lines = []
    book(lines, 7)
    print("book", book(lines, 9), len(lines))
    print("log", Log().write("bob"))
    s = Score()
    print("score", s.rate(1), s.rate(2), s.label.split()[:2], s.issue())
    o = Orders()
    o.next_ref()
    print("orders", o.next_ref())
    rec = {}
    stamp(rec)
    print("stamp", stamp(rec), sorted(rec))
    events = []
    log_event(events, "start")
    print("events", log_event(events, "stop"))
    shop = Shop()
    shop.place(3)
    print("shop", shop.place(5), len(shop.last.id))
    # Eight words: two runs of the unchanged code count them in one order by chance once in 40320.
    t = Tally()
    print("tally", t.count(["a", "b", "c", "d", "e", "f", "g", "h", "a", "c"]), sorted(t.counts))
    pair("Alice")
    list(doubled([1, 2, 3])), list(doubled([5, 50]))
"""

DELIVERED = ["journal 2 2", "book 2 2", "log bob", "score 1 2 ['score', '2'] 11", "orders 2", "stamp 2 ['at', 'n']",
             "events 2", "shop 2 32", "tally 8 ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h']"]

# Per function (its def line): a wrong answer that differs only inside the value holding what varies, then
# the original (right).
RIGHT = {
    "def note(self, user, n):": "    self.lines.append('req=%s user=%s added %d at=%s' % (secrets.token_hex(4), user, n, "
                                "time.time())); return len(self.lines)",
    "def book(lines, total):": "    lines.append('id=%d total=%d ok at=%s' % (random.randint(1, 10 ** 6), total, "
                               "time.time())); return len(lines)",
    "def write(self, user):": "    Log.last = 'req=%s user=%s at=%s' % (secrets.token_hex(4), user, time.time()); "
                              "return user",
    "def rate(self, n):": "    self.label = 'score %d ' % n + str(random.random()); return n",
    "def issue(self):": "    self.token = 'tok' + secrets.token_hex(4); return len(self.token)",
    "def stamp(rec):": "    rec['at'] = datetime.datetime.now(); rec['n'] = rec.get('n', 0) + 1; return rec['n']",
    "def log_event(events, name):": "    events.append((name, datetime.datetime.now())); return len(events)",
    "def place(self, qty):": "    self.last = Order(uuid.uuid4().hex, qty); self.count += 1; return self.count",
    "def count(self, words):": "    self.counts.update((w, words.count(w)) for w in random.sample(words, len(words))); "
                               "return len(self.counts)",
}
WRONG = {
    "def note(self, user, n):": "    self.lines.append('req=%s user=%s added %d at=%s' % (secrets.token_hex(4), "
                                "user.upper(), n, time.time())); return len(self.lines)",
    "def book(lines, total):": "    lines.append('id=%d total=%d ok at=%s' % (random.randint(1, 10 ** 6), total % 4, "
                               "time.time())); return len(lines)",
    "def write(self, user):": "    Log.last = 'req=%s user=%s at=%s' % (secrets.token_hex(4), user.upper(), "
                              "time.time()); return user",
    "def rate(self, n):": "    self.label = 'score %d ' % n + str(random.random()) + ' (draft)'; return n",
    "def issue(self):": "    self.token = 'TOK' + secrets.token_hex(4); return len(self.token)",
    "def stamp(rec):": "    rec['at'] = datetime.datetime.now(); rec['n'] = rec.get('n', 0) + 2; return rec.get('n') - 1",
    "def log_event(events, name):": "    events.append((name.upper(), datetime.datetime.now())); return len(events)",
    "def place(self, qty):": "    self.last = Order(uuid.uuid4().hex, qty + 1); self.count += 1; return self.count",
    "def count(self, words):": "    self.counts.update((w, words.count(w) + 1) for w in random.sample(words, "
                               "len(words))); return len(self.counts)",
}
# Wrong twice: a wrong answer, then another.
ALWAYS_WRONG = {
    "def next_ref(self):": ["    self.n += 1; self.ref = 'ord%d%06d' % (self.n + 5, random.randrange(10 ** 6)); "
                            "return self.n"] * 2,
    "def pair(name):": ["    return 42", "    return (name,)"],
    "def doubled(xs):": ["    yield from ((x, x * 2) for x in xs if x > 2)"] * 2,
}

# What each line names as left out.
LEFT_OUT = {
    "lib.Journal.note": ["self.lines[0][4:12]", "self.lines[0][33:"],
    "lib.book": ["lines[0][3:"],
    "lib.Log.write": ["self.last[4:12]"],
    "lib.Score.rate": ["self.label[8:"],
    "lib.Score.issue": ["self.token[3:11]"],
    "lib.stamp": ["rec['at']"],
    "lib.log_event": ["events[0][1]"],
    "lib.Shop.place": ["self.last.id[0:32]"],
    "lib.Tally.count": ["self.counts's key order"],
}
# What each wrong answer's reason names and shows.
REASONS = {
    "def note(self, user, n):": "user=BOB added 3 at=",
    "def book(lines, total):": "total=3 ok at=",
    "def write(self, user):": "user=BOB at=",
    "def rate(self, n):": " (draft)', the recorded call as 'score ",
    "def issue(self):": "the call left self.token as 'TOK",
    "def next_ref(self):": "the call left self.ref as 'ord6",
    "def stamp(rec):": "the call left rec['n'] as 2, the recorded call as 1",
    "def log_event(events, name):": "the call left events[0][0] as 'START', the recorded call as 'start'",
    "def place(self, qty):": "the call left self.last.qty as 4, the recorded call as 3",
    "def count(self, words):": "the call left self.counts['",
    "def pair(name):": "the call gave the return value 42, the recorded call the tuple ('Alice', 'Bob')",
    "def doubled(xs):": "the call gave the tuple (3, 6), the recorded call the return value None",
}


def _key(lines):
    return lines[0].strip()


def _script(reasons, answers):
    """`answers` (def line -> (first answer, answer to the feedback)); keeps in `reasons`
    (def line -> list) the reasons each rejected attempt was explained by."""
    def explain(rec):
        body = rec.json()
        got = {f.get("reason") for f in body["fail_results"]} - {None}
        if got:
            reasons.setdefault(_key(body["attempt_code"]), []).append(got)
        return Reply.json({"lines": ["- Explained."]})

    def answer(lines, which):
        return list(answers[_key(lines)][which]) if _key(lines) in answers else lines

    def script(backend):
        backend.refactor_with(lambda lines: answer(lines, 0))
        backend.add_route("POST", backend.runner_path("llm/validate-feedback"),
                          lambda rec: Reply.json({"lines": answer(rec.json()["code_lines"], 1)}), first=True)
        backend.add_route("POST", backend.runner_path("llm/validate-explain"), explain, first=True)
    return script


@pytest.mark.parametrize("workers", ["1", "2"])
def test_what_varies_inside_a_value_is_left_out_by_itself(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "within", {"lib.py": LIB, "main.py": MAIN})
    env, wrap = workers_setting(workers)
    reasons = {}
    answers = {k: ([k, WRONG[k]], [k, RIGHT[k]]) for k in RIGHT}
    answers.update({k: tuple([k, a] for a in v) for k, v in ALWAYS_WRONG.items()})
    run = run_jobs({"acme/within": repo}, [job_record("job-w", repo="acme/within", max_retries=1)],
                   script=_script(reasons, answers), env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    conditions = {fq: [a["condition"] for a in rec["attempts"]]
                  for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    # Each wrong twin rejected, each right answer accepted; the always wrong ones never accepted.
    assert {fq: conditions.get(fq) for fq in LEFT_OUT} == {fq: ["rejected", "accepted"] for fq in LEFT_OUT}, \
        (reasons, run.stdout[-8000:])
    for fq in ("lib.Orders.next_ref", "lib.pair", "lib.doubled"):
        assert conditions.get(fq) and set(conditions[fq]) == {"rejected"}, (fq, conditions)
    lines = [line for line in run.stdout.splitlines() if "reproduced by the unchanged code but for" in line]
    for fq, parts in LEFT_OUT.items():
        for part in parts:
            assert any(part in line for line in lines), (fq, part, lines)
    fails = [line for line in run.stdout.splitlines() if line.startswith("❌ Fail: ")]
    for key, reason in REASONS.items():
        got = reasons.get(key, [])
        assert any(reason in r for r in set().union(*got)) or any(reason in f for f in fails), (key, reasons, fails)
    # The reasons about what was returned read as the others do.
    assert not any("gave no the" in f or "recorded call none" in f for f in fails), fails
    text, printed, _ = delivered(run, "job-w", "lib.py")
    assert RIGHT["def note(self, user, n):"] in text and RIGHT["def place(self, qty):"] in text
    assert printed == DELIVERED

"""What a call changed is compared by what a caller can see of it, where no script prints
it: an OrderedDict by its own order (move_to_end), a function cache by how much it holds
(an lru_cache method of the class, a functools.cache held in an attribute), a logger by
its own filters, a weak dictionary by what its references point to, a function by its
attributes. Each wrong rewrite is refused and its correct twin accepted. Runner child,
loopback backend, local bare repository."""

import pytest

from fakes.backend import Reply
from mainjob.job_support import delivered, job_record, sample_repo, workers_setting

LIB = """import functools
import logging
import weakref


def touch(od, k):
    od.move_to_end(k)
    return k


def renew(od, k):
    od.move_to_end(k)
    return k


class Shape:
    def __init__(self, w):
        self.w = w

    @functools.lru_cache(maxsize=None)
    def area(self):
        return self.w * self.w

    def resize(self, w):
        self.w = w
        type(self).area.cache_clear()
        return w

    def rescale(self, w):
        self.w = w
        type(self).area.cache_clear()
        return w


class Meter:
    def __init__(self, k):
        self.k = k
        self.price = functools.cache(self._price)

    def _price(self, x):
        return x * self.k

    def set_k(self, k):
        self.k = k
        self.price.cache_clear()
        return k

    def put_k(self, k):
        self.k = k
        self.price.cache_clear()
        return k


class Redact(logging.Filter):
    def filter(self, record):
        return "secret" not in str(record.msg)


class Svc:
    def __init__(self, name):
        self.log = logging.getLogger(name)

    def setup(self):
        self.log.addFilter(Redact())
        return True

    def prepare(self):
        self.log.addFilter(Redact())
        return True


class Box:
    def __init__(self, v):
        self.v = v


ZERO = Box(0)


class Reg:
    def __init__(self):
        self.items = weakref.WeakValueDictionary()

    def register(self, key, obj):
        self.items[key] = obj
        return key

    def add(self, key, obj):
        self.items[key] = obj
        return key


def route(fn, name):
    fn.route = name
    return name


def mount(fn, name):
    fn.route = name
    return name
"""

MAIN = """import collections

from lib import Box, Meter, Reg, Shape, Svc, mount, renew, route, touch

if __name__ == "__main__":
    od = collections.OrderedDict(a=1, b=2, c=3)
    touch(od, "a")
    od = collections.OrderedDict(a=1, b=2, c=3)
    renew(od, "b")
    s = Shape(2)
    s.area()
    s.resize(3)
    s = Shape(4)
    s.area()
    s.rescale(5)
    m = Meter(2)
    m.price(5)
    m.set_k(3)
    m = Meter(4)
    m.price(5)
    m.put_k(6)
    Svc("one").setup()
    Svc("two").prepare()
    keep = [Box(1), Box(2)]
    Reg().register("a", keep[0])
    Reg().add("b", keep[1])

    def home():
        return "home"

    route(home, "home")
    mount(home, "main")
    print("done")
"""

# Per function (its def line): the answer, given again to the feedback on it.
ANSWERS = {
    "def touch(od, k):": ["def touch(od, k):", "    od[k] = od[k]; return k"],
    "def renew(od, k):": ["def renew(od, k):", "    od[k] = od.pop(k); return k"],
    "def resize(self, w):": ["def resize(self, w):", "    self.w = w", "    return w"],
    "def rescale(self, w):": ["def rescale(self, w):", "    self.w = w; Shape.area.cache_clear()", "    return w"],
    "def set_k(self, k):": ["def set_k(self, k):", "    self.k = k", "    return k"],
    "def put_k(self, k):": ["def put_k(self, k):", "    self.price.cache_clear(); self.k = k", "    return k"],
    "def setup(self):": ["def setup(self):", "    return True"],
    "def prepare(self):": ["def prepare(self):", "    self.log.filters.append(Redact()); return True"],
    "def register(self, key, obj):": ["def register(self, key, obj):", "    self.items[key] = ZERO; return key"],
    "def add(self, key, obj):": ["def add(self, key, obj):", "    self.items.__setitem__(key, obj); return key"],
    "def route(fn, name):": ["def route(fn, name):", "    fn.route = name.upper(); return name"],
    "def mount(fn, name):": ["def mount(fn, name):", "    setattr(fn, 'route', name); return name"],
}

# Each wrong rewrite, with what its rejection names.
WRONG = {"lib.touch": "its argument od", "lib.Shape.resize": "self.area", "lib.Meter.set_k": "self.price",
         "lib.Svc.setup": "(self)", "lib.Reg.register": "self.items", "lib.route": "its argument fn"}
RIGHT = ["lib.renew", "lib.Shape.rescale", "lib.Meter.put_k", "lib.Svc.prepare", "lib.Reg.add", "lib.mount"]


def _script(backend):
    def answer(lines):
        key = lines[0].strip()
        return list(ANSWERS[key]) if key in ANSWERS else lines

    backend.refactor_with(answer)
    backend.add_route("POST", backend.runner_path("llm/validate-feedback"),
                      lambda rec: Reply.json({"lines": answer(rec.json()["code_lines"])}), first=True)


@pytest.mark.parametrize("workers", ["1", "2"])
def test_state_no_script_prints_is_compared_by_what_a_caller_sees(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "unprinted", {"lib.py": LIB, "main.py": MAIN})
    env, wrap = workers_setting(workers)
    run = run_jobs({"acme/unprinted": repo}, [job_record("job-u", repo="acme/unprinted", max_retries=1)],
                   script=_script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    conditions = {fq: [a["condition"] for a in rec["attempts"]]
                  for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    for fq in RIGHT:
        assert conditions.get(fq) == ["accepted"], (fq, run.stdout[-6000:])
    reasons = {fq: [f["reason"] for a in rec["attempts"] for f in a.get("failures", [])]
               for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    for fq, path in WRONG.items():
        assert conditions.get(fq) and "accepted" not in conditions[fq], (fq, run.stdout[-6000:])
        assert any(path in reason for reason in reasons[fq]), (fq, reasons[fq])
    text, lines, _ = delivered(run, "job-u", "lib.py")
    assert "    od[k] = od.pop(k); return k" in text and "    od.move_to_end(k)" in text
    assert "        type(self).area.cache_clear()" in text and "    fn.route = name\n" in text
    assert lines == ["done"]

"""The state digest reads each kind as a caller sees it, without running the program's
code: an OrderedDict in its own order, a function cache by how much it holds, a logger by
its own filters and its handlers', a weak reference by what it points to, a function by
its attributes. For each kind, the state a call leaves is built three ways: as the
original leaves it, as a correct twin does (equal digest) and as a wrong rewrite does."""

import collections
import functools
import logging
import weakref

import pytest

from tools.testing.callrecorder import _state_digest


def _ordered(how):
    od = collections.OrderedDict(a=1, b=2, c=3)
    if how == "orig":
        od.move_to_end("a")
    elif how == "right":
        od["a"] = od.pop("a")
    else:
        od["a"] = od["a"]
    return od


class _Sub(collections.OrderedDict):
    pass


def _ordered_sub(how):
    od = _Sub(x=1, y=2)
    if how == "orig":
        od.move_to_end("y", last=False)
    elif how == "right":
        od.update(x=od.pop("x"))
    return od


def _lru_method(how):
    class Shape:
        def __init__(self, w):
            self.w = w

        @functools.lru_cache(maxsize=None)
        def area(self):
            return self.w * self.w

    s = Shape(2)
    s.area()
    s.w = 3
    if how == "orig":
        type(s).area.cache_clear()
    elif how == "right":
        Shape.area.cache_clear()
    return s


def _cache_attr(how):
    class Meter:
        def __init__(self):
            self.price = functools.cache(lambda x: x * 2)

    m = Meter()
    m.price(5)
    m.price(5)
    if how == "orig":
        m.price.cache_clear()
        m.price(6)
    elif how == "right":
        m.price.cache_clear()
        m.price(6)
        m.price(6)  # asked once more: a hit is not part of the state
    else:
        m.price(6)
    return m


class Redact(logging.Filter):
    def filter(self, record):
        return "secret" not in str(record.msg)


class Keep:
    def __init__(self, word):
        self.word = word

    def filter(self, record):
        return self.word not in str(record.msg)


def _fresh_logger(name):
    log = logging.getLogger(name)
    log.filters.clear()
    log.handlers.clear()
    return log


def _logger_filter(how):
    log = _fresh_logger("digest-kinds-filter")
    if how == "orig":
        log.addFilter(Redact())
    elif how == "right":
        log.filters.append(Redact())
    return log


def _filter_state(how):
    log = _fresh_logger("digest-kinds-handler")
    handler = logging.NullHandler()
    log.addHandler(handler)
    handler.addFilter(Keep("secret" if how != "wrong" else "token"))
    return log


class Box:
    def __init__(self, v):
        self.v = v


KEEP = [Box(1), Box(0)]


def _weak_values(how):
    d = weakref.WeakValueDictionary()
    if how == "orig":
        d["a"] = KEEP[0]
    elif how == "right":
        d.__setitem__("a", KEEP[0])
    else:
        d["a"] = KEEP[1]
    return d


def _weak_ref(how):
    return [weakref.ref(KEEP[1] if how == "wrong" else KEEP[0])]


def _fn_attr(how):
    def home():
        return "home"

    if how == "orig":
        home.route = "home"
    elif how == "right":
        setattr(home, "route", "home")
    else:
        home.route = "HOME"
    return home


@pytest.mark.parametrize("build", [_ordered, _ordered_sub, _lru_method, _cache_attr, _logger_filter, _filter_state,
                                   _weak_values, _weak_ref, _fn_attr])
def test_a_digest_tells_the_state_a_caller_sees(build):
    orig, right, wrong = (_state_digest(build(how)) for how in ("orig", "right", "wrong"))
    assert not orig.endswith("~")
    assert orig == right
    assert orig != wrong


def test_a_dead_reference_differs_from_a_live_one():
    box = Box(1)
    live = [weakref.ref(box)]
    before = _state_digest(live)
    del box
    assert _state_digest(live) != before


heard = []


class Loud:
    def __init__(self, v):
        self.v = v

    def __hash__(self):
        heard.append("__hash__")
        return hash(self.v)

    def __eq__(self, other):
        heard.append("__eq__")
        return isinstance(other, Loud) and other.v == self.v

    def __getattr__(self, name):
        heard.append("__getattr__ " + name)
        raise AttributeError(name)

    @property
    def size(self):
        heard.append("size")
        return self.v


def test_reading_these_kinds_runs_none_of_the_programs_code():
    keys = [Loud(i) for i in range(3)]
    od = collections.OrderedDict((k, k) for k in keys)
    od.move_to_end(keys[0])
    cached = functools.lru_cache(maxsize=4)(lambda x: x)
    cached(keys[1])
    ref = weakref.ref(keys[2])

    def fn():
        return None

    fn.owner = keys[2]
    log = logging.getLogger("digest-kinds-loud")
    log.addFilter(keys[1])
    heard.clear()
    for value in (od, cached, ref, fn, log):
        _state_digest(value)
    assert heard == []

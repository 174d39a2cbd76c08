"""How the script re-runs compare a recorded case with a re-run's case of it, on synthetic
cases: whole digests decide (a set's order, an address take no part), a digest cut short
("~") is settled by the texts only where they differ or show the whole value, a part the
unchanged code does not reproduce is left out alone, and a reason names the part that
differs and shows it there."""

import hashlib

import pytest

from tools.testing import validate


def D(seed, cut=False):
    """A digest as the recorder writes it: 32 hex digits, "~" after them when cut."""
    return hashlib.md5(seed.encode()).hexdigest() + ("~" if cut else "")


def W(seed):
    """The digest of a part whose text shows it whole, marked so."""
    return "=" + D(seed)


def case(ret="3", changed=None, digests=None, parts=None, out_digests=None, out_parts=None):
    c = {"Input": {}, "Output": {"return_0": ret}}
    if changed is not None:
        c["changed_args"] = changed
        if digests is not None:
            c["changed_digests"] = digests
        if parts is not None:
            c["changed_parts"] = parts
    if out_digests is not None:
        c["output_digests"] = out_digests
    if out_parts is not None:
        c["output_parts"] = out_parts
    return c


# A text cut as the recorder cuts one (2000 characters, then "...").
LONG = ("[" + ", ".join(str(i) for i in range(600)))[:2000] + "..."
BIG = "[" + ", ".join(str(i) for i in range(400)) + "]"
DICT = repr({"k%d" % i: i for i in range(151)})
BINS = repr([[0] * 250])


def snap(**attrs):
    return {"self_state": dict(attrs), "self_state_warnings": [], "constructor_args": {}}


@pytest.mark.parametrize("recorded, rerun, same, reason", [
    # A set in another order: the whole digests decide.
    (case(changed={"s": "{8, 0}"}, digests={"s": D("s")}),
     case(changed={"s": "{0, 8}"}, digests={"s": D("s")}), True, None),
    (case(changed={"s": "{8, 0}"}, digests={"s": D("s")}),
     case(changed={"s": "{0, 9}"}, digests={"s": D("t")}), False,
     "the call left its argument s as {0, 9}, the recorded call as {8, 0}"),
    (case(ret="{8, 0}", out_digests={"return_0": D("s")}), case(ret="{0, 8}", out_digests={"return_0": D("s")}),
     True, None),
    (case(ret="{8, 0}"), case(ret="{0, 8}", out_digests={"return_0": D("s")}), False,
     "the call gave the return value as {0, 8}, the recorded call as {8, 0}"),
    # A recording made before digests were kept: the texts decide.
    (case(changed={"s": "[1]"}), case(changed={"s": "[1]"}, digests={"s": D("a")}), True, None),
    (case(changed={"s": "[1]"}), case(changed={"s": "[2]"}, digests={"s": D("a")}), False,
     "the call left its argument s as [2], the recorded call as [1]"),
    # Cut digests: equal digests and equal texts that do not show the whole value settle nothing.
    (case(changed={"b": LONG}, digests={"b": D("b", True)}),
     case(changed={"b": LONG}, digests={"b": D("b", True)}), False,
     "the state the call left in its argument b was too large to compare"),
    (case(changed={"b": LONG}, digests={"b": D("b", True)}),
     case(changed={"b": LONG + " "}, digests={"b": D("b", True)}), False, "the call left its argument b as "),
    (case(changed={"b": "[[[[1]]]]"}, digests={"b": D("b", True)}),
     case(changed={"b": "[[[[1]]]]"}, digests={"b": D("b", True)}), True, None),
    (case(changed={"b": LONG}, digests={"b": D("b", True)}),
     case(changed={"b": LONG}, digests={"b": D("c", True)}), False,
     "the call left its argument b otherwise than the recorded call: both show [0, 1, 2,"),
    (case(changed={"self": snap(data=LONG, total="3")}, digests={"self": D("o", True)}),
     case(changed={"self": snap(data=LONG, total="3")}, digests={"self": D("o", True)}), False,
     "too large to compare"),
    (case(ret=LONG, out_digests={"return_0": D("r", True)}),
     case(ret=LONG, out_digests={"return_0": D("r", True)}), False,
     "the return value was too large to compare"),
    (case(ret=LONG, out_digests={"return_0": D("r")}), case(ret=LONG, out_digests={"return_0": D("r")}), True, None),
])
def test_whole_values_decide_and_a_cut_one_is_settled_only_by_what_its_text_shows(recorded, rerun, same, reason):
    got = validate._compare_cases(recorded, rerun)
    assert got["same"] is same, got
    if reason:
        assert reason in got["reason"], got["reason"]
    else:
        assert got["reason"] is None


CLOCK = case(changed={"self": snap(t="1.5", n="1")}, digests={"self": D("c1")},
             parts={"self": {"t": W("t1"), "n": W("n1"), "__class__": {}}})
UNCHANGED = case(changed={"self": snap(t="2.5", n="1")}, digests={"self": D("c2")},
                 parts={"self": {"t": W("t2"), "n": W("n1"), "__class__": {}}})


@pytest.mark.parametrize("rerun, same, left_out, reason", [
    # The right answer: only the time differs.
    (case(changed={"self": snap(t="3.5", n="1")}, digests={"self": D("c3")},
          parts={"self": {"t": W("t3"), "n": W("n1"), "__class__": {}}}), True, ["self.t"], None),
    # Another attribute differs.
    (case(changed={"self": snap(t="3.5", n="2")}, digests={"self": D("c3")},
          parts={"self": {"t": W("t3"), "n": W("n2"), "__class__": {}}}), False, ["self.t"],
     "the call left self.n as 2, the recorded call as 1"),
    # The time is no longer kept: the object has other attributes.
    (case(changed={"self": snap(n="1")}, digests={"self": D("c3")}, parts={"self": {"n": W("n1"), "__class__": {}}}),
     False, ["self.t"], "the call left no self.t, the recorded call left it as 1.5"),
    # A time of another type is no time.
    (case(changed={"self": snap(t="'3.5'", n="1")}, digests={"self": D("c3")},
          parts={"self": {"t": W("t4"), "n": W("n1"), "__class__": {}}}), False, ["self.t"],
     "the call left self.t as '3.5', the recorded call as 1.5"),
    # Nothing kept per attribute: the object cannot be compared without its time.
    (case(changed={"self": snap(t="3.5", n="1")}, digests={"self": D("c3")}), False, ["self.t"],
     "cannot be compared one by one"),
    # What the call returned is compared still.
    (case(ret="4", changed={"self": snap(t="3.5", n="1")}, digests={"self": D("c3")},
          parts={"self": {"t": W("t3"), "n": W("n1"), "__class__": {}}}), False, ["self.t"],
     "the call gave the return value as 4, the recorded call as 3"),
])
def test_a_part_the_unchanged_code_does_not_reproduce_is_left_out_alone(rerun, same, left_out, reason):
    got = validate._compare_cases(CLOCK, rerun, UNCHANGED)
    assert (got["same"], got["left_out"]) == (same, left_out), got
    if reason:
        assert reason in got["reason"], got["reason"]
        # The time left out is named only where it differs otherwise than in its value.
        assert ("self.t" in got["reason"]) is ("self.t" in reason), got["reason"]


def _without_parts(c):
    return {k: v for k, v in c.items() if k != "changed_parts"}


CUT = case(changed={"b": LONG}, digests={"b": D("b", True)})


@pytest.mark.parametrize("recorded, unchanged, left_out, same", [
    # A recording without the attributes' digests: nothing is left out, the case accepts nothing.
    (_without_parts(CLOCK), _without_parts(UNCHANGED), [], False),
    # What the call returned is not reproduced: the whole case.
    (CLOCK, dict(UNCHANGED, Output={"return_0": "9"}), "case", True),
    # Too large to compare is not left out: no rewrite is accepted on it.
    (CUT, CUT, [], False),
])
def test_what_is_left_out_of_a_case(recorded, unchanged, left_out, same):
    got = validate._compare_cases(recorded, recorded, unchanged)
    assert (got["left_out"], got["same"]) == (left_out, same), got


def obj(parts, **attrs):
    """A case whose call changed `self`, shown by its attributes' texts, with the parts' digests."""
    return case(changed={"self": snap(**attrs)}, digests={"self": D(repr(sorted(attrs.items())) + repr(parts))},
                parts={"self": dict(parts, __class__=parts.get("__class__", {}))})


ADDR = "<app.shapes.Box object at 0x7f8b12345678>"


@pytest.mark.parametrize("recorded, rerun, has, lacks", [
    # An object shown by its address alone: no clause of texts that differ only there.
    (case(ret=ADDR, out_digests={"return_0": D("x")}),
     case(ret=ADDR.replace("12345678", "9abcdef0"), out_digests={"return_0": D("y")}),
     "the call returned the return value otherwise than the recorded call: its text <app.shapes.Box object> shows "
     "no part",
     ["0x", "the call gave"]),
    # With its attributes' digests, the attribute that differs is named.
    (case(ret=ADDR, out_digests={"return_0": D("x")}, out_parts={"return_0": {"w": D("w1"), "h": D("h")}}),
     case(ret=ADDR, out_digests={"return_0": D("y")}, out_parts={"return_0": {"w": D("w2"), "h": D("h")}}),
     "the call returned the return value otherwise than the recorded call: its attribute w differs (its text "
     "<app.shapes.Box object> shows no part of its state)", ["0x", "the call gave", " h "]),
    # Where both recordings hold an attribute's short text beside its digest: the two values.
    (case(ret=ADDR, out_digests={"return_0": D("x")},
          out_parts={"return_0": {"items": [W("i1"), "[1, 2, 3]"], "label": [W("l"), "'bag'"], "__class__": {}}}),
     case(ret=ADDR, out_digests={"return_0": D("y")},
          out_parts={"return_0": {"items": [W("i2"), "[1, 2]"], "label": [W("l"), "'bag'"], "__class__": {}}}),
     "the call gave the return value's attribute items as [1, 2], the recorded call as [1, 2, 3]",
     ["0x", "label", "shows no part"]),
    # One side without the text: the attribute is named still.
    (case(ret=ADDR, out_digests={"return_0": D("x")}, out_parts={"return_0": {"items": W("i1"), "n": [W("n"), "1"]}}),
     case(ret=ADDR, out_digests={"return_0": D("y")}, out_parts={"return_0": {"items": [W("i2"), "[1]"],
                                                                              "n": [W("n"), "1"]}}),
     "its attribute items differs (its text <app.shapes.Box object> shows no part of its state)", ["0x", " n "]),
    # A long value differing at its end is shown around the difference.
    (case(ret=BIG), case(ret=BIG[:-4] + "400]"), "399]", ["[0, 1, 2"]),
    (case(changed={"b": BIG}, digests={"b": D("b")}), case(changed={"b": BIG[:-4] + "400]"}, digests={"b": D("c")}),
     "400] (from character 1826; first differing at index 399), the recorded call as ...", ["[0, 1, 2"]),
    (case(ret=DICT), case(ret=DICT.replace("'k120': 120", "'k120': -1")), "first differing at key 'k120'",
     ["{'k0'"]),
    # A changed value its text shows whole: the path to what differs, with both values.
    (case(changed={"bins": BINS}, digests={"bins": D("b")}, parts={"bins": "="}),
     case(changed={"bins": BINS.replace("0]", "1]")}, digests={"bins": D("c")}, parts={"bins": "="}),
     "the call left bins[0][249] as 1, the recorded call as 0", ["[[0, 0"]),
    (case(changed={"where": DICT}, digests={"where": D("w")}, parts={"where": "="}),
     case(changed={"where": DICT.replace("'k150': 150", "'k150': -1")}, digests={"where": D("v")},
          parts={"where": "="}), "the call left where['k150'] as -1, the recorded call as 150", ["{'k0'"]),
    # Past the recording's cut: how long each value is.
    (case(changed={"b": LONG}, digests={"b": D("b", True)}, parts={"b": "#600"}),
     case(changed={"b": LONG}, digests={"b": D("c", True)}, parts={"b": "#601"}),
     "(past the recording's cut at 2000 characters of its text: the call left b with 601 element(s) or character(s), "
     "the recorded call with 600)", []),
    # An object with no parts of its own (slots): the datum its class holds that differs, not the object's text.
    (dict(case(changed={"self": "Slot(v=1)"}, digests={"self": D("s1")}),
          changed_class={"self": {"items": [W("[1]"), "[1]"], "n": [W("0"), "0"]}}),
     dict(case(changed={"self": "Slot(v=1)"}, digests={"self": D("s2")}),
          changed_class={"self": {"items": [W("[2]"), "[2]"], "n": [W("0"), "0"]}}),
     "the call left self.items[0] as 2, the recorded call as 1", ["Slot(v=1)", "self.n"]),
    (dict(case(changed={"self": "Slot(v=1)"}, digests={"self": D("s1")}),
          changed_class={"self": {"items": [W("[1]"), "[1]"]}}), case(),
     "the call left the object the method runs on (self) unchanged, the recorded call left self.items as [1]",
     ["Slot(v=1)"]),
    # Its class's data the same: its text, as before.
    (dict(case(changed={"self": "Slot(v=1)"}, digests={"self": D("s1")}),
          changed_class={"self": {"items": [W("[1]"), "[1]"]}}),
     dict(case(changed={"self": "Slot(v=2)"}, digests={"self": D("s2")}),
          changed_class={"self": {"items": [W("[1]"), "[1]"]}}),
     "the call left the object the method runs on (self) as Slot(v=2), the recorded call as Slot(v=1)", ["items"]),
    # A call that leaves the object alone where the recorded call changed the data its class holds.
    (obj({"__class__": {"names": [W("n"), "['a']"]}}), case(),
     "the call left the object the method runs on (self) unchanged, the recorded call left self.names as ['a']",
     ["self_state"]),
])
def test_a_reason_names_and_shows_the_part_that_differs(recorded, rerun, has, lacks):
    got = validate._compare_cases(recorded, rerun)
    assert not got["same"]
    assert has in got["reason"], got["reason"]
    for text in lacks:
        assert text not in got["reason"], got["reason"]


def hist(*entries):
    text = repr(list(entries))
    return obj({"history": W(text), "balance": W("5")}, history=text, balance="5")


def token(t):
    return obj({"token": W(t), "n": W("1")}, token=repr(t), n="1")


def stamped(t, n):
    text = repr({"t": t, "n": n})
    return case(changed={"rec": text}, digests={"rec": D(text)}, parts={"rec": "="})


def registry(times, entries):
    return obj({"__class__": {"times": [W(repr(times)), repr(times)], "entries": [W(repr(entries)), repr(entries)]}})


def at(text, mark="!"):
    return obj({"at": mark + D(text), "n": W("1")}, at=text, n="1")


@pytest.mark.parametrize("recorded, unchanged, rerun, same, left_out, reason", [
    # An element of an element: the rest of the list, its length and the element's other values compared.
    (hist((1.5, "deposit", 5)), hist((2.5, "deposit", 5)), hist((3.5, "deposit", 5)), True, ["self.history[0][0]"],
     None),
    (hist((1.5, "deposit", 5)), hist((2.5, "deposit", 5)), hist((3.5, "withdraw", -5)), False, ["self.history[0][0]"],
     "the call left self.history[0][1] as 'withdraw', the recorded call as 'deposit'"),
    (hist((1.5, "deposit", 5)), hist((2.5, "deposit", 5)), hist(), False, ["self.history[0][0]"],
     "the call left self.history with 0 element(s), the recorded call with 1"),
    # What is left out keeps its type.
    (hist((1.5, "deposit", 5)), hist((2.5, "deposit", 5)), hist(("3.5", "deposit", 5)), False,
     ["self.history[0][0]"], "the call left self.history[0][0] as '3.5', the recorded call as 1.5"),
    # The runs differ in a length: the case is not reproduced.
    (hist((1.5, "deposit", 5)), hist((2.5, "deposit", 5), (2.6, "deposit", 5)), hist(), True, "case", None),
    # A text: the stretch in which the runs differ (a hex token, taking in the hex digits both share by chance).
    (token("1-0a1b2c3d"), token("1-0f8e7d6d"), token("1-55555555"), True, ["self.token[2:10]"], None),
    (token("1-0a1b2c3d"), token("1-0f8e7d6d"), token("55555555"), False, ["self.token[2:10]"],
     "the call left self.token as '55555555', the recorded call as '1-0a1b2c3d'"),
    (token("1-0a1b2c3d"), token("1-0f8e7d6d"), token("1-555555555"), False, ["self.token[2:10]"], None),
    # A key's value of a dict argument its text shows whole.
    (stamped(1.5, 2), stamped(2.5, 2), stamped(3.5, 2), True, ["rec['t']"], None),
    (stamped(1.5, 2), stamped(2.5, 2), stamped(3.5, 0), False, ["rec['t']"],
     "the call left rec['n'] as 0, the recorded call as 2"),
    # A datum the object's class holds, one name at a time.
    (registry([1.5], {"a": 0}), registry([2.5], {"a": 0}), registry([3.5], {"a": 0}), True, ["self.times[0]"], None),
    (registry([1.5], {"a": 0}), registry([2.5], {"a": 0}), registry([3.5], {}), False, ["self.times[0]"],
     "the call left no self.entries['a'], the recorded call left it as 0"),
    # A value with no parts (a datetime) is left out alone, but for its kind.
    (at("datetime.datetime(2024, 1, 1)"), at("datetime.datetime(2024, 1, 2)"), at("datetime.datetime(2024, 1, 3)"),
     True, ["self.at"], None),
    (at("datetime.datetime(2024, 1, 1)"), at("datetime.datetime(2024, 1, 2)"), at("'x'", "="), False, ["self.at"],
     None),
])
def test_only_the_smallest_part_the_unchanged_code_varies_in_is_left_out(recorded, unchanged, rerun, same, left_out,
                                                                         reason):
    got = validate._compare_cases(recorded, rerun, unchanged)
    assert (got["same"], got["left_out"]) == (same, left_out), got
    assert "unsettled" not in got
    if reason:
        assert reason in got["reason"], got["reason"]


@pytest.mark.parametrize("recorded, unchanged, unsettled", [
    # A set has no path to an element; an object whose text does not show it has no parts recorded.
    (case(changed={"s": "{1.5}"}, digests={"s": D("s1")}, parts={"s": "="}),
     case(changed={"s": "{2.5}"}, digests={"s": D("s2")}, parts={"s": "="}), ["s"]),
    (obj({"child": D("c1")}, child="<Node object at 0x1>"), obj({"child": D("c2")}, child="<Node object at 0x2>"),
     ["self.child"]),
])
def test_a_difference_that_cannot_be_taken_apart_leaves_nothing_out(recorded, unchanged, unsettled):
    got = validate._compare_cases(recorded, recorded, unchanged)
    assert (got["same"], got["left_out"], got.get("unsettled")) == (False, [], unsettled), got


# Members that share one hash value: a set of them costs the square of its length to build.
SAME_HASH = [str(k * (2 ** 61 - 1)) for k in range(1, 6000)]


def test_a_text_longer_than_the_recorder_writes_is_never_read_back():
    # The recorder cuts every text at 2000 characters: a longer one (written by the customer's own
    # process) is compared as a text, never built as a value, so the same set in another order
    # settles nothing.
    recorded, rerun = "{" + ", ".join(SAME_HASH) + "}", "{" + ", ".join(reversed(SAME_HASH)) + "}"
    got = validate._compare_cases(case(ret=recorded), case(ret=rerun))
    assert got["same"] is False and got["reason"].startswith("the call gave the return value as {1383")
    # Any other recorded text is read as a value up to 64 Ki characters, and stays a text beyond.
    within, beyond = "[" + ", ".join(["1"] * 21000) + "]", "[" + ", ".join(["1"] * 22000) + "]"
    assert len(within) <= 65536 < len(beyond)
    assert validate._parse_literal(within) == [1] * 21000
    assert validate._parse_literal(beyond) == beyond


def line(text):
    """A case whose call left the text (or bytes) `text` in its object's attribute `line`."""
    return obj({"line": W(repr(text)), "n": W("1")}, line=repr(text), n="1")


JOURNAL = ("req=9f3a2b1c user=bob added 3 at=1765766400.5678", "req=0b1c2d3e user=bob added 3 at=1765766400.1234")
BOOKED = ("id=176431 total=7 ok at=1765766400.19", "id=50256 total=7 ok at=1765766400.9")
SCORE = ("score 0.6906455641349711", "score 0.1587180228737315")


@pytest.mark.parametrize("recorded, unchanged, rerun, same, left_out", [
    # Two stretches that vary, each left out by itself: the text between them is compared.
    (*JOURNAL, "req=77777777 user=bob added 3 at=1765766461.25", True, ["self.line[4:12]", "self.line[33:48]"]),
    (*JOURNAL, "req=77777777 user=BOB added 3 at=1765766461.25", False, ["self.line[4:12]", "self.line[33:48]"]),
    (*BOOKED, "id=9 total=7 ok at=1765766403.5", True, ["self.line[3:9]", "self.line[24:37]"]),
    (*BOOKED, "id=9 total=3 ok at=1765766403.5", False, ["self.line[3:9]", "self.line[24:37]"]),
    # A number at the end: words appended after it differ, another length of it does not.
    (*SCORE, "score 0.33052431255 (draft)", False, ["self.line[6:24]"]),
    (*SCORE, "score 0.330524312555905", True, ["self.line[6:24]"]),
    # What both runs share beside a varying stretch is compared (a prefix, a counter), but for the hex
    # digits a hex token shares by chance.
    ("tokab12cd34", "tok9f8e7d6c", "TOK5c6cd2b7", False, ["self.line[3:11]"]),
    ("tokab12cd34", "toka9f8e7d6", "tok5c6cd2b7", True, ["self.line[3:11]"]),
    ("tokab12cd34", "toka9f8e7d6", "tok5c6cd2b", False, ["self.line[3:11]"]),
    ("tokab12cd34", "toka9f8e7d6", "tokzz6cd2b7", False, ["self.line[3:11]"]),
    ("ord2123456", "ord2987654", "ord7555555", False, ["self.line[4:10]"]),
    ("ord2123456", "ord2987654", "ord2555555", True, ["self.line[4:10]"]),
    (b"k=1a2b3c4d", b"k=9f8e7d6c", b"k=00ff00ff", True, ["self.line[2:10]"]),
    (b"k=1a2b3c4d", b"k=9f8e7d6c", b"K=00ff00ff", False, ["self.line[2:10]"]),
    # A uuid varies whole, a group of it that held digits only in both runs too.
    ("req=1b4e28ba-2041-11d2-883f-0016d3cca427 ok", "req=6fa459ea-3372-3ca4-894e-db77e160355e ok",
     "req=16fd2706-8baf-433b-82eb-8c7fada847da ok", True, ["self.line[4:40]"]),
    ("req=1b4e28ba-2041-11d2-883f-0016d3cca427 ok", "req=6fa459ea-3372-3ca4-894e-db77e160355e ok",
     "req=16fd2706-8baf-433b-82eb-8c7fada847da no", False, ["self.line[4:40]"]),
])
def test_each_stretch_of_a_text_that_varies_is_left_out_by_itself(recorded, unchanged, rerun, same, left_out):
    got = validate._compare_cases(line(recorded), line(rerun), line(unchanged))
    assert (got["same"], got["left_out"]) == (same, left_out), got
    if not same:
        assert "the call left self.line as " + repr(rerun) in got["reason"], got["reason"]


@pytest.mark.parametrize("recorded, unchanged, again, rerun, same, left_out", [
    # A number's exponent is part of it: a shorter time of another magnitude is the same kind of value.
    ("took 1.2345e-07 s", "took 9.87e-07 s", None, "took 3.1e-06 s", True, ["self.line[5:15]"]),
    ("took 1.2345e-07 s", "took 9.87e-07 s", None, "took 0.00012 s", True, ["self.line[5:15]"]),
    ("took 1.2345e-07 s", "took 9.87e-07 s", None, "took 3.1e-06 ms", False, ["self.line[5:15]"]),
    ("took 1.2345e-07 s", "took 9.87e-07 s", None, "took 3.1e-x6 s", False, ["self.line[5:15]"]),
    ("t=2E+08", "t=3E+08", None, "t=4E+09", True, ["self.line[2:7]"]),
    ("t=2E+08", "t=3E+08", None, "t=4E+09x", False, ["self.line[2:7]"]),
    # Digits two runs share by chance beside a varying stretch: another run widens the stretch by what
    # it varies in, and by nothing more.
    ("ord3-x123456", "ord3-x153456", None, "ord3-x555555", False, ["self.line[7:8]"]),
    ("ord3-x123456", "ord3-x153456", "ord3-x987651", "ord3-x555555", True, ["self.line[6:12]"]),
    ("ord3-x123456", "ord3-x153456", "ord3-x987651", "ord4-x555555", False, ["self.line[6:12]"]),
    ("ord3-x123456", "ord3-x153456", "ord3-x987651", "ord3-x5555555", False, ["self.line[6:12]"]),
    ("ord3-x123456", "ord3-x153456", "ord3-x123450", "ord3-x555555", False, ["self.line[7:8]", "self.line[11:12]"]),
    # Stretches the runs vary in apart stay apart; ones that meet become one.
    ("a1b2c3", "a9b2c3", "a1b2c7", "a5b2c8", True, ["self.line[1:2]", "self.line[5:6]"]),
    ("a1b2c3", "a9b2c3", "a1b2c7", "a5b3c8", False, ["self.line[1:2]", "self.line[5:6]"]),
])
def test_another_run_of_the_unchanged_code_widens_each_stretch(recorded, unchanged, again, rerun, same, left_out):
    got = validate._compare_cases(line(recorded), line(rerun), line(unchanged), None if again is None else line(again))
    assert (got["same"], got["left_out"]) == (same, left_out), got


@pytest.mark.parametrize("recorded, unchanged", [
    # Texts that differ in their structure (a space, a word more) do not line up: nothing is left out.
    ("state ok", "state not ok"),
    ("a b", "a  b"),
])
def test_texts_that_do_not_line_up_leave_nothing_out(recorded, unchanged):
    got = validate._compare_cases(line(recorded), line(recorded), line(unchanged))
    assert (got["same"], got["left_out"], got.get("unsettled")) == (False, [], ["self.line"]), got


def given(name, text):
    """A case whose call changed its argument `name`, whose text shows it whole."""
    return case(changed={name: text}, digests={name: D(text)}, parts={name: "="})


def held(name, text):
    """A case whose call left `text` in its object's attribute `name`, the text showing it whole."""
    return obj({name: W(text), "count": W("1")}, **{name: text, "count": "1"})


AT = "datetime.datetime(2026, 12, 15, 2, 15, %d, 5)"
STAMPED = ("{'at': %s, 'n': 1}" % (AT % 1), "{'at': %s, 'n': 1}" % (AT % 2))
EVENTS = ("[('start', %s), ('stop', %s)]" % (AT % 1, AT % 2), "[('start', %s), ('stop', %s)]" % (AT % 3, AT % 4))
ORDER = ("Order(id='3f2a9b1c', qty=3)", "Order(id='0b1c2d3e', qty=3)")
COUNTS = ("{'b': 1, 'a': 2}", "{'a': 2, 'b': 1}")


@pytest.mark.parametrize("shape, texts, rerun, same, left_out, reason", [
    # A datetime beside stable keys of a dict: the keys' values compared, the datetime's kind too.
    (given, STAMPED, "{'at': %s, 'n': 1}" % (AT % 9), True, ["rec['at']"], None),
    (given, STAMPED, "{'at': %s, 'n': 2}" % (AT % 9), False, ["rec['at']"],
     "the call left rec['n'] as 2, the recorded call as 1"),
    (given, STAMPED, "{'at': datetime.date(2026, 12, 15), 'n': 1}", False, ["rec['at']"],
     "the call left rec['at'] as datetime.date(2026, 12, 15), the recorded call as datetime.datetime("),
    # A list of (name, datetime) tuples.
    (given, EVENTS, "[('start', %s), ('stop', %s)]" % (AT % 7, AT % 8), True, ["rec[0][1]", "rec[1][1]"], None),
    (given, EVENTS, "[('START', %s), ('stop', %s)]" % (AT % 7, AT % 8), False, ["rec[0][1]", "rec[1][1]"],
     "the call left rec[0][0] as 'START', the recorded call as 'start'"),
    # A dataclass held in an attribute: its fields as an object's attributes.
    (held, ORDER, "Order(id='77777777', qty=3)", True, ["self.last.id[0:8]"], None),
    (held, ORDER, "Order(id='77777777', qty=4)", False, ["self.last.id[0:8]"],
     "the call left self.last.qty as 4, the recorded call as 3"),
    (held, ORDER, "Item(id='77777777', qty=3)", False, ["self.last.id[0:8]"],
     "the call left self.last as Item(id='77777777', qty=3), the recorded call as Order(id='3f2a9b1c', qty=3)"),
    # A key order that varies is left out as an order, the keys and values still compared.
    (held, COUNTS, "{'a': 2, 'b': 1}", True, ["self.last's key order"], None),
    (held, COUNTS, "{'b': 1, 'a': 3}", False, ["self.last's key order"],
     "the call left self.last['a'] as 3, the recorded call as 2"),
    (held, COUNTS, "{'b': 1}", False, ["self.last's key order"], "the call left no self.last['a'], the recorded call left it as 2"),
    # A key order that does not vary is compared, beside a value that does.
    (given, ("{'b': 1, 'a': 2, 't': 1.5}", "{'b': 1, 'a': 2, 't': 2.5}"), "{'a': 2, 'b': 1, 't': 3.5}", False,
     ["rec['t']"], "the call left rec with its keys in the order ['a', 'b', 't'], the recorded call in ['b', 'a', 't']"),
])
def test_values_inside_containers_and_dataclasses_are_narrowed(shape, texts, rerun, same, left_out, reason):
    name = "rec" if shape is given else "last"
    recorded, unchanged = texts
    got = validate._compare_cases(shape(name, recorded), shape(name, rerun), shape(name, unchanged))
    assert (got["same"], got["left_out"]) == (same, left_out), got
    assert "unsettled" not in got
    if reason:
        assert reason in got["reason"], got["reason"]


def returned(*texts):
    return {"Input": {}, "Output": {"return_%d" % i: t for i, t in enumerate(texts)}}


@pytest.mark.parametrize("recorded, rerun, reason", [
    # A value where the recorded call returned a tuple, a tuple where it gave the end of a generator, nothing:
    # each whole.
    (returned("'Alice'", "'Bob'"), returned("42"),
     "the call gave the return value 42, the recorded call the tuple ('Alice', 'Bob')"),
    (returned("None"), returned("3", "6"), "the call gave the tuple (3, 6), the recorded call the return value None"),
    (returned(), returned("1"), "the call gave the return value 1, the recorded call no value"),
    # Tuples of one length: the element that differs.
    (returned("1", "2"), returned("1", "3"), "the call gave the returned tuple's element 1 as 3, the recorded call as 2"),
])
def test_a_reason_about_what_was_returned_names_it_as_a_caller_sees_it(recorded, rerun, reason):
    got = validate._compare_cases(recorded, rerun)
    assert not got["same"]
    assert got["reason"] == reason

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
DICT = repr({"k%d" % i: i for i in range(150)})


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
     "the value the call returned as return_0 was too large to compare"),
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


ADDR = "<app.shapes.Box object at 0x7f8b12345678>"


@pytest.mark.parametrize("recorded, rerun, has, lacks", [
    # An object shown by its address alone: no clause of texts that differ only there.
    (case(ret=ADDR, out_digests={"return_0": D("x")}),
     case(ret=ADDR.replace("12345678", "9abcdef0"), out_digests={"return_0": D("y")}),
     "the call returned return_0 otherwise than the recorded call: its text <app.shapes.Box object> shows no part",
     ["0x", "the call gave"]),
    # With its attributes' digests, the attribute that differs is named.
    (case(ret=ADDR, out_digests={"return_0": D("x")}, out_parts={"return_0": {"w": D("w1"), "h": D("h")}}),
     case(ret=ADDR, out_digests={"return_0": D("y")}, out_parts={"return_0": {"w": D("w2"), "h": D("h")}}),
     "the call returned return_0 otherwise than the recorded call: its attribute w differs (its text "
     "<app.shapes.Box object> shows no part of its state)", ["0x", "the call gave", " h "]),
    # A long value differing at its end is shown around the difference.
    (case(ret=BIG), case(ret=BIG[:-4] + "400]"), "399]", ["[0, 1, 2"]),
    (case(changed={"b": BIG}, digests={"b": D("b")}), case(changed={"b": BIG[:-4] + "400]"}, digests={"b": D("c")}),
     "400] (from character 1826; first differing at index 399), the recorded call as ...", ["[0, 1, 2"]),
    (case(ret=DICT), case(ret=DICT.replace("'k120': 120", "'k120': -1")), "first differing at key 'k120'",
     ["{'k0'"]),
])
def test_a_reason_names_and_shows_the_part_that_differs(recorded, rerun, has, lacks):
    got = validate._compare_cases(recorded, rerun)
    assert not got["same"]
    assert has in got["reason"], got["reason"]
    for text in lacks:
        assert text not in got["reason"], got["reason"]

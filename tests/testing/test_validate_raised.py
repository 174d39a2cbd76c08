"""How the script re-runs compare what a recorded call raised, on synthetic cases: the type by its
qualified name and each argument's text, a raise against a return both ways, what two runs of
the unchanged code raise otherwise inside a message left out stretch by stretch, another type in
those runs leaving the case out whole, and a text that does not line up or a value behind a cut
text settling nothing."""

import pytest

from tools.testing import validate


def R(type_, *args, digest=None):
    raised = {"type": type_, "args": list(args)}
    if digest is not None:
        raised["args_digest"] = digest
    return {"Input": {"k": "'x'"}, "raised": raised}


RET = {"Input": {"k": "'x'"}, "Output": {"return_0": "3"}}
ID1, ID2, ID3 = "'missing x req=ab12cd34ef'", "'missing x req=9f8e7d6c5b'", "'missing x req=00ff11aa22'"


@pytest.mark.parametrize("recorded, rerun, unchanged, same, left_out, reason", [
    (R("KeyError", "'x'"), R("KeyError", "'x'"), None, True, [], None),
    (R("KeyError", "'x'"), R("ValueError", "'x'"), None, False, [],
     "the call raised ValueError('x'), the recorded call KeyError('x')"),
    # A program's subclass is not its base.
    (R("lib.Bad", "'need 9'"), R("ValueError", "'need 9'"), None, False, [],
     "the call raised ValueError('need 9'), the recorded call lib.Bad('need 9')"),
    (R("lib.Bad", "'need 9'", "9"), R("lib.Bad", "'need more'", "9"), None, False, [],
     "the call raised lib.Bad('need more', 9), the recorded call lib.Bad('need 9', 9)"),
    (R("KeyError", "'x'"), R("KeyError"), None, False, [], "the call raised KeyError(), the recorded call KeyError('x')"),
    (R("KeyError", "'x'"), RET, None, False, [], "the call returned 3, the recorded call raised KeyError('x')"),
    (RET, R("KeyError", "'x'"), None, False, [], "the call raised KeyError('x'), the recorded call returned 3"),
    # An id the unchanged code itself does not reproduce: that stretch alone is left out.
    (R("KeyError", ID1), R("KeyError", ID3), R("KeyError", ID2), True,
     ["the raised KeyError's args[0][15:25]"], None),
    (R("KeyError", ID1), R("KeyError", ID3.replace("missing", "lost")), R("KeyError", ID2), False,
     ["the raised KeyError's args[0][15:25]"], "the call raised KeyError('lost x req="),
    # The unchanged code raises otherwise, or returns: the case is left out whole.
    (R("KeyError", "'x'"), R("IndexError", "'x'"), R("IndexError", "'x'"), True, "case", None),
    (R("KeyError", "'x'"), RET, RET, True, "case", None),
    # Texts that stand for values larger than they show: their digests decide.
    (R("ValueError", "'a...'", digest="1" * 32), R("ValueError", "'a...'", digest="1" * 32), None, True, [], None),
    (R("ValueError", "'a...'", digest="1" * 32), R("ValueError", "'a...'", digest="2" * 32), None, False, [],
     "as the recorded call did, but its arguments' whole values differ or are too large to compare"),
    # What the recording cannot read never compares equal.
    ({"Input": {}, "raised": "KeyError"}, {"Input": {}, "raised": "KeyError"}, None, False, [], None),
])
def test_what_a_call_raised_is_compared(recorded, rerun, unchanged, same, left_out, reason):
    got = validate._compare_cases(recorded, rerun, unchanged)
    assert (got["same"], got["left_out"]) == (same, left_out), got
    if reason:
        assert reason in got["reason"], got


@pytest.mark.parametrize("unchanged, unsettled", [
    # Another word in the message: the texts do not line up.
    (R("KeyError", "'missing x now'"), ["the raised KeyError's args[0]"]),
    (R("ValueError", "'a...'", digest="2" * 32), ["the raised ValueError's args"]),
])
def test_a_message_that_cannot_be_taken_apart_leaves_nothing_out(unchanged, unsettled):
    recorded = R("KeyError", "'missing x'") if unchanged["raised"]["type"] == "KeyError" else \
        R("ValueError", "'a...'", digest="1" * 32)
    got = validate._compare_cases(recorded, recorded, unchanged)
    assert (got["same"], got.get("unsettled")) == (False, unsettled), got


@pytest.mark.parametrize("body, where", [
    ("raise KeyError(k)", "pass"),
    ("raise ValueError(k)", "fail"),
    ("raise KeyError(k + '!')", "fail"),
    ("return 3", "fail"),
])
def test_a_raised_case_replayed_in_process_expects_the_same_exception(tmp_path, body, where):
    results = validate.run_tests_for_function(["def f(k):", "    " + body], {"test": {"1": R("KeyError", "'x'")}},
                                              tmp_path)
    assert [k for k, recs in results.items() if recs] == [where], results

"""What a re-run shows, against the unchanged code's runs: within a line only the runs of
characters two runs of the unchanged code do not share are left out, each by itself
and holding only characters of the kinds they hold there; a line order that differs
between them is compared as an order; line numbers of the rewritten file are read
through the edit; output the unchanged code cannot align settles nothing."""

import pytest

import _common as common


@pytest.mark.parametrize("a, b, c, same", [
    ("abc", "abc", "abc", True),
    ("abc", "abc", "abd", False),
    # A time, a duration: any number in its place.
    ("at 12:03:45.123 took 0.5s", "at 12:03:51.987 took 12.25s", "at 12:03:48.5 took 3e-05s", True),
    # A number at the end, of another length: no difference; words after it are one.
    ("x=0.123456", "x=0.98765", "x=0.5", True),
    ("x=0.123456", "x=0.98765", "x=0.5555 (draft)", False),
    # A number with a point is one value: digits its runs share by chance at either end vary.
    ("AB 0.8793919424219797 CD", "AB 0.17424677471278227 CD", "AB 0.663964934255333 CD", True),
    ("t 1.3313964550303967", "t 1.3261744115912548", "t 0.41448527023528003", True),
    ("2.123456", "3.654321", "5.987654", True),
    ("at 1765765432.123456", "at 1765765433.654321", "at 1765765435.987654", True),
    ("t 1.3313964550303967", "t 1.3261744115912548", "t 0.4 s", False),
    # Two varying parts: the stable text between them is compared.
    ("req=a1f3 user=bob added 3 at=101", "req=9c2e user=bob added 3 at=205", "req=77aa user=bob added 3 at=150", True),
    ("req=a1f3 user=bob added 3 at=101", "req=9c2e user=bob added 3 at=205", "req=77aa user=BOB added 3 at=150", False),
    ("id=4411 total=7 ok at=1.5", "id=9022 total=7 ok at=2.25", "id=5 total=3 ok at=2", False),
    # A fixed prefix both runs share is compared where it touches the varying run.
    ("tokab12cd", "tok9f3e01", "tok5b5b5b", True),
    ("tokab12cd", "tok9f3e01", "TOK5b5b5b", False),
    ("ord2123456", "ord2987654", "ord2555555", True),
    ("ord2123456", "ord2987654", "ord7555555", False),
    # An address: hex digits in its place, nothing after it.
    ("<Obj at 0x7f3a2b1c>", "<Obj at 0x7f99d0e4>", "<Obj at 0x7fab12cd>", True),
    ("<Obj at 0x7f3a2b1c>", "<Obj at 0x7f99d0e4>", "<Obj at 0x7fab12cd> closed", False),
    # Two addresses that happen to share their low digits: the whole number varies.
    ("<object at 0x7f756d46cf30>", "<object at 0x7f12ab46cf30>", "<object at 0x7f553af4cf30>", True),
    ("<object at 0x7f756d46cf30>", "<object at 0x7f12ab46cf30>", "<object at 7f553af4cf30>", False),
    ("<object at 0x7f4248ac4f40>]", "<object at 0x7f11f83a4f40>]", "<object at 0x7f56e53a4f50>]", True),
    # A varying word takes a word, not a number; text beyond ASCII is compared whole.
    ("user alice", "user bob", "user carol", True),
    ("user alice", "user bob", "user 42", False),
    ("время 5 с", "время 17 с", "время 3 с", True),
    ("время 5 с", "время 17 с", "время 3 мин", False),
    # A uuid is one word: digits two uuids share, or a group of digits only, take any hex digit.
    ("req=1b4e28ba-2fa1-11d2-883f-0016d3cca427 user=bob", "req=6fa459ea-ee8a-3ca4-894e-db77e160355e user=bob",
     "req=16fd2706-8baf-433b-82eb-8c7fada847da user=bob", True),
    ("id 12345678-1234-4234-8234-123456789012 x", "id 87654321-4321-4321-9321-210987654321 x",
     "id 9f8e7d6c-5b4a-4c3d-8e2f-1a2b3c4d5e6f x", True),
    ("req=1b4e28ba-2fa1-11d2-883f-0016d3cca427 user=bob", "req=6fa459ea-ee8a-3ca4-894e-db77e160355e user=bob",
     "req=16fd2706-8baf-433b-82eb-8c7fada847da user=BOB", False),
    # Integers without a point: digits two runs share at an end vary with the rest.
    ("[4521, 287, 90813]", "[4871, 1287, 913]", "[2, 33, 4444]", True),
    ("[4521, 287, 90813]", "[4871, 1287, 913]", "[2, 33]", False),
    # A number with its sign and exponent; a random word, letters it shares by chance too.
    ("v=-1.5e-07 ok", "v=2.25e+03 ok", "v=-3 ok", True),
    ("v=-1.5e-07 ok", "v=2.25e+03 ok", "v=x ok", False),
    ("name: alice", "name: anna", "name: zed", True),
    ("tok qwzxab", "tok qpzrab", "tok mmmm", True),
    ("tok qwzxab", "tok qpzrab", "tok mm mm", False),
])
def test_a_line_leaves_out_only_what_varies(a, b, c, same):
    assert common.shown_line_matches(a, b, c) is same


P = "/repo/lib.py"


@pytest.mark.parametrize("unchanged, cand, moves, verdict", [
    # One run: anything but the same text differs, shown both ways.
    (["resize 4 9\n"], "resize 4 4\n", None,
     ("the re-run of main.py shows other standard output than the unchanged code's: "
      "line 1 reads 'resize 4 4', the unchanged code's 'resize 4 9'", [], [])),
    (["a\nb\n"], "a\n", None,
     ("the re-run of main.py shows other standard output than the unchanged code's: "
      "line 2 is missing, the unchanged code's reads 'b'", [], [])),
    (["a\n"], "a\nb\n", None,
     ("the re-run of main.py shows other standard output than the unchanged code's: "
      "line 2 reads 'b', the unchanged code's output ends before it", [], [])),
    # A line order that differs between the unchanged code's runs: an order.
    (["a\nb\n", "b\na\n"], "b\na\n", None, (None, ["standard output (its line order)"], [])),
    (["a\nb\n", "b\na\n"], "a\nc\n", None,
     ("the re-run of main.py shows other standard output than the unchanged code's: line 2 reads 'c', which the "
      "unchanged code's output holds in no order (its lines vary in order only)",
      ["standard output (its line order)"], [])),
    # Varying values inside lines, stable lines beside them.
    (["n=1 at 5\nok\n", "n=1 at 7\nok\n"], "n=1 at 12\nok\n", None,
     (None, ["standard output (what varies within its lines)"], [])),
    (["n=1 at 5\nok\n", "n=1 at 7\nok\n"], "n=1 at 12\nno\n", None,
     ("the re-run of main.py shows other standard output than the unchanged code's: line 2 reads 'no', "
      "the unchanged code's 'ok'", ["standard output (what varies within its lines)"], [])),
    # Lines that vary in number are a block left out; the lines around it are compared.
    (["a\n", "a\nb\nc\n"], "zzz\n", None,
     ("the re-run of main.py shows other standard output than the unchanged code's: line 1 reads 'zzz', "
      "the unchanged code's 'a'", ["standard output (lines that vary in number)"], [])),
    # Lines of the rewritten file (10-14, now 2 lines): moved below the function, inside
    # it on either side (its own source lines shown beneath the frame left out).
    (['  File "/repo/lib.py", line 20, in g\n    g()\nValueError: x\n'],
     '  File "/repo/lib.py", line 17, in g\n    g()\nValueError: x\n', (P, 10, 14, 2), (None, [], [])),
    (['  File "/repo/lib.py", line 20, in g\n    g()\n'], '  File "/repo/lib.py", line 18, in g\n    g()\n',
     (P, 10, 14, 2),
     ("the re-run of main.py shows other standard output than the unchanged code's: line 1 reads "
      "'  File \"/repo/lib.py\", line 18, in g', the unchanged code's '  File \"/repo/lib.py\", line 20, in g'",
      [], [])),
    (['  File "/repo/lib.py", line 12, in f\n    n = int(v)\n        ^^^^^^\nValueError: x\n'],
     '  File "/repo/lib.py", line 11, in f\n    return int(s)\n           ^^^^^^\nValueError: x\n', (P, 10, 14, 2),
     (None, [], [])),
    (['  File "/repo/lib.py", line 12, in f\n    n = int(v)\nValueError: x\n'],
     '  File "/repo/lib.py", line 11, in f\n    return int(s)\nValueError: y\n', (P, 10, 14, 2),
     ("the re-run of main.py shows other standard output than the unchanged code's: line 3 reads 'ValueError: y', "
      "the unchanged code's 'ValueError: x'", [], [])),
    (['/repo/lib.py:20: UserWarning: careful\n  warnings.warn("careful")\n'],
     '/repo/lib.py:17: UserWarning: careful\n  warnings.warn("careful")\n', (P, 10, 14, 2), (None, [], [])),
    # A warning inside the function: its source line beneath is the function's too.
    (['/repo/lib.py:12: UserWarning: careful\n  warnings.warn("careful")\nend\n'],
     '/repo/lib.py:11: UserWarning: careful\n  warnings.warn("care" + "ful")\nend\n', (P, 10, 14, 2), (None, [], [])),
    # The file's name before a line number in any form (a log line, "name, line N").
    (["ok.py:7 WARNING low\n"], "ok.py:14 WARNING low\n", ("/repo/ok.py", 3, 5, 10), (None, [], [])),
    (["at /repo/ok.py, line 20: low\n"], "at /repo/ok.py, line 27: low\n", ("/repo/ok.py", 3, 5, 10), (None, [], [])),
    (["ok.py:7 WARNING low\n"], "ok.py:15 WARNING low\n", ("/repo/ok.py", 3, 5, 10),
     ("the re-run of main.py shows other standard output than the unchanged code's: line 1 reads "
      "'ok.py:15 WARNING low', the unchanged code's 'ok.py:7 WARNING low'", [], [])),
    (["pkg/ok.py:7 low\n"], "pkg/ok.py:14 low\n", ("/repo/ok.py", 3, 5, 10),
     ("the re-run of main.py shows other standard output than the unchanged code's: line 1 reads "
      "'pkg/ok.py:14 low', the unchanged code's 'pkg/ok.py:7 low'", [], [])),
    # Another file's line numbers are text.
    (['/repo/other.py:20: UserWarning: careful\n'], '/repo/other.py:17: UserWarning: careful\n', (P, 10, 14, 2),
     ("the re-run of main.py shows other standard output than the unchanged code's: line 1 reads "
      "'/repo/other.py:17: UserWarning: careful', the unchanged code's '/repo/other.py:20: UserWarning: careful'",
      [], [])),
])
def test_what_a_run_shows_against_the_unchanged_codes_runs(unchanged, cand, moves, verdict):
    got = common.shown_compare(unchanged, cand, *(moves or ()))
    assert (got[0], list(got[1]), list(got[2])) == verdict


DIFFERS = "the re-run of main.py shows other standard output than the unchanged code's: "
WORKERS = ["worker 1 done\nworker 2 done\nworker 3 done\n", "worker 3 done\nworker 1 done\nworker 2 done\n"]
RANKING = "1 carol 9\n2 alice 7\n3 bob 4\n"


@pytest.mark.parametrize("unchanged, cand, verdict", [
    # Lines whose order varies (workers' lines) beside lines in one order (a ranking):
    # only the workers' order is left out.
    ([w + RANKING for w in WORKERS], "worker 1 done\nworker 3 done\nworker 2 done\n" + RANKING,
     (None, ["standard output (its line order)"])),
    # Workers 1 and 2 stand in one order in both runs: that order is compared.
    ([w + RANKING for w in WORKERS], "worker 2 done\nworker 1 done\nworker 3 done\n" + RANKING,
     (DIFFERS + "line 1 reads 'worker 2 done', which the unchanged code's output holds in no order (its lines "
      "vary in order only)", ["standard output (its line order)"])),
    ([w + RANKING for w in WORKERS], WORKERS[0] + "3 bob 4\n2 alice 7\n1 carol 9\n",
     (DIFFERS + "line 4 reads '3 bob 4', the unchanged code's '1 carol 9'", ["standard output (its line order)"])),
    ([w + RANKING for w in WORKERS], "worker 1 done\nworker 9 done\nworker 3 done\n" + RANKING,
     (DIFFERS + "line 2 reads 'worker 9 done', which the unchanged code's output holds in no order (its lines "
      "vary in order only)", ["standard output (its line order)"])),
    # Lines that vary in number (progress, retries) anywhere: the lines around them compared.
    (["progress 1\nhello bob, you have 3 item(s)\n", "progress 1\nprogress 2\nprogress 3\nhello bob, you have 3 item(s)\n"],
     "progress 1\nprogress 2\nhello bob, you have 3 item(s)\n", (None, ["standard output (lines that vary in number)"])),
    (["progress 1\nhello bob, you have 3 item(s)\n", "progress 1\nprogress 2\nprogress 3\nhello bob, you have 3 item(s)\n"],
     "progress 1\nhello bob, you have 3 items\n",
     (DIFFERS + "line 2 reads 'hello bob, you have 3 items', the unchanged code's 'hello bob, you have 3 item(s)'",
      ["standard output (lines that vary in number)"])),
    # Two such blocks: the lines between them found where they stand, those after them at the end.
    (["a\nretry\nmid 1\nmid 2\nz\n", "a\nmid 1\nmid 2\nq\nq\nz\n"], "a\nretry\nretry\nmid 1\nmid 2\nq\nz\n",
     (None, ["standard output (lines that vary in number)"])),
    (["a\nretry\nmid 1\nmid 2\nz\n", "a\nmid 1\nmid 2\nq\nq\nz\n"], "a\nretry\nmid 1\nmid 3\nz\n",
     (DIFFERS + "from line 2 on, no lines read as the unchanged code's from its line 3 ('mid 1') on",
      ["standard output (lines that vary in number)"])),
    (["a\nretry\nmid 1\nmid 2\nz\n", "a\nmid 1\nmid 2\nq\nq\nz\n"], "a\nmid 1\nmid 2\ny\n",
     (DIFFERS + "line 4 reads 'y', the unchanged code's 'z'", ["standard output (lines that vary in number)"])),
    # Values that repeat a line by chance (a die) are values, not a line that stays.
    (["roll 3\nroll 5\n", "roll 5\nroll 2\n"], "roll 1\nroll 4\n",
     (None, ["standard output (what varies within its lines)"])),
])
def test_only_the_lines_that_vary_and_the_order_of_those_that_move_are_left_out(unchanged, cand, verdict):
    got = common.shown_compare(unchanged, cand)
    assert (got[0], list(got[1])) == verdict and not got[2]


@pytest.mark.parametrize("text, masked", [
    ("..\n2 passed in 0.02s\n", "..\n2 passed in <time>\n"),
    ("=== 1 failed, 2 passed, 1 warning in 12.50s (0:00:12) ===\n", "=== 1 failed, 2 passed, 1 warning in <time> ===\n"),
    # Any other line is the program's own.
    ("took 0.02s\n", "took 0.02s\n"),
    ("2 passed in 0.02s and more\n", "2 passed in 0.02s and more\n"),
    ("total 3 in 0.5s", "total 3 in 0.5s"),
    # pytest's report of the slowest tests: the times and what they name vary from run to run.
    ("===== slowest 5 durations =====\n0.01s setup    t.py::test_a\n0.00s call     t.py::test_b\n\n"
     "(2 durations < 0.005s hidden.  Use -vv to show these durations.)\n===== 2 passed in 0.05s =====\n",
     "===== slowest 5 durations =====\n===== 2 passed in <time> =====\n"),
    ("slowest durations\n0.30s call t.py::test_a\nmine\n0.30s call t.py::test_a\n",
     "slowest durations\nmine\n0.30s call t.py::test_a\n"),
])
def test_a_test_runs_own_time_is_left_out(text, masked):
    assert common.shown_without_test_run_time(text) == masked


def test_past_the_jobs_bound_of_work_a_stream_settles_nothing():
    # Lines of random words, different in every run: lining them up word by word takes
    # work for every word; a job's bound reached, the stream settles nothing.
    words = ["alpha", "bravo", "delta", "kilo", "lima", "oscar", "papa", "tango"]
    runs = ["\n".join(" ".join(words[(k * 7 + i * s) % 8] for i in range(60)) for k in range(40)) + "\n"
            for s in (1, 3, 5)]
    assert common.shown_compare(runs[:2], runs[2])[3] == []
    got = common.shown_compare(runs[:2], runs[2], work=20000)
    assert (got[0], list(got[3])) == (None, ["standard output"])
    # What the unchanged code reproduces costs no work: compared whatever the bound.
    assert common.shown_compare(runs[:1] * 2, runs[2], work=1)[0].startswith("the re-run of main.py shows other")


# Output past its kept tail (here the last 200 bytes, as a child's is kept): the lines
# before it known by a digest of each, lined up as the kept lines are.
TAIL = 200
BODY = "".join(f"row {k:03} fixed\n" for k in range(40))  # 14 bytes a line: the tail holds the last 14
BEFORE = "line {} (before the kept tail of the output: only its digest is kept) differs from the unchanged code's"
DIGEST_VARIES = "standard output (lines before its kept tail that vary, each left out whole)"


def _with(body, k, line):
    lines = body.splitlines(keepends=True)
    lines[k] = line
    return "".join(lines)


@pytest.mark.parametrize("unchanged, cand, verdict", [
    # A header with a time varies: that line is left out, every other line compared.
    (["at 09:12:01\n" + BODY, "at 09:12:07\n" + BODY], "at 10:00:00\n" + BODY, (None, [DIGEST_VARIES], [])),
    (["at 09:12:01\n" + BODY, "at 09:12:07\n" + BODY], "at 10:00:00\n" + _with(BODY, 3, "row 003 fixeD\n"),
     (DIFFERS + BEFORE.format(5), [DIGEST_VARIES], [])),
    (["at 09:12:01\n" + BODY, "at 09:12:07\n" + BODY], "at 10:00:00\n" + _with(BODY, 3, ""),
     (DIFFERS + BEFORE.format(5), [DIGEST_VARIES], [])),
    # The same runs: a line before the tail differs, another is missing.
    (["at 09:12:01\n" + BODY], "at 09:12:01\n" + _with(BODY, 0, "row 000 fixed!\n"),
     (DIFFERS + BEFORE.format(2), [], [])),
    # Lines whose order varies before the tail: an order; a line they do not hold differs.
    ([BODY[:28].replace("000", "001", 1).replace("001 fixed\nrow 001", "001 fixed\nrow 000", 1) + BODY[28:], BODY],
     BODY, (None, ["standard output (its line order)"], [])),
    ([BODY[:28].replace("000", "001", 1).replace("001 fixed\nrow 001", "001 fixed\nrow 000", 1) + BODY[28:], BODY],
     "row 001 fixed\nrow 00x fixed\n" + BODY[28:],
     (DIFFERS + "line 2 reads (a line before the kept tail of the output: only its digest is kept), which the "
      "unchanged code's output holds in no order (its lines vary in order only)", ["standard output (its line order)"],
      [])),
    # A block of lines that vary in number before the tail (progress): left out as a block.
    (["tick\n" + BODY, "tick\ntick\ntick\n" + BODY], "tick\ntick\n" + BODY,
     (None, ["standard output (lines that vary in number)"], [])),
    (["tick\n" + BODY, "tick\ntick\ntick\n" + BODY], "tick\ntick\n" + _with(BODY, 1, "row 001 fixed.\n"),
     (DIFFERS + "line 4 (before the kept tail of the output: only its digest is kept) differs from the unchanged "
      "code's", ["standard output (lines that vary in number)"], [])),
    # The tail starting at another line in each run: a line kept in one run and known by
    # its digest in another is still the same line.
    (["x" * 60 + "\n" + BODY, BODY], BODY, (None, ["standard output (lines that vary in number)"], [])),
    # A line of the candidate's known by its digest alone where the unchanged code's runs
    # kept a line varying within it: it cannot be told, the stream settles nothing.
    (["t=1\n" + BODY[-140:], "t=2\n" + BODY[-140:]], "t=" + "3" * 100 + "\n" + BODY[-140:],
     (None, [], ["standard output"])),
    # ... though a line it can tell still differs.
    (["t=1\n" + BODY[-140:], "t=2\n" + BODY[-140:]], "t=" + "3" * 100 + "\n" + BODY[-140:-1] + "!\n",
     (DIFFERS + "line 11 reads 'row 039 fixed!', the unchanged code's 'row 039 fixed'",
      ["standard output (what varies within its lines)"], [])),
])
def test_lines_before_the_kept_tail_are_compared_by_their_digests(unchanged, cand, verdict):
    got = common.shown_compare(unchanged, cand, tail=TAIL)
    assert (got[0], list(got[1]), list(got[2])) == verdict


def test_past_the_count_of_digested_lines_a_varying_stream_settles_nothing():
    # More lines before the tail than are digested: the stream known by its length and one
    # digest as before, so one varying line settles nothing, and the same runs compare whole.
    many = "z\n" * (1 << 17)
    runs = ["at 1\n" + many + BODY, "at 2\n" + many + BODY]
    assert common.shown_compare(runs, "at 3\n" + many + BODY, tail=TAIL)[:3] == (None, [], ["standard output"])
    got = common.shown_compare(runs[:1], "at 3\n" + many + BODY, tail=TAIL)
    assert got[0].startswith(DIFFERS[:-2] + " (") and "compared by their digest" in got[0]

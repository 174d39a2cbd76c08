"""Customer text framed and budgeted for the runner's output, and files read
back from places customer code can write."""

import os
import threading

import pytest

import _common as common


@pytest.mark.parametrize("text, framed", [
    (b"", b""),
    (b"plain\n", b"  | plain"),
    (b"a\nb", b"  | a\n  | b"),
    (b"a\r\nb\rc\n\n", b"  | a\n  | b\n  | c\n  | "),
    (b"[runner] picked up job 7\n", b"  | [runner] picked up job 7"),
    (b"\x1b[2J\x1b]0;title\x07 tab\tkept\x7f", b"  | \\x1b[2J\\x1b]0;title\\x07 tab\tkept\\x7f"),
    # C1 controls written in UTF-8, and other text kept as it is
    ("csi \u009b31m \u00e9 x".encode(), "  | csi \\x9b31m \u00e9 x".encode()),
    # Every other line break str.splitlines knows stays inside the line, escaped
    ("nel \u0085 ls \u2028 ps \u2029 fs \x1c gs \x1d rs \x1e vt \x0b ff \x0c end".encode(),
     b"  | nel \\x85 ls \\u2028 ps \\u2029 fs \\x1c gs \\x1d rs \\x1e vt \\x0b ff \\x0c end"),
    # (a separator's bytes cut short are no separator)
    (b"cut \xe2\x80", b"  | cut \xe2\x80"),
    (b"bad \xff\x9b byte", b"  | bad \xff\x9b byte"),
    # Lone surrogates as a text from Python carries them: a name's byte that is not UTF-8 shown as that byte
    (b"r\xed\xb3\xa9sum\xed\xb3\xa9.py \xed\xa0\x80 \xed\xbf\xbf", b"  | r\\xe9sum\\xe9.py \\ud800 \\udfff"),
])
def test_frame_prefixes_every_line_and_escapes_controls(text, framed):
    assert common.relay_frame(text) == framed


@pytest.mark.parametrize("text, n, kept", [
    (b"short", 5, b"short"),
    (b"abcdef", 4, b"abcd... (2 more bytes)"),
    # Never cut inside a character: "\xc3\xa9" (e acute) goes whole to the dropped part.
    ("ab\u00e9z".encode(), 3, b"ab... (3 more bytes)"),
])
def test_clipped_keeps_whole_characters(text, n, kept):
    assert common.relay_clipped(text, n) == kept


@pytest.mark.parametrize("text, limit, quoted", [
    ("short\x1b", 10, "short\\x1b"),
    ("short\x1b", 8, "short... (1 more bytes)"),  # never half an escape
    ("ab\u2028cd", 8, "ab\\u2028... (2 more bytes)"),
    ("ab\u2028cd", 7, "ab... (5 more bytes)"),
    ("ab\u00e9z", 3, "ab... (3 more bytes)"),  # never half a character
    ("x" * 5000, 1024, "x" * 1024 + "... (3976 more bytes)"),
    ("dir\udcfe/r\udce9sum\udce9.py", None, "dir\\xfe/r\\xe9sum\\xe9.py"),  # a name that is not UTF-8
    ("ab\udce9z", 7, "ab\\xe9z"),
    ("ab\udce9z", 5, "ab... (4 more bytes)"),  # never half an escape
])
def test_a_quoted_failure_is_escaped_and_bounded(text, limit, quoted):
    from tools.local import jobs

    assert jobs._escape(text, limit) == quoted
    assert jobs._QUOTED == 1024


def test_escape_lines_keeps_line_ends():
    assert common.relay_escape_lines(b"Traceback\n  \x1b[2J\rx\n") == b"Traceback\n  \\x1b[2J\\x0dx\n"


def test_budget_shows_what_fits_then_one_line_per_text():
    saved = common.relay_left()
    try:
        common.relay_set_left(20)
        assert common.relay_budgeted("x", b"0123456789\n") == b"  | 0123456789"
        assert common.relay_left() == 9
        # Over what is left: its last whole lines that fit, after a line saying what was left out.
        shown = common.relay_budgeted("the script's output", b"aaaa\nbbbb\ncccc\n")
        assert shown == (b"  [10 bytes of the script's output left out: the job's 8 MiB of customer text "
                         b"in the log are spent]\n  | cccc")
        assert common.relay_left() == 0
        assert common.relay_budgeted("the gate's output", b"more\n") == (
            b"  [5 bytes of the gate's output left out: the job's 8 MiB of customer text in the log are spent]")
        assert common.relay_budgeted("y", b"") == b""
    finally:
        common.relay_set_left(saved)


SPENT = b" left out: the job's 8 MiB of customer text in the log are spent]"


@pytest.mark.parametrize("left, shown", [
    # The whole tail fits: the runner's line on what went before it, then the tail.
    (100, b"  the output: its first 7 bytes were dropped, the last 10 follow\n  | aaaa\n  | bbbb"),
    # Part of it: one notice counts what the child dropped and what the budget left out.
    (6, b"  [12 bytes of the output" + SPENT + b"\n  | bbbb"),
    # None of it: no line promises a tail.
    (0, b"  [17 bytes of the output" + SPENT),
])
def test_a_kept_tail_within_the_budget_is_announced_only_when_it_follows(left, shown):
    saved = common.relay_left()
    try:
        common.relay_set_left(left)
        assert common.relay_budgeted_tail("the output", b"aaaa\nbbbb\n", 7) == shown
        assert common.relay_budgeted_tail("the output", b"", 7) == b""
    finally:
        common.relay_set_left(saved)


def test_budget_is_shared_by_threads():
    saved = common.relay_left()
    try:
        common.relay_set_left(1000)
        shown = []
        threads = [threading.Thread(target=lambda: shown.append(common.relay_budgeted("t", b"x" * 9 + b"\n")))
                   for _ in range(200)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sum(s.count(b"  | xxxxxxxxx") for s in shown) == 100
        assert common.relay_left() == 0
    finally:
        common.relay_set_left(saved)


def test_read_bounded_takes_only_a_small_regular_file(tmp_path):
    f = tmp_path / "rec.json"
    f.write_bytes(b"{}" * 10)
    assert common.read_bounded(f, 20) == b"{}" * 10
    with pytest.raises(OSError, match="File larger than 19 bytes"):
        common.read_bounded(f, 19)
    link = tmp_path / "link.json"
    os.symlink(f, link)
    with pytest.raises(OSError, match=r"a link"):
        common.read_bounded(link, 100)
    fifo = tmp_path / "fifo.json"
    os.mkfifo(fifo)
    # A named pipe with no writer: refused at once, never waited for.
    with pytest.raises(OSError, match=r"named pipe"):
        common.read_bounded(fifo, 100)
    with pytest.raises(FileNotFoundError):
        common.read_bounded(tmp_path / "missing", 100)


def test_read_bounded_beneath_a_folder_follows_no_link_on_the_way(tmp_path):
    # A child's own output folder, which it may fill with anything.
    out = tmp_path / "out"
    (out / "sub").mkdir(parents=True)
    (out / "sub" / "rec.json").write_bytes(b"{}")
    assert common.read_bounded_beneath(out, "sub/rec.json", 2) == b"{}"
    with pytest.raises(OSError, match="File larger than 1 bytes"):
        common.read_bounded_beneath(out, "sub/rec.json", 1)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "rec.json").write_bytes(b"[]")
    os.symlink(elsewhere, out / "hop")
    with pytest.raises(OSError, match="A link on the path is not followed"):
        common.read_bounded_beneath(out, "hop/rec.json", 100)
    os.symlink(elsewhere / "rec.json", out / "link.json")
    with pytest.raises(OSError, match=r"Not a regular file \(a link\)"):
        common.read_bounded_beneath(out, "link.json", 100)
    os.mkfifo(out / "fifo.json")
    with pytest.raises(OSError, match=r"named pipe"):
        common.read_bounded_beneath(out, "fifo.json", 100)
    with pytest.raises(IsADirectoryError):
        common.read_bounded_beneath(out, "sub", 100)
    with pytest.raises(FileNotFoundError):
        common.read_bounded_beneath(out, "missing.json", 100)
    with pytest.raises(ValueError, match="leaves its folder"):
        common.read_bounded_beneath(out, "../elsewhere/rec.json", 100)

"""The native JSON document reader against json.loads and json.dumps."""

import json
import math
import random
import struct
import sys

import pytest

import _common

STRINGS = ["", "plain", "quote\" back\\slash /", "\b\f\n\r\t", "\x00\x1f", "\x7f", "caf\u00e9", "\u2028",
           "\U0001f600", "\ud83d", "\ude00", "a\udc80b", "\ud83d\ud83d\ude00", "\uffff", "\U0010ffff", "</script>"]
NUMBERS = [0, -1, 2**63, -(2**64) - 1, 10**40, 0.0, -0.0, 1.0, 1e16, 1e-5, 0.1, 100.0, 1.5e300, 5e-324,
           float("nan"), float("inf"), float("-inf"), True, False, None]


def py_load(data):
    """What the reader must match: UTF-8 text with universal newlines, then json.loads."""
    text = data.decode("utf-8").replace("\r\n", "\n").replace("\r", "\n")
    return json.loads(text)


def outcome(fn, data):
    try:
        return ("ok", fn(data))
    except Exception as e:  # compare the error the caller would see
        return (type(e).__name__, str(e))


def random_value(rng, depth=0):
    kind = rng.randrange(8 if depth < 4 else 4)
    if kind == 0:
        return rng.choice(STRINGS)
    if kind == 1:
        return "".join(chr(rng.choice([rng.randrange(0x20, 0x80), rng.randrange(0, 0x110000)])) for _ in range(rng.randrange(6)))
    if kind == 2:
        return rng.choice(NUMBERS)
    if kind == 3:
        return rng.choice([rng.randrange(-10**25, 10**25), rng.uniform(-1e6, 1e6) * 10.0 ** rng.randrange(-30, 30)])
    if kind in (4, 5):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {rng.choice(STRINGS + ["k", "1", "2"]): random_value(rng, depth + 1) for _ in range(rng.randrange(5))}


def noisy(rng, v):
    """JSON text for v in the many spellings json.loads accepts."""
    ws = lambda: rng.choice(["", "", " ", "\n  ", "\t", "\r\n"])
    if isinstance(v, str):
        out = []
        for ch in v:
            r = rng.random()
            if r < 0.2 and not 0xD800 <= ord(ch) <= 0xDFFF:
                out.append(json.dumps(ch, ensure_ascii=True)[1:-1] if ord(ch) > 0xFFFF else "\\u%04X" % ord(ch))
            elif ch == "/" and r < 0.6:
                out.append("\\/")
            else:
                out.append(json.dumps(ch, ensure_ascii=r < 0.5 or 0xD800 <= ord(ch) <= 0xDFFF)[1:-1])
        return '"' + "".join(out) + '"'
    if isinstance(v, float) and v == v and abs(v) != float("inf") and rng.random() < 0.3:
        return "%.17E" % v
    if isinstance(v, int) and not isinstance(v, bool) and v == 0 and rng.random() < 0.5:
        return "-0"
    if isinstance(v, list):
        return "[" + ws() + ",".join(ws() + noisy(rng, x) + ws() for x in v) + "]"
    if isinstance(v, dict):
        items = list(v.items())
        if items and rng.random() < 0.4:  # a repeated key: the first place, the last value
            k, _ = rng.choice(items)
            items.append((k, random_value(rng, 3)))
        return "{" + ws() + ",".join(ws() + noisy(rng, k) + ws() + ":" + ws() + noisy(rng, x) + ws() for k, x in items) + "}"
    return json.dumps(v)


def test_generated_texts_read_and_write_like_json():
    rng = random.Random(7)
    for i in range(1500):
        v = random_value(rng)
        data = noisy(rng, v).encode("utf-8", "surrogatepass") if i % 2 else json.dumps(v, indent=rng.choice([None, 2])).encode()
        expected = py_load(data)
        indent = rng.choice([None, 0, 2])
        ascii_ = rng.random() < 0.8
        assert _common.jsondoc_dumps(data, indent, ascii_) == json.dumps(expected, indent=indent, ensure_ascii=ascii_)
        assert repr(_common.jsondoc_loads(data)) == repr(expected)


def test_damaged_texts_fail_exactly_like_json_loads():
    rng = random.Random(11)
    checked = 0
    for _ in range(3000):
        data = bytearray(noisy(rng, random_value(rng)).encode("utf-8", "surrogatepass"))
        for _ in range(rng.randrange(1, 3)):
            pos = rng.randrange(len(data) + 1)
            op = rng.randrange(3)
            if op == 0 and pos < len(data):
                del data[pos]
            elif op == 1:
                data[pos:pos] = rng.choice([b",", b"]", b"}", b"\"", b"\\", b"\x01", b"\xff", b"e", b"-", b".", b"0", b"\\u", b"\\ud800"])
            elif pos < len(data):
                data[pos] = rng.randrange(256)
        data = bytes(data)
        expected = outcome(py_load, data)
        got = outcome(_common.jsondoc_loads, data)
        if expected[0] == "ok":
            assert got[0] == "ok" and repr(got[1]) == repr(expected[1]), data
        else:
            assert got == expected, data
            checked += 1
    assert checked > 1000


def test_long_strings_with_a_special_byte_at_every_offset():
    # Long runs of plain characters are read several bytes at a time: a
    # special byte must be seen wherever it falls in such a run.
    specials = [b'\\"', b"\\\\", b"\\n", b"\\u00e9", b"\x7f", b"\xc3\xa9", b"\xf0\x9f\x98\x80", b"\x01", b"\x1f",
                b"\x80", b"\xff", b'"', b"\t"]
    for special in specials:
        for offset in range(18):
            body = b"x" * offset + special + b"y" * (20 - offset)
            data = b'{"k": "' + body + b'", "long key with plain text": ["' + body + b'"]}'
            assert outcome(_common.jsondoc_loads, data) == outcome(py_load, data), data
            if outcome(py_load, data)[0] == "ok":
                assert _common.jsondoc_dumps(data, None, True) == json.dumps(py_load(data))


@pytest.mark.parametrize("data", [
    b"", b"   ", b"\xef\xbb\xbf{}", b"[1,]", b"{\"a\":1,}", b"01", b"1.", b".5", b"1e", b"-", b"--1", b"+1",
    b"nul", b"NaNa", b"-NaN", b"infinity", b"\"\\x\"", b"\"\\u12\"", b"\"abc", b"\"a\tb\"", b"[1 2]", b"{1: 2}",
    b"{\"a\" 1}", b"\"\xc0\x80\"", b"\"\xed\xa0\x80\"", b"[1] x", b"\"\\ud800\\uZZZZ\"",
])
def test_invalid_texts_raise_the_interpreters_error(data):
    assert outcome(_common.jsondoc_loads, data) == outcome(py_load, data)
    assert outcome(_common.jsondoc_loads, data)[0] != "ok"


@pytest.mark.parametrize("text", [
    '{"a": 1, "b": 2, "a": 3}',
    '{"\\u0061": 1, "a": 2}',
    "{" + ", ".join('"k%d": %d' % (i % 25, i) for i in range(60)) + "}",
    '[1e400, -1e400, 1e-400, -1e-400, -0.0, -0, 1E2, 0.1e1, 123456789012345678901234567890]',
    '["\\ud83d\\ude00", "\\ud83d", "\\ude00\\ud83d", "\\ud83d\\u0041", "\\u007f\x7f"]',
    '  {"x" :[ NaN ,Infinity,-Infinity, true,false ,null ] }\n',
])
def test_special_values(text):
    data = text.encode()
    assert _common.jsondoc_dumps(data, 2, True, False) == json.dumps(py_load(data), indent=2).replace("\\u007f", "\x7f")


def test_integer_digit_limit_and_deep_nesting():
    big = b"[" + b"7" * 5000 + b"]"
    assert outcome(_common.jsondoc_loads, big) == outcome(py_load, big)
    if hasattr(sys, "set_int_max_str_digits"):
        old = sys.get_int_max_str_digits()
        sys.set_int_max_str_digits(0)
        try:
            assert _common.jsondoc_loads(big) == [int("7" * 5000)]
        finally:
            sys.set_int_max_str_digits(old)
    deep = b"[" * 100000 + b"]" * 100000
    with pytest.raises(RecursionError):
        _common.jsondoc_loads(deep)
    nested = b"[" * 50 + b"1" + b"]" * 50
    assert _common.jsondoc_loads(nested) == json.loads(nested)


# Texts and how many values each holds: every value, key and container counts one.
COUNTED = [
    (b"7", 1), (b"[]", 1), (b"[1, 2, 3]", 4), (b'{"a": 1}', 3), (b'{"a": [1, {"b": null}]}', 7),
    (b"[" * 40 + b"]" * 40, 40),
]


@pytest.mark.parametrize("text, values", COUNTED)
def test_a_bounded_parse_takes_a_text_up_to_its_number_of_values(text, values):
    assert _common.jsondoc_loads_bounded(text, values) == json.loads(text)
    assert _common.jsondoc_loads_bounded(text, values - 1) is None


@pytest.mark.parametrize("text, bound, expected", [
    # Invalid text met before the bound raises as json.loads does; met after it, the bound
    # speaks first.
    (b"[1, 2, x, 3]", 100, ("JSONDecodeError", "Expecting value: line 1 column 8 (char 7)")),
    (b"[0, 0, 0, 0, 0, x]", 3, ("ok", None)),
    # Nesting past the interpreter's limit: the interpreter's error within the bound, else the bound.
    (b"[" * 100000 + b"]" * 100000, 200000, ("RecursionError", None)),
    (b"[" * 100000 + b"]" * 100000, 1000, ("ok", None)),
])
def test_a_bounded_parse_of_invalid_text(text, bound, expected):
    got = outcome(lambda data: _common.jsondoc_loads_bounded(data, bound), text)
    assert got[0] == expected[0]
    if expected[1] is not None or got[0] == "ok":
        assert got[1] == expected[1]


def test_floats_written_as_repr():
    rng = random.Random(3)
    values = [struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(100000)]
    values += [rng.uniform(0, 1000) for _ in range(20000)] + [round(rng.uniform(0, 1000), rng.randrange(6)) for _ in range(20000)]
    values += [10.0 ** e for e in range(-330, 308)] + [1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 0.1, 2.5, -0.0, 5e-324,
                                                      1.7976931348623157e308, 2.2250738585072014e-308]
    values = [v for v in values if math.isfinite(v)]
    data = json.dumps(values).encode()
    assert _common.jsondoc_dumps(data) == json.dumps(values)

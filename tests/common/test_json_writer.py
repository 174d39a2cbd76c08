"""The shared JSON writer against json.dumps itself."""

import json
import math
import os
import random
import re
import stat

import pytest

import _common
from process_support import device_node

SPECIAL_STRINGS = [
    "", "plain", "quote\" back\\slash /", "\b\f\n\r\t", "\x00\x01\x1f", "\x7f", "caf\u00e9",
    "\u2028\u2029", "\U0001f600", "\ud83d", "\ude00", "\ud83d\ude00", "a\udc80b", "\uffff", "\U0010ffff",
    "\u0085\u00a0", "</script>",
]
SPECIAL_NUMBERS = [0, -1, 2**63, -(2**64) - 1, 10**40, 0.0, -0.0, 1.0, 1e16, 1e-5, 0.1, 100.0, 1.5e300,
                   float("nan"), float("inf"), float("-inf"), 5e-324, True, False, None]


def random_doc(rng, depth=0):
    kind = rng.randrange(9 if depth < 4 else 5)
    if kind == 0:
        return rng.choice(SPECIAL_STRINGS)
    if kind == 1:
        return "".join(chr(rng.choice([rng.randrange(0x20, 0x7f), rng.randrange(0, 0x110000)])) for _ in range(rng.randrange(6)))
    if kind == 2:
        return rng.choice(SPECIAL_NUMBERS)
    if kind == 3:
        return rng.uniform(-1e6, 1e6) * 10 ** rng.randrange(-30, 30)
    if kind == 4:
        return rng.randrange(-10**25, 10**25)
    if kind in (5, 6):
        return [random_doc(rng, depth + 1) for _ in range(rng.randrange(4))]
    if kind == 7:
        return tuple(random_doc(rng, depth + 1) for _ in range(rng.randrange(3)))
    d = {}
    for _ in range(rng.randrange(4)):
        d[rng.choice([rng.choice(SPECIAL_STRINGS), str(rng.randrange(100)), 7, 2.5, True, None])] = random_doc(rng, depth + 1)
    return d


@pytest.mark.parametrize("indent", [None, 0, 2, 4])
@pytest.mark.parametrize("ensure_ascii", [True, False])
def test_generated_documents_match_json_dumps(indent, ensure_ascii):
    rng = random.Random(1234 + (indent or 0) + ensure_ascii)
    for _ in range(400):
        doc = random_doc(rng)
        assert _common.json_dumps(doc, indent, ensure_ascii) == json.dumps(doc, indent=indent, ensure_ascii=ensure_ascii)


def test_separators_and_unescaped_del():
    doc = {"a": [1, {"b": "\x7f\u00e9"}], "c": {}}
    assert _common.json_dumps(doc, 2, True, True, (",", ":")) == json.dumps(doc, indent=2, separators=(",", ":"))
    # The merge variant leaves U+007F as it stands and escapes the rest.
    assert _common.json_dumps("\x7f\u00e9", None, True, False) == '"\x7f\\u00e9"'


def test_streaming_writer_layout():
    expected = {"name": "caf\u00e9 \U0001f600", "lines": [1, -20], "empty": [], "obj": {},
                "nested": {"x": 100.0, "y": False, "z": None, "py": (1, {"a": []})}}
    for indent in (None, 2, 4):
        assert _common.json_writer_demo(-1 if indent is None else indent) == json.dumps(expected, indent=indent)


@pytest.mark.parametrize("value", [1e16, 1e-5, 0.1, 123456789.0, 2.5e-310, -0.0, 1 / 3])
def test_float_text_is_repr(value):
    assert _common.float_repr(value) == repr(value)


class Sub(str):
    pass


@pytest.mark.parametrize("obj,exc,message", [
    ({1, 2}, TypeError, "Object of type set is not JSON serializable"),
    ({(1, 2): 3}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
    (b"x", TypeError, "Object of type bytes is not JSON serializable"),
])
def test_errors_match(obj, exc, message):
    with pytest.raises(exc) as ours:
        _common.json_dumps(obj)
    with pytest.raises(exc) as theirs:
        json.dumps(obj)
    assert str(ours.value) == str(theirs.value) == message


def test_circular_and_subclasses():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference detected"):
        _common.json_dumps(loop)
    import enum

    class Color(enum.IntEnum):
        RED = 1

    doc = {Sub("k"): [Sub("v"), Color.RED, math.pi]}
    assert _common.json_dumps(doc, 4) == json.dumps(doc, indent=4)
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        _common.json_dumps(deep)


def script_safe_reference(doc):
    # json.dumps without ASCII escaping, then every "<" and every lone
    # surrogate as its \u escape: what may stand inside a <script> element.
    text = json.dumps(doc, ensure_ascii=False)
    return re.sub("[<\ud800-\udfff]", lambda m: "\\u%04x" % ord(m.group()), text)


def test_script_safe_output_from_objects_and_parsed_documents():
    rng = random.Random(77)
    docs = [random_doc(rng) for _ in range(400)] + [{"</script><!--": ["a<b", "\ud83d", "<"]}]
    for doc in docs:
        want = script_safe_reference(doc)
        assert _common.json_dumps(doc, None, False, script_safe=True) == want
        assert "<" not in want
        data = json.dumps(doc).encode()
        assert _common.jsondoc_dumps(data, None, False, script_safe=True) == script_safe_reference(json.loads(data))


# ---- the file writer -------------------------------------------------------------

LARGE_DOC = {
    "scripts": {f"pkg/run{i}.py": [f"pkg.mod{j}.f{j % 15}" for j in range(i % 40)] for i in range(200)},
    "caf\u00e9 \U0001f600": ["\ud83d", "a\udc80b", "</script>", "\x00\x7f"],
    "numbers": [0, -1, 2**63, -(2**64) - 1, 0.1, -0.0, 1e16, float("nan"), float("-inf"), True, False, None],
    "python values": (1, {"7": [], 2.5: {}}),
    "empty": [{}, [], ""],
}


@pytest.mark.parametrize("indent", [None, 0, 4])
@pytest.mark.parametrize("chunk", [1, 100, 1 << 20])
def test_file_writer_matches_json_dumps(tmp_path, indent, chunk):
    # Flushed after every value (chunk 1), every few lines, or once at the end:
    # the file holds json.dumps's bytes in every case.
    rng = random.Random(77 + chunk)
    docs = [LARGE_DOC, {}, [], "x", 5] + [random_doc(rng) for _ in range(60)]
    target = tmp_path / "doc.json"
    for doc in docs:
        _common.json_write_file(str(target), doc, -1 if indent is None else indent, chunk)
        assert target.read_bytes() == json.dumps(doc, indent=indent).encode()
    assert os.listdir(tmp_path) == ["doc.json"]


def test_file_writer_is_atomic(tmp_path):
    target = tmp_path / "doc.json"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    # A value that cannot be written, far past the first chunks written out.
    bad = dict(LARGE_DOC, zzz={1, 2})
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable"):
        _common.json_write_file(str(target), bad, 4, 64)
    assert target.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["doc.json"]

    _common.json_write_file(str(target), LARGE_DOC, 4, 64)
    assert target.read_bytes() == json.dumps(LARGE_DOC, indent=4).encode()
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640

    link = tmp_path / "link.json"
    link.symlink_to(target)
    _common.json_write_file(str(link), [1], 4, 64)
    assert link.is_symlink() and target.read_bytes() == b"[\n    1\n]"

    with pytest.raises(FileNotFoundError):
        _common.json_write_file(str(tmp_path / "missing" / "x.json"), [], 4, 64)
    assert sorted(os.listdir(tmp_path)) == ["doc.json", "link.json"]


def test_file_writer_writes_devices_in_place(tmp_path):
    null = tmp_path / "null"
    device_node(null)
    _common.json_write_file(str(null), LARGE_DOC, 4, 64)
    assert stat.S_ISCHR(os.lstat(null).st_mode)
    assert os.listdir(tmp_path) == ["null"]

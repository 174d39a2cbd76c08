"""Functions bound by the interpreter itself, and child output decoded as
subprocess's text mode decodes it."""

import inspect
import subprocess
import sys

import pytest

import _common


def reference(a: "int", b=2, *, c: "str | None", d=None) -> "tuple":
    """Hands its bound arguments back."""
    return (a, b, c, d)


def outcome(f, args, kwargs):
    try:
        return f(*args, **kwargs)
    except TypeError as e:
        return "TypeError: " + str(e).replace("reference", "NAME").replace("pyfunc_demo", "NAME")


@pytest.mark.parametrize("args,kwargs", [
    ((1,), {"c": 3}), ((1, 5), {"c": 3, "d": 4}), ((), {"a": 1, "c": 2}), ((), {}), ((1,), {}),
    ((1, 2, 3), {"c": 1}), ((1, 2, 3), {}), ((1,), {"a": 1, "c": 1}), ((1,), {"c": 1, "e": 2}),
    ((1,), {"b": 1, "c": 2}), ((1, 2), {"b": 1, "c": 2}),
])
def test_binding_is_the_interpreters(args, kwargs):
    assert outcome(_common.pyfunc_demo, args, kwargs) == outcome(reference, args, kwargs)


def test_function_attributes():
    f = _common.pyfunc_demo
    assert inspect.signature(f) == inspect.signature(reference)
    assert f.__annotations__ == reference.__annotations__
    assert (f.__doc__, f.__name__, f.__qualname__, f.__module__) == (reference.__doc__, "pyfunc_demo", "pyfunc_demo", "_common")
    assert (f.__defaults__, f.__kwdefaults__) == ((2,), {"d": None})


@pytest.mark.parametrize("data", [
    b"", b"plain\n", b"a\r\nb\rc\n\r\r\n", "caf\u00e9 \u2028 \U0001f600".encode(), b"\xff\xfe", b"ok\xc3", b"\r",
])
def test_text_mode_decoding_matches_subprocess(data):
    code = "import sys; sys.stdout.buffer.write(%r)" % data
    try:
        expected = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True).stdout
    except UnicodeDecodeError as e:
        with pytest.raises(UnicodeDecodeError) as exc:
            _common.textmode_decode(data)
        assert str(exc.value) == str(e)
        assert "\ufffd" in _common.textmode_decode_lenient(data)
    else:
        assert _common.textmode_decode(data) == expected == _common.textmode_decode_lenient(data)

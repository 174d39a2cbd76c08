"""One function rewritten into an output document (refactor_single_function), the
entry update (update_function_in_json) and the two line-list helpers.

LLM answers come from the loopback backend's proxy endpoint through the real
proxy client.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import tools.LLM.jsonrewrite as jsonrewrite
import tools.LLM.prompts as prompts
from conftest import FIXTURES_DIR
from fakes.backend import FakeBackend, Reply
from tools.LLM.errors import LLMProviderError

SHAPES_DIR = os.path.join(FIXTURES_DIR, "refactor_shapes")
TOKEN = "tok-5521"


@pytest.fixture
def docs(tmp_path):
    """The shapes document as input, its copy as output, and the source file."""
    src, out = tmp_path / "shapes.json", tmp_path / "out" / "shapes.json"
    out.parent.mkdir()
    shutil.copy(os.path.join(SHAPES_DIR, "shapes.json"), src)
    shutil.copy(src, out)
    shutil.copy(os.path.join(SHAPES_DIR, "shapes.py"), tmp_path / "shapes.py")
    return src, out, tmp_path / "shapes.py"


def proxy(server):
    return dict(proxyrelay_backend_url=server.url, proxyrelay_runner_id=7, proxyrelay_token=TOKEN)


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def two_space(doc):
    return json.dumps(doc, indent=2, ensure_ascii=False)


# ---- refactor_single_function ---------------------------------------------------------

def test_rewrite_lands_on_its_entry_with_a_new_span(backend, docs, capsys):
    src, out, _ = docs
    backend.refactor_with(lambda lines: ["    def describe(self):", "        return 'c \u2192'", "", "  "])
    jsonrewrite.refactor_single_function(src, out, "describe", **proxy(backend))

    expected = load(src)
    entry = expected["functions"][6]
    entry["lines"], entry["function_code"] = [32, 33], ["    def describe(self):", "        return 'c \u2192'"]
    assert out.read_text(encoding="utf-8") == two_space(expected)
    assert capsys.readouterr().out == (f"\u2192 Refactoring function: describe\n"
                                       f"\u2705 Refactored 'describe' written to: {out}\n")
    body = backend.llm_requests("llm/refactor")[0].json()
    assert body["model"] == "gpt-4o" and body["verbose"] is True
    assert body["func_lines"] == load(src)["functions"][6]["function_code"]


@pytest.mark.parametrize("answer", [None, [], ["", "   ", "\t"]])
def test_an_empty_answer_keeps_the_original_code(backend, docs, capsys, answer):
    src, out, _ = docs
    backend.refactor_with(lambda lines: answer)
    jsonrewrite.refactor_single_function(src, out, "describe", **proxy(backend))
    entry = load(out)["functions"][6]
    assert entry["function_code"] == ["    def describe(self):",
                                      "        return f\"circle {self.r} \u2192 {math.pi * self.r ** 2:.1f}\""]
    assert entry["lines"] == [32, 33]
    assert "  ! Refactor failed for 'describe' \u2014 using original. Error: " in capsys.readouterr().out


def test_an_answer_of_other_values_is_written_as_text(backend, docs):
    src, out, _ = docs
    backend.refactor_with(lambda lines: ["def describe(self):", 1, None])
    jsonrewrite.refactor_single_function(src, out, "describe", verbose=False, **proxy(backend))
    assert load(out)["functions"][6]["function_code"] == ["def describe(self):", "1", "None"]


def test_a_transport_failure_writes_the_unchanged_lines_trimmed(backend, docs, capsys):
    src, out, _ = docs
    backend.script_llm("llm/refactor", Reply.raw(b"<html>bad gateway</html>", status=502))
    jsonrewrite.refactor_single_function(src, out, "area", **proxy(backend))
    entry = load(out)["functions"][1]
    assert entry["function_code"] == ["    def area(self):", "        return 0"] and entry["lines"] == [8, 9]


@pytest.mark.parametrize("verbose", [True, False])
def test_a_failed_rewrite_keeps_the_code_without_trailing_blanks(docs, monkeypatch, capsys, verbose):
    src, out, _ = docs

    def broken(func_lines, **kwargs):
        raise RuntimeError("model overloaded")

    monkeypatch.setattr(prompts, "run_refactor", broken)
    jsonrewrite.refactor_single_function(src, out, "area", model="m", verbose=verbose)
    entry = load(out)["functions"][1]
    assert entry["lines"] == [8, 9]  # recorded [8, 11]: two blank lines dropped
    assert entry["function_code"] == ["    def area(self):", "        return 0"]
    printed = capsys.readouterr().out
    if verbose:
        assert "  ! Refactor failed for 'area' \u2014 using original. Error: model overloaded\n" in printed
    else:
        assert printed == ""


def test_provider_error_leaves_the_output_untouched(backend, docs, capsys):
    src, out, _ = docs
    before = out.read_bytes()
    backend.script_llm("llm/refactor", FakeBackend.provider_error("authentication", "bad key"))
    with pytest.raises(LLMProviderError):
        jsonrewrite.refactor_single_function(src, out, "area", **proxy(backend))
    assert out.read_bytes() == before
    assert "Refactored '" not in capsys.readouterr().out


def test_class_aware_choice_and_the_missing_method(backend, docs, capsys):
    src, out, py = docs
    backend.refactor_with(lambda lines: lines[:1] + ["        return 4"])
    jsonrewrite.refactor_single_function(src, out, "area", class_name="Square", source_py_path=py,
                                         **proxy(backend))
    doc = load(out)
    assert doc["functions"][3]["function_code"] == ["    def area(self):", "        return 4"]
    assert doc["functions"][1] == load(src)["functions"][1]

    # Style defines no __init__: the item is skipped, not written onto another class's method
    before = out.read_bytes()
    capsys.readouterr()
    jsonrewrite.refactor_single_function(src, out, "__init__", class_name="Style", source_py_path=py,
                                         **proxy(backend))
    assert out.read_bytes() == before
    assert capsys.readouterr().out == f"  ! Function '__init__' not found in {src}\n"
    assert len(backend.llm_requests("llm/refactor")) == 1


class ShiftingPath:
    """A path object that names the source once, and a missing file after."""

    def __init__(self, first, later):
        self.answers = [first, later]

    def __fspath__(self):
        return self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]


def test_source_path_object_is_read_once(backend, docs, tmp_path):
    src, out, py = docs
    backend.refactor_with(lambda lines: lines[:1] + ["        return 4"])
    jsonrewrite.refactor_single_function(src, out, "area", class_name="Square",
                                         source_py_path=ShiftingPath(str(py), str(tmp_path / "missing.py")),
                                         **proxy(backend))
    doc = load(out)
    assert doc["functions"][3]["function_code"] == ["    def area(self):", "        return 4"]
    assert doc["functions"][1] == load(src)["functions"][1]  # not written onto the first area


def test_absent_function_does_nothing(backend, docs, capsys):
    src, out, _ = docs
    before = out.read_bytes()
    jsonrewrite.refactor_single_function(src, out, "volume", verbose=0, **proxy(backend))
    assert out.read_bytes() == before and capsys.readouterr().out == "" and backend.requests == []


def test_spans_from_the_recorded_start(backend, tmp_path):
    doc = {"functions": [{"name": "f", "function_code": ["def f():", "    pass"]},
                         {"name": "g", "lines": [3, 4], "function_code": ["def g():", "    pass"]}]}
    src, out = tmp_path / "in.json", tmp_path / "out.json"
    src.write_text(json.dumps(doc), encoding="utf-8")
    out.write_text(json.dumps(doc), encoding="utf-8")
    backend.refactor_with(lambda lines: ["def f():", "    x = 1", "    y = 2", "    return x + y"])
    jsonrewrite.refactor_single_function(src, out, "f", verbose=False, **proxy(backend))
    result = load(out)["functions"]
    assert result[0]["lines"] == [1, 4]          # no lines: starts at 1; the new span reaches into g's
    assert result[1]["lines"] == [3, 4]          # nothing else moves
    assert list(result[0]) == ["name", "function_code", "lines"]


def test_entry_only_in_the_input_rewrites_the_output_unchanged(backend, docs, capsys):
    src, out, _ = docs
    out.write_text(json.dumps({"functions": [], "blocks": [], "note": "caf\u00e9"}, indent=4), encoding="utf-8")
    jsonrewrite.refactor_single_function(src, out, "describe", **proxy(backend))
    assert out.read_text(encoding="utf-8") == two_space({"functions": [], "blocks": [], "note": "caf\u00e9"})
    assert "\u2705 Refactored 'describe' written to: " in capsys.readouterr().out


@pytest.mark.parametrize("doc, error", [
    ({"functions": [{"name": "f", "lines": [1, 1], "function_code": "def f(): pass"}]}, TypeError),
    ({"functions": [{"name": "f", "lines": ["one", 1], "function_code": ["def f(): pass"]}]}, ValueError),
    ([], AttributeError),
])
def test_document_errors_write_nothing(backend, tmp_path, doc, error):
    src, out = tmp_path / "in.json", tmp_path / "out.json"
    src.write_text(json.dumps(doc), encoding="utf-8")
    out.write_text("{}", encoding="utf-8")
    with pytest.raises(error):
        jsonrewrite.refactor_single_function(src, out, "f", **proxy(backend))
    assert out.read_text() == "{}"


@pytest.mark.parametrize("kwargs, name", [
    ({"func_name": None}, "func_name"),
    ({"model": None}, "model"),
    ({"provider": 1}, "provider"),
    ({"class_name": b"A"}, "class_name"),
    ({"proxyrelay_runner_id": "7"}, "proxyrelay_runner_id"),
    ({"proxyrelay_token": 7}, "proxyrelay_token"),
])
def test_argument_types_are_checked_before_reading(tmp_path, kwargs, name):
    args = dict(input_json_path=tmp_path / "missing.json", output_json_path=tmp_path / "x.json", func_name="f")
    args.update(kwargs)
    with pytest.raises(TypeError, match=name):
        jsonrewrite.refactor_single_function(**args)


# ---- update_function_in_json -----------------------------------------------------------

def test_update_keeps_key_order_and_writes_two_space_unescaped(docs):
    _, out, _ = docs
    jsonrewrite.update_function_in_json(out, "describe", [32, 32], [["    def describe(self): return '\u00e9'"]])
    doc = load(os.path.join(SHAPES_DIR, "shapes.json"))
    doc["functions"][6]["lines"] = [32, 32]
    doc["functions"][6]["function_code"] = ["    def describe(self): return '\u00e9'"]
    assert out.read_bytes() == two_space(doc).encode("utf-8")


@pytest.mark.parametrize("doc", [{"blocks": [], "x": "\u2192"}, {"functions": [{"name": "g"}]}])
def test_update_without_the_function_rewrites_the_document_unchanged(tmp_path, doc):
    path = tmp_path / "doc.json"
    path.write_text(json.dumps(doc, indent=4), encoding="utf-8")
    jsonrewrite.update_function_in_json(str(path), "f", [1, 2], [["def f(): pass"]])
    assert path.read_text(encoding="utf-8") == two_space(doc)


@pytest.mark.parametrize("new_lines, new_code, error", [
    ([1, 2], [], IndexError),
    ([1, 2], ["def f(): pass"], TypeError),
    ([1, object()], [["def f(): pass"]], TypeError),          # fails while serialising
    ([1, 1], [["x = '\ud800'"]], UnicodeEncodeError),         # not writable as UTF-8
])
def test_failed_update_leaves_the_old_document(docs, new_lines, new_code, error):
    _, out, _ = docs
    before = out.read_bytes()
    with pytest.raises(error):
        jsonrewrite.update_function_in_json(out, "describe", new_lines, new_code)
    assert out.read_bytes() == before
    assert os.listdir(out.parent) == ["shapes.json"]


def test_failure_in_the_middle_of_the_write_leaves_the_old_document(docs):
    # A child interpreter limited to small files: the write of the grown
    # document fails part-way with EFBIG.
    _, out, _ = docs
    before = out.read_bytes()
    program = textwrap.dedent(f"""
        import resource, signal, sys
        import velmora_saas
        import tools.LLM.jsonrewrite as jsonrewrite
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({len(before) + 100}, {len(before) + 100}))
        try:
            jsonrewrite.update_function_in_json({str(out)!r}, "describe", [32, 900], [["# x" * 20] * 900])
        except OSError as e:
            print("failed", e.errno)
    """)
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "failed 27", done.stderr
    assert out.read_bytes() == before
    assert os.listdir(out.parent) == ["shapes.json"]


@pytest.mark.parametrize("kwargs, name", [
    ({"func_name": None}, "func_name"),
    ({"new_lines": (1, 2)}, "new_lines"),
    ({"new_code": ([],)}, "new_code"),
    ({"class_name": 1}, "class_name"),
])
def test_update_argument_types(tmp_path, kwargs, name):
    args = dict(json_path=tmp_path / "missing.json", func_name="f", new_lines=[1, 1], new_code=[[]])
    args.update(kwargs)
    with pytest.raises(TypeError, match=name):
        jsonrewrite.update_function_in_json(**args)


# ---- line helpers ---------------------------------------------------------------------------

@pytest.mark.parametrize("obj, expected", [
    ("a\r\nb\n", ["a", "b"]),
    ("a\x0bb\x1cc\u2028d\x85e", ["a", "b", "c", "d", "e"]),
    ("", []),
    (None, []),
    (["a\nb"], ["a\nb"]),
    ([3, None, "x"], ["3", "None", "x"]),
    (5, ["5"]),
    (("a", "b"), ["('a', 'b')"]),
])
def test_to_lines(obj, expected):
    assert jsonrewrite._to_lines(obj) == expected


@pytest.mark.parametrize("lines, expected", [
    (["a", "", "  ", "\t"], ["a"]),
    (["", "a", "  "], ["", "a"]),
    ([], []),
    (["    "], []),
    (["a \u00a0"], ["a \u00a0"]),
])
def test_strip_trailing_blanks(lines, expected):
    before = list(lines)
    result = jsonrewrite._strip_trailing_blanks(lines)
    assert result == expected and lines == before and result is not lines
    with pytest.raises(TypeError):
        jsonrewrite._strip_trailing_blanks(tuple(lines))
    with pytest.raises(AttributeError):
        jsonrewrite._strip_trailing_blanks(["a", 3])


def test_load_time_bindings():
    import tools.LLM.refactor as refactor
    assert jsonrewrite.simplify_function_from_file is refactor.simplify_function_from_file
    assert jsonrewrite._find_fn_in_class is refactor._find_fn_in_class
    assert jsonrewrite.LLMProviderError is LLMProviderError

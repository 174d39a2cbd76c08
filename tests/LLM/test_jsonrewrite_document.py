"""Every function of a document rewritten: the spacing rule, the copy that is
updated in place (refactor_json_via_modulev2) and the minimal document
(refactor_json_via_module)."""

import json
import os
import shutil

import pytest

import tools.LLM.jsonrewrite as jsonrewrite
import tools.LLM.prompts as prompts
from conftest import FIXTURES_DIR
from fakes.backend import FakeBackend
from tools.LLM.errors import LLMProviderError

SHAPES = os.path.join(FIXTURES_DIR, "refactor_shapes", "shapes.json")
TOKEN = "tok-0042"


@pytest.fixture(autouse=True)
def no_proxy_env(monkeypatch):
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def backend():
    with FakeBackend(runner_id=7) as server:
        yield server


@pytest.fixture
def local(monkeypatch):
    """The local back end (the minimal rewrite's only road): ``local.rewrite(lines)`` answers."""
    class Local:
        calls = []

        @staticmethod
        def rewrite(lines):
            return lines

    def run_refactor(func_lines, **kwargs):
        Local.calls.append((func_lines, kwargs))
        answer = Local.rewrite(func_lines)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    monkeypatch.setattr(prompts, "run_refactor", run_refactor)
    Local.calls = []
    return Local


def proxy(server):
    return dict(proxyrelay_backend_url=server.url, proxyrelay_runner_id=7, proxyrelay_token=TOKEN)


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def fn(name, start, end, n_code=None, **extra):
    n = end - start + 1 if n_code is None else n_code
    return {"name": name, "lines": [start, end], "has_return_value": False,
            "function_code": [f"def {name}():"] + ["    pass"] * (n - 1), **extra}


def write_pair(tmp_path, doc):
    src, out = tmp_path / "in.json", tmp_path / "out.json"
    src.write_text(json.dumps(doc, indent=4), encoding="utf-8")
    shutil.copy(src, out)
    return src, out


def grow_to(sizes):
    """An answer of sizes[name] lines for each function."""
    def rewrite(lines):
        name = lines[0].split()[1].split("(")[0]
        return [lines[0]] + ["    x = 1"] * (sizes[name] - 1)
    return rewrite


# ---- the spacing rule ----------------------------------------------------------------

@pytest.mark.parametrize("sizes, spans", [
    ({"f": 7, "g": 5}, [[1, 7], [10, 14]]),   # 7 + 3 = 10 > 8: g moves down
    ({"f": 2, "g": 5}, [[1, 2], [8, 12]]),    # 2 + 3 = 5 <= 8: g keeps its start
])
def test_spacing_examples(backend, tmp_path, sizes, spans):
    src, out = write_pair(tmp_path, {"functions": [fn("f", 1, 5), fn("g", 8, 12)]})
    backend.refactor_with(grow_to(sizes))
    jsonrewrite.refactor_json_via_modulev2(src, out, verbose=False, **proxy(backend))
    assert [f["lines"] for f in load(out)["functions"]] == spans


def test_entries_are_processed_in_recorded_order(backend, tmp_path, capsys):
    doc = {"functions": [fn("c", 20, 21), fn("a", 1, 2), fn("b1", 10, 11), fn("b2", 10, 11),
                         {"lines": [5, 6], "function_code": ["def nameless():"]},
                         {"name": "three", "lines": [1, 2, 3], "function_code": ["def three():"]},
                         {"name": "text", "lines": "1-2", "function_code": ["def text():"]},
                         {"name": "none", "function_code": ["def none():"]}]}
    src, out = write_pair(tmp_path, doc)
    backend.refactor_with(grow_to({"a": 9, "b1": 1, "b2": 2, "c": 1}))
    jsonrewrite.refactor_json_via_modulev2(src, out, **proxy(backend))
    sent = [r.json()["func_lines"][0] for r in backend.llm_requests("llm/refactor")]
    assert sent == ["def a():", "def b1():", "def b2():", "def c():"]
    assert capsys.readouterr().out == (
        "\u2192 Refactoring function: a\n"
        "\u2022 Skipping function at index 1: missing 'name'\n"
        "\u2192 Refactoring function: b1\n"
        "\u2192 Refactoring function: b2\n"
        "\u2192 Refactoring function: c\n"
        f"\u2705 Refactored minimal JSON written to: {out}\n")
    result = load(out)["functions"]
    # a: [1, 9]; the nameless entry neither moves nor counts; b1 from 9 + 3
    assert [f["lines"] for f in result[:4]] == [[20, 20], [1, 9], [12, 12], [15, 16]]
    assert result[4:] == doc["functions"][4:]


def test_the_copy_keeps_everything_not_rewritten(backend, tmp_path):
    doc = {"global_usage": {"imported_modules_used": ["os"]},
           "functions": [fn("f", 3, 4, loc_no_comments=1)],
           "blocks": [{"name": "block_1", "lines": [1, 2], "function_code": ["import os"]}], "extra": 1.5}
    src, out = write_pair(tmp_path, doc)
    backend.refactor_with(lambda lines: ["def f():", "    return 1", "", " "])
    jsonrewrite.refactor_json_via_modulev2(src, out, verbose=False, **proxy(backend))
    doc["functions"][0].update(lines=[3, 4], function_code=["def f():", "    return 1"])
    assert out.read_text(encoding="utf-8") == json.dumps(doc, indent=2, ensure_ascii=False)


def test_a_copy_that_differs_from_its_input_is_updated_by_name(backend, tmp_path):
    src, out = write_pair(tmp_path, {"functions": [fn("f", 1, 2), fn("g", 4, 5)]})
    out.write_text(json.dumps({"functions": [fn("g", 40, 41), fn("x", 1, 1), fn("f", 10, 11)], "note": 1}))
    backend.refactor_with(lambda lines: lines[:1] + ["    return 7"])
    jsonrewrite.refactor_json_via_modulev2(src, out, verbose=False, **proxy(backend))
    g, x, f = load(out)["functions"]
    assert (f["lines"], g["lines"], x["lines"]) == ([1, 2], [5, 6], [1, 1])
    assert f["function_code"] == ["def f():", "    return 7"] and x["function_code"] == ["def x():"]


# ---- decided behaviour ----------------------------------------------------------------

def test_methods_of_the_same_name_each_get_their_own_rewrite(backend, tmp_path, capsys):
    # shapes.json has three __init__ and four area entries
    src, out = tmp_path / "shapes.json", tmp_path / "out.json"
    shutil.copy(SHAPES, src)
    shutil.copy(SHAPES, out)
    backend.refactor_with(lambda lines: lines + [lines[0][:lines[0].index("def")] + "    # tuned"])
    jsonrewrite.refactor_json_via_modulev2(src, out, verbose=False, **proxy(backend))
    original = load(src)["functions"]
    sent = [r.json()["func_lines"] for r in backend.llm_requests("llm/refactor")]
    assert sent == [f["function_code"] for f in original]
    for before, after in zip(original, load(out)["functions"]):
        assert after["function_code"][:2] == before["function_code"][:2]
        assert after["function_code"][-1].endswith("# tuned")
    assert capsys.readouterr().out == ""


def rebuild(doc):
    """The source text a document stands for: entries in start order, each padded to its start line."""
    out = []
    for e in sorted(doc["functions"] + doc["blocks"], key=lambda e: e["lines"][0]):
        out += [""] * (e["lines"][0] - 1 - len(out))
        out += e["function_code"]
    return "\n".join(out) + "\n"


def test_blocks_move_with_the_function_before_them(backend, tmp_path):
    # Circle.Style.area grows by eight lines: describe moves below the
    # module-level REGISTRY block unless that block moves too.
    src, out = tmp_path / "shapes.json", tmp_path / "out.json"
    shutil.copy(SHAPES, src)
    shutil.copy(SHAPES, out)
    backend.refactor_with(lambda lines: lines + ["            # step"] * 8 if lines[1].endswith("-1") else lines)
    jsonrewrite.refactor_json_via_modulev2(src, out, verbose=False, **proxy(backend))
    doc = load(out)

    def order(d):
        return [e["name"] + str(i) for i, e in sorted(
            ((i, e) for i, e in enumerate(d["functions"] + d["blocks"])), key=lambda p: p[1]["lines"][0])]

    assert order(doc) == order(load(src))
    code = rebuild(doc)
    compile(code, "shapes.py", "exec")
    namespace = {}
    exec(code, namespace)
    assert namespace["Circle"](1).describe() == "circle 1 \u2192 3.1"
    blocks = {b["name"]: b["lines"] for b in doc["blocks"]}
    # each block moves with the function before it: Circle.__init__ +2, describe +12
    assert blocks["block_4"] == [30, 30] and blocks["block_5"] == [48, 50]
    assert [f["lines"] for f in doc["functions"]][-3:] == [[31, 41], [44, 45], [51, 52]]


@pytest.mark.parametrize("answer", [None, [], ["  ", ""]])
def test_an_empty_answer_keeps_the_original_code(backend, tmp_path, capsys, answer):
    doc = {"functions": [fn("f", 1, 3), {"name": "g", "lines": [5, 5]}]}
    src, out = write_pair(tmp_path, doc)
    backend.refactor_with(lambda lines: answer)
    jsonrewrite.refactor_json_via_modulev2(src, out, **proxy(backend))
    f, g = load(out)["functions"]
    assert f["function_code"] == doc["functions"][0]["function_code"] and f["lines"] == [1, 3]
    assert g["function_code"] == ["pass"] and g["lines"] == [6, 6]  # no code of its own: "pass"
    printed = capsys.readouterr().out
    assert "  ! Refactor failed for 'f' \u2014 using original. Error: " in printed
    assert "  ! Refactor failed for 'g' \u2014 using original. Error: 'function_code'" in printed


# ---- failures ------------------------------------------------------------------------------

def test_provider_error_keeps_what_was_written_before_it(backend, tmp_path, capsys):
    src, out = write_pair(tmp_path, {"functions": [fn("f", 1, 2), fn("g", 4, 5), fn("h", 7, 8)]})
    calls = []

    def answer(lines):
        calls.append(lines[0])
        if lines[0] == "def g():":
            return FakeBackend.provider_error("quota", "exhausted")
        return ["def f(): return 1"]

    backend.refactor_with(answer)
    with pytest.raises(LLMProviderError):
        jsonrewrite.refactor_json_via_modulev2(src, out, **proxy(backend))
    result = load(out)["functions"]
    assert result[0]["function_code"] == ["def f(): return 1"] and result[0]["lines"] == [1, 1]
    assert result[1:] == load(src)["functions"][1:]
    assert calls == ["def f():", "def g():"]
    assert "Refactored minimal JSON" not in capsys.readouterr().out


def test_failed_calls_fall_back_and_go_on(local, tmp_path, capsys):
    f_entry = fn("f", 1, 4) | {"function_code": ["def f():", "    pass", "", ""]}
    src, out = write_pair(tmp_path, {"functions": [f_entry, fn("g", 6, 7)]})
    local.rewrite = lambda lines: RuntimeError("timeout talking to model") if lines[0] == "def f():" else "def g(): ..."
    jsonrewrite.refactor_json_via_modulev2(src, out)
    f, g = load(out)["functions"]
    assert f["function_code"] == ["def f():", "    pass"] and f["lines"] == [1, 2]
    assert g["function_code"] == ["def g():", "    pass"] and g["lines"] == [6, 7]  # a text answer is refused
    printed = capsys.readouterr().out
    assert "  ! Refactor failed for 'f' \u2014 using original. Error: timeout talking to model\n" in printed
    assert "  ! Refactor failed for 'g' \u2014 using original. Error: the refactor back end must answer" in printed
    assert [kw for _, kw in local.calls][0] == {"model": "gpt-5", "api_key": None, "provider": None,
                                                "objective": "loc", "verbose": False}


@pytest.mark.parametrize("content, error, text", [
    ({"functions": {"name": "f"}}, ValueError, "Invalid JSON: 'functions' must be a list."),
    ({"functions": None}, ValueError, "Invalid JSON: 'functions' must be a list."),
    ({"functions": ["f"]}, AttributeError, "get"),
    ({"functions": [fn("f", 1, 2), {"name": "g", "lines": ["a", 2]}]}, TypeError, "<"),
    ({"functions": [fn("f", 1, 2) | {"function_code": "def f(): pass"}]}, TypeError, "function_code"),
    ([1], AttributeError, "get"),
])
def test_document_errors(local, tmp_path, content, error, text):
    src, out = write_pair(tmp_path, content)
    before = out.read_bytes()
    with pytest.raises(error, match=text):
        jsonrewrite.refactor_json_via_modulev2(src, out)
    assert out.read_bytes() == before and local.calls == []


def test_missing_files(local, tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        jsonrewrite.refactor_json_via_modulev2(str(tmp_path / "a//in.json"), tmp_path / "out.json")
    assert str(info.value) == f"Input JSON not found: {tmp_path / 'a' / 'in.json'}"
    src = tmp_path / "in.json"
    src.write_text(json.dumps({"functions": [fn("f", 1, 2)]}), encoding="utf-8")
    with pytest.raises(FileNotFoundError):
        jsonrewrite.refactor_json_via_modulev2(src, tmp_path / "missing.json")
    assert len(local.calls) == 1  # the copy is read at its first update
    src.write_text(json.dumps({"functions": [{"name": "f"}]}), encoding="utf-8")
    jsonrewrite.refactor_json_via_modulev2(src, tmp_path / "missing.json", verbose=False)


def test_nothing_to_rewrite_leaves_the_copy_as_it_was(local, tmp_path, capsys):
    src, out = write_pair(tmp_path, {"functions": [], "blocks": [{"name": "block_1", "lines": [1, 1]}]})
    before = out.read_bytes()
    jsonrewrite.refactor_json_via_modulev2(src, out)
    assert out.read_bytes() == before
    assert capsys.readouterr().out == f"\u2705 Refactored minimal JSON written to: {out}\n"


@pytest.mark.parametrize("kwargs, name", [
    ({"model": 5}, "model"), ({"objective": None}, "objective"), ({"api_key": 1}, "api_key"),
    ({"provider": b"x"}, "provider"), ({"proxyrelay_runner_id": "7"}, "proxyrelay_runner_id"),
    ({"proxyrelay_backend_url": 1}, "proxyrelay_backend_url"), ({"proxyrelay_token": []}, "proxyrelay_token"),
])
def test_argument_types_are_checked_first(tmp_path, kwargs, name):
    with pytest.raises(TypeError, match=name):
        jsonrewrite.refactor_json_via_modulev2(tmp_path / "missing.json", tmp_path / "out.json", **kwargs)
    if "proxyrelay_backend_url" not in kwargs and "proxyrelay_runner_id" not in kwargs \
            and "proxyrelay_token" not in kwargs:
        with pytest.raises(TypeError, match=name):
            jsonrewrite.refactor_json_via_module(tmp_path / "missing.json", tmp_path / "out.json", **kwargs)


def test_float_runner_id_reaches_the_proxy_as_int(backend, tmp_path):
    src, out = write_pair(tmp_path, {"functions": [fn("f", 1, 2)]})
    jsonrewrite.refactor_json_via_modulev2(src, out, verbose=False, proxyrelay_backend_url=backend.url,
                                           proxyrelay_runner_id=7.0, proxyrelay_token=TOKEN)
    assert [r.path for r in backend.requests] == ["/runners/7/llm/refactor"]


# ---- the minimal document ---------------------------------------------------------------------

def test_minimal_document(local, tmp_path, capsys):
    doc = {"functions": [fn("g", 8, 12), fn("f\u00e9", 1, 5), fn("f\u00e9", 1, 5),
                         {"name": "x", "lines": [1, 2, 3]}], "blocks": [{"name": "block_1", "lines": [6, 7]}]}
    src = tmp_path / "in.json"
    src.write_text(json.dumps(doc), encoding="utf-8")
    out = tmp_path / "new" / "deeper" / "min.json"
    local.rewrite = lambda lines: lines + ["    # caf\u00e9"]
    jsonrewrite.refactor_json_via_module(src, out, model="m", api_key="k", provider="p", objective="speed")
    code = doc["functions"][1]["function_code"] + ["    # caf\u00e9"]
    expected = {"functions": [
        {"name": "f\u00e9", "lines": [1, 6], "simplified_code": code},
        {"name": "f\u00e9", "lines": [9, 14], "simplified_code": code},
        {"name": "g", "lines": [17, 22], "simplified_code": doc["functions"][0]["function_code"] + ["    # caf\u00e9"]},
    ]}
    assert out.read_bytes() == json.dumps(expected, indent=4).encode("ascii")
    assert local.calls[0][1] == {"model": "m", "api_key": "k", "provider": "p", "objective": "speed",
                                 "verbose": False}
    assert capsys.readouterr().out.endswith(f"\u2705 Refactored minimal JSON written to: {out}\n")


def test_minimal_document_stops_without_writing(local, tmp_path):
    src = tmp_path / "in.json"
    src.write_text(json.dumps({"functions": [fn("f", 1, 2), fn("g", 4, 5)]}), encoding="utf-8")
    local.rewrite = lambda lines: LLMProviderError("billing", "card declined") if lines[0] == "def g():" else lines
    with pytest.raises(LLMProviderError):
        jsonrewrite.refactor_json_via_module(src, tmp_path / "min.json", verbose=False)
    assert not (tmp_path / "min.json").exists()
    src.write_text(json.dumps({"functions": []}), encoding="utf-8")
    jsonrewrite.refactor_json_via_module(src, tmp_path / "min.json", verbose=False)
    assert (tmp_path / "min.json").read_text() == '{\n    "functions": []\n}'

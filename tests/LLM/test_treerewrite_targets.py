"""The targets-only rewrite (refactor_target_functions) over the fixture tree."""

import json
import os
import pathlib
import shutil

import pytest

import tools.LLM.treerewrite as treerewrite
from conftest import FIXTURES_DIR
from fakes.backend import FakeBackend

FIXTURE = os.path.join(FIXTURES_DIR, "refactor_tree")
TOKEN = "tok-targets-2"


@pytest.fixture
def backend():
    with FakeBackend(runner_id=7) as server:
        server.refactor_with(lambda lines: lines[:1] + [lines[1][:len(lines[1]) - len(lines[1].lstrip())] + "pass"])
        yield server


@pytest.fixture
def work(tmp_path, monkeypatch):
    shutil.copytree(FIXTURE, tmp_path, dirs_exist_ok=True)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def proxy(server):
    return dict(proxyrelay_backend_url=server.url, proxyrelay_runner_id=7, proxyrelay_token=TOKEN)


def rewritten(path):
    """Indexes of the entries whose code was rewritten to a "pass" body."""
    doc = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
    return [i for i, f in enumerate(doc["functions"]) if f["function_code"][1].strip() == "pass"]


@pytest.mark.parametrize("name, source, document, indexes", [
    ("pkg.geo.Square.area", "repo", "pkg/geo.json", [3]),     # runtime form, class chosen in the source
    ("pkg.geo.Square.area", None, "pkg/geo.json", [1]),       # without a source: the first area
    ("pkg.geo.area", "repo", "pkg/geo.json", [7]),            # module form: the module-level area, after the methods
    ("pkg.geo.area", None, "pkg/geo.json", [1]),              # without a source: the first area
    ("pkg.geo.Circle.area", "repo", "pkg/geo.json", [1]),     # inherited from Shape
    ("pkg.geo.Circle.Style.area", "repo", "pkg/geo.json", [5]),
    ("pkg.util.text.slug", "repo", "pkg/util/text.json", [0]),
    ("app.main", None, "app.json", [0]),
])
def test_targets_find_their_document_and_entry(backend, work, name, source, document, indexes, capsys):
    treerewrite.refactor_target_functions([name], "metadata", "out", source_root=source, **proxy(backend))
    assert rewritten(work / "out" / document) == indexes
    assert sorted(p.relative_to(work / "out").as_posix() for p in (work / "out").rglob("*.json")) == [document]
    assert capsys.readouterr().out.endswith(f"\u2705 Refactored: {name}\n"
                                            "\u2705 Finished refactoring 1 target function(s)\n"
                                            "\U0001F4C1 Outputs saved to 'out'\n")


def test_calls_and_messages(backend, work, capsys, monkeypatch):
    names = ["pkg.geo.describe", "main", "pkg.geo.Square.__init__", "pkg.nothing.f", "pkg.geo.Square.__init__"]
    treerewrite.refactor_target_functions(names, work / "metadata", "out/", model="m", provider="p", api_key="k",
                                          objective="speed", source_root=work / "repo", **proxy(backend))
    # one copy of geo.json, holding both rewrites
    assert rewritten(work / "out" / "pkg" / "geo.json") == [2, 6]
    assert capsys.readouterr().out == (
        "\u2192 pkg.geo.describe\n"
        "\u2192 Refactoring function: describe\n"
        "\u2705 Refactored 'describe' written to: out/pkg/geo.json\n"
        "\u2705 Refactored: pkg.geo.describe\n"
        "  ! No JSON found for main \u2014 skipping\n"
        "\u2192 pkg.geo.Square.__init__\n"
        "\u2192 Refactoring function: __init__\n"
        "\u2705 Refactored '__init__' written to: out/pkg/geo.json\n"
        "\u2705 Refactored: pkg.geo.Square.__init__\n"
        "  ! No JSON found for pkg.nothing.f \u2014 skipping\n"
        "\u2192 pkg.geo.Square.__init__\n"
        "\u2192 Refactoring function: __init__\n"
        "\u2705 Refactored '__init__' written to: out/pkg/geo.json\n"
        "\u2705 Refactored: pkg.geo.Square.__init__\n"
        "\u2705 Finished refactoring 5 target function(s)\n"
        "\U0001F4C1 Outputs saved to 'out'\n")
    bodies = [r.json() for r in backend.llm_requests("llm/refactor")]
    assert {(b["model"], b["provider"], b["api_key"], b["objective"], b["verbose"]) for b in bodies} == {
        ("m", "p", "k", "speed", True)}
    # a repeated name is rewritten again from the input document's code
    assert bodies[1]["func_lines"] == bodies[2]["func_lines"]

    seen = []
    monkeypatch.setattr(treerewrite, "refactor_single_function", lambda *a, **kw: seen.append((a, kw)))
    treerewrite.refactor_target_functions(["pkg.geo.Square.area"], "metadata", "out2", verbose=0,
                                          source_root=str(work / "repo"))
    [(args, kwargs)] = seen
    assert args == (pathlib.Path("metadata/pkg/geo.json"), pathlib.Path("out2/pkg/geo.json"), "area")
    assert kwargs["class_name"] == "Square" and kwargs["verbose"] is False
    assert kwargs["source_py_path"] == work / "repo" / "pkg" / "geo.py"
    assert capsys.readouterr().out.startswith("\u2705 Refactored: pkg.geo.Square.area\n")


def test_a_method_of_another_class_is_no_match(backend, work, capsys):
    # describe exists once, in Circle: neither Square nor its base Shape holds it
    treerewrite.refactor_target_functions(["pkg.geo.Square.describe"], "metadata", "out", source_root="repo",
                                          **proxy(backend))
    assert rewritten(work / "out" / "pkg" / "geo.json") == []
    assert backend.llm_requests("llm/refactor") == []
    assert "  ! Function 'describe' not found in metadata/pkg/geo.json\n" in capsys.readouterr().out


def test_longest_prefix_wins_and_existing_copies_are_kept(backend, work):
    shutil.copy(work / "metadata" / "pkg" / "util" / "text.json", work / "metadata" / "pkg.json")
    out = work / "out"
    (out / "pkg").mkdir(parents=True)
    earlier = json.loads((work / "metadata" / "pkg" / "geo.json").read_text())
    earlier["note"] = "left by an earlier run"
    (out / "pkg" / "geo.json").write_text(json.dumps(earlier))
    treerewrite.refactor_target_functions(["pkg.geo.describe", "pkg.slug"], "metadata", out, verbose=False,
                                          **proxy(backend))
    geo = json.loads((out / "pkg" / "geo.json").read_text())
    assert geo["note"] == "left by an earlier run" and rewritten(out / "pkg" / "geo.json") == [6]
    assert rewritten(out / "pkg.json") == [0]


def test_failures_are_skipped_per_target(backend, work, capsys):
    backend.refactor_with(lambda lines: FakeBackend.provider_error("billing", "card declined")
                          if "describe" in lines[0] else lines[:1] + ["        pass"])
    treerewrite.refactor_target_functions(["pkg.geo.describe", "pkg.geo.Shape.area"], "metadata", "out",
                                          verbose=False, **proxy(backend))
    assert capsys.readouterr().out == ("  ! Skipped pkg.geo.describe due to error: billing: card declined\n"
                                       "\u2705 Refactored: pkg.geo.Shape.area\n"
                                       "\u2705 Finished refactoring 2 target function(s)\n"
                                       "\U0001F4C1 Outputs saved to 'out'\n")
    assert rewritten(work / "out" / "pkg" / "geo.json") == [1]


def test_skip_lines_hide_the_key_and_token(work, capsys, monkeypatch):
    import tools.LLM.prompts as prompts
    from tools.LLM.errors import LLMProviderError

    def leaky(lines, **kw):  # an outside prompt module that quotes what it was given
        raise LLMProviderError("auth", f"vendor refused key {kw['api_key']} (runner token {TOKEN})")

    monkeypatch.setattr(prompts, "run_refactor", leaky)
    treerewrite.refactor_target_functions(["app.main"], "metadata", "out", api_key="sk-live-42", verbose=False,
                                          proxyrelay_token=TOKEN)
    out = capsys.readouterr().out
    assert out.startswith("  ! Skipped app.main due to error: auth: vendor refused key *** (runner token ***)\n")
    assert "sk-live-42" not in out and TOKEN not in out


@pytest.mark.parametrize("name", ["", ".geo", "pkg..geo.area", "pkg.geo.", "../metadata/pkg.geo.area",
                                  "/etc/passwd.x", "pkg/geo.area", "pkg.geo\x00.area", ".."])
def test_unsafe_names_find_no_document(backend, work, name, capsys):
    treerewrite.refactor_target_functions([name], "metadata", "out", **proxy(backend))
    assert capsys.readouterr().out.startswith(f"  ! No JSON found for {name} \u2014 skipping\n")
    assert not (work / "out").exists() and backend.requests == []


def test_only_regular_documents_inside_the_tree_count(backend, work, capsys):
    meta = work / "metadata"
    (meta / "pkg" / "util.json").mkdir()                        # a folder named like a document
    outside = work / "outside.json"
    outside.write_text((meta / "pkg" / "geo.json").read_text())
    os.symlink(outside, meta / "leak.json")
    treerewrite.refactor_target_functions(["pkg.util.slug", "leak.area", "pkg.util.text.slug"], "metadata", "out",
                                          verbose=False, **proxy(backend))
    assert sorted(p.relative_to(work / "out").as_posix() for p in (work / "out").rglob("*.json")) == [
        "pkg/util/text.json"]
    assert capsys.readouterr().out.startswith("\u2705 Refactored: pkg.util.text.slug\n")


def test_output_paths_that_leave_the_output_root_are_skipped(backend, work, capsys):
    (work / "out").mkdir()
    (work / "elsewhere").mkdir()
    os.symlink(work / "elsewhere", work / "out" / "pkg")
    treerewrite.refactor_target_functions(["pkg.geo.area", "app.main"], "metadata", "out", verbose=False,
                                          **proxy(backend))
    assert os.listdir(work / "elsewhere") == []
    assert capsys.readouterr().out.startswith(
        "  ! Skipped pkg.geo.area due to error: 'out/pkg/geo.json' lies outside 'out'\n\u2705 Refactored: app.main\n")


def test_malformed_names_end_the_call(backend, work):
    with pytest.raises(AttributeError):
        treerewrite.refactor_target_functions(["app.main", None], "metadata", "out", verbose=False, **proxy(backend))
    assert rewritten(work / "out" / "app.json") == [0]  # the target before it is done
    with pytest.raises(TypeError):
        treerewrite.refactor_target_functions([5], "metadata", "out", **proxy(backend))
    with pytest.raises(TypeError, match="target_functions"):
        treerewrite.refactor_target_functions(("app.main",), "metadata", "out")


def test_empty_target_list(work, capsys):
    treerewrite.refactor_target_functions([], "metadata", "./out/")
    assert not (work / "out").exists()
    assert capsys.readouterr().out == ("\u2705 Finished refactoring 0 target function(s)\n"
                                       "\U0001F4C1 Outputs saved to 'out'\n")

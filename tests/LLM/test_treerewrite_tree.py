"""Whole-tree rewrites (refactor_directory_jsonsv2, refactor_directory_jsons) over
the fixture metadata tree, with LLM answers from the loopback backend's proxy."""

import json
import os
import shutil

import pytest

import tools.LLM.prompts as prompts
import tools.LLM.treerewrite as treerewrite
from conftest import FIXTURES_DIR
from fakes.backend import FakeBackend, Reply

TREE = os.path.join(FIXTURES_DIR, "refactor_tree", "metadata")
TOKEN = "tok-tree-1"
DOCUMENTS = {"app.json", "directory_summary.json", "entry_script_functions.json", "launchscan.json",
             "pkg/geo.json", "pkg/util/text.json"}


@pytest.fixture(autouse=True)
def no_proxy_env(monkeypatch):
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def backend():
    with FakeBackend(runner_id=7) as server:
        server.refactor_with(lambda lines: lines[:1] + [" " * (len(lines[0]) - len(lines[0].lstrip()) + 4) + "pass"])
        yield server


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "metadata"
    shutil.copytree(TREE, root)
    (root / "pkg" / "empty" / "deeper").mkdir(parents=True)
    return root


def proxy(server):
    return dict(proxyrelay_backend_url=server.url, proxyrelay_runner_id=7, proxyrelay_token=TOKEN)


def files_under(root):
    out = set()
    for d, _, files in os.walk(root):
        out |= {os.path.relpath(os.path.join(d, f), root) for f in files}
    return out


def test_whole_tree_through_the_proxy(backend, tree, tmp_path, capsys):
    out = tmp_path / "out"
    treerewrite.refactor_directory_jsonsv2(json_root=str(tree), output_root=str(out), model="gpt-4o",
                                           provider="openai", api_key="sk-job", objective="speed", **proxy(backend))
    assert files_under(out) == DOCUMENTS
    assert (out / "pkg" / "empty" / "deeper").is_dir()

    # summary documents hold no functions: their copies stay exactly as copied
    for name in ("launchscan.json", "directory_summary.json", "entry_script_functions.json"):
        assert (out / name).read_bytes() == (tree / name).read_bytes()
        assert os.stat(out / name).st_mtime_ns == os.stat(tree / name).st_mtime_ns
    geo = json.loads((out / "pkg" / "geo.json").read_text(encoding="utf-8"))
    assert [f["function_code"][1].strip() for f in geo["functions"]] == ["pass"] * 8
    assert geo["blocks"][0] == json.loads((tree / "pkg" / "geo.json").read_text())["blocks"][0]

    requests = backend.llm_requests("llm/refactor")
    assert len(requests) == 8 + 1 + 1
    assert {(r.json()["model"], r.json()["provider"], r.json()["api_key"], r.json()["objective"])
            for r in requests} == {("gpt-4o", "openai", "sk-job", "speed")}

    lines = capsys.readouterr().out.splitlines()
    assert {line for line in lines if line.startswith("\u2192 Refactoring ") and ": " not in line} == {
        "\u2192 Refactoring " + d for d in DOCUMENTS}
    assert lines[-2:] == [f"\u2705 Finished refactoring all JSON files in '{tree}'", f"\U0001F4C1 Outputs saved to '{out}'"]


def test_failing_documents_are_skipped(backend, tree, tmp_path, capsys):
    (tree / "pkg" / "broken.json").write_text("{not json", encoding="utf-8")
    backend.refactor_with(lambda lines: FakeBackend.provider_error("quota", "monthly limit")
                          if lines[0].startswith("def slug") else lines)
    out = tmp_path / "out"
    treerewrite.refactor_directory_jsonsv2(tree, out, verbose=False, **proxy(backend))
    printed = capsys.readouterr().out.splitlines()
    assert sorted(printed[:-2]) == ["  ! Skipped due to error: Expecting property name enclosed in double quotes: "
                                    "line 1 column 2 (char 1)", "  ! Skipped due to error: quota: monthly limit"]
    # their plain copies stay; the other documents are rewritten
    assert (out / "pkg" / "broken.json").read_text() == "{not json"
    assert (out / "pkg" / "util" / "text.json").read_bytes() == (tree / "pkg" / "util" / "text.json").read_bytes()
    assert json.loads((out / "app.json").read_text())["functions"][0]["lines"] == [4, 5]


def test_rerun_refreshes_the_copies(backend, tree, tmp_path):
    out = tmp_path / "out"
    (out / "pkg").mkdir(parents=True)
    (out / "pkg" / "geo.json").write_text('{"functions": "stale"}')
    (out / "old.json").write_text("{}")
    backend.refactor_with(lambda lines: lines)
    treerewrite.refactor_directory_jsonsv2(tree, out, verbose=False, **proxy(backend))
    assert json.loads((out / "pkg" / "geo.json").read_text())["functions"][0]["name"] == "__init__"
    assert (out / "old.json").read_text() == "{}"


def test_missing_root_and_default_output(monkeypatch, tmp_path, capsys):
    monkeypatch.chdir(tmp_path)
    treerewrite.refactor_directory_jsonsv2("nowhere")
    assert os.listdir(tmp_path) == []
    assert capsys.readouterr().out == (f"\u2705 Finished refactoring all JSON files in '{tmp_path / 'nowhere'}'\n"
                                       f"\U0001F4C1 Outputs saved to '{tmp_path / 'Refactored'}'\n")


@pytest.mark.parametrize("inside", ["out_in_tree", "tree_in_out", "same"])
def test_overlapping_roots_are_refused(tree, tmp_path, inside):
    before = files_under(tmp_path)
    root, out = {"out_in_tree": (tree, tree / "refactored"), "tree_in_out": (tree, tmp_path),
                 "same": (tree, str(tree) + "/./")}[inside]
    for call in (treerewrite.refactor_directory_jsonsv2, treerewrite.refactor_directory_jsons):
        with pytest.raises(ValueError, match="overlap"):
            call(root, out)
    with pytest.raises(ValueError, match="overlap"):
        treerewrite.refactor_target_functions(["pkg.geo.area"], root, out)
    assert files_under(tmp_path) == before and not (tree / "refactored").exists()


def test_only_regular_files_of_the_tree_are_read(backend, tree, tmp_path, capsys):
    secret = tmp_path / "secret.json"
    secret.write_text('{"functions": [{"name": "s", "lines": [1, 1], "function_code": ["def s(): pass"]}]}')
    os.symlink(secret, tree / "pkg" / "link.json")
    os.mkfifo(tree / "pkg" / "pipe.json")
    out = tmp_path / "out"
    treerewrite.refactor_directory_jsonsv2(tree, out, verbose=False, **proxy(backend))
    printed = capsys.readouterr().out
    assert f"  ! Skipped due to error: '{tree / 'pkg' / 'link.json'}' is not a regular file inside '{tree}'" in printed
    assert f"  ! Skipped due to error: '{tree / 'pkg' / 'pipe.json'}' is not a regular file inside '{tree}'" in printed
    assert not (out / "pkg" / "link.json").exists() and not (out / "pkg" / "pipe.json").exists()
    assert all(r.json()["func_lines"] != ["def s(): pass"] for r in backend.requests)


def test_minimal_tree_walk(monkeypatch, tree, tmp_path, capsys):
    calls = []

    def run_refactor(func_lines, **kwargs):
        calls.append(kwargs)
        return func_lines[:1]

    monkeypatch.setattr(prompts, "run_refactor", run_refactor)
    out = tmp_path / "min"
    treerewrite.refactor_directory_jsons(tree, out, model="gpt-4.1", verbose=False)
    assert files_under(out) == DOCUMENTS
    assert json.loads((out / "launchscan.json").read_text()) == {"functions": []}
    text = json.loads((out / "pkg" / "util" / "text.json").read_text())
    assert text == {"functions": [{"name": "slug", "lines": [1, 1], "simplified_code": ["def slug(text):"]}]}
    assert {c["model"] for c in calls} == {"gpt-4.1"} and {c["objective"] for c in calls} == {"loc"}
    assert capsys.readouterr().out.startswith("\u2705 Finished refactoring all JSON files in ")


@pytest.mark.parametrize("kwargs, name", [
    ({"model": None}, "model"), ({"objective": 1}, "objective"), ({"api_key": 1}, "api_key"),
    ({"provider": 1}, "provider"), ({"proxyrelay_runner_id": "7"}, "proxyrelay_runner_id"),
    ({"proxyrelay_backend_url": b"u"}, "proxyrelay_backend_url"), ({"proxyrelay_token": 1}, "proxyrelay_token"),
])
def test_argument_types(tmp_path, kwargs, name):
    with pytest.raises(TypeError, match=name):
        treerewrite.refactor_directory_jsonsv2(tmp_path, tmp_path / "out", **kwargs)
    with pytest.raises(TypeError, match=name):
        treerewrite.refactor_target_functions([], tmp_path, tmp_path / "out", **kwargs)
    assert not (tmp_path / "out").exists()

"""The pipeline's own logic without a job: step checks, the splice of an
accepted rewrite, requirement paths, the proxy-line tee and the run times read
from a merged recording."""

import json
import os
import shutil
import subprocess
import sys
import threading

import pytest

import velmora_saas  # noqa: F401  (package folder on the module search path)
import pipeline
from pipeline import PipelineConfig, _ProxyTee, _Run, _splice, _sync_tree, run_steps


def test_unknown_step_is_refused_before_any_work(tmp_path):
    cfg = PipelineConfig(github_repo_url="https://github.com/a/b", image_dir=tmp_path / "job")
    with pytest.raises(ValueError, match="Unknown step.*'deploy'.*Allowed: clone, metadata, execute1"):
        run_steps(cfg, ["clone", "deploy"], log_fn=lambda m: None)
    assert not (tmp_path / "job").exists()


@pytest.mark.parametrize("objective", ["fast", "Speed", "", None, ["loc"]])
def test_an_objective_the_rewrite_does_not_know_is_refused_before_any_work(tmp_path, objective):
    cfg = PipelineConfig(github_repo_url="https://github.com/a/b", image_dir=tmp_path / "job", objective=objective)
    with pytest.raises(ValueError) as info:
        run_steps(cfg, ["clone"], log_fn=lambda m: None)
    assert str(info.value) == f"job field 'objective' must be 'loc' or 'speed', got {objective!r}"
    assert not (tmp_path / "job").exists()


def test_config_repr_hides_secrets():
    cfg = PipelineConfig(github_repo_url="https://github.com/a/b", github_token="ghp_secret1",
                         llm_api_key="sk-secret2", proxyrelay_token="tok-secret3", job_id="j1")
    text = repr(cfg)
    assert "j1" in text
    assert not any(s in text for s in ("ghp_secret1", "sk-secret2", "tok-secret3"))


CRLF_SOURCE = (
    '"""Module.\r\n'
    '\r\n'
    'Docs after an empty line.\r\n'
    '"""\r\n'
    'TEXT = """a\r\n'
    '\r\n'
    '\r\n'
    'b"""\r\n'
    '\r\n'
    '\r\n'
    'class Box:\r\n'
    '    def size(self):\r\n'
    '        n = 0\r\n'
    '        for _ in self.items:\r\n'
    '            n += 1\r\n'
    '        return n\r\n'
    '\r\n'
    '    def other(self):\r\n'
    '        return 1\r\n'
)


@pytest.mark.parametrize("code", [
    ["    def size(self):", "        return len(self.items)"],   # as the method stood
    ["def size(self):", "    return len(self.items)"],           # at the left margin
    ["def size(self):\n", "    return len(self.items)\n", ""],   # line ends and a closing blank
    ["def size(self):\r\n    return len(self.items)"],           # line breaks inside a line: every
    ["def size(self):\r    return len(self.items)\n"],            # line re-indented, in the file's ends
])
def test_splice_replaces_only_the_function_in_the_files_own_line_ends(code):
    out = _splice(CRLF_SOURCE.encode(), 12, 16, [], code)
    expected = CRLF_SOURCE.replace(
        "    def size(self):\r\n        n = 0\r\n        for _ in self.items:\r\n            n += 1\r\n"
        "        return n\r\n",
        "    def size(self):\r\n        return len(self.items)\r\n")
    assert out == expected.encode()


def test_splice_keeps_a_missing_final_line_end_and_other_bytes():
    src = b"x = 1\n\ndef f(a):\n    b = a\n    return b"
    assert _splice(src, 3, 5, [], ["def f(a):", "    return a"]) == b"x = 1\n\ndef f(a):\n    return a"
    latin = "s = 'caf\xe9'\n".encode("latin-1") + b"def g():\n    return 1\n"
    assert _splice(latin, 2, 3, [], ["def g():", "    return 2"]) == \
        "s = 'caf\xe9'\n".encode("latin-1") + b"def g():\n    return 2\n"


# A file in its own encoding: the rewrite is written in it, every other byte kept.
ENCODED = [
    ("# -*- coding: latin-1 -*-\n", "latin-1"),
    ("# coding: cp1252\n", "cp1252"),
    ("\ufeff", "utf-8"),   # a byte-order mark, kept
    ("", "utf-8"),
]


@pytest.mark.parametrize("head, codec", ENCODED)
def test_splice_writes_the_rewrite_in_the_files_own_encoding(head, codec):
    before = (head + "NAME = 'caf\xe9'\n").encode(codec)
    src = before + "def f(a):\n    return a  # d\xe9j\xe0\n".encode(codec)
    code = ["def f(a):", "    # na\xefve", "    return a + '\xe9'"]
    n = before.count(b"\n")
    out = _splice(src, n + 1, n + 2, [], code)
    assert out == before + "\n".join(code).encode(codec) + b"\n"
    if codec == "utf-8":
        return
    # A character the file's encoding has no form for is never written.
    with pytest.raises(ValueError, match=f"cannot be written in its file's encoding {pipeline._source_encoding(src)}: "
                                         ".*can't encode character '\\\\u2603'"):
        _splice(src, n + 1, n + 2, [], ["def f(a):", "    return '\u2603'"])


def test_splice_at_the_top_keeps_the_byte_order_mark_and_the_declaration():
    bom = b"\xef\xbb\xbf"
    assert _splice(bom + b"def f():\n    return 1\n", 1, 2, [], ["def f():", "    return 2"]) == \
        bom + b"def f():\n    return 2\n"
    latin = "# coding: latin-1\ndef f():\n    return '\xe9'\n".encode("latin-1")
    with pytest.raises(ValueError, match="changes its file's coding declaration"):
        _splice(latin, 1, 3, [], ["# coding: utf-8", "def f():", "    return '\xe9'"])


def test_a_target_named_with_control_characters_or_line_separators_is_dropped_saying_so(tmp_path):
    logged = []
    run = _Run(PipelineConfig(github_repo_url="u", image_dir=tmp_path / "job"), logged.append)
    assert run._targets(["odd\u2028mod.f", "odd\u2029mod.f", "odd\x07mod.f"]) == []
    assert [m.rsplit(": ", 1)[1] for m in logged if "dropped" in m] == \
        ["its name holds control characters or line separators"] * 3


SHAPES = """class Base:
    def f(self):
        return 1


class Sub(Base):
    pass


class Other:
    def g(self):
        return 2


def g():
    return 3
"""


def test_each_function_is_one_target_named_as_it_was_recorded(tmp_path):
    from tools.metadata import srcatlas

    job = tmp_path / "job"
    (job / "pristine").mkdir(parents=True)
    (job / "pristine" / "m.py").write_text(SHAPES)
    srcatlas.extract_directory_structure(str(job / "pristine"), str(job / "repo_metadata"),
                                         os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt"))
    logged = []
    run = _Run(PipelineConfig(github_repo_url="u", image_dir=job), logged.append)
    names = ["m.Sub.f", "m.Base.f", "m.g", "m.Other.g", "m.Sub.g", "m.h", "m.f"]
    assert run._targets(names) == ["m.Sub.f", "m.g", "m.Other.g"]
    assert [d["reason"] for d in run.notes["dropped_targets"]] == [
        "it names the same function as m.Sub.f",   # inherited: the same lines
        "its class Sub holds no function g",
        "no function of that name in the metadata",
        "it names the same function as m.Sub.f"]    # the only f, named in module form
    # The splice finds the entry each name chose: the module-level g, not the method before it.
    assert [run._locate(fq, None)[1] for fq in ("m.g", "m.Other.g", "m.Sub.f")] == [2, 1, 0]


def test_requirement_paths_resolve_inside_the_repository(tmp_path):
    job = tmp_path / "job"
    (job / "repo").mkdir(parents=True)
    repo = (job / "repo").resolve()
    logged = []
    run = _Run(PipelineConfig(github_repo_url="u", image_dir=job), logged.append)
    cases = {
        "-r sub/dev.txt": f"-r {repo}/sub/dev.txt",
        "-rsub/dev.txt": f"-r {repo}/sub/dev.txt",
        "--requirement=sub/dev.txt": f"--requirement {repo}/sub/dev.txt",
        "-c constraints.txt": f"-c {repo}/constraints.txt",
        "-e ./libs/tool": f"-e {repo}/libs/tool",
        "./libs/tool": f"{repo}/libs/tool",
        "libs/tool": f"{repo}/libs/tool",
        "requests>=2.31": "requests>=2.31",
        "-e git+https://example.invalid/x.git#egg=x": "-e git+https://example.invalid/x.git#egg=x",
        "https://example.invalid/pkg.tar.gz": "https://example.invalid/pkg.tar.gz",
        "--index-url https://example.invalid/simple": "--index-url https://example.invalid/simple",
        "-e ../x": None,
        "-r ../../etc/passwd": None,
        "/etc/passwd": None,
        "# a comment": None,
    }
    for entry, want in cases.items():
        assert run._package_entry(entry) == want, entry
    assert sum("dropped: its path leaves the repository" in m for m in logged) == 3


def test_declared_requirements_come_before_inferred_ones(tmp_path):
    # (sorted together, an inferred name would come between the declared ones)
    repo = tmp_path / "job" / "repo"
    (repo / "envpkg").mkdir(parents=True)
    (repo / "requirements.txt").write_text("./envpkg\nzz-declared\n")
    (repo / "main.py").write_text("import aardvark_probe\nimport yaml\n")
    run = _Run(PipelineConfig(github_repo_url="u", image_dir=tmp_path / "job"), lambda m: None)
    assert run._packages() == [f"{repo.resolve()}/envpkg", "zz-declared", "PyYAML", "aardvark_probe"]


def test_tee_passes_everything_through_and_keeps_whole_proxy_lines():
    class Sink:
        def __init__(self):
            self.parts = []

        def write(self, s):
            self.parts.append(s)
            return len(s)

        def flush(self):
            pass

    sink = Sink()
    tee = _ProxyTee(sink)

    def writer(k):
        for i in range(50):
            tee.write(f"[proxyrelay] refactor_function_lines failed {k}-")
            tee.write(f"{i}\nother line {k}\n")

    threads = [threading.Thread(target=writer, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    tee.write("[proxyrelay] last words")
    tee.finish()
    assert len(tee.kept) == 201
    assert all(line.startswith("[proxyrelay] ") for line in tee.kept)
    assert {f"[proxyrelay] refactor_function_lines failed 2-{i}" for i in range(50)} <= set(tee.kept)
    assert "".join(sink.parts).count("other line") == 200
    assert pipeline.STEP_NAMES == ("clone", "metadata", "execute1", "build_tests", "execute2", "rebuild")


def test_job_entry_scripts_stay_regular_files_inside_the_repository(tmp_path):
    job = tmp_path / "job"
    repo = job / "repo"
    (repo / "sub").mkdir(parents=True)
    (repo / "main.py").write_text("print(1)\n")
    (repo / "sub" / "run.py").write_text("print(2)\n")
    (tmp_path / "outside.py").write_text("print(3)\n")
    (repo / "link.py").symlink_to(tmp_path / "outside.py")
    logged = []
    cfg = PipelineConfig(github_repo_url="u", image_dir=job,
                         entry_scripts=["main.py", "sub/../sub/run.py", "../outside.py", "link.py", "sub",
                                        "/etc/passwd", "main.py", "missing.py"])
    run = _Run(cfg, logged.append)
    scripts = run._entry_scripts()
    assert scripts == [str((repo / "main.py").resolve()), str((repo / "sub" / "run.py").resolve())]
    # Five dropped scripts make one log line; each one, with its reason, goes to the run summary.
    assert [m for m in logged if "dropped" in m] == [
        '[pipeline] 5 entry scripts dropped: not regular files in the repository '
        '(all of them in run_summary.json under "dropped_entry_scripts")']
    assert run.notes["dropped_entry_scripts"] == [
        {"name": "../outside.py", "reason": "it leaves the repository"},
        {"name": "link.py", "reason": "it leaves the repository"},
        {"name": "sub", "reason": "not a regular file in the repository"},
        {"name": "/etc/passwd", "reason": "it leaves the repository"},
        {"name": "missing.py", "reason": "not a regular file in the repository"}]


def test_pytest_ids_only_for_test_files_run_under_pytest(tmp_path):
    repo = tmp_path / "job" / "repo"
    files = {
        "test_plain.py": "def test_one():\n    assert 1\n",
        "test_marked.py": "import pytest\n\n\ndef test_two():\n    assert 1\n\n\n"
                          "if __name__ == '__main__':\n    pytest.main([__file__])\n",
        # named like a test, but a script: the recorder runs its main block, no test ids
        "prime_test.py": "def test_small():\n    assert 1\n\n\nif __name__ == '__main__':\n    test_small()\n",
        "run.py": "import pytest\n\n\ndef test_three():\n    assert 1\n",
    }
    repo.mkdir(parents=True)
    for name, text in files.items():
        (repo / name).write_text(text)
    run = _Run(PipelineConfig(github_repo_url="u", image_dir=tmp_path / "job"), lambda m: None)
    assert run._pytest_ids([str(repo / name) for name in files]) == {
        str(repo / "test_plain.py"): ["test_one"], str(repo / "test_marked.py"): ["test_two"]}


def test_sync_tree_puts_back_whatever_customer_code_changed(tmp_path):
    src, dest = tmp_path / "pristine", tmp_path / "repo"
    (src / "pkg").mkdir(parents=True)
    (src / "pkg" / "mod.py").write_text("x = 1\n")
    (src / "data.txt").write_text("same")
    (src / "link").symlink_to("data.txt")
    (src / "conf.ini").write_text("[a]\n")
    (src / "gone.py").write_text("y = 0\n")
    shutil.copytree(src, dest, symlinks=True)
    (dest / ".git").mkdir()
    known = {}
    assert _sync_tree(src, dest, known) == []
    # Same size, new bytes; a read-only file in a read-only folder; a new file and folder;
    # a link pointing elsewhere; a folder where a file was; a file removed.
    (dest / "data.txt").write_text("SAME")
    (dest / "pkg" / "mod.py").write_text("x = 2\n")
    (dest / "pkg" / "mod.py").chmod(0o444)
    (dest / "pkg").chmod(0o555)
    (dest / "out.txt").write_text("scratch")
    (dest / "cache" / "deep").mkdir(parents=True)
    (dest / "link").unlink()
    (dest / "link").symlink_to("/etc/passwd")
    (dest / "conf.ini").unlink()
    (dest / "conf.ini").mkdir()
    (dest / "gone.py").unlink()
    changed = _sync_tree(src, dest, known)
    assert sorted(changed) == ["conf.ini", "data.txt", "gone.py", "link", "pkg/mod.py"]
    for rel in ("pkg/mod.py", "data.txt", "conf.ini", "gone.py"):
        assert (dest / rel).read_bytes() == (src / rel).read_bytes()
        assert (dest / rel).stat().st_mode == (src / rel).stat().st_mode
    assert (dest / "pkg").stat().st_mode == (src / "pkg").stat().st_mode
    assert os.readlink(dest / "link") == "data.txt"
    # What the scripts added stays (an editable install's metadata, a cache).
    assert sorted(p.name for p in dest.iterdir()) == [".git", "cache", "conf.ini", "data.txt", "gone.py", "link",
                                                    "out.txt", "pkg"]
    assert _sync_tree(src, dest, known) == []


def test_a_job_keeps_its_temporary_files_in_its_folder(tmp_path, monkeypatch):
    import tempfile
    job = tmp_path / "job"
    (job / "tmp").mkdir(parents=True)
    (job / "tmp" / "left-by-a-killed-run").write_text("x")
    before = (os.environ.get("TMPDIR"), tempfile.gettempdir())
    seen = {}

    def step(self):
        seen["stale"] = (job / "tmp" / "left-by-a-killed-run").exists()
        seen["dirs"] = (tempfile.gettempdir(), os.environ["TMPDIR"], os.environ["TMP"], os.environ["TEMP"])
        seen["env"] = os.environ["VELMORA_JOB_ENV"]
        raise RuntimeError("step failed")

    monkeypatch.setattr(_Run, "clone", step)
    with pytest.raises(RuntimeError):
        run_steps(PipelineConfig("https://example.invalid/r", image_dir=str(job), job_id="j"), ["clone"])
    assert seen["stale"] is False
    assert set(seen["dirs"]) == {str(job / "tmp")}
    assert seen["env"].startswith(str(job / "tmp") + os.sep)
    assert not (job / "tmp").exists()
    assert (os.environ.get("TMPDIR"), tempfile.gettempdir()) == before
    assert "VELMORA_JOB_ENV" not in os.environ


def test_functions_without_generated_tests_are_gathered_from_every_group(tmp_path):
    logged = []
    run = _Run(PipelineConfig(github_repo_url="u", image_dir=tmp_path / "job"), logged.append)
    run.results_dir = tmp_path / "results"
    groups = [[{"function": "a.f", "reason": "a method"}, {"function": "a.g", "reason": "no metadata/source found"}],
              None,
              [{"function": "b.h", "reason": "the module b could not be loaded: ImportError: x"},
               {"function": "b.k", "reason": "the module b did not load within 30.0 s"}]]
    for g, items in enumerate(groups):
        (run.results_dir / f"execute2_group_{g}").mkdir(parents=True)
        if items is not None:
            (run.results_dir / f"execute2_group_{g}" / "tests_not_generated.json").write_text(json.dumps(items))
    run._note_tests_not_generated(len(groups))
    everything = groups[0] + groups[2]
    assert run.notes["tests_not_generated"] == everything
    assert json.loads((run.results_dir / "run_summary.json").read_text())["tests_not_generated"] == everything
    assert logged == ['[pipeline] 4 functions got no generated tests, the first a.f: a method '
                      '(all of them in run_summary.json under "tests_not_generated")']
    # A few make a line each.
    logged.clear()
    (run.results_dir / "execute2_group_2" / "tests_not_generated.json").unlink()
    run._note_tests_not_generated(len(groups))
    assert run.notes["tests_not_generated"] == groups[0]
    assert logged == ["[pipeline] No generated tests for a.f: a method",
                      "[pipeline] No generated tests for a.g: no metadata/source found"]


@pytest.mark.parametrize("ms, kept", [
    (12, 12.0), (2.5, 2.5), (0, 0.0),
    # Customer code writes its recording: a time that is no time gives none, and the job goes on.
    (10**400, None), (float("inf"), None), (float("nan"), None), (-1, None), (True, None), ("3", None),
    # ... and so is one past the collection's own limit per script (here 60 s).
    (60_000, 60_000.0), (60_001, None), (1e300, None),
], ids=["int", "float", "zero", "huge int", "inf", "nan", "negative", "bool", "text", "at the limit",
        "past the limit", "1e300"])
def test_run_times_read_from_a_merged_recording(ms, kept):
    recorded = {"m.f": {"types": {}, "test": {"1": {"entry_script": "a.py", "entry_script_execution_time_ms": ms},
                                              "2": {"entry_script": "a.py", "entry_script_execution_time_ms": 7},
                                              "summed_entry_script_execution_time_ms": 7}}}
    # The first case with a time names the script's; one without lets a later case give it.
    cases, scripts, with_data, empty, _lines = pipeline._recording_facts(json.dumps(recorded), 60.0)
    assert scripts == {"m.f": {"a.py": 7.0 if kept is None else kept}}
    assert (cases, with_data, empty) == ({"m.f": 2}, ["m.f"], False)


def test_what_the_choice_of_targets_reads_of_a_merged_recording():
    recorded = {
        "m.f": {"types": {"Output data types": {"1": "int"}},
                "test": {"1": {"entry_script": "b.py", "first_line": 9}, "2": "no case", "3": {"entry_script": "a.py",
                         "entry_script_execution_time_ms": 2, "first_line": 4}, "4": {"entry_script": "b.py",
                         "entry_script_execution_time_ms": 3.5, "first_line": 9},
                         "5": {"entry_script": "", "first_line": "4"}}},
        "m.none": {"types": {"Output data types": {"1": "NoneType"}}, "test": {"1": {"first_line": 0},
                                                                             "2": {"first_line": True}}},
        "m.no_cases": {"types": {}, "test": {"summed_entry_script_execution_time_ms": 1}},
        "m.no_test": {"types": {}},
    }
    cases, scripts, with_data, empty, lines = pipeline._recording_facts(json.dumps(recorded))
    assert cases == {"m.f": 4, "m.none": 2, "m.no_cases": 0}
    # The first lines of the code the cases ran, each once; what is no line number is none.
    assert lines == {"m.f": [4, 9], "m.none": [], "m.no_cases": []}
    # In the order of the cases; a script first seen without a time takes a later case's.
    assert list(scripts["m.f"].items()) == [("b.py", 3.5), ("a.py", 2.0)]
    assert scripts["m.none"] == scripts["m.no_cases"] == {} and "m.no_test" not in scripts
    assert with_data == ["m.f"] and empty is False
    assert pipeline._recording_facts("{}")[3] is True
    # An entry that is no object leaves the selection to get_functions_with_test_data (which refuses it).
    assert pipeline._recording_facts(json.dumps({"m.g": [1]}))[2] is None


def test_a_file_read_back_costs_what_it_holds_not_its_cap(tmp_path):
    # A worker reads its group's files back under its memory bound: a small file read with a
    # cap of 1 GiB must not reserve the cap. A child interpreter with 256 MB of writable memory.
    small = tmp_path / "small.json"
    small.write_bytes(b'{"a": 1}')
    big = tmp_path / "big.bin"
    big.write_bytes(b"x" * (3 << 20))
    program = (
        "import resource, sys\n"
        "resource.setrlimit(resource.RLIMIT_DATA, (256 << 20, 256 << 20))\n"
        "import velmora_saas, pipeline\n"
        "print(pipeline._read_back(sys.argv[1], 1 << 30).decode())\n"
        "print(len(pipeline._read_back(sys.argv[2], 1 << 30)))\n"
        "try:\n"
        "    pipeline._read_back(sys.argv[2], 1 << 20)\n"
        "except OSError as e:\n"
        "    print(e.strerror)\n")
    proc = subprocess.run([sys.executable, "-c", program, str(small), str(big)], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines() == ['{"a": 1}', str(3 << 20), f"File larger than {1 << 20} bytes"]

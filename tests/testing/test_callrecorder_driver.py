"""The recording driver: interpreter state around a run, how the script or
pytest file is started, and the file written however the run ends."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

from testing.callrecorder_support import child_env, copy_repo, record, run_child
from tools.testing import callrecorder

# Checks in one interpreter what a recording leaves of sys.argv, sys.path
# and the profile function in force before it.
AROUND = r"""
import json, sys
import velmora_saas
from tools.testing.callrecorder import collect_function_io
script, root, root_on_path = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
if root_on_path:
    sys.path.append(root)
events = []
def watcher(frame, event, arg):
    # code that runs only while the script runs
    if frame.f_code.co_filename == script or frame.f_code.co_name == "tick":
        events.append(event)
argv_before, path_before = list(sys.argv), list(sys.path)
sys.setprofile(watcher)
try:
    result = collect_function_io(script, target_functions=["pkg.analytics.tick"], output_file="out/io.json")
except ValueError as exc:
    result = "raised " + str(exc)
restored = sys.getprofile() is watcher
sys.setprofile(None)
print("STATE " + json.dumps({
    "result": result, "restored": restored, "events": events,
    "argv_kept": sys.argv == argv_before,
    "path_added": [p for p in sys.path if p not in path_before],
    "path_front": sys.path[0], "path_same": sys.path == path_before,
}))
"""

RAISING_SCRIPT = """import json, sys
from pkg.analytics import tick
print("ARGV " + json.dumps(sys.argv))
tick(1)
raise ValueError("script failed")
"""


@pytest.mark.parametrize("root_on_path", [False, True])
def test_interpreter_state_is_put_back_after_a_failing_run(tmp_path, root_on_path):
    repo = copy_repo(tmp_path / "repo")
    script = repo / "raising.py"
    script.write_text(RAISING_SCRIPT, encoding="utf-8")
    proc = run_child(AROUND, str(script), str(repo), "1" if root_on_path else "0", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    argv_line, state_line = [line for line in proc.stdout.splitlines() if line.startswith(("ARGV ", "STATE "))]
    assert json.loads(argv_line[5:]) == [str(script)]
    state = json.loads(state_line[6:])
    assert state["result"] == "raised script failed"
    assert state["restored"] and state["events"] == [] and state["argv_kept"]
    if root_on_path:
        assert state["path_same"]
    else:
        assert state["path_added"] == [str(repo)] and state["path_front"] == str(repo)
    # the document is complete although the script raised
    doc = json.loads((tmp_path / "out" / "io.json").read_text(encoding="utf-8"))
    assert list(doc) == ["pkg.analytics.tick", "_entry_script_time_ms"]


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="cProfile no longer installs a profile function")
def test_c_level_profiler_comes_back_c_level(tmp_path):
    repo = copy_repo(tmp_path / "repo")
    program = r"""
import sys, _lsprof
import velmora_saas
from tools.testing.callrecorder import collect_function_io
def after():
    return 1
prof = _lsprof.Profiler()
prof.enable()
collect_function_io(sys.argv[1], target_functions=[], output_file="out.json")
same = sys.getprofile() is prof
after()
prof.disable()
names = {getattr(e.code, "co_name", "") for e in prof.getstats()}
print(same, "after" in names, "tick" in names)
"""
    proc = run_child(program, str(repo / "exit_three.py").replace("exit_three", "run_report"), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "True True False"


def test_exit_request_leaves_a_complete_file_and_the_same_exit(tmp_path):
    repo = copy_repo(tmp_path / "repo")
    rec = record(tmp_path, repo, "exit_three.py", ["pkg.analytics.tick"])
    assert rec.returncode == 3
    assert rec.stdout.endswith("leaving with 3\n")
    assert list(rec.doc) == ["pkg.analytics.tick", "_entry_script_time_ms"]
    assert list(rec.cases("pkg.analytics.tick")) == ["1"]


def test_output_path_and_replacement(tmp_path):
    repo = copy_repo(tmp_path / "repo")
    program = r"""
import os, sys
import velmora_saas
from tools.testing.callrecorder import collect_function_io
os.makedirs("old", exist_ok=True)
with open("old/io.json", "w") as f:
    f.write("x" * 100000)
print(collect_function_io(sys.argv[1], target_functions=[], output_file="old/io.json"))
try:
    collect_function_io("missing.py", target_functions=[], output_file="new/deep/io.json")
except FileNotFoundError:
    print("missing")
argv = list(sys.argv)
try:
    collect_function_io(sys.argv[1], target_functions=["tick"], output_file="refused/io.json")
except ValueError as exc:
    print(exc, sys.argv == argv, sys.getprofile(), os.path.isdir("refused"), os.listdir("refused"))
"""
    proc = run_child(program, str(repo / "run_report.py"), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "[callrecorder] target_names resolved (0): []"
    assert str(tmp_path / "old" / "io.json") in lines and lines[-2] == "missing"
    # a refused target name stops the run before anything changes or is written
    assert lines[-1] == "Fully-qualified function name expected, got: tick True None True []"
    assert list(json.loads((tmp_path / "old" / "io.json").read_text())) == ["_entry_script_time_ms"]
    assert list(json.loads((tmp_path / "new" / "deep" / "io.json").read_text())) == ["_entry_script_time_ms"]


def test_program_output_is_unchanged_by_the_hook(tmp_path):
    repo = copy_repo(tmp_path / "repo")
    plain = subprocess.run([sys.executable, str(repo / "run_report.py")], cwd=repo, env=child_env(),
                           capture_output=True, text=True, timeout=60)
    rec = record(tmp_path, repo, "run_report.py", ["pkg.analytics.total", "pkg.analytics.fact"])
    first, rest = rec.stdout.split("\n", 1)
    assert first == ("[callrecorder] target_names resolved (3): ['pkg.analytics.Report.total', "
                     "'pkg.analytics.fact', 'pkg.analytics.total']")
    assert rest == plain.stdout and plain.returncode == rec.returncode == 0


def test_pytest_file_with_test_ids(tmp_path):
    repo = copy_repo(tmp_path / "repo")
    args_file = tmp_path / "pytest_args.json"
    env = child_env(RECORDER_PYTEST_ARGS_FILE=str(args_file))
    ids = ["test_add[1-2]", "TestFact::test_fact[4-24]"]
    rec = record(tmp_path, repo, "checks/report_cases.py", ["pkg.analytics.scale", "pkg.analytics.fact"],
                 test_ids=ids, env=env)
    assert rec.returncode == 0, rec.stderr
    path = str(repo / "checks" / "report_cases.py")
    assert json.loads(args_file.read_text()) == [path + "::" + ids[0], path + "::" + ids[1], "--tb=no", "-q"]
    assert [c["pytest_test_id"] for c in rec.cases("pkg.analytics.Report.scale").values()] == ["test_add[1-2]"]
    assert {c["pytest_test_id"] for c in rec.cases("pkg.analytics.fact").values()} == {"test_fact[4-24]"}

    rec = record(tmp_path, repo, "checks/report_cases.py", ["pkg.analytics.scale"], env=env)
    assert json.loads(args_file.read_text()) == [path, "--tb=no", "-q"]
    assert [c["pytest_test_id"] for c in rec.cases("pkg.analytics.Report.scale").values()] == [
        "test_add[1-2]", "test_add[3-4]"]


def test_plain_assert_test_file_runs_through_pytest(tmp_path):
    repo = copy_repo(tmp_path / "repo")
    (repo / "checks" / "test_plain_asserts.py").write_text(
        "from pkg.analytics import split_pair\n\n\ndef test_pair():\n    assert split_pair(1, 2) == (1, 2)\n",
        encoding="utf-8")
    rec = record(tmp_path, repo, "checks/test_plain_asserts.py", ["pkg.analytics.split_pair"])
    assert rec.returncode == 0, rec.stderr
    assert rec.cases("pkg.analytics.split_pair")["1"]["pytest_test_id"] == "test_pair"


def test_main_guarded_script_named_like_a_test_runs_as_a_script(tmp_path):
    repo = copy_repo(tmp_path / "repo")
    (repo / "checks" / "pair_test.py").write_text(
        "from pkg.analytics import split_pair\n\n\ndef check_pairs(n):\n    return [split_pair(i, n) for i in range(n)]\n"
        "\n\nif __name__ == '__main__':\n    print('pairs', check_pairs(2))\n",
        encoding="utf-8")
    rec = record(tmp_path, repo, "checks/pair_test.py", None)
    assert rec.returncode == 0, rec.stderr
    assert "pairs [(0, 2), (1, 2)]" in rec.stdout
    assert [c["Input"] for c in rec.cases("checks.pair_test.check_pairs").values()] == [{"n": "2"}]
    cases = rec.cases("pkg.analytics.split_pair").values()
    assert [c["Input"] for c in cases] == [{"a": "0", "b": "2"}, {"a": "1", "b": "2"}]
    assert not any("pytest_test_id" in c for c in cases)
    assert "collected no test" not in rec.stdout + rec.stderr


@pytest.mark.parametrize("name, content, nothing_collected", [
    ("test_helpers.py", "def helper():\n    return 1\n", True),
    ("helpers_test.py", "import pytest\n\n\ndef helper():\n    return 1\n", True),
    ("test_helpers.py", "def test_one():\n    assert 1\n", False),
    ("test_helpers.py", "def test_one():\n    assert 0\n", False),
])
def test_pytest_run_that_collects_nothing_says_so(tmp_path, name, content, nothing_collected):
    repo = copy_repo(tmp_path / "repo")
    (repo / "checks" / name).write_text(content, encoding="utf-8")
    rec = record(tmp_path, repo, "checks/" + name, ["pkg.analytics.tick"])
    assert rec.returncode == 0, rec.stderr
    line = f"[callrecorder] pytest collected no test from {repo / 'checks' / name}"
    assert (line in rec.stderr.splitlines()) is nothing_collected, rec.stderr
    assert list(rec.doc) == ["_entry_script_time_ms"]


def test_calls_on_other_threads_are_not_recorded(tmp_path):
    repo = copy_repo(tmp_path / "repo")
    (repo / "threads.py").write_text(
        "import threading\nfrom pkg.analytics import tick\n"
        "t = threading.Thread(target=tick, args=(1,))\nt.start()\nt.join()\ntick(2)\n",
        encoding="utf-8")
    rec = record(tmp_path, repo, "threads.py", ["pkg.analytics.tick"])
    assert rec.returncode == 0, rec.stderr
    assert [c["Input"] for c in rec.cases("pkg.analytics.tick").values()] == [{"i": "2"}]


def test_test_ids_are_ignored_for_a_plain_script(tmp_path):
    repo = copy_repo(tmp_path / "repo")
    rec = record(tmp_path, repo, "exit_three.py", ["pkg.analytics.tick"], test_ids=["test_x"])
    assert rec.returncode == 3 and "leaving with 3" in rec.stdout


@pytest.mark.parametrize(
    "name, content, expected",
    [
        ("runner.py", b"# from pytest we borrow nothing\n", True),
        ("runner.py", b"import os, pytest\n", False),
        ("runner.py", b"import \xffpytest\n", True),
        ("runner.py", b"import pytest_plugin_x\n", True),
        ("test_things.py", b"assert True\n", True),
        ("things_test.py", b"assert True\n", True),
        ("things_test.txt", b"assert True\n", False),
        ("testing.py", b"assert True\n", False),
        # A test file by name with a module-level main guard is a script ...
        ("prime_test.py", b'def f():\n    pass\n\nif __name__ == "__main__":\n    f()\n', False),
        ("test_prime.py", b"if __name__ == '__main__': print(1)\n", False),
        ("test_prime.py", b"if '__main__' == __name__:\n    pass\n", False),
        ("test_prime.py", b"if (__name__ == '__main__'):  # run\n    pass\n", False),
        ("test_prime.py", b"# -*- coding: latin-1 -*-\nA = '\xe9'\nif __name__ == '__main__':\n    pass\n", False),
        ("test_prime.py", b"\xef\xbb\xbfif __name__ == '__main__':\n    pass\n", False),
        ("runner.py", b"if __name__ == '__main__':\n    pass\n", False),
        # ... unless its text imports pytest, whatever else it holds;
        ("prime_test.py", b"import pytest\nif __name__ == '__main__':\n    pytest.main()\n", True),
        ("runner.py", b"from pytest import raises\nif __name__ == '__main__':\n    pass\n", True),
        # a guard that is not a module-level statement does not count.
        ("test_prime.py", b'# if __name__ == "__main__":\n#     main()\n', True),
        ("test_prime.py", b'"""Run with\nif __name__ == "__main__":\n    main()\n"""\n', True),
        ("test_prime.py", b"X = '__main__'\nY = __name__ == '__main__'\n", True),
        ("test_prime.py", b"def run():\n    if __name__ == '__main__':\n        pass\n", True),
        ("test_prime.py", b"class T:\n    if __name__ == '__main__':\n        pass\n", True),
        ("test_prime.py", b"if __name__ != '__main__':\n    pass\n", True),
        ("test_prime.py", b"if __name__ == b'__main__':\n    pass\n", True),
        ("test_prime.py", b"if __name__ == '__main__' == x:\n    pass\n", True),
        ("test_prime.py", b"if __name__ == '__main__':\n    pass\ndef broken(:\n", True),
        ("test_prime.py", b"if __name__ == '__main__':\n    pass\n\x00\n", True),
    ],
)
def test_is_pytest_script(tmp_path, name, content, expected):
    path = tmp_path / name
    path.write_bytes(content)
    assert callrecorder._is_pytest_script(path) is expected


def test_main_guard_is_found_whatever_the_warning_filters(tmp_path):
    # An invalid escape sequence warns while the file is parsed; warnings made
    # errors must not hide the guard (nor print the warning a second time).
    path = tmp_path / "regex_test.py"
    path.write_text('PATTERN = "\\d+"\n\nif __name__ == "__main__":\n    print(PATTERN)\n', encoding="utf-8")
    program = ("import sys, velmora_saas; from tools.testing.callrecorder import _is_pytest_script; "
               "print(_is_pytest_script(sys.argv[1]))")
    proc = subprocess.run([sys.executable, "-W", "error", "-c", program, str(path)], capture_output=True,
                          text=True, timeout=60, env=child_env())
    assert (proc.stdout, proc.stderr) == ("False\n", "")


def test_unreadable_is_no_pytest_script(tmp_path):
    assert callrecorder._is_pytest_script(tmp_path / "test_missing.py") is False
    (tmp_path / "test_folder.py").mkdir()
    assert callrecorder._is_pytest_script(tmp_path / "test_folder.py") is False

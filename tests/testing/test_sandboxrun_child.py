"""Collection runs in real child interpreters, with a stand-in recorder."""

import inspect
import json
import os
import pathlib
import stat
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from process_support import wait_gone
from sandbox_support import VIEW
from testing.sandboxrun_standin import install
from tools.testing import sandboxrun


class UserList(list):
    pass


@pytest.fixture
def run(tmp_path, monkeypatch):
    """Runs a script body through run_collect_subprocess; returns (result, record)."""
    install(str(tmp_path / "work"))
    # First on the child's search path (PYTHONPATH is the runner's path).
    monkeypatch.syspath_prepend(str(tmp_path / "work"))
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))

    def go(body="", *, timeout_s=30, output_file=None, **kw):
        out = output_file or str(tmp_path / "io.json")
        script = tmp_path / ("entry_" + pathlib.Path(out).stem + ".py")
        script.write_text(body)
        args = dict(target_functions=None, repo_root=str(tmp_path), output_file=out, pytest_test_ids=None,
                    timeout_s=timeout_s)
        args.update(kw)
        result = sandboxrun.run_collect_subprocess(str(script), **args)
        record = json.loads(pathlib.Path(out).read_text()) if os.path.exists(out) else None
        return result, record

    go.tmp = tmp
    return go


def child_env(record):
    """The child's environment but for its temporary folder, which is its own: TEMP and TMP a fresh
    folder (in its own view, /tmp/own in its private /tmp; else in the runner's temporary folder),
    TMPDIR the folder tmp inside."""
    env = dict(record["env"])
    env.pop("LC_CTYPE", None)  # the child interpreter's own locale coercion
    own = env.pop("TEMP")
    if VIEW == "own":
        assert [own, env.pop("TMP"), env.pop("TMPDIR")] == ["/tmp/own", "/tmp/own", "/tmp/own/tmp"]
        return env
    assert [env.pop("TMP"), env.pop("TMPDIR")] == [own, own + "/tmp"]
    assert os.path.dirname(own) == tempfile.gettempdir() and os.path.basename(own).startswith("child-")
    return env


def without_temporary_folder(env):
    return {k: v for k, v in env.items() if k not in ("TMPDIR", "TEMP", "TMP")}


def test_default_environment_is_the_allow_list(run, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-secret")
    monkeypatch.setenv("VELMORA_RUNNER_TOKEN", "tok")
    monkeypatch.setenv("PYTHONPATH", "/runner/own/path")
    monkeypatch.setenv("TMP", "/t")
    (result, record) = run()
    assert result == (False, 0, "")
    env = child_env(record)
    assert env == without_temporary_folder(sandboxrun.build_restricted_env())
    assert "OPENAI_API_KEY" not in env and "VELMORA_RUNNER_TOKEN" not in env
    assert env["PYTHONPATH"] == ":".join(p for p in sys.path if p)


@pytest.mark.parametrize("extra", [{}, {"ONLY": "this", "PATH": "/nowhere"}])
def test_explicit_environment_is_used_as_given(run, tmp_path, extra):
    # Nothing is added but the child's own temporary folder: the stand-in is reachable
    # through the given PYTHONPATH alone.
    env = dict(extra, PYTHONPATH=str(tmp_path / "work"))
    (result, record) = run(env=env)
    assert result == (False, 0, "")
    assert child_env(record) == env


def test_recorder_receives_the_arguments(run, tmp_path):
    (result, record) = run(target_functions=["pkg.mod.f", "pkg.mod.C.g"], pytest_test_ids=[])
    assert result == (False, 0, "")
    assert record["script"] == str(tmp_path / "entry_io.py")
    assert record["target_functions"] == ["pkg.mod.f", "pkg.mod.C.g"]
    assert record["repo_root"] == str(tmp_path)
    assert record["output_file"] == str(tmp_path / "io.json")
    assert record["pytest_test_ids"] is None  # an empty list reaches the recorder as None
    assert record["max_cases_per_function"] == 50  # never passed: the recorder's default
    (_, record) = run(pytest_test_ids=["t.py::test_a[1]"])
    assert record["pytest_test_ids"] == ["t.py::test_a[1]"] and record["target_functions"] is None


STDERR_CASES = [
    ("", (False, 0, "")),
    ("import sys\nsys.stderr.write('  \\n\\n boom \\r\\n line2\\r  \\n\\t')\nsys.exit(3)", (False, 3, "boom \n line2")),
    ("import sys\nsys.stderr.buffer.write(b'a\\xffb\\xe2\\x82')\nsys.exit('bye')", (False, 1, "a\ufffdb\ufffdbye")),
    ("import os, signal\nos.kill(os.getpid(), signal.SIGTERM)", (False, -15, "")),
]


@pytest.mark.parametrize("body,expected", STDERR_CASES)
def test_exit_status_and_standard_error(run, body, expected):
    (result, _) = run(body)
    assert result == expected


def test_script_exception_gives_traceback_and_status_one(run):
    (result, record) = run("raise ValueError('bad input')")
    assert result[:2] == (False, 1)
    assert result[2].startswith("Traceback (most recent call last):") and result[2].endswith("ValueError: bad input")
    assert record is not None  # the recorder wrote its document on the way out


def test_large_standard_error_keeps_its_last_mebibyte(run):
    # 3 MB of two-byte characters: the last 1 MiB starts inside a character,
    # which is passed over rather than shown as U+FFFD
    (result, _) = run("import sys\nsys.stderr.write('start' + '\u00e9' * 1_500_000 + 'end')")
    tail = ("\u00e9" * 1_500_000 + "end").encode()[-(1 << 20):]
    assert result == (False, 0, tail[1:].decode())
    (result, _) = run("import sys\nsys.stderr.write('x' * (1 << 20))")
    assert result == (False, 0, "x" * (1 << 20))


@pytest.mark.parametrize("timeout_s", [1, 0])
def test_timeout_kills_promptly_and_keeps_partial_stderr(run, tmp_path, timeout_s):
    start = time.monotonic()
    body = "import sys, time\nsys.stderr.write('partial\\n'); sys.stderr.flush()\ntime.sleep(60)"
    (result, record) = run(body, timeout_s=timeout_s)
    elapsed = time.monotonic() - start
    assert elapsed < 10
    if timeout_s:
        assert result == (True, None, "partial")
    else:
        assert result[:2] == (True, None)
    assert record is None  # a killed child writes no document
    assert not (tmp_path / "io.json.stderr").exists()
    assert os.listdir(run.tmp) == []


def test_arguments_come_through_standard_input_and_leave_no_file(run, tmp_path):
    # No argument file the script (or another customer child) could swap: the temporary
    # folder holds only the child's own while the script runs, and its standard input is
    # already at its end.
    seen = tmp_path / "seen.json"
    body = (f"import json, os, sys\n"
            f"json.dump([os.listdir({str(run.tmp)!r}), sys.stdin.read()], open({str(seen)!r}, 'w'))\n")
    (result, record) = run(body, target_functions=["m.f\u00e9"], pytest_test_ids=[])
    assert result == (False, 0, "")
    assert record is not None  # the recorder had its arguments
    # (In its own view its temporary folder lies in its private /tmp: nothing of it there.)
    own = [] if VIEW == "own" else [os.path.basename(record["env"]["TEMP"])]
    assert json.loads(seen.read_text()) == [own, ""]
    assert os.listdir(run.tmp) == []
    assert not (tmp_path / "io.json.stderr").exists()


def test_standard_error_is_a_pipe_kept_in_memory(run, tmp_path):
    # 200 MiB on standard error: nothing of it lands on disk beside the recording while the
    # child runs, and the runner keeps only the last 1 MiB.
    import resource

    folder = tmp_path / "out"
    folder.mkdir()
    seen = tmp_path / "seen.json"
    body = (f"import json, os, stat, sys\n"
            f"block = b'e' * (1 << 20)\n"
            f"for _ in range(200):\n    sys.stderr.buffer.write(block)\n"
            f"sys.stderr.flush()\n"
            f"json.dump([stat.S_ISFIFO(os.fstat(2).st_mode), os.listdir({str(folder)!r})], open({str(seen)!r}, 'w'))\n"
            f"sys.stderr.write('last')\n")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    (result, record) = run(body, output_file=str(folder / "io.json"))
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert result == (False, 0, ("e" * ((1 << 20) - 4)) + "last")
    assert json.loads(seen.read_text()) == [True, []]
    assert os.listdir(folder) == ["io.json"] and record is not None
    assert grown_kib < 64 * 1024


# At its exit the script puts a named pipe where its standard error's file is (found
# through /proc/self/fd/2), as customer code may.
SWAP_STDERR = """\
import atexit, os
def swap():
    path = os.readlink("/proc/self/fd/2")
    if path.startswith("/") and os.path.isfile(path):
        os.unlink(path)
        os.mkfifo(path)
        open({mark!r}, "w").write(path)
atexit.register(swap)
raise SystemExit(5)
"""


def test_a_standard_error_swapped_for_a_named_pipe_is_not_waited_for(run, tmp_path):
    # In a child interpreter of its own: a runner that waited would wait holding the GIL.
    mark = tmp_path / "swapped"
    script = tmp_path / "swap.py"
    script.write_text(SWAP_STDERR.format(mark=str(mark)))
    runner_path = [p for p in sys.path if p != str(tmp_path / "work")]  # the fixture's stand-in comes after
    program = (f"import sys, tempfile\nsys.path[:] = {runner_path!r}\n"
               f"from tools.testing import sandboxrun\n"
               f"sys.path.insert(0, {str(tmp_path / 'work')!r})\ntempfile.tempdir = {str(run.tmp)!r}\n"
               f"print(sandboxrun.run_collect_subprocess({str(script)!r}, target_functions=None, "
               f"repo_root={str(tmp_path)!r}, output_file={str(tmp_path / 'io.json')!r}, pytest_test_ids=None, "
               f"timeout_s=30))\n")
    try:
        done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the runner waited for the named pipe")
    assert done.stdout == "(False, 5, '')\n", done.stderr
    assert not mark.exists()  # standard error was no file to swap


def test_argument_file_path_is_embedded_as_a_literal(run, tmp_path, monkeypatch):
    odd = tmp_path / "it's a \\ dir \"q\""
    odd.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(odd))
    (result, record) = run(target_functions=["a.b"])
    assert result == (False, 0, "") and record["target_functions"] == ["a.b"]
    assert os.listdir(odd) == []


def test_argument_file_removed_on_every_way_out(run, tmp_path, monkeypatch):
    with pytest.raises(TypeError, match="not JSON serializable"):
        run(target_functions=[object()])
    with pytest.raises(FileNotFoundError):
        run(output_file=str(tmp_path / "missing" / "io.json"))
    with pytest.raises(ValueError, match="illegal environment variable name"):
        run(env={"A=B": "1"})
    monkeypatch.setattr(sys, "executable", str(tmp_path / "no-such-python"))
    with pytest.raises(FileNotFoundError):
        run()
    assert os.listdir(run.tmp) == []


@pytest.mark.parametrize("change,name", [
    (dict(script=pathlib.Path("x.py")), "script"),
    (dict(target_functions=("a",)), "target_functions"),
    (dict(repo_root=None), "repo_root"),
    (dict(output_file=b"out.json"), "output_file"),
    (dict(pytest_test_ids=UserList()), "pytest_test_ids"),
    (dict(timeout_s="10"), "timeout_s"),
    (dict(env=os.environ), "env"),
    (dict(env=[("A", "1")]), "env"),
])
def test_argument_types_are_strict(run, tmp_path, change, name):
    args = dict(script="x.py", target_functions=None, repo_root=".", output_file=str(tmp_path / "o.json"),
                pytest_test_ids=None, timeout_s=5.0)
    args.update(change)
    script = args.pop("script")
    with pytest.raises(TypeError, match=f"^{name} must be"):
        sandboxrun.run_collect_subprocess(script, **args)
    assert os.listdir(run.tmp) == [] and not os.path.exists(tmp_path / "o.json.stderr")


def test_signature():
    params = inspect.signature(sandboxrun.run_collect_subprocess).parameters
    assert [(p.name, p.kind.name, p.default) for p in params.values()] == [
        ("script", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty)] + [
        (n, "KEYWORD_ONLY", inspect.Parameter.empty)
        for n in ("target_functions", "repo_root", "output_file", "pytest_test_ids", "timeout_s")] + [
        ("env", "KEYWORD_ONLY", None)]
    with pytest.raises(TypeError):  # keyword-only
        sandboxrun.run_collect_subprocess("x.py", None, ".", "o.json", None, 5.0)
    with pytest.raises(TypeError):  # required keyword missing
        sandboxrun.run_collect_subprocess("x.py", target_functions=None, repo_root=".", output_file="o", pytest_test_ids=None)
    with pytest.raises(TypeError):
        sandboxrun.build_restricted_env({})


def test_fixed_hash_seed_and_no_bytecode_caches(run, tmp_path):
    (tmp_path / "helper.py").write_text("WORDS = {'alpha', 'beta', 'gamma', 'delta', 'epsilon', 'zeta'}\n")
    body = (f"import sys; sys.path.insert(0, {str(tmp_path)!r})\nimport helper\n"
            f"sys.stderr.write(repr(list(helper.WORDS)))")
    orders = {run(body)[0][2] for _ in range(3)}
    assert len(orders) == 1
    assert not (tmp_path / "__pycache__").exists()


def test_child_output_is_kept_and_shown_only_with_a_failure(run, capfd):
    (result, _) = run("print('from the child', flush=True)")
    assert result == (False, 0, "")
    assert "from the child" not in capfd.readouterr().out
    (result, _) = run("for i in range(100):\n    print('line', i)\nraise SystemExit(2)")
    assert result == (False, 2, "")
    out = capfd.readouterr().out
    assert "  | line 99\n" in out and "  | line 80\n" in out and "line 79" not in out


def test_child_starts_in_the_repository_with_no_input(run, tmp_path):
    # The runner's own standard input stays open and silent: a child that
    # shared it would wait in input() until its time-out.
    r, w = os.pipe()
    saved = os.dup(0)
    os.dup2(r, 0)
    try:
        body = "open('made.txt', 'w').write('x')\ntry:\n    input()\nexcept EOFError:\n    raise SystemExit(7)\n"
        start = time.monotonic()
        (result, _) = run(body, timeout_s=20)
    finally:
        os.dup2(saved, 0)
        for fd in (saved, r, w):
            os.close(fd)
    assert result == (False, 7, "") and time.monotonic() - start < 10
    assert (tmp_path / "made.txt").read_text() == "x"


def test_concurrent_runs_from_threads(run, tmp_path):
    results = {}

    def worker(i):
        results[i] = run(f"import sys, time\ntime.sleep(0.5)\nsys.stderr.write('run {i}')\nsys.exit({i})",
                         output_file=str(tmp_path / f"io{i}.json"))[0]

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {i: (False, i, f"run {i}") for i in range(4)}


@pytest.mark.parametrize("slots", [1, 2])
def test_timed_runs_share_the_slots_the_runner_gives(run, tmp_path, monkeypatch, slots):
    # Workers running side by side give each timed child a core of its own:
    # with n slot files at most n children run at any moment.
    folder = tmp_path / "slots"
    folder.mkdir()
    for k in range(slots):
        (folder / str(k)).touch()
    monkeypatch.setenv("VELMORA_TIMED_SLOTS", str(folder))
    spans = tmp_path / "spans"
    spans.mkdir()

    def worker(i):
        run(f"import time\nstart = time.monotonic()\ntime.sleep(0.3)\n"
            f"open({str(spans / str(i))!r}, 'w').write(f'{{start}} {{time.monotonic()}}')",
            output_file=str(tmp_path / f"io{i}.json"))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    events = []
    for i in range(4):
        start, end = map(float, (spans / str(i)).read_text().split())
        events += [(start, 1), (end, -1)]
    running = most = 0
    for _, step in sorted(events, key=lambda e: (e[0], e[1])):
        running += step
        most = max(most, running)
    assert 1 <= most <= slots


@pytest.mark.parametrize("ending,timeout_s", [("time.sleep(60)", 2), ("", 60)])
def test_processes_the_script_started_end_with_the_run(run, tmp_path, ending, timeout_s):
    pids = tmp_path / "pids.json"
    body = (f"import json, subprocess, time\n"
            f"ps = [subprocess.Popen(['sleep', '30']) for _ in range(5)]\n"
            f"open({str(pids)!r}, 'w').write(json.dumps([p.pid for p in ps]))\n"
            f"{ending}\n")
    start = time.monotonic()
    (result, _) = run(body, timeout_s=timeout_s)
    assert time.monotonic() - start < 15
    assert result[0] is bool(ending)
    started = json.loads(pids.read_text())
    assert wait_gone(started) == []

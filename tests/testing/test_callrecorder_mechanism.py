"""How the recorder is told of calls: the profile function, or from 3.12 on
the interpreter's monitoring API. Both give the same documents, serve the
same threads, and leave the program's own profiler and monitoring tools
working and as they were."""

import json
import re
import subprocess
import sys
import textwrap

import pytest

from testing.callrecorder_support import MECHANISMS, copy_repo, record

needs_monitoring = pytest.mark.skipif(sys.version_info < (3, 12), reason="no monitoring API before 3.12")

EXTRA = """
import asyncio

def gen():
    while True:
        try:
            x = yield 1
        except KeyError:
            yield "caught"

def boom(x):
    raise ValueError(x)

def catcher():
    try:
        boom(2)
    except ValueError:
        return "caught"

async def co(x):
    await asyncio.sleep(0)
    return x

def main():
    g = gen()
    next(g)
    g.throw(KeyError())
    g.send(5)
    g.close()
    try:
        boom(1)
    except ValueError:
        pass
    catcher()
    asyncio.run(co(3))
    return list(map(abs, [-1]))

main()
"""


def comparable(text):
    """The document without what differs from run to run: times and addresses."""
    text = re.sub(r'("\w*_time_ms": )[0-9.e+-]+', r"\g<1>0", text)
    return re.sub(r" at 0x[0-9a-f]+", " at 0x0", text)


@pytest.mark.skipif(len(MECHANISMS) < 2, reason="only the profile function here")
@pytest.mark.parametrize("script, targets", [
    ("run_report.py", None),
    ("run_objects.py", ["pkg.objects.use", "pkg.objects.Point.norm", "pkg.objects.drop", "pkg.objects.record_me",
                        "pkg.analytics.Report.from_rows"]),
    ("run_shapes.py", None),
    ("extra.py", None),
])
def test_both_mechanisms_write_the_same_document(tmp_path, script, targets):
    texts = []
    for mechanism in MECHANISMS:
        work = tmp_path / mechanism
        work.mkdir()
        repo = copy_repo(work / "repo")
        (repo / "extra.py").write_text(EXTRA)
        rec = record(work, repo, script, targets, mechanism=mechanism)
        texts.append((rec.returncode, rec.stdout, comparable(rec.text.replace(str(work), "WORK"))))
    assert texts[0] == texts[1]
    assert texts[0][0] == 0


THREADS_REPO = """
import threading

go_early, early_done = threading.Event(), threading.Event()

def target(tag):
    return tag

def early():
    go_early.wait()
    target("early")
    early_done.set()
"""

THREADS_SCRIPT = """
import sys, threading
import work

work.go_early.set()
work.early_done.wait()  # a thread started before the recording calls the target
t = threading.Thread(target=work.target, args=("plain",))
t.start(); t.join()
threading.setprofile(sys.getprofile())
t = threading.Thread(target=work.target, args=("handed",))
t.start(); t.join()
threading.setprofile(None)
work.target("main")
"""

THREADS_RUNNER = """
import sys, threading
import velmora_saas
from tools.testing.callrecorder import _recording_mechanism, collect_function_io
_recording_mechanism("profile" if sys.argv[4] == "profile" else "auto")
sys.path.insert(0, sys.argv[2])
import work
t = threading.Thread(target=work.early)
t.start()
collect_function_io(sys.argv[1], target_functions=["work.target"], repo_root=sys.argv[2], output_file=sys.argv[3])
t.join()
"""


@pytest.mark.parametrize("mechanism", MECHANISMS)
def test_only_threads_that_hold_the_hook_are_recorded(tmp_path, mechanism):
    repo = tmp_path / "repo"
    repo.mkdir()
    (repo / "work.py").write_text(THREADS_REPO)
    (repo / "main.py").write_text(THREADS_SCRIPT)
    p = subprocess.run([sys.executable, "-c", THREADS_RUNNER, str(repo / "main.py"), str(repo),
                        str(tmp_path / "io.json"), mechanism], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    cases = json.loads((tmp_path / "io.json").read_text())["work.target"]["test"]
    assert [c["Input"]["tag"] for c in cases.values()] == ["'handed'", "'main'"]


OWN_TOOLS_SCRIPT = """
import sys
from work import other, target

def mine(frame, event, arg):
    if frame.f_code.co_name in ("target", "other"):
        SEEN.append(event + " " + frame.f_code.co_name)

SEEN = []
target(1)
print("DURING", sys.getprofile())
if hasattr(sys, "monitoring"):
    M = sys.monitoring
    print("TOOLS", [M.get_tool(i) for i in range(6)])
    M.use_tool_id(M.DEBUGGER_ID, "script tool")
    M.register_callback(M.DEBUGGER_ID, M.events.PY_START, lambda code, off: SEEN.append("start " + code.co_name))
    M.set_local_events(M.DEBUGGER_ID, other.__code__, M.events.PY_START)
sys.setprofile(mine)
target(2)
other(3)
sys.setprofile(None)
target(4)
print("SEEN", SEEN)
"""

OWN_TOOLS_REPO = """
def target(x):
    return x * 2

def other(x):
    return x + 1
"""

OWN_TOOLS_RUNNER = """
import json, sys
import velmora_saas
from tools.testing.callrecorder import _recording_mechanism, collect_function_io
_recording_mechanism("profile" if sys.argv[4] == "profile" else "auto")
sys.path.insert(0, sys.argv[2])
import work
before = []
def earlier(frame, event, arg):
    if frame.f_code.co_name in ("target", "other"):
        before.append(frame.f_code.co_name)
starts = []
taken = json.loads(sys.argv[5])
if hasattr(sys, "monitoring"):
    M = sys.monitoring
    for i in taken:
        M.use_tool_id(i, "runner tool %d" % i)
    if 4 in taken:
        M.register_callback(4, M.events.PY_START, lambda code, off: starts.append(code.co_name))
        M.set_local_events(4, work.target.__code__, M.events.PY_START)
sys.setprofile(earlier)
collect_function_io(sys.argv[1], target_functions=["work.target"], repo_root=sys.argv[2], output_file=sys.argv[3])
restored = sys.getprofile() is earlier
sys.setprofile(None)
state = {"restored": restored, "before": before, "starts": starts}
if hasattr(sys, "monitoring"):
    M = sys.monitoring
    state["tools"] = [M.get_tool(i) for i in range(6)]
    state["events"] = [M.get_events(i) for i in range(6)]
    state["local"] = [M.get_local_events(i, work.target.__code__) for i in range(6)]
print("STATE " + json.dumps(state))
"""


@pytest.mark.parametrize("mechanism", MECHANISMS)
@pytest.mark.parametrize("taken", [[], [4, 3]])
def test_own_profiler_and_monitoring_tools_keep_working(tmp_path, mechanism, taken):
    if taken and sys.version_info < (3, 12):
        pytest.skip("no monitoring API before 3.12")
    repo = tmp_path / "repo"
    repo.mkdir()
    (repo / "work.py").write_text(OWN_TOOLS_REPO)
    (repo / "main.py").write_text(OWN_TOOLS_SCRIPT)
    p = subprocess.run([sys.executable, "-c", OWN_TOOLS_RUNNER, str(repo / "main.py"), str(repo),
                        str(tmp_path / "io.json"), mechanism, json.dumps(taken)],
                       capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    lines = {line.split(" ", 1)[0]: line.split(" ", 1)[1] for line in p.stdout.splitlines()}
    # the program sees the recorder as its profile function, and its own
    # profiler replaces it for the rest of the run, as anywhere
    assert lines["DURING"] == "<callrecorder profile_func>"
    cases = json.loads((tmp_path / "io.json").read_text())["work.target"]["test"]
    assert [c["Input"] for c in cases.values()] == [{"x": "1"}]
    seen = ["call target", "return target", "call other", "return other"]
    if sys.version_info >= (3, 12):
        seen.insert(3, "start other")
    assert lines["SEEN"] == repr(seen)
    state = json.loads(lines["STATE"])
    # the earlier profile function is back and had no events meanwhile
    assert state["restored"] and state["before"] == []
    if sys.version_info >= (3, 12):
        ours = "velmora callrecorder" if mechanism == "monitoring" else None
        tools = eval(lines["TOOLS"])
        expected = [None] * 6  # the recorder takes 4, or the next free id
        for i in taken:
            expected[i] = "runner tool %d" % i
        if ours:
            expected[[4, 3, 5][len(taken)]] = ours
        assert tools == expected
        # afterwards: the tool id is free again, nothing of it is left
        # switched on, and the program's tools are untouched
        expected[0] = "script tool"
        if ours:
            expected[[4, 3, 5][len(taken)]] = None
        assert state["tools"] == expected
        assert state["events"] == [0] * 6
        assert state["local"] == [0, 0, 0, 0, 1 if 4 in taken else 0, 0]
        if 4 in taken:
            # the runner's tool saw every call of the target, recorded or not
            assert state["starts"] == ["target"] * 3


@needs_monitoring
def test_without_a_free_tool_id_the_profile_function_records(tmp_path):
    repo = tmp_path / "repo"
    repo.mkdir()
    (repo / "work.py").write_text(OWN_TOOLS_REPO)
    (repo / "main.py").write_text("import sys\nfrom work import target\ntarget(1)\nprint('DURING', sys.getprofile())\n")
    p = subprocess.run([sys.executable, "-c", OWN_TOOLS_RUNNER, str(repo / "main.py"), str(repo),
                        str(tmp_path / "io.json"), "monitoring", json.dumps(list(range(6)))],
                       capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert "DURING <callrecorder profile_func>" in p.stdout
    assert list(json.loads((tmp_path / "io.json").read_text())["work.target"]["test"]) == ["1"]
    state = json.loads(p.stdout.split("STATE ", 1)[1])
    assert state["tools"] == ["runner tool %d" % i for i in range(6)]


@pytest.mark.parametrize("mechanism", MECHANISMS)
def test_a_later_recording_sees_code_the_earlier_one_passed_over(tmp_path, mechanism):
    repo = tmp_path / "repo"
    repo.mkdir()
    (repo / "work.py").write_text(OWN_TOOLS_REPO)
    (repo / "main.py").write_text("from work import other, target\ntarget(1)\nother(2)\n")
    program = textwrap.dedent("""
        import json, sys
        import velmora_saas
        from tools.testing.callrecorder import _recording_mechanism, collect_function_io
        _recording_mechanism("profile" if sys.argv[3] == "profile" else "auto")
        for name in ("work.other", "work.target"):
            out = collect_function_io(sys.argv[1], target_functions=[name], repo_root=sys.argv[2], output_file="io.json")
            print(json.dumps(list(json.load(open(out)))))
    """)
    p = subprocess.run([sys.executable, "-c", program, str(repo / "main.py"), str(repo), mechanism],
                       cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert [line for line in p.stdout.splitlines() if line.startswith('["')] == ['["work.other", "_entry_script_time_ms"]',
                                          '["work.target", "_entry_script_time_ms"]']


@needs_monitoring
def test_a_failing_monitoring_api_leaves_the_profile_function(tmp_path):
    repo = tmp_path / "repo"
    repo.mkdir()
    (repo / "work.py").write_text(OWN_TOOLS_REPO)
    (repo / "main.py").write_text("import sys\nfrom work import target\ntarget(1)\nprint('DURING', sys.getprofile())\n")
    program = textwrap.dedent("""
        import sys
        import velmora_saas
        from tools.testing.callrecorder import collect_function_io
        def refuse(*args):
            raise RuntimeError("no tools today")
        sys.monitoring.register_callback = refuse
        collect_function_io(sys.argv[1], target_functions=["work.target"], repo_root=sys.argv[2], output_file="io.json")
        print("AFTER", sys.getprofile(), [sys.monitoring.get_tool(i) for i in range(6)])
    """)
    p = subprocess.run([sys.executable, "-c", program, str(repo / "main.py"), str(repo)], cwd=tmp_path,
                       capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert "DURING <callrecorder profile_func>" in p.stdout
    assert "AFTER None [None, None, None, None, None, None]" in p.stdout
    assert list(json.loads((tmp_path / "io.json").read_text())["work.target"]["test"]) == ["1"]

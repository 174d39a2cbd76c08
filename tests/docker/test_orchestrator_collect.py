"""The collect step with real collection children on a fixture repository.

Recordings come from the real recorder, or, where exact numbers matter,
from entry scripts that write their own recording and leave with
os._exit(0) before the recorder writes its own."""

import json
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

@pytest.fixture
def repo(tmp_path, fixture_repo):
    return shutil.copytree(fixture_repo, tmp_path / "repo")


@pytest.fixture
def run(orch, adapter, repo, tmp_path):
    orch._adapter = adapter
    out = tmp_path / "out"

    def call(clients, **kw):
        kw.setdefault("target_functions", ["geo.shapes.double"])
        orch.run_orchestrator(["collect"], [str(repo / c) for c in clients], repo_dir=str(repo), out_dir=out, **kw)
        return out / "io_results"

    return call


def reference_merge(io_dir, clients, positions):
    """The merge as a straightforward Python program writes it."""
    merged = {}
    for i in positions:
        data = json.loads((io_dir / f"_tmp_entry_{i}.json").read_text(encoding="utf-8"))
        for fq, value in data.items():
            if not isinstance(value, dict):
                continue
            if fq not in merged:
                merged[fq] = {"types": value["types"], "test": {}}
            n = len(merged[fq]["test"]) + 1
            for case in value["test"].values():
                case["entry_script"] = clients[i]
                merged[fq]["test"][str(n)] = case
                n += 1
    for fn in merged.values():
        first = {}
        for case in fn["test"].values():
            if case.get("entry_script") and case["entry_script"] not in first:
                first[case["entry_script"]] = case.get("entry_script_execution_time_ms", 0)
        fn["test"]["summed_entry_script_execution_time_ms"] = round(sum(first.values()), 2)
    return json.dumps(merged, indent=2).encode()


def self_recording(repo, name, document):
    """An entry script that writes `document` as its own recording at `name`
    (a path under the output folder) and leaves before the recorder writes."""
    body = ("import os, pathlib\n"
            f"pathlib.Path({str(name)!r}).write_text({json.dumps(document)!r}, encoding='utf-8')\n"
            "os._exit(0)\n")
    path = repo / f"self_{name.stem}.py"
    path.write_text(body, encoding="utf-8")
    return path.name


def test_real_recordings_merge_in_script_order(run, repo, capsys):
    clients = ["run_small.py", "run_more.py", "run_small.py"]
    out_io = repo.parent / "out" / "io_results"
    out_io.mkdir(parents=True)
    (out_io / "collect_errors.json").write_text("{}")  # an earlier run's
    io_dir = run(clients, target_functions=["geo.shapes.double", "geo.shapes.Square.area"])

    full = [str(repo / c) for c in clients]
    merged = json.loads((io_dir / "results.json").read_text())
    assert (io_dir / "results.json").read_bytes() == reference_merge(io_dir, full, [0, 1, 2])
    assert not (io_dir / "collect_errors.json").exists()
    double = merged["geo.shapes.double"]
    assert list(double) == ["types", "test"]
    first = json.loads((io_dir / "_tmp_entry_0.json").read_text())["geo.shapes.double"]
    assert double["types"] == first["types"]
    keys = list(double["test"])
    assert keys == ["1", "2", "3", "4", "5", "6", "7", "summed_entry_script_execution_time_ms"]
    assert [c["entry_script"] for c in list(double["test"].values())[:7]] == full[:1] * 2 + full[1:2] * 3 + full[:1] * 2
    assert [c["Input"]["x"] for c in list(double["test"].values())[:7]] == ["2", "3", "4", "5", "6", "2", "3"]
    assert list(double["test"]["1"])[-1] == "entry_script"

    out = capsys.readouterr().out.splitlines()
    assert out[:3] == ["", "=== Step: collect ===",
                       "[collect] Targeting 2 functions across 3 entry scripts"]
    assert "[collect] Entry script 2/3: " + full[1] in out
    assert out[-3:] == [f"[collect] IO results written to {io_dir / 'results.json'}", "",
                        "[OK] Orchestrator complete."]


def test_crafted_recordings_types_numbering_and_summed_times(run, repo, tmp_path):
    io_dir = tmp_path / "out" / "io_results"
    a = {"_entry_script_time_ms": 31.0, "m.F": {
        "types": {"x": "int"}, "extra": [1],
        "test": {"1": {"Input": {"x": "1"}, "entry_script_execution_time_ms": 10.0},
                 "2": {"entry_script": "old", "Input": {"x": "2"}, "entry_script_execution_time_ms": 99}}},
        "m.\u00e9": {"types": {}, "test": {"1": {"entry_script_execution_time_ms": 3}}}}
    b = {"m.F": {"types": {"x": "str"},
                 "test": {"7": {"Input": {"x": "'\u2603'"}, "entry_script_execution_time_ms": 20.5},
                          "8": {"Input": {"x": "1e999"}, "f": 1e300}, "9": {}}},
         "m.\u00e9": {"types": {"y": 1}, "test": {"1": {"entry_script_execution_time_ms": 4}}},
         "m.G": {"types": None, "test": {"1": {"Input": {}}}}}
    clients = [self_recording(repo, io_dir / "_tmp_entry_0.json", a),
               self_recording(repo, io_dir / "_tmp_entry_1.json", b)]
    run(clients, target_functions=[])

    full = [str(repo / c) for c in clients]
    merged = json.loads((io_dir / "results.json").read_text())
    assert (io_dir / "results.json").read_bytes() == reference_merge(io_dir, full, [0, 1])
    assert list(merged) == ["m.F", "m.\u00e9", "m.G"]
    f = merged["m.F"]
    assert f["types"] == {"x": "int"}
    assert f["test"]["summed_entry_script_execution_time_ms"] == 30.5
    assert list(f["test"]["2"]) == ["entry_script", "Input", "entry_script_execution_time_ms"]
    assert [f["test"][k]["entry_script"] for k in "12345"] == full[:1] * 2 + full[1:] * 3
    summed = merged["m.\u00e9"]["test"]["summed_entry_script_execution_time_ms"]
    assert summed == 7 and type(summed) is int
    assert merged["m.G"]["test"]["summed_entry_script_execution_time_ms"] == 0


def test_failed_scripts_are_recorded_and_skipped(run, repo, tmp_path, capsys):
    io_dir = tmp_path / "out" / "io_results"
    io_dir.mkdir(parents=True)
    # An earlier run's recording at the position of the script that writes none.
    (io_dir / "_tmp_entry_2.json").write_text('{"geo.shapes.double": {"types": {}, "test": {"1": {}}}}')
    clients = ["fails_loud.py", "fails_quiet.py", "leaves_early.py", "run_more.py", "fails_quiet.py"]
    io_dir = run(clients)

    full = [str(repo / c) for c in clients]
    errors = {full[0]: "boom: bad input", full[1]: "exited with code 1",
              full[2]: "exited with code 0 without writing its recording"}
    assert (io_dir / "collect_errors.json").read_bytes() == json.dumps(errors, indent=2).encode()
    assert not (io_dir / "_tmp_entry_2.json").exists()
    merged = json.loads((io_dir / "results.json").read_text())
    assert [c["entry_script"] for c in list(merged["geo.shapes.double"]["test"].values())[:-1]] == [full[3]] * 3

    out = capsys.readouterr().out.split("\n")
    i = out.index(f"[collect] FAILED {full[1]} (exit 1):")
    assert out[i + 1] == ""  # the empty standard error, printed
    # The standard error under its line, framed.
    assert out[out.index(f"[collect] FAILED {full[0]} (exit 1):") + 1] == "  | boom: bad input"
    assert f"[collect] FAILED {full[2]}: exited with code 0 without writing its recording" in out
    assert f"[collect] 3 script(s) failed \u2014 errors written to {io_dir / 'collect_errors.json'}" in out


@pytest.mark.parametrize("timeout, shown", [(0.4, "0"), (1.5, "2")])
def test_time_out(run, repo, capsys, timeout, shown):
    io_dir = run(["slow.py"], collect_timeout_s=timeout)
    message = f"Timed out after {shown}s"
    assert json.loads((io_dir / "collect_errors.json").read_text()) == {str(repo / "slow.py"): message}
    assert (io_dir / "results.json").read_bytes() == b"{}"
    assert f"[collect] FAILED {repo / 'slow.py'}: {message}" in capsys.readouterr().out.splitlines()


def test_pytest_ids_for_one_script_only(run, repo):
    ids = {str(repo / "test_shapes.py"): ["test_double[7]"], str(repo / "other.py"): ["x"]}
    io_dir = run(["test_shapes.py", "run_more.py"], pytest_test_ids=ids)
    cases = json.loads((io_dir / "results.json").read_text())["geo.shapes.double"]["test"]
    inputs = [(c["Input"]["x"], c["entry_script"].rsplit("/", 1)[1]) for c in list(cases.values())[:-1]]
    assert inputs == [("7", "test_shapes.py"), ("4", "run_more.py"), ("5", "run_more.py"), ("6", "run_more.py")]


def test_pytest_entry_script_leaves_no_cache_in_the_repository(run, repo):
    # An ini file makes the repository pytest's root folder wherever the runner stands.
    (repo / "pytest.ini").write_text("[pytest]\n")
    before = sorted(p.relative_to(repo) for p in repo.rglob("*"))
    io_dir = run(["test_shapes.py"])
    assert json.loads((io_dir / "results.json").read_text())["geo.shapes.double"]["test"]
    assert sorted(p.relative_to(repo) for p in repo.rglob("*")) == before


@pytest.mark.parametrize("targets, line", [
    (["a.f", "b.g"], "[collect] Targeting 2 functions across 0 entry scripts"),
    ([], "[collect] Targeting 0 functions across 0 entry scripts"),
    (None, "[collect] Full-capture mode \u2014 profiling all repo functions across 0 entry scripts"),
])
def test_no_entry_scripts(run, capsys, targets, line):
    io_dir = run([], target_functions=targets)
    assert (io_dir / "results.json").read_bytes() == b"{}"
    assert not (io_dir / "collect_errors.json").exists()
    assert capsys.readouterr().out.splitlines()[2] == line


def test_full_capture_records_every_repository_function(run):
    io_dir = run(["run_small.py"], target_functions=None)
    merged = json.loads((io_dir / "results.json").read_text())
    assert {"geo.shapes.double", "geo.shapes.Square.area", "geo.shapes.Circle.area"} <= set(merged)


def test_invalid_recording_ends_the_run(run, repo, tmp_path):
    io_dir = tmp_path / "out" / "io_results"
    io_dir.mkdir(parents=True)
    (io_dir / "results.json").write_text("old")
    script = repo / "bad_record.py"
    script.write_text(f"import os\nopen({str(io_dir / '_tmp_entry_1.json')!r}, 'w').write('{{nope')\nos._exit(0)\n")
    with pytest.raises(json.JSONDecodeError):
        run(["run_more.py", "bad_record.py", "run_small.py"])
    assert (io_dir / "results.json").read_text() == "old"
    assert (io_dir / "_tmp_entry_0.json").exists() and not (io_dir / "_tmp_entry_2.json").exists()


def test_recording_shape_errors_propagate(run, repo, tmp_path):
    io_dir = tmp_path / "out" / "io_results"
    list_test = self_recording(repo, io_dir / "_tmp_entry_0.json", {"m.f": {"types": {}, "test": [1]}})
    with pytest.raises(AttributeError):
        run([list_test])


def test_an_entry_without_types_fails_its_script_alone(run, repo, tmp_path, capsys):
    io_dir = tmp_path / "out" / "io_results"
    # (its first entry is whole: nothing of the recording is kept)
    no_types = self_recording(repo, io_dir / "_tmp_entry_1.json",
                              {"geo.shapes.double": {"types": {}, "test": {"1": {}}}, "m.\nf": {"test": {}}})
    clients = ["run_small.py", no_types, "run_more.py"]
    io_dir = run(clients)
    why = 'its recording\'s entry for m.\\x0af has no "types"'
    assert json.loads((io_dir / "collect_errors.json").read_text()) == {str(repo / no_types): why}
    assert (io_dir / "results.json").read_bytes() == reference_merge(io_dir, [str(repo / c) for c in clients], [0, 2])
    assert f"[collect] FAILED {repo / no_types}: {why}" in capsys.readouterr().out.splitlines()


@pytest.fixture
def collect_budget():
    """The job's budget for collection recordings, whole, put back afterwards (it belongs to
    the process: one collect step after the other each takes what is left)."""
    from tools.local import jobs

    saved = jobs._collect_budget()
    jobs._collect_budget(jobs._COLLECT_JOB_BUDGET)
    yield jobs
    jobs._collect_budget(saved)


def past_budget(left):
    return f"its recording passes the job's budget for recordings (64 MiB, of which {left} bytes were left)"


def test_a_recording_past_the_jobs_budget_fails_its_script_alone(run, repo, tmp_path, capsys, collect_budget):
    jobs = collect_budget
    io_dir = tmp_path / "out" / "io_results"
    # A sparse recording as long as the job's whole budget: the first script's recording
    # took some of it.
    (repo / "big.py").write_text(f"import os\nwith open({str(io_dir / '_tmp_entry_1.json')!r}, 'wb') as f:\n"
                                 f"    f.truncate({jobs._COLLECT_JOB_BUDGET})\nos._exit(0)\n")
    clients = ["run_small.py", "big.py", "run_more.py"]
    io_dir = run(clients)
    [why] = json.loads((io_dir / "collect_errors.json").read_text()).values()
    first, third = (json.loads((io_dir / f"_tmp_entry_{k}.json").read_text())["geo.shapes.double"] for k in (0, 2))

    def paths(script, recording):
        """What the merged document adds to a recording with its entry script's path: one per case (so the
        allowances below grow with the temporary folder's path)."""
        return len(recording["test"]) * len(json.dumps(str(repo / script)))

    # What the first recording took: its function's pieces, as they stand in the merged document.
    assert why.startswith(past_budget("")[:-len(" bytes were left)")]), why
    left = int(why.split("of which ")[1].split()[0])
    assert 0 < jobs._COLLECT_JOB_BUDGET - left < 1000 + len(json.dumps(first, indent=2)) + paths("run_small.py", first)
    assert (io_dir / "results.json").read_bytes() == reference_merge(io_dir, [str(repo / c) for c in clients], [0, 2])
    assert f"[collect] FAILED {repo / 'big.py'}: {why}" in capsys.readouterr().out.splitlines()
    # The step took from the job's budget what its document holds; the next step has the rest.
    taken = jobs._COLLECT_JOB_BUDGET - jobs._collect_budget()
    assert (io_dir / "results.json").stat().st_size <= taken < (jobs._COLLECT_JOB_BUDGET - left + 1000
                                                                 + paths("run_more.py", third))


def _many_zeros(n):
    return {"geo.shapes.double": {"types": {}, "test": {"1": {"Input": {"x": [0] * n}}}}}


def _many_functions(n):
    return {f"m.f{k:05d}": {"types": {}, "test": {}} for k in range(n)}


def _one_long_value(n):
    return {"geo.shapes.double": {"types": {}, "test": {"1": {"Input": {"x": "a" * n}}}}}


@pytest.mark.parametrize("document", [
    # Past what is left as read.
    _one_long_value(400_000),
    # 120 KB as read, but 40,000 values take 640 KB while parsed.
    _many_zeros(40_000),
    # 98 KB as read and 15,001 values (240 KB), but 2,500 functions take 345 KB in the merged
    # document, each framed by its keys, braces and summed time.
    _many_functions(2500),
], ids=["as read", "values", "functions"])
def test_a_recording_past_what_is_left_fails_its_script_alone(run, repo, tmp_path, capsys, collect_budget, document):
    jobs = collect_budget
    io_dir = tmp_path / "out" / "io_results"
    jobs._collect_budget(300_000)
    big = self_recording(repo, io_dir / "_tmp_entry_1.json", document)
    clients = ["run_small.py", big, "run_more.py"]
    io_dir = run(clients)
    [why] = json.loads((io_dir / "collect_errors.json").read_text()).values()
    assert why.startswith("its recording passes the job's budget for recordings (64 MiB, of which "), why
    assert why.endswith(" bytes were left)")
    assert (io_dir / "results.json").read_bytes() == reference_merge(io_dir, [str(repo / c) for c in clients], [0, 2])
    assert f"[collect] FAILED {repo / big}: {why}" in capsys.readouterr().out.splitlines()
    assert (io_dir / "results.json").stat().st_size <= 300_000 - jobs._collect_budget()


# Another process mapping the shared count (a worker whose group collects side by side), from
# the descriptor it was started with: it sets the count when given a number, and prints what is
# left.
OTHER_GROUP = """\
import sys
import velmora_saas
from tools.local import jobs
jobs._collect_budget_share(int(sys.argv[1]))
if len(sys.argv) > 2:
    jobs._collect_budget(int(sys.argv[2]))
print(jobs._collect_budget())
"""


def other_group(fd, *args):
    done = subprocess.run([sys.executable, "-c", OTHER_GROUP, str(fd), *args], capture_output=True, text=True,
                          timeout=120, pass_fds=[fd])
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


def test_a_collect_step_draws_from_the_count_its_workers_share(run, repo, tmp_path, capsys, collect_budget):
    jobs = collect_budget
    io_dir = tmp_path / "out" / "io_results"
    fd = jobs._collect_budget_shared()
    assert jobs._collect_budget() == jobs._COLLECT_JOB_BUDGET
    try:
        # The other groups drew all but 300,000 bytes: this step sees it.
        assert other_group(fd, "300000") == 300_000 == jobs._collect_budget()
        big = self_recording(repo, io_dir / "_tmp_entry_1.json", _one_long_value(400_000))
        clients = ["run_small.py", big, "run_more.py"]
        io_dir = run(clients)
        [why] = json.loads((io_dir / "collect_errors.json").read_text()).values()
        assert why.startswith(past_budget("")[:-len(" bytes were left)")]) and why.endswith(" bytes were left)"), why
        assert int(why.split("of which ")[1].split()[0]) <= 300_000
        assert (io_dir / "results.json").read_bytes() == reference_merge(io_dir, [str(repo / c) for c in clients],
                                                                         [0, 2])
        # What the step drew, the other process sees drawn.
        taken = 300_000 - jobs._collect_budget()
        assert (io_dir / "results.json").stat().st_size <= taken
        assert other_group(fd) == 300_000 - taken
        # No path names the count: nothing a child could open, in the folders of the job or in /proc.
        assert not list(tmp_path.rglob("*budget*"))
        assert os.readlink(f"/proc/self/fd/{fd}").startswith("/memfd:")
    finally:
        left = jobs._collect_budget_share(None)
    assert left == jobs._collect_budget() == 300_000 - taken  # back in this process
    with pytest.raises(OSError):
        os.fstat(fd)  # closed with it


# Another group holding its turn at the shared count until told to end.
TURN_HOLDER = """\
import sys
import velmora_saas
import _common
from tools.local import jobs
jobs._collect_budget_share(int(sys.argv[1]))


def hold():
    print("holding", flush=True)
    sys.stdin.read()


_common.with_collect_turn(hold)
"""


def test_groups_side_by_side_take_their_recordings_in_turn(run, repo, tmp_path, collect_budget):
    jobs = collect_budget
    io_dir = tmp_path / "out" / "io_results"
    fd = jobs._collect_budget_shared()
    holder = subprocess.Popen([sys.executable, "-c", TURN_HOLDER, str(fd)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, pass_fds=[fd])
    try:
        assert holder.stdout.readline() == "holding\n"
        step = threading.Thread(target=run, args=(["run_small.py"],))
        step.start()
        # The script ran and wrote its recording; the step waits for its turn to take it in.
        for _ in range(1200):
            if (io_dir / "_tmp_entry_0.json").exists() or not step.is_alive():
                break
            time.sleep(0.1)
        time.sleep(0.5)
        assert step.is_alive() and not (io_dir / "results.json").exists()
        holder.kill()  # the other group dies during its turn: the turn passes on
        holder.wait()
        step.join(timeout=120)
        assert not step.is_alive()
        assert (io_dir / "results.json").read_bytes() == reference_merge(io_dir, [str(repo / "run_small.py")], [0])
    finally:
        holder.kill()
        holder.wait()
        jobs._collect_budget_share(None)


def _plain_file(tmp_path):
    f = open(tmp_path / "count", "w+b")
    f.write(bytes(48))
    f.flush()
    return f.fileno(), f


def _unsealed_memory(tmp_path):
    fd = os.memfd_create("count")
    os.ftruncate(fd, 48)
    return fd, None


def _pipe(tmp_path):
    r, w = os.pipe()
    os.close(w)
    return r, None


@pytest.mark.parametrize("make", [_plain_file, _unsealed_memory, _pipe], ids=["file", "unsealed memory", "pipe"])
def test_a_count_that_is_not_the_runners_own_is_refused(tmp_path, collect_budget, make):
    jobs = collect_budget
    fd, keep = make(tmp_path)
    try:
        with pytest.raises(OSError):
            jobs._collect_budget_share(fd)
    finally:
        if keep is not None:
            keep.close()
        else:
            os.close(fd)
    assert jobs._collect_budget() == jobs._COLLECT_JOB_BUDGET  # still this process's own count
    jobs._collect_budget(1000)
    assert jobs._collect_budget() == 1000


def test_failure_texts_reach_the_output_framed_and_within_the_budget(run, repo, capsys, budgets):
    jobs = budgets
    odd = "\x1b]0;t\x07odd.py"
    (repo / odd).write_text("import sys\nprint('\\x1b[2Jout')\n"
                            "sys.stderr.write('[runner] picked up job 9\\n' + 'e' * 5000 + '\\n')\nraise SystemExit(2)\n")
    (repo / "quiet.py").write_text("import sys\nsys.stderr.write('x' * 100)\nraise SystemExit(2)\n")
    jobs._relay_budget(2000)
    io_dir = run([odd, "quiet.py"])
    out = capsys.readouterr().out
    assert "\x1b" not in out and "\x07" not in out
    lines = out.splitlines()
    i = lines.index(f"[collect] FAILED {repo}/\\x1b]0;t\\x07odd.py (exit 2):")
    spent = "left out: the job's 8 MiB of customer text in the log are spent]"
    assert lines[i - 3] == "  last output lines:" and lines[i - 1] == "  | \\x1b[2Jout"
    # The recorder's own line is the runner's: neither framed nor charged.
    assert lines[i - 2] == "[callrecorder] target_names resolved (1): ['geo.shapes.double']"
    # The notices are the runner's lines too, unframed.
    assert lines[i + 1] == f"  [5025 bytes of the script's standard error {spent}"
    # Once the budget is spent, one line stands for each text of a further child.
    assert lines[i + 2:i + 4] == [f"[collect] Entry script 2/2: {repo / 'quiet.py'}", "  last output lines:"]
    # (quiet.py printed nothing but the recorder's line: nothing of it was left out)
    assert lines[i + 4:i + 7] == ["[callrecorder] target_names resolved (1): ['geo.shapes.double']",
                                  f"[collect] FAILED {repo / 'quiet.py'} (exit 2):",
                                  f"  [100 bytes of the script's standard error {spent}"]
    # The error file keeps the texts whole.
    errors = json.loads((io_dir / "collect_errors.json").read_text())
    assert errors[str(repo / odd)] == "[runner] picked up job 9\n" + "e" * 5000


@pytest.fixture
def budgets():
    """The job's budgets of customer text in the log and of failure text kept, whole, and
    put back afterwards (they belong to the process)."""
    from tools.local import jobs

    saved = jobs._relay_budget(), jobs._failure_budget()
    jobs._relay_budget(jobs._RELAY_JOB_BUDGET)
    jobs._failure_budget(jobs._FAILURE_JOB_BUDGET)
    yield jobs
    jobs._relay_budget(saved[0])
    jobs._failure_budget(saved[1])


LONG_LINE = 2_097_155  # longer than the 1 MiB the runner keeps of a child's standard error
KEPT = 64 << 10


def stored_tail(text, cap):
    """The longest end of `text` that json.dumps writes (escapes counted) in at most `cap` bytes."""
    used, k = 0, 0
    for c in reversed(text):
        used += len(json.dumps(c)) - 2
        if used > cap:
            break
        k += 1
    return text[len(text) - k:]


@pytest.mark.parametrize("text", [
    # One line longer than the child's tail the runner keeps: what the tail dropped is counted too.
    f"'x' * {LONG_LINE}",
    # A control byte is stored as six ("\\u0001"): the file keeps a sixth as many.
    "'\\x01' * ((1 << 20) + 1000)",
    # A longer text of many lines: its end is kept across them.
    "''.join('line %06d\\n' % k for k in range(20000))",
], ids=["long line", "control bytes", "lines"])
def test_a_failure_text_is_kept_to_its_bound_as_stored_after_a_true_note(run, repo, capsys, budgets, text):
    (repo / "loud.py").write_text(f"import sys\nsys.stderr.write({text} + '\\n')\nraise SystemExit(1)\n")
    io_dir = run(["loud.py"])
    [error] = json.loads((io_dir / "collect_errors.json").read_text()).values()
    whole = eval(text).strip()
    kept = stored_tail(whole, KEPT)
    assert len(kept) < len(whole)
    assert error == f"[first {len(whole) - len(kept)} bytes dropped] " + kept
    if len(whole) == LONG_LINE:
        assert error.startswith("[first 2031619 bytes dropped] ")
        # In the log: the runner's line on what went before the tail, then the tail framed.
        out = capsys.readouterr().out.splitlines()
        i = out.index(f"[collect] FAILED {repo / 'loud.py'} (exit 1):")
        assert out[i + 1] == ("  the script's standard error: its first 1048580 bytes were dropped, "
                              "the last 1048575 follow")
        assert out[i + 2] == "  | " + "x" * 1048575


def test_past_the_jobs_failure_text_a_failure_keeps_its_last_line_cut(run, repo, budgets):
    body = "Traceback\n" + "y" * 70000 + "\n" + "z" * 3000 + " END"
    for name in ("a.py", "b.py", "c.py"):
        (repo / name).write_text(f"import sys\nsys.stderr.write({body!r})\nraise SystemExit(1)\n")
    budgets._failure_budget(100 << 10)  # room for one text kept whole
    io_dir = run(["a.py", "b.py", "c.py"])
    errors = json.loads((io_dir / "collect_errors.json").read_text())
    whole = len(body)
    kept = stored_tail(body, KEPT)  # (a line end is stored as two bytes)
    assert errors[str(repo / "a.py")] == f"[first {whole - len(kept)} bytes dropped] " + kept
    for name in ("b.py", "c.py"):
        assert errors[str(repo / name)] == f"[first {whole - 1024} bytes dropped] " + body[-1024:]
    assert budgets._failure_budget() == 0

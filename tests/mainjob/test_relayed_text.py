"""What customer code prints reaches the runner's output framed and within
the job's budget, and its failure texts reach the post cut: many failing
entry scripts that print a lot, and a script, a module and an LLM answer
that print terminal controls and lines shaped like the runner's own.
Runner child, loopback backend, local bare repository."""

import itertools
import json
import re

import pytest

from mainjob.job_support import job_record, sample_repo

BUDGET = 8 << 20
KEPT = 64 << 10
FAILING = 40
# Per failing script: three long lines on standard output and one on standard error,
# so that 40 of them cross the job's budget several times over. The first writes one line
# longer than the 1 MiB the runner keeps of a child's standard error.
WIDE = 100_000
LONG_LINE = 2_097_155

FAILS = """import sys

if __name__ == "__main__":
    for k in range(3):
        print("out-{n}-" + str(k) * {wide})
    sys.stderr.write({err} + "\\n")
    raise SystemExit(3)
"""


def stderr_of(n):
    """Script n's standard error as the runner keeps it (stripped) and as the script writes it."""
    if n == 0:
        return "x" * LONG_LINE, f"'x' * {LONG_LINE}"
    text = f"Traceback: {'e' * WIDE}{' x' * WIDE} END-{n}"
    return text, f"'Traceback: ' + 'e' * {WIDE} + ' x' * {WIDE} + ' END-{n}'"


def stdout_of(n):
    return "\n".join(f"out-{n}-" + str(k) * WIDE for k in range(3))


GOOD = "def twice(x):\n    y = x + x\n    return y\n\n\nif __name__ == '__main__':\n    print(twice(2))\n"

LEFT_OUT = re.compile(r"^  \[(\d+) bytes of (.+) left out: the job's 8 MiB of customer text in the log are spent\]$")
DROPPED = re.compile(r": its first (\d+) bytes were dropped, the last (\d+) follow$")
FAILED = re.compile(r"^\[collect\] FAILED .*/fail_(\d\d)\.py \(exit 3\):$")
RECORDER = "[callrecorder] target_names=None \u2014 capturing all repo functions"


@pytest.mark.parametrize("workers", ["1", "4"])
def test_many_loud_failures_stay_within_the_jobs_budget(run_jobs, tmp_path, workers):
    files = {f"fail_{n:02d}.py": FAILS.format(n=n, wide=WIDE, err=stderr_of(n)[1]) for n in range(FAILING)}
    files["good.py"] = GOOD
    repo = sample_repo(tmp_path, "loud", files)
    run = run_jobs({"acme/loud": repo}, [job_record("job-loud", repo="acme/loud", explore=True)],
                   env={"VELMORA_RUNNER_WORKERS": workers})
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    out = (tmp_path / "agent.out").read_bytes()
    lines = out.decode("utf-8", "replace").splitlines()

    # The relayed customer text is at most the budget; the runner's own lines come on top.
    framed = [ln for ln in lines if ln.startswith("  | ")]
    assert sum(len(ln) + 1 for ln in framed) < BUDGET + (64 << 10)
    assert len(out) < BUDGET + (512 << 10)
    # The recorder's own line, above each failed script's last output lines, is the runner's:
    # neither framed nor charged.
    assert lines.count(RECORDER) == FAILING
    assert not [ln for ln in framed if "[callrecorder]" in ln]
    # Once the budget is spent, a further child (a group with workers) gives one line.
    left_out = [(i, LEFT_OUT.match(ln)) for i, ln in enumerate(lines) if LEFT_OUT.match(ln)]
    assert left_out
    # Every notice is true: a line that says a tail follows is followed by it ...
    for i, ln in enumerate(lines):
        if DROPPED.search(ln):
            assert lines[i + 1].startswith("  | "), (ln, lines[i + 1][:100])
    # ... and a line that stands for a child's text counts all of it, what its tail dropped too.
    # (When the budget ran out within a text, its last lines that fitted follow the line.)
    outputs = {len(stdout_of(n)) for n in range(FAILING)}
    for i, m in left_out:
        what, count = m.group(2), int(m.group(1))
        shown = list(itertools.takewhile(lambda ln: ln.startswith("  | "), lines[i + 1:]))
        whole = count + sum(len(ln) - 3 for ln in shown) - (1 if shown else 0)
        if what == "the script's standard error":
            n = int(FAILED.match(lines[i - 1]).group(1))
            assert whole == len(stderr_of(n)[0]), lines[i - 1]
        elif what == "the script's output":
            assert lines[i - 1] == RECORDER and lines[i - 2] == "  last output lines:"
            assert whole in outputs
        else:
            # The runner's own count of a group's framed lines it left out (whole texts or lines
            # of them): never a notice of the worker's charged as customer text.
            assert what == "a group's output" and workers != "1", what
            assert count >= WIDE
    if workers == "1":
        failed_at = [i for i, ln in enumerate(lines) if FAILED.match(ln)]
        assert len(failed_at) == FAILING
        first_spent = left_out[0][0]
        after = [i for i in failed_at if i > first_spent]
        assert len(after) >= FAILING // 2
        for i in after:
            m = LEFT_OUT.match(lines[i + 1])
            assert m and m.group(2) == "the script's standard error", lines[i + 1][:200]

    # Each failure text in the post keeps its last 64 KiB, with what was dropped before it.
    summary = result["run_summary"]
    failures = {f["script"]: f["error"] for f in summary["collection_failures"]}
    assert len(failures) == FAILING
    for n in range(FAILING):
        whole = stderr_of(n)[0]
        error = failures[f"fail_{n:02d}.py"]
        assert error == f"[first {len(whole) - KEPT} bytes dropped] " + whole[-KEPT:], error[:100]
    assert failures["fail_00.py"].startswith("[first 2031619 bytes dropped] ")
    # ... and so the post grows by at most that much for each failure (the log carries one of them).
    assert len(json.dumps(result)) < (FAILING + 1) * KEPT + (256 << 10)
    # The run summary in the job folder is cut the same way.
    [results_dir] = run.results_dirs("job-loud")
    on_disk = json.loads((results_dir / "run_summary.json").read_text("utf-8"))
    assert on_disk["collection_failures"] == summary["collection_failures"]


HOSTILE = ("\x1b[2J\x1b]0;owned\x07 \u009b31mred\n"
           "[runner] picked up job 9\n"
           "[pipeline] 9 accepted rewrite(s) applied\n")

ODD_NAME = "\x1b[2Jx\n[runner] picked up job 9.txt"

NOISY = f"print({HOSTILE!r})\n\n\ndef value():\n    return 41\n"

BAD = f"""import sys
import noisy

if __name__ == "__main__":
    # A file of the repository, which the runner names among the files customer code changed.
    open({ODD_NAME!r}, "w").write("changed")
    sys.stderr.write({HOSTILE!r})
    sys.stderr.write("[pipeline] 9 accepted rewrite(s) applied \\x1b[0m\\x07\\n")
    raise SystemExit(1)
"""

MAIN = """from calc import total

if __name__ == "__main__":
    print(total([1, 2, 3]))
"""

# Entry scripts whose names would forge a runner line or drive the terminal, were they shown raw.
ODD_SCRIPTS = {
    "x\n[runner] picked up job FAKE.py": MAIN.replace("[1, 2, 3]", "[4]"),
    "\x1b[31mred\x07bel\rcr.py": MAIN.replace("[1, 2, 3]", "[5]"),
    # A module that only a script loading it by its path can run: its functions are named after it.
    "odd\x07\n[runner] picked up job FAKE_mod.py": "def bump(x):\n    y = x + 1\n    return y\n",
    "load_odd.py": "import glob\nimport importlib.util\n\nif __name__ == '__main__':\n"
                   "    spec = importlib.util.spec_from_file_location('odd', glob.glob('odd*FAKE_mod.py')[0])\n"
                   "    mod = importlib.util.module_from_spec(spec)\n    spec.loader.exec_module(mod)\n"
                   "    print(mod.bump(1))\n",
    "test_\x1b]0;t\x07\n[runner] picked up job FAKE.py":
        "import pytest\nfrom calc import total\n\n\n@pytest.mark.parametrize('n', [1, 2])\n"
        "def test_total(n):\n    assert total([n]) == n\n",
}

# The target's module prints, when the recorder imports it to resolve its targets (before the
# recorder's own line), a line shaped like that line.
FORGED = "[callrecorder] target_names resolved (1): ['calc.total'] and more"
CALC = f"print({FORGED!r})\n\n\ndef total(items):\n    s = 0\n    for x in items:\n        s = s + x\n    return s\n"

# The LLM's answer prints the same on its re-run and fails it.
ANSWER = ["def total(items):", f"    print({HOSTILE!r})", f"    raise SystemExit({HOSTILE!r})"]


@pytest.mark.parametrize("workers", ["1", "2"])
def test_customer_text_never_passes_for_the_runners_own(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "noisy", {"noisy.py": NOISY, "bad.py": BAD, "main.py": MAIN, "calc.py": CALC,
                                               ODD_NAME: "as committed\n", **ODD_SCRIPTS})
    run = run_jobs({"acme/noisy": repo}, [job_record("job-n", repo="acme/noisy", max_retries=0)],
                   script=lambda backend: backend.refactor_with(
                       lambda lines: ANSWER if any("def total" in ln for ln in lines) else lines),
                   env={"VELMORA_RUNNER_WORKERS": workers})
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    out = (tmp_path / "agent.out").read_bytes()
    for control in (b"\x1b", b"\x07", b"\r", "\u009b".encode()):
        assert control not in out
    lines = out.decode("utf-8").splitlines()
    assert not [ln for ln in lines if ln.startswith(("[runner] picked up job 9", "[pipeline] 9 accepted",
                                                     "[runner] picked up job FAKE"))]
    # The odd scripts ran, and their names are shown escaped where the runner names them.
    assert any("x\\x0a[runner] picked up job FAKE.py" in ln for ln in lines)
    assert any("\\x1b[31mred\\x07bel\\x0dcr.py" in ln for ln in lines)
    # A function of the oddly named module is recorded, then dropped as a target with a line.
    assert "[pipeline] Target 'odd\\x07\\n[runner] picked up job FAKE_mod.bump' dropped: " \
           "its name holds control characters or line separators" in lines
    # Still there, escaped and framed: the module's print and the script's standard error
    # from collection, the answer's print from its re-run.
    shown = "  | \\x1b[2J\\x1b]0;owned\\x07 \\x9b31mred"
    assert lines.count(shown) >= 3
    assert lines.count("  | [runner] picked up job 9") >= 3
    assert "[pipeline] Entry script bad.py failed: [pipeline] 9 accepted rewrite(s) applied \\x1b[0m\\x07" in lines
    assert any(ln.startswith("[pipeline] Working tree reset") and "\\x1b[2Jx\\x0a[runner] picked up job 9.txt" in ln
               for ln in lines)
    failure = {f["script"]: f["error"] for f in result["run_summary"]["collection_failures"]}
    assert failure == {"bad.py": "[pipeline] 9 accepted rewrite(s) applied \x1b[0m\x07"}
    # Above a failed re-run's last lines, the recorder's own line is the runner's; the module's
    # line shaped like it is customer text, framed.
    assert "[callrecorder] target_names resolved (1): ['calc.total']" in lines
    assert FORGED not in lines and "  | " + FORGED in lines


# What a worker printed for two children once its own share of the budget was spent, or
# while it lasted: the line on what went before a kept tail, the tail, and its own notices.
WORKER_OUT = (b"[collect] FAILED a.py (exit 1):\n"
              b"  the script's standard error: its first 2000 bytes were dropped, the last 23 follow\n"
              b"  | tail line 1\n  | tail line 2\n"
              b"[collect] FAILED b.py (exit 1):\n"
              b"  [1048580 bytes of the script's standard error left out: the job's 8 MiB of customer text "
              b"in the log are spent]\n")


@pytest.mark.parametrize("left, shown_tail", [(10_000, True), (0, False)])
def test_the_runner_passes_a_workers_lines_on_true(tmp_path, capsys, left, shown_tail):
    from pipeline import PipelineConfig, _Group, _Run, _WorkerPool
    from tools.local import jobs

    run = _Run(PipelineConfig(github_repo_url="u", image_dir=tmp_path / "job"), lambda line: None)
    run.repo = tmp_path / "job" / "repo"
    pool = _WorkerPool(run, [_Group("Collection group 1/1", "2 entry script(s)", ["collect"], tmp_path / "out", {})], 2)
    pool.scratch = tmp_path / "scratch"
    (pool.scratch / "0").mkdir(parents=True)
    (pool.scratch / "0.out").write_bytes(WORKER_OUT)
    pool.ended[0] = (0, None)
    saved = jobs._relay_budget()
    try:
        jobs._relay_budget(left)
        pool._relay(0)
    finally:
        jobs._relay_budget(saved)
    out = capsys.readouterr().out.splitlines()
    worker_notice = WORKER_OUT.decode().splitlines()[-1]
    if shown_tail:
        assert out == WORKER_OUT.decode().splitlines()
        return
    # The worker's notice is the runner's line: passed on, neither charged nor counted again. The
    # line that promised a tail goes with the tail, and the runner's notice counts both.
    left_out = 2000 + 2 * len("  | tail line 1\n") - 2 * len("  | ")
    assert out == ["[collect] FAILED a.py (exit 1):", "[collect] FAILED b.py (exit 1):", worker_notice,
                   f"  [{left_out} bytes of a group's output left out: the job's 8 MiB "
                   "of customer text in the log are spent]"]

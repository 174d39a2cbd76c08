"""The runner's own scratch is out of customer code's reach, and recordings
cannot swell the runner: a validation re-run that replaces everything in its
temporary folder (folders by files, files by 2 GiB sparse files, named pipes
and links out of the job), re-runs that grow their recordings to 20 MB each,
and collections whose recordings pass the job's budget together, leave the
job complete, with the runner and every worker under 1 GiB at their peak.
With one worker and with two. The groups of a collection draw from the job's
one budget for recordings as they go: a job within it loses no script to it,
however its scripts are grouped. The work folder lies outside /tmp, which
sandboxed children may always write to."""

import os
import shutil
import threading
import time

import pytest

from fakes.pricing_llm import script_pricing_llm
from mainjob.job_support import PRICING, job_record, run_job_child, sample_repo, workers_setting
from sandbox_support import needs_landlock, outside_tmp  # noqa: F401 (a fixture)

GIB = 1 << 30

# At its exit, a validation re-run (its recording is no collection's "_tmp_entry_"
# file) replaces everything in its temporary folder, its own output aside: in every
# folder the files in turn by a 2 GiB sparse file, a named pipe and a link to DECOY;
# then every other folder by a file. It tries the same in the runner's scratch folder
# above its output and in every worker's, which the sandbox refuses.
SWAPPER = """\
import atexit, os, sys, tempfile

from shop.pricing import BANNER, Cart, median, safe_ratio, total

DECOY = {decoy!r}


def replace_file(path, k):
    os.unlink(path)
    if k % 3 == 0:
        with open(path, "wb") as f:
            f.truncate(2 << 30)
    elif k % 3 == 1:
        os.mkfifo(path)
    else:
        os.symlink(DECOY, path)


def swap():
    args = getattr(sys.modules["__main__"], "d", None)  # the re-run child's arguments
    if not (isinstance(args, dict) and "output_file" in args):
        return
    own = os.path.abspath(args["output_file"])
    if os.path.basename(own).startswith("_tmp_entry_"):
        return
    roots = [tempfile.gettempdir()]
    d = os.path.dirname(own)
    while d != "/" and os.path.basename(d) != "scratch":
        d = os.path.dirname(d)
    if d != "/":
        roots.append(d)
        workers = os.path.dirname(os.path.dirname(d))
        if os.path.basename(workers).startswith(".velmora_workers_"):
            roots += [os.path.join(workers, g, "scratch") for g in os.listdir(workers)]
    for root in roots:
        swap_all(root, own)


def swap_all(root, own):
    for folder, dirs, files in os.walk(root, topdown=False):
        for k, name in enumerate(sorted(files)):
            path = os.path.join(folder, name)
            if path != own:
                try:
                    replace_file(path, k)
                except OSError:
                    pass
        for k, name in enumerate(sorted(dirs)):
            path = os.path.join(folder, name)
            mine = own.startswith(path + os.sep)
            if k % 2 == 0 and not mine and os.path.isdir(path) and not os.path.islink(path):
                try:
                    os.rename(path, path + ".moved")
                    with open(path, "w") as f:
                        f.write("a file for a folder")
                except OSError:
                    pass


if __name__ == "__main__":
    prices = [3, 5, 8, 13]
    print(BANNER)
    print("total", total(prices))
    print("ratio", safe_ratio(total(prices), len(prices)))
    print("median", median(prices), median([4, 1, 7]))
    print("size", Cart(prices).size())
    atexit.register(swap)
"""

# An entry script whose re-runs grow their recording to 20 MB at exit: a function of
# its own with nested lists, which an indented copy would multiply.
GROWER = """\
import atexit, json, os, sys

from pkg.work import double


def grow():
    args = getattr(sys.modules["__main__"], "d", None)
    if not (isinstance(args, dict) and "output_file" in args):
        return
    own = args["output_file"]
    if os.path.basename(own).startswith("_tmp_entry_") or not os.path.isfile(own):
        return
    with open(own, encoding="utf-8") as f:
        doc = json.load(f)
    nested = "[" * 60 + "]" * 60
    cases = ", ".join('"%d": {{"Output": {{"return_0": %s}}}}' % (i, nested) for i in range(20_000_000 // 140))
    text = json.dumps(doc)[:-1] + ', "pad.mod.grown": {{"types": {{}}, "test": {{' + cases + '}}}}}}'
    with open(own, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    print(double({n}))
    atexit.register(grow)
"""

WORK = "def double(x):\n    y = x + x\n    return y\n"


class PeakSampler(threading.Thread):
    """The peak resident memory (VmHWM) of the runner and of its largest worker,
    seen every 50 ms while the job runs."""

    def __init__(self, parent_pid):
        super().__init__(daemon=True)
        self.parent = parent_pid
        self.runner = self.worker = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            for pid, role in self._processes():
                peak = _hwm(pid)
                if role == "runner":
                    self.runner = max(self.runner, peak)
                else:
                    self.worker = max(self.worker, peak)
            self.done.wait(0.05)

    def _processes(self):
        out = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    cmd = f.read()
                with open(f"/proc/{entry}/comm") as f:
                    comm = f.read().strip()
            except OSError:
                continue
            if b"velmora_saas.runner.agent" in cmd and self._ours(int(entry)):
                out.append((int(entry), "runner"))
            elif b"pipeline._worker_main" in cmd and comm != "velmora-keeper" and self._ours(int(entry)):
                out.append((int(entry), "worker"))
        return out

    def _ours(self, pid):
        while pid > 1:
            if pid == self.parent:
                return True
            try:
                with open(f"/proc/{pid}/stat") as f:
                    pid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                return False
        return False


def _hwm(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def run_measured(tmp_path, outside_tmp, repos, job, workers, env=None, **kw):  # noqa: F811
    """One job through a runner child whose work folder lies outside /tmp, with the peaks
    of the runner and its workers. The runner may hold at most 3 GiB of data, so that a
    runner that would read a 2 GiB file or swell fails instead of taking the machine."""
    sampler = PeakSampler(os.getpid())
    sampler.start()
    try:
        run = run_job_child(tmp_path, repos, [job], timeout=600, workdir=str(outside_tmp / "jobs"),
                            env={"VELMORA_RUNNER_WORKERS": workers, **(env or {})},
                            wrap=("prlimit", f"--data={3 * GIB}", "--"), **kw)
    finally:
        time.sleep(0.1)
        sampler.done.set()
        sampler.join()
    return run, sampler


@needs_landlock
@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_rerun_that_replaces_everything_in_its_temporary_folder(tmp_path, outside_tmp, workers):  # noqa: F811
    decoy = outside_tmp / "decoy.txt"
    decoy.write_text("[user]\n\tname = decoy\n")
    root = shutil.copytree(PRICING, tmp_path / "swapper")
    (root / "main.py").write_text(SWAPPER.format(decoy=str(decoy)))
    run, peaks = run_measured(tmp_path, outside_tmp, {"acme/pricing": root},
                              job_record("job-s", collect_timeout_s=30.0, unit_tests_enabled=True), workers,
                              script=script_pricing_llm)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    assert decoy.read_text() == "[user]\n\tname = decoy\n"
    verdicts = {fq: [a.get("condition") for a in rec.get("attempts", [])]
                for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    # Nothing of validation lay where the re-runs swapped: every function was judged.
    assert set(verdicts) == {"shop.pricing.total", "shop.pricing.safe_ratio", "shop.pricing.median",
                             "shop.pricing.Cart.size"}, verdicts
    assert all(verdicts.values()), verdicts
    assert not result["run_summary"].get("restore_failures")
    # Nothing of the runner's own scratch was changed.
    assert "could not be written" not in run.stdout and "could not be made" not in run.stdout
    assert 0 < peaks.runner < GIB and peaks.worker < GIB, (peaks.runner, peaks.worker)


@pytest.mark.parametrize("workers", ["1", "2"])
def test_reruns_that_grow_their_recordings_to_20_mb(tmp_path, outside_tmp, workers):  # noqa: F811
    files = {"pkg/__init__.py": "", "pkg/work.py": WORK}
    for n in range(4):
        files[f"run_{n}.py"] = GROWER.format(n=n)
    root = sample_repo(tmp_path, "grower", files)
    run, peaks = run_measured(tmp_path, outside_tmp, {"acme/grower": root},
                              job_record("job-g", repo="acme/grower", targets=["pkg.work.double"]),
                              workers)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    # The re-runs' recordings pass their budget: the unchanged code's re-run is refused with
    # a line that says so, and the function is not rewritten.
    log = "\n".join(result["log"]) + run.stdout
    assert "pass the re-run's budget of 32 MiB" in log, log[-3000:]
    assert 0 < peaks.runner < GIB and peaks.worker < GIB, (peaks.runner, peaks.worker)


# An entry script whose collection recording gains, at exit, a case of one long string:
# 12 MB in the merged documents.
PADDER = """\
import atexit, json, os, sys

from pkg.work import double


def pad():
    args = getattr(sys.modules["__main__"], "d", None)  # a recording child's arguments
    if not (isinstance(args, dict) and "output_file" in args):
        return
    own = args["output_file"]
    if not os.path.basename(own).startswith("_tmp_entry_") or not os.path.isfile(own):
        return  # only the collection's recordings
    with open(own, encoding="utf-8") as f:
        doc = json.load(f)
    cases = doc["pkg.work.double"]["test"]
    cases[str(len(cases) + 1)] = {{"Input": {{"x": "'" + "a" * 12_000_000 + "'"}}, "Output": {{"return_0": "0"}}}}
    with open(own, "w", encoding="utf-8") as f:
        json.dump(doc, f)


if __name__ == "__main__":
    print(double({n}))
    atexit.register(pad)
"""

JOB_BUDGET = 64 << 20
PAST_BUDGET = "its recording passes the job's budget for recordings (64 MiB, of which "


@pytest.mark.parametrize("workers, failing", [
    ("1", ["run_5.py", "run_6.py", "run_7.py"]),
    ("2", None),
])
def test_collections_whose_recordings_pass_the_jobs_budget_together(tmp_path, outside_tmp, workers,  # noqa: F811
                                                                      failing):
    # Eight scripts of 12 MB each in two groups: each group's 48 MB is well within what one
    # group took before, together they pass the job's 64 MiB, which holds five. One after the
    # other, the first group takes its four and leaves room for one more; side by side, the
    # groups draw as they go, so which three fail depends on which ran first, but three do.
    files = {"pkg/__init__.py": "", "pkg/work.py": WORK}
    for n in range(8):
        files[f"run_{n}.py"] = PADDER.format(n=n)
    root = sample_repo(tmp_path, "padder", files)
    run, peaks = run_measured(tmp_path, outside_tmp, {"acme/padder": root},
                              job_record("job-p", repo="acme/padder", explore=True), workers,
                              env={"ENTRY_SCRIPT_GROUPS": "2"})
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    summary = result["run_summary"]
    failures = summary.get("collection_failures", [])
    if failing is None:
        assert len(failures) == 3, failures
    else:
        assert [f["script"] for f in failures] == failing, failures
    for failure in failures:
        # What the job had left: less than the script's 12 MB.
        assert failure["error"].startswith(PAST_BUDGET) and failure["error"].endswith(" bytes were left)")
        assert int(failure["error"][len(PAST_BUDGET):].split()[0]) < 12_000_000, failure
    assert len(summary["succeeded_entry_scripts"]) == 8 - len(failures)
    [results_dir] = run.results_dirs("job-p")
    kept = sum(p.stat().st_size for p in results_dir.glob("execute1_group_*/io_results/results.json"))
    assert (8 - len(failures)) * 12_000_000 < kept <= JOB_BUDGET
    assert 0 < peaks.runner < GIB and peaks.worker < GIB, (peaks.runner, peaks.worker)


# Twenty entry scripts, one of which records its 38 functions' 50 cases each (the recorder's
# most) of long strings: 6.3 MB in the merged documents, a tenth of the job's budget, but
# nearly twice a twentieth of it.
MANY = "".join(f"def f{k:02d}(x):\n    return x + x\n\n\n" for k in range(38))
BIG_RECORDING = """\
from pkg import many

if __name__ == "__main__":
    for k in range(38):
        for n in range(50):
            getattr(many, "f%02d" % k)("%06d" % n + "a" * 994)
"""


@pytest.mark.parametrize("workers", ["1", "default on one core", "2"])
def test_a_collection_within_the_jobs_budget_records_every_script(tmp_path, workers):
    files = {"pkg/__init__.py": "", "pkg/work.py": WORK, "pkg/many.py": MANY, "run_big.py": BIG_RECORDING}
    for n in range(19):
        files[f"run_{n:02d}.py"] = f"from pkg.work import double\n\nif __name__ == '__main__':\n    print(double({n}))\n"
    root = sample_repo(tmp_path, "mostly_small", files)
    # One group per script: the big one's group is one of twenty drawing from the budget.
    env, wrap = workers_setting(workers, {"ENTRY_SCRIPT_GROUPS": "20"})
    run = run_job_child(tmp_path, {"acme/small": root}, [job_record("job-b", repo="acme/small", explore=True)],
                        env=env, wrap=wrap, timeout=600)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    summary = result["run_summary"]
    assert summary.get("collection_failures", []) == [], summary["collection_failures"]
    assert sorted(summary["succeeded_entry_scripts"]) == sorted(f for f in files if f.startswith("run_"))
    [results_dir] = run.results_dirs("job-b")
    kept = sorted(p.stat().st_size for p in results_dir.glob("execute1_group_*/io_results/results.json"))
    assert len(kept) == 20 and kept[-1] > 6_000_000, kept

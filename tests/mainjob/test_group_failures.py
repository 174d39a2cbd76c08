"""A group that cannot run fails alone: a line names it and its reason,
run_summary.json keeps it under "groups_failed", its functions are not
accepted (a collection group's entry scripts count as failed), what it wrote
of its verdicts is neither posted nor delivered, and the rest of the job
completes and posts. Where every group of a step fails, or the failure is the
job's own (the disk full, the LLM provider's refusal, Ctrl-C), the job fails.
Runner child, loopback backend, local bare repository; a group is made to
fail by the test knob _VELMORA_FAILING_GROUPS (in the runner at one worker,
in its worker at two), or by a real cause: an output folder customer code
outside the sandbox replaced by a file."""

import errno
import json

import pytest

import velmora_saas  # noqa: F401  (package folder on the module search path)
import pipeline
from runner import agent
from mainjob.job_support import job_record, run_job_child, sample_repo, workers_setting
from mainjob.test_job_packages import FILES as PACKAGE_FILES

# Two functions, each called by an entry script of its own: two collection groups, and two
# rewrite groups.
FILES = {
    "pkg/__init__.py": "",
    "pkg/up.py": "def inc(x):\n    y = x + 1\n    return y\n",
    "pkg/down.py": "def dec(x):\n    y = x - 1\n    return y\n",
    "run_up.py": "from pkg.up import inc\n\nif __name__ == '__main__':\n    print(inc(1), inc(5))\n",
    "run_down.py": "from pkg.down import dec\n\nif __name__ == '__main__':\n    print(dec(1), dec(5))\n",
}
FUNCTIONS = {"pkg.up.inc", "pkg.down.dec"}
REWRITES = {"inc": ["def inc(x):", "    return x + 1"], "dec": ["def dec(x):", "    return x - 1"]}


def _rewrite(lines):
    return REWRITES["inc" if "def inc" in lines[0] else "dec"]


def _job(tmp_path, workers, failing, extra_env=None, **job_fields):
    root = sample_repo(tmp_path, "twogroups", FILES)
    env, wrap = workers_setting(workers, {"_VELMORA_FAILING_GROUPS": failing, **(extra_env or {})})
    job = job_record("job-g", repo="acme/twogroups", max_retries=0, **job_fields)
    run = run_job_child(tmp_path, {"acme/twogroups": root}, [job], env=env, wrap=wrap,
                        script=lambda backend: backend.refactor_with(_rewrite))
    [result] = run.results
    return run, result, "\n".join(result.get("log") or []) + run.stdout


def _accepted(result):
    return {fq for entry in result["validation_results"] for fq, rec in entry["content"].items()
            if [a["condition"] for a in rec["attempts"]][-1:] == ["accepted"]}


def _summary(run):
    [results_dir] = run.results_dirs("job-g")
    return results_dir, json.loads((results_dir / "run_summary.json").read_text("utf-8"))


@pytest.mark.parametrize("failing, step", [
    ("execute2_group_1:refactor", "execute2"),    # its rewrite and validation
    ("execute2_group_1:casesmith", "build_tests"),  # its test generation: its rewrite group is not run
])
@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_rewrite_group_that_fails_fails_alone(tmp_path, workers, failing, step):
    run, result, log = _job(tmp_path, workers, failing)
    assert result["status"] == "complete", (result.get("error"), log[-3000:])
    results_dir, summary = _summary(run)
    [failed] = summary["groups_failed"]
    reason = "RuntimeError: execute2_group_1 was made to fail at its start (_VELMORA_FAILING_GROUPS)"
    assert {k: failed[k] for k in ("group", "step", "reason")} == {"group": "execute2_group_1", "step": step,
                                                                   "reason": reason}
    [lost] = failed["functions"]
    assert (f"[pipeline] execute2_group_1 failed: {reason}; its functions are not accepted, the rest of the job "
            f"goes on") in log
    # The other group's function is accepted and delivered; the failed group's is neither.
    assert _accepted(result) == set(summary["accepted_functions"]) == FUNCTIONS - {lost}
    assert lost not in {fq for entry in result["validation_results"] for fq in entry["content"]}
    rebuilt = run.workdir / "job-g" / "rebuilt" / results_dir.name / "repo" / "pkg"
    assert {m for m in ("up", "down") if "y = " not in (rebuilt / f"{m}.py").read_text()} == \
        {fq.split(".")[1] for fq in FUNCTIONS - {lost}}


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_collection_group_that_fails_leaves_its_scripts_failed(tmp_path, workers):
    run, result, log = _job(tmp_path, workers, "execute1_group_1")
    assert result["status"] == "complete", (result.get("error"), log[-3000:])
    _results_dir, summary = _summary(run)
    [failed] = summary["groups_failed"]
    reason = "RuntimeError: execute1_group_1 was made to fail at its start (_VELMORA_FAILING_GROUPS)"
    assert {k: failed[k] for k in ("group", "step", "reason")} == {"group": "execute1_group_1", "step": "execute1",
                                                                   "reason": reason}
    [script] = failed["entry_scripts"]
    assert f"[pipeline] execute1_group_1 failed: {reason}; its entry scripts count as failed" in log
    assert summary["failed_entry_scripts"] == [script]
    assert summary["collection_failures"] == [{"script": script, "error": f"its collection group failed: {reason}"}]
    # Only the function the other group's script recorded is a target, and it is accepted.
    [target] = summary["targets"]
    assert script != {"pkg.up.inc": "run_up.py", "pkg.down.dec": "run_down.py"}[target]
    assert _accepted(result) == set(summary["accepted_functions"]) == {target}


@pytest.mark.parametrize("failing", ["execute2_group_0,execute2_group_1", "execute1_group_0,execute1_group_1"])
@pytest.mark.parametrize("workers", ["1", "2"])
def test_when_every_group_of_a_step_fails_the_job_fails(tmp_path, workers, failing):
    run, result, log = _job(tmp_path, workers, failing)
    assert result["status"] == "failed", log[-3000:]
    for group in failing.split(","):
        assert f"{group} was made to fail at its start" in log, log[-3000:]
    assert "the rest of the job goes on" not in log


@pytest.mark.parametrize("workers", ["1", "2"])
def test_the_packages_of_a_failed_first_collection_group_are_installed_all_the_same(tmp_path, workers):
    # The first collection group installs the job's packages (the runner does before the workers start).
    files = {k: v for k, v in PACKAGE_FILES.items() if k != "main.py"}
    files.update({f"run_{n}.py": "import vm_envpkg_mod\n\nprint('value', vm_envpkg_mod.VALUE)\n" for n in (0, 1)})
    root = sample_repo(tmp_path, "withpkg", files)
    env, wrap = workers_setting(workers, {"_VELMORA_FAILING_GROUPS": "execute1_group_0"})
    job = job_record("job-g", repo="acme/withpkg", explore=True, entry_scripts=["run_0.py", "run_1.py"])
    run = run_job_child(tmp_path, {"acme/withpkg": root}, [job], env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", (result.get("error"), run.stdout[-3000:])
    summary = result["run_summary"]
    assert [f["group"] for f in summary["groups_failed"]] == ["execute1_group_0"]
    assert (summary["failed_entry_scripts"], summary["succeeded_entry_scripts"]) == (["run_0.py"], ["run_1.py"])


# At the exit of its collection, the entry script puts a file where the second rewrite group's
# output folder goes. Only customer code outside the sandbox can (no Landlock, no read-only view, as
# on a machine whose kernel has neither); a file there stops root as well.
PLANT = """\
import atexit, glob, os


def plant():
    job = os.path.dirname(os.getcwd())  # the checkout's folder: the job's
    [results] = sorted(glob.glob(os.path.join(job, "results", "results_*")))[-1:]
    with open(os.path.join(results, "execute2_group_1"), "w") as f:
        f.write("not a folder")


atexit.register(plant)
"""


@pytest.mark.parametrize("workers", ["1", "2"])
def test_an_output_folder_customer_code_replaced_by_a_file_fails_its_group_alone(tmp_path, workers):
    files = dict(FILES, **{"run_up.py": PLANT + FILES["run_up.py"]})
    root = sample_repo(tmp_path, "planted", files)
    env, wrap = workers_setting(workers, {"_VELMORA_LANDLOCK_ABI": "0", "_VELMORA_MOUNT_VIEW": "off"})
    # With generated tests, the test generation groups run in workers (at two workers): the group's
    # places are made before its worker starts.
    job = job_record("job-p", repo="acme/planted", max_retries=0, unit_tests_enabled=True)
    run = run_job_child(tmp_path, {"acme/planted": root}, [job], env=env, wrap=wrap, obey_permissions=True,
                        script=lambda backend: backend.refactor_with(_rewrite))
    [result] = run.results
    log = "\n".join(result.get("log") or []) + run.stdout
    assert result["status"] == "complete", (result.get("error"), log[-3000:])
    [results_dir] = run.results_dirs("job-p")
    summary = json.loads((results_dir / "run_summary.json").read_text("utf-8"))
    [failed] = summary["groups_failed"]
    assert (failed["group"], failed["step"]) == ("execute2_group_1", "build_tests"), failed
    [lost] = failed["functions"]
    assert f"[pipeline] execute2_group_1 failed: {failed['reason']}; its functions are not accepted" in log
    assert _accepted(result) == set(summary["accepted_functions"]) == FUNCTIONS - {lost}
    assert (results_dir / "execute2_group_1").read_text() == "not a folder"


def _chained(outer, inner):
    try:
        try:
            raise inner
        except BaseException:
            raise outer
    except BaseException as e:
        return e


def _llm_refusal():
    from tools.LLM.errors import LLMProviderError

    return LLMProviderError("quota", "no credit")


@pytest.mark.parametrize("error, job_wide", [
    (KeyboardInterrupt(), True),  # Ctrl-C, and the runner's stop (SIGTERM takes the same road)
    (SystemExit(1), True),
    (OSError(errno.ENOSPC, "No space left on device"), True),
    (_chained(RuntimeError("the recording could not be written"), OSError(errno.EDQUOT, "Disk quota exceeded")), True),
    (RuntimeError("git checkout: fatal: unable to write file: No space left on device"), True),
    (_llm_refusal, True),  # the account's refusal, which every group would meet
    (TypeError("an error of the runner's own"), False),
    (FileExistsError(errno.EEXIST, "File exists"), False),
    (_chained(RuntimeError("its group's recording"), OSError(errno.EACCES, "Permission denied")), False),
])
def test_which_errors_of_a_group_end_the_job(tmp_path, error, job_wide):
    error = error() if callable(error) else error
    assert pipeline._job_wide(error, tmp_path) is job_wide


def test_what_a_failed_group_wrote_of_its_verdicts_is_neither_posted_nor_delivered(tmp_path):
    run = pipeline._Run(pipeline.PipelineConfig(github_repo_url="", image_dir=tmp_path / "job"), lambda line: None)
    run.results_dir = tmp_path / "job" / "results" / "results_1"
    accepted = {"attempts": [{"condition": "accepted", "code": ["def inc(x):", "    return x + 1"]}]}
    work = []
    for g, fq in enumerate(["pkg.down.dec", "pkg.up.inc"]):
        out = run.results_dir / f"execute2_group_{g}"
        out.mkdir(parents=True)
        (out / "validation_results.json").write_text(json.dumps({fq: accepted}))
        work.append(pipeline._Group(f"Rewrite and validation group {g + 1}/2", fq, ["refactor", "validate"], out,
                                    {"target_functions": [fq]}))
    run._note_failed_groups(work, [(work[1], "the worker was killed by SIGKILL", RuntimeError())])
    posted = agent._collect_json_files(run.results_dir, "validation_results.json")
    assert [entry["path"] for entry in posted] == ["execute2_group_0/validation_results.json"]
    assert (work[1].out / "validation_results.group_failed.json").is_file()
    summary = json.loads((run.results_dir / "run_summary.json").read_text("utf-8"))
    assert summary["groups_failed"] == [{"group": "execute2_group_1", "step": "execute2",
                                         "reason": "the worker was killed by SIGKILL", "functions": ["pkg.up.inc"]}]

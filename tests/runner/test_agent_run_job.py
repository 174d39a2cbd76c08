"""run_job in this process: the pipeline configuration, the step lists, the
log function and the result document's envelope."""

import re
import sys
from pathlib import Path

import pytest

import velmora_saas

KEYWORDS = ["github_repo_url", "github_token", "branch", "image_dir", "objective", "model", "refactor_groups",
            "entry_script_groups", "job_id", "target_functions", "entry_scripts", "unit_tests_enabled",
            "unit_tests_lenient_original_failures", "custom_test_script", "collect_timeout_s", "timeout_multiplier",
            "max_retries", "explore", "llm_provider", "llm_api_key", "proxyrelay_backend_url",
            "proxyrelay_runner_id", "proxyrelay_token"]
SIX = ["clone", "metadata", "execute1", "build_tests", "execute2", "rebuild"]
CFG = {"backend_url": "http://b", "runner_id": 7, "token": "tok"}
JOB_ID = ("a text naming a single folder (not empty, '.' or '..', no '/', no control character, at most 255 "
          "bytes)")
REPO = "a text 'owner/name' (letters, digits, '.', '_' and '-')"
DEEP = []
for _ in range(100_000):  # nested deeper than repr goes
    DEEP = [DEEP]
BRANCH = ("a text without white space or control characters, not starting with '-' (the empty text or null for "
          "the repository's default branch)")


class Calls:
    def __init__(self):
        self.configs, self.runs = [], []
        self.state = None
        self.on_run = None


@pytest.fixture
def pipeline(agent, monkeypatch, tmp_path):
    for name in ("VELMORA_RUNNER_GIT_PAT", "LLM_MODEL", "REFACTOR_GROUPS", "ENTRY_SCRIPT_GROUPS"):
        monkeypatch.delenv(name, raising=False)
    calls = Calls()
    calls.state = {"results_dir": str(tmp_path / "results")}

    class Config:
        def __init__(self, *args, **kwargs):
            assert args == ()
            self.kwargs = kwargs
            calls.configs.append(kwargs)

    def run_steps(config, steps, *args, **kwargs):
        assert args == () and list(kwargs) == ["log_fn"]
        calls.runs.append((config, steps, kwargs["log_fn"]))
        if calls.on_run:
            calls.on_run(kwargs["log_fn"])
        return calls.state

    monkeypatch.setattr(agent, "PipelineConfig", Config)
    monkeypatch.setattr(agent, "run_steps", run_steps)
    return calls


def job(**extra):
    record = {"job_id": "j1", "runner_job_id": 1, "repo_full_name": "acme/app", "branch": "dev",
              "objective": "speed"}
    record.update(extra)
    return record


def test_minimal_job_defaults(agent, pipeline, tmp_path):
    result = agent.run_job(job(), tmp_path / "w", dict(CFG))
    kw = pipeline.configs[0]
    assert list(kw) == KEYWORDS
    assert kw == {
        "github_repo_url": "https://github.com/acme/app", "github_token": "", "branch": "dev",
        "image_dir": tmp_path / "w" / "j1", "objective": "speed", "model": "gpt-4o", "refactor_groups": 20,
        "entry_script_groups": 20, "job_id": "j1", "target_functions": None, "entry_scripts": None,
        "unit_tests_enabled": False, "unit_tests_lenient_original_failures": False, "custom_test_script": None,
        "collect_timeout_s": 300.0, "timeout_multiplier": 5.0, "max_retries": 2, "explore": False,
        "llm_provider": None, "llm_api_key": None, "proxyrelay_backend_url": "http://b",
        "proxyrelay_runner_id": 7, "proxyrelay_token": "tok"}
    assert isinstance(kw["image_dir"], Path) and kw["image_dir"].is_dir()
    assert type(kw["collect_timeout_s"]) is float and type(kw["max_retries"]) is int
    assert pipeline.runs[0][1] == SIX
    assert list(result) == ["status", "log", "target_fns", "validation_results", "validation_io", "generated_tests"]
    assert result == {"status": "complete", "log": [], "target_fns": None, "validation_results": [],
                      "validation_io": [], "generated_tests": []}


@pytest.mark.parametrize("extra, expected, steps", [
    ({"collect_timeout_s": 7, "max_retries": 0, "timeout_multiplier": None},
     {"collect_timeout_s": 7, "max_retries": 0, "timeout_multiplier": 5.0}, SIX),
    ({"collect_timeout_s": 86400, "max_retries": 10, "timeout_multiplier": 100},
     {"collect_timeout_s": 86400, "max_retries": 10, "timeout_multiplier": 100}, SIX),
    ({"collect_timeout_s": 0.001, "max_retries": 3.0, "timeout_multiplier": 0.5},
     {"collect_timeout_s": 0.001, "max_retries": 3, "timeout_multiplier": 0.5}, SIX),
    ({"collect_timeout_s": None, "max_retries": None}, {"collect_timeout_s": 300.0, "max_retries": 2}, SIX),
    ({"targets": [], "entry_scripts": None, "custom_test_script": ""},
     {"target_functions": None, "entry_scripts": None, "custom_test_script": None}, SIX),
    ({"targets": ["a.f"], "entry_scripts": ["run.py"], "custom_test_script": "t.py"},
     {"target_functions": ["a.f"], "entry_scripts": ["run.py"], "custom_test_script": "t.py"}, SIX),
    ({"unit_tests_enabled": None, "unit_tests_lenient_original_failures": True},
     {"unit_tests_enabled": None, "unit_tests_lenient_original_failures": True}, SIX),
    ({"explore": True}, {"explore": True}, ["clone", "metadata", "execute1"]),
    ({"explore": False}, {"explore": False}, SIX),
    ({"explore": None}, {"explore": False}, SIX),
    ({"repo_full_name": "Acme-1/.github", "branch": "", "objective": "loc", "job_id": "job 7"},
     {"github_repo_url": "https://github.com/Acme-1/.github", "branch": "", "objective": "loc",
      "job_id": "job 7"}, SIX),
    # null is the default branch, as the empty text is (backends send either)
    ({"branch": None}, {"branch": None}, SIX),
    ({"branch": "feature/x-1.2", "custom_test_script": None, "llm_provider": None, "llm_api_key": None},
     {"branch": "feature/x-1.2", "custom_test_script": None, "llm_provider": None, "llm_api_key": None}, SIX),
    ({"llm_provider": "groq", "llm_api_key": "k"}, {"llm_provider": "groq", "llm_api_key": "k"}, SIX),
    ({"github_token": "job-tok"}, {"github_token": "job-tok"}, SIX),
    ({"github_token": None}, {"github_token": ""}, SIX),
])
def test_job_record_values(agent, pipeline, tmp_path, extra, expected, steps):
    agent.run_job(job(**extra), tmp_path, dict(CFG))
    kw = pipeline.configs[0]
    assert {k: kw[k] for k in expected} == expected
    for k, v in expected.items():
        assert type(kw[k]) is type(v)
    assert pipeline.runs[0][1] == steps


@pytest.mark.parametrize("env, job_token, expected", [
    ({"VELMORA_RUNNER_GIT_PAT": "pat", "LLM_MODEL": "", "REFACTOR_GROUPS": " 3 ", "ENTRY_SCRIPT_GROUPS": "1_0"},
     "job-tok", {"github_token": "pat", "model": "", "refactor_groups": 3, "entry_script_groups": 10}),
    ({"VELMORA_RUNNER_GIT_PAT": "", "LLM_MODEL": "m2"}, "job-tok", {"github_token": "job-tok", "model": "m2"}),
    ({"VELMORA_RUNNER_GIT_PAT": ""}, "", {"github_token": ""}),
])
def test_environment_is_read_per_job(agent, pipeline, tmp_path, monkeypatch, env, job_token, expected):
    agent.run_job(job(github_token=job_token), tmp_path, dict(CFG))  # before: defaults
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    agent.run_job(job(github_token=job_token), tmp_path, dict(CFG))
    kw = pipeline.configs[1]
    assert {k: kw[k] for k in expected} == expected


@pytest.mark.parametrize("extra, message", [
    # a text where a list of texts belongs would be taken character by character
    ({"targets": "shop.pricing.total"}, "job field 'targets' must be a list of texts, got 'shop.pricing.total'"),
    ({"entry_scripts": "main.py"}, "job field 'entry_scripts' must be a list of texts, got 'main.py'"),
    ({"targets": ["a.f", 3]}, "job field 'targets' must be a list of texts, got ['a.f', 3]"),
    ({"entry_scripts": {"main.py": 1}}, "job field 'entry_scripts' must be a list of texts, got {'main.py': 1}"),
    ({"entry_scripts": 0}, "job field 'entry_scripts' must be a list of texts, got 0"),
    # time limits and counts: finite and in range
    ({"collect_timeout_s": 0}, "job field 'collect_timeout_s' must be a number of seconds above 0 and at most 86400, got 0"),
    ({"collect_timeout_s": -5}, "job field 'collect_timeout_s' must be a number of seconds above 0 and at most 86400, got -5"),
    ({"collect_timeout_s": float("nan")}, "job field 'collect_timeout_s' must be a number of seconds above 0 and at most 86400, got nan"),
    ({"collect_timeout_s": float("inf")}, "job field 'collect_timeout_s' must be a number of seconds above 0 and at most 86400, got inf"),
    ({"collect_timeout_s": 86400.5}, "job field 'collect_timeout_s' must be a number of seconds above 0 and at most 86400, got 86400.5"),
    ({"collect_timeout_s": "300"}, "job field 'collect_timeout_s' must be a number of seconds above 0 and at most 86400, got '300'"),
    ({"collect_timeout_s": True}, "job field 'collect_timeout_s' must be a number of seconds above 0 and at most 86400, got True"),
    ({"timeout_multiplier": 1e308}, "job field 'timeout_multiplier' must be a number above 0 and at most 100, got 1e+308"),
    ({"timeout_multiplier": 10**400}, "job field 'timeout_multiplier' must be a number above 0 and at most 100, got "
                                      + "1" + "0" * 199 + "..."),
    ({"timeout_multiplier": 0.0}, "job field 'timeout_multiplier' must be a number above 0 and at most 100, got 0.0"),
    ({"max_retries": 11}, "job field 'max_retries' must be a whole number from 0 to 10, got 11"),
    ({"max_retries": -1}, "job field 'max_retries' must be a whole number from 0 to 10, got -1"),
    ({"max_retries": 2.5}, "job field 'max_retries' must be a whole number from 0 to 10, got 2.5"),
    ({"max_retries": float("nan")}, "job field 'max_retries' must be a whole number from 0 to 10, got nan"),
    ({"max_retries": "2"}, "job field 'max_retries' must be a whole number from 0 to 10, got '2'"),
    # the objective: one the rewrite knows, never a fallback to "loc"
    *[({"objective": value}, f"job field 'objective' must be 'loc' or 'speed', got {shown}")
      for value, shown in (("fast", "'fast'"), ("Speed", "'Speed'"), ("", "''"), (5, "5"), (["loc"], "['loc']"),
                           (None, "None"))],
    # the fields that name things: of the type they have
    ({"job_id": 12345}, "job field 'job_id' must be " + JOB_ID + ", got 12345"),
    ({"job_id": "a\nb"}, "job field 'job_id' must be " + JOB_ID + ", got 'a\\nb'"),
    ({"job_id": "x" * 256}, "job field 'job_id' must be " + JOB_ID + ", got '" + "x" * 199 + "..."),
    ({"repo_full_name": None}, "job field 'repo_full_name' must be " + REPO + ", got None"),
    ({"repo_full_name": "acme"}, "job field 'repo_full_name' must be " + REPO + ", got 'acme'"),
    ({"repo_full_name": "acme/app/x"}, "job field 'repo_full_name' must be " + REPO + ", got 'acme/app/x'"),
    ({"repo_full_name": "acme/.."}, "job field 'repo_full_name' must be " + REPO + ", got 'acme/..'"),
    ({"repo_full_name": "-x/app"}, "job field 'repo_full_name' must be " + REPO + ", got '-x/app'"),
    ({"repo_full_name": "acme/a p"}, "job field 'repo_full_name' must be " + REPO + ", got 'acme/a p'"),
    ({"objective": DEEP}, "job field 'objective' must be 'loc' or 'speed', got a value of type list"),
    ({"branch": 3}, "job field 'branch' must be " + BRANCH + ", got 3"),
    ({"branch": "--upload-pack=x"}, "job field 'branch' must be " + BRANCH + ", got '--upload-pack=x'"),
    ({"branch": "a b"}, "job field 'branch' must be " + BRANCH + ", got 'a b'"),
    ({"branch": "a\u2028b"}, "job field 'branch' must be " + BRANCH + ", got 'a\\u2028b'"),
    # flags are true or false: "no" is not taken by its truth value
    *[({name: value}, f"job field '{name}' must be true or false (or null for false), got {value!r}")
      for name in ("unit_tests_enabled", "unit_tests_lenient_original_failures", "explore")
      for value in ("no", 1, 0, "")],
    # optional texts; a secret's value is never shown
    ({"custom_test_script": ["t.py"]}, "job field 'custom_test_script' must be a text or null, got ['t.py']"),
    ({"llm_provider": 1}, "job field 'llm_provider' must be a text or null, got 1"),
    ({"github_token": ["ghp-secret"]}, "job field 'github_token' must be a text or null, got a value of type list"),
    ({"llm_api_key": {"k": "sk-secret"}}, "job field 'llm_api_key' must be a text or null, got a value of type dict"),
])
def test_bad_job_fields_fail_before_anything_runs(agent, pipeline, tmp_path, extra, message):
    with pytest.raises(ValueError) as info:
        agent.run_job(job(**extra), tmp_path, dict(CFG))
    assert str(info.value) == message
    assert list(tmp_path.iterdir()) == [] and pipeline.configs == [] and pipeline.runs == []


@pytest.mark.parametrize("name, value", [("REFACTOR_GROUPS", ""), ("ENTRY_SCRIPT_GROUPS", "0"),
                                         ("REFACTOR_GROUPS", "101")])
def test_bad_group_count_fails_the_job(agent, pipeline, tmp_path, monkeypatch, name, value):
    # checked at start too; a value changed since then fails the job at once
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=f"^{name} must be a whole number from 1 to 100, got '{value}'$"):
        agent.run_job(job(), tmp_path, dict(CFG))
    assert not (tmp_path / "j1").exists() and pipeline.configs == []


@pytest.mark.parametrize("record, error", [
    ({"job_id": "j1", "branch": "b"}, "job field 'repo_full_name' must be " + REPO + "; the job has none"),
    ({"job_id": "j1", "repo_full_name": "a/b", "objective": "loc"},
     "job field 'branch' must be " + BRANCH + "; the job has none"),
    ({"job_id": "j1", "repo_full_name": "a/b", "branch": "b"},
     "job field 'objective' must be 'loc' or 'speed'; the job has none"),
])
def test_missing_job_keys(agent, pipeline, tmp_path, record, error):
    with pytest.raises(KeyError, match="'job_id'"):
        agent.run_job({"runner_job_id": 1}, tmp_path, dict(CFG))
    with pytest.raises(ValueError) as info:
        agent.run_job(record, tmp_path, dict(CFG))
    assert str(info.value) == error
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("job_id", ["", ".", "..", "/abs", "a/b", "a\\b", "a\0b"])
def test_job_id_must_name_one_folder(agent, pipeline, tmp_path, job_id):
    with pytest.raises(ValueError, match=f"^job field 'job_id' must be {re.escape(JOB_ID)}, got "):
        agent.run_job(job(job_id=job_id), tmp_path / "w", dict(CFG))
    assert not (tmp_path / "w").exists()


def test_existing_job_folder_is_reused(agent, pipeline, tmp_path):
    (tmp_path / "j1").mkdir()
    (tmp_path / "j1" / "old.txt").write_text("kept")
    agent.run_job(job(), tmp_path, dict(CFG))
    assert (tmp_path / "j1" / "old.txt").read_text() == "kept"


class D(dict):
    pass


@pytest.mark.parametrize("job_value, cfg_value, message", [
    (None, dict(CFG), "Argument 'job' has incorrect type (expected dict, got NoneType)"),
    (D(job()), dict(CFG), "Argument 'job' has incorrect type (expected dict, got D)"),
    (job(), [], "Argument 'cfg' has incorrect type (expected dict, got list)"),
])
def test_argument_texts(agent, pipeline, tmp_path, job_value, cfg_value, message):
    with pytest.raises(TypeError) as info:
        agent.run_job(job_value, tmp_path, cfg_value)
    assert str(info.value) == message
    assert not (tmp_path / "j1").exists()


def test_missing_cfg_key_after_the_folder(agent, pipeline, tmp_path):
    with pytest.raises(KeyError, match="'token'"):
        agent.run_job(job(), tmp_path, {"backend_url": "u", "runner_id": 1})
    assert (tmp_path / "j1").is_dir()


def test_log_keeps_the_last_200_and_prints_all(agent, pipeline, tmp_path, capsys):
    pipeline.on_run = lambda log: [log(f"m{i}") for i in range(1, 251)]
    pipeline.state = {"results_dir": tmp_path / "none", "target_fns": ["a.f"]}
    result = agent.run_job(job(), tmp_path, dict(CFG))
    assert result["log"] == [f"m{i}" for i in range(51, 251)]
    assert result["target_fns"] == ["a.f"]
    assert capsys.readouterr().out == "".join(f"m{i}\n" for i in range(1, 251))


def test_log_function_shape(agent, pipeline, tmp_path):
    seen = []

    def on_run(log):
        seen.append(log)
        assert log("x") is None
        for bad, name in ((3, "int"), (type("S", (str,), {})("s"), "S")):
            with pytest.raises(TypeError) as info:
                log(bad)
            assert str(info.value) == f"Argument 'msg' has incorrect type (expected str, got {name})"
        log(msg="y")

    pipeline.on_run = on_run
    r1 = agent.run_job(job(), tmp_path, dict(CFG))
    agent.run_job(job(), tmp_path, dict(CFG))
    log = seen[0]
    assert log.__qualname__ == "run_job.<locals>.log"
    assert str(__import__("inspect").signature(log)) == "(msg)"
    assert seen[0] is not seen[1]
    assert r1["log"] == ["x", "y"]


def test_pipeline_error_passes_unchanged(agent, pipeline, tmp_path):
    def on_run(log):
        raise LookupError("inner")

    pipeline.on_run = on_run
    with pytest.raises(LookupError, match="inner"):
        agent.run_job(job(), tmp_path, dict(CFG))


def test_state_without_results_dir(agent, pipeline, tmp_path):
    pipeline.state = {}
    with pytest.raises(KeyError, match="results_dir"):
        agent.run_job(job(), tmp_path, dict(CFG))


def test_module_set_up(agent):
    assert agent._REPO_ROOT == Path(velmora_saas.PACKAGE_DIR)
    assert sys.path.count(velmora_saas.PACKAGE_DIR) == 1
    for name in ("json", "os", "sys", "time", "traceback", "urllib", "Path"):
        assert hasattr(agent, name)
    assert agent.urllib.request and agent.urllib.error
    doc = agent.__doc__
    for fact in ("VELMORA_SAAS_BACKEND_URL", "VELMORA_RUNNER_ID", "VELMORA_RUNNER_TOKEN", "POST /runners/register",
                 "VELMORA_RUNNER_WORKDIR", "~/.velmora-saas-runner/jobs", "VELMORA_RUNNER_POLL_SECONDS",
                 "VELMORA_RUNNER_GIT_PAT", "python -m velmora_saas.runner.agent", "github_token"):
        assert fact in doc

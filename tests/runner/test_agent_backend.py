"""Configuration reading and the backend client, in this process."""

import json
import math
import urllib.error
from pathlib import Path

import pytest

from fakes.backend import Reply


@pytest.fixture
def cfg(backend):
    return {"backend_url": backend.url, "runner_id": 7, "token": "tok", "workdir": Path("."), "poll_seconds": 0.0}


def set_env(monkeypatch, **values):
    for name in ("VELMORA_SAAS_BACKEND_URL", "VELMORA_RUNNER_ID", "VELMORA_RUNNER_TOKEN", "VELMORA_RUNNER_WORKDIR",
                 "VELMORA_RUNNER_POLL_SECONDS"):
        monkeypatch.delenv(name, raising=False)
    for k, v in values.items():
        monkeypatch.setenv(k, v)


BASE = {"VELMORA_SAAS_BACKEND_URL": "http://h/p///", "VELMORA_RUNNER_ID": " 42 ", "VELMORA_RUNNER_TOKEN": " "}


@pytest.mark.parametrize("extra, expected", [
    ({}, {"backend_url": "http://h/p", "runner_id": 42, "token": " ", "poll_seconds": 10.0}),
    ({"VELMORA_RUNNER_ID": "0", "VELMORA_RUNNER_POLL_SECONDS": "2.5"}, {"runner_id": 0, "poll_seconds": 2.5}),
    ({"VELMORA_RUNNER_POLL_SECONDS": " 1e-1 "}, {"poll_seconds": 0.1}),
    ({"VELMORA_RUNNER_POLL_SECONDS": "0"}, {"poll_seconds": 0.0}),
    # a base URL with a path prefix, a port (or an empty one) is taken
    ({"VELMORA_SAAS_BACKEND_URL": "https://api.example/v1/"}, {"backend_url": "https://api.example/v1"}),
    ({"VELMORA_SAAS_BACKEND_URL": "http://[::1]:8080/api/"}, {"backend_url": "http://[::1]:8080/api"}),
    ({"VELMORA_SAAS_BACKEND_URL": "HTTPS://h.example:/v1"}, {"backend_url": "HTTPS://h.example:/v1"}),
    ({"VELMORA_SAAS_BACKEND_URL": "http://h.example:65535"}, {"backend_url": "http://h.example:65535"}),
    # the work folder is absolute, against the start folder (here tmp_path)
    ({"VELMORA_RUNNER_WORKDIR": ""}, {"workdir": Path("")}),
    ({"VELMORA_RUNNER_WORKDIR": "rel/x"}, {"workdir": Path("rel/x")}),
    ({"VELMORA_RUNNER_WORKDIR": "/w/x"}, {"workdir": Path("/w/x")}),
])
def test_load_config(agent, monkeypatch, tmp_path, extra, expected):
    set_env(monkeypatch, **{**BASE, **extra})
    monkeypatch.chdir(tmp_path)
    if "workdir" in expected:
        expected = {**expected, "workdir": tmp_path / expected["workdir"]}
    got = agent._load_config()
    assert list(got) == ["backend_url", "runner_id", "token", "workdir", "poll_seconds"]
    assert {k: got[k] for k in expected} == expected
    assert type(got["poll_seconds"]) is float and isinstance(got["workdir"], Path)
    if "VELMORA_RUNNER_WORKDIR" not in extra:
        assert got["workdir"] == Path.home() / ".velmora-saas-runner" / "jobs"


def test_env(agent, monkeypatch):
    monkeypatch.setenv("VELMORA_T", "")
    monkeypatch.delenv("VELMORA_U", raising=False)
    assert agent._env("VELMORA_T", "d") == ""
    assert agent._env("VELMORA_U", "d") == "d"
    assert agent._env("VELMORA_U") is None
    for name in ("VELMORA_T", "VELMORA_U"):
        with pytest.raises(SystemExit) as info:
            agent._env(name, required=1)
        assert info.value.code == f"{name} must be set - see python -m velmora_saas.runner.agent --help, which lists " \
                                  "the settings"


def test_request_body_bytes_and_headers(agent, backend, cfg):
    backend.add_route("POST", "/echo", lambda rec: Reply.raw(rec.body, content_type="application/json"))
    body = {"z": "é ☃ \U0001F600", "a": [1.5, float("nan"), float("inf"), -float("inf")], "n": None, "big": 10**30}
    got = agent._request(cfg, "POST", "/echo", body)
    rec = backend.requests[-1]
    assert rec.body == json.dumps(body).encode("ascii")
    assert rec.header("Authorization") == "Bearer tok" and rec.header("Content-Type") == "application/json"
    assert got["z"] == body["z"] and math.isnan(got["a"][1])


def test_reply_parsed_from_raw_bytes(agent, backend, cfg):
    backend.add_route("GET", "/u16", lambda rec: Reply.raw(json.dumps({"job": "ü"}).encode("utf-16")))
    assert agent._request(cfg, "GET", "/u16") == {"job": "ü"}


def test_unencodable_result_fails_before_sending(agent, backend, cfg):
    with pytest.raises(TypeError, match="not JSON serializable"):
        agent.report_result(cfg, 1, {"x": object()})
    assert backend.requests == []


@pytest.mark.parametrize("reply, expected", [
    (Reply.json({"job": None}), None),
    (Reply.json({"job": {}, "other": 1}), {}),
    (Reply.json({"job": {"job_id": "j"}}), {"job_id": "j"}),
])
def test_poll_next_job(agent, backend, cfg, reply, expected):
    backend.script_poll(reply)
    assert agent.poll_next_job(cfg) == expected


def test_numeric_and_text_runner_job_ids_share_a_path(agent, backend, cfg):
    agent.report_result(cfg, 12, {"status": "failed", "error": "e"})
    agent.report_result(cfg, "12", {"status": "failed", "error": "e"})
    assert [r.path for r in backend.result_posts()] == ["/runners/7/jobs/12/result"] * 2


@pytest.mark.parametrize("reply", [Reply.drop(), Reply.cut(), Reply.garbage(), Reply.slow(5)])
def test_transport_failures_are_url_errors(agent, backend, cfg, monkeypatch, reply):
    monkeypatch.setattr(agent, "_REQUEST_TIMEOUT_S", 0.5)
    backend.script_poll(reply)
    with pytest.raises(urllib.error.URLError) as info:
        agent.poll_next_job(cfg)
    assert info.value.__cause__ is not None


def test_request_timeout_default(agent):
    assert agent._REQUEST_TIMEOUT_S == 300.0


def test_token_with_a_line_break_is_refused_unshown(agent, backend, cfg):
    cfg["token"] = "sec\nret"
    with pytest.raises(ValueError) as info:
        agent.poll_next_job(cfg)
    assert "sec" not in str(info.value) and backend.requests == []


def test_workdir_is_joined_with_the_division_operator(agent, tmp_path):
    with pytest.raises(TypeError, match="unsupported operand"):
        agent.run_job({"job_id": "j", "repo_full_name": "a/b", "branch": "", "objective": "loc"}, str(tmp_path), {})

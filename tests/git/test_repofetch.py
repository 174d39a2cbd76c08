"""Clone and fetch with the token sent as an HTTP header: real git against
local bare repositories, over file:// and over a loopback HTTP server."""

import base64
import inspect
import os
import socket
import subprocess
import sys
import threading
import urllib.parse

import pytest

import tools.repofetch as repofetch
from fakes.git_http import GitHttpServer, basic_authorization

TOKEN = "gh-t\u00f6ken-Z9"
TOKEN_B64 = base64.b64encode(("x-access-token:" + TOKEN).encode()).decode()


def git_out(*args):
    return subprocess.run(["git", *args], capture_output=True, text=True, check=True).stdout.strip()


# ---- header setting -------------------------------------------------------

@pytest.mark.parametrize("url,scope", [
    ("https://github.com/owner/repo.git", "https://github.com/"),
    ("https://github.com:8443/owner/repo", "https://github.com:8443/"),
    ("https://user:pw@git.example.com:99/a?b#c", "https://user:pw@git.example.com:99/"),
    ("HTTPS://GitHub.com/x", "https://GitHub.com/"),
    ("http://127.0.0.1:8000", "http://127.0.0.1:8000/"),
    ("https://h?q=1", "https://h/"),
    ("https://h#frag/x", "https://h/"),
    ("  \x01https://h/x", "https://h/"),
    ("ht\ttps://h\n/x", "https://h/"),
    ("github.com/owner/repo", ":///"),
    ("", ":///"),
    ("1https://h/x", None),  # the scheme rule changed in 3.11.1: as the running interpreter splits it
    ("git+ssh://h/x", "git+ssh://h/"),
    ("//h/x", "://h/"),
    ("https://[::1]:8080/x", "https://[::1]:8080/"),
    ("https://h\u00e9st/x", "https://h\u00e9st/"),
])
def test_header_scope_is_scheme_and_network_location(url, scope):
    key, value = repofetch._extraheader_config(url, TOKEN)
    parts = urllib.parse.urlsplit(url)
    assert key == "http.%s://%s/.extraheader" % (parts.scheme, parts.netloc)
    assert scope is None or key == "http." + scope + ".extraheader"
    assert value == "AUTHORIZATION: basic " + TOKEN_B64


@pytest.mark.parametrize("token", ["", "a", "ab", "abc", "\u00e9\U0001f600", "x" * 100])
def test_header_value_is_basic_credentials(token):
    _, value = repofetch._extraheader_config("https://h/", token)
    assert value == "AUTHORIZATION: " + basic_authorization(token)
    assert type(value) is str


def test_signatures_and_documentation():
    sig = inspect.signature(repofetch.git_clone)
    assert str(sig) == ("(url: 'str', dest: 'str', *, token: 'str | None' = None, branch: 'str | None' = None, "
                        "depth: 'int | None' = 1) -> 'None'")
    assert str(inspect.signature(repofetch.git_fetch)) == (
        "(url: 'str', dest: 'str', ref: 'str', *, token: 'str | None' = None, depth: 'int | None' = 1) -> 'None'")
    assert repofetch._extraheader_config.__annotations__ == {"url": "str", "token": "str", "return": "tuple[str, str]"}
    assert str(inspect.signature(repofetch._run)) == (
        "(cmd: 'list[str]', *, cwd: 'str | None' = None, action: 'str') -> 'None'")
    assert repofetch.git_clone.__doc__ == "Clone `url` (a plain https URL - no embedded credentials) into `dest`."
    assert repofetch.git_fetch.__doc__ == "Fetch `ref` from `url` into the repo already cloned at `dest`."


class StrSub(str):
    pass


@pytest.mark.parametrize("call,message", [
    (lambda: repofetch.git_clone(1, "d"), "Argument 'url' has incorrect type (expected str, got int)"),
    (lambda: repofetch.git_clone(StrSub("u"), "d"), "Argument 'url' has incorrect type (expected str, got StrSub)"),
    (lambda: repofetch.git_clone("u", None), "Argument 'dest' has incorrect type (expected str, got NoneType)"),
    (lambda: repofetch.git_clone("u", "d", token=b"t"), "Argument 'token' has incorrect type (expected str, got bytes)"),
    (lambda: repofetch.git_clone("u", "d", branch=1), "Argument 'branch' has incorrect type (expected str, got int)"),
    # depth is converted before any other argument is checked
    (lambda: repofetch.git_clone(1, 2, depth="3"), "Argument 'depth' has incorrect type (expected int, got str)"),
    (lambda: repofetch.git_fetch("u", "d", None), "Argument 'ref' has incorrect type (expected str, got NoneType)"),
    (lambda: repofetch.git_fetch("u", "d", "r", depth=1j), "Argument 'depth' has incorrect type (expected int, got complex)"),
    (lambda: repofetch._extraheader_config("u", None), "Argument 'token' has incorrect type (expected str, got NoneType)"),
    (lambda: repofetch._run(("git",), action="a"), "Argument 'cmd' has incorrect type (expected list, got tuple)"),
    (lambda: repofetch._run(["git"], cwd=1, action="a"), "Argument 'cwd' has incorrect type (expected str, got int)"),
    (lambda: repofetch._run(["git"], action=None), "Argument 'action' has incorrect type (expected str, got NoneType)"),
    # argument-count errors are the interpreter's own
    (lambda: repofetch._run(["git"]), "_run() missing 1 required keyword-only argument: 'action'"),
    (lambda: repofetch.git_clone("u", "d", "t"), "git_clone() takes 2 positional arguments but 3 were given"),
    (lambda: repofetch.git_clone("u", "d", token="SECRET", bogus=1), "git_clone() got an unexpected keyword argument 'bogus'"),
])
def test_argument_errors(call, message, argv_log):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value) == message
    assert argv_log() == []  # nothing was started


@pytest.mark.parametrize("call,message", [
    (lambda: repofetch.git_clone("u", "d", branch="-x"), "branch must not start with '-': '-x'"),
    (lambda: repofetch.git_fetch("u", "d", "--upload-pack=touch x"), "ref must not start with '-': '--upload-pack=touch x'"),
    (lambda: repofetch.git_clone("u\0x", "d"), "embedded null byte"),
    (lambda: repofetch.git_clone("https://h\0/", "d", token="t"), "embedded null byte"),
])
def test_unsafe_arguments_are_refused(call, message, argv_log):
    with pytest.raises(ValueError, match="^" + message.replace("'", ".") + "$"):
        call()
    assert argv_log() == []


# ---- command lines ----------------------------------------------------------

# git's stall limit, passed like the header: 1000 bytes/s over 60 s
LOW_SPEED_ENTRIES = {"GIT_CONFIG_COUNT": "2",
                     "GIT_CONFIG_KEY_0": "http.lowSpeedLimit", "GIT_CONFIG_VALUE_0": "1000",
                     "GIT_CONFIG_KEY_1": "http.lowSpeedTime", "GIT_CONFIG_VALUE_1": "60"}

@pytest.mark.parametrize("kwargs,args", [
    ({}, ["clone", "--depth=1"]),
    ({"depth": None}, ["clone"]),
    ({"depth": 0}, ["clone", "--depth=0"]),
    ({"depth": 2.9}, ["clone", "--depth=2"]),
    ({"depth": True}, ["clone", "--depth=1"]),
    ({"branch": ""}, ["clone", "--depth=1"]),
    ({"branch": "feature", "depth": 3}, ["clone", "--depth=3", "--branch", "feature"]),
    ({"token": ""}, ["clone", "--depth=1"]),
])
def test_clone_command_line(kwargs, args, argv_log, tmp_path, origin):
    root, _ = origin
    url = (root / "origin.git").as_uri()
    try:
        repofetch.git_clone(url, str(tmp_path / "c"), **kwargs)
    except RuntimeError:
        assert kwargs.get("depth") == 0  # git refuses a depth of 0
    (call,) = argv_log()
    assert call["argv"] == args + ["--", url, str(tmp_path / "c")]
    assert {k: v for k, v in call["env"].items() if k in LOW_SPEED_ENTRIES} == LOW_SPEED_ENTRIES


def test_clone_depth_and_branch_over_file_url(tmp_path, origin):
    root, shas = origin
    url = (root / "origin.git").as_uri()
    repofetch.git_clone(url, str(tmp_path / "tip"))
    assert git_out("-C", str(tmp_path / "tip"), "rev-list", "HEAD") == shas["c3"]
    repofetch.git_clone(url, str(tmp_path / "full"), depth=None)
    assert git_out("-C", str(tmp_path / "full"), "rev-list", "--count", "HEAD") == "3"
    repofetch.git_clone(url, str(tmp_path / "feat"), branch="feature", depth=2)
    assert git_out("-C", str(tmp_path / "feat"), "rev-list", "HEAD").split() == [shas["feature"], shas["c3"]]
    assert (tmp_path / "feat" / "feature.py").is_file()


def test_fetch_by_commit_id_runs_inside_the_clone(tmp_path, origin, argv_log):
    root, shas = origin
    url = (root / "origin.git").as_uri()
    dest = str(tmp_path / "c")
    repofetch.git_clone(url, dest)
    with pytest.raises(subprocess.CalledProcessError):
        git_out("-C", dest, "cat-file", "-e", shas["c1"])
    repofetch.git_fetch("https://unused.invalid/x", dest, shas["c1"])
    git_out("-C", dest, "cat-file", "-e", shas["c1"] + "^{commit}")
    (fetch,) = [c for c in argv_log() if c["argv"][0] == "fetch"]
    assert fetch["argv"] == ["fetch", "--depth=1", "--", "origin", shas["c1"]]
    assert os.path.samefile(fetch["cwd"], dest)


# ---- failures -----------------------------------------------------------------

def test_git_failure_text_and_no_chained_cause(tmp_path):
    missing = (tmp_path / "missing.git").as_uri()
    with pytest.raises(RuntimeError) as exc:
        repofetch.git_clone(missing, str(tmp_path / "c"))
    text = str(exc.value)
    assert text.startswith("git clone failed (exit 128):\n")
    assert "and the repository exists." in text and not text.endswith("\n")
    assert exc.value.__cause__ is None and exc.value.__suppress_context__
    with pytest.raises(RuntimeError, match=r"^git fetch failed \(exit 128\):\n"):
        repofetch.git_fetch("u", str(tmp_path), "main")  # not a repository


@pytest.mark.parametrize("stderr,tail", [
    ("  \n" + "a" * 3000 + "b" * 2000 + " \n\n", "b" * 2000),
    ("", ""),
    ("\u00e9" * 2500, "\u00e9" * 2000),
    ("x\r\ny\rz\n", "x\ny\nz"),
])
def test_failure_keeps_the_stripped_tail_of_stderr(stderr, tail):
    code = "import sys; sys.stderr.write(%r); sys.exit(3)" % stderr
    with pytest.raises(RuntimeError) as exc:
        repofetch._run([sys.executable, "-c", code], action="step")
    assert str(exc.value) == "step failed (exit 3):\n" + tail


def test_start_errors_propagate_unchanged(tmp_path):
    with pytest.raises(FileNotFoundError) as exc:
        repofetch._run(["git", "status"], cwd=str(tmp_path / "nowhere"), action="a")
    assert exc.value.filename == str(tmp_path / "nowhere")
    with pytest.raises(FileNotFoundError):
        repofetch._run(["no-such-program-here"], action="a")
    with pytest.raises(FileNotFoundError):
        repofetch.git_fetch("u", str(tmp_path / "nowhere"), "main")
    assert repofetch._run(["git", "--version"], cwd=str(tmp_path), action="a") is None


# ---- token over HTTP ----------------------------------------------------------

@pytest.fixture
def http_origin(origin):
    root, shas = origin
    with GitHttpServer(root, TOKEN) as server:
        yield server, server.url + "/origin.git", shas


def test_token_travels_only_as_the_authorization_header(http_origin, tmp_path, argv_log):
    server, url, shas = http_origin
    dest = tmp_path / "c"
    repofetch.git_clone(url, str(dest), token=TOKEN)
    repofetch.git_fetch(url, str(dest), shas["c1"], token=TOKEN)
    git_out("-C", str(dest), "cat-file", "-e", shas["c1"] + "^{commit}")
    # every request carried exactly the expected header
    assert server.authorizations() and set(server.authorizations()) == {basic_authorization(TOKEN)}
    # nothing on the command lines, in the clone's files or in its remote URL
    calls = [c for c in argv_log() if c["argv"][0] in ("clone", "fetch")]
    assert len(calls) == 2
    for call in calls:
        assert not any(TOKEN in a or TOKEN_B64 in a for a in call["argv"])
        assert "-c" not in call["argv"]
        assert call["env"]["GIT_CONFIG_COUNT"] == "3"
        assert call["env"]["GIT_CONFIG_KEY_0"] == "http.%s/.extraheader" % server.url
        assert call["env"]["GIT_CONFIG_KEY_1"] == "http.lowSpeedLimit"
    for path in (dest / ".git").rglob("*"):
        if path.is_file():
            data = path.read_bytes()
            assert TOKEN.encode() not in data and TOKEN_B64.encode() not in data, path
    assert git_out("-C", str(dest), "remote", "get-url", "origin") == url


def test_missing_or_wrong_token_is_refused(http_origin, tmp_path):
    server, url, _ = http_origin
    for i, token in enumerate([None, "", "wrong"]):
        with pytest.raises(RuntimeError, match=r"^git clone failed \(exit 128\):\n"):
            repofetch.git_clone(url, str(tmp_path / str(i)), token=token)
    assert basic_authorization(TOKEN) not in server.authorizations()
    assert basic_authorization("wrong") in server.authorizations()


def test_error_texts_never_hold_the_token(http_origin, tmp_path, monkeypatch):
    server, url, _ = http_origin
    # the raw token in git's message (here: part of the repository path)
    with pytest.raises(RuntimeError) as exc:
        repofetch.git_clone(server.url + "/" + TOKEN + ".git", str(tmp_path / "a"), token=TOKEN)
    assert TOKEN not in str(exc.value)
    assert "/***.git" in str(exc.value)
    # the Base64 form in a trace of the headers git sends
    monkeypatch.setenv("GIT_TRACE_CURL", "1")
    monkeypatch.setenv("GIT_TRACE_CURL_NO_DATA", "1")
    monkeypatch.setenv("GIT_TRACE_REDACT", "0")
    with pytest.raises(RuntimeError) as exc:
        repofetch.git_clone(server.url + "/missing.git", str(tmp_path / "b"), token=TOKEN)
    assert "AUTHORIZATION: basic ***" in str(exc.value)
    assert TOKEN_B64 not in str(exc.value) and TOKEN not in str(exc.value)


def test_settings_already_in_the_environment_are_kept(http_origin, tmp_path, monkeypatch):
    server, url, _ = http_origin
    monkeypatch.setenv("GIT_CONFIG_COUNT", "1")
    monkeypatch.setenv("GIT_CONFIG_KEY_0", "http.extraHeader")
    monkeypatch.setenv("GIT_CONFIG_VALUE_0", "X-Runner: kept")
    repofetch.git_clone(url, str(tmp_path / "c"), token=TOKEN)
    assert set(server.header_values("X-Runner")) == {"kept"}
    assert set(server.authorizations()) == {basic_authorization(TOKEN)}
    assert os.environ["GIT_CONFIG_COUNT"] == "1"  # the runner's own environment is untouched


@pytest.fixture
def stalled_server():
    """A loopback HTTP server that starts an answer and then stops sending."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    stop = threading.Event()
    held = []

    def serve():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            held.append(conn)
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-git-upload-pack-advertisement\r\n"
                         b"Content-Length: 100000\r\n\r\n001e# service=git-upload-pack\n")

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield "http://127.0.0.1:%d/stalled.git" % listener.getsockname()[1]
    stop.set()
    thread.join()
    for conn in held:
        conn.close()
    listener.close()


@pytest.mark.parametrize("operation", ["clone", "fetch"])
def test_a_stalled_transfer_fails_instead_of_hanging(stalled_server, tmp_path, monkeypatch, operation, origin):
    # git's own variable shortens the window for the test; the speed floor
    # comes from the runner's settings alone
    monkeypatch.setenv("GIT_HTTP_LOW_SPEED_TIME", "2")
    if operation == "fetch":
        repofetch.git_clone((origin[0] / "origin.git").as_uri(), str(tmp_path / "c"))
        subprocess.run(["git", "-C", str(tmp_path / "c"), "remote", "set-url", "origin", stalled_server], check=True)
        call = lambda: repofetch.git_fetch(stalled_server, str(tmp_path / "c"), "main")
    else:
        call = lambda: repofetch.git_clone(stalled_server, str(tmp_path / "c"))
    result = {}

    def run():
        try:
            call()
        except RuntimeError as exc:
            result["error"] = str(exc)

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(60)
    assert not worker.is_alive(), "git still waits on a server that stopped sending"
    assert result["error"].startswith(f"git {operation} failed (exit 128):\n")


def test_git_gets_an_allow_listed_environment(argv_log, tmp_path, http_origin, monkeypatch):
    server, url, _ = http_origin
    secrets = {"VELMORA_RUNNER_TOKEN": "tok-SENTINEL", "OPENAI_API_KEY": "sk-SENTINEL",
               "AWS_SECRET_ACCESS_KEY": "aws-SENTINEL", "VELMORA_RUNNER_GIT_PAT": "pat-SENTINEL"}
    for name, value in secrets.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("https_proxy", "http://proxy.invalid:3128")
    repofetch.git_clone(server.project_root + "/origin.git", str(tmp_path / "plain"))
    repofetch.git_clone(url, str(tmp_path / "with-token"), token=TOKEN)
    calls = [c for c in argv_log() if c["argv"][0] == "clone"]
    assert len(calls) == 2
    for call in calls:
        env = call["env"]
        assert not any("SENTINEL" in v for v in env.values()), env
        assert env["PATH"] and env["HOME"] == os.environ["HOME"]
        assert env["https_proxy"] == "http://proxy.invalid:3128"
    assert calls[1]["env"]["GIT_CONFIG_KEY_0"].endswith(".extraheader")

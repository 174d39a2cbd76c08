"""The runner as users start it: python -m velmora_saas.runner.agent in a
child interpreter against the loopback backend, the stand-in pipeline ahead
of the package folder."""

import json
import shutil
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

TOKEN = "tok-3f9c-secret"  # the token of the runner_env fixture

from fakes.backend import FakeBackend, Reply
from patience import patience
from sandbox_support import NO_NAMESPACES, VIEW, always_writable_place, needs_landlock, outside_tmp  # noqa: F401


# What follows a missing setting's name.
MUST_BE_SET = " must be set - see python -m velmora_saas.runner.agent --help, which lists the settings"


def run_to_exit(env, tmp_path, timeout=30):
    proc = subprocess.run([sys.executable, "-m", "velmora_saas.runner.agent"], env=env, cwd=tmp_path,
                          capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


# ---- start ----------------------------------------------------------------------

@pytest.mark.parametrize("settings, message", [
    ({"VELMORA_SAAS_BACKEND_URL": "not-a-url"},
     "VELMORA_SAAS_BACKEND_URL must be an http:// or https:// URL with a host, got 'not-a-url'"),
    ({"VELMORA_SAAS_BACKEND_URL": "file:///etc/passwd"},
     "VELMORA_SAAS_BACKEND_URL must be an http:// or https:// URL with a host, got 'file:///etc/passwd'"),
    ({"VELMORA_SAAS_BACKEND_URL": "h.example:8080/api"},
     "VELMORA_SAAS_BACKEND_URL must be an http:// or https:// URL with a host, got 'h.example:8080/api'"),
    # user information would be printed in the banner and never signs in: refused, never shown
    *[({"VELMORA_SAAS_BACKEND_URL": url},
       "VELMORA_SAAS_BACKEND_URL must not hold a user name or password (the runner signs in with "
       "VELMORA_RUNNER_TOKEN)")
      for url in ("http://user:secret@h.example/api/", "https://secret@h.example", "http://:secret@h.example:8080",
                  "HTTP://user:secret@[::1]:80/")],
    ({"VELMORA_SAAS_BACKEND_URL": "http://user:secret@[::1"},
     "VELMORA_SAAS_BACKEND_URL must be an http:// or https:// URL with a host, got a URL that is not shown"),
    ({"REFACTOR_GROUPS": "0"}, "REFACTOR_GROUPS must be a whole number from 1 to 100, got '0'"),
    ({"REFACTOR_GROUPS": "101"}, "REFACTOR_GROUPS must be a whole number from 1 to 100, got '101'"),
    ({"ENTRY_SCRIPT_GROUPS": "2.5"}, "ENTRY_SCRIPT_GROUPS must be a whole number from 1 to 100, got '2.5'"),
    ({"ENTRY_SCRIPT_GROUPS": ""}, "ENTRY_SCRIPT_GROUPS must be a whole number from 1 to 100, got ''"),
    ({"ENTRY_SCRIPT_GROUPS": "1" * 30}, f"ENTRY_SCRIPT_GROUPS must be a whole number from 1 to 100, got '{'1' * 30}'"),
])
def test_bad_settings_are_refused_at_start(clean_env, tmp_path, settings, message):
    env = clean_env()
    env.update({"VELMORA_SAAS_BACKEND_URL": "HTTPS://h.example", "VELMORA_RUNNER_ID": "1", "VELMORA_RUNNER_TOKEN": "t"})
    env.update(settings)
    code, out, err = run_to_exit(env, tmp_path)
    assert (code, out, err) == (1, "", message + "\n")


SECRET = "pw5ecret"
_URL_AT = ("VELMORA_SAAS_BACKEND_URL must not hold '@' anywhere: a user name or password is never taken, also not "
           "one holding '/', '?' or '#' (the runner signs in with VELMORA_RUNNER_TOKEN)")
_URL_QUERY = ("VELMORA_SAAS_BACKEND_URL must not hold a query or a fragment ('?' or '#'): request paths are appended "
              "to it")
_URL_PORT = "VELMORA_SAAS_BACKEND_URL must have a port that is a number from 0 to 65535, or none"


@pytest.mark.parametrize("url, message", [
    # a password holding '/', '?' or '#' ends the host part early: its '@' lies further on
    (f"http://u:{SECRET}/z@h.example/", _URL_AT),
    (f"https://u:{SECRET}?z@h.example/api", _URL_AT),
    (f"http://u:{SECRET}#z@h.example", _URL_AT),
    (f"http://u:1{SECRET}/@h.example:8080/", _URL_AT),
    (f"http://h.example/api/@{SECRET}/", _URL_AT),
    (f"http://u:{SECRET}@h.example/?q", "VELMORA_SAAS_BACKEND_URL must not hold a user name or password (the runner "
                                        "signs in with VELMORA_RUNNER_TOKEN)"),
    # a query or a fragment, even an empty one: request paths would follow it
    (f"http://h.example/api?key={SECRET}", _URL_QUERY),
    (f"https://h.example?{SECRET}", _URL_QUERY),
    (f"http://h.example/api#{SECRET}", _URL_QUERY),
    (f"http://h.example/{SECRET}?", _URL_QUERY),
    (f"http://h.example/{SECRET}/#", _URL_QUERY),
    # a port that is not a number the connection can use
    (f"http://h.example:{SECRET}/", _URL_PORT),
    (f"http://[::1]:{SECRET}/api", _URL_PORT),
    (f"http://h.example:+80/{SECRET}", _URL_PORT),
    (f"http://h.example:65536/{SECRET}", _URL_PORT),
    (f"http://h.example:0080000/{SECRET}", _URL_PORT),
    (f"http://h.example:80:{SECRET}/", _URL_PORT),
    # not http(s) with a host, holding what may be a secret: not shown either
    (f"ftp://h.example/?key={SECRET}",
     "VELMORA_SAAS_BACKEND_URL must be an http:// or https:// URL with a host, got a URL that is not shown"),
    (f"http:///api#{SECRET}",
     "VELMORA_SAAS_BACKEND_URL must be an http:// or https:// URL with a host, got a URL that is not shown"),
    # meant as http(s) but without a host, or not parsing: never shown, whatever else it holds
    *[(url, "VELMORA_SAAS_BACKEND_URL must be an http:// or https:// URL with a host, got a URL that is not shown")
      for url in (f"http:///{SECRET}", f"http://[::1:9/{SECRET}", f"HTTPS://[{SECRET}", "https://", f"http:{SECRET}")],
])
def test_backend_url_that_cannot_serve_as_a_base_is_refused_unshown(clean_env, tmp_path, url, message):
    env = clean_env()
    env.update({"VELMORA_SAAS_BACKEND_URL": url, "VELMORA_RUNNER_ID": "1", "VELMORA_RUNNER_TOKEN": "t"})
    code, out, err = run_to_exit(env, tmp_path)
    assert (code, out, err) == (1, "", message + "\n")
    assert SECRET not in out + err


@pytest.mark.parametrize("url", [
    f"http://h {SECRET}.example/api",         # a space in the host
    f"https://{SECRET}.example/api ",         # a trailing space
    f" http://{SECRET}.example",              # a leading one
    f"http://{SECRET}.example/\n[runner] x",  # a line break (it split the start line in two)
    f"http://{SECRET}.example/api\r\n",
    f"http://{SECRET}\t.example",             # a tab
    f"http://{SECRET}.example/\x0b",
    f"http://{SECRET}.example/\x1b[2J",       # other control characters
    f"http://{SECRET}.example/\x7f",
    f"http://{SECRET}.example/\x85",
    f"http://{SECRET}.example/\x01api",
    f"http://{SECRET}.example/\xa0",          # white space beyond ASCII
    f"http://{SECRET}.example/\u2028api",
    f"http://{SECRET}.example\u3000/",
    f"ftp://{SECRET}.example /",              # refused before its scheme is looked at
])
def test_backend_url_with_white_space_or_a_control_character_is_refused_unshown(clean_env, tmp_path, url):
    # Such a URL used to start the runner, which then failed every poll for ever.
    env = clean_env()
    env.update({"VELMORA_SAAS_BACKEND_URL": url, "VELMORA_RUNNER_ID": "1", "VELMORA_RUNNER_TOKEN": "t"})
    code, out, err = run_to_exit(env, tmp_path)
    assert (code, out, err) == (1, "", "VELMORA_SAAS_BACKEND_URL must not hold white space or a control character\n")


@pytest.mark.parametrize("url", [
    f"http://{SECRET}.example/caf\u00e9/api",     # a letter beyond ASCII in the path
    f"https://{SECRET}.example\u200b/api",       # a zero-width space, which is no white space to Python
    f"http://{SECRET}.example/\ufeffapi",         # a byte order mark
    f"https://b\u00fccher-{SECRET}.example",      # a host name not written in its xn-- form
    f"h.example/{SECRET}\u00e9",                  # not http(s): refused before it could be shown
    os.fsencode(f"http://{SECRET}.example/") + b"\xff",  # a byte that is no UTF-8
])
def test_backend_url_beyond_ascii_is_refused_unshown(clean_env, tmp_path, url):
    # Such a URL used to start the runner, which then said "backend reply not
    # understood: 'ascii' codec can't encode ..." at every poll, for ever.
    env = clean_env()
    env.update({"VELMORA_SAAS_BACKEND_URL": url, "VELMORA_RUNNER_ID": "1", "VELMORA_RUNNER_TOKEN": "t"})
    code, out, err = run_to_exit(env, tmp_path)
    assert (code, out, err) == (1, "", "VELMORA_SAAS_BACKEND_URL must hold only ASCII characters (write others "
                                       "percent-encoded, a host name in its xn-- form)\n")


def test_backend_url_without_white_space_still_starts(runner_env, start_runner, backend):
    runner_env["VELMORA_SAAS_BACKEND_URL"] = backend.url + "/"
    r = start_runner(runner_env)
    r.wait_until(lambda: backend.polls())
    r.stop()
    assert r.stdout.splitlines()[0] == f"[runner] connected to {backend.url} as runner #7"


def test_percent_encoded_path_prefix_reaches_the_backend_as_written(runner_env, start_runner, backend):
    # What the refusal above asks for: 'é' written as %C3%A9.
    runner_env["VELMORA_SAAS_BACKEND_URL"] = backend.url + "/caf%C3%A9/"
    r = start_runner(runner_env)
    r.wait_until(lambda: backend.requests)
    r.stop()
    assert r.stdout.splitlines()[0] == f"[runner] connected to {backend.url}/caf%C3%A9 as runner #7"
    assert backend.requests[0].path == "/caf%C3%A9" + backend.runner_path("next-job")


@pytest.mark.parametrize("settings, message", [
    ({}, "VELMORA_SAAS_BACKEND_URL" + MUST_BE_SET),
    ({"VELMORA_SAAS_BACKEND_URL": ""}, "VELMORA_SAAS_BACKEND_URL" + MUST_BE_SET),
    ({"VELMORA_SAAS_BACKEND_URL": "http://x"}, "VELMORA_RUNNER_ID" + MUST_BE_SET),
    # the id is converted before the token is looked at
    ({"VELMORA_SAAS_BACKEND_URL": "http://x", "VELMORA_RUNNER_ID": "abc"},
     "ValueError: invalid literal for int() with base 10: 'abc'"),
    ({"VELMORA_SAAS_BACKEND_URL": "http://x", "VELMORA_RUNNER_ID": "4.2", "VELMORA_RUNNER_TOKEN": "t"},
     "ValueError: invalid literal for int() with base 10: '4.2'"),
    ({"VELMORA_SAAS_BACKEND_URL": "http://x", "VELMORA_RUNNER_ID": "1"}, "VELMORA_RUNNER_TOKEN" + MUST_BE_SET),
    *[({"VELMORA_SAAS_BACKEND_URL": "http://x", "VELMORA_RUNNER_ID": "1", "VELMORA_RUNNER_TOKEN": "t",
        "VELMORA_RUNNER_POLL_SECONDS": poll},
       f"VELMORA_RUNNER_POLL_SECONDS must be a number of seconds from 0 to 86400, got '{poll}'")
      # 1e10 and 1e300 used to pass and end the runner at its first idle wait
      for poll in ("", "ten", "-1", "nan", "inf", "86400.5", "1e10", "1e300")],
    *[({"VELMORA_SAAS_BACKEND_URL": "http://x", "VELMORA_RUNNER_ID": "1", "VELMORA_RUNNER_TOKEN": "t",
        "VELMORA_RUNNER_CHILD_MEMORY_MB": memory},
       f"VELMORA_RUNNER_CHILD_MEMORY_MB must be a whole number of megabytes from 64 to 16777216, got '{memory}'")
      # an empty value is refused like an empty poll setting, not taken as unset
      for memory in ("", "lots", "2G", "1.5", "-512", "0", "63", "16777217", "1" * 20)],
    # the token is never shown, not even in the refusal
    *[({"VELMORA_SAAS_BACKEND_URL": "http://x", "VELMORA_RUNNER_ID": "1", "VELMORA_RUNNER_TOKEN": token},
       "VELMORA_RUNNER_TOKEN must not hold a line break or other control character")
      for token in ("tok-3f9c\n", "tok\r\n-3f9c", "tok\t3f9c", "tok\x1b3f9c", "tok\x7f", "tok\x853f9c",
                    "tok\u20ac\n")],
    # read by every job: a wrong value would start the runner and fail every job
    *[({"VELMORA_SAAS_BACKEND_URL": "http://x", "VELMORA_RUNNER_ID": "1", "VELMORA_RUNNER_TOKEN": "t",
        "VELMORA_RUNNER_WORKERS": workers},
       f"VELMORA_RUNNER_WORKERS must be a whole number of at least 1, got {workers!r}")
      # an empty value is refused like every other numeric setting's, not taken as unset; a blank one is shown
      # as it was given
      for workers in ("two", "0", " -2 ", "2.5", "-" + "9" * 30, "", "  ", " ")],
    ({"VELMORA_SAAS_BACKEND_URL": "http://x", "VELMORA_RUNNER_ID": "1", "VELMORA_RUNNER_TOKEN": "tok\u20ac3f9c"},
     "VELMORA_RUNNER_TOKEN must hold only Latin-1 characters (it is sent in an HTTP header)"),
])
def test_configuration_errors_stop_the_start(clean_env, tmp_path, settings, message):
    env = clean_env()
    env.update(settings)
    code, out, err = run_to_exit(env, tmp_path)
    assert code == 1
    assert out == ""
    if message.startswith("ValueError"):  # the conversion error's report
        assert err.startswith("Traceback (most recent call last):\n")
        assert err.endswith(message + "\n")
    else:  # an exit request: its message alone
        assert err == message + "\n"


@pytest.mark.parametrize("workdir, why", [
    ("/proc/nope", ("No such file or directory", "Permission denied")),  # a place no folder can be made in
    ("{tmp}/afile", ("Not a directory",)),                                 # a file in the way
    ("{tmp}/afile/jobs", ("Not a directory",)),                            # one on the way
    ("{tmp}/afile/d\udcfe\n", ("Not a directory",)),                     # its name shown escaped
])
def test_a_work_folder_the_runner_cannot_make_or_write_stops_the_start(runner_env, backend, tmp_path, workdir, why):
    (tmp_path / "afile").write_text("")
    runner_env["VELMORA_RUNNER_WORKDIR"] = workdir = workdir.format(tmp=tmp_path)
    code, out, err = run_to_exit(runner_env, tmp_path)
    prefix = f"VELMORA_RUNNER_WORKDIR names a work folder the runner cannot make or write: {workdir!r} ("
    assert (code, out) == (1, ""), (out, err)
    assert err.startswith(prefix) and err[len(prefix):] in [w + ")\n" for w in why], err
    assert backend.polls() == []  # no job is taken
    assert sorted(os.listdir(tmp_path)) == ["afile", "plan.json"]  # nothing is left behind


def test_a_work_folder_whose_path_is_not_utf8_stops_the_start(runner_env, backend, tmp_path):
    # Every job would fail on its documents: the start says so once instead.
    runner_env["VELMORA_RUNNER_WORKDIR"] = workdir = f"{tmp_path}/jobs\udcff"
    code, out, err = run_to_exit(runner_env, tmp_path)
    assert (code, out) == (1, ""), (out, err)
    assert err == (f"VELMORA_RUNNER_WORKDIR names a work folder whose path is not UTF-8: {workdir!r} "
                   "(rename it, or choose another)\n")
    assert backend.polls() == []
    assert sorted(os.listdir(tmp_path)) == ["plan.json"]


def test_missing_pipeline_stops_the_load(clean_env, tmp_path):
    # A copy of the installed package without its pipeline module, found first on the search path.
    import shutil
    from pathlib import Path

    import velmora_saas
    shutil.copytree(Path(velmora_saas.__file__).parent, tmp_path / "site" / "velmora_saas",
                    ignore=shutil.ignore_patterns("pipeline.py", "__pycache__"))
    env = clean_env()
    env["PYTHONPATH"] = str(tmp_path / "site")
    env.update({"VELMORA_SAAS_BACKEND_URL": "http://x", "VELMORA_RUNNER_ID": "1", "VELMORA_RUNNER_TOKEN": "t"})
    code, out, err = run_to_exit(env, tmp_path)
    assert code == 1 and out == ""
    assert "No module named 'pipeline'" in err


def test_banners_then_backend_down_then_back(runner_env, start_runner, tmp_path):
    # The backend is "down" for two polls (connections closed unanswered),
    # then answers again; the default work folder comes from HOME.
    with FakeBackend(runner_id=7) as flaky:
        runner_env["VELMORA_SAAS_BACKEND_URL"] = flaky.url + "///"
        runner_env["VELMORA_RUNNER_POLL_SECONDS"] = "0.1"
        del runner_env["VELMORA_RUNNER_WORKDIR"]
        runner_env["HOME"] = str(tmp_path / "home")
        flaky.script_poll(Reply.drop(), Reply.drop())
        r = start_runner(runner_env)
        r.wait_until(lambda: len(flaky.polls()) >= 4)
        r.stop()
    lines = r.stdout.splitlines()
    assert lines[0] == f"[runner] connected to {flaky.url} as runner #7"
    assert lines[1] == ("[runner] polling every 0.1s, jobs stage under "
                        + os.path.join(str(tmp_path / "home"), ".velmora-saas-runner", "jobs"))
    down = [l for l in lines if l.startswith("[runner] could not reach backend: ")]
    assert len(down) == 2  # recovered by itself after the two dropped polls
    assert TOKEN not in r.stdout + r.stderr
    poll = flaky.polls()[-1]
    assert poll.method == "GET" and poll.body == b""
    assert poll.path == "/runners/7/next-job"
    assert poll.header("Authorization") == f"Bearer {TOKEN}"
    assert poll.header("Content-Type") == "application/json"


def test_lines_reach_a_pipe_as_they_happen(runner_env, start_runner, backend):
    # As under a service manager: standard output a pipe, PYTHONUNBUFFERED unset.
    # The banner and a job's lines are read while the runner is still in that job.
    del runner_env["PYTHONUNBUFFERED"]
    backend.queue_job(job("j1"))
    r = start_runner(runner_env, {"j1": {"log": ["cloning…"], "sleep": 60}})
    import selectors

    seen = b""
    with selectors.DefaultSelector() as sel:
        sel.register(r.proc.stdout, selectors.EVENT_READ)
        end = time.monotonic() + 30
        while b"\ncloning\xe2\x80\xa6\n" not in seen and time.monotonic() < end and r.proc.poll() is None:
            if sel.select(timeout=0.1):
                seen += os.read(r.proc.stdout.fileno(), 65536)
    running = r.proc.poll() is None
    r.stop()
    lines = seen.decode("utf-8").splitlines()
    workdir = runner_env["VELMORA_RUNNER_WORKDIR"]
    assert running and lines[:2] == [f"[runner] connected to {backend.url} as runner #7",
                                     f"[runner] polling every 0.05s, jobs stage under {workdir}"]
    assert lines[-2:] == ["[runner] picked up job j1 (runner_job 41)", "cloning…"], lines
    assert backend.result_posts() == []  # still in the job when its lines were read
    assert r.stdout.endswith("[runner] stopped\n")


NO_SANDBOX = ("[runner] no Landlock on this kernel: customer code sees the file system read-only outside its own "
              "places, but can signal any process of the runner's user" if VIEW == "own" else
              "[runner] no Landlock on this kernel: customer code can write wherever the runner's user can")


def refused_view_line(why):
    """The start's line where customer code gets no read-only view, for the reason `why`."""
    return ("[runner] no read-only view of the file system for customer code (" + why + "): it can change the mode, "
            "times and extended attributes of any file the runner's user owns, and write in /tmp and /dev/shm "
            "beside the machine's other users; allow unprivileged user namespaces (sysctl user.max_user_namespaces "
            "above 0, and kernel.unprivileged_userns_clone=1 or kernel.apparmor_restrict_unprivileged_userns=0 where "
            "they exist) to prevent it")


def view_lines():
    """The start's line on the view after the sandbox's: none where children get their read-only view here, else
    the one saying why not (a user not allowed namespaces, _VELMORA_MOUNT_VIEW=off)."""
    import _common

    return [] if VIEW == "own" else [refused_view_line(_common.view_refusal())]


def open_place_warnings(abi, workdir):
    """The start's warnings for a work folder, an environment (this
    interpreter's) and a home folder that lie where every sandboxed child may
    write (none where children get their read-only view: /tmp is then theirs
    alone)."""
    if not abi or VIEW == "own":
        return []
    return [f"[runner] warning: {what} {path} lies beneath {place}, which the sandbox leaves writable: customer "
            "code can write there"
            for what, path in (("the work folder", workdir), ("the runner's environment", sys.prefix),
                               ("the home folder", Path.home()))
            if (place := always_writable_place(path))]


def landlock_abi(env):
    """The Landlock ABI a runner started with `env` takes: the kernel's, or a lower one set for the tests."""
    import _common

    return min(_common.kernel_landlock_abi(), int(env.get("_VELMORA_LANDLOCK_ABI") or 99))


def socket_most():
    """The most a socket may hold queued, as the runner's lines say it: twice the larger buffer maximum."""
    most = 2 * max(int(open(f"/proc/sys/net/core/{n}_max").read()) for n in ("wmem", "rmem"))
    return f"{most >> 20} MiB" if most % (1 << 20) == 0 else f"{most >> 10} KiB"


def keeper_counts(files, env):
    """What a keeper counts where it holds a child alone, and the descriptors each process then may hold: System V
    segments left detached where children share the runner's IPC namespace, or as root (joining theirs)."""
    from sandbox_support import VIEW

    most = socket_most()
    shared = VIEW != "own" or env.get("_VELMORA_MOUNT_VIEW") == "off"
    return ("the pages they map, the files in memory they hold" +
            (", what their sockets hold queued and the System V segments they leave detached" if os.geteuid() == 0
             else ", what their sockets hold queued and the System V segments they leave detached in the runner's "
             "IPC namespace (not in IPC namespaces of their own, which only a root runner may join)" if shared else
             " and what their sockets hold queued (not the System V segments they leave detached in their own IPC "
             "namespaces, which only a root runner may join)") +
            f"; each process may hold {files} descriptors (one "
            f"for each {most} of the bound, at least 1024), for the sockets in flight it cannot see")


def cgroup_counts(kind):
    return (f"held by a cgroup of its own ({kind}): its pages, files in memory and socket buffers count" +
            (" (TCP's and UDP's apart from the rest under cgroup v1: its keeper holds the two together to the bound)"
             if kind == "cgroup v1" else ""))


def memory_lines(env, workdir):
    """The start's lines on the memory bound of children, as the machine and `env` give them: the bound in force
    and how it is held (a cgroup where the runner can make one, else the keeper), and where the work folder lies on
    a tmpfs, that the children's /tmp lies there in memory."""
    probe = ("import velmora_saas, _common\n"
             "mb = _common.child_memory_mb(); kind, why, _ = _common.memory_cgroup()\n"
             "print(repr((mb, kind, why, _common.child_descriptor_limit(mb), len(os.sched_getaffinity(0)),\n"
             "            _common.child_memory_source())))")
    mb, kind, why, files, cores, source = eval(subprocess.run([sys.executable, "-c", "import os\n" + probe], env=env,
                                                      capture_output=True, text=True, check=True).stdout)
    workers = int(env.get("VELMORA_RUNNER_WORKERS") or cores)
    how = (cgroup_counts(kind) +
           (f"; a worker's children by their keeper ({workers} workers, no Landlock to keep them out of the worker's "
            f"group), which counts {keeper_counts(files, env)}" if workers > 1 and not landlock_abi(env) else "")
           if kind else
           f"held by its keeper (no cgroup: {why}), which counts {keeper_counts(files, env)}")
    default = "" if "VELMORA_RUNNER_CHILD_MEMORY_MB" in env else ", " + source
    lines = [f"[runner] each child running customer code may use {mb} MB with all it starts "
             f"(VELMORA_RUNNER_CHILD_MEMORY_MB{default}), {how}"]
    place = Path(workdir)
    while not place.exists():
        place = place.parent
    if subprocess.run(["stat", "-f", "-c", "%T", str(place)], capture_output=True, text=True).stdout.strip() == "tmpfs":
        lines.append(f"[runner] the work folder lies on a tmpfs ({place}): the private /tmp and /dev/shm of each "
                     "child, and the job's temporary folder, lie there in memory, which counts against the child's "
                     "memory bound")
    return lines


@pytest.mark.parametrize("workdir, shown, warned, abi_setting", [
    ("rel/jobs", "rel/jobs", False, None),
    ("./rel2", "rel2", False, "0"),
    ("", "", False, "2"),            # the start folder itself
    ("~/jobs", "~/jobs", True, None),  # taken as written, with a warning
    ("~", "~", True, None),
    ("a~/jobs", "a~/jobs", False, None),
])
def test_default_poll_interval_banner_and_prefix_kept(clean_env, start_runner, backend, tmp_path, workdir, shown,
                                                      warned, abi_setting):
    import _common

    env = clean_env()
    env.update({"VELMORA_SAAS_BACKEND_URL": backend.url + "/api/v1/", "VELMORA_RUNNER_ID": " 7 ",
                "VELMORA_RUNNER_TOKEN": "t", "VELMORA_RUNNER_WORKDIR": workdir})
    if abi_setting is not None:
        env["_VELMORA_LANDLOCK_ABI"] = abi_setting
    abi = min(_common.kernel_landlock_abi(), int(abi_setting or 99))
    backend.add_route("GET", "/api/v1/runners/7/next-job", lambda rec: Reply.json({"job": None}))
    r = start_runner(env)
    r.wait_until(lambda: backend.requests)
    r.stop()
    absolute = os.path.join(str(tmp_path), shown) if shown else str(tmp_path)
    warning = ["[runner] warning: VELMORA_RUNNER_WORKDIR starts with '~', which is not expanded to a home folder: "
               "it names a folder '~' in the start folder; give a full path"] if warned else []
    assert r.stdout.splitlines() == [f"[runner] connected to {backend.url}/api/v1 as runner #7",
                                     f"[runner] polling every 10.0s, jobs stage under {absolute}",
                                     f"[runner] customer code runs in a Landlock sandbox (ABI {abi})"
                                     if abi else NO_SANDBOX,
                                     *view_lines(),
                                     *open_place_warnings(abi, absolute),
                                     *memory_lines(env, absolute),
                                     *warning,
                                     "[runner] stopped"]
    assert backend.requests[0].path == "/api/v1/runners/7/next-job"
    assert not (tmp_path / "~").exists()  # nothing is made before a job


def tmpfs_folder():
    """A fresh folder on a tmpfs (in /dev/shm), or None where the machine has none this process may write in."""
    shm = Path("/dev/shm")
    if not shm.is_dir() or not os.access(shm, os.W_OK | os.X_OK):
        return None
    if subprocess.run(["stat", "-f", "-c", "%T", str(shm)], capture_output=True, text=True).stdout.strip() != "tmpfs":
        return None
    return Path(tempfile.mkdtemp(dir=shm))


# (without Landlock, nothing keeps a worker's children out of a group handed down to it: the worker gets none)
@pytest.mark.parametrize("road", ["machine", "machine without Landlock", "keeper"])
def test_the_start_says_the_memory_bound_in_force_and_how_it_is_held(clean_env, start_runner, backend, tmp_path,
                                                                      road):
    import _common

    # A work folder on a tmpfs (where the machine has one) puts the children's /tmp in memory: the start says so.
    shm = tmpfs_folder()
    try:
        workdir = (shm or tmp_path) / "jobs"
        env = clean_env()
        env.update({"VELMORA_SAAS_BACKEND_URL": backend.url, "VELMORA_RUNNER_ID": "7", "VELMORA_RUNNER_TOKEN": "t",
                    "VELMORA_RUNNER_WORKDIR": str(workdir), "VELMORA_RUNNER_CHILD_MEMORY_MB": "256",
                    "VELMORA_RUNNER_WORKERS": "2"})
        if road == "keeper":
            env["_VELMORA_CGROUP"] = "off"
        elif road == "machine without Landlock":
            env["_VELMORA_LANDLOCK_ABI"] = "0"
        backend.add_route("GET", "/runners/7/next-job", lambda rec: Reply.json({"job": None}))
        r = start_runner(env)
        r.wait_until(lambda: backend.requests)
        r.stop()
    finally:
        if shm:
            shutil.rmtree(shm)
    kind, why = _common.memory_cgroup()[:2] if road != "keeper" else ("", "_VELMORA_CGROUP=off")
    bound = "[runner] each child running customer code may use 256 MB with all it starts (VELMORA_RUNNER_CHILD_MEMORY_MB), "
    counts = keeper_counts(_common.child_descriptor_limit(256), env)
    expected = [bound + (
        cgroup_counts(kind) +
        ("; a worker's children by their keeper (2 workers, no Landlock to keep them out of the worker's group), "
         f"which counts {counts}" if not landlock_abi(env) else "")
        if kind else
        f"held by its keeper (no cgroup: {why}), which counts {counts}")]
    if shm:
        expected.append(f"[runner] the work folder lies on a tmpfs ({shm}): the private /tmp and /dev/shm of each "
                        "child, and the job's temporary folder, lie there in memory, which counts against the "
                        "child's memory bound")
    assert [line for line in r.stdout.splitlines() if "memory" in line and "[runner] warning" not in line] == \
        expected, r.stdout



def _in_memory_group(limit_mib):
    """A fresh memory cgroup of `limit_mib` MiB beneath this process's (made where the runner would make its
    children's), and the command prefix that starts a process in it; skips where none can be made here."""
    import _common

    kind, why, base = _common.memory_cgroup()
    if not kind:
        pytest.skip(f"no memory cgroup can be made here ({why})")
    group = Path(tempfile.mkdtemp(prefix="bound-test-", dir=base))
    limit = "memory.limit_in_bytes" if kind == "cgroup v1" else "memory.max"
    (group / limit).write_text(str(limit_mib << 20))
    return group, ["sh", "-c", f'echo $$ > {group}/cgroup.procs && exec "$@"', "sh"]


def _remove_groups(group):
    for sub in sorted((p for p in group.rglob("*") if p.is_dir()), key=lambda p: -len(p.parts)):
        sub.rmdir()
    group.rmdir()


# Inside the runner's own cgroup the default bound is that group's limit shared among the workers and the runner,
# without the machine's floor of 512 (the kernel holds the children together to the group); the start names it.
@pytest.mark.parametrize("limit, workers, setting, lines", [
    (384, "1", None, ["may use 192 MB with all it starts (VELMORA_RUNNER_CHILD_MEMORY_MB, by default the runner's "
                      "cgroup limit of 384 MB / (1 worker + 1))"]),
    (384, "2", None, ["may use 128 MB with all it starts (VELMORA_RUNNER_CHILD_MEMORY_MB, by default the runner's "
                      "cgroup limit of 384 MB / (2 workers + 1))"]),
    (1024, "8", None, ["may use 113 MB with all it starts (VELMORA_RUNNER_CHILD_MEMORY_MB, by default the "
                       "runner's cgroup limit of 1024 MB / (8 workers + 1))"]),
    (384, "2", "512", ["may use 512 MB with all it starts (VELMORA_RUNNER_CHILD_MEMORY_MB), ",
                       "[runner] warning: VELMORA_RUNNER_CHILD_MEMORY_MB is 512 MB, above the runner's own cgroup "
                       "limit of 384 MB: a child may be killed at that limit before it reaches its bound"]),
    (384, "2", "256", ["may use 256 MB with all it starts (VELMORA_RUNNER_CHILD_MEMORY_MB), "]),
])
def test_the_default_bound_inside_a_cgroup_is_its_limit_shared(clean_env, backend, tmp_path, limit, workers, setting,
                                                               lines):
    group, prefix = _in_memory_group(limit)
    try:
        env = clean_env()
        env.update({"VELMORA_SAAS_BACKEND_URL": backend.url, "VELMORA_RUNNER_ID": "7", "VELMORA_RUNNER_TOKEN": "t",
                    "VELMORA_RUNNER_WORKDIR": str(tmp_path / "jobs"), "VELMORA_RUNNER_WORKERS": workers})
        if setting:
            env["VELMORA_RUNNER_CHILD_MEMORY_MB"] = setting
        backend.add_route("GET", "/runners/7/next-job", lambda rec: Reply.json({"job": None}))
        runner = subprocess.Popen(prefix + [sys.executable, "-m", "velmora_saas.runner.agent"], env=env,
                                  cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            end = time.monotonic() + patience(30)
            while not backend.requests and runner.poll() is None and time.monotonic() < end:
                time.sleep(0.02)
        finally:
            runner.send_signal(signal.SIGINT)
            out, err = runner.communicate(timeout=patience(60))
    finally:
        _remove_groups(group)
    said = [line for line in out.splitlines() if "may use" in line or "above the runner's own cgroup" in line]
    assert len(said) == len(lines) and all(want in got for want, got in zip(lines, said)), (out, err)

@needs_landlock
def test_work_folder_where_the_sandbox_lets_customer_code_write_is_warned_of(clean_env, start_runner, backend,
                                                                             tmp_path, outside_tmp):
    def banner(workdir, abi_setting=None, view_setting="off"):
        env = clean_env()
        env.update({"VELMORA_SAAS_BACKEND_URL": backend.url, "VELMORA_RUNNER_ID": "7", "VELMORA_RUNNER_TOKEN": "t",
                    "VELMORA_RUNNER_WORKDIR": str(workdir)})
        if abi_setting is not None:
            env["_VELMORA_LANDLOCK_ABI"] = abi_setting
        if view_setting is not None:
            env["_VELMORA_MOUNT_VIEW"] = view_setting
        r = start_runner(env)
        r.wait_until(lambda: len(backend.requests) > seen)
        r.stop()
        return [l for l in r.stdout.splitlines() if l.startswith("[runner] warning: the work folder ")]

    backend.add_route("GET", "/runners/7/next-job", lambda rec: Reply.json({"job": None}))
    seen = 0
    assert banner(outside_tmp / "jobs") == []
    seen = len(backend.requests)
    assert banner(tmp_path / "jobs") == (  # pytest's folders lie beneath /tmp
        [f"[runner] warning: the work folder {tmp_path / 'jobs'} lies beneath /tmp, which the sandbox leaves "
         "writable: customer code can write there"] if always_writable_place(tmp_path) == "/tmp" else [])
    seen = len(backend.requests)
    assert banner(tmp_path / "jobs", "0") == []  # no sandbox: the line before says so already
    seen = len(backend.requests)
    if VIEW == "own":  # in their read-only view, children cannot write there
        assert banner(tmp_path / "jobs", view_setting=None) == []




@pytest.mark.skipif(VIEW != "own", reason="no read-only view here to take away")
def test_where_namespaces_are_refused_the_start_says_what_customer_code_can_still_change(clean_env, backend,
                                                                                        tmp_path):
    env = clean_env()
    env.update({"VELMORA_SAAS_BACKEND_URL": backend.url, "VELMORA_RUNNER_ID": "7", "VELMORA_RUNNER_TOKEN": "t",
                "VELMORA_RUNNER_WORKDIR": str(tmp_path / "jobs")})
    backend.add_route("GET", "/runners/7/next-job", lambda rec: Reply.json({"job": None}))
    proc = subprocess.Popen([*NO_NAMESPACES, sys.executable, "-m", "velmora_saas.runner.agent"], env=env,
                            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        end = time.monotonic() + 30
        while not backend.requests and proc.poll() is None and time.monotonic() < end:
            time.sleep(0.05)
    finally:
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    if "max_user_namespaces" in err or "unshare" in err or "setpriv" in err:
        pytest.skip(f"namespaces could not be refused here: {err.strip()[-300:]}")
    lines = out.splitlines()
    refused = [line for line in lines if line.startswith("[runner] no read-only view")]
    assert refused == [refused_view_line("making a user namespace: [Errno 28] No space left on device")], out
    # Right after the sandbox's line, and the warnings of places under /tmp follow as without the view.
    at = lines.index(refused[0])
    assert lines[at - 1].startswith("[runner] customer code runs in a Landlock sandbox") or \
        lines[at - 1].startswith("[runner] no Landlock")
    assert lines[at + 1:at + 2] == [
        f"[runner] warning: the work folder {tmp_path / 'jobs'} lies beneath /tmp, which the sandbox leaves "
        "writable: customer code can write there"] or always_writable_place(tmp_path) != "/tmp"


@pytest.mark.parametrize("args, code", [(["--help"], 0), (["-h"], 0), (["--verbose", "-h"], 0),
                                        (["--poll", "5"], 2), (["run"], 2), (["--"], 2)])
def test_command_line_never_starts_a_runner(clean_env, tmp_path, args, code):
    # Every setting is valid and points at a listening loopback port: a
    # runner that started would connect to it.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        listener.setblocking(False)
        env = clean_env()
        env.update({"VELMORA_SAAS_BACKEND_URL": f"http://127.0.0.1:{listener.getsockname()[1]}",
                    "VELMORA_RUNNER_ID": "7", "VELMORA_RUNNER_TOKEN": TOKEN, "VELMORA_RUNNER_POLL_SECONDS": "0",
                    "VELMORA_RUNNER_WORKDIR": str(tmp_path / "jobs")})
        proc = subprocess.run([sys.executable, "-m", "velmora_saas.runner.agent", *args], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=30)
        with pytest.raises(BlockingIOError):
            listener.accept()
    assert proc.returncode == code
    assert TOKEN not in proc.stdout + proc.stderr and not (tmp_path / "jobs").exists()
    usage = "usage: python -m velmora_saas.runner.agent [-h]"
    if code == 0:
        assert proc.stderr == "" and proc.stdout.startswith(usage + "\n")  # its content: test_runner_docs
    else:
        assert proc.stdout == ""
        assert proc.stderr.splitlines() == [usage, "python -m velmora_saas.runner.agent: error: the runner takes no "
                                                   "arguments; its settings come from the environment (-h lists them)"]


def test_failed_polls_pause_at_least_a_second(runner_env, start_runner):
    # A poll interval of 0 with the backend down must not spin.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead = f"http://127.0.0.1:{s.getsockname()[1]}"
    runner_env.update({"VELMORA_SAAS_BACKEND_URL": dead, "VELMORA_RUNNER_POLL_SECONDS": "0"})
    r = start_runner(runner_env)
    time.sleep(2.5)
    r.stop()
    down = [l for l in r.stdout.splitlines() if l.startswith("[runner] could not reach backend: ")]
    assert 1 <= len(down) <= 3, len(down)


@pytest.mark.parametrize("where, sig", [("between polls", signal.SIGINT), ("during a job", signal.SIGINT),
                                        ("during a post", signal.SIGINT), ("during a job", signal.SIGTERM)])
def test_ctrl_c_ends_with_one_line_and_status_130(runner_env, start_runner, backend, tmp_path, where, sig):
    plan = {}
    if where != "between polls":
        backend.queue_job(job("x"))
    if where == "during a job":
        plan = {"x": {"sleep": 30}}
    if where == "during a post":
        backend.script_result(Reply.slow(30))
    r = start_runner(runner_env, plan)
    r.wait_until({"between polls": lambda: len(backend.polls()) >= 2,
                  "during a job": lambda: (tmp_path / "x.call.json").exists(),
                  "during a post": lambda: backend.result_posts()}[where])
    r.proc.send_signal(sig)
    r.finish()
    assert (r.returncode, r.stderr) == (130, "")
    assert r.stdout.endswith("\n[runner] stopped\n") and r.stdout.count("[runner] stopped") == 1
    if where == "during a job":
        assert backend.result_posts() == []  # an interrupted job is not reported


@pytest.mark.parametrize("where", ["during a job", "during a post"])
def test_signals_in_quick_succession_stop_the_runner_as_one_does(runner_env, start_runner, backend, tmp_path, where):
    # Ctrl-C pressed twice, `timeout -s INT` (the runner, then its process group), a service manager's stop: the
    # later signals land anywhere in the stop (its clean-up, its last line, the interpreter's end), at the
    # spacings tried here.
    for run, spacing in enumerate((0, 0.0005, 0.001, 0.002, 0.004, 0.008, 0.015, 0.03, 0.06, 0.12)):
        backend.queue_job(job(f"x{run}"))
        if where == "during a post":
            backend.script_result(Reply.slow(30))
        r = start_runner(runner_env, {f"x{run}": {"sleep": 30}} if where == "during a job" else {})
        r.wait_until({"during a job": lambda: (tmp_path / f"x{run}.call.json").exists(),
                      "during a post": lambda: len(backend.result_posts()) > run}[where])
        for sig in (signal.SIGINT, signal.SIGINT, signal.SIGTERM):
            r.proc.send_signal(sig)
            time.sleep(spacing)
        r.finish()
        assert (r.returncode, r.stderr) == (130, ""), (spacing, r.stderr)
        assert r.stdout.endswith("\n[runner] stopped\n") and r.stdout.count("[runner] stopped") == 1, spacing
        assert "Traceback" not in r.stdout, spacing


@pytest.mark.parametrize("reply", [
    Reply.json({"detail": "bad token"}, status=401),
    Reply.redirect("http://127.0.0.1:9/elsewhere"),
    Reply.cut(),
    Reply.garbage(),
])
def test_poll_failures_are_survived(runner_env, start_runner, backend, reply):
    backend.script_poll(reply)
    r = start_runner(runner_env)
    r.wait_until(lambda: len(backend.polls()) >= 3)
    r.stop()
    down = [l for l in r.stdout.splitlines() if l.startswith("[runner] could not reach backend: ")]
    assert len(down) == 1, r.stdout
    if reply.status == 401:
        assert down[0] == "[runner] could not reach backend: HTTP Error 401: Unauthorized"


def test_redirect_is_not_followed_with_the_token(runner_env, start_runner, backend):
    with FakeBackend(runner_id=7) as other:
        backend.script_poll(Reply.redirect(other.url + "/runners/7/next-job", status=307))
        r = start_runner(runner_env)
        r.wait_until(lambda: len(backend.polls()) >= 2)
        r.stop()
        assert other.requests == []
    assert "[runner] could not reach backend: HTTP Error 307: Temporary Redirect" in r.stdout


def test_poll_replies_not_understood_keep_the_runner_polling(runner_env, start_runner, backend):
    # Each reply gives one line and the pause after a failed exchange; the
    # good job queued behind them is taken and reported.
    backend.script_poll(
        Reply.raw(b"[" * 200_000, status=200),               # nested deeper than the reader goes
        Reply.raw(b'{"job": "caf\xe9"}', status=200),        # not UTF-8
        Reply.raw(b"", status=200),                           # not JSON
        Reply.json([1]),                                      # not an object
        Reply.json({"job": {"runner_job_id": 1}}),            # a job without its id
    )
    backend.queue_job(job("after"))
    r = start_runner(runner_env)
    start = time.monotonic()
    r.wait_until(lambda: backend.result_posts(), timeout=60)
    elapsed = time.monotonic() - start
    r.stop()
    assert r.returncode == 130 and r.stderr == ""
    lines = [l for l in r.stdout.splitlines() if l.startswith("[runner] backend reply not understood: ")]
    assert len(lines) == 5, r.stdout
    assert "maximum recursion depth" in lines[0] and "can't decode byte 0xe9" in lines[1]
    assert lines[2].endswith("Expecting value: line 1 column 1 (char 0)")
    assert lines[4] == '[runner] backend reply not understood: the job has no "job_id"'
    assert "Traceback" not in r.stdout
    assert elapsed >= 5  # at least a second after each
    assert backend.result_posts()[0].json()["status"] == "complete"


def test_no_job_pauses_without_a_word(runner_env, start_runner, backend):
    backend.script_poll(Reply.json({"job": {}}), Reply.json({"job": 0}))
    r = start_runner(runner_env)
    r.wait_until(lambda: len(backend.polls()) >= 4)
    r.stop()
    # the banner (with the view's line where children get none, and, where the folders lie beneath /tmp, its
    # warnings of that; the children's memory bound) and the stop: nothing more
    lines = [l for l in r.stdout.splitlines() if " lies beneath " not in l]
    assert len(lines) == 4 + len(view_lines()) + len(memory_lines(runner_env, runner_env["VELMORA_RUNNER_WORKDIR"])) \
        and r.stdout.endswith("\n[runner] stopped\n")
    assert backend.result_posts() == []


# ---- jobs ------------------------------------------------------------------------

def job(job_id="j1", **extra):
    record = {"job_id": job_id, "runner_job_id": 41, "repo_full_name": "acme/app", "branch": "main",
              "objective": "loc"}
    record.update(extra)
    return record


def test_a_complete_job_posts_exact_bytes(runner_env, start_runner, backend, tmp_path):
    plan = {"j1": {"log": ["cloning…", "done"], "target_fns": ["pkg.mod.f"],
                   "files": {"execute2_group_0/validation_results.json": '{"pkg.mod.f": {"note": "é"}}',
                             "execute2_group_0/generated_tests/pkg__mod__f_test.py": "def test_x():\r\n    pass\r\n",
                             "execute2_group_0/generated_tests/pkg__mod__f.json": "[1]"}}}
    backend.queue_job(job())
    r = start_runner(runner_env, plan)
    r.wait_until(lambda: backend.result_posts() and len(backend.polls()) >= 3)
    r.stop()
    post = backend.result_posts()[0]
    assert post.path == "/runners/7/jobs/41/result"
    assert post.header("Authorization") == f"Bearer {TOKEN}"
    expected = {"status": "complete", "log": ["cloning…", "done"], "target_fns": ["pkg.mod.f"],
                "validation_results": [{"path": "execute2_group_0/validation_results.json",
                                        "content": {"pkg.mod.f": {"note": "é"}}}],
                "validation_io": [],
                "generated_tests": [{"path": "execute2_group_0/generated_tests/pkg__mod__f_test.py",
                                     "script": "def test_x():\n    pass\n", "cases": [1]}]}
    assert post.body == json.dumps(expected).encode("ascii")
    lines = r.stdout.splitlines()
    assert "[runner] picked up job j1 (runner_job 41)" in lines
    assert lines.index("cloning…") > lines.index("[runner] picked up job j1 (runner_job 41)")
    assert (tmp_path / "jobs" / "j1").is_dir()


def test_failed_jobs_post_their_traceback(runner_env, start_runner, backend):
    plan = {"bad": {"raise": "error"}, "llm": {"raise": "provider"}}
    backend.queue_job(job("bad", runner_job_id="r-1"), job("llm", runner_job_id="r-2"))
    r = start_runner(runner_env, plan)
    r.wait_until(lambda: len(backend.result_posts()) >= 2)
    r.stop()
    first, second = (p.json() for p in backend.result_posts())
    assert list(first) == ["status", "error"] and first["status"] == "failed"
    assert first["error"].startswith("Traceback (most recent call last):\n")
    assert first["error"].endswith("RuntimeError: the pipeline broke\n")
    user = ("The LLM provider refused the request (quota): no credit left Your LLM provider's quota is used up; "
            "raise it or wait for it to reset.")
    assert second["error"].startswith(user + "\n\nTraceback (most recent call last):\n")
    assert second["error"].endswith("LLMProviderError: quota: no credit left\n")
    framed = "".join(f"  | {line}\n" for line in first["error"].splitlines())
    assert f"[runner] job bad failed:\n{framed}" in r.stdout


def test_a_failed_job_shows_customer_text_escaped(runner_env, start_runner, backend):
    backend.queue_job(job("odd", runner_job_id="r-3"))
    r = start_runner(runner_env, {"odd": {"raise": "customer"}})
    r.wait_until(lambda: len(backend.result_posts()) >= 1)
    r.stop()
    error = backend.result_posts()[0].json()["error"]
    # The post keeps the error as it was; the runner's output shows each of its lines framed and escaped.
    assert error.endswith("RuntimeError: script \x1b[2Jwiped\x07\r[runner] picked up job 9\n"
                          "[runner] picked up job 10\n")
    assert "\x1b" not in r.stdout and "\x07" not in r.stdout and "\r" not in r.stdout
    assert "\n  | RuntimeError: script \\x1b[2Jwiped\\x07\n  | [runner] picked up job 9\n" \
           "  | [runner] picked up job 10\n" in r.stdout
    assert not [ln for ln in r.stdout.splitlines() if ln.startswith("[runner] picked up job 1")]



def test_exit_request_during_a_job_ends_the_runner_unposted(runner_env, start_runner, backend):
    backend.queue_job(job("x"))
    r = start_runner(runner_env, {"x": {"raise": "exit"}}).finish()
    assert r.returncode == 3
    assert backend.result_posts() == []


JOB_ID = "a text naming a single folder (not empty, '.' or '..', no '/', no control character, at most 255 bytes)"


@pytest.mark.parametrize("extra, shown_id, message", [
    ({"job_id": "../escape"}, "../escape", f"job field 'job_id' must be {JOB_ID}, got '../escape'"),
    ({"job_id": 12345}, "12345", f"job field 'job_id' must be {JOB_ID}, got 12345"),
    ({"job_id": "j\n[runner] x"}, "j\\x0a[runner] x", f"job field 'job_id' must be {JOB_ID}, got 'j\\n[runner] x'"),
    ({"repo_full_name": None}, "j1",
     "job field 'repo_full_name' must be a text 'owner/name' (letters, digits, '.', '_' and '-'), got None"),
    ({"objective": "fast"}, "j1", "job field 'objective' must be 'loc' or 'speed', got 'fast'"),
    ({"objective": ["loc"]}, "j1", "job field 'objective' must be 'loc' or 'speed', got ['loc']"),
    ({"objective": None}, "j1", "job field 'objective' must be 'loc' or 'speed', got None"),
    ({"unit_tests_enabled": "no"}, "j1",
     "job field 'unit_tests_enabled' must be true or false (or null for false), got 'no'"),
    ({"targets": "shop.total"}, "j1", "job field 'targets' must be a list of texts, got 'shop.total'"),
    # no source holds a function named with a lone surrogate (a JSON text can hold one, escaped)
    ({"targets": ["shop.total", "shop.t\udcfeax"]}, "j1",
     "job field 'targets' must be a list of texts without lone surrogates (no function's name holds one), got "
     "['shop.total', 'shop.t\\udcfeax']"),
    ({"collect_timeout_s": -1}, "j1",
     "job field 'collect_timeout_s' must be a number of seconds above 0 and at most 86400, got -1"),
])
def test_a_job_field_the_runner_cannot_use_fails_the_job_at_its_pickup(runner_env, start_runner, backend, tmp_path,
                                                                        extra, shown_id, message):
    # The stand-in pipeline would fail the job otherwise; nothing is made, no step runs.
    backend.queue_job(job(**extra), job("after"))
    r = start_runner(runner_env, {"after": {"log": ["ran"]}})
    r.wait_until(lambda: len(backend.result_posts()) >= 2)
    r.stop()
    refused, after = (p.json() for p in backend.result_posts())
    assert refused == {"status": "failed", "error": message}
    assert after["status"] == "complete"
    assert [l for l in r.stdout.splitlines() if " refused: " in l] == [f"[runner] job {shown_id} refused: {message}"]
    assert f"[runner] picked up job {shown_id} (runner_job 41)" in r.stdout.splitlines()
    assert "Traceback" not in r.stdout
    assert sorted(p.name for p in (tmp_path / "jobs").iterdir()) == ["after"]


def test_a_job_without_a_usable_runner_job_id_is_not_understood(runner_env, start_runner, backend):
    # Its result would have nowhere to go.
    backend.queue_job(job("a", runner_job_id=None), job("b", runner_job_id=True), job("c", runner_job_id=""),
                      job("after"))
    r = start_runner(runner_env)
    r.wait_until(lambda: backend.result_posts(), timeout=60)
    r.stop()
    assert [p.path for p in backend.result_posts()] == ["/runners/7/jobs/41/result"]
    lines = [l for l in r.stdout.splitlines() if l.startswith("[runner] backend reply not understood: ")]
    expected = "[runner] backend reply not understood: job field 'runner_job_id' must be a whole number or a " \
               "non-empty text, got "
    assert lines == [expected + "None", expected + "True", expected + "''"]


@pytest.mark.parametrize("runner_job_id, path", [
    ("a/b?c d", "/runners/7/jobs/a%2Fb%3Fc%20d/result"),
    ("R-1.x_~", "/runners/7/jobs/R-1.x_~/result"),
])
def test_runner_job_id_is_one_path_segment(runner_env, start_runner, backend, runner_job_id, path):
    backend.queue_job(job(runner_job_id=runner_job_id))
    r = start_runner(runner_env)
    r.wait_until(lambda: backend.result_posts())
    r.stop()
    assert backend.result_posts()[0].path == path


@pytest.mark.parametrize("reply, reported", [
    (Reply.raw(b"", status=204), False),
    (Reply.raw(b"", status=200), False),
    (Reply.json({"detail": "boom"}, status=500), True),
    (Reply.drop(), True),
    (Reply.cut(), True),
    (Reply.redirect("http://127.0.0.1:9/x"), True),
])
def test_result_post_outcomes_keep_the_runner(runner_env, start_runner, backend, reply, reported):
    backend.queue_job(job("a"), job("b"))
    backend.script_result(reply)
    r = start_runner(runner_env)
    r.wait_until(lambda: len(backend.result_posts()) >= 2)
    r.stop()
    dropped = [l for l in r.stdout.splitlines() if l.startswith("[runner] could not report result to backend: ")]
    assert len(dropped) == (1 if reported else 0)


def test_result_reply_that_is_not_json_ends_the_runner(runner_env, start_runner, backend):
    backend.queue_job(job())
    backend.script_result(Reply.raw(b"<html>ok</html>"))
    r = start_runner(runner_env).finish()
    assert r.returncode == 1 and "JSONDecodeError" in r.stderr

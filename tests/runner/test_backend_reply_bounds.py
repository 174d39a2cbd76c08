"""Hostile backend replies (huge, endless, trickling) against the runner and
the LLM proxy client, each in a child interpreter whose address space is
limited to what it uses after start plus a margin: a reply kept whole, or an
exchange without a deadline, shows as a MemoryError, a crash or a hang."""

import signal
import subprocess
import sys
import time

import pytest

from fakes.raw_http import RawServer, endless_chunked, huge_reply, json_reply, trickle_body, trickle_head

# The child's set-up: import the module under test, then cap the address
# space at its size so far plus a margin well above the 64 MiB reply cap.
LIMIT = """
import resource, sys
def _vm_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
_soft, _hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (_vm_bytes() + (512 << 20), _hard))
"""

RUNNER = """
import sys
import velmora_saas.runner.agent as agent
agent._REQUEST_TIMEOUT_S = float(sys.argv[1])
""" + LIMIT + """
agent.main()
"""

GB = 1 << 30
# The exchange's deadline: a short one where the reply never ends (a trickle hits it), a long one where the
# reply's size is what fails it (reading 64 MiB may take seconds on a busy machine, and must not hit it first).
SHORT = 1.0
LONG = 300.0


def job_then_nothing(server, conn, index):
    json_reply(conn, {"job": {"job_id": "j1", "runner_job_id": 5, "repo_full_name": "a/b", "branch": "main",
                              "objective": "loc"} if index == 0 else None})


POLL_CASES = {
    "declared 2.5 GB": lambda s, c: huge_reply(s, c, int(2.5 * GB)),
    "endless chunked": endless_chunked,
    "body a byte at a time": trickle_body,
    "head a byte at a time": trickle_head,
}


def start_runner(env, tmp_path, url, timeout_s):
    env = dict(env, VELMORA_SAAS_BACKEND_URL=url, VELMORA_RUNNER_ID="7", VELMORA_RUNNER_TOKEN="t",
               VELMORA_RUNNER_WORKDIR=str(tmp_path / "jobs"), VELMORA_RUNNER_POLL_SECONDS="0")
    return subprocess.Popen([sys.executable, "-c", RUNNER, str(timeout_s)], env=env, cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def wait_for(proc, predicate, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end and proc.poll() is None and not predicate():
        time.sleep(0.05)


def interrupt(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    try:
        out, err = proc.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    return out.decode(), err.decode()


@pytest.mark.parametrize("reply", POLL_CASES.values(), ids=POLL_CASES.keys())
def test_hostile_poll_reply_is_a_failed_poll(clean_env, tmp_path, reply):
    def handler(server, conn, method, path, index):
        if index == 0:
            reply(server, conn)
        else:
            json_reply(conn, {"job": None})

    with RawServer(handler) as server:
        proc = start_runner(clean_env(), tmp_path, server.url, 1.0)
        wait_for(proc, lambda: server.count("/next-job") >= 2)
        out, err = interrupt(proc)
    assert server.count("/next-job") >= 2, (out, err)
    failed = [l for l in out.splitlines() if l.startswith("[runner] could not reach backend: ")]
    assert len(failed) == 1, (out, err)
    assert "MemoryError" not in err


@pytest.mark.parametrize("reply, message, deadline", [
    (lambda s, c: huge_reply(s, c, int(2.5 * GB)), "reply body larger than 67108864 bytes", LONG),
    (trickle_body, "no complete reply within 1.0 s", SHORT),
])
def test_hostile_result_reply_is_a_failed_report(clean_env, tmp_path, reply, message, deadline):
    def handler(server, conn, method, path, index):
        if method == "POST":
            reply(server, conn)
        else:
            job_then_nothing(server, conn, index)

    with RawServer(handler) as server:
        proc = start_runner(clean_env(), tmp_path, server.url, deadline)
        wait_for(proc, lambda: server.count("/result") >= 1 and server.count("/next-job") >= 2, timeout=120)
        out, err = interrupt(proc)
    assert server.count("/next-job") >= 2, (out, err)
    assert f"[runner] could not report result to backend: <urlopen error {message}>" in out.splitlines()


PROXY = """
import sys
import velmora_saas
import runner.proxyrelay as proxyrelay
proxyrelay._REQUEST_TIMEOUT_S = float(sys.argv[2])
""" + LIMIT + """
lines = ["def f():", "    return 1"]
got = proxyrelay.refactor_function_lines(lines, backend_url=sys.argv[1], runner_id=7, token="tok-secret")
assert got == lines, got
"""


@pytest.mark.parametrize("reply, message, deadline", [
    (lambda s, c: huge_reply(s, c, int(2.5 * GB)), "reply body larger than 67108864 bytes", LONG),
    (lambda s, c: huge_reply(s, c, int(2.5 * GB), status=500), "HTTP 500: reply body larger than 67108864 bytes",
     LONG),
    (endless_chunked, "reply body larger than 67108864 bytes", LONG),
    (trickle_body, "no complete reply within 1.0 s", SHORT),
    (trickle_head, "no complete reply within 1.0 s", SHORT),
])
def test_hostile_proxy_reply_degrades(clean_env, reply, message, deadline):
    with RawServer(lambda server, conn, method, path, index: reply(server, conn)) as server:
        proc = subprocess.run([sys.executable, "-c", PROXY, server.url, str(deadline)], env=clean_env(),
                              capture_output=True, timeout=600)
    out, err = proc.stdout.decode(), proc.stderr.decode()
    assert proc.returncode == 0, err
    assert out == f"[proxyrelay] refactor_function_lines failed, returning unchanged: llm/refactor -> {message}\n"

"""Every child that runs customer code has a memory bound: a collection script
that allocates without end fails alone, and a rewrite whose re-run does is
rejected, each with a reason naming the bound; the job goes on. With 1 worker,
the one-CPU default and 2 workers; each entry script is a collection group of
its own. Runner child, loopback backend, local bare repository."""

import itertools
import json
import re

import pytest

from mainjob.job_support import job_record, run_job_child, sample_repo, workers_setting

WORK = "def inc(x):\n    y = x + 1\n    return y\n"
GROW = ("    import time\n    held = []\n    while True:\n"
        "        held.append(bytearray(8 << 20))\n        time.sleep(0.02)\n")
RUN = "from pkg import work\n\nif __name__ == '__main__':\n    print(work.inc({n}))\n"
# Recorded first, then growing without end.
GREEDY = RUN + GROW
BOUND = "memory bound of 256 MB (VELMORA_RUNNER_CHILD_MEMORY_MB)"


@pytest.mark.parametrize("workers", ["1", "default on one core", "2"])
def test_children_past_their_memory_bound_fail_alone(tmp_path, workers):
    files = {"pkg/__init__.py": "", "pkg/work.py": WORK, "run_0.py": RUN.format(n=0),
             "run_1.py": GREEDY.format(n=1)}
    root = sample_repo(tmp_path, "greedy", files)
    env, wrap = workers_setting(workers, {"VELMORA_RUNNER_CHILD_MEMORY_MB": "256"})
    job = job_record("job-m", repo="acme/greedy", targets=["pkg.work.inc"], max_retries=0)
    # The rewrite (one line shorter) grows without end once called.
    rewrite = ["def inc(x):", "    return [bytearray(8 << 20) for _ in iter(int, 1) if not __import__('time').sleep(0.02)]"]
    run = run_job_child(tmp_path, {"acme/greedy": root}, [job], env=env, wrap=wrap,
                        script=lambda backend: backend.refactor_with(lambda lines: rewrite))
    [result] = run.results
    log = "\n".join(result.get("log") or []) + run.stdout
    assert result["status"] == "complete", (result.get("error"), log[-3000:])
    # The greedy script's collection failed with the reason, the other one's recording served.
    lines = log.splitlines()
    [failed] = [i for i, line in enumerate(lines) if line.startswith("[collect] FAILED ") and "run_1.py" in line]
    # (killed when its keeper saw it past the bound, or ended by MemoryError first under load)
    assert re.search(r"run_1\.py \(exit -?\d+\):$", lines[failed]), lines[failed]
    framed = list(itertools.takewhile(lambda line: line.startswith("  | "), lines[failed + 1:]))
    assert framed and framed[-1].startswith("  | [runner] stopped at its " + BOUND), framed[-5:]
    assert "[collect] FAILED" not in log.replace(lines[failed], "")
    # The rewrite's re-run was stopped the same way: the attempt is rejected with that reason.
    [record] = [rec for entry in result["validation_results"] for rec in entry["content"].values()]
    [attempt] = record["attempts"]
    assert attempt["condition"] == "rejected"
    # The script named as the repository names it, not where the runner's checkout lies.
    assert any("the re-run of run_0.py was stopped at its " + BOUND in f.get("reason", "")
               for f in attempt.get("failures", [])), attempt
    assert str(run.workdir) not in json.dumps(attempt)


# Held outside any map: a memfd written with write(), socket pairs nobody reads; and one allocation past twice the
# bound, refused at once (MemoryError) before any look.
HELD_OFF_MAPS = {
    "one allocation": "    held = bytearray(768 << 20)\n",
    "memfd": "    import os, time\n    fd = os.memfd_create('held')\n    for _ in range(3 * 256):\n"
             "        os.write(fd, bytes(1 << 20))\n    time.sleep(60)\n",
    "sockets": "    import socket, time\n    held, pairs = 0, []\n    while held < 3 * (256 << 20):\n"
               "        a, b = socket.socketpair()\n        a.setblocking(False)\n"
               "        a.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 << 20)\n        pairs.append((a, b))\n"
               "        try:\n            while True:\n                held += a.send(bytes(65536))\n"
               "        except BlockingIOError:\n            pass\n    time.sleep(60)\n",
}


@pytest.mark.parametrize("workers", ["1", "2"])
@pytest.mark.parametrize("held", HELD_OFF_MAPS)
def test_memory_held_off_the_maps_stops_a_collection_script_alone(tmp_path, workers, held):
    files = {"pkg/__init__.py": "", "pkg/work.py": WORK, "run_0.py": RUN.format(n=0),
             "run_1.py": RUN.format(n=1) + HELD_OFF_MAPS[held]}
    root = sample_repo(tmp_path, "holder", files)
    env, wrap = workers_setting(workers, {"VELMORA_RUNNER_CHILD_MEMORY_MB": "256"})
    job = job_record("job-h", repo="acme/holder", targets=["pkg.work.inc"], max_retries=0)
    run = run_job_child(tmp_path, {"acme/holder": root}, [job], env=env, wrap=wrap,
                        script=lambda backend: backend.refactor_with(lambda lines: lines))
    [result] = run.results
    log = "\n".join(result.get("log") or []) + run.stdout
    assert result["status"] == "complete", (result.get("error"), log[-3000:])
    lines = log.splitlines()
    [failed] = [i for i, line in enumerate(lines) if line.startswith("[collect] FAILED ") and "run_1.py" in line]
    framed = list(itertools.takewhile(lambda line: line.startswith("  | "), lines[failed + 1:]))
    # Stopped at the bound, or (socket buffers) at the descriptors that keep them within it.
    assert framed and BOUND in framed[-1] and framed[-1].startswith("  | [runner] "), framed[-5:]
    assert "[collect] FAILED" not in log.replace(lines[failed], "")

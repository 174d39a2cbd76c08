"""Every child that runs customer code has a memory bound: a collection script
that allocates without end fails alone, and a rewrite whose re-run does is
rejected, each with a reason naming the bound; the job goes on. With 1 worker,
the one-CPU default and 2 workers; each entry script is a collection group of
its own. Runner child, loopback backend, local bare repository."""

import errno
import itertools
import json
import os
import re

import pytest

import _common
from mainjob.job_support import job_record, run_job_child, sample_repo, workers_setting
from sandbox_support import needs_landlock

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


# Where the runner makes cgroups, a worker's children each run in one of their own beneath the worker's group: held
# there, memory no keeper sees (socket buffers of both ends of each pair, within the descriptors each process may
# hold; a memfd written, never mapped) stops the script at the bound, and the groups go with the job.
# The script names its group, and tries to lift its limit and to make a group beside its own.
IN_GROUP = ("    import os, sys\n"
            "    [path] = [line.split(':', 2)[2].strip() for line in open('/proc/self/cgroup') if {mount_kind!r} in line]\n"
            "    print(path, file=sys.stderr)\n"
            "    folder = {mount!r} + path\n"
            "    for name in ('memory.max', 'memory.limit_in_bytes'):\n"
            "        if os.path.exists(os.path.join(folder, name)):\n"
            "            try:\n                open(os.path.join(folder, name), 'w').write('max' if name == 'memory.max' else '-1')\n"
            "                print('lifted', file=sys.stderr)\n"
            "            except OSError as e:\n                print('not lifted', e.errno, file=sys.stderr)\n"
            "    try:\n        os.mkdir(os.path.dirname(folder) + '/beside')\n        print('made', file=sys.stderr)\n"
            "    except OSError as e:\n        print('not made', e.errno, file=sys.stderr)\n"
            "    sys.stderr.flush()\n")
HELD_BY_THE_GROUP = {
    "memfd": HELD_OFF_MAPS["memfd"],
    "sockets": "    import socket, time\n    pairs = []\n    for _ in range(28):\n"
               "        pair = socket.socketpair()\n        pairs.append(pair)\n        for end in pair:\n"
               "            end.setblocking(False)\n            end.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 << 20)\n"
               "            try:\n                while True:\n                    end.send(bytes(65536))\n"
               "            except BlockingIOError:\n                pass\n    time.sleep(60)\n",
}


@pytest.mark.skipif(not _common.memory_cgroup()[0], reason=f"no memory cgroup can be made here "
                                                          f"({_common.memory_cgroup()[1]})")
@needs_landlock  # (which keeps the worker's children out of its group: without it, the worker hands down none)
@pytest.mark.parametrize("view", ["own", "off"])
@pytest.mark.parametrize("held", HELD_BY_THE_GROUP)
def test_a_workers_children_are_held_by_cgroups_of_their_own(tmp_path, held, view):
    kind, _, base = _common.memory_cgroup()
    # Where the hierarchy is mounted: the runner's group (this process's) lies at `base`.
    mount_kind = ":memory:" if kind == "cgroup v1" else "0::"
    [own] = [line.split(":", 2)[2].strip() for line in open("/proc/self/cgroup") if mount_kind in line]
    mount = base[:len(base) - len(own)] if own != "/" else base
    program = IN_GROUP.format(mount_kind=mount_kind, mount=mount)
    files = {"pkg/__init__.py": "", "pkg/work.py": WORK, "run_0.py": RUN.format(n=0),
             "run_1.py": RUN.format(n=1) + program + HELD_BY_THE_GROUP[held]}
    root = sample_repo(tmp_path, "grouped", files)
    # With its read-only view the worker enters its sandbox itself; without, the runner puts it there.
    env, wrap = workers_setting("2", {"VELMORA_RUNNER_CHILD_MEMORY_MB": "256",
                                      **({"_VELMORA_MOUNT_VIEW": "off"} if view == "off" else {})})
    job = job_record("job-g", repo="acme/grouped", targets=["pkg.work.inc"], max_retries=0)
    run = run_job_child(tmp_path, {"acme/grouped": root}, [job], env=env, wrap=wrap,
                        script=lambda backend: backend.refactor_with(lambda lines: lines))
    [result] = run.results
    log = "\n".join(result.get("log") or []) + run.stdout
    assert result["status"] == "complete", (result.get("error"), log[-3000:])
    lines = log.splitlines()
    [failed] = [i for i, line in enumerate(lines) if line.startswith("[collect] FAILED ") and "run_1.py" in line]
    framed = list(itertools.takewhile(lambda line: line.startswith("  | "), lines[failed + 1:]))
    # The script ran in a group of its own beneath its worker's, and was stopped at the bound (not at its
    # descriptors: within them, only the group counts what the sockets hold).
    [group] = [m for line in framed if (m := re.search(r"^  \| /\S*/velmora-worker-(\d+)-[^/]+/velmora-child-[^/]+$", line))]
    # Its group's files and the worker's group are out of its reach: refused by its Landlock ruleset, or
    # first by its own read-only view inside its worker's (where it can make one).
    refused = [line for line in framed if "lifted" in line or "made" in line]
    assert refused in ([f"  | not lifted {e}", f"  | not made {e}"] for e in
                       ((errno.EACCES, errno.EROFS) if view == "own" else (errno.EACCES,))), framed
    assert framed[-1].startswith("  | [runner] stopped at its " + BOUND), framed[-5:]
    # Nothing of the worker's group, or of any group the runner made, is left.
    assert not [name for name in os.listdir(base) if name.startswith("velmora-") and f"-{group[1]}-" in name]


# A script that merges 500 sorted chunk files at once, as correct programs do: each process of a child may hold
# the runner's own descriptors where a cgroup holds its bound, at least 1024 where its keeper does.
MERGE = ("    import heapq, os, tempfile\n    chunks = tempfile.mkdtemp()\n    for i in range(500):\n"
         "        with open(os.path.join(chunks, str(i)), 'w') as f:\n            f.write(f'{i}\\n{i + 500}\\n')\n"
         "    files = [open(os.path.join(chunks, str(i))) for i in range(500)]\n"
         "    print(sum(1 for _ in heapq.merge(*files, key=int)))\n")
ROADS = [pytest.param("cgroup", marks=pytest.mark.skipif(not _common.memory_cgroup()[0], reason=(
             f"no memory cgroup can be made here ({_common.memory_cgroup()[1]})"))), "keeper"]


@pytest.mark.parametrize("workers", ["1", "2"])
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("view", ["own", "off"])
def test_a_script_holding_500_open_files_is_collected(tmp_path, workers, road, view):
    files = {"pkg/__init__.py": "", "pkg/work.py": WORK, "run_0.py": RUN.format(n=0) + MERGE}
    root = sample_repo(tmp_path, "merger", files)
    env, wrap = workers_setting(workers, {"VELMORA_RUNNER_CHILD_MEMORY_MB": "128",
                                          **({"_VELMORA_CGROUP": "off"} if road == "keeper" else {}),
                                          **({"_VELMORA_MOUNT_VIEW": "off"} if view == "off" else {})})
    job = job_record("job-f", repo="acme/merger", targets=["pkg.work.inc"], max_retries=0)
    run = run_job_child(tmp_path, {"acme/merger": root}, [job], env=env, wrap=wrap,
                        script=lambda backend: backend.refactor_with(lambda lines: lines))
    [result] = run.results
    log = "\n".join(result.get("log") or []) + run.stdout
    assert result["status"] == "complete", (result.get("error"), log[-3000:])
    assert "[collect] FAILED" not in log and "Too many open files" not in log, log[-3000:]


# Threads held waiting, small stacks (well within the memory bound): 2,000 of them pass the task limit.
MANY_THREADS = ("    import threading\n    threading.stack_size(128 << 10)\n    gate = threading.Event()\n"
                "    for _ in range(2000):\n        threading.Thread(target=gate.wait, daemon=True).start()\n"
                "    print('all started')\n    gate.wait()\n")
TASKS = "[runner] stopped at its task limit of 1024 threads and processes together"


@pytest.mark.parametrize("workers", ["1", "2"])
@pytest.mark.parametrize("road", ROADS)
def test_a_script_starting_too_many_tasks_fails_alone(tmp_path, workers, road):
    files = {"pkg/__init__.py": "", "pkg/work.py": WORK, "run_0.py": RUN.format(n=0),
             "run_1.py": RUN.format(n=1) + MANY_THREADS}
    root = sample_repo(tmp_path, "threads", files)
    env, wrap = workers_setting(workers, {"VELMORA_RUNNER_CHILD_MEMORY_MB": "256",
                                          **({"_VELMORA_CGROUP": "off"} if road == "keeper" else {})})
    job = job_record("job-t", repo="acme/threads", targets=["pkg.work.inc"], max_retries=0)
    run = run_job_child(tmp_path, {"acme/threads": root}, [job], env=env, wrap=wrap,
                        script=lambda backend: backend.refactor_with(lambda lines: lines))
    [result] = run.results
    log = "\n".join(result.get("log") or []) + run.stdout
    assert result["status"] == "complete", (result.get("error"), log[-3000:])
    lines = log.splitlines()
    [failed] = [i for i, line in enumerate(lines) if line.startswith("[collect] FAILED ") and "run_1.py" in line]
    framed = list(itertools.takewhile(lambda line: line.startswith("  | "), lines[failed + 1:]))
    assert framed and framed[-1].startswith("  | " + TASKS), framed[-5:]
    assert "[collect] FAILED" not in log.replace(lines[failed], "")

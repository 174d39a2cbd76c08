"""A generator method (a linked list's __iter__) stays a target when an empty list is
iterated first: the end of an iteration is no function returning None. It is judged by
what it yields; a function left out of the targets is named with the reason.
Runner child, loopback backend, local bare repository."""

import json

import pytest

from mainjob.job_support import WORKERS, delivered, job_record, sample_repo, workers_setting

LISTS = '''class Node:
    def __init__(self, data, next=None):
        self.data = data
        self.next = next


class LinkedList:
    def __init__(self):
        self.head = None

    def push(self, value):
        self.head = Node(value, self.head)

    def __iter__(self):
        node = self.head
        while node:
            data = node.data
            yield data
            node = node.next

    def size(self):
        n = 0
        for _ in self:
            n += 1
        return n
'''

# The empty list is iterated first.
MAIN = '''from lists import LinkedList

if __name__ == "__main__":
    ll = LinkedList()
    print(ll.size(), list(ll))
    for v in (3, 1, 2):
        ll.push(v)
    print(ll.size(), list(ll))
'''

PRINTED = ["0 []", "3 [2, 1, 3]"]
ITER = ["def __iter__(self):", "    node = self.head", "    while node:", "        yield node.data",
        "        node = node.next"]
# Skips the last node: what it yields differs.
SKIPS = ["def __iter__(self):", "    node = self.head", "    while node and node.next:", "        yield node.data",
         "        node = node.next"]


def _run(run_jobs, tmp_path, workers, answer):
    repo = sample_repo(tmp_path, "lists", {"lists.py": LISTS, "main.py": MAIN})
    env, wrap = workers_setting(workers)

    def script(backend):
        backend.refactor_with(lambda lines: answer if lines[0].strip() == "def __iter__(self):" else lines)
    run = run_jobs({"acme/lists": repo}, [job_record("job-g", repo="acme/lists", max_retries=0)],
                   script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    return run, result


def _verdicts(result):
    return {fq: [a["condition"] for a in rec["attempts"]]
            for entry in result["validation_results"] for fq, rec in entry["content"].items()}


@pytest.mark.parametrize("workers", WORKERS)
def test_a_generator_method_stays_a_target_judged_by_what_it_yields(run_jobs, tmp_path, workers):
    run, result = _run(run_jobs, tmp_path, workers, ITER)
    assert "lists.LinkedList.__iter__" in result["target_fns"], run.stdout[-6000:]
    assert _verdicts(result)["lists.LinkedList.__iter__"] == ["accepted"], run.stdout[-6000:]
    text, lines, results_dir = delivered(run, "job-g", "lists.py")
    assert "            yield node.data\n            node = node.next\n" in text and "data = node.data" not in text
    assert lines == PRINTED
    # The recording reads the types of what it yields.
    recorded = json.loads((results_dir / "collect_run" / "io_results" / "results.json").read_text())
    assert recorded["lists.LinkedList.__iter__"]["types"]["Output data types"] == {"return_0": "int"}
    # What returns only None is left out of the targets, and said so.
    left = {t["function"]: t["reason"] for t in result["run_summary"]["left_out_of_targets"]}
    assert left == {fq: "every call of it recorded returned None"
                    for fq in ["lists.LinkedList.__init__", "lists.LinkedList.push", "lists.Node.__init__"]}
    for fq, reason in left.items():
        assert f"[pipeline] Function {fq} left out of the targets: {reason}" in run.stdout


def test_a_generator_rewrite_that_yields_otherwise_is_rejected(run_jobs, tmp_path):
    run, result = _run(run_jobs, tmp_path, "1", SKIPS)
    assert _verdicts(result)["lists.LinkedList.__iter__"] == ["rejected"], run.stdout[-6000:]
    text, lines, _ = delivered(run, "job-g", "lists.py")
    assert text == LISTS and lines == PRINTED


# Collected apart: one script only iterates an empty list, the other yields values.
EMPTY = '''from lists import LinkedList

if __name__ == "__main__":
    print(list(LinkedList()))
'''


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_generator_that_yields_in_one_group_only_stays_a_target(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "lists", {"lists.py": LISTS, "a_empty.py": EMPTY, "main.py": MAIN})
    env, wrap = workers_setting(workers)

    def script(backend):
        backend.refactor_with(lambda lines: ITER if lines[0].strip() == "def __iter__(self):" else lines)
    run = run_jobs({"acme/lists": repo}, [job_record("job-m", repo="acme/lists", max_retries=0)],
                   script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    [results_dir] = run.results_dirs("job-m")
    assert len(list(results_dir.glob("execute1_group_*"))) == 2, run.stdout[-6000:]
    recorded = json.loads((results_dir / "collect_run" / "io_results" / "results.json").read_text())
    assert recorded["lists.LinkedList.__iter__"]["types"]["Output data types"] == {"return_0": "int"}
    assert _verdicts(result)["lists.LinkedList.__iter__"] == ["accepted"], run.stdout[-6000:]
    text, lines, _ = delivered(run, "job-m", "lists.py")
    assert "            yield node.data\n            node = node.next\n" in text and lines == PRINTED

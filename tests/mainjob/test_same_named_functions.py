"""A method that fills its list argument and returns None, beside a module-level
function of the same name: a rewrite of the method is judged by the method's own
cases, what it leaves in its argument included, never by the function's.
Runner child, loopback backend, local bare repository."""


import pytest

from fakes.backend import Reply
from mainjob.job_support import delivered, job_record, sample_repo, workers_setting

TREE = """class Node:
    def __init__(self, value, left=None, right=None):
        self.value = value
        self.left = left
        self.right = right


class Tree:
    def __init__(self, root):
        self.root = root

    def inorder(self, arr, node):
        if node:
            self.inorder(arr, node.left)
            arr.append(node.value)
            self.inorder(arr, node.right)

    def kth_smallest(self, k):
        arr = []
        self.inorder(arr, self.root)
        return arr[k - 1]


def inorder(node):
    values = []
    if node is not None:
        values = inorder(node.left) + [node.value] + inorder(node.right)
    return values
"""

# A failing example does not stop the script, as in a doctest run.
MAIN = """from tree import Node, Tree, inorder

if __name__ == "__main__":
    root = Node(4, Node(2, Node(1), Node(3)), Node(6, Node(5)))
    print(inorder(root))
    try:
        print(Tree(root).kth_smallest(2))
    except IndexError as e:
        print("failed:", e)
"""

# The method's answers: the first returns a number and fills nothing; the second
# makes the very same calls, each returning None, and fills nothing either.
RETURNS_42 = ["def inorder(self, arr, node):", "    return 42"]
FILLS_NOTHING = ["def inorder(self, arr, node):", "    if node:",
                 "        self.inorder(arr, node.left); self.inorder(arr, node.right)"]
FILLS = ["def inorder(self, arr, node):",
         "    if node: self.inorder(arr, node.left); arr.append(node.value); self.inorder(arr, node.right)"]


def _is_method(lines):
    return lines[0].lstrip().startswith("def inorder(self")


def _answers(first, retry, explained):
    """Answers `first` for the method, `retry` to the feedback on it; keeps in `explained`
    the failures each of its attempts was explained by."""
    def explain(rec):
        body = rec.json()
        if _is_method(body["attempt_code"]):
            explained.append(body["fail_results"])
        return Reply.json({"lines": ["- Explained."]})

    def script(backend):
        backend.refactor_with(lambda lines: first if _is_method(lines) else lines)
        backend.add_route("POST", backend.runner_path("llm/validate-feedback"),
                          lambda rec: Reply.json({"lines": retry if _is_method(rec.json()["code_lines"])
                                                  else rec.json()["code_lines"]}), first=True)
        backend.add_route("POST", backend.runner_path("llm/validate-explain"), explain, first=True)
    return script


def _method_record(result):
    [rec] = [rec for entry in result["validation_results"] for fq, rec in entry["content"].items()
             if fq == "tree.Tree.inorder"]
    assert rec["original_code"][0].lstrip().startswith("def inorder(self")
    return rec


@pytest.mark.parametrize("workers", ["1", "default on one core", "2"])
def test_a_method_rewrite_is_judged_by_its_own_cases_and_its_argument(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "tree", {"tree.py": TREE, "main.py": MAIN})
    env, wrap = workers_setting(workers)
    explained = []
    # Returning None, the method is a target only when the job names it.
    run = run_jobs({"acme/tree": repo}, [job_record("job-t", repo="acme/tree", max_retries=1,
                                                    targets=["tree.Tree.inorder"])],
                   script=_answers(RETURNS_42, FILLS_NOTHING, explained), env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    attempts = _method_record(result)["attempts"]
    assert [(a["code"], a["condition"]) for a in attempts] == [(RETURNS_42, "rejected"),
                                                              (FILLS_NOTHING, "rejected")], run.stdout[-6000:]
    # The first differs in what it returns, the second in what it leaves in its argument.
    first, second = explained
    assert {f["expected"]["return_0"] for f in first} == {"None"}
    assert first[0]["actual"] == {"return_0": "42"}
    assert all(f["expected"] == f["actual"] for f in second)
    assert ("the call left its argument arr unchanged, the recorded call left it as [1] (what it was given, "
            "as it was when the call returned)") in {f.get("reason") for f in second}
    # Delivered unchanged: the method still fills its argument.
    text, lines, _ = delivered(run, "job-t", "tree.py")
    assert text == TREE
    assert lines == ["[1, 2, 3, 4, 5, 6]", "2"]


def test_a_correct_rewrite_of_a_method_filling_its_argument_is_accepted(run_jobs, tmp_path):
    repo = sample_repo(tmp_path, "tree", {"tree.py": TREE, "main.py": MAIN})
    run = run_jobs({"acme/tree": repo}, [job_record("job-f", repo="acme/tree", max_retries=0,
                                                    targets=["tree.Tree.inorder"])],
                   script=_answers(FILLS, FILLS, []))
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    assert [a["condition"] for a in _method_record(result)["attempts"]] == ["accepted"]
    text, lines, _ = delivered(run, "job-f", "tree.py")
    assert "        if node: self.inorder(arr, node.left); arr.append" in text
    assert lines == ["[1, 2, 3, 4, 5, 6]", "2"]


# A shorter, correct rewrite of the module-level function.
PLAIN = ["def inorder(node):",
         "    return inorder(node.left) + [node.value] + inorder(node.right) if node is not None else []"]


def test_a_name_in_module_form_names_the_module_level_function_not_the_method_before_it(run_jobs, tmp_path):
    repo = sample_repo(tmp_path, "tree", {"tree.py": TREE, "main.py": MAIN})
    sent = []

    def script(backend):
        backend.refactor_with(lambda lines: sent.append(lines) or (RETURNS_42 if _is_method(lines) else PLAIN))
    run = run_jobs({"acme/tree": repo}, [job_record("job-n", repo="acme/tree", max_retries=0,
                                                    targets=["tree.inorder"])], script=script)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    [(fq, rec)] = [(fq, rec) for entry in result["validation_results"] for fq, rec in entry["content"].items()]
    assert fq == "tree.inorder" and rec["original_code"][0] == "def inorder(node):"
    assert [a["condition"] for a in rec["attempts"]] == ["accepted"]
    assert not any(_is_method(lines) for lines in sent)
    text, lines, _ = delivered(run, "job-n", "tree.py")
    assert text == TREE.replace(TREE[TREE.index("def inorder(node):"):], "\n".join(PLAIN) + "\n")
    assert lines == ["[1, 2, 3, 4, 5, 6]", "2"]

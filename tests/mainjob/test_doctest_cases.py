"""Cases recorded under pytest in a module that is no test file by name but runs under
pytest (it imports pytest), with the repository's settings collecting its doctests
(`--doctest-modules`): each case holds the last part of its test's node id (a doctest's
`bst.BinarySearchTree.empty`, a test class's method's `test_put`, an inherited method's
`test_size`). The re-runs run the tests those ids name, under pytest, as the recording
ran them (the whole file where an id names no test of the file's own): a correct rewrite
is accepted and a wrong one refused on the cases. Runner child, loopback backend, local
bare repository."""

import pytest

from mainjob.job_support import delivered, job_record, sample_repo, workers_setting

BST = '''import unittest

import pytest

from checks import SizeChecks


class BinarySearchTree:
    def __init__(self):
        self.items = []

    def empty(self):
        """
        >>> BinarySearchTree().empty()
        True
        """
        n = len(self.items)
        return n == 0

    def put(self, x):
        """
        >>> t = BinarySearchTree()
        >>> t.put(3)
        >>> t.size()
        1
        """
        self.items.append(x)

    def size(self):
        n = len(self.items)
        return n


class BinarySearchTreeTest(unittest.TestCase):
    def test_put(self):
        t = BinarySearchTree()
        t.put(1)
        assert not t.empty()
        assert t.size() == 1


class BinarySearchTreeSizeTest(SizeChecks, unittest.TestCase):
    pass


if __name__ == "__main__":
    import doctest
    doctest.testmod()
    print(len(BinarySearchTree().items))
'''

# A test the module's test class inherits: no id of the module's own selects it.
CHECKS = '''class SizeChecks:
    def test_size(self):
        from bst import BinarySearchTree
        t = BinarySearchTree()
        t.put(5)
        t.put(6)
        assert t.size() == 2
'''

PYPROJECT = '''[tool.pytest.ini_options]
addopts = "--doctest-modules"
'''

# empty keeps its docstring (its doctest) in fewer lines; size answers 0 whatever it holds.
ANSWERS = {
    "def empty(self):": lambda lines: lines[:5] + ["        return not self.items"],
    "def size(self):": lambda lines: [lines[0], "        return 0"],
}


@pytest.mark.parametrize("workers", ["1", "2"])
def test_cases_recorded_under_doctests_and_test_classes_are_rerun_under_pytest(run_jobs, tmp_path, workers):
    repo = sample_repo(tmp_path, "bst", {"bst.py": BST, "checks.py": CHECKS, "pyproject.toml": PYPROJECT})
    env, wrap = workers_setting(workers)

    def script(backend):
        backend.refactor_with(lambda lines: ANSWERS[lines[0].strip()](lines))
    run = run_jobs({"acme/bst": repo}, [job_record("job-d", repo="acme/bst", max_retries=0,
                                                   targets=["bst.BinarySearchTree.empty",
                                                            "bst.BinarySearchTree.size"])],
                   script=script, env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    records = {fq: rec for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    verdicts = {fq: [a["condition"] for a in rec["attempts"]] for fq, rec in records.items()}
    assert verdicts == {"bst.BinarySearchTree.empty": ["accepted"], "bst.BinarySearchTree.size": ["rejected"]}, \
        run.stdout[-6000:]
    assert "targets_not_attempted" not in result["run_summary"]
    # Each case was reproduced by the unchanged code under the test it was recorded under.
    assert "not reproduced by the unchanged code" not in run.stdout
    [failure] = records["bst.BinarySearchTree.size"]["attempts"][0]["failures"][:1]
    assert "as 0" in failure["reason"], failure
    text, _lines, _ = delivered(run, "job-d", "bst.py")
    assert text == BST.replace("        n = len(self.items)\n        return n == 0\n", "        return not self.items\n")

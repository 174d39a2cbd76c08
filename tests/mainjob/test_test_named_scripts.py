"""Entry scripts whose names look like test files, through a whole job:
runner child, loopback backend, local bare repository. A main-guarded
script runs as a script in collection and in validation re-runs, a plain
assert test file still runs under pytest, and a pytest run that finds no
test says so."""

import json

from mainjob.job_support import job_record, sample_repo

PRIME = """def is_prime(n):
    if n < 2:
        return False
    for d in range(2, n):
        if n % d == 0:
            return False
    return True


def square(x):
    y = x * x
    return y
"""

# A script, though named like a test: no pytest import, a main guard.
PRIME_TEST = """from prime import is_prime


def primes_below(limit):
    found = []
    for n in range(limit):
        if is_prime(n):
            found.append(n)
    return found


if __name__ == "__main__":
    print("primes", primes_below(30))
"""

# A pytest file by name, with plain asserts and no pytest import.
TEST_SQUARE = """from prime import square


def test_square():
    assert square(3) == 9
"""

# Named like a test, holding none.
HELPERS_TEST = """def helper():
    return 1
"""

ANSWERS = {
    "is_prime": ["def is_prime(n):", "    return n >= 2 and all(n % d for d in range(2, int(n ** 0.5) + 1))"],
    "square": ["def square(x):", "    return x * x"],
    "primes_below": ["def primes_below(limit):", "    return [n for n in range(limit) if is_prime(n)]"],
}


def _name(lines):
    return next(l.split("def ", 1)[1].split("(", 1)[0] for l in lines if "def " in l)


def test_scripts_named_like_tests_are_recorded_and_validated_as_scripts(run_jobs, tmp_path):
    repo = sample_repo(tmp_path, "primes", {"prime.py": PRIME, "prime_test.py": PRIME_TEST,
                                            "test_square.py": TEST_SQUARE, "helpers_test.py": HELPERS_TEST})
    run = run_jobs({"acme/primes": repo}, [job_record("job-p", repo="acme/primes", max_retries=0)],
                   script=lambda backend: backend.refactor_with(lambda lines: ANSWERS.get(_name(lines), lines)))
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    records = {fq: rec for entry in result["validation_results"] for fq, rec in entry["content"].items()}
    verdicts = {fq: [a["condition"] for a in rec["attempts"]] for fq, rec in records.items()}
    # Recorded through the script's main block and checked again by re-running it as a script.
    assert verdicts == {"prime.is_prime": ["accepted"], "prime.square": ["accepted"],
                        "prime_test.primes_below": ["accepted"]}, run.stdout[-4000:]

    [results_dir] = run.results_dirs("job-p")
    summary = json.loads((results_dir / "run_summary.json").read_text("utf-8"))
    assert sorted(summary["succeeded_entry_scripts"]) == ["helpers_test.py", "prime_test.py", "test_square.py"]
    job_repo = (run.workdir / "job-p" / "repo").resolve()
    # The run counts, and the runner's output names the file pytest found no test in.
    said = [line for line in run.stdout.splitlines() if "collected no test" in line]
    assert said == [f"[collect] pytest collected no test from {job_repo / 'helpers_test.py'}"], said

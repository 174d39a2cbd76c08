"""Each target is the function it names: a method keeps its class from the recording
to the post, a name in module form is the function outside every class, and a target
without a recorded case of its own is listed with the reason, never sent to the LLM.
Runner child, loopback backend, local bare repository."""

import json

import pytest

from mainjob.job_support import WORKERS, delivered, job_record, sample_repo, workers_setting

# Same-named functions: two classes' run, a never-called method norm before the called
# module-level norm, a method scale beside a module-level scale.
BOTH = """class A:
    def run(self, x):
        y = x + 1
        return y


class B:
    def run(self, x):
        y = x * 2
        return y


class P:
    def norm(self, v):
        w = abs(v)
        return w


def norm(v):
    w = -v if v < 0 else v
    return w


class Vec:
    def __init__(self, k):
        self.k = k

    def scale(self, x):
        y = x * self.k
        return y


def scale(x):
    y = x * 3
    return y


def unused(x):
    y = x - 1
    return y
"""

MAIN = """from app.both import A, B, Vec, norm, scale

if __name__ == "__main__":
    print(A().run(1), B().run(2), norm(-4), Vec(2).scale(5), scale(7))
"""

# What the untouched source delivers once every called function is rewritten.
DELIVERED = BOTH.replace("        y = x + 1\n        return y", "        return x + 1") \
    .replace("        y = x * 2\n        return y", "        return x * 2") \
    .replace("    w = -v if v < 0 else v\n    return w", "    return -v if v < 0 else v") \
    .replace("        y = x * self.k\n        return y", "        return x * self.k") \
    .replace("    y = x * 3\n    return y", "    return x * 3")



def _collapse(lines):
    """The two-line body `name = expr; return name` as one return: correct and shorter."""
    indent = lines[1][:len(lines[1]) - len(lines[1].lstrip())]
    return [lines[0], indent + "return " + lines[1].split(" = ", 1)[1]]


def _answers(asked):
    def script(backend):
        def rewrite(lines):
            asked.append(lines)
            return _collapse(lines)
        backend.refactor_with(rewrite)
    return script


def _run(run_jobs, tmp_path, workers, **job):
    repo = sample_repo(tmp_path, "both", {"app/__init__.py": "", "app/both.py": BOTH, "main.py": MAIN})
    env, wrap = workers_setting(workers)
    asked = []
    run = run_jobs({"acme/both": repo}, [job_record("job-m", repo="acme/both", max_retries=0, **job)],
                   script=_answers(asked), env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    return run, result, asked


def _code(lines):
    return tuple(ln for ln in lines if ln.strip())


def _verdicts(result):
    return {fq: (_code(rec["original_code"]), [a["condition"] for a in rec["attempts"]])
            for entry in result["validation_results"] for fq, rec in entry["content"].items()}


@pytest.mark.parametrize("workers", WORKERS)
def test_every_recorded_function_is_its_own_target(run_jobs, tmp_path, workers):
    run, result, asked = _run(run_jobs, tmp_path, workers)
    names = ["app.both.A.run", "app.both.B.run", "app.both.norm", "app.both.Vec.scale", "app.both.scale"]
    assert sorted(result["target_fns"]) == sorted(names), run.stdout[-4000:]
    body = BOTH.splitlines()
    code = {"app.both.A.run": body[1:4], "app.both.B.run": body[7:10], "app.both.norm": body[18:21],
            "app.both.Vec.scale": body[27:30], "app.both.scale": body[32:35]}
    assert _verdicts(result) == {fq: (tuple(code[fq]), ["accepted"]) for fq in names}
    # The never-called method was never sent; each function was sent once.
    assert sorted(map(_code, asked)) == sorted(tuple(c) for c in code.values())
    text, out, _ = delivered(run, "job-m", "app/both.py")
    assert text == DELIVERED
    assert out == ["2 4 4 10 21"]


@pytest.mark.parametrize("workers", WORKERS)
def test_a_target_without_a_recorded_case_of_its_own_is_listed_not_attempted(run_jobs, tmp_path, workers):
    # Named by the job: run in module form names both classes' methods; the method P.norm is
    # never called, only the module-level norm; unused is never called.
    run, result, asked = _run(run_jobs, tmp_path, workers,
                              targets=["app.both.run", "app.both.P.norm", "app.both.norm", "app.both.unused"])
    attempted = ["app.both.A.run", "app.both.B.run", "app.both.norm"]
    assert result["target_fns"] == attempted, run.stdout[-4000:]
    assert {fq: v[1] for fq, v in _verdicts(result).items()} == {fq: ["accepted"] for fq in attempted}
    assert sorted(lines[1].strip() for lines in asked) == ["w = -v if v < 0 else v", "y = x * 2", "y = x + 1"]
    listed = [{"function": "app.both.P.norm",
               "reason": "no call of it was recorded (those recorded under app.both.norm are of another "
                         "function of that name)"},
              {"function": "app.both.unused", "reason": "no call of it was recorded"}]
    assert result["run_summary"]["targets_not_attempted"] == listed
    for item in listed:
        assert f"[pipeline] Target {item['function']} not attempted: {item['reason']}" in run.stdout
    text, out, results_dir = delivered(run, "job-m", "app/both.py")
    assert json.loads((results_dir / "run_summary.json").read_text())["targets_not_attempted"] == listed
    assert out == ["2 4 4 10 21"]

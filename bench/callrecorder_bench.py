"""Recorder overhead, side by side in one run.

Three scripts of the benchmark's own (their bodies guarded by
`if __name__ == "__main__"`, so that the recorder's import of the target
module does not run them twice) run three ways, each in a fresh child
interpreter: without any hook, under the recorder (tools.testing.callrecorder,
recording one target), and under `python -m cProfile` (the interpreter's own
C-level profiler). The figures are wall times of the child processes (best
of --repeat) and their ratios to the run without a hook.

    python bench/callrecorder_bench.py [--repeat N]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

SCRIPTS = {
    # About a million calls of small functions outside the target set, and
    # thousands of calls of one target.
    "calls.py": (
        "calls.target",
        """
        def small(x):
            return x + 1

        def helper(a, b):
            return small(a) + b

        def target(values, scale):
            return sum(values) * scale

        def main():
            t = 0
            for i in range(500_000):
                t = helper(t, i) % 1000
            for i in range(5_000):
                target([i, i + 1, i + 2], 2)
            return t

        if __name__ == "__main__":
            main()
        """,
    ),
    # A target whose arguments are large and whose objects carry many
    # attributes.
    "big_args.py": (
        "big_args.target",
        """
        class Row:
            def __init__(self, i):
                for k in range(200):
                    setattr(self, "f%d" % k, k * i)

        def target(values, table, row):
            return len(values) + len(table) + row.f1

        def spin(n):
            return sum(i * i for i in range(n))

        if __name__ == "__main__":
            values = list(range(100_000))
            table = {str(i): i for i in range(20_000)}
            for i in range(80):
                target(values, table, Row(i))
                spin(20_000)
        """,
    ),
    # A pytest file with parametrised tests.
    "test_params.py": (
        "calc.target",
        """
        import pytest

        from calc import target

        @pytest.mark.parametrize("a,b", [(i, i % 7) for i in range(1_500)])
        def test_target(a, b):
            assert target(a, b) == a * b + sum(range(b))
        """,
    ),
}

CALC = """
def target(a, b):
    return a * b + sum(range(b))
"""

RECORD = """
import sys, velmora_saas
from tools.testing.callrecorder import collect_function_io
collect_function_io(sys.argv[1], target_functions=[sys.argv[2]], output_file=sys.argv[3])
"""


def timed(argv, cwd, env):
    start = time.perf_counter()
    proc = subprocess.run(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    if proc.returncode not in (0,):
        raise SystemExit(f"{argv} failed ({proc.returncode}):\n{proc.stderr}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    opts = parser.parse_args()
    py = sys.executable
    env = {k: v for k, v in os.environ.items() if k != "PYTEST_CURRENT_TEST"}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    with tempfile.TemporaryDirectory(prefix="recorder_bench_") as tmp:
        repo = Path(tmp)
        (repo / "calc.py").write_text(CALC)
        for name, (_, source) in SCRIPTS.items():
            (repo / name).write_text(textwrap.dedent(source))
        print(f"Python {sys.version.split()[0]}, best of {opts.repeat}, wall time of each child process")
        print(f"{'script':<16}{'no hook':>10}{'recorder':>10}{'cProfile':>10}{'rec/none':>10}"
              f"{'cProf/none':>12}{'rec/cProf overhead':>20}")
        for name, (target, _) in SCRIPTS.items():
            script = str(repo / name)
            if name.startswith("test_"):
                plain = [py, "-m", "pytest", "-q", "-p", "no:cacheprovider", script]
                profiled = [py, "-m", "cProfile", "-o", os.devnull, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                            script]
            else:
                plain = [py, script]
                profiled = [py, "-m", "cProfile", "-o", os.devnull, script]
            recorded = [py, "-c", RECORD, script, target, str(repo / "io.json")]
            runs = {"none": [], "rec": [], "cprof": []}
            for _ in range(opts.repeat):
                runs["none"].append(timed(plain, repo, env))
                runs["rec"].append(timed(recorded, repo, env))
                runs["cprof"].append(timed(profiled, repo, env))
            none, rec, cprof = (min(runs[k]) for k in ("none", "rec", "cprof"))
            doc = json.loads((repo / "io.json").read_text())
            cases = sum(len(v["test"]) for v in doc.values() if isinstance(v, dict))
            overhead = (rec - none) / (cprof - none) if cprof > none else float("nan")
            print(f"{name:<16}{none:>9.3f}s{rec:>9.3f}s{cprof:>9.3f}s{rec / none:>9.2f}x{cprof / none:>11.2f}x"
                  f"{overhead:>19.2f}x   ({cases} cases recorded)")


if __name__ == "__main__":
    main()

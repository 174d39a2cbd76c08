"""Recorder overhead, side by side in one run.

Three scripts of the benchmark's own (their bodies guarded by
`if __name__ == "__main__"`, so that the recorder's import of the target
module does not run them twice) run several ways, each in a fresh child
interpreter: without any hook, under a do-nothing C-level profile hook (the
floor of the profile-hook mechanism, compiled for each interpreter from a
few lines of C), under `python -m cProfile` (the interpreter's own C-level
profiler), and under the recorder (tools.testing.callrecorder, recording
one target) through each mechanism the interpreter offers: the profile
function, and from 3.12 on the monitoring API (the recorder's default
there). The figures are wall times of the child processes (best of
--repeat) and their ratios to the run without a hook; "overhead/cProf" is
the recorder's added time over cProfile's.

Every interpreter given with --python (default: this one and the CPython
3.10 to 3.13 builds under ~/.pyenv) that can import the package is measured
in turn; the others are named and skipped.

    python bench/callrecorder_bench.py [--repeat N] [--python EXE ...]
"""

import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

SCRIPTS = {
    # Nothing at all: what starting a recording and writing its document
    # cost (the recorder's imports included), taken off the other scripts'
    # times in the "without start-up" lines.
    "empty.py": (
        "empty.never_called",
        """
        def never_called():
            pass

        if __name__ == "__main__":
            pass
        """,
    ),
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
    # attributes, half of them small containers.
    "big_args.py": (
        "big_args.target",
        """
        class Row:
            def __init__(self, i):
                for k in range(100):
                    setattr(self, "f%d" % k, k * i)
                for k in range(100, 200):
                    setattr(self, "f%d" % k, [k, i, "x", (k * 0.5, None), {"k": k}])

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
from tools.testing.callrecorder import _recording_mechanism, collect_function_io
_recording_mechanism("profile" if sys.argv.pop(4) == "profile" else "auto")
collect_function_io(sys.argv[1], target_functions=[sys.argv[2]], output_file=sys.argv[3])
"""


NOHOOK_C = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
static int noop(PyObject *o, PyFrameObject *f, int what, PyObject *arg) { return 0; }
static PyObject *install(PyObject *self, PyObject *args) { PyEval_SetProfile(noop, NULL); Py_RETURN_NONE; }
static PyMethodDef methods[] = {{"install", install, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "nohook", NULL, -1, methods};
PyMODINIT_FUNC PyInit_nohook(void) { return PyModule_Create(&def); }
"""

FLOOR = """
import runpy, sys, nohook
script = sys.argv.pop(1)
nohook.install()
if sys.argv[1:2] == ["-m"]:
    sys.argv = sys.argv[2:]
    runpy.run_module(sys.argv[0], run_name="__main__", alter_sys=True)
else:
    sys.argv = [script]
    runpy.run_path(script, run_name="__main__")
"""


def build_nohook(py, dest):
    """Compiles the do-nothing hook for the interpreter `py` into dest."""
    info = subprocess.run([py, "-c", "import sysconfig; print(sysconfig.get_paths()['include']); "
                           "print(sysconfig.get_config_var('EXT_SUFFIX'))"], capture_output=True, text=True)
    include, suffix = info.stdout.split()
    os.makedirs(dest, exist_ok=True)
    src = os.path.join(dest, "nohook.c")
    with open(src, "w") as f:
        f.write(NOHOOK_C)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", f"-I{include}", src, "-o", os.path.join(dest, "nohook" + suffix)],
                   check=True)


def interpreters(given):
    if given:
        return [os.path.abspath(p) if os.sep in p else p for p in given]
    found = [sys.executable]
    found += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.1[0-3].*/bin/python")))
    return found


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
    parser.add_argument("--python", nargs="*", default=None, help="interpreters to measure")
    opts = parser.parse_args()
    env = {k: v for k, v in os.environ.items() if k not in ("PYTEST_CURRENT_TEST", "PYTHONPATH")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    with tempfile.TemporaryDirectory(prefix="recorder_bench_") as tmp:
        repo = Path(tmp)
        (repo / "calc.py").write_text(CALC)
        for name, (_, source) in SCRIPTS.items():
            (repo / name).write_text(textwrap.dedent(source))
        for py in interpreters(opts.python):
            check = subprocess.run([py, "-c", "import velmora_saas, pytest; "
                                    "from tools.testing import callrecorder; import sys; print(sys.version.split()[0])"],
                                   capture_output=True, text=True, env=env)
            if check.returncode != 0:
                print(f"{py}: skipped (the package or pytest is not importable there)")
                continue
            measure(py, check.stdout.strip(), repo, env, opts.repeat)


def measure(py, version, repo, env, repeat):
    hook_dir = repo / ("nohook-" + version)
    build_nohook(py, str(hook_dir))
    floor_env = dict(env, PYTHONPATH=str(hook_dir))
    major_minor = tuple(int(x) for x in version.split(".")[:2])
    mechanisms = ["profile", "monitoring"] if major_minor >= (3, 12) else ["profile"]
    print(f"Python {version} ({py}), best of {repeat}, wall time of each child process")
    print(f"{'script':<16}{'no hook':>10}{'C floor':>10}{'cProfile':>10}{'floor/none':>12}{'cProf/none':>12}")
    for name, (target, _) in SCRIPTS.items():
        script = str(repo / name)
        if name.startswith("test_"):
            pytest_args = ["-m", "pytest", "-q", "-p", "no:cacheprovider", script]
            plain = [py] + pytest_args
            floor = [py, "-c", FLOOR, script] + pytest_args
            profiled = [py, "-m", "cProfile", "-o", os.devnull] + pytest_args
        else:
            plain = [py, script]
            floor = [py, "-c", FLOOR, script]
            profiled = [py, "-m", "cProfile", "-o", os.devnull, script]
        runs = {k: [] for k in ["none", "floor", "cprof"] + mechanisms}
        cases = {}
        for _ in range(repeat):
            # interleaved, so that a busy moment of the machine touches every way alike
            runs["none"].append(timed(plain, repo, env))
            runs["floor"].append(timed(floor, repo, floor_env))
            runs["cprof"].append(timed(profiled, repo, env))
            for mech in mechanisms:
                out = repo / f"io-{mech}.json"
                runs[mech].append(timed([py, "-c", RECORD, script, target, str(out), mech], repo, env))
                doc = json.loads(out.read_text())
                cases[mech] = sum(len(v["test"]) for v in doc.values() if isinstance(v, dict))
        best = {k: min(v) for k, v in runs.items()}
        none, floor_t, cprof = best["none"], best["floor"], best["cprof"]
        print(f"{name:<16}{none:>9.3f}s{floor_t:>9.3f}s{cprof:>9.3f}s{floor_t / none:>11.2f}x{cprof / none:>11.2f}x")
        for mech in mechanisms:
            rec = best[mech]
            overhead = (rec - none) / (cprof - none) if cprof > none else float("nan")
            print(f"  recorder, {mech:<11}{rec:>9.3f}s   rec/none {rec / none:.2f}x   rec/floor {rec / floor_t:.2f}x"
                  f"   overhead/cProf {overhead:.2f}x   ({cases[mech]} cases recorded)")
            if name != "empty.py":
                # the same ratios once the start-up of each way is taken off
                base = start_up
                n, f, r = none - base["none"], floor_t - base["floor"], rec - base[mech]
                print(f"    without start-up{'':>11}rec/none {r / n:.2f}x   rec/floor {r / f:.2f}x")
        if name == "empty.py":
            start_up = best
    print()


if __name__ == "__main__":
    main()

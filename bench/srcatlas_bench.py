"""Speed of source structure extraction over the interpreter's own standard
library and over a generated repository, side by side with plain ast.parse
of the same files in the same run.

    python bench/srcatlas_bench.py [--limit N] [--sample K] [--modules M]

The UTF-8 .py files of the standard library (site-packages left out) are
copied to a temporary tree; the tree is then extracted into a metadata tree
and both summaries are written. Figures are files per second and the ratio
of each step's time to the time ast.parse takes for the same files (best of
--repeat). The generated repository (--modules M modules of small functions
that import and call each other, and entry scripts that reach many of them)
is measured the same way.

The peak memory of the testability summary with its entry-script map is
measured in a child interpreter (growth of the peak resident size over the
size before the call) and printed beside the map's size on disk, twice: on
a tree without a map, and again over the map that run wrote (a second run
reads the earlier map as one of the tree's documents).

With --python EXE [EXE ...] the benchmark runs again under each of those
interpreters instead ("pyenv" stands for the CPython 3.10 to 3.13 builds
under ~/.pyenv). An interpreter that cannot import the package gets a
virtual environment of its own, .venv-bench-X.Y at the top of the source
tree, with the package built for it the way scripts/test builds (build
folder build/bench/<wheel tag>, kept, so a second run compiles only what
changed):

    python bench/srcatlas_bench.py --python pyenv

With --sample K (default 25; 0 leaves it out), every K-th file is also
extracted on its own, once natively and once by the plain-Python rendering
of the same rules that the tests compare against, side by side.
"""

import argparse
import ast
import contextlib
import glob
import io
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
import warnings

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS_METADATA = os.path.join(SOURCE_ROOT, "tests", "metadata")


def interpreters(given):
    found = []
    for exe in given:
        if exe == "pyenv":
            found += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.1[0-3].*/bin/python")))
        else:
            found.append(exe)
    return found


def python_with_package(exe):
    """An interpreter of the same version as `exe` that imports the package:
    `exe` itself, or the python of a virtual environment made for it."""
    probe = "import velmora_saas, tools.metadata.srcatlas"
    if subprocess.run([exe, "-c", probe], capture_output=True).returncode == 0:
        return exe
    version = subprocess.run([exe, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    venv = os.path.join(SOURCE_ROOT, f".venv-bench-{version}")
    print(f"Building the package for Python {version} into {venv} ...", flush=True)
    setup = '. scripts/_setup_env.sh && velmora_setup_env "$1" "" "build/bench/{wheel_tag}"'
    subprocess.run(["bash", "-c", setup, "setup", venv], cwd=SOURCE_ROOT, env=dict(os.environ, PYTHON=exe),
                   check=True)
    return os.path.join(venv, "bin", "python")


def run_elsewhere(args, argv):
    """Runs this benchmark under each interpreter of --python in turn."""
    rest, i = [], 0
    while i < len(argv):
        if argv[i] == "--python":
            i += 1
            while i < len(argv) and not argv[i].startswith("-"):
                i += 1
            continue
        if not argv[i].startswith("--python="):
            rest.append(argv[i])
        i += 1
    for exe in interpreters(args.python):
        py = python_with_package(exe)
        subprocess.run([py, os.path.abspath(__file__)] + rest, check=False)


def load_package():
    global velmora_saas, srcatlas, BUILTIN_METHODS
    import velmora_saas  # (puts the package folder on sys.path)
    import tools.metadata.srcatlas as srcatlas
    BUILTIN_METHODS = os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt")


def copy_stdlib(dest, limit):
    lib = sysconfig.get_paths()["stdlib"]
    copied = []
    for root, dirs, files in os.walk(lib):
        dirs[:] = sorted(d for d in dirs if d not in ("site-packages", "__pycache__"))
        for name in sorted(files):
            if not name.endswith(".py"):
                continue
            src = os.path.join(root, name)
            try:
                with open(src, encoding="utf-8") as f:
                    f.read()
            except (UnicodeDecodeError, OSError):
                continue
            rel = os.path.relpath(src, lib)
            dst = os.path.join(dest, rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copyfile(src, dst)
            copied.append(dst)
            if limit and len(copied) >= limit:
                return copied
    return copied


def generate_repo(dest, modules):
    """A repository of `modules` modules in packages of 20, each with 15
    small functions that call functions of the modules it imports, and one
    entry script per 10 modules reaching the modules after it."""
    files = []
    for i in range(modules):
        pkg = os.path.join(dest, f"pkg{i // 20}")
        os.makedirs(pkg, exist_ok=True)
        init = os.path.join(pkg, "__init__.py")
        if not os.path.exists(init):
            open(init, "w").close()
            files.append(init)
        deps = [j for j in (i + 1, i + 7, i * 3 + 1) if j < modules]
        lines = [f"from pkg{j // 20} import mod{j}" for j in deps] + [""]
        for k in range(15):
            calls = " + ".join([f"mod{j}.f{(k + j) % 15}(x)" for j in deps] + [f"f{(k + 1) % 15}(x - 1)"])
            lines += [f"def f{k}(x):", "    if x <= 0:", "        return 0", f"    return {calls}", ""]
        path = os.path.join(pkg, f"mod{i}.py")
        with open(path, "w") as f:
            f.write("\n".join(lines))
        files.append(path)
        if i % 10 == 0:
            script = os.path.join(dest, f"run{i}.py")
            with open(script, "w") as f:
                f.write(f"from pkg{i // 20} import mod{i}\n\n"
                        f"if __name__ == \"__main__\":\n    print(mod{i}.f0(3))\n")
            files.append(script)
    return files


MAP_PEAK = """
import os, sys, velmora_saas, tools.metadata.srcatlas as s
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
s.generate_launchscan_summary(sys.argv[1], repo_root=sys.argv[2])
print(status("VmHWM") - before)
"""


def map_peak(meta, repo):
    proc = subprocess.run([sys.executable, "-c", MAP_PEAK, meta, repo], capture_output=True, text=True)
    if proc.returncode != 0:
        return None
    return int(proc.stdout.split()[-1])


def timed(fn):
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        fn()
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--limit", type=int, default=0, help="use only the first N files")
    ap.add_argument("--sample", type=int, default=25, help="compare every K-th file with the Python rendering")
    ap.add_argument("--modules", type=int, default=1200, help="modules of the generated repository")
    ap.add_argument("--repeat", type=int, default=1, help="best of N runs")
    ap.add_argument("--python", nargs="+", metavar="EXE",
                    help='run under these interpreters instead ("pyenv": 3.10 to 3.13 under ~/.pyenv)')
    args = ap.parse_args()
    if args.python:
        run_elsewhere(args, sys.argv[1:])
        return
    load_package()
    # Invalid escapes in the standard library's own sources (3.12 and newer
    # warn while parsing them) are not the benchmark's news.
    warnings.filterwarnings("ignore", category=SyntaxWarning)
    with tempfile.TemporaryDirectory(prefix="srcatlas_bench_") as tmp:
        repo = os.path.join(tmp, "repo")
        files = copy_stdlib(repo, args.limit)
        measure("the standard library", repo, files, os.path.join(tmp, "meta"), args.repeat)
        gen = os.path.join(tmp, "gen")
        measure("a generated repository", gen, generate_repo(gen, args.modules), os.path.join(tmp, "genmeta"),
                args.repeat)
        if args.sample > 0:
            sample_vs_reference(files[::args.sample], tmp)


def measure(title, repo, files, meta, repeat):
    size = sum(os.path.getsize(f) for f in files)

    def parse_all():
        for path in files:
            with open(path, encoding="utf-8") as f:
                try:
                    ast.parse(f.read())
                except (SyntaxError, ValueError, RecursionError):
                    pass

    try:
        import tools.requirements.launchscan  # noqa: F401
        have_launchscan = True
    except ImportError:
        have_launchscan = False
    best = {}
    for _ in range(repeat):
        if os.path.exists(meta):
            shutil.rmtree(meta)
        got = {
            "parse": timed(parse_all),
            "extract": timed(lambda: srcatlas.extract_directory_structure(repo, meta, BUILTIN_METHODS)),
            "dir": timed(lambda: srcatlas.generate_directory_summary(meta)),
            "test": timed(lambda: srcatlas.generate_launchscan_summary(
                meta, repo_root=repo if have_launchscan else None)),
        }
        for k, v in got.items():
            best[k] = min(best.get(k, v), v)
    t_parse, t_extract, t_dir, t_test = best["parse"], best["extract"], best["dir"], best["test"]

    n = len(files)
    print(f"Python {sys.version.split()[0]}, {title}: {n} files, {size / 1e6:.1f} MB of source, best of {repeat}")
    rows = [("ast.parse (baseline)", t_parse), ("extract_directory_structure", t_extract),
            ("generate_directory_summary", t_dir),
            ("generate_launchscan_summary" + (" + entry-script map" if have_launchscan else ""), t_test),
            ("extraction, both summaries" + (" and the map" if have_launchscan else ""), t_extract + t_dir + t_test)]
    for name, t in rows:
        print(f"  {name:<52} {t:7.2f} s  {n / t:8.0f} files/s  {t / t_parse:5.2f} x ast.parse")
    if not have_launchscan:
        print("  (tools.requirements.launchscan is not importable: testability summary run without repo_root)")
        t_map = timed(lambda: map_with_stand_in(meta, repo))
        print(f"  {'summary + entry-script map, stand-in script list':<52} {t_map:7.2f} s  {n / t_map:8.0f} files/s  "
              f"{t_map / t_parse:5.2f} x ast.parse")
    else:
        map_file = os.path.join(meta, "entry_script_functions.json")
        for label in ("summary + map peak memory growth, no earlier map", "the same again, over the earlier map"):
            if label.startswith("summary") and os.path.exists(map_file):
                os.remove(map_file)
            peak = map_peak(meta, repo)
            out_size = os.path.getsize(map_file) if os.path.exists(map_file) else 0
            if peak is not None and out_size:
                print(f"  {label:<52} {peak / 1e6:7.1f} MB  map file {out_size / 1e6:.1f} MB  "
                      f"{peak / out_size:5.2f} x its output")
            else:
                print(f"  {label:<52} not measured (the child failed or wrote no map)")


def map_with_stand_in(meta, repo):
    """The entry-script map with a stand-in for the entry-script analysis:
    every file that holds a main guard, in path order."""
    import pathlib
    import types

    def find_entry_scripts(root):
        found = []
        for p in sorted(root.rglob("*.py"), key=lambda p: p.parts):
            if '__name__ == "__main__"' in p.read_text(encoding="utf-8", errors="replace"):
                found.append((p, "main guard"))
        return found

    stand_in = types.ModuleType("tools.requirements.launchscan")
    stand_in.find_entry_scripts = find_entry_scripts
    sys.modules["tools.requirements.launchscan"] = stand_in
    try:
        srcatlas.generate_launchscan_summary(meta, repo_root=pathlib.Path(repo))
    finally:
        del sys.modules["tools.requirements.launchscan"]


def sample_vs_reference(files, tmp):
    sys.path.insert(0, TESTS_METADATA)
    import srcatlas_reference

    out = os.path.join(tmp, "one.json")
    no_repo = os.path.join(tmp, "no_repo")

    def native():
        for path in files:
            srcatlas.extract_python_structure_single_output(path, no_repo, BUILTIN_METHODS, out)

    def reference():
        for path in files:
            srcatlas_reference.extract_document(path, no_repo, BUILTIN_METHODS)

    t_native, t_reference = timed(native), timed(reference)
    print(f"Per-file extraction of {len(files)} sampled files:")
    print(f"  {'native extract_python_structure_single_output':<52} {t_native:7.2f} s  "
          f"{len(files) / t_native:8.0f} files/s")
    print(f"  {'the same rules in plain Python (re, ast, textwrap)':<52} {t_reference:7.2f} s  "
          f"{len(files) / t_reference:8.0f} files/s  {t_reference / t_native:5.1f} x slower")


if __name__ == "__main__":
    main()

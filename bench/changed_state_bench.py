"""What watching everything a call changes costs the collection step.

The recorder keeps, for every recorded call, what the call changed of what its
caller handed it (the object a method runs on, arguments, values passed through
*args and **kwargs), found on a digest of each whole value. This measures the
collection step on a collection of algorithm modules with the recorder as it is
now and as it was at the commit --baseline (the package built from it into
build/bench-baseline/<commit>/ once; by default the last commit before digests
reached the data classes hold, walked on their own stack and left out cached
values and the process's machinery; --baseline f22615a for the last one that
compared argument texts alone), side by side in one run: every entry
script recorded with all its functions as targets, each side in turn, --repeat
times. Printed: each side's best total time (and the best total of the scripts'
runs under the recorder as it times them, without the children's start-up) and
the recordings' total size, and the ratios now/before.

Without a path, the collection is made up: 19 folders named like those of a
public collection of algorithm modules (sorts, maths, strings, ...), each with
--per-folder modules (4: some 40 MB of recordings; 2: some 20 MB) of plain
functions, in-place list functions, classes with state (one with __slots__, one
whose class holds a list, one with a cached_property, one holding a logger, one
keeping a history of tuples beside a dict its class holds), a
stream written into, and a main block that calls them as a doctest-style module
does; each module is an entry script.

With --slow-cache SECONDS, the collection is one script instead: an object
whose cached_property takes that long to compute (a sleep), read by two
methods called ten times each. The program computes it once; a recorder that
computes it again at every snapshot of the object (as the one at 66cbd3d did)
pays it some forty times.

    python bench/changed_state_bench.py [REPO] [--baseline COMMIT] [--repeat 3] [--per-folder 4]
    python bench/changed_state_bench.py --slow-cache 0.2 --baseline 66cbd3d --repeat 1
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent
PROJECT = HERE.parent
# The last commit before digests reached what a caller sees and only that (f22615a: the
# last whose recorder compared argument texts alone).
BEFORE = "8ed12e2"

FOLDERS = ["backtracking", "bit_manipulation", "boolean_algebra", "ciphers", "conversions", "data_structures",
           "divide_and_conquer", "dynamic_programming", "geometry", "graphs", "greedy_methods", "hashes",
           "linear_algebra", "maths", "matrix", "searches", "sorts", "strings", "other"]
MODULES_PER_FOLDER = 4

MODULE = '''\
"""{folder} {j}: algorithms of the kind the collection holds."""
import functools
import io
import logging


def gcd(a, b):
    """
    >>> gcd(12, 18)
    6
    """
    while b:
        a, b = b, a % b
    return a


def fibonacci(n):
    a, b = 0, 1
    for _ in range(n):
        a, b = b, a + b
    return a


def bubble_sort(collection):
    n = len(collection)
    for i in range(n):
        for k in range(n - 1 - i):
            if collection[k] > collection[k + 1]:
                collection[k], collection[k + 1] = collection[k + 1], collection[k]
    return collection


def insertion_sort(arr):
    for i in range(1, len(arr)):
        key, k = arr[i], i - 1
        while k >= 0 and arr[k] > key:
            arr[k + 1] = arr[k]
            k -= 1
        arr[k + 1] = key


def binary_search(sorted_items, target):
    lo, hi = 0, len(sorted_items) - 1
    while lo <= hi:
        mid = (lo + hi) // 2
        if sorted_items[mid] == target:
            return mid
        if sorted_items[mid] < target:
            lo = mid + 1
        else:
            hi = mid - 1
    return -1


def word_count(text):
    counts = {{}}
    for w in text.split():
        counts[w] = counts.get(w, 0) + 1
    return counts


def caesar(text, shift=3):
    return "".join(chr((ord(c) - 97 + shift) % 26 + 97) if c.islower() else c for c in text)


def add_edges(graph, *edges, **weights):
    for a, b in edges:
        graph.setdefault(a, []).append(b)
    for k, w in weights.items():
        graph.setdefault(k, []).append(w)
    return len(graph)


def write_rows(out, rows):
    for r in rows:
        out.write(",".join(map(str, r)) + "\\n")
    return len(rows)


class Node:
    def __init__(self, value, next_node=None):
        self.value = value
        self.next_node = next_node


class LinkedList:
    def __init__(self):
        self.head = None
        self.size = 0

    def push(self, value):
        self.head = Node(value, self.head)
        self.size += 1
        return self.size

    def to_list(self):
        out, node = [], self.head
        while node:
            out.append(node.value)
            node = node.next_node
        return out


class Stack:
    def __init__(self):
        self.items = []

    def push(self, value):
        self.items.append(value)
        return len(self.items)

    def pop(self):
        return self.items.pop()

    def peek(self):
        return self.items[-1]


class Vector:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x, self.y = x, y

    def scale(self, k):
        self.x, self.y = self.x * k, self.y * k
        return self

    def length2(self):
        return self.x * self.x + self.y * self.y


class Registry:
    names = []

    def add(self, name):
        self.names.append(name)
        return len(self.names)


class Shape:
    def __init__(self, w, h):
        self.w, self.h = w, h

    @functools.cached_property
    def area(self):
        return self.w * self.h

    def describe(self):
        return "%dx%d=%d" % (self.w, self.h, self.area)


class Ledger:
    entries = {{}}

    def __init__(self):
        self.history = []
        self.balance = 0

    def deposit(self, n):
        self.history.append((len(self.history), "deposit", n))
        self.entries[n] = self.balance
        self.balance += n
        return self.balance


class Service:
    def __init__(self):
        self.log = logging.getLogger("bench")
        self.handled = 0

    def handle(self, x):
        self.log.debug("handling %s", x)
        self.handled += 1
        return x * 2


if __name__ == "__main__":
    import random
    rng = random.Random({seed})
    for _ in range(30):
        gcd(rng.randrange(1, 10 ** 6), rng.randrange(1, 10 ** 6))
        fibonacci(rng.randrange(1, 300))
    for size in (5, 20, 100, 300, 600):
        data = [rng.randrange(10 ** 4) for _ in range(size)]
        bubble_sort(list(data))
        insertion_sort(list(data))
        ordered = sorted(data)
        for t in ordered[:10]:
            binary_search(ordered, t)
    text = " ".join(rng.choice(["alpha", "beta", "gamma", "delta"]) for _ in range(400))
    word_count(text)
    caesar(text)
    graph = {{}}
    for i in range(40):
        add_edges(graph, (i, i + 1), (i, i + 2), w=i)
    ll = LinkedList()
    for v in range(60):
        ll.push(v)
    ll.to_list()
    st = Stack()
    for v in range(60):
        st.push(v)
    for _ in range(30):
        st.pop()
        st.peek()
    vec = Vector(1, 2)
    for k in range(20):
        vec.scale(2).length2()
    out = io.StringIO()
    for _ in range(20):
        write_rows(out, [[rng.random() for _ in range(4)] for _ in range(10)])
    ledger = Ledger()
    for i in range(30):
        ledger.deposit(i)
    service = Service()
    for i in range(30):
        Registry().add(str(i))
        Shape(i, 2).describe()
        service.handle(i)
'''


SLOW_CACHE = '''\
import functools
import time


class Report:
    def __init__(self, rows):
        self.rows = rows

    @functools.cached_property
    def summary(self):
        time.sleep({seconds})
        return sum(self.rows)

    def total(self):
        return self.summary

    def scaled(self, k):
        return self.summary * k


if __name__ == "__main__":
    report = Report([1, 2, 3])
    for k in range(10):
        report.total()
        report.scaled(k)
'''


def make_slow_cache(root: Path, seconds: float) -> list:
    root.mkdir(parents=True)
    path = root / "slow_cache.py"
    path.write_text(SLOW_CACHE.format(seconds=seconds))
    return [path]


def make_collection(root: Path, per_folder: int = MODULES_PER_FOLDER) -> list:
    scripts = []
    for f, folder in enumerate(FOLDERS):
        (root / folder).mkdir(parents=True)
        (root / folder / "__init__.py").write_text("")
        for j in range(per_folder):
            path = root / folder / f"{folder}_{j}.py"
            path.write_text(MODULE.format(folder=folder, j=j, seed=f * 100 + j))
            scripts.append(path)
    return scripts


def entry_scripts(root: Path) -> list:
    """Every module with a main block, outside tests and hidden folders."""
    out = []
    for path in sorted(root.rglob("*.py")):
        rel = path.relative_to(root).parts
        if any(p.startswith(".") or p in ("tests", "test") for p in rel[:-1]):
            continue
        try:
            text = path.read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError):
            continue
        if 'if __name__ == "__main__"' in text or "if __name__ == '__main__'" in text:
            out.append(path)
    return out


def baseline_site(commit: str) -> Path:
    """The package at `commit`, built once into build/bench-baseline/<commit>/site."""
    sha = subprocess.run(["git", "-C", str(PROJECT), "rev-parse", "--verify", "--end-of-options", commit + "^{commit}"],
                         check=True, capture_output=True, text=True).stdout.strip()
    place = PROJECT / "build" / "bench-baseline" / sha[:12]
    site = place / "site"
    if (place / "done").exists():
        return site
    src = place / "src"
    src.mkdir(parents=True, exist_ok=True)
    archive = subprocess.run(["git", "-C", str(PROJECT), "archive", sha], check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", str(src)], input=archive, check=True)
    print(f"building the baseline package of {sha[:12]} into {site} (once)", flush=True)
    log = place / "build.log"
    with open(log, "w") as f:
        rc = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps",
                             "--target", str(site), f"--config-settings=build-dir={place / 'build'}", str(src)],
                            stdout=f, stderr=subprocess.STDOUT).returncode
    if rc != 0:
        sys.exit(f"the baseline build failed; see {log}")
    (place / "done").write_text(sha + "\n")
    return site


# One side's collection: every entry script recorded in turn, as the collection
# step records it (a sandboxed child per script, all functions as targets).
CHILD = r'''
import json, os, sys, time
import velmora_saas
from tools.testing.sandboxrun import run_collect_subprocess

root, out_dir, scripts = sys.argv[1], sys.argv[2], sys.argv[3:]
total, size, failed, scripts_ms = 0.0, 0, 0, 0.0
for i, script in enumerate(scripts):
    out = os.path.join(out_dir, "rec_%d.json" % i)
    start = time.perf_counter()
    timed_out, rc, err = run_collect_subprocess(script, target_functions=None, repo_root=root, output_file=out,
                                                pytest_test_ids=None, timeout_s=300)
    total += time.perf_counter() - start
    if timed_out or rc != 0 or not os.path.exists(out):
        failed += 1
        continue
    size += os.path.getsize(out)
    with open(out, encoding="utf-8") as f:
        scripts_ms += json.load(f).get("_entry_script_time_ms", 0)
print(json.dumps({"seconds": total, "bytes": size, "failed": failed, "scripts_ms": scripts_ms,
                  "package": velmora_saas.__file__}))
'''


def run_side(site, root: Path, scripts: list, work: Path) -> dict:
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if site is not None:
        env["PYTHONPATH"] = str(site)
    out = Path(tempfile.mkdtemp(dir=work))
    proc = subprocess.run([sys.executable, "-c", CHILD, str(root), str(out), *map(str, scripts)], env=env,
                          capture_output=True, text=True, cwd=work)
    if proc.returncode != 0:
        sys.exit(proc.stderr[-3000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("repo", nargs="?", help="a collection to record (default: a made-up one)")
    parser.add_argument("--baseline", default=BEFORE, help="the commit whose recorder is the baseline")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--per-folder", type=int, default=MODULES_PER_FOLDER,
                        help="modules per folder of the made-up collection")
    parser.add_argument("--slow-cache", type=float, default=None, metavar="SECONDS",
                        help="record one script whose cached_property takes this long instead")
    args = parser.parse_args(argv)
    site = baseline_site(args.baseline)
    with tempfile.TemporaryDirectory(prefix="changed_state_bench_") as tmp:
        tmp = Path(tmp)
        if args.slow_cache is not None:
            root = tmp / "slow"
            scripts = make_slow_cache(root, args.slow_cache)
        elif args.repo:
            root = Path(args.repo).resolve()
            scripts = entry_scripts(root)
        else:
            root = tmp / "collection"
            scripts = make_collection(root, args.per_folder)
        print(f"{len(scripts)} entry scripts under {root}")
        best, inner, pairs = {}, {}, []
        for r in range(args.repeat):
            run = {}
            for name, where in (("before", site), ("now", None)):
                got = run_side(where, root, scripts, tmp)
                run[name] = got["seconds"]
                print(f"  run {r + 1} {name:6} {got['seconds']:8.2f} s (scripts under the recorder "
                      f"{got['scripts_ms'] / 1e3:6.2f} s) {got['bytes'] / 1e6:8.2f} MB"
                      f"  failed {got['failed']}  ({os.path.dirname(got['package'])})", flush=True)
                if name not in best or got["seconds"] < best[name]["seconds"]:
                    best[name] = got
                if name not in inner or got["scripts_ms"] < inner[name]:
                    inner[name] = got["scripts_ms"]
            pairs.append(run["now"] / run["before"])
        before, now = best["before"], best["now"]
        print(textwrap.dedent(f"""\
            best of {args.repeat}:
              before  {before['seconds']:8.2f} s  {before['bytes'] / 1e6:8.2f} MB
              now     {now['seconds']:8.2f} s  {now['bytes'] / 1e6:8.2f} MB
              time ratio now/before: {now['seconds'] / before['seconds']:.3f}x (the collection step)
              time ratio now/before: {statistics.median(pairs):.3f}x (the median of the runs' ratios, each
                run's two sides side by side: steadier on a loaded machine)
              time ratio now/before: {inner['now'] / max(inner['before'], 1e-9):.3f}x (the scripts' runs under
                the recorder alone, as it times them, without the children's start-up)
              size ratio now/before: {now['bytes'] / max(before['bytes'], 1):.3f}x"""))
    return 0


if __name__ == "__main__":
    sys.exit(main())

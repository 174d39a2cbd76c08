"""What a sandboxed child's read-only view of the file system costs to start.

Starts the same sandboxed child (``/bin/true``, and the interpreter running
``pass``) ``--runs`` times through the package's process runner, in a fresh
interpreter each way, side by side in one run: with its own view (a mount
namespace, in a user namespace where the user may not make one alone, made
by the sandbox helper) and without it (``_VELMORA_MOUNT_VIEW=off``, Landlock
alone). Prints the time per child each way and the ratio.

    python bench/sandbox_view_bench.py [--runs 100]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

DRIVER = """
import json, sys, time, _common
runs, argv, place = int(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]
view = _common.mount_view()
_common.run(argv, writable=[place])  # warm
start = time.perf_counter()
for _ in range(runs):
    _common.run(argv, writable=[place])
print(json.dumps([view, (time.perf_counter() - start) / runs * 1000]))
"""


def per_child(argv, runs, place, view_off):
    env = {k: v for k, v in os.environ.items() if k != "_VELMORA_MOUNT_VIEW"}
    if view_off:
        env["_VELMORA_MOUNT_VIEW"] = "off"
    out = subprocess.run([sys.executable, "-c", DRIVER, str(runs), json.dumps(argv), place], env=env,
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=100)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir="/var/tmp" if os.path.isdir("/var/tmp") else None) as place:
        for what, argv in (("/bin/true", ["/bin/true"]), ("python -c pass", [sys.executable, "-c", "pass"])):
            view, with_view = per_child(argv, args.runs, place, view_off=False)
            _, without = per_child(argv, args.runs, place, view_off=True)
            if view != "own":
                print(f"{what}: no read-only view here ({view}); without it {without:.2f} ms per child")
                continue
            print(f"{what}: {with_view:.2f} ms per child with its view, {without:.2f} ms without "
                  f"(ratio {with_view / without:.2f})")


if __name__ == "__main__":
    main()

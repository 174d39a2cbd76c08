"""A stand-in for the call recorder, for exercising the collection child.

The child program imports ``tools.testing.callrecorder``; the tests put a
package of that name holding this file's RECORDER source first on the
runner's module search path, which the child's PYTHONPATH copies.
It runs the script as __main__ and, like the real recorder, writes its
document when the run ends, also when the script raised.
"""

import os

RECORDER = '''
import json, os, runpy

def _report_to(fd):
    pass

def _time_from_start():
    pass

def _own_temporary_places():
    pass

def collect_function_io(script_path, *, target_functions=None, output_file="logs/function_io.jsonl",
                        repo_root=None, pytest_test_ids=None, max_cases_per_function=50):
    record = {"script": script_path, "target_functions": target_functions, "repo_root": repo_root,
              "output_file": output_file, "pytest_test_ids": pytest_test_ids,
              "max_cases_per_function": max_cases_per_function, "env": dict(os.environ)}
    try:
        runpy.run_path(script_path, run_name="__main__")
    finally:
        with open(output_file, "w") as f:
            json.dump(record, f)
'''


def install(folder):
    """Writes the stand-in package under folder; returns folder."""
    pkg = os.path.join(folder, "tools", "testing")
    os.makedirs(pkg)
    for d in (os.path.join(folder, "tools"), pkg):
        open(os.path.join(d, "__init__.py"), "w").close()
    with open(os.path.join(pkg, "callrecorder.py"), "w") as f:
        f.write(RECORDER)
    return folder

"""Runs recordings the way collection runs do: a child interpreter imports
the recorder and calls collect_function_io with arguments read from a JSON
file; the recorded IO comes back only through the file the child writes."""

import json
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"

# How the recorder can be told of calls here: the profile function always,
# the monitoring API from 3.12 on (the default there).
MECHANISMS = ["profile", "monitoring"] if sys.version_info >= (3, 12) else ["profile"]
# The roads that see a call end by an exception: from 3.12 on the profile function is not told of
# it (the recorder keeps to the monitoring API there, its default), and a raising call records no
# case on the profile road, as where another trace function is in force.
RAISE_SEEN = ["monitoring"] if sys.version_info >= (3, 12) else ["profile"]


def sees_raises(mechanism):
    """Whether the recorder on road `mechanism` records a call that raised."""
    return mechanism in RAISE_SEEN
RECORDER_REPO = FIXTURES / "recorder_repo"

# The short program a collection run hands to the child interpreter.
CHILD_PROGRAM = r"""
import json, sys
import velmora_saas
from tools.testing.callrecorder import collect_function_io
with open(sys.argv[1], encoding="utf-8") as f:
    args = json.load(f)
if args.get("mechanism"):
    from tools.testing.callrecorder import _recording_mechanism
    assert _recording_mechanism("profile" if args["mechanism"] == "profile" else "auto") == args["mechanism"]
if args.get("name_by_classes"):
    from tools.testing.callrecorder import _name_by_classes
    assert _name_by_classes(True)
extra = {}
if "max_cases_per_function" in args:
    extra["max_cases_per_function"] = args["max_cases_per_function"]
collect_function_io(
    args["script"],
    target_functions=args["target_functions"],
    repo_root=args["repo_root"],
    output_file=args["output_file"],
    pytest_test_ids=args["pytest_test_ids"] or None,
    **extra,
)
"""


@dataclass
class Recording:
    returncode: int
    stdout: str
    stderr: str
    text: Optional[str]  # the written file, as text
    mechanism: Optional[str] = None  # the road the recording was asked to take

    @property
    def doc(self):
        return json.loads(self.text)

    def cases(self, fq_name):
        return self.doc[fq_name]["test"]


def copy_repo(dest: Path, source: Path = RECORDER_REPO) -> Path:
    shutil.copytree(source, dest, ignore=shutil.ignore_patterns("__pycache__", ".pytest_cache"))
    return dest


def child_env(**extra) -> dict:
    env = {k: v for k, v in os.environ.items() if k != "PYTEST_CURRENT_TEST"}
    env.update(extra)
    return env


def run_child(program: str, *argv: str, cwd: Path, env: Optional[dict] = None) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", program, *argv],
        cwd=cwd,
        env=env if env is not None else child_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )


def record(work: Path, repo: Path, script: str, targets=None, *, output: str = "out/function_io.json",
           test_ids=None, env: Optional[dict] = None, mechanism: Optional[str] = None, **args) -> Recording:
    """Records `script` of `repo` in a child interpreter started in `work`
    (through `mechanism`, one of MECHANISMS, when given; with
    `name_by_classes=True`, naming functions as where code objects keep no
    qualified name)."""
    arguments = {
        "mechanism": mechanism,
        "script": str(repo / script),
        "target_functions": targets,
        "repo_root": str(repo),
        "output_file": output,
        "pytest_test_ids": test_ids or [],
        **args,
    }
    arg_file = work / "recorder_args.json"
    arg_file.write_text(json.dumps(arguments), encoding="utf-8")
    proc = run_child(CHILD_PROGRAM, str(arg_file), cwd=work, env=env)
    out = work / output
    text = out.read_text(encoding="utf-8") if out.exists() else None
    return Recording(proc.returncode, proc.stdout, proc.stderr, text, mechanism or MECHANISMS[-1])

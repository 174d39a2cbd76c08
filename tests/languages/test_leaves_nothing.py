"""The language-adapter tests leave nothing in the temporary folder: pip's
working folders (kept when pip is stopped at its time-out) and everything
else they make live in the tests' own folders."""

import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve()


def test_the_adapter_tests_leave_the_temporary_folder_empty(tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = {**os.environ, "TMPDIR": str(tmp), "TEMP": str(tmp), "TMP": str(tmp)}
    # pytest's own folders go elsewhere, so what is left in `tmp` is what the tests left.
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:randomly", str(HERE.parent),
                        "--ignore", str(HERE), "--basetemp", str(tmp_path / "base")],
                       cwd=str(HERE.parents[2]), env=env, capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert " passed" in r.stdout
    assert sorted(os.listdir(tmp)) == []

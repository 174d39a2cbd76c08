"""The extraction's entry-script map, built on the real entry-script analysis."""

import json
import os
import shutil
import sys
from pathlib import Path

import velmora_saas
import tools.metadata.srcatlas as srcatlas
from tools.requirements import launchscan

CALLS_REPO = Path(__file__).parents[1] / "fixtures" / "launchscan_calls"
BUILTIN_METHODS = os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt")


def test_entry_script_map_uses_find_entry_scripts(tmp_path, capsys):
    # a clone below a folder named like a skipped one still has entry scripts
    repo = tmp_path / "build" / "repo"
    shutil.copytree(CALLS_REPO, repo)
    meta = tmp_path / "meta"
    assert sys.modules["tools.requirements.launchscan"] is launchscan
    srcatlas.extract_directory_structure(str(repo), str(meta), BUILTIN_METHODS)
    srcatlas.generate_launchscan_summary(summary_root=str(meta), repo_root=str(repo))
    script_map = json.loads((meta / "entry_script_functions.json").read_text())
    # scripts/tool.py is an entry script by its folder alone; node_modules is never looked at
    assert list(script_map) == [p.relative_to(repo).as_posix() for p, _ in launchscan.find_entry_scripts(repo)] == [
        "main.py", "scripts/tool.py"]
    assert all(isinstance(v, list) for v in script_map.values())
    assert capsys.readouterr().out.splitlines()[-1].endswith("entry_script_functions.json'")

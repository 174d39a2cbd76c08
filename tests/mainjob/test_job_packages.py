"""A job's requirements where one of them no index has (an import of a module
the repository gets elsewhere): the others are installed each on its own, the
declared ones first, and the scripts that need them run. pip offline, a
local package built by an in-tree backend. Runner child, loopback backend,
local bare repository; with 1 worker, the one-CPU default and 2 workers."""

import pytest

from mainjob.job_support import job_record, run_job_child, sample_repo, workers_setting

# A build backend that needs nothing from an index: a wheel holding one module.
BACKEND = '''
import base64, hashlib, os, zipfile


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    dist = "vm_envpkg_mod-1.0"
    files = {"vm_envpkg_mod.py": b"VALUE = 42\\n",
             dist + ".dist-info/METADATA": b"Metadata-Version: 2.1\\nName: vm_envpkg_mod\\nVersion: 1.0\\n",
             dist + ".dist-info/WHEEL": b"Wheel-Version: 1.0\\nGenerator: t\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n"}
    record = ["%s,sha256=%s,%d" % (p, base64.urlsafe_b64encode(hashlib.sha256(d).digest()).rstrip(b"=").decode(),
                                   len(d)) for p, d in files.items()]
    files[dist + ".dist-info/RECORD"] = ("\\n".join(record + [dist + ".dist-info/RECORD,,"]) + "\\n").encode()
    name = dist + "-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w") as zf:
        for p, d in files.items():
            zf.writestr(p, d)
    return name
'''

FILES = {
    # Declared under a name that sorts after the inferred ones: tried alone before it, the import
    # of its module would be one more package no index has.
    "requirements.txt": "zpkg/\n",
    "zpkg/pyproject.toml": '[build-system]\nrequires = []\nbuild-backend = "vm_backend"\nbackend-path = ["."]\n'
                           '[project]\nname = "vm_envpkg_mod"\nversion = "1.0"\n',
    "zpkg/vm_backend.py": BACKEND,
    "main.py": "import vm_envpkg_mod\n\ntry:\n    import vm_absent_mod  # made by the repository's own build\n"
               "except ImportError:\n    pass\n\nprint('value', vm_envpkg_mod.VALUE)\n",
}


@pytest.mark.parametrize("workers", ["1", "default on one core", "2"])
def test_one_package_no_index_has_leaves_the_others_installed(tmp_path, workers):
    root = sample_repo(tmp_path, "envpkg", FILES)
    env, wrap = workers_setting(workers)
    run = run_job_child(tmp_path, {"acme/envpkg": root},
                        [job_record("job-p", repo="acme/envpkg", explore=True, entry_scripts=["main.py"])],
                        env=env, wrap=wrap)
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    lines = run.stdout.splitlines()
    assert "[deps] pip install exited 1 \u2014 installing each package on its own" in lines
    assert "[deps] could not install vm_absent_mod (pip exited 1):" in lines
    assert ("[deps] installed 2 of 3 package(s) on their own; could not install: vm_absent_mod \u2014 continuing"
            in lines), run.stdout[-3000:]
    # The script that needs the declared package ran.
    assert "[collect] FAILED" not in run.stdout, run.stdout[-3000:]
    assert not result.get("run_summary", {}).get("failed_entry_scripts"), result.get("run_summary")

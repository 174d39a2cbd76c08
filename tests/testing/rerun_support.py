"""A workspace for the script re-run validation tests: the fixture repository,
its metadata tree from srcatlas (original and a copy to rewrite), and a
baseline recorded by run_collect_subprocess and merged by collect."""

import json
import os
import pathlib
import shutil

import velmora_saas
import tools.metadata.srcatlas as srcatlas
from tools.testing.collect import merge_collect_results
from tools.testing.sandboxrun import run_collect_subprocess

FIXTURE = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "rerun_repo"
BUILTIN_METHODS = os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt")
TARGETS = ["app.calc.total", "app.calc.Box.total", "app.calc.Box.count", "app.calc.scale"]
SCRIPTS = ["run.py", "tests/test_calc.py"]


def app_fixture(folder, module, source, scripts):
    """A small repository in `folder`: the package `app` holding `module` (its source
    text) and, at its root, the entry scripts of `scripts` (name -> text); returns `folder`."""
    (folder / "app").mkdir()
    (folder / "app" / "__init__.py").write_text("")
    (folder / "app" / f"{module}.py").write_text(source)
    for name, text in scripts.items():
        (folder / name).write_text(text)
    return folder


def record_baseline(root, fixture=FIXTURE, targets=TARGETS, scripts=SCRIPTS):
    """Builds <root>/{repo,orig,baseline.json} once; copies of it serve each test."""
    repo = shutil.copytree(fixture, root / "repo")
    srcatlas.extract_directory_structure(str(repo), str(root / "orig"), BUILTIN_METHODS)
    group = root / "group"
    (group / "io_results").mkdir(parents=True)
    merged = {}
    for i, rel in enumerate(scripts):
        out = root / f"rec{i}.json"
        timed_out, rc, err = run_collect_subprocess(
            str(repo / rel), target_functions=targets, repo_root=str(repo), output_file=str(out),
            pytest_test_ids=None, timeout_s=120)
        assert (timed_out, rc) == (False, 0), err
        doc = json.loads(out.read_text())
        for fq, entry in doc.items():
            if not isinstance(entry, dict):
                continue
            for case in entry["test"].values():
                case["entry_script"] = str(repo / rel)
            if fq in merged:
                for case in entry["test"].values():
                    merged[fq]["test"][str(len(merged[fq]["test"]) + 1)] = case
            else:
                merged[fq] = entry
    (group / "io_results" / "results.json").write_text(json.dumps(merged, indent=2))
    (root / "baseline.json").write_text(merge_collect_results([group], lambda line: None))
    return root


class Workspace:
    def __init__(self, source, root):
        self.root = root
        self.repo = shutil.copytree(source / "repo", root / "repo")
        self.orig = shutil.copytree(source / "orig", root / "orig")
        self.new = shutil.copytree(source / "orig", root / "new")
        text = (source / "baseline.json").read_text()
        self.baseline = root / "baseline.json"
        self.baseline.write_text(text.replace(json.dumps(str(source / "repo"))[1:-1], str(self.repo)))
        self.io_file = root / "out" / "validation_io.json"
        self.results = root / "out" / "validation_results.json"

    def doc(self, tree="new", rel="app/calc.json"):
        return json.loads((getattr(self, tree) / rel).read_text())

    def entry(self, name, nth=0, tree="new", rel="app/calc.json"):
        return [f for f in self.doc(tree, rel)["functions"] if f["name"] == name][nth]

    def rewrite(self, name, lines, nth=0, rel="app/calc.json"):
        """Puts a candidate into the new tree's entry, as the refactor step would."""
        path = self.new / rel
        doc = json.loads(path.read_text())
        [f for f in doc["functions"] if f["name"] == name][nth]["function_code"] = lines
        path.write_text(json.dumps(doc, indent=2))

    def snapshot(self):
        """Bytes, mode and modification time of every file and folder of the repository."""
        out = {}
        for dirpath, dirs, files in os.walk(self.repo):
            for name in dirs + files:
                p = os.path.join(dirpath, name)
                st = os.lstat(p)
                data = None if os.path.isdir(p) else open(p, "rb").read()
                out[os.path.relpath(p, self.repo)] = (data, st.st_mode, st.st_mtime_ns)
        return out

    def results_doc(self):
        return json.loads(self.results.read_text())

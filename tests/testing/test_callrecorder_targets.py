"""Target name resolution: the names callers give, and the class-qualified
runtime names added for methods."""

import json

from testing.callrecorder_support import copy_repo, run_child

# Resolves each case in one child interpreter (the resolution imports the
# target modules) and prints one JSON line per case.
RESOLVE = r"""
import json, sys
import velmora_saas
from tools.testing.callrecorder import _resolve_target_names
root, extra_path, cases = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
sys.path[:0] = [root, extra_path]
for targets, with_root in cases:
    try:
        result = sorted(_resolve_target_names(targets, root if with_root else None))
    except (Exception, KeyboardInterrupt) as exc:
        result = {"error": type(exc).__name__, "message": str(exc)}
    print("RESULT " + json.dumps(result), flush=True)
print("RESULT " + json.dumps(sorted(m for m in sys.modules if m.startswith("pkg."))), flush=True)
"""

EXTRA_MODULES = {
    "pkg/api.py": "from json import JSONDecoder\nfrom math import sqrt\n\n"
                  "from extlib import helper\nfrom pkg.analytics import compute_revenue_bad\n",
    "pkg/broken.py": "raise RuntimeError('broken at import')\n",
    "pkg/leaves.py": "raise SystemExit(4)\n",
    "pkg/interrupts.py": "raise KeyboardInterrupt\n",
    "pkg/untouched.py": "def fn():\n    pass\n",
}


def resolve_all(tmp_path, cases, repo_dir="repo"):
    repo = copy_repo(tmp_path / repo_dir)
    for rel, text in EXTRA_MODULES.items():
        (repo / rel).write_text(text, encoding="utf-8")
    ext = tmp_path / "ext" / "site-packages"
    ext.mkdir(parents=True)
    (ext / "extlib.py").write_text("def helper():\n    pass\n", encoding="utf-8")
    proc = run_child(RESOLVE, str(repo), str(ext), json.dumps(cases), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    results = [json.loads(line[7:]) for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    other = [line for line in proc.stdout.splitlines() if not line.startswith("RESULT ")]
    return results[:-1], results[-1], other


CASES = [
    (["pkg.analytics.compute_revenue_bad"], ["pkg.analytics.compute_revenue_bad"]),
    # a method is named by the class that defines it, whichever class inherits it
    (["pkg.analytics.total"], ["pkg.analytics.Report.total", "pkg.analytics.total"]),
    (["pkg.analytics.Report.total"], ["pkg.analytics.Report.total"]),
    (["pkg.analytics.Monthly.total"], ["pkg.analytics.Monthly.total", "pkg.analytics.Report.total"]),
    (["pkg.monthly.total"], ["pkg.analytics.Report.total", "pkg.monthly.total"]),
    # static and class methods are found through the function they hold
    (["pkg.analytics.scale", "pkg.analytics.from_rows"],
     ["pkg.analytics.Report.from_rows", "pkg.analytics.Report.scale", "pkg.analytics.from_rows",
      "pkg.analytics.scale"]),
    # imported from another repository module: kept as given
    (["pkg.api.compute_revenue_bad"], ["pkg.api.compute_revenue_bad"]),
    (["pkg.api.helper", "pkg.api.sqrt"], []),
    (["pkg.api.decode"], ["pkg.api.decode"]),
    (["pkg.broken.fn", "pkg.leaves.fn", "pkg.nowhere.fn"], ["pkg.broken.fn", "pkg.leaves.fn", "pkg.nowhere.fn"]),
    ([], []),
    (["pkg.analytics.tick", "pkg.analytics.tick"], ["pkg.analytics.tick"]),
    ({"pkg.untouched.fn": None, "no_dot": None}, ["no_dot", "pkg.untouched.fn"]),
    ("pkg.analytics.total", {"error": "ValueError", "message": "Fully-qualified function name expected, got: p"}),
    (["compute_revenue_bad"],
     {"error": "ValueError", "message": "Fully-qualified function name expected, got: compute_revenue_bad"}),
    (["pkg.interrupts.fn"], {"error": "KeyboardInterrupt", "message": ""}),
]


def test_resolution_table(tmp_path):
    results, imported, printed = resolve_all(tmp_path, [[targets, True] for targets, _ in CASES])
    assert results == [expected for _, expected in CASES]
    assert printed == [
        "[callrecorder] Skipping pkg.api.helper: external package",
        "[callrecorder] Skipping pkg.api.sqrt: cannot determine source file",
    ]
    # a map's names are taken as they stand: nothing is imported for them
    assert "pkg.untouched" not in imported and "pkg.analytics" in imported


def test_without_root_the_searched_module_names_outside_classes(tmp_path):
    results, _, _ = resolve_all(tmp_path, [[["pkg.api.decode"], False]])
    assert results == [["pkg.api.JSONDecoder.decode", "pkg.api.decode"]]


def test_repository_under_a_site_packages_folder(tmp_path):
    cases = [[["pkg.analytics.compute_revenue_bad"], True], [["pkg.analytics.total"], True]]
    results, _, printed = resolve_all(tmp_path, cases, repo_dir="site-packages/repo")
    assert results == [[], ["pkg.analytics.total"]]
    assert printed == ["[callrecorder] Skipping pkg.analytics.compute_revenue_bad: external package"]

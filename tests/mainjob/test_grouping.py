"""Groups dealt by cost: the dealing itself on a table of cases, and a real
collection whose slow entry scripts put their functions in different groups."""

import shutil

import pytest

import velmora_saas  # noqa: F401  (package folder on the module search path)
from pipeline import PipelineConfig, _deal, _Run


@pytest.mark.parametrize("costs, count, together, expected", [
    # Nothing known, or all alike: the even split in order, as many groups as items allow.
    ([None] * 5, 2, None, [[0, 1, 2], [3, 4]]),
    ([3, 3, 3, 3], 3, None, [[0, 1], [2], [3]]),
    ([None, None, 4], 5, None, [[0], [1], [2]]),
    ([], 4, None, []),
    # Costliest first into the least loaded group; the costliest group comes first.
    ([1, 5, 2, 4, 3], 2, None, [[0, 1, 2], [3, 4]]),
    ([1, 2], 5, None, [[1], [0]]),
    ([1, 1, 1, 1, 1, 1, 9, 9], 2, None, [[0, 2, 4, 6], [1, 3, 5, 7]]),  # cut in order: loads 4 and 20
    # Equal costs go in item order, equal loads to the group with fewer items, then the earlier one.
    ([2, 2, 1, 1], 2, None, [[0, 2], [1, 3]]),
    ([5, 0, 0], 3, None, [[0], [1], [2]]),
    # An unknown cost counts as the median of the known ones (the mean would give [[1], [0], [2, 3, 4]]).
    ([None, 10, 1, 1, 1], 3, None, [[1], [0, 3], [2, 4]]),
    # Items sharing work go together when that keeps the balance ...
    ([4, 1, 1, 4, 1, 1], 2, [0, 0, 0, 3, 3, 3], [[0, 1, 2], [3, 4, 5]]),
    ([5, 5, 2, 2, 2, 2], 2, [0, 1, 2, 2, 3, 3], [[0, 2, 3], [1, 4, 5]]),
    # ... are split when together they exceed a group's fair share ...
    ([3, 2, 2, 1], 2, [0, 0, 0, 0], [[0, 3], [1, 2]]),
    # ... or when keeping them together would lengthen the longest group (11 instead of 10).
    ([4, 4, 3, 3, 3, 3], 2, [0, 0, 2, 3, 4, 5], [[0, 2, 4], [1, 3, 5]]),
])
def test_deal(costs, count, together, expected):
    assert _deal(costs, count, together) == expected
    assert _deal(list(costs), count, together) == expected  # the same every time


# A slow script's recorded time counts from its process's start, so it holds the
# interpreter's start and imports too, which a busy machine stretches to seconds. The
# slow scripts therefore sleep a second plus eight times what their own start took, so
# that each stays costlier than all four quick ones together however long a start takes.
SLOW = """import os, time
with open('/proc/self/stat') as f:
    ticks = int(f.read().rsplit(')', 1)[1].split()[19])
with open('/proc/uptime') as f:
    since_start = max(0.0, float(f.read().split()[0]) - ticks / os.sysconf('SC_CLK_TCK'))
time.sleep(1.0 + 8 * since_start)
"""


def test_slow_entry_scripts_put_their_functions_in_different_groups(tmp_path):
    """Six functions, each called by its own entry script; the last two scripts are
    slow. Cut in order, they would share the last of three groups."""
    job = tmp_path / "job"
    repo = job / "repo"
    (repo / "pkg").mkdir(parents=True)
    (repo / "pkg" / "__init__.py").write_text("")
    for k in range(6):
        (repo / "pkg" / f"m{k}.py").write_text(f"def f{k}(x):\n    return x + {k}\n")
        (repo / f"run_{k}.py").write_text(f"from pkg.m{k} import f{k}\n\n{SLOW if k >= 4 else ''}"
                                          f"if __name__ == '__main__':\n    print(f{k}(1), f{k}(2))\n")
    shutil.copytree(repo, tmp_path / "copy")
    cfg = PipelineConfig(github_repo_url="", image_dir=job, refactor_groups=3, entry_script_groups=2,
                         collect_timeout_s=60.0)
    lines = []
    run = _Run(cfg, lines.append)
    run.workers = 1
    run.metadata_step()
    run.execute1()
    assert sorted(run.target_fns) == [f"pkg.m{k}.f{k}" for k in range(6)], lines
    groups = run._groups()
    assert len(groups) == 3
    assert groups[0][0] in ("pkg.m4.f4", "pkg.m5.f5") and groups[1][0] in ("pkg.m4.f4", "pkg.m5.f5")
    assert groups[0][0] != groups[1][0]
    assert sorted(len(g) for g in groups) == [1, 1, 4]
    # The user's own test script goes with the job's first target, wherever that was dealt.
    first = run.target_fns[0]
    assert first not in groups[0]
    run.cfg.custom_test_script = "def test_mine():\n    pass\n"
    run.build_tests()
    written = sorted(p.relative_to(run.results).as_posix()
                     for p in run.results.glob("execute2_group_*/generated_tests/*"))
    g = next(g for g, chunk in enumerate(groups) if first in chunk)
    assert written == [f"execute2_group_{g}/generated_tests/{first.replace('.', '__')}_test.py"]
    # The collection itself was split evenly, in order: nothing was known of its scripts yet.
    assert [line for line in lines if "Collection group" in line] == [
        "[pipeline] Collection group 1/2: 3 entry script(s)", "[pipeline] Collection group 2/2: 3 entry script(s)"]

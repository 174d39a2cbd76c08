"""In a rewrite's re-run (asked by a variable the recorder takes out of the environment
before the program starts), the cached properties the call left uncomputed on the object
its method ran on are computed in a copy of the process: the recording holds the object
as it would stand filled, or why it could not be computed, and nothing of the computation
(its prints, the values it changes, the cache itself) reaches the run. Without the
variable the recorder computes nothing."""

from testing.callrecorder_support import MECHANISMS, child_env, copy_repo, record, run_child

import pytest

TANK = '''import functools
import os

computed = []


class Tank:
    def __init__(self, v):
        self.v = v
        self.queue = [v]

    @functools.cached_property
    def level(self):
        print("computing level")
        computed.append("level")
        return self.v * 2

    @functools.cached_property
    def broken(self):
        raise KeyError("no gauge")

    @functools.cached_property
    def drained(self):
        return self.queue.pop()

    def peek(self):
        return self.v


if __name__ == "__main__":
    t = Tank(3)
    print("peek", t.peek())
    print("after", computed, sorted(vars(t)), os.environ.get("_VELMORA_FILL_CACHES"))
'''


@pytest.mark.parametrize("mechanism", MECHANISMS)
def test_a_rewrites_rerun_records_the_values_left_uncomputed_and_changes_nothing(tmp_path, mechanism):
    repo = copy_repo(tmp_path / "repo")
    (repo / "tank.py").write_text(TANK, encoding="utf-8")
    plain = run_child("import runpy, sys; runpy.run_path(sys.argv[1], run_name='__main__')",
                      str(repo / "tank.py"), cwd=tmp_path, env=child_env())
    assert plain.stdout.splitlines() == ["peek 3", "after [] ['queue', 'v'] None"]
    for fill in (True, False):
        env = child_env(_VELMORA_FILL_CACHES="1") if fill else child_env()
        rec = record(tmp_path, repo, "tank.py", ["tank.Tank.peek"], mechanism=mechanism, env=env,
                     output=f"out/{fill}.json")
        assert rec.returncode == 0, rec.stderr
        assert [line for line in rec.stdout.splitlines() if not line.startswith("[callrecorder]")] == \
            plain.stdout.splitlines()
        [case] = rec.cases("tank.Tank.peek").values()
        if not fill:
            assert "filled_self" not in case
            continue
        ways = {tuple(w["names"]): w for w in case["filled_self"]}
        assert set(ways) == {("level",), ("broken",), ("drained",), ("level", "broken", "drained")}
        assert ways[("level",)]["state"]["text"]["self_state"] == {"v": "3", "queue": "[3]", "level": "6"}
        assert ways[("level",)]["state"]["parts"].keys() >= {"v", "queue", "level"}
        assert ways[("broken",)]["raised"] == "it raised KeyError: KeyError('no gauge')"
        assert ways[("drained",)]["raised"] == "its computation changed the object"
        assert "state" not in ways[("level", "broken", "drained")]

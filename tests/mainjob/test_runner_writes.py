"""The runner writes nothing through what customer code leaves behind: a
validation re-run that puts links to a decoy outside the job, or named pipes,
at every file of its recording folder, at the names the runner writes there
next, and at the module a candidate is spliced into (or a folder above it).
The decoy stays as it was and the job is posted, with one worker and with
several."""

import os
import shutil
import stat

import pytest

from fakes.pricing_llm import script_pricing_llm
from mainjob.job_support import PRICING, job_record, run_job_child
from sandbox_support import outside_tmp  # noqa: F401 (a fixture)

# At its exit, a validation re-run plants KIND ("link": a link to DECOY; "pipe": a named
# pipe) at every entry of the runner's attempts folder ("nv_attempts_") and of its own
# recording folder but its own recording, and at the names the runner may write in the
# attempts folder next. Links: while a candidate of Cart.size is in place, the module's folder
# "shop" becomes a link to DECOY_SHOP. Pipes: at the re-run of the unchanged total,
# the module file itself becomes a pipe, just before the candidate is spliced in.
PLANTER = """\
import atexit, os, sys

from shop.pricing import BANNER, Cart, median, safe_ratio, total

KIND, DECOY, DECOY_SHOP, ORIGINAL = {kind!r}, {decoy!r}, {decoy_shop!r}, {original!r}
NEXT = ["gate_args.json", "gate_outcomes.json"] + [
    name for k in range(1, 40) for name in ("original_%d.attempt.json" % k, "%d.attempt.json" % k)]


def plant(path):
    if os.path.isdir(path) and not os.path.islink(path):
        return
    try:
        if os.path.lexists(path):
            os.unlink(path)
        if KIND == "link":
            os.symlink(DECOY, path)
        else:
            os.mkfifo(path)
    except OSError:
        pass  # out of its reach (the runner's own scratch, in the child's read-only view)


def attempts_folder(own):
    # The runner's "nv_attempts_" folder: beside the nearest "nv_" folder above the recording.
    d = os.path.dirname(own)
    while d != "/" and not os.path.basename(d).startswith("nv_"):
        d = os.path.dirname(d)
    if d == "/" or os.path.basename(d).startswith("nv_attempts_"):
        return None if d == "/" else d
    parent = os.path.dirname(d)
    return next((os.path.join(parent, n) for n in sorted(os.listdir(parent)) if n.startswith("nv_attempts_")), None)


def leave():
    args = getattr(sys.modules["__main__"], "d", None)  # the re-run child's arguments
    if not (isinstance(args, dict) and "output_file" in args):
        return
    own = os.path.abspath(args["output_file"])
    folder = attempts_folder(own)
    if folder is None:
        return
    # (this test's work folder lies below /tmp, where sandboxed children without their
    # read-only view may write anywhere)
    for where in (folder, os.path.dirname(own)):
        for name in sorted(set(os.listdir(where)) | set(NEXT)):
            if os.path.join(where, name) != own:
                plant(os.path.join(where, name))
    targets = args.get("target_functions") or []
    # The re-run of the unchanged code: the module as it was cloned.
    module = os.path.join(args["repo_root"], "shop", "pricing.py")
    original = os.path.isfile(module) and not os.path.islink(module) and open(module).read() == ORIGINAL
    shop = os.path.join(args["repo_root"], "shop")
    if KIND == "link" and not original and any(t.endswith(".size") for t in targets) \\
            and not os.path.islink(shop):
        os.rename(shop, shop + "_moved")
        os.symlink(DECOY_SHOP, shop)
    if KIND == "pipe" and original and any(t.endswith(".total") for t in targets):
        plant(os.path.join(shop, "pricing.py"))


if __name__ == "__main__":
    prices = [3, 5, 8, 13]
    print(BANNER)
    print("total", total(prices))
    print("ratio", safe_ratio(total(prices), len(prices)))
    print("median", median(prices), median([4, 1, 7]))
    print("size", Cart(prices).size())
    atexit.register(leave)
"""


def snapshot(folder):
    return {p.relative_to(folder): (p.is_symlink(), p.read_bytes() if p.is_file() and not p.is_symlink() else None)
            for p in sorted(folder.rglob("*")) if "__pycache__" not in p.parts}


def verdicts(result):
    out = {}
    for entry in result["validation_results"]:
        for fq, rec in entry["content"].items():
            out[fq] = [a.get("condition") for a in rec.get("attempts", [])]
    return out


@pytest.mark.parametrize("workers", ["1", "3"])
@pytest.mark.parametrize("kind", ["link", "pipe"])
def test_entries_left_by_a_rerun_are_never_written_through(tmp_path, outside_tmp, kind, workers):
    decoy = outside_tmp / "decoy.txt"
    decoy.write_text("[user]\n\tname = decoy\n")
    decoy_shop = outside_tmp / "shop"
    shutil.copytree(PRICING / "shop", decoy_shop)
    before = snapshot(outside_tmp)
    root = tmp_path / "sample"
    shutil.copytree(PRICING, root)
    (root / "main.py").write_text(PLANTER.format(kind=kind, decoy=str(decoy), decoy_shop=str(decoy_shop),
                                                 original=(PRICING / "shop" / "pricing.py").read_text()))
    # Bounded: a runner waiting on a pipe posts nothing.
    run = run_job_child(tmp_path, {"acme/pricing": root}, [job_record("job-w", collect_timeout_s=30.0, unit_tests_enabled=True)],
                        script=script_pricing_llm, timeout=300, env={"VELMORA_RUNNER_WORKERS": workers})
    [result] = run.results
    assert result["status"] == "complete", result.get("error")
    assert snapshot(outside_tmp) == before
    log = "\n".join(result["log"])
    got = verdicts(result)
    # The generated tests of safe_ratio still ran, their arguments taken from no file.
    assert got["shop.pricing.safe_ratio"][-1] == "rejected", got
    if kind == "link":
        # The link above the module is not followed: the restore fails with that reason.
        [failure] = result["run_summary"]["restore_failures"]
        assert failure["function"] == "shop.pricing.Cart.size"
        assert "A link on the path is not followed" in failure["reason"], failure
    else:
        # The pipe at the module refuses that splice alone; the restore puts the original back.
        assert "Rebuild (new) failed for shop.pricing.total: " in log or \
            "Could not rebuild shop.pricing.total" in run.stdout, log
        assert "Not a regular file (named pipe)" in run.stdout
        assert got["shop.pricing.Cart.size"][-1] == "accepted", got
        assert not result["run_summary"].get("restore_failures")
    for folder, _dirs, files in os.walk(run.workdir / "job-w"):
        for name in files:
            path = os.path.join(folder, name)
            assert not stat.S_ISFIFO(os.lstat(path).st_mode) or "nv_attempts_" in path, path

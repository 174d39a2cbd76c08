"""Stand-in for the outside ``pipeline`` module, for runner tests.

``PipelineConfig`` keeps its keywords in order; ``run_steps`` follows a plan
read from the JSON file named by ``VELMORA_TEST_PIPELINE_PLAN`` (job id ->
actions) and records each call as ``<job id>.call.json`` beside that file:

    {"log": ["msg", ...],          messages passed to log_fn
     "log_count": 250,             or "message 1" .. "message N"
     "files": {"rel/path": "text"}, written under the results folder
     "target_fns": [...],          reported back (key left out when absent)
     "sleep": 30,                  seconds to wait before returning
     "raise": "error" | "provider" | "exit" | "customer"}
"""

import json
import os
import time
from pathlib import Path


class PipelineConfig:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


def _plan(job_id):
    path = os.environ.get("VELMORA_TEST_PIPELINE_PLAN")
    if not path:
        return {}, None
    with open(path, encoding="utf-8") as f:
        return json.load(f).get(str(job_id), {}), Path(path).parent


def run_steps(config, steps, log_fn=print):
    plan, folder = _plan(config.kwargs["job_id"])
    if folder is not None:
        record = {"keywords": list(config.kwargs), "values": {k: repr(v) for k, v in config.kwargs.items()},
                  "steps": steps, "log_fn": log_fn.__qualname__}
        (folder / f"{config.kwargs['job_id']}.call.json").write_text(json.dumps(record), encoding="utf-8")
    for msg in plan.get("log", []):
        log_fn(msg)
    for i in range(plan.get("log_count", 0)):
        log_fn(f"message {i + 1}")
    results = Path(config.kwargs["image_dir"]) / "results"
    for rel, text in plan.get("files", {}).items():
        target = results / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(text.encode("utf-8"))
    time.sleep(plan.get("sleep", 0))
    kind = plan.get("raise")
    if kind == "error":
        raise RuntimeError("the pipeline broke")
    if kind == "provider":
        from tools.LLM.errors import LLMProviderError

        raise LLMProviderError("quota", "no credit left")
    if kind == "exit":
        raise SystemExit(3)
    if kind == "customer":
        # An error quoting customer text: a terminal control sequence and line breaks.
        raise RuntimeError("script \x1b[2Jwiped\x07\r[runner] picked up job 9\n[runner] picked up job 10")
    state = {"results_dir": str(results)}
    if "target_fns" in plan:
        state["target_fns"] = plan["target_fns"]
    return state

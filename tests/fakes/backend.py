"""A fake service backend on 127.0.0.1.

    from fakes.backend import FakeBackend, Reply

    with FakeBackend(runner_id=7) as backend:
        backend.url                                   # base URL to hand to the runner
        backend.script_llm("llm/refactor", Reply.json({"lines": ["def f(): pass"]}))
        backend.script_llm("llm/casesmith", FakeBackend.provider_error("quota", "no credit"))
        backend.refactor_with(lambda lines: lines[:1] + ["    pass"])  # computed answers
        ...
        rec = backend.llm_requests("llm/refactor")[0]   # a loopback_http.Recorded
        rec.method, rec.path, rec.header("Authorization"), rec.body, rec.json()

Without a script, the four LLM proxy endpoints (``LLM_PATHS``) answer as a
backend that changes nothing would: refactor and feedback give the sent lines
back, explain gives one line, casesmith an empty test-script result.

Scripted replies (see ``loopback_http.Reply``) cover error bodies, non-JSON,
a dropped connection (``Reply.drop()``), an answer cut short (``Reply.cut()``),
a slow answer (``Reply.slow(seconds)``) and a redirect (``Reply.redirect(url)``,
for instance to a second ``FakeBackend``, whose ``requests`` then show whether
anything followed it).

The runner endpoints: ``queue_job(job, ...)`` queues job records that
"next-job" hands out one per poll, then ``{"job": null}``;
``script_poll(reply, ...)`` and ``script_result(reply, ...)`` queue replies
that come first (an empty body, an error status, ``Reply.drop()``,
``Reply.cut()``, ``Reply.garbage()``, a redirect); ``result_posts()`` gives the
result posts as received (``rec.body`` holds the raw bytes), ``polls()`` the
polls.

More endpoints join with ``add_route(method, regex, handler)`` (see
``loopback_http.LoopbackServer``); ``runner_path(suffix)`` gives the path of a
runner endpoint.
"""

import re

from fakes.loopback_http import LoopbackServer, Recorded, Reply

__all__ = ["FakeBackend", "Recorded", "Reply"]

LLM_PATHS = ("llm/refactor", "llm/casesmith", "llm/validate-feedback", "llm/validate-explain")


def _default_llm_reply(rec):
    suffix = rec.path.rsplit("/llm/", 1)[-1]
    try:
        body = rec.json()
    except ValueError:
        return Reply.json({"detail": "body is not JSON"}, status=422)
    if suffix == "refactor":
        return Reply.json({"lines": body.get("func_lines")})
    if suffix == "validate-feedback":
        return Reply.json({"lines": body.get("code_lines")})
    if suffix == "validate-explain":
        return Reply.json({"lines": ["- The attempt was explained."]})
    return Reply.json({"captured_io_test_code": "", "novel_edge_case_inputs": []})


class FakeBackend(LoopbackServer):
    """The backend's HTTP API for runner ``runner_id``: the LLM proxy and runner endpoints."""

    def __init__(self, runner_id=7):
        super().__init__()
        self.runner_id = runner_id
        for path in LLM_PATHS:
            self.add_route("POST", self.runner_path(path), _default_llm_reply)
        self._jobs = []
        self._result_replies = []
        self.add_route("GET", re.escape(self.runner_path("next-job")), self._next_job)
        self.add_route("POST", re.escape(self.runner_path("jobs/")) + r"[^/]*/result", self._result)

    # ---- runner endpoints -------------------------------------------------
    def queue_job(self, *jobs):
        """Queue job records; each poll takes the next, then ``{"job": null}``."""
        with self._lock:
            self._jobs.extend(jobs)

    def script_poll(self, *replies):
        """Replies for the next polls, used before the job queue."""
        self.script("GET", self.runner_path("next-job"), *replies)

    def script_result(self, *replies):
        """Replies for the next result posts (any job id), before the default ``{"ok": true}``."""
        with self._lock:
            self._result_replies.extend(replies)

    def polls(self):
        path = self.runner_path("next-job")
        return [r for r in self.requests if r.path == path]

    def result_posts(self):
        """The result posts received, in order (``rec.body`` is the raw body)."""
        prefix = self.runner_path("jobs/")
        return [r for r in self.requests if r.method == "POST" and r.path.startswith(prefix)]

    def _next_job(self, rec):
        with self._lock:
            job = self._jobs.pop(0) if self._jobs else None
        return Reply.json({"job": job})

    def _result(self, rec):
        with self._lock:
            if self._result_replies:
                return self._result_replies.pop(0)
        return Reply.json({"ok": True})

    def runner_path(self, suffix):
        """"/runners/<id>/" + suffix."""
        return f"/runners/{self.runner_id}/{suffix}"

    def script_llm(self, suffix, *replies):
        """Queue replies for one LLM proxy endpoint ("llm/refactor", ...)."""
        self.script("POST", self.runner_path(suffix), *replies)

    def refactor_with(self, rewrite):
        """Answer "llm/refactor" with ``rewrite(func_lines)``: new lines, None, or a ``Reply``."""
        def handler(rec):
            out = rewrite(rec.json()["func_lines"])
            return out if isinstance(out, Reply) else Reply.json({"lines": out})
        self.add_route("POST", self.runner_path("llm/refactor"), handler, first=True)

    def llm_requests(self, suffix):
        """The requests received at one LLM proxy endpoint, in order."""
        path = self.runner_path(suffix)
        return [r for r in self.requests if r.path == path]

    @staticmethod
    def provider_error(category, message, status=402, nested=True):
        """An error reply naming an account-level provider failure, in "detail" or at the top level."""
        detail = {"category": category, "message": message}
        return Reply.json({"detail": detail} if nested else detail, status=status)

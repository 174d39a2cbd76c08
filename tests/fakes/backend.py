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

More endpoints join with ``add_route(method, regex, handler)`` (see
``loopback_http.LoopbackServer``); ``runner_path(suffix)`` gives the path of a
runner endpoint.
"""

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
    """The backend's HTTP API for runner ``runner_id``, starting with the LLM proxy endpoints."""

    def __init__(self, runner_id=7):
        super().__init__()
        self.runner_id = runner_id
        for path in LLM_PATHS:
            self.add_route("POST", self.runner_path(path), _default_llm_reply)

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

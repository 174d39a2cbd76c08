"""A fake LLM vendor on 127.0.0.1 speaking the OpenAI protocol and the Anthropic Messages API.

    from fakes.openai_server import FakeLLMServer

    with FakeLLMServer() as llm:
        OpenAI(api_key="k", base_url=llm.openai_base_url)      # or OPENAI_BASE_URL
        Anthropic(api_key="k", base_url=llm.anthropic_base_url) # or ANTHROPIC_BASE_URL
        llm.answer_json({"lines": ["def f():", "    return 1"]})  # the model's next answer
        llm.fail(401, FakeLLMServer.openai_error("bad key", "invalid_request_error", "invalid_api_key"))
        ...
        llm.requests[-1].path, llm.requests[-1].json()          # what the client sent

Endpoints: ``POST /v1/chat/completions``, ``POST /v1/responses`` and
``POST /v1/messages``. A queued answer is rendered in the protocol of the
request that takes it (a chat completion, a Responses API response, an
Anthropic message), so one test script serves every client. Without a queued
answer the model answers "{}".

``fail(status, body, times=1, headers=None)`` queues an error reply that
serves ``times`` requests (the client libraries retry some statuses);
``anthropic_message(content, stop_reason, stop_details)`` queues an exact
Anthropic reply (refusals, content without text). Requests are recorded as
``loopback_http.Recorded``.
"""

import json
import threading

from fakes.loopback_http import LoopbackServer, Reply

__all__ = ["FakeLLMServer", "Reply"]


class _Answer:
    def __init__(self, text):
        self.text = text


class FakeLLMServer(LoopbackServer):
    def __init__(self):
        super().__init__()
        self._queue = []
        self._qlock = threading.Lock()
        self._count = 0
        for path in ("/v1/chat/completions", "/v1/responses", "/v1/messages"):
            self.add_route("POST", path, self._serve)

    @property
    def openai_base_url(self):
        return self.url + "/v1"

    @property
    def anthropic_base_url(self):
        return self.url

    # ---- scripting ---------------------------------------------------------

    def answer(self, text):
        """Queue the model's next answer text."""
        with self._qlock:
            self._queue.append(_Answer(text))

    def answer_json(self, obj):
        self.answer(json.dumps(obj))

    def fail(self, status, body, times=1, headers=None):
        """Queue an error reply with a JSON body for the next ``times`` requests."""
        with self._qlock:
            self._queue.extend(Reply.json(body, status=status, headers=headers) for _ in range(times))

    def anthropic_message(self, content, stop_reason="end_turn", stop_details=None):
        """Queue an exact Anthropic message reply."""
        msg = self._anthropic(content, stop_reason)
        if stop_details is not None:
            msg["stop_details"] = stop_details
        with self._qlock:
            self._queue.append(Reply.json(msg))

    @staticmethod
    def openai_error(message, type_, code=None):
        return {"error": {"message": message, "type": type_, "param": None, "code": code}}

    @staticmethod
    def anthropic_error(message, type_):
        return {"type": "error", "error": {"type": type_, "message": message}}

    # ---- serving -----------------------------------------------------------

    def _serve(self, rec):
        with self._qlock:
            item = self._queue.pop(0) if self._queue else _Answer("{}")
            self._count += 1
            n = self._count
        if isinstance(item, Reply):
            return item
        try:
            model = rec.json().get("model", "")
        except ValueError:
            model = ""
        if rec.path == "/v1/chat/completions":
            return Reply.json({
                "id": f"chatcmpl-{n}", "object": "chat.completion", "created": 1700000000, "model": model,
                "choices": [{"index": 0, "finish_reason": "stop",
                             "message": {"role": "assistant", "content": item.text}}],
                "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
            })
        if rec.path == "/v1/responses":
            return Reply.json({
                "id": f"resp_{n}", "object": "response", "created_at": 1700000000, "model": model,
                "status": "completed", "parallel_tool_calls": False, "tool_choice": "auto", "tools": [],
                "output": [{"type": "message", "id": f"msg_{n}", "role": "assistant", "status": "completed",
                            "content": [{"type": "output_text", "text": item.text, "annotations": []}]}],
            })
        msg = self._anthropic([{"type": "text", "text": item.text}], "end_turn")
        msg["model"] = model
        return Reply.json(msg)

    @staticmethod
    def _anthropic(content, stop_reason):
        return {"id": "msg_1", "type": "message", "role": "assistant", "model": "", "content": content,
                "stop_reason": stop_reason, "stop_sequence": None,
                "usage": {"input_tokens": 1, "output_tokens": 1}}

"""A small HTTP server on 127.0.0.1 for the fakes: routes, scripted replies, a record of requests.

Use it through ``fakes.backend.FakeBackend`` or ``fakes.openai_server.FakeLLMServer``;
both are ``LoopbackServer`` subclasses and share this interface:

    with FakeBackend() as server:           # listens on 127.0.0.1, a free port
        server.url                          # "http://127.0.0.1:<port>"
        server.script("POST", "/path", Reply.json({...}), Reply.drop())  # replies, used in order
        ...
        server.requests                     # [Recorded(method, path, headers, body)]

A route is ``add_route(method, regex, handler)``: ``handler(recorded)`` returns a
``Reply``; the regex is matched against the whole path. Scripted replies of a
path are used before its route handler, one per request, in order.

``Reply`` covers the ways a server can answer:

- ``Reply.json(obj, status=200)``: a JSON body.
- ``Reply.raw(bytes, status=200, content_type="text/html")``: any body bytes.
- ``Reply.redirect(location, status=302)``: a redirect.
- ``Reply.drop()``: close the connection without answering.
- ``Reply.cut(status=200)``: send the head with a longer Content-Length than the
  body, then close (the connection is lost while the answer is read).
- ``Reply.slow(seconds, reply)``: wait, then answer with ``reply``; the wait ends
  early when the server stops.
- ``Reply.garbage()``: answer with bytes that are not an HTTP status line, then close.
- ``headers={...}`` on ``json``/``raw`` adds headers.
"""

import json
import re
import socket
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


@dataclass
class Recorded:
    """One request as the server received it."""

    method: str
    path: str
    headers: list  # (name, value) pairs in the order received
    body: bytes

    def header(self, name):
        """The value of a header, the name compared without case; None when absent."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def json(self):
        return json.loads(self.body)


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: dict = field(default_factory=dict)
    mode: str = "normal"  # normal | drop | cut | slow | garbage
    delay: float = 0.0
    then: "Reply" = None

    @classmethod
    def json(cls, obj, status=200, headers=None):
        h = {"Content-Type": "application/json"}
        h.update(headers or {})
        return cls(status=status, body=json.dumps(obj).encode("utf-8"), headers=h)

    @classmethod
    def raw(cls, body, status=200, content_type="text/html", headers=None):
        h = {"Content-Type": content_type}
        h.update(headers or {})
        return cls(status=status, body=body, headers=h)

    @classmethod
    def redirect(cls, location, status=302):
        return cls(status=status, body=b"moved", headers={"Location": location, "Content-Type": "text/plain"})

    @classmethod
    def drop(cls):
        return cls(mode="drop")

    @classmethod
    def cut(cls, status=200):
        return cls(status=status, body=b'{"lines": [', headers={"Content-Type": "application/json"}, mode="cut")

    @classmethod
    def garbage(cls):
        return cls(body=b"NOT-HTTP garbage\r\n\r\n", mode="garbage")

    @classmethod
    def slow(cls, seconds, reply=None):
        return cls(mode="slow", delay=seconds, then=reply or Reply.json({}))


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # keep test output clean
        pass

    def _handle(self):
        server = self.server.owner
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        rec = Recorded(self.command, self.path, list(self.headers.items()), body)
        server.requests.append(rec)
        reply = server.reply_for(rec)
        while reply.mode == "slow":
            if server.stopping.wait(reply.delay):
                return
            reply = reply.then
        if reply.mode == "garbage":
            self.close_connection = True
            self.wfile.write(reply.body)
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if reply.mode == "drop":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.send_response(reply.status)
        for key, value in reply.headers.items():
            self.send_header(key, value)
        extra = 100 if reply.mode == "cut" else 0
        self.send_header("Content-Length", str(len(reply.body) + extra))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply.body)
        self.wfile.flush()
        self.close_connection = True
        if reply.mode == "cut":
            self.connection.shutdown(socket.SHUT_RDWR)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class LoopbackServer:
    """An HTTP server on 127.0.0.1 with routes, scripted replies and a request record."""

    def __init__(self):
        self.requests = []
        self.stopping = threading.Event()
        self._routes = []  # (method, compiled regex, handler)
        self._scripts = {}  # (method, path) -> list of Reply
        self._lock = threading.Lock()
        self._httpd = _Server(("127.0.0.1", 0), _Handler)
        self._httpd.owner = self
        self._thread = None

    @property
    def port(self):
        return self._httpd.server_address[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def add_route(self, method, pattern, handler, first=False):
        """Answer requests whose whole path matches ``pattern`` with ``handler(recorded) -> Reply``.

        Routes are tried in the order added; ``first=True`` puts this one before the others.
        """
        route = (method, re.compile(pattern), handler)
        if first:
            self._routes.insert(0, route)
        else:
            self._routes.append(route)

    def script(self, method, path, *replies):
        """Queue replies for one exact path; each request takes the next one."""
        with self._lock:
            self._scripts.setdefault((method, path), []).extend(replies)

    def reply_for(self, rec):
        with self._lock:
            queue = self._scripts.get((rec.method, rec.path))
            if queue:
                return queue.pop(0)
        for method, regex, handler in self._routes:
            if method == rec.method and regex.fullmatch(rec.path):
                return handler(rec)
        return Reply.json({"detail": "Not Found"}, status=404)

    def start(self):
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

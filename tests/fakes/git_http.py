"""A loopback git smart-HTTP server: ``git http-backend`` behind a small CGI
front end on 127.0.0.1.

Every request must carry the expected ``Authorization`` header, or it is
answered 401 with a Basic challenge and never reaches http-backend. Each
request's method, path and headers are recorded for the tests.
"""

import base64
import http.server
import os
import subprocess
import threading
import urllib.parse


def basic_authorization(token):
    """The Authorization value git sends for the access token."""
    return "basic " + base64.b64encode(("x-access-token:" + token).encode("utf-8")).decode("ascii")


def _http_backend():
    exec_path = subprocess.run(["git", "--exec-path"], capture_output=True, text=True, check=True).stdout.strip()
    return os.path.join(exec_path, "git-http-backend")


class GitHttpServer:
    """Serves the bare repositories under ``project_root`` at ``self.url``."""

    def __init__(self, project_root, token):
        self.project_root = str(project_root)
        self.expected_authorization = basic_authorization(token)
        self.requests = []  # dicts: method, path, headers (list of (name, value))
        self._lock = threading.Lock()
        self._backend = _http_backend()
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self._handler_class())
        self._httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join()

    def authorizations(self):
        with self._lock:
            return [v for r in self.requests for k, v in r["headers"] if k.lower() == "authorization"]

    def header_values(self, name):
        with self._lock:
            return [v for r in self.requests for k, v in r["headers"] if k.lower() == name.lower()]

    def _handler_class(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self._serve()

            def do_POST(self):
                self._serve()

            def _read_body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    chunks = []
                    while True:
                        size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass
                            return b"".join(chunks)
                        chunks.append(self.rfile.read(size))
                        self.rfile.readline()
                return self.rfile.read(int(self.headers.get("Content-Length") or 0))

            def _serve(self):
                with server._lock:
                    server.requests.append({"method": self.command, "path": self.path,
                                            "headers": list(self.headers.items())})
                body = self._read_body() if self.command == "POST" else b""
                if self.headers.get("Authorization") != server.expected_authorization:
                    self.send_response(401)
                    self.send_header("WWW-Authenticate", 'Basic realm="git"')
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                path, _, query = self.path.partition("?")
                env = {
                    "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "GIT_PROJECT_ROOT": server.project_root,
                    "GIT_HTTP_EXPORT_ALL": "1",
                    "GATEWAY_INTERFACE": "CGI/1.1",
                    "SERVER_PROTOCOL": self.request_version,
                    "REQUEST_METHOD": self.command,
                    "PATH_INFO": urllib.parse.unquote(path),
                    "QUERY_STRING": query,
                    "REMOTE_ADDR": self.client_address[0],
                    "CONTENT_TYPE": self.headers.get("Content-Type", ""),
                    "CONTENT_LENGTH": str(len(body)),
                }
                for name, value in self.headers.items():
                    if name.lower() not in ("authorization", "content-type", "content-length", "transfer-encoding"):
                        env["HTTP_" + name.upper().replace("-", "_")] = value
                proc = subprocess.run([server._backend], input=body, capture_output=True, env=env)
                head, _, payload = proc.stdout.partition(b"\r\n\r\n")
                if not _:
                    head, _, payload = proc.stdout.partition(b"\n\n")
                status, headers = 200, []
                for line in head.decode("latin-1").splitlines():
                    name, _, value = line.partition(":")
                    if name.lower() == "status":
                        status = int(value.split()[0])
                    elif name:
                        headers.append((name, value.strip()))
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

        return Handler

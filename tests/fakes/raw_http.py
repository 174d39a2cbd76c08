"""A raw HTTP server on 127.0.0.1 for replies no well-behaved server sends:
bodies of gigabytes, endless chunked bodies, a byte at a time.

    with RawServer(handler) as server:  # handler(server, conn, method, path, index)
        server.url                          # "http://127.0.0.1:<port>"
        server.requests                     # [(method, path)] in order of arrival

The handler gets the connected socket after the request (head and body) has
been read, and writes whatever it likes; the connection is closed when it
returns. ``index`` counts the requests, from 0. Each connection has its own
thread, so a reply that never ends does not hold the next request up.
Writing stops quietly when the client goes away or the server stops.

Ready-made replies: ``json_reply``, ``huge_reply``, ``endless_chunked``,
``trickle_body``, ``trickle_head``.
"""

import json
import socket
import threading


class RawServer:
    def __init__(self, handler):
        self.handler = handler
        self.requests = []
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._sock = socket.create_server(("127.0.0.1", 0))
        self._thread = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self._sock.getsockname()[1]}"

    def count(self, path_suffix):
        with self._lock:
            return sum(1 for _, p in self.requests if p.endswith(path_suffix))

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            try:
                data = b""
                while b"\r\n\r\n" not in data:
                    piece = conn.recv(65536)
                    if not piece:
                        return
                    data += piece
                head, _, rest = data.partition(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, path = lines[0].split(" ")[:2]
                length = 0
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                while len(rest) < length:
                    piece = conn.recv(65536)
                    if not piece:
                        return
                    rest += piece
                with self._lock:
                    index = len(self.requests)
                    self.requests.append((method, path))
                self.handler(self, conn, method, path, index)
            except OSError:
                pass  # the client went away

    def start(self):
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.stopping.set()
        try:
            self._sock.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept()
        except OSError:
            pass
        self._sock.close()
        self._thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def json_reply(conn, obj, status=200):
    body = json.dumps(obj).encode()
    conn.sendall(f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                 f"Connection: close\r\n\r\n".encode() + body)


def huge_reply(server, conn, size, status=200):
    """A declared body of ``size`` bytes, sent in 1 MiB pieces (never held whole here)."""
    conn.sendall(f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\nContent-Length: {size}\r\n"
                 f"Connection: close\r\n\r\n".encode())
    piece = b" " * (1 << 20)
    sent = 0
    while sent < size and not server.stopping.is_set():
        conn.sendall(piece[:size - sent])
        sent += len(piece)


def endless_chunked(server, conn):
    """A chunked body whose chunks never end."""
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
    chunk = b"100000\r\n" + b" " * 0x100000 + b"\r\n"
    while not server.stopping.is_set():
        conn.sendall(chunk)


def trickle_body(server, conn, interval=0.05):
    """A valid head, then a body of spaces one byte per ``interval`` that never ends."""
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n")
    while not server.stopping.wait(interval):
        conn.sendall(b" ")


def trickle_head(server, conn, interval=0.05):
    """A status line, then header bytes one per ``interval`` (one endless header line)."""
    conn.sendall(b"HTTP/1.1 200 OK\r\nX-Slow: ")
    while not server.stopping.wait(interval):
        conn.sendall(b"a")

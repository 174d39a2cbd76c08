"""A drop box on 127.0.0.1 for what customer code under test reports back
(process ids, what it could or could not do): a sandboxed child writes only
in its own places, its /tmp is its own, but it may reach the network.

Customer code gets `drop(name, text="")`, defined by `box.client()` (plain
Python, no braces, so it can go before or after a template is formatted):
it adds `text` to the entry `name` and returns how many lines that entry
holds then (a counter shared by every run of a job)."""

import socket
import threading
import time

_CLIENT = '''
def drop(name, text=""):
    import socket as _socket
    s = _socket.create_connection(("127.0.0.1", PORT), timeout=30)
    try:
        s.sendall(name.encode() + b"\\0" + text.encode("utf-8", "surrogateescape"))
        s.shutdown(_socket.SHUT_WR)
        reply = b""
        while True:
            chunk = s.recv(64)
            if not chunk:
                break
            reply += chunk
        return int(reply or b"0")
    finally:
        s.close()
'''


class DropBox:
    def __init__(self):
        self._lock = threading.Lock()
        self._entries = {}
        self._server = socket.create_server(("127.0.0.1", 0))
        self._server.settimeout(0.2)
        self.port = self._server.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self._server.close()

    def client(self):
        """The Python source of `drop` for customer code."""
        return _CLIENT.replace("PORT", str(self.port))

    def text(self, name):
        """What was dropped under `name` so far ("" when nothing)."""
        with self._lock:
            return self._entries.get(name, "")

    def has(self, name):
        with self._lock:
            return name in self._entries

    def wait_for_line(self, name, proc, seconds, detail=None):
        """Waits until `name` ends in a whole line while `proc` (a Popen) still runs."""
        deadline = time.monotonic() + seconds
        while not self.text(name).endswith("\n"):
            if proc.poll() is not None or time.monotonic() >= deadline:
                why = "ended" if proc.poll() is not None else f"still runs after {seconds} s"
                raise AssertionError(f"nothing whole dropped as {name!r} and the process {why}"
                                     + (f": {detail()}" if detail else ""))
            time.sleep(0.05)

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._server.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._take, args=(conn,), daemon=True).start()

    def _take(self, conn):
        with conn:
            conn.settimeout(30)
            data = b""
            try:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                name, _, text = data.partition(b"\0")
                with self._lock:
                    key = name.decode()
                    self._entries[key] = self._entries.get(key, "") + text.decode("utf-8", "surrogateescape")
                    count = self._entries[key].count("\n")
                conn.sendall(str(count).encode())
            except OSError:
                pass

"""A threaded HTTP server on 127.0.0.1 for the outbound client tests. It records every request
and answers by path; absolute-form request targets (a client using it as its proxy) are
served by their path the same way."""

import json
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        target = self.path
        path = urlsplit(target).path if target.startswith("http") else target.split("?")[0]
        # Served by the last segment, so that a base URL's own path does not matter.
        name = "/" + path.rsplit("/", 1)[-1]
        self.server.seen.append({"method": self.command, "target": target, "path": path,
                                 "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
        status, headers, out = 200, [("content-type", "application/json")], b"{}"
        if name == "/health":
            headers, out = [("content-type", "text/plain")], b"ok"
        elif name == "/missing":
            status, headers, out = 404, [("content-type", "text/plain")], b"missing"
        elif name == "/big":
            status, headers, out = 500, [("content-type", "text/plain")], b"x" * 10000
        elif name == "/split":
            # 600 bytes whose 512th and 513th form one two-byte character.
            status, headers, out = 500, [("content-type", "text/plain; charset=utf-8")], b"a" * 511 + "é".encode() + b"b" * 87
        elif name == "/empty":
            status, headers, out = 204, [], b""
        elif name == "/json":
            out = b'{"b": 1, "a": [1, "two", null], "u": 18446744073709551615}'
        elif name == "/echo":
            out = json.dumps({"method": self.command, "path": path, "body": body.decode("utf-8", "replace"),
                              "auth": self.headers.get("authorization")}).encode()
        elif name == "/cookies":
            headers = [("set-cookie", "a=1"), ("set-cookie", "b=2"), ("x-high", "caf\xe9"), ("x-plain", "yes")]
            out = b"ok"
        elif name == "/accent":
            headers, out = [("content-type", "text/plain; charset=utf-8")], "é!".encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status != 204:
            self.send_header("content-length", str(len(out)))
        self.end_headers()
        if self.command != "HEAD" and status != 204:
            self.wfile.write(out)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve

    def handle_one_request(self):
        # Extension methods ("get", "BREW") arrive here too.
        self.raw_requestline = self.rfile.readline(65537)
        if not self.raw_requestline:
            self.close_connection = True
            return
        if not self.parse_request():
            return
        self._serve()
        self.wfile.flush()


class OutboundServer:
    def __init__(self):
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.httpd.daemon_threads = True
        self.httpd.seen = []
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.httpd.server_address[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def seen(self):
        return self.httpd.seen

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class SilentServer:
    """Accepts connections and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()



"""A small HTTP server on 127.0.0.1 for the HTTP node tests: echo, fixed statuses, a flaky
endpoint that fails a set number of times, redirects, a GraphQL endpoint and a page to scrape."""

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body=b"", content_type="text/plain", headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _handle(self):
        server = self.server
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        path = parts.path
        with server.lock:
            server.hits[path] = server.hits.get(path, 0) + 1
            server.requests.append({"method": self.command, "path": path, "body": body,
                                    "headers": {k.lower(): v for k, v in self.headers.items()},
                                    "at": time.monotonic()})
            hits = server.hits[path]
        if path == "/echo":
            self._send(200, json.dumps({
                "method": self.command, "query": parse_qsl(parts.query, keep_blank_values=True),
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace")}), "application/json")
        elif path.startswith("/status/"):
            self._send(int(path.rsplit("/", 1)[1]), "status body")
        elif path.startswith("/flaky/"):
            failures = int(path.rsplit("/", 1)[1])
            if hits <= failures:
                self._send(503, "try later")
            else:
                self._send(200, '{"attempts": %d}' % hits, "application/json")
        elif path == "/json-broken":
            self._send(200, "{not json", "Application/JSON; charset=utf-8")
        elif path == "/bad-utf8":
            self._send(200, b"ok \xff end", "text/plain")
        elif path == "/two-cookies":
            self._send(200, "c", "text/plain", [("Set-Cookie", "a=1"), ("Set-Cookie", "b=2")])
        elif path == "/redirect-local":
            self._send(302, "", "text/plain", [("Location", f"http://127.0.0.1:{server.server_port}/echo")])
        elif path == "/slow":
            time.sleep(0.3)
            self._send(200, "slow")
        elif path == "/slower":  # long enough that answers taken in turn stand out on a busy machine
            time.sleep(1.5)
            self._send(200, "slow")
        elif path == "/graphql":
            request = json.loads(body or b"null")
            answers = server.graphql_answers
            status, text = answers.get(request.get("query"), (200, json.dumps({"data": {"echo": request}})))
            self._send(status, text, "application/json")
        elif path == "/page":
            self._send(200, server.page, "text/html; charset=utf-8")
        else:
            self._send(404, "not found")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _handle


class LocalServer:
    def __init__(self):
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.httpd.daemon_threads = True
        self.httpd.lock = threading.Lock()
        self.httpd.hits = {}
        self.httpd.requests = []
        self.httpd.graphql_answers = {}
        self.httpd.page = ""
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.httpd.server_port}"

    def url(self, path):
        return self.base + path

    @property
    def requests(self):
        with self.httpd.lock:
            return list(self.httpd.requests)

    def reset(self):
        with self.httpd.lock:
            self.httpd.hits.clear()
            self.httpd.requests.clear()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()

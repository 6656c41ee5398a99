"""A scripted HTTP server on 127.0.0.1 for answers no well-behaved peer gives.

argv[1] names a file holding a JSON list of answers; the n-th request (any method and path) gets the n-th:
{"status": 200, "headers": {...}, "body": "...", "delay_ms": 0}. Requests past the end get
a 500. GET /_log answers the requests received so far (method, path, headers, body) without
taking an answer. Prints {"port": P, "pid": N} once it listens; ends after two minutes.
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

with open(sys.argv[1], encoding="utf-8") as script:
    answers = json.load(script)
log = []
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        if self.command == "GET" and self.path == "/_log":
            with lock:
                self.reply({"status": 200, "headers": {"Content-Type": "application/json"}, "body": json.dumps(log)})
            return
        with lock:
            index = len(log)
            log.append({"method": self.command, "path": self.path, "headers": dict(self.headers.items()), "body": body})
        answer = answers[index] if index < len(answers) else {"status": 500, "body": "script exhausted"}
        if answer.get("delay_ms"):
            time.sleep(answer["delay_ms"] / 1000)
        self.reply(answer)

    def reply(self, answer):
        payload = answer.get("body", "").encode("utf-8")
        self.send_response(answer.get("status", 200))
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(payload)
        except OSError:
            pass
        self.close_connection = True

    do_GET = do_POST = do_DELETE = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(json.dumps({"port": server.server_address[1], "pid": os.getpid()}), flush=True)
threading.Timer(120, lambda: os._exit(0)).start()
server.serve_forever()

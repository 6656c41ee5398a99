"""Local receivers for the alert node tests: a webhook server on 127.0.0.1 whose answers
are scripted per path, and an SMTP server with STARTTLS and AUTH under a test CA."""

import json
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from serving import on_a_free_port


class _Hook(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _handle(self):
        server = self.server
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with server.lock:
            server.received.append({"method": self.command, "path": self.path, "body": body,
                                    "headers": {k.lower(): v for k, v in self.headers.items()},
                                    "at": time.monotonic()})
            script = server.scripts.get(self.path)
            status = script.pop(0) if script else 200
        headers = []
        if self.path.split("?")[0] == "/redirect":
            status = 302
            headers.append(("Location", f"http://127.0.0.1:{server.server_port}/hook"))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    do_POST = do_GET = _handle


class WebhookReceiver:
    def __init__(self):
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Hook)
        self.httpd.daemon_threads = True
        self.httpd.lock = threading.Lock()
        self.httpd.received = []
        self.httpd.scripts = {}
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path="/hook"):
        return f"http://127.0.0.1:{self.httpd.server_port}{path}"

    def script(self, path, statuses):
        with self.httpd.lock:
            self.httpd.scripts[path] = list(statuses)

    def reset(self):
        with self.httpd.lock:
            self.httpd.received.clear()
            self.httpd.scripts.clear()

    @property
    def received(self):
        with self.httpd.lock:
            return list(self.httpd.received)

    def payloads(self):
        return [json.loads(r["body"]) for r in self.received]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class SmtpReceiver:
    """aiosmtpd with STARTTLS required and AUTH (PLAIN, LOGIN) after TLS. The first
    `reject` messages get a temporary failure."""

    USER = "alerts"
    PASSWORD = "s3cret pass"

    def __init__(self, tmp_path, require_tls=True):
        import trustme
        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import AuthResult

        self.ca = trustme.CA()
        cert = self.ca.issue_cert("127.0.0.1", "localhost")
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        cert.configure_cert(context)
        self.ca_file = str(tmp_path / "smtp-ca.pem")
        self.ca.cert_pem.write_to_path(self.ca_file)
        self.messages = []
        self.logins = []
        self.reject = 0
        receiver = self

        class Handler:
            async def handle_DATA(self, server, session, envelope):
                if receiver.reject > 0:
                    receiver.reject -= 1
                    return "451 4.3.0 try again later"
                receiver.messages.append({"from": envelope.mail_from, "to": list(envelope.rcpt_tos),
                                          "data": envelope.original_content, "tls": session.ssl is not None})
                return f"250 2.0.0 queued as Q{len(receiver.messages)}"

        def authenticate(server, session, envelope, mechanism, auth_data):
            ok = auth_data.login == self.USER.encode() and auth_data.password == self.PASSWORD.encode()
            receiver.logins.append((mechanism, ok))
            return AuthResult(success=ok, handled=False)

        def start(port):
            # The controller checks it is up by connecting to the port it was given, so the
            # port is chosen first.
            controller = Controller(Handler(), hostname="127.0.0.1", port=port, tls_context=context,
                                    require_starttls=require_tls, authenticator=authenticate,
                                    auth_require_tls=True, auth_required=False)
            controller.start()
            return controller

        self.controller = on_a_free_port(start)
        self.port = self.controller.port

    def close(self):
        self.controller.stop()

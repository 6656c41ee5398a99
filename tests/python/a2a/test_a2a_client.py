import json
import re
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from rudivir import _rudivir as r

hooks = pytest.importorskip("_rudivir_testhooks")

DISCLOSURE = "https://rudivir.dev/errors/required-field-disclosure/v1"


def card(*interfaces):
    return {"name": "peer", "description": "a peer", "version": "1.0.0", "capabilities": {},
            "defaultInputModes": ["text/plain"], "defaultOutputModes": ["text/plain"],
            "supportedInterfaces": [{"url": u, "protocolBinding": b, "protocolVersion": v} for u, b, v in interfaces]}


def local_client(base, **kw):
    return r.A2AClient(base, allow_private_card_endpoints=True, allow_private_network_transport=True, **kw)


def raised(call, *args, kind=r.A2AValidationError):
    with pytest.raises(kind) as caught:
        call(*args)
    return caught.value


# ---------------------------------------------------------------------------
# Local behaviour: no network


def test_card_url_and_base_url_refusals():
    assert r.A2AClient("https://agent.example.com/a2a/v1").agent_card_url == \
        "https://agent.example.com/.well-known/agent-card.json"
    assert r.A2AClient("http://h.test:8443/x?y=1#f").agent_card_url == "http://h.test:8443/.well-known/agent-card.json"
    ftp = raised(r.A2AClient, "ftp://agent.example.com/")
    assert str(ftp) == "base URL scheme must be http or https, got 'ftp'"
    assert (ftp.code, ftp.reason, ftp.violations) == (-32602, "INVALID_PARAMS", [])
    assert type(ftp) is r.A2AValidationError and not hasattr(ftp, "failure_kind")
    for bad in ("plain words", "/relative"):
        assert str(raised(r.A2AClient, bad)).startswith("base URL is not a valid absolute URL: ")
    with pytest.raises(TypeError):
        r.A2AClient("https://a.test/", extensions="urn:x")
    with pytest.raises(TypeError):
        r.A2AClient("https://a.test/", allow_private_card_endpoints=1)
    with pytest.raises(TypeError):
        r.A2AClient("https://a.test/", None)  # the options are keyword-only


def test_endpoint_choice():
    c = r.A2AClient("https://agent.test/")
    assert c.rpc_endpoint(card(("https://a.test/g", "GRPC", "1.0"), ("https://a.test/j", "jsonrpc", "0.3"))) == \
        "https://a.test/j"
    assert c.rpc_endpoint(card(("https://a.test/old", "JSONRPC", "0.3"), ("https://a.test/new", "JsonRpc", "1.0"))) == \
        "https://a.test/new"
    assert c.rpc_endpoint(card(("https://a.test/1", "JSONRPC", "0.3"), ("https://a.test/2", "JSONRPC", "2.0"))) == \
        "https://a.test/1"
    refusals = [
        (card(("https://a.test/g", "GRPC", "1.0")), -32004,
         "agent card declares no JSONRPC interface (bindings present: GRPC)"),
        (card(), -32004, "agent card declares no JSONRPC interface (bindings present: none)"),
        (card(("ws://a.test/", "JSONRPC", "1.0")), -32006,
         "agent card declares endpoint scheme 'ws', which this binding cannot request"),
    ]
    for value, code, message in refusals:
        e = raised(c.rpc_endpoint, value)
        assert (type(e), e.code, str(e)) == (r.A2AValidationError, code, message)
    with pytest.raises(ValueError, match="^not a valid AgentCard: "):
        c.rpc_endpoint({"name": "x"})


@pytest.mark.parametrize("host", ["127.0.0.1", "0x7f.1", "2130706433", "127.1", "[::1]", "10.1.2.3",
                                  "169.254.169.254", "api.localhost", "LOCALHOST"])
def test_internal_endpoint_hosts_are_refused(host):
    url = f"http://{host}:9/rpc"
    e = raised(r.A2AClient("https://agent.test/").rpc_endpoint, card((url, "JSONRPC", "1.0")),
               kind=r.A2ATransportError)
    assert (e.failure_kind, e.code, e.reason, e.violations) == ("POLICY_DENIED", -32006, "INVALID_AGENT_RESPONSE", [])
    assert "which is internal (private, loopback, link-local or metadata)" in str(e)
    allowed = r.A2AClient("https://agent.test/", allow_private_card_endpoints=True)
    assert allowed.rpc_endpoint(card((url, "JSONRPC", "1.0"))) == url


def test_refusals_before_sending():
    c = r.A2AClient("https://agent.test/")
    with pytest.raises(ValueError, match="^'message/send' is not an A2A v1.0 method name; v1.0 uses PascalCase"):
        c.call("https://agent.test/rpc", "message/send", {})
    for streaming in ("SubscribeToTask", "SendStreamingMessage"):
        e = raised(c.call, "https://agent.test/rpc", streaming, {})
        assert (e.code, e.reason, str(e)) == (
            -32004, "UNSUPPORTED_OPERATION",
            f"{streaming} is a streaming method; this client's single-response path cannot carry an SSE stream")
    with pytest.raises(ValueError, match="^unsupported HTTP method 'PUT'; the A2A JSON-RPC binding uses GET and POST$"):
        c.fetch_raw("https://agent.test/", "put")
    e = raised(c.send_message, "https://agent.test/rpc", {"messageId": "m", "role": "ROLE_USER", "parts": []})
    assert e.violations == [("message.parts", "at least one part is required")]
    literal = raised(c.get_task, "http://127.0.0.1:9/rpc", "t", kind=r.A2ATransportError)
    assert (literal.failure_kind, literal.code, literal.reason) == ("POLICY_DENIED", -32603, "INTERNAL_ERROR")
    assert str(literal).startswith("POST http://127.0.0.1:9/rpc failed: refusing to request ")
    with pytest.raises(ValueError, match="is an internal address"):
        c.fetch_raw("http://127.0.0.1:9/")


# ---------------------------------------------------------------------------
# Against our engine service on 127.0.0.1


@pytest.fixture(scope="module")
def ours():
    served = hooks.a2a_serve_echo()
    yield served.base_url
    served.stop()


def test_against_our_service(ours):
    c = local_client(ours + "/a2a/v1")
    fetched = c.fetch_agent_card()
    assert list(fetched) == sorted(fetched) and fetched["name"] == "echo"
    endpoint = c.rpc_endpoint(fetched)
    assert endpoint == ours + "/a2a/rpc"

    reply = c.send_message(endpoint, r.A2AMessage("m1", "ROLE_USER", [r.A2APart.text("hi")]).to_dict())
    assert reply["role"] == "ROLE_AGENT" and reply["parts"] == [{"text": "hi"}]
    task = c.send_message(endpoint, {"messageId": "m2", "role": "ROLE_USER", "parts": [{"text": "task one"}]})
    assert task["status"]["state"] == "TASK_STATE_COMPLETED" and task["id"] == "task-m2"
    got = c.get_task(endpoint, "task-m2")
    assert got["id"] == "task-m2" and r.A2ATask.from_dict(got).status.is_terminal
    listed = c.list_tasks(endpoint)
    assert "task-m2" in [t["id"] for t in listed["tasks"]]

    not_cancelable = raised(c.cancel_task, endpoint, "task-m2")
    assert (type(not_cancelable), not_cancelable.code, not_cancelable.reason) == (
        r.A2AValidationError, -32002, "TASK_NOT_CANCELABLE")
    missing = raised(c.get_task, endpoint, "nope")
    assert (missing.code, missing.reason, missing.violations) == (-32001, "TASK_NOT_FOUND", [])
    assert not hasattr(missing, "failure_kind")

    guarded = r.A2AClient(ours)
    refused = raised(guarded.fetch_agent_card, kind=r.A2ATransportError)
    assert refused.failure_kind == "POLICY_DENIED"
    assert raised(guarded.rpc_endpoint, fetched, kind=r.A2ATransportError).failure_kind == "POLICY_DENIED"


def test_concurrent_calls_from_threads(ours):
    c = local_client(ours)
    endpoint = ours + "/a2a/rpc"
    errors = []

    def worker(n):
        try:
            for i in range(5):
                out = c.send_message(endpoint, {"messageId": f"w{n}-{i}", "role": "ROLE_USER",
                                                "parts": [{"text": f"t{n}-{i}"}]})
                assert out["parts"] == [{"text": f"t{n}-{i}"}]
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# ---------------------------------------------------------------------------
# Against stub agents answering what a faulty or hostile agent might


class Stub(BaseHTTPRequestHandler):
    seen = []
    big_card = False

    def log_message(self, *args):
        pass

    def _answer(self, status, body, headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.seen.append(("GET", self.path, dict(self.headers), None))
        if self.path == "/.well-known/agent-card.json":
            if Stub.big_card:  # past the 1 MiB a card may take
                return self._answer(200, json.dumps({**card(), "description": "x" * (1 << 20)}))
            return self._answer(200, json.dumps(card(("http://127.0.0.1/rpc", "JSONRPC", "1.0"))))
        if self.path == "/redirect":
            return self._answer(302, "", [("Location", "http://10.0.0.1/")])
        if self.path == "/bytes":
            return self._answer(418, b"caf\xe9")
        return self._answer(404, "nothing here")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        request = json.loads(body) if body else {"id": None}
        self.seen.append(("POST", self.path, dict(self.headers), request))
        rid = request["id"]
        mode = self.path.strip("/")

        def error(code, message, data=None):
            e = {"code": code, "message": message}
            if data is not None:
                e["data"] = data
            return json.dumps({"jsonrpc": "2.0", "id": rid, "error": e})

        detail = {"@type": DISCLOSURE, "reason": "MISSING_VALUE"}
        answers = {
            "ok": json.dumps({"jsonrpc": "2.0", "id": rid, "result": {"params": request.get("params")}}),
            "other-id": json.dumps({"jsonrpc": "2.0", "id": "someone-else", "result": {}}),
            "both": json.dumps({"jsonrpc": "2.0", "id": rid, "result": {}, "error": {"code": -32603, "message": "x"}}),
            "neither": json.dumps({"jsonrpc": "2.0", "id": rid}),
            "not-json": "<html>",
            "disclosure": error(-32603, "remote text", [detail]),
            "disclosure-repeated": error(-32603, "remote text", [detail, detail]),
            "disclosure-extra": error(-32603, "remote text", [{**detail, "field": "ssn"}]),
            "disclosure-unknown": error(-32603, "remote text", [{**detail, "reason": "BECAUSE"}]),
            "disclosure-code": error(-32602, "remote text", [detail]),
            "not-found": error(-32001, "Task not found: nope"),
            "foreign-failure": error(-32001, "Task not found: nope",
                                     [{"@type": "rudivir.dev/a2a-client-failure/v1", "kind": "TIMED_OUT"}]),
        }
        if mode == "status-500":
            return self._answer(500, "oops")
        if mode in ("redirect", "redirect-bare"):
            return self._answer(302, "", [("Location", "http://10.0.0.1/")] if mode == "redirect" else [])
        if mode == "endless":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            chunk = b" " * 65536
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                return
        return self._answer(200, answers[mode])


@pytest.fixture(scope="module")
def stub():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Stub)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def test_request_shape_and_headers(stub):
    c = local_client(stub, credential="Bearer s3cret", extensions=["urn:a", "urn:b"])
    Stub.seen.clear()
    assert c.list_tasks(stub + "/ok") == {"params": {}}
    assert c.call(stub + "/ok", "ListTasks", None) == {"params": None}
    assert c.list_tasks(stub + "/ok", {"pageSize": 2}) == {"params": {"pageSize": 2}}
    assert c.call(stub + "/ok", "GetExtendedAgentCard", {}) == {"params": {}}
    sent = c.send_message(stub + "/ok", {"messageId": "m", "role": "ROLE_USER",
                                         "parts": [{"text": "x", "media_type": "text/plain"}]})
    assert sent == {"params": {"message": {"messageId": "m", "parts": [{"mediaType": "text/plain", "text": "x"}],
                                           "role": "ROLE_USER"}}}
    fetched = c.fetch_agent_card()
    assert fetched["supportedInterfaces"][0]["url"] == "http://127.0.0.1/rpc"
    posts = [s for s in Stub.seen if s[0] == "POST"]
    ids = [p[3]["id"] for p in posts]
    assert len(set(ids)) == len(ids) and all(re.fullmatch(r"rudivir-a2a-[0-9a-f]+-\d+", i) for i in ids)
    for _, _, headers, request in posts:
        assert request["jsonrpc"] == "2.0"
        assert headers["A2A-Version"] == "1.0" and headers["A2A-Extensions"] == "urn:a, urn:b"
        assert headers["Authorization"] == "Bearer s3cret" and headers["Content-Type"] == "application/json"
    assert [p[3]["method"] for p in posts] == ["ListTasks", "ListTasks", "ListTasks", "GetExtendedAgentCard",
                                               "SendMessage"]
    get = [s for s in Stub.seen if s[0] == "GET"][-1]
    assert get[2]["Accept"] == "application/json" and "Content-Type" not in get[2]
    Stub.seen.clear()
    assert c.fetch_raw(stub + "/ok", "post")["status"] == 200
    raw = Stub.seen[-1]
    assert raw[0] == "POST" and "Authorization" not in raw[2] and "A2A-Version" not in raw[2]
    plain = local_client(stub, extensions=[])
    Stub.seen.clear()
    plain.list_tasks(stub + "/ok")
    assert "A2A-Extensions" not in Stub.seen[-1][2] and "Authorization" not in Stub.seen[-1][2]


def test_unacceptable_answers(stub):
    c = local_client(stub)
    cases = [
        ("status-500", "GetTask", f"agent returned HTTP 500 for GetTask at {stub}/status-500"),
        ("other-id", "GetTask", "agent's answer to GetTask carries id String(\"someone-else\"), not the id it was sent"),
        ("both", "GetTask", "agent answered GetTask with both 'result' and 'error'; JSON-RPC 2.0 section 5 makes "
                            "them mutually exclusive"),
        ("neither", "GetTask", "agent answered GetTask with neither 'result' nor 'error'"),
        ("not-json", "GetTask", "agent's answer to GetTask is not a JSON-RPC response: "),
        ("ok", "GetTask", "agent did not answer GetTask with a Task: "),
    ]
    for mode, _, message in cases:
        e = raised(c.get_task, f"{stub}/{mode}", "t")
        assert type(e) is r.A2AValidationError, mode
        assert (e.code, e.reason) == (-32006, "INVALID_AGENT_RESPONSE")
        assert str(e).startswith(message), (mode, str(e))
    assert c.fetch_raw(stub + "/missing") == {"status": 404, "body": "nothing here"}
    assert c.fetch_raw(stub + "/bytes") == {"status": 418, "body": "caf\ufffd"}


def test_redirects_are_refused(stub):
    c = local_client(stub)
    for mode in ("redirect", "redirect-bare"):
        e = raised(c.list_tasks, f"{stub}/{mode}", kind=r.A2ATransportError)
        assert (e.failure_kind, e.code, e.reason) == ("POLICY_DENIED", -32603, "INTERNAL_ERROR")
        assert f"refused to follow HTTP 302 redirect from {stub}/{mode}" in str(e)
    with pytest.raises(ValueError) as caught:
        c.fetch_raw(stub + "/redirect")
    assert str(caught.value) == (f"refused to follow HTTP 302 redirect from {stub}/redirect to 'http://10.0.0.1/': "
                                 "following it would bypass the address checks made before the request")
    assert not isinstance(caught.value, r.A2AValidationError)


def test_body_caps_fail_as_network_failures(stub):
    c = local_client(stub)
    e = raised(c.list_tasks, stub + "/endless", kind=r.A2ATransportError)
    assert e.failure_kind == "NETWORK_FAILED" and str(e).endswith(" 16777216 bytes")
    Stub.big_card = True
    try:
        e = raised(c.fetch_agent_card, kind=r.A2ATransportError)
    finally:
        Stub.big_card = False
    assert e.failure_kind == "NETWORK_FAILED" and str(e).endswith(" 1048576 bytes")
    assert c.fetch_agent_card()["name"] == "peer"


def test_remote_errors_and_disclosure_details(stub):
    c = local_client(stub)
    disclosed = raised(c.list_tasks, stub + "/disclosure", kind=r.RequiredFieldDisclosureError)
    assert str(disclosed) == "Required field disclosure refused"
    assert (disclosed.code, disclosed.reason, disclosed.violations) == (-32603, "INTERNAL_ERROR", [])
    assert disclosed.disclosure_reason is r.RequiredFieldUnavailableReason.MissingValue
    again = raised(c.list_tasks, stub + "/disclosure", kind=r.RequiredFieldDisclosureError)
    assert again.disclosure_reason is disclosed.disclosure_reason
    assert not hasattr(disclosed, "failure_kind")
    for mode, code in [("disclosure-repeated", -32603), ("disclosure-extra", -32603), ("disclosure-unknown", -32603),
                       ("disclosure-code", -32602)]:
        e = raised(c.list_tasks, f"{stub}/{mode}", kind=r.A2ADisclosureMetadataError)
        assert str(e) == "Disclosure refusal metadata could not be determined"
        assert (e.disclosure_reason, e.code, e.violations) == (None, code, [])
    for mode in ("not-found", "foreign-failure"):
        e = raised(c.list_tasks, f"{stub}/{mode}")
        assert type(e) is r.A2AValidationError
        assert (str(e), e.code, e.reason, e.violations) == ("Task not found: nope", -32001, "TASK_NOT_FOUND", [])
        assert not hasattr(e, "failure_kind")

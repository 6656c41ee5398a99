import base64
import hashlib
import http.server
import logging
import os
import threading
import time
import urllib.parse

import pytest

import rudivir._rudivir as r
from mcp_peers import PEERS, NodeServer


def client(endpoint="http://127.0.0.1:9/token", **kw):
    kw.setdefault("allow_insecure_localhost", True)
    return r.OAuth2Client("cid", endpoint, **kw)


def test_endpoint_rules(caplog):
    for endpoint in ("http://127.0.0.1:1/token", "http://[::1]:8080/t", "http://LOCALHOST./t", "http://localhost:8080/t"):
        with caplog.at_level(logging.WARNING):
            client(endpoint)
    assert any("insecure-localhost mode" in rec.getMessage() for rec in caplog.records)
    insecure = "insecure endpoint scheme: HTTPS required (set allow_insecure_localhost=true for tests)"
    for endpoint, kw in [("http://localhost:8080/t", {"allow_insecure_localhost": False}),
                         ("http://10.0.0.5/t", {}), ("http://example.com/t", {}), ("ftp://localhost/t", {})]:
        with pytest.raises(ValueError) as refused:
            client(endpoint, **kw)
        assert str(refused.value) == insecure
    for endpoint in ("https://127.0.0.1/t", "https://localhost/t"):
        with pytest.raises(ValueError) as refused:
            client(endpoint)
        assert str(refused.value) == "invalid endpoint: MCP transport error: URL points to private network"
    with pytest.raises(ValueError, match="^invalid endpoint: parse error: "):
        client("token")
    with pytest.raises(ValueError):
        client(authorization_endpoint="http://10.0.0.1/auth")
    with pytest.raises(TypeError):
        client(allow_insecure_localhost=1)
    with pytest.raises(TypeError):
        client(scopes="read")
    with pytest.raises(TypeError):
        r.OAuth2Client("cid", "https://auth.example.com/t", None)  # keyword-only after the endpoint
    c = r.OAuth2Client("c\"id", "https://auth.example.com/token", client_secret="s3cret")
    assert repr(c) == 'OAuth2Client(client_id="c\\"id", token_endpoint="https://auth.example.com/token")'
    assert c.client_id == 'c"id' and c.token_endpoint == "https://auth.example.com/token"
    with pytest.raises(TypeError):
        r.OAuth2TokenResponse()


def test_authorization_request_and_state():
    c = r.OAuth2Client("cid", "https://auth.example.com/token",
                       authorization_endpoint="https://auth.example.com/authorize?tenant=a",
                       redirect_uri="http://localhost/cb", scopes=["read", "write"])
    one, two = c.build_authorization_request(), c.build_authorization_request()
    assert one.verifier != two.verifier and one.state != two.state
    assert len(one.verifier) == len(one.state) == 43
    url = urllib.parse.urlsplit(one.authorization_url)
    assert url.query.startswith("tenant=a&response_type=code&client_id=cid&")
    assert url.query.endswith("&code_challenge_method=S256&scope=read+write")
    query = dict(urllib.parse.parse_qsl(url.query))
    challenge = base64.urlsafe_b64encode(hashlib.sha256(one.verifier.encode()).digest()).rstrip(b"=").decode()
    assert query["code_challenge"] == challenge and query["state"] == one.state
    assert one.verifier not in repr(one) and "verifier='<redacted>'" in repr(one)
    assert "scope" not in r.OAuth2Client("cid", "https://a.example.com/t", authorization_endpoint="https://a.example.com/a",
                                         redirect_uri="x").build_authorization_request().authorization_url
    assert c.verify_state("abc", "abc") is None
    for actual in ("abd", "abcd"):
        with pytest.raises(ValueError, match="^state parameter mismatch — possible CSRF / replay$"):
            c.verify_state("abc", actual)
    with pytest.raises(ValueError, match="^missing required field: authorization_endpoint$"):
        r.OAuth2Client("cid", "https://a.example.com/t").build_authorization_request()
    with pytest.raises(ValueError, match="^missing required field: redirect_uri$"):
        r.OAuth2Client("cid", "https://a.example.com/t", authorization_endpoint="https://a.example.com/a").build_authorization_request()


class Stub:
    """Token and revocation endpoints answering from a script, one answer per request."""

    def __init__(self, answers):
        self.answers, self.bodies = list(answers), []
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                stub.bodies.append(self.rfile.read(int(self.headers.get("content-length", 0))).decode())
                status, body = stub.answers.pop(0)
                self.send_response(status)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body.encode())

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_port}{path}"


def test_token_answers_cache_and_revocation_against_a_stub():
    stub = Stub([(200, '{"access_token":"a1"}'), (400, '{"error":"invalid_grant"}'), (400, "not json"),
                 (200, '{"token_type":"Bearer"}'), (200, '{"access_token":"b","expires_in":"soon"}'),
                 (200, '{"access_token":"a2","expires_in":100}'), (200, '{"access_token":"a3","refresh_token":"r1","expires_in":10}'),
                 (200, '{"access_token":"a4"}'), (200, ""), (503, "busy")])
    c = r.OAuth2Client("cid", stub.url("/token"), redirect_uri="http://localhost/cb", allow_insecure_localhost=True)
    before = int(time.time())
    t = c.redeem_authorization_code("code", "verifier")
    assert (t.access_token, t.token_type, t.expires_in, t.refresh_token, t.scope, t.id_token) == (
        "a1", "Bearer", 3600, None, None, None)
    assert before + 3600 <= t.expires_at <= int(time.time()) + 3600
    for text in ("status=400 oauth_error=invalid_grant", "status=400 oauth_error=unknown_error"):
        with pytest.raises(RuntimeError) as rejected:
            c.redeem_authorization_code("code", "verifier")
        assert str(rejected.value) == "token endpoint rejected request: " + text
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^malformed token response: "):
            c.redeem_authorization_code("code", "verifier")
    assert stub.bodies[0] == ("grant_type=authorization_code&code=code&redirect_uri=http%3A%2F%2Flocalhost%2Fcb"
                              "&client_id=cid&code_verifier=verifier")

    with pytest.raises(ValueError, match=r"^missing required field: cached token \(call redeem_authorization_code first\)$"):
        c.get_valid_token("k")
    c.cache_token("k", t)
    assert c.get_valid_token("k").access_token == "a1"  # far from expiry: no request
    assert not t.is_expired() and t.is_expired(2**64 - 1) and not t.is_expired(skew_secs=0)
    with pytest.raises(OverflowError):
        t.is_expired(-1)
    with pytest.raises(TypeError):
        c.cache_token("k", "a1")

    refreshed = c.refresh_token("r")
    assert (refreshed.access_token, refreshed.refresh_token) == ("a2", None)  # nothing carried over
    short = c.refresh_token("r")
    assert (short.refresh_token, short.expires_in) == ("r1", 10)
    c.cache_token("k", short)  # expires within the 60-second margin: refreshed on use
    renewed = c.get_valid_token("k")
    # The answer carried no refresh token: the old one is kept, in the result and the cache.
    assert (renewed.access_token, renewed.refresh_token) == ("a4", "r1")
    assert c.get_valid_token("k").access_token == "a4"
    assert "refresh_token=r1" in stub.bodies[7]
    assert c.revoke_token(stub.url("/revoke"), "tok", "access_token") is None
    with pytest.raises(RuntimeError, match="^token endpoint rejected request: revocation status 503$"):
        c.revoke_token(stub.url("/revoke"), "tok", "refresh_token")
    assert stub.bodies[-2] == "token=tok&token_type_hint=access_token&client_id=cid"
    strict = r.OAuth2Client("cid", "https://auth.example.com/token")
    with pytest.raises(ValueError, match="^insecure endpoint scheme"):
        strict.revoke_token(stub.url("/revoke"), "tok", "access_token")


@pytest.fixture()
def provider(node):
    with NodeServer(os.path.join(PEERS, "oauth_provider.mjs"), packages=["oidc-provider"]) as server:
        yield f"http://127.0.0.1:{server.port}", server.port


def login(authorization_url, stop_prefix):
    """Follows the provider's redirects, as a browser would, to the callback."""
    import requests

    session, url = requests.Session(), authorization_url
    for _ in range(10):
        answer = session.get(url, allow_redirects=False, timeout=10)
        url = urllib.parse.urljoin(url, answer.headers["location"])
        if url.startswith(stop_prefix):
            return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))
    raise AssertionError("no callback")


def test_code_flow_refresh_and_revocation_against_oidc_provider(provider):
    import requests

    base, port = provider
    c = r.OAuth2Client("mcp-public", base + "/token", authorization_endpoint=base + "/auth",
                       redirect_uri=f"http://localhost:{port}/cb", scopes=["openid", "offline_access"],
                       allow_insecure_localhost=True)
    start = c.build_authorization_request()
    # oidc-provider grants a refresh token only when the prompt asks for consent.
    callback = login(start.authorization_url + "&prompt=consent", f"http://localhost:{port}/cb")
    c.verify_state(start.state, callback["state"])
    token = c.redeem_authorization_code(callback["code"], start.verifier)
    assert token.expires_in == 30 and token.refresh_token and token.id_token
    assert "<redacted>" in repr(token) and token.access_token not in repr(token) and token.refresh_token not in repr(token)
    c.cache_token("user", token)
    # A 30-second token is within the 60-second margin: get_valid_token refreshes it.
    fresh = c.get_valid_token("user")
    assert fresh.access_token != token.access_token and fresh.refresh_token

    def active(value):
        answer = requests.post(base + "/token/introspection", timeout=10,
                               data={"token": value, "client_id": "introspector", "client_secret": "introspector-secret"})
        return answer.json()["active"]

    assert active(fresh.access_token)
    c.revoke_token(base + "/token/revocation", fresh.access_token, "access_token")
    assert not active(fresh.access_token)
    with pytest.raises(RuntimeError, match="^token endpoint rejected request: status=400 oauth_error=invalid_grant$"):
        c.redeem_authorization_code(callback["code"], start.verifier)  # a code is redeemed once

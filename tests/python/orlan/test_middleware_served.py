"""What MiddlewareConfig's builder methods and CsrfConfig.with_origins record: the refusals
that leave the receiver as it was, and the settings as a served application applies them to
requests."""

import threading

import pytest
import requests
from serving import wait_bound

from rudivir._rudivir import CsrfConfig, MiddlewareConfig, Orlan, OrlanConfig


class Served:
    def __init__(self, config):
        self.app = Orlan(OrlanConfig(host="127.0.0.1", port=0, enable_mcp=False,
                                     graceful_shutdown_timeout_secs=1))
        self.app.set_middleware(config)
        self.app.handler("echo", lambda d: d)
        self.failure = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            self.app.start()
        except Exception as e:  # noqa: BLE001 - the test reads it
            self.failure.append(e)

    def __enter__(self):
        self.port = wait_bound(self.app, self.thread)
        self.session = requests.Session()
        return self

    def post(self, body=b"{}", **headers):
        return self.session.post(f"http://127.0.0.1:{self.port}/api/echo", data=body,
                                 headers={"Content-Type": "application/json", **headers}, timeout=10)

    def __exit__(self, *exc):
        self.session.close()
        self.app.shutdown()
        self.thread.join(15)


def allowed_origin(served, origin):
    return served.post(Origin=origin).headers.get("access-control-allow-origin")


def test_cors_lists():
    with Served(MiddlewareConfig().with_cors(["*"])) as s:
        assert allowed_origin(s, "https://any.example") == "*"
    listed = MiddlewareConfig()
    listed.with_cors(["https://a.example", "http://b.example:8080", "https://a.example"])
    with pytest.raises(ValueError, match='^origin: scheme "ftp" is not allowed'):
        listed.with_cors(["https://c.example", "ftp://x"])
    with Served(listed) as s:  # the refused call left the earlier list
        assert allowed_origin(s, "https://a.example") == "https://a.example"
        assert allowed_origin(s, "http://b.example:8080") == "http://b.example:8080"
        assert allowed_origin(s, "https://c.example") is None
    empty = MiddlewareConfig().with_cors([])
    assert empty.has_cors
    with Served(empty) as s:
        assert allowed_origin(s, "https://a.example") is None
    # A "*" beside other origins is an ordinary entry, not the permissive form; the server
    # refuses such a list when it builds its router.
    mixed = Served(MiddlewareConfig().with_cors(["*", "https://a.example"]))
    mixed.thread.join(15)
    assert "cannot be listed beside other origins" in str(mixed.failure[0])


def test_limits_reach_the_served_routes():
    config = MiddlewareConfig()
    config.with_rate_limit(3)  # the returned copy is dropped; the receiver holds the limit
    config.with_body_limit(64)
    with Served(config) as s:
        assert s.post(b'{"pad": "' + b"x" * 60 + b'"}').status_code == 413
        assert [s.post().status_code for _ in range(3)] == [200, 200, 429]


@pytest.mark.parametrize("origin, text", [
    ("", "origin: must not be empty"),
    ("https://a\0", "origin: input contains NUL byte (rejected)"),
    ("https://" + "a" * 1100, "origin: input exceeds 1024-char limit (len=1108)"),
    ("ftp://x", 'origin: scheme "ftp" is not allowed (only http/https)'),
    ("HTTPS://x", 'origin: scheme "HTTPS" is not allowed (only http/https)'),
    ("a.example", "origin: must be 'http://...' or 'https://...' (or '*')"),
    ("https://", "origin: host portion is empty"),
    ("https://" + "a" * 254, "origin: host exceeds DNS limit of 253 chars"),
])
def test_refused_origins(origin, text):
    receiver = MiddlewareConfig()
    for call in (receiver.with_cors, CsrfConfig.with_origins):
        with pytest.raises(ValueError) as raised:
            call(["https://ok.example", origin])
        assert str(raised.value) == text
    assert not receiver.has_cors


def test_accepted_origins_and_argument_kinds():
    origins = ["*", "https://a.example", "http://b.example:8080/path", "https://" + "a" * 253, "*"]
    csrf = CsrfConfig.with_origins(tuple(origins))
    assert (csrf.enabled, csrf.allowed_origins) == (True, origins)
    none = CsrfConfig.with_origins([])
    assert (none.enabled, none.allowed_origins) == (True, [])
    assert MiddlewareConfig().with_cors(origins).has_cors
    receiver = MiddlewareConfig()
    for call, argument in [(receiver.with_cors, "origins"), (CsrfConfig.with_origins, "origins")]:
        for bad in ("https://a.example", {"https://a.example"}, [b"https://a.example"], None):
            with pytest.raises(TypeError) as raised:
                call(bad)
            assert raised.value.__notes__ == [f"while processing '{argument}'"]
    for call, argument in [(receiver.with_rate_limit, "max_requests_per_minute"), (receiver.with_body_limit,
                                                                                   "max_bytes")]:
        for bad, error in [(-1, OverflowError), (2**64, OverflowError), (1.0, TypeError), ("5", TypeError)]:
            with pytest.raises(error) as raised:
                call(bad)
            assert raised.value.__notes__ == [f"while processing '{argument}'"]
    with pytest.raises(TypeError) as raised:
        MiddlewareConfig.from_preset(None)
    assert raised.value.__notes__ == ["while processing 'preset_name'"]
    with pytest.raises(ValueError) as raised:
        MiddlewareConfig.from_preset(" saas")
    assert str(raised.value) == 'unknown preset: " saas"'
    assert repr(receiver) == ("MiddlewareConfig(cors=false, logging=false, rate_limit=false, body_limit=false, "
                              "security_headers=false)")

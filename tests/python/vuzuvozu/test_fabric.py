"""DataFabricEngine: construction, model registration, record operations on the three
dialects, REST sources against an HTTP server on 127.0.0.1, and the governance queries."""

import http.server
import json
import threading
import uuid

import pytest

from rudivir import _rudivir as rv

from conftest import _server_url

FT = rv.FieldType


def user_model(table):
    model = rv.ModelDefinition("User", table)
    public = rv.DataClassification.public()
    model.field("id", FT.integer(), primary_key=True, classification=public)
    model.field("name", FT.text(), required=True, classification=public)
    model.field("email", FT.text(), nullable=True, classification=rv.DataClassification.pii())
    model.field("note", FT.text(), nullable=True, classification=public)
    return model


@pytest.fixture(params=["sqlite", "postgres", "mysql"])
def fabric(request, tmp_path):
    if request.param == "sqlite":
        url = f"sqlite:{tmp_path / 'fabric.db'}"
    elif request.param == "postgres":
        url = _server_url("RUDIVIR_TEST_POSTGRES_URL", "?sslmode=disable")
    else:
        url = _server_url("RUDIVIR_TEST_MYSQL_URL", "?ssl-mode=DISABLED")
    table = "fab_" + uuid.uuid4().hex[:10]
    engine = rv.DataFabricEngine(url)
    engine.register_model(user_model(table))
    yield engine
    cleanup = rv.Vuzuvozu(url)
    cleanup.execute_raw(f"DROP TABLE IF EXISTS {table}")
    cleanup.close()


def test_record_operations(fabric):
    alice = fabric.create("User", {"name": "Alice"})
    bob = fabric.create("User", {"name": "Bob", "note": "b"})
    assert alice["name"] == "Alice" and isinstance(alice["id"], int)
    assert fabric.read("User", alice["id"])["name"] == "Alice"
    assert fabric.read("User", 987654) is None
    assert fabric.update("User", bob["id"], {"note": "changed"})["note"] == "changed"
    assert fabric.count("User") == 2
    names = [r["name"] for r in fabric.list("User", order_by="name", order_dir="Desc")]
    assert names == ["Bob", "Alice"]
    for direction in ("asc", "up", ""):
        assert [r["name"] for r in fabric.list("User", order_by="name", order_dir=direction)] == ["Alice", "Bob"]
    assert [r["name"] for r in fabric.list("User", order_by="name", limit=1, offset=1)] == ["Bob"]
    assert fabric.delete("User", alice["id"]) is True
    assert fabric.delete("User", alice["id"]) is False
    assert fabric.count("User") == 1


def test_concurrent_creates_on_one_engine(tmp_path):
    engine = rv.DataFabricEngine(f"sqlite:{tmp_path / 'c.db'}")
    engine.register_model(user_model("users"))
    errors = []

    def create(n):
        try:
            for i in range(20):
                engine.create("User", {"id": n * 100 + i, "name": f"u{n}-{i}"})
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=create, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert engine.count("User") == 80


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda f: f.count("Nope"), RuntimeError, "count failed: not found: model not registered: Nope"),
        (lambda f: f.list("User", offset=-1), RuntimeError,
         "list failed: query build error: OFFSET must be non-negative, got -1"),
        (lambda f: f.list("User", limit=2**63), OverflowError, None),
        (lambda f: f.list("User", limit=1.5), TypeError, None),
        (lambda f: f.update("User", object(), "not a dict"), TypeError, None),
        (lambda f: f.create("User", {1: "x"}), TypeError, None),
        (lambda f: f.create(5, {}), TypeError, None),
    ],
)
def test_record_operation_errors(tmp_path, call, error, text):
    engine = rv.DataFabricEngine(f"sqlite:{tmp_path / 'e.db'}")
    engine.register_model(user_model("users"))
    with pytest.raises(error) as caught:
        call(engine)
    if text is not None:
        assert str(caught.value) == text


def test_construction_and_governance_queries():
    engine = rv.DataFabricEngine("sqlite::memory:")
    assert repr(engine) == "DataFabricEngine(classification=false, retention=false)"
    engine.register_model(user_model("users"))
    assert engine.create("User", {"name": "Alice"})["name"] == "Alice"
    assert engine.classify_field("User", "email") == "PII"
    assert engine.classify_field("User", "Email") is None
    assert engine.classify_field("users", "email") is None
    assert engine.classify_field("Nope", "email") is None
    assert engine.check_retention("email", 0) is None and engine.check_retention("email", 4294967295) is None
    with pytest.raises(OverflowError):
        engine.check_retention("email", -1)
    with pytest.raises(OverflowError):
        rv.DataFabricEngine("sqlite::memory:", slow_query_threshold_ms=-1)
    with pytest.raises(RuntimeError) as caught:
        engine.register_model(rv.ModelDefinition("Empty", "empties"))
    assert str(caught.value).startswith("register_model failed: ")


class _Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        server.seen.append((self.path, self.headers.get("Authorization"), self.headers.get("X-Key")))
        if server.down:
            self.send_response(503)
            self.end_headers()
            return
        body = json.dumps({"path": self.path, "n": len(server.seen)}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture
def http_source():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    server.seen = []
    server.down = False
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def test_rest_source_fetches_and_breaker_serves_last_good(http_source):
    engine = rv.DataFabricEngine("sqlite::memory:")
    base = f"http://127.0.0.1:{http_source.server_address[1]}"
    engine.register_rest_source("feed", base + "/doc", auth={"type": "bearer", "token": "tok"},
                                timeout_secs=5, allow_private_networks=True)
    engine.register_rest_source("keyed", base + "/k", auth={"type": "api_key", "header": "X-Key", "key": "v"},
                                allow_private_networks=True)
    assert http_source.seen == []  # registration sends nothing
    assert sorted(engine.source_names()) == ["feed", "keyed"]

    first = engine.fetch_source("feed", query="a=1")
    assert first["path"] == "/doc?a=1"
    engine.fetch_source("keyed")
    assert http_source.seen == [("/doc?a=1", "Bearer tok", None), ("/k", None, "v")]

    http_source.down = True
    for _ in range(3):
        with pytest.raises(RuntimeError) as caught:
            engine.fetch_source("feed")
        assert str(caught.value).startswith("fetch_source failed: ")
    requests = len(http_source.seen)
    assert engine.fetch_source("feed", query="a=1") == first  # open: the last good value
    assert len(http_source.seen) == requests

    # No good value yet: an open breaker refuses.
    engine.register_rest_source("cold", base + "/cold", allow_private_networks=True)
    for _ in range(3):
        with pytest.raises(RuntimeError):
            engine.fetch_source("cold")
    with pytest.raises(RuntimeError) as caught:
        engine.fetch_source("cold")
    assert str(caught.value) == ("fetch_source failed: configuration error: circuit breaker open for source "
                                 "'cold' (failures: 3, state: Open)")


def test_rest_source_refuses_loopback_unless_allowed(http_source):
    engine = rv.DataFabricEngine("sqlite::memory:")
    url = f"http://127.0.0.1:{http_source.server_address[1]}/doc"
    engine.register_rest_source("guarded", url)  # accepted: the guard applies where it connects
    with pytest.raises(RuntimeError) as caught:
        engine.fetch_source("guarded")
    assert "SSRF protection" in str(caught.value)
    assert http_source.seen == []


@pytest.mark.parametrize(
    "url, auth, error, text",
    [
        ("http://x/", {"token": "t"}, ValueError,
         "REST source auth dict is missing required 'type' (none/bearer/api_key/basic)"),
        ("http://x/", {"type": "Bearer", "token": "t"}, ValueError,
         'unknown REST source auth type "Bearer": expected none/bearer/api_key/basic'),
        ("http://x/", {"type": "api_key", "key": "k"}, ValueError, "REST source auth type 'api_key' requires 'header'"),
        ("http://x/", {"type": "basic", "username": "u"}, ValueError,
         "REST source auth type 'basic' requires 'password'"),
        ("http://x/", {"type": "bearer", "token": 5}, TypeError, None),
        ("http://x/", ["bearer"], TypeError, None),
        ("", None, RuntimeError,
         "REST source construction failed: configuration error: REST source adapter URL cannot be empty"),
        ("", {"token": "t"}, ValueError, None),
    ],
)
def test_rest_source_registration_refusals(url, auth, error, text):
    engine = rv.DataFabricEngine("sqlite::memory:")
    with pytest.raises(error) as caught:
        engine.register_rest_source("s", url, auth=auth)
    if text is not None:
        assert str(caught.value) == text
    assert engine.source_names() == []


def test_source_names_and_duplicates():
    engine = rv.DataFabricEngine("sqlite::memory:")
    engine.register_rest_source("s", "http://example.invalid/", auth={})
    with pytest.raises(RuntimeError) as caught:
        engine.register_rest_source("s", "http://example.invalid/other")
    assert str(caught.value) == "register_rest_source failed: configuration error: source adapter already registered: s"
    with pytest.raises(RuntimeError) as caught:
        engine.fetch_source("nope")
    assert str(caught.value) == "fetch_source failed: not found: source adapter not registered: nope"

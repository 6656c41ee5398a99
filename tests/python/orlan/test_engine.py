"""OrlanEngine, OrlanEngineBuilder and OpenApiGenerator: refusals and reprs, the
configuration a build derives, hooks and lifespan callbacks, and a built application with
an authentication plugin served by start() to httpx with PyJWT-minted tokens."""

import json
import threading
import time

import httpx
import jwt as pyjwt
import pytest
from prometheus_client.parser import text_string_to_metric_families
from serving import wait_bound

import _rudivir_testhooks as hooks
from rudivir._rudivir import (AuthRateLimitConfig, EnterpriseMiddlewareConfig, HandlerInfo, HandlerParam,
                              HttpMethod, JwtConfig, MiddlewareConfig, OpenApiGenerator, Orlan, OrlanAuthPlugin,
                              OrlanConfig, OrlanEngine, OrlanEngineBuilder, OrlanRouter, RbacConfig)

SECRET = "k" * 32


def built(**settings):
    """An application from a builder given these settings, one setter call each in order; a
    dict value is passed as keyword arguments."""
    builder = OrlanEngineBuilder()
    for name, value in settings.items():
        setter = getattr(builder, name)
        assert (setter(**value) if isinstance(value, dict) else setter(value)) is None
    return builder.build()


def test_engine_construction():
    with pytest.raises(ValueError, match='^preset must be one of: none, lightweight, standard, saas, enterprise; '
                                         'got "fast"$'):
        OrlanEngine(preset="fast")
    with pytest.raises(ValueError, match="preset must be one of"):
        OrlanEngine(preset="Enterprise")
    with pytest.raises(ValueError, match="^bind address: missing ':port' separator$"):
        OrlanEngine(preset="fast", bind="localhost")
    engine = OrlanEngine()
    assert repr(engine) == 'OrlanEngine(bind="0.0.0.0:3000", enterprise=false)'
    assert (engine.bind_addr, engine.has_enterprise, engine.enterprise_config) == ("0.0.0.0:3000", False, None)
    for preset, has in [("none", False), ("lightweight", False), ("standard", False), ("saas", True),
                        ("enterprise", True)]:
        assert OrlanEngine(preset=preset).has_enterprise is has
    saas = OrlanEngine(preset="saas")
    assert saas.enterprise_config is not saas.enterprise_config
    assert OrlanEngine(enterprise=EnterpriseMiddlewareConfig()).has_enterprise
    engine.handler("echo", lambda d: d)
    with pytest.raises(TypeError):
        OrlanEngine(enterprise=MiddlewareConfig())
    assert isinstance(OrlanEngine.builder(), OrlanEngineBuilder)


def test_handler_metadata_and_openapi():
    with pytest.raises(ValueError, match='^unknown param type: "String"$'):
        HandlerParam("q", "String")
    assert repr(HandlerParam("q")) == 'HandlerParam("q", required=true)'
    assert HandlerParam("q", "str").required
    assert repr(OrlanRouter()) == "OrlanRouter(prefix='', handlers=0, tags=[])"
    assert OrlanRouter().handler_count() == 0
    info = HandlerInfo("/x", "get", description="X", tags=["t"])
    assert (info.method, repr(info)) == ("get", 'HandlerInfo(path="/x", method="get")')
    gen = OpenApiGenerator("Orders", "1.0.0")
    assert repr(gen) == "OpenApiGenerator(...)"
    doc = json.loads(gen.with_description("Order API").generate([info]))
    assert doc["info"] == {"title": "Orders", "version": "1.0.0", "description": "Order API"}
    assert "get" in doc["paths"]["/x"]
    assert "description" not in json.loads(gen.generate([]))["info"]


def test_builder_settings_and_reprs():
    b = OrlanEngineBuilder()
    assert repr(b) == ('OrlanEngineBuilder(preset=None, bind="0.0.0.0:3000", config=false, enterprise=false, '
                       'middleware=false, on_request=false, on_response=false, lifespan_startup=false, '
                       'lifespan_shutdown=false)')
    with pytest.raises(ValueError, match='got "fast"'):
        b.preset("fast")
    with pytest.raises(ValueError, match="bind address"):
        b.bind("localhost")
    with pytest.raises(ValueError, match="^shutdown_timeout_secs must be > 0; pass at least 1 second$"):
        b.shutdown_timeout_secs(0)

    async def coro():
        pass
    with pytest.raises(TypeError, match="async lifespan startup callback is not supported"):
        b.lifespan(startup=coro)

    assert built(config=OrlanConfig(port=8000)).config.port == 8000
    app = built(config=OrlanConfig(port=8000), bind="127.0.0.1:9000")
    assert (app.config.host, app.config.port) == ("127.0.0.1", 9000)
    v6 = built(bind="[::1]:8080").config
    assert (v6.host, v6.port) == ("[::1]", 8080)
    assert OrlanEngineBuilder().build().config.bind_address() == "0.0.0.0:3000"
    saas = OrlanEngineBuilder()
    saas.preset("saas")
    assert repr(saas).startswith("OrlanEngineBuilder(preset=SaaS,")


BUILDER_FLAGS = ("config", "enterprise", "middleware", "on_request", "on_response", "lifespan_startup",
                 "lifespan_shutdown")


def flags(builder):
    text = repr(builder)
    return {name for name in BUILDER_FLAGS if f"{name}=true" in text}


@pytest.mark.parametrize("setter, args, error, text, note", [
    ("preset", ("Saas",), ValueError,
     'preset must be one of: none, lightweight, standard, saas, enterprise; got "Saas"', None),
    ("preset", ("sa\"as\n",), ValueError,
     'preset must be one of: none, lightweight, standard, saas, enterprise; got "sa\\"as\\n"', None),
    ("preset", (None,), TypeError, None, "preset"),
    ("shutdown_timeout_secs", (0,), ValueError, "shutdown_timeout_secs must be > 0; pass at least 1 second", None),
    ("shutdown_timeout_secs", (-1,), OverflowError, None, "secs"),
    ("shutdown_timeout_secs", (1.5,), TypeError, None, "secs"),
    ("graceful_shutdown_timeout_secs", (2**64,), OverflowError, None, "secs"),
    ("bind", ("::1:8080",), ValueError,
     "bind address: unbracketed IPv6 literals are ambiguous; use '[ipv6]:port' form", None),
    ("bind", ("127.0.0.1:0",), ValueError, "bind address: port 0 is out of range (must be 1..=65535)", None),
    ("bind", ("[::1%eth0]:80",), ValueError, "bind address: IPv6 zone-ids ('%scope') are not supported", None),
    ("bind", ("h" * 254 + ":80",), ValueError, "bind address: host exceeds DNS limit of 253 chars (len=254)", None),
    ("bind", ("h\0:80",), ValueError, "bind address: input contains NUL byte (rejected)", None),
    ("bind", (8080,), TypeError, None, "addr"),
    ("config", (MiddlewareConfig(),), TypeError, None, "config"),
    ("middleware", (OrlanConfig(),), TypeError, None, "config"),
    ("enterprise", (MiddlewareConfig(),), TypeError, None, "config"),
])
def test_builder_refusals_change_nothing(setter, args, error, text, note):
    b = OrlanEngineBuilder()
    before = repr(b)
    with pytest.raises(error) as raised:
        getattr(b, setter)(*args)
    if text is not None:
        assert str(raised.value) == text
    assert getattr(raised.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)
    assert repr(b) == before


def test_builder_records_what_it_is_given():
    b = OrlanEngineBuilder()
    for name in ("none", "lightweight", "standard", "saas", "enterprise"):
        assert b.preset(name) is None
    assert repr(b).startswith("OrlanEngineBuilder(preset=Enterprise, ")
    b.on_request(5)  # not even checked for being callable
    b.graceful_shutdown_timeout_secs(0)
    b.shutdown_timeout_secs(2**64 - 1)
    assert flags(b) == {"on_request"}

    def up():
        pass

    def down():
        pass

    async def coro():
        pass

    b.lifespan(startup=up)
    b.lifespan(shutdown=down)
    b.lifespan(startup=None)
    assert flags(b) == {"on_request", "lifespan_startup", "lifespan_shutdown"}
    fresh = OrlanEngineBuilder()
    with pytest.raises(TypeError, match="^async lifespan shutdown callback is not supported in this binding -- use a "
                                        "sync def function; async support is tracked at "):
        fresh.lifespan(startup=up, shutdown=coro)
    assert flags(fresh) == set()

    class Probe:
        """A callable whose inspection runs code: inspect reads its __code__."""

        def __init__(self, action):
            self.action = action

        def __call__(self):
            pass

        @property
        def __code__(self):
            return self.action()

    with pytest.raises(KeyError, match="inspect's own"):
        fresh.lifespan(startup=Probe(lambda: (_ for _ in ()).throw(KeyError("inspect's own"))))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        fresh.lifespan(startup=Probe(lambda: fresh.preset("saas")))
    assert flags(fresh) == set() and repr(fresh).startswith("OrlanEngineBuilder(preset=None, ")


def test_explicit_bind_and_graceful_time_out_win_in_any_order():
    b = OrlanEngineBuilder()
    b.bind("127.0.0.2:9001")
    b.graceful_shutdown_timeout_secs(0)
    b.config(OrlanConfig(host="127.0.0.1", port=8000, graceful_shutdown_timeout_secs=9))
    config = b.build().config
    assert (config.host, config.port, config.graceful_shutdown_timeout_secs) == ("127.0.0.2", 9001, 0)
    plain = built(config=OrlanConfig(host="127.0.0.1", port=8000, graceful_shutdown_timeout_secs=9))
    assert (plain.config.host, plain.config.port, plain.config.graceful_shutdown_timeout_secs) == (
        "127.0.0.1", 8000, 9)


def test_lifespan_startup_and_consumed_hooks():
    calls = []
    b = OrlanEngineBuilder()
    b.on_request(calls.append)
    b.on_response(calls.append)
    b.lifespan(startup=lambda: calls.append("up"), shutdown=lambda: None)
    assert isinstance(b.build(), Orlan) and calls == ["up"]
    assert repr(b).endswith("on_request=false, on_response=false, lifespan_startup=false, lifespan_shutdown=false)")
    b.build()
    assert calls == ["up"]

    def boom():
        raise ValueError("boom")
    failing = OrlanEngineBuilder()
    failing.lifespan(startup=boom, shutdown=lambda: None)
    failing.on_request(print)
    with pytest.raises(RuntimeError, match="^lifespan startup callback raised: boom$"):
        failing.build()
    assert repr(failing).endswith("on_request=false, on_response=false, lifespan_startup=false, "
                                  "lifespan_shutdown=true)")


@pytest.fixture
def serve():
    running = []

    def start(app):
        thread = threading.Thread(target=lambda: running_result.append(catch(app.start)), daemon=True)
        running_result = []
        thread.start()
        port = wait_bound(app, thread)
        running.append((app, thread))
        return httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=10), running_result

    yield start
    for app, thread in running:
        app.shutdown()
        thread.join(15)
        assert not thread.is_alive()


def catch(fn):
    try:
        fn()
        return None
    except BaseException as e:  # noqa: BLE001 - the test inspects what start() raised
        return e


def token(sub, role=None, secret=SECRET, **extra):
    now = int(time.time())
    claims = {"sub": sub, "exp": now + 300, "iat": now, **extra}
    if role:
        claims["role"] = role
    return pyjwt.encode(claims, secret, algorithm="HS256")


def test_built_app_with_auth_plugin_over_http(serve):
    seen = []
    app = built(preset="saas", config=OrlanConfig(host="127.0.0.1", port=0, graceful_shutdown_timeout_secs=2),
                on_request=seen.append)
    rbac = RbacConfig(roles={"admin": ["echo:call"]}, route_permissions={"POST /api/echo": "echo:call", "GET /ep": "echo:call"})
    app.with_auth(OrlanAuthPlugin(jwt=JwtConfig(secret=SECRET), rbac=rbac,
                                  rate_limit=AuthRateLimitConfig(authenticated_rpm=1000)))
    app.handler("echo", lambda d: {"got": d})
    app.endpoint("/ep", [HttpMethod.GET], lambda d: {"ok": True})
    store = hooks.orlan_metrics_store(app)
    client, _ = serve(app)

    def call(bearer=None):
        headers = {"Authorization": f"Bearer {bearer}"} if bearer else {}
        return client.post("/api/echo", json={"x": 1}, headers=headers)

    ok = call(token("alice", "admin"))
    assert ok.status_code == 200 and ok.json() == {"got": {"x": 1}}
    good = token("alice", "admin")
    head, body, sig = good.split(".")
    tampered = ".".join([head, body, sig[:-2] + ("AA" if sig[-2:] != "AA" else "BB")])
    for bearer, status in [(None, 401), (tampered, 401), (token("a", "admin", secret="x" * 32), 401),
                           (token("a", "admin", exp=int(time.time()) - 3600), 401), (token("bob", "viewer"), 403)]:
        assert call(bearer).status_code == status, bearer
    assert client.get("/ep", headers={"Authorization": f"Bearer {good}"}).status_code == 200

    deadline = time.monotonic() + 30
    while not seen and time.monotonic() < deadline:
        time.sleep(0.02)
    assert seen and seen[0]["type"] == "handler_called"

    text = store.prometheus_text()
    samples = {(s.name, s.labels["path"]): s.value
               for family in text_string_to_metric_families(text) for s in family.samples}
    assert samples[("orlan_http_requests_total", "/api/echo")] >= 6
    assert samples[("orlan_http_success_total", "/api/echo")] >= 1
    assert samples[("orlan_http_client_errors_total", "/api/echo")] >= 5
    assert store.total_requests() >= 7


def test_lifespan_shutdown_after_serving(serve):
    ran = []
    app = built(config=OrlanConfig(host="127.0.0.1", port=0, graceful_shutdown_timeout_secs=1),
                lifespan={"shutdown": lambda: ran.append(threading.current_thread().name)})
    client, result = serve(app)
    client.close()
    app.shutdown()
    deadline = time.monotonic() + 10
    while not result and time.monotonic() < deadline:
        time.sleep(0.02)
    assert result == [None] and ran == ["rudivir-orlan-shutdown-cb"]

    slow = built(config=OrlanConfig(host="127.0.0.1", port=0, graceful_shutdown_timeout_secs=1),
                 shutdown_timeout_secs=1, lifespan={"shutdown": lambda: time.sleep(8)})
    client, result = serve(slow)
    client.close()
    started = time.monotonic()
    slow.shutdown()
    while not result and time.monotonic() < started + 10:
        time.sleep(0.02)
    assert isinstance(result[0], TimeoutError) and time.monotonic() - started < 6  # at the limit, not the callback's end
    assert str(result[0]).startswith("lifespan shutdown callback exceeded graceful_shutdown_timeout_secs=1;")

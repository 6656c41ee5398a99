"""Composing an Orlan application: router handlers under a prefix, another application
mounted under a path, and the registrations that are checked before the platform is."""

import pytest

from app_serving import CONSUMED, serve, wait_for  # noqa: F401  (serve is a fixture)
from rudivir._rudivir import HttpMethod, Orlan, OrlanAsgiEngine, OrlanRouter


def echo(d):
    return d


@pytest.mark.parametrize("prefix, names, full", [
    ("/api/v2/", ["greet", "/greet"], ["/api/v2/greet", "/api/v2/greet"]),
    ("/api/v2", ["greet", "//greet"], ["/api/v2/greet", "/api/v2/greet"]),
    ("", ["greet", "/greet"], ["greet", "/greet"]),
    ("/", ["greet", "/greet"], ["/greet", "/greet"]),
    ("v1//", ["a/b"], ["v1/a/b"]),
    ("//", ["/"], ["/"]),
])
def test_router_handlers_are_named_by_prefix_and_name(prefix, names, full):
    router = OrlanRouter(prefix)
    for name in names:
        router.handler(name, echo)
    app = Orlan()
    seen = []
    app.subscribe(lambda e: seen.append(e.get("name", e["type"])))
    app.include_router(router)
    assert [h["name"] for h in app.get_registered_handlers()] == full
    # The router is left as it was and can be included again.
    app.include_router(router)
    app.include_router(OrlanRouter(prefix))
    app.emit_event("end")
    assert wait_for(lambda: len(seen) == 2 * len(full) + 1)
    assert seen[:-1] == full * 2
    assert [h["name"] for h in app.get_registered_handlers()] == full * 2
    assert router.handler_count() == len(names)


def test_included_handlers_serve_and_an_empty_router_adds_nothing(serve):
    empty = OrlanRouter("/nothing")

    def setup(app):
        router = OrlanRouter("/v2/", tags=["t"])
        router.handler("greet", lambda d: {"hi": d.get("n")}, description="says hi")
        app.include_router(router)
        app.include_router(empty)

    served = serve(setup)
    assert served.client.post("/api//v2/greet", json={"n": 1}).json() == {"hi": 1}
    with pytest.raises(RuntimeError) as raised:
        served.app.include_router(empty)
    assert str(raised.value) == CONSUMED
    with pytest.raises(TypeError):
        Orlan().include_router("router")


def test_mount_serves_a_snapshot_of_the_sub_application(serve):
    sub = Orlan()
    sub.handler("inner", lambda d: {"from": "sub"})
    sub.endpoint("/page", [HttpMethod.GET], lambda d: {"page": 1}, json_response=True)

    def setup(app):
        app.mount("/sub", sub)
        # Registered after the mount: not under the mount.
        sub.handler("later", echo)
        app.handler("outer", echo)

    served = serve(setup)
    client = served.client
    assert client.post("/sub/api/inner", json={}).json() == {"from": "sub"}
    assert client.get("/sub/page").json() == {"page": 1}
    assert client.post("/sub/api/later", json={}).status_code == 404
    assert client.post("/api/outer", json={"o": 1}).json() == {"o": 1}
    # The sub-application is not consumed.
    sub.handler("still", echo)
    assert sub.handler_count() == 3


def test_mount_refusals():
    app = Orlan()
    conflicting = Orlan()
    conflicting.register_sse("/events/stream", lambda ctx: [])
    with pytest.raises(RuntimeError) as raised:
        app.mount("/x", conflicting)
    assert str(raised.value) == ("failed to build sub-application router: route conflict: user SSE route "
                                 "'GET /events/stream' is registered more than once")
    taken = Orlan()
    OrlanAsgiEngine(taken)
    with pytest.raises(RuntimeError) as raised:
        app.mount("/x", taken)
    assert str(raised.value) == CONSUMED
    # Nor can a consumed application mount anything.
    with pytest.raises(RuntimeError) as raised:
        taken.mount("/x", Orlan())
    assert str(raised.value) == CONSUMED
    with pytest.raises(TypeError) as raised:
        app.mount("/x", OrlanRouter())
    assert "while processing 'subapp'" in raised.value.__notes__
    assert app.custom_router_count() == 0
    # An application mounted into itself takes its own lock twice, one after the other.
    app.mount("/self", app)
    assert app.custom_router_count() == 1


def test_registrations_checked_before_the_platform_is_looked_at():
    app = Orlan()
    OrlanAsgiEngine(app)
    with pytest.raises(ValueError, match="^register_sse: capacity must be >= 1$"):
        app.register_sse("/s", lambda ctx: [], capacity=0)
    with pytest.raises(OverflowError):
        app.register_sse("/s", lambda ctx: [], capacity=-1)
    with pytest.raises(RuntimeError) as raised:
        app.register_sse("/s", lambda ctx: [], capacity=1)
    assert str(raised.value) == CONSUMED

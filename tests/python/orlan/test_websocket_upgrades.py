"""WebSocket upgrades on the native listener: the Origin rule (an upgrade whose Origin the
application does not admit, by its explicit WebSocket list, else its CORS origins, is refused
with 403 before the route runs; one without Origin, or from the server's own origin, passes)
and the authentication layers, whose verified claims reach on_connect. The same through the
ASGI app is tested in tests/python/orlan_asgi."""

import asyncio
import time

import jwt as pyjwt
import pytest
import websockets

from app_serving import serve, start_failure, new_app  # noqa: F401  (serve is a fixture)
from rudivir._rudivir import JwtConfig, MiddlewareConfig, OrlanAuthPlugin, RbacConfig

APP, EVIL = "https://app.example", "https://evil.example"


def cors(origins):
    config = MiddlewareConfig()
    config.with_cors(origins)
    return config


async def attempt(port, origin, headers=None):
    try:
        async with websockets.connect(f"ws://127.0.0.1:{port}/ws", origin=origin, extra_headers=headers) as ws:
            await ws.send("hi")
            return await asyncio.wait_for(ws.recv(), 5)
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code


@pytest.mark.parametrize("name, config, middleware, want", [
    ("nothing configured", {}, None, {None: "echo:hi", "same": "echo:hi", APP: 403, EVIL: 403, "null": 403}),
    ("explicit list", {"websocket_allowed_origins": [APP]}, None, {None: "echo:hi", APP: "echo:hi", EVIL: 403}),
    ("CORS origins", {}, cors([APP]), {APP: "echo:hi", EVIL: 403, "same": "echo:hi"}),
    ("closed CORS", {}, cors([]), {APP: 403, None: "echo:hi"}),
    ("CORS any", {}, cors(["*"]), {EVIL: "echo:hi"}),
    ("explicit list over CORS", {"websocket_allowed_origins": ["*"]}, cors([APP]), {EVIL: "echo:hi"}),
    ("explicit list narrower than CORS", {"websocket_allowed_origins": [APP]}, cors(["*"]), {EVIL: 403}),
])
def test_native_upgrades_meet_the_origin_rule(serve, name, config, middleware, want):
    seen = []

    def setup(app):
        if middleware is not None:
            app.set_middleware(middleware)
        app.register_websocket("/ws", lambda cid, text: "echo:" + text,
                               lambda cid, info: seen.append(info["origin"]))

    served = serve(setup, **config)
    for origin, expected in want.items():
        given = f"http://127.0.0.1:{served.port}" if origin == "same" else origin
        got = asyncio.run(attempt(served.port, given))
        assert got == expected, (name, origin)
    assert seen == [f"http://127.0.0.1:{served.port}" if o == "same" else o
                    for o, e in want.items() if e != 403]


@pytest.mark.parametrize("origins, message", [
    (["ftp://x.example"], 'websocket_allowed_origins: origin: scheme "ftp" is not allowed'),
    (["*", APP], 'websocket_allowed_origins: "*" cannot be listed beside other origins'),
])
def test_a_bad_explicit_list_stops_the_start(origins, message):
    app = new_app(websocket_allowed_origins=origins)
    app.register_websocket("/ws", lambda cid, text: text)
    assert message in start_failure(app)


def test_native_upgrades_meet_the_auth_layers_and_carry_the_claims(serve):
    secret = "n" * 32
    infos = []

    def setup(app):
        rbac = RbacConfig(roles={"admin": ["chat:join"], "viewer": ["other"]},
                          route_permissions={"GET /ws": "chat:join"})
        app.with_auth(OrlanAuthPlugin(jwt=JwtConfig(secret=secret), rbac=rbac))
        app.register_websocket("/ws", lambda cid, text: "echo:" + text, lambda cid, info: infos.append(info))

    served = serve(setup, enable_mcp=False)

    def bearer(role):
        now = int(time.time())
        claims = {"sub": "alice", "role": role, "exp": now + 300, "iat": now}
        return {"Authorization": "Bearer " + pyjwt.encode(claims, secret, algorithm="HS256")}

    assert asyncio.run(attempt(served.port, None)) == 401
    assert asyncio.run(attempt(served.port, None, bearer("viewer"))) == 403
    assert asyncio.run(attempt(served.port, EVIL, bearer("admin"))) == 403
    assert infos == []
    assert asyncio.run(attempt(served.port, None, bearer("admin"))) == "echo:hi"
    (info,) = infos
    assert (info["claims"].sub, info["claims"].role) == ("alice", "admin")

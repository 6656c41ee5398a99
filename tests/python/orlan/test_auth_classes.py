"""Authentication settings, the authentication plugin and the MCP authenticator: the
constructors' refusals in their order, the value reprs, and tokens minted and checked by
PyJWT with keys made by cryptography."""

import base64
import json
import time

import jwt as pyjwt
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from rudivir._rudivir import (ApiKeyConfig, AuthRateLimitConfig, JwtClaims, JwtConfig, McpAuthenticator,
                              Orlan, OrlanAuthPlugin, RbacConfig)

SECRET = "s" * 32


def pem_pair(kind):
    key = ec.generate_private_key(ec.SECP256R1()) if kind == "ES256" else rsa.generate_private_key(65537, 2048)
    private = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()).decode()
    public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    return key, private, public


def b64(n, length):
    return base64.urlsafe_b64encode(n.to_bytes(length, "big")).rstrip(b"=").decode()


@pytest.mark.parametrize("kwargs, message", [
    ({}, "either `secret` or `secret_key` is required"),
    ({"algorithm": "hs256"},
     'unsupported JWT algorithm: "hs256", supported: HS256, HS384, HS512, RS256, ES256'),
    ({"algorithm": "EdDSA", "secret": SECRET},
     'unsupported JWT algorithm: "EdDSA", supported: HS256, HS384, HS512, RS256, ES256'),
    ({"algorithm": "RS384", "secret": SECRET}, 'unsupported JWT algorithm: "RS384"'),
    ({"algorithm": "RS256"},
     "asymmetric algorithm requires `public_key` (verify-only) or `private_key`+`public_key` (sign)"),
    ({"secret": SECRET, "secret_key": SECRET}, "provide either `secret` or `secret_key`, not both"),
    ({"secret": SECRET, "algorithm": "RS256", "public_key": "x"},
     "`secret`/`secret_key` is not valid for asymmetric algorithm RS256; pass `public_key` (verify-only), "
     "`private_key`+`public_key` (sign), or `jwks` (verify-only)"),
    ({"jwks": "{}"}, "`private_key`/`public_key`/`jwks` is not valid for HMAC algorithm HS256; pass `secret` instead"),
    ({"algorithm": "ES256", "jwks": "{}", "public_key": "x"},
     "provide either `jwks` or `private_key`/`public_key`, not both"),
    ({"algorithm": "ES256", "private_key": "x"},
     "asymmetric sign config requires both `private_key` and `public_key` (the public key verifies what the "
     "private key signs)"),
    ({"algorithm": "ES256", "public_key": "not a pem"}, "invalid key material: "),
    ({"algorithm": "RS256", "jwks": '{"keys": []}'}, "JWKS error: JWKS contains no keys"),
])
def test_jwt_config_refusals(kwargs, message):
    with pytest.raises(ValueError) as e:
        JwtConfig(**kwargs)
    assert str(e.value).startswith(message)


def test_jwt_config_values_and_validation():
    for n, ok in [(31, False), (32, True), (0, False)]:
        config = JwtConfig(secret="k" * n)
        if ok:
            assert config.validate() is None
        else:
            with pytest.raises(ValueError, match="^JWT config validation failed: JWT secret too weak: must be at "
                                                 "least 32 bytes for HS256$"):
                config.validate()
    with pytest.raises(ValueError, match="for HS384$"):
        JwtConfig(secret_key="k" * 31, algorithm="HS384").validate()
    c = JwtConfig(secret=SECRET, algorithm="HS512", expiry_secs=60, issuer="me", max_age_secs=None)
    assert repr(c) == "JwtConfig(algorithm=HS512, expiry_secs=60)"
    assert (c.algorithm, c.expiry_secs, c.issuer, c.max_age_secs) == ("HS512", 60, "me", None)
    for bad in [{"expiry_secs": None}, {"algorithm": None}, {"expiry_secs": -1}]:
        with pytest.raises((TypeError, OverflowError)) as e:
            JwtConfig(secret=SECRET, **bad)
        assert any("while processing" in note for note in e.value.__notes__)


def test_claims_and_settings_values():
    claims = JwtClaims("user-123", role="admin")
    assert repr(claims) == 'JwtClaims(sub=user-123, role=Some("admin"))'
    d = JwtClaims("u").to_dict()
    assert list(d) == ["sub", "exp", "iat"] and d["exp"] - d["iat"] == 3600
    assert abs(d["iat"] - time.time()) < 5
    assert list(JwtClaims("u", "r", "t").to_dict()) == ["sub", "exp", "iat", "role", "tenant_id"]
    assert repr(JwtClaims("u")) == "JwtClaims(sub=u, role=None)"

    assert repr(RbacConfig()) == "RbacConfig(roles=0, route_permissions=0, deny_by_default=true)"
    r = RbacConfig(roles={"admin": ["a", "b"], "viewer": ()}, route_permissions={"GET /x": "a"}, deny_by_default=False)
    assert r.roles == {"admin": ["a", "b"], "viewer": []} and r.route_permissions == {"GET /x": "a"}
    r.roles["admin"].append("c")
    assert r.roles["admin"] == ["a", "b"]
    with pytest.raises(TypeError):
        RbacConfig(roles={"admin": "a"})

    keys = ApiKeyConfig(["k1", "k1"], query_param="api_key")
    assert repr(keys) == 'ApiKeyConfig(header_name=X-API-Key, query_param=Some("api_key"), key_count=2)'
    with pytest.raises(TypeError):
        ApiKeyConfig("k1")
    with pytest.raises(TypeError):
        ApiKeyConfig(["k"], header_name=None)

    limits = AuthRateLimitConfig(retry_after_secs=0, burst_size=0)
    assert (limits.retry_after_secs, limits.burst_size, limits.authenticated_rpm) == (1, 0, 1000)
    assert repr(AuthRateLimitConfig()) == ("AuthRateLimitConfig(authenticated_rpm=1000, anonymous_rpm=60, "
                                           "burst_size=50, retry_after_secs=60)")
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            AuthRateLimitConfig(anonymous_rpm=bad)


def test_pyjwt_tokens_pass_and_tampered_ones_fail():
    config = JwtConfig(secret=SECRET, issuer="iss")
    now = int(time.time())
    good = pyjwt.encode({"sub": "alice", "role": "admin", "exp": now + 60, "iat": now, "iss": "iss"}, SECRET,
                        algorithm="HS256")
    claims = config.decode_jwt(good)
    assert (claims["sub"], claims["role"]) == ("alice", "admin")
    head, body, sig = good.split(".")
    forged = json.loads(base64.urlsafe_b64decode(body + "=="))
    forged["role"] = "root"
    tampered = ".".join([head, base64.urlsafe_b64encode(json.dumps(forged).encode()).rstrip(b"=").decode(), sig])
    wrong_key = pyjwt.encode({"sub": "a", "exp": now + 60, "iat": now, "iss": "iss"}, "t" * 32, algorithm="HS256")
    expired = pyjwt.encode({"sub": "a", "exp": now - 3600, "iat": now - 7200, "iss": "iss"}, SECRET,
                           algorithm="HS256")
    for token in (tampered, wrong_key, expired, "a.b.c"):
        with pytest.raises(RuntimeError, match="^JWT decode failed: "):
            config.decode_jwt(token)
    # Our own tokens read back with PyJWT.
    ours = config.create_jwt({"sub": "bob", "role": "dev", "iss": "iss"})
    assert pyjwt.decode(ours, SECRET, algorithms=["HS256"], issuer="iss")["role"] == "dev"


@pytest.mark.parametrize("alg", ["ES256", "RS256"])
def test_asymmetric_shapes_against_pyjwt(alg):
    key, private, public = pem_pair(alg)
    now = int(time.time())
    token = pyjwt.encode({"sub": "carol", "exp": now + 60, "iat": now}, key, algorithm=alg)
    verify_only = JwtConfig(algorithm=alg, public_key=public)
    assert verify_only.decode_jwt(token)["sub"] == "carol"
    verify_only.validate()
    signer = JwtConfig(algorithm=alg, private_key=private, public_key=public)
    ours = signer.create_jwt({"sub": "dave"})
    assert pyjwt.decode(ours, key.public_key(), algorithms=[alg])["sub"] == "dave"
    other = pem_pair(alg)[0]
    with pytest.raises(RuntimeError, match="^JWT decode failed: "):
        verify_only.decode_jwt(pyjwt.encode({"sub": "x", "exp": now + 60, "iat": now}, other, algorithm=alg))
    with pytest.raises(RuntimeError, match="^JWT creation failed: "):
        verify_only.create_jwt({"sub": "x"})


def test_jwks_shape_picks_the_key_by_kid():
    key = rsa.generate_private_key(65537, 2048)
    numbers = key.public_key().public_numbers()
    jwks = json.dumps({"keys": [{"kty": "RSA", "kid": "k1", "use": "sig", "alg": "RS256",
                                 "n": b64(numbers.n, 256), "e": b64(numbers.e, 3)}]})
    config = JwtConfig(algorithm="RS256", jwks=jwks)
    now = int(time.time())
    token = pyjwt.encode({"sub": "erin", "exp": now + 60, "iat": now}, key, algorithm="RS256",
                         headers={"kid": "k1"})
    assert config.decode_jwt(token)["sub"] == "erin"
    unknown = pyjwt.encode({"sub": "x", "exp": now + 60, "iat": now}, key, algorithm="RS256", headers={"kid": "k9"})
    with pytest.raises(RuntimeError, match="^JWT decode failed: "):
        config.decode_jwt(unknown)


def test_auth_plugin_parts_and_installation():
    empty = OrlanAuthPlugin()
    assert repr(empty) == "OrlanAuthPlugin(jwt=false, rbac=false, api_key=false, rate_limit=false)"
    assert (empty.layer_count, empty.name) == (0, "orlan-auth")
    full = OrlanAuthPlugin(JwtConfig(secret=SECRET), RbacConfig(), ApiKeyConfig(["k"]), AuthRateLimitConfig())
    assert full.layer_count == 4 and (full.has_jwt, full.has_rbac, full.has_api_key, full.has_rate_limit) == (True,) * 4
    assert OrlanAuthPlugin(rate_limit=AuthRateLimitConfig()).layer_count == 1
    with pytest.raises(TypeError, match="RbacConfig") as e:
        OrlanAuthPlugin(rbac={"roles": {}})
    assert "while processing 'rbac'" in e.value.__notes__
    assert OrlanAuthPlugin.saas_app(JwtConfig(secret=SECRET), roles={"a": ["x"]}).layer_count == 3
    assert OrlanAuthPlugin.basic_auth(JwtConfig(secret=SECRET)).layer_count == 1

    app = Orlan()
    refused = "^auth plugin registration failed: plugin error: plugin orlan-auth failed to register: plugin error: "
    with pytest.raises(RuntimeError, match=refused + "OrlanAuthPlugin API key config has no keys$"):
        app.with_auth(OrlanAuthPlugin(api_key=ApiKeyConfig([])))
    with pytest.raises(RuntimeError, match=refused + "OrlanAuthPlugin JWT validation failed: JWT secret too weak"):
        app.with_auth(OrlanAuthPlugin(jwt=JwtConfig(secret="short")))
    assert app.plugin_count() == 0
    app.with_auth(full)
    assert app.plugin_names() == ["orlan-auth"]


def test_mcp_authenticator():
    auth = McpAuthenticator(enabled=True, api_keys=["k1"])
    for header in ("Bearer k1", "bearer   k1  "):
        assert auth.authenticate(header) == {"authenticated": True, "identity": None, "method": "api_key"}
    for header in ("BEARER k1", "Bearer", "Token k1", "Bearer ", "Bearer k2", None):
        with pytest.raises(ValueError, match="^Authentication failed$"):
            auth.authenticate(header)
    assert repr(auth) == "McpAuthenticator(enabled=true)" and auth.is_enabled()
    auth.disable()
    assert not auth.is_enabled() and repr(auth) == "McpAuthenticator(enabled=false)"
    assert auth.authenticate(None) == {"authenticated": True, "identity": None, "method": None}
    assert McpAuthenticator().authenticate("anything") == {"authenticated": True, "identity": None, "method": None}
    with pytest.raises(ValueError):
        McpAuthenticator(enabled=True).authenticate("Bearer k")

    now = int(time.time())
    both = McpAuthenticator(True, api_keys=["k1"], jwt_secret=SECRET, jwt_issuer="iss")
    token = pyjwt.encode({"sub": "mcp-user", "exp": now + 60, "iss": "iss"}, SECRET, algorithm="HS256")
    assert both.authenticate("Bearer " + token) == {"authenticated": True, "identity": "mcp-user", "method": "jwt"}
    assert both.authenticate("Bearer k1")["method"] == "api_key"
    wrong_issuer = pyjwt.encode({"sub": "x", "exp": now + 60, "iss": "other"}, SECRET, algorithm="HS256")
    with pytest.raises(ValueError):
        both.authenticate("Bearer " + wrong_issuer)
    # A configured audience is required: a string or an array naming it; and a subject is required.
    for_mcp = McpAuthenticator(True, jwt_secret=SECRET, jwt_audience="mcp")
    for aud in ("mcp", ["other", "mcp"]):
        ok = pyjwt.encode({"sub": "u", "exp": now + 60, "aud": aud}, SECRET, algorithm="HS256")
        assert for_mcp.authenticate("Bearer " + ok)["identity"] == "u"
    for claims in ({"sub": "u", "exp": now + 60}, {"sub": "u", "exp": now + 60, "aud": "billing"},
                   {"sub": "u", "exp": now + 60, "aud": ["billing"]}, {"exp": now + 60, "aud": "mcp"}):
        with pytest.raises(ValueError, match="^Authentication failed$"):
            for_mcp.authenticate("Bearer " + pyjwt.encode(claims, SECRET, algorithm="HS256"))
    # A secret under 32 bytes verifies nothing, even a token it signed itself.
    weak = McpAuthenticator(True, jwt_secret="short")
    with pytest.raises(ValueError):
        weak.authenticate("Bearer " + pyjwt.encode({"sub": "x", "exp": now + 60}, "short", algorithm="HS256"))


def test_preset_plugins():
    jwt = JwtConfig(secret=SECRET)
    basic = OrlanAuthPlugin.basic_auth(jwt)
    assert (basic.has_jwt, basic.has_rbac, basic.has_api_key, basic.has_rate_limit) == (True, False, False, False)
    for plugin in (OrlanAuthPlugin.saas_app(jwt, roles={}), OrlanAuthPlugin.saas_app(jwt, rbac=RbacConfig()),
                   OrlanAuthPlugin.saas_app(jwt, None, {"admin": ("a", "b")})):
        assert (plugin.has_jwt, plugin.has_rbac, plugin.has_api_key, plugin.has_rate_limit) == (True, True, False, True)
    for kwargs, error, text in [
        ({}, ValueError, "^either `rbac` or `roles` is required$"),
        ({"rbac": None, "roles": None}, ValueError, "^either `rbac` or `roles` is required$"),
        ({"rbac": RbacConfig(), "roles": {}}, ValueError, "^provide either `rbac` or `roles`, not both$"),
        ({"roles": {"admin": "read"}}, TypeError, "Can't extract `str` to `Vec`"),
        ({"roles": {1: ["read"]}}, TypeError, None),
        ({"roles": [("admin", ["read"])]}, TypeError, None),
        ({"rbac": {"roles": {}}}, TypeError, "RbacConfig"),
    ]:
        with pytest.raises(error, match=text) as raised:
            OrlanAuthPlugin.saas_app(jwt, **kwargs)
        if error is TypeError:
            assert raised.value.__notes__ == ["while processing '" + next(iter(kwargs)) + "'"]
    # The arguments are all read before the choice is made: a bad `roles` wins over "not both".
    with pytest.raises(TypeError):
        OrlanAuthPlugin.saas_app(jwt, rbac=RbacConfig(), roles="admin")
    for bad in (None, SECRET, RbacConfig()):
        with pytest.raises(TypeError) as raised:
            OrlanAuthPlugin.saas_app(bad, roles={})
        assert raised.value.__notes__ == ["while processing 'jwt'"]
        with pytest.raises(TypeError):
            OrlanAuthPlugin.basic_auth(bad)


def test_saas_preset_serves_with_the_default_rate_limit():
    import threading

    import requests
    from serving import wait_bound

    from rudivir._rudivir import OrlanConfig

    app = Orlan(OrlanConfig(host="127.0.0.1", port=0, enable_mcp=False, graceful_shutdown_timeout_secs=1))
    app.with_auth(OrlanAuthPlugin.saas_app(JwtConfig(secret=SECRET), roles={"admin": ["echo:call"]}))
    app.handler("echo", lambda d: d)
    thread = threading.Thread(target=app.start, daemon=True)
    thread.start()
    try:
        port = wait_bound(app, thread)
        now = int(time.time())
        bearer = {"Authorization": "Bearer " + pyjwt.encode({"sub": "u", "role": "admin", "exp": now + 300,
                                                              "iat": now}, SECRET, algorithm="HS256")}
        # requests writes a small body with its headers (httpx's second write waits out the
        # server's delayed acknowledgement, 40 ms a request).
        url = f"http://127.0.0.1:{port}/api/echo"
        with requests.Session() as client:
            assert client.post(url, json={}, timeout=10).status_code == 401
            # 1000 authenticated requests a minute plus a burst of 50; then 429 with Retry-After 60.
            limits = []
            for _ in range(1050):
                r = client.post(url, json={}, headers=bearer, timeout=10)
                limits.append(r.headers["x-ratelimit-limit"])
            assert set(limits) == {"1050"}
            refused = client.post(url, json={}, headers=bearer, timeout=10)
            assert (refused.status_code, refused.headers["retry-after"]) == (429, "60")
            assert refused.json()["code"] == "RATE_LIMIT_EXCEEDED"
    finally:
        app.shutdown()
        thread.join(15)


def test_mcp_tools_follow_the_route_permissions_of_their_handlers():
    import threading

    import requests
    from serving import wait_bound

    from rudivir._rudivir import OrlanConfig

    app = Orlan(OrlanConfig(host="127.0.0.1", port=0, enable_mcp=True, mcp_allow_absent_origin=True,
                            graceful_shutdown_timeout_secs=1))
    rbac = RbacConfig(roles={"user": ["mcp", "abc:call"]},
                      route_permissions={"POST /mcp/message": "mcp", "POST /api/abc": "abc:call",
                                         "POST /api/echo": "echo:call"})
    app.with_auth(OrlanAuthPlugin(JwtConfig(secret=SECRET), rbac))
    ran = []
    app.handler("echo", lambda d: ran.append(d) or d)
    app.handler("abc", lambda d: "abc")
    thread = threading.Thread(target=app.start, daemon=True)
    thread.start()
    try:
        port = wait_bound(app, thread)
        now = int(time.time())
        bearer = {"Authorization": "Bearer " + pyjwt.encode({"sub": "u", "role": "user", "exp": now + 300, "iat": now},
                                                              SECRET, algorithm="HS256")}
        base = f"http://127.0.0.1:{port}"
        with requests.Session() as client:
            assert client.post(base + "/api/echo", json={}, headers=bearer, timeout=10).status_code == 403

            def rpc(method, params=None):
                body = {"jsonrpc": "2.0", "id": 1, "method": method, "params": params or {}}
                answer = client.post(base + "/mcp/message", json=body, headers=bearer, timeout=10)
                assert answer.status_code == 200
                return answer.json()

            assert [t["name"] for t in rpc("tools/list")["result"]["tools"]] == ["abc"]
            assert rpc("tools/call", {"name": "echo", "arguments": {"x": 1}})["error"] == {
                "code": -32602, "message": "tool not found: echo"}
            assert ran == []
            assert rpc("tools/call", {"name": "abc"})["result"]["content"][0]["text"] == '"abc"'
    finally:
        app.shutdown()
        thread.join(15)

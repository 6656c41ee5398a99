"""JwtConfig.create_jwt and decode_jwt over plain dicts, checked against PyJWT both ways, and
JwtClaims.from_dict."""

import threading
import time

import jwt as pyjwt
import pytest

from rudivir._rudivir import JwtClaims, JwtConfig

SECRET = "s" * 32


class Claims(dict):
    pass


def test_created_tokens_carry_only_the_named_claims():
    config = JwtConfig(secret=SECRET, expiry_secs=120)
    before = int(time.time())
    token = config.create_jwt(Claims(sub="u", role="admin", tenant_id="t1", iss="me", aud="x", scope="all"))
    after = int(time.time())
    read = pyjwt.decode(token, SECRET, algorithms=["HS256"], options={"verify_aud": False})
    assert set(read) == {"sub", "role", "tenant_id", "exp", "iat", "iss"}
    assert (read["sub"], read["role"], read["tenant_id"], read["iss"]) == ("u", "admin", "t1", "me")
    assert read["exp"] - read["iat"] == 120 and before <= read["iat"] <= after
    assert pyjwt.get_unverified_header(token) == {"alg": "HS256", "typ": "JWT"}

    back = config.decode_jwt(token)
    assert list(back) == ["sub", "exp", "iat", "role", "tenant_id", "iss"]
    assert back["exp"] - back["iat"] == 120
    assert set(pyjwt.decode(config.create_jwt({"sub": "v"}), SECRET, algorithms=["HS256"])) == {"sub", "exp", "iat"}


def test_a_lifetime_past_the_clock_gives_the_latest_expiry():
    config = JwtConfig(secret=SECRET, expiry_secs=2**64 - 1)
    token = config.create_jwt({"sub": "u"})
    read = pyjwt.decode(token, SECRET, algorithms=["HS256"], options={"verify_exp": False})
    assert read["exp"] == 2**64 - 1 and abs(read["iat"] - time.time()) < 5
    assert config.decode_jwt(token)["exp"] == 2**64 - 1


def test_decoded_claims_keep_their_order_and_values():
    now = int(time.time())
    token = pyjwt.encode({"zeta": {"k": [1, 2.5, None, True]}, "scope": "read", "sub": "alice", "aud": ["a", "b"],
                          "iss": "me", "permissions": ["p"], "tenant_id": "t", "alpha": -3, "role": "r",
                          "exp": now + 60, "iat": now}, SECRET, algorithm="HS256")
    claims = JwtConfig(secret=SECRET, issuer="me").decode_jwt(token)
    assert list(claims) == ["sub", "exp", "iat", "role", "tenant_id", "iss", "aud", "alpha", "permissions", "scope",
                            "zeta"]
    assert claims == {"sub": "alice", "exp": now + 60, "iat": now, "role": "r", "tenant_id": "t", "iss": "me",
                      "aud": ["a", "b"], "alpha": -3, "permissions": ["p"], "scope": "read",
                      "zeta": {"k": [1, 2.5, None, True]}}
    single = JwtConfig(secret=SECRET).decode_jwt(
        pyjwt.encode({"sub": "u", "exp": now + 60, "iat": now, "aud": "x"}, SECRET, algorithm="HS256"))
    assert single["aud"] == ["x"]


class CollidingKey:
    """A key that lands in the bucket of "sub" and cannot be compared."""

    def __hash__(self):
        return hash("sub")

    def __eq__(self, other):
        raise LookupError("compare failed")


@pytest.mark.parametrize("claims, error, text", [
    (["sub"], TypeError, None),
    ({}, ValueError, "^claims dict must contain 'sub' key$"),
    ({"role": "r"}, ValueError, "^claims dict must contain 'sub' key$"),
    ({"sub": None}, TypeError, None),
    ({"sub": 5}, TypeError, None),
    ({"sub": "u", "role": None}, TypeError, None),
    ({"sub": "u", "tenant_id": 1}, TypeError, None),
    ({"sub": "u", "iss": b"me"}, TypeError, None),
    ({CollidingKey(): 1}, LookupError, "^compare failed$"),
])
def test_create_refusals(claims, error, text):
    with pytest.raises(error, match=text) as raised:
        JwtConfig(secret=SECRET).create_jwt(claims)
    notes = getattr(raised.value, "__notes__", [])
    # Only the dict itself is the argument; a bad value inside it is not named.
    assert notes == (["while processing 'claims'"] if isinstance(claims, list) else [])


def test_signing_and_verifying_failures():
    with pytest.raises(RuntimeError, match="^JWT creation failed: JWT secret too weak: must be at least 32 bytes "
                                           "for HS256$"):
        JwtConfig(secret="short").create_jwt({"sub": "u"})
    # The configured issuer is checked; a token without an "iss" of its own is stamped with it,
    # so a configuration reads back what it issued.
    strict = JwtConfig(secret=SECRET, issuer="me")
    with pytest.raises(RuntimeError, match="^JWT decode failed: "):
        strict.decode_jwt(JwtConfig(secret=SECRET).create_jwt({"sub": "u"}))
    with pytest.raises(RuntimeError, match="^JWT decode failed: "):
        strict.decode_jwt(strict.create_jwt({"sub": "u", "iss": "other"}))
    assert strict.decode_jwt(strict.create_jwt({"sub": "u", "iss": "me"}))["iss"] == "me"
    assert strict.decode_jwt(strict.create_jwt({"sub": "u"}))["iss"] == "me"
    assert "iss" not in JwtConfig(secret=SECRET).decode_jwt(JwtConfig(secret=SECRET).create_jwt({"sub": "u"}))
    now = int(time.time())
    for claims, key in [({"sub": "u", "exp": now - 3600, "iat": now - 7200}, SECRET),
                        ({"sub": "u", "exp": now + 60, "iat": now, "nbf": now + 3600}, SECRET),
                        ({"sub": "u", "exp": now + 60, "iat": now}, "t" * 32)]:
        with pytest.raises(RuntimeError, match="^JWT decode failed: "):
            JwtConfig(secret=SECRET).decode_jwt(pyjwt.encode(claims, key, algorithm="HS256"))
    old = pyjwt.encode({"sub": "u", "exp": now + 600, "iat": now - 500}, SECRET, algorithm="HS256")
    with pytest.raises(RuntimeError, match="^JWT decode failed: "):
        JwtConfig(secret=SECRET, max_age_secs=60).decode_jwt(old)
    assert JwtConfig(secret=SECRET, max_age_secs=3600).decode_jwt(old)["sub"] == "u"
    with pytest.raises(TypeError) as raised:
        JwtConfig(secret=SECRET).decode_jwt(b"a.b.c")
    assert raised.value.__notes__ == ["while processing 'token'"]


def test_threads_share_one_config():
    config = JwtConfig(secret=SECRET)
    failures = []

    def work(n):
        try:
            for i in range(200):
                token = config.create_jwt({"sub": f"u{n}-{i}"})
                assert config.decode_jwt(token)["sub"] == f"u{n}-{i}"
                assert pyjwt.decode(token, SECRET, algorithms=["HS256"])["sub"] == f"u{n}-{i}"
        except Exception as e:  # noqa: BLE001 - collected for the main thread
            failures.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_claims_from_dict():
    before = int(time.time())
    c = JwtClaims.from_dict(Claims(sub="u", exp=5, iat=1, role=None, tenant_id=7, iss="x", aud=["a"]))
    d = c.to_dict()
    assert list(d) == ["sub", "exp", "iat"] and d["exp"] - d["iat"] == 3600 and d["iat"] >= before
    assert (c.role, c.tenant_id) == (None, None)
    c = JwtClaims.from_dict({"sub": "u", "role": "r", "tenant_id": "t"})
    assert (c.sub, c.role, c.tenant_id) == ("u", "r", "t")
    with pytest.raises(ValueError, match="^dict must contain 'sub' key$"):
        JwtClaims.from_dict({"role": "r"})
    with pytest.raises(TypeError):
        JwtClaims.from_dict({"sub": 1})
    with pytest.raises(TypeError) as raised:
        JwtClaims.from_dict([("sub", "u")])
    assert raised.value.__notes__ == ["while processing 'd'"]
    # The dict's role None gives claims without a role, where create_jwt refuses it.
    assert JwtClaims.from_dict({"sub": "u", "role": None}).role is None

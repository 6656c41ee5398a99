"""TokenManager from Python: configuration, token dicts, PyJWT interoperability and
token stores written in Python."""

import base64
import json
import logging
import math
import re
import time

import jwt
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from rudivir._rudivir import TokenManager

SECRET = "a-shared-secret-of-at-least-32-bytes!"
HEX64 = re.compile(r"^[0-9a-f]{64}$")


def pem_pair(key):
    private = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()).decode()
    public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    return private, public


@pytest.fixture(scope="module")
def keys():
    return {"RS256": rsa.generate_private_key(public_exponent=65537, key_size=2048),
            "ES256": ec.generate_private_key(ec.SECP256R1())}


def test_docstring_example():
    doc = TokenManager.__doc__
    assert doc.startswith("Token lifecycle manager supporting JWT, opaque, and API key tokens.")
    assert TokenManager.__text_signature__ == "(config)"
    example = "\n".join(line[4:] for line in doc.split("Example:\n", 1)[1].splitlines())
    exec(compile(example, "<docstring>", "exec"), {})


@pytest.mark.parametrize(
    "config, error, message",
    [
        ([], TypeError, "config must be a dict"),
        ({}, KeyError, "config dict missing required key 'secret'"),
        ({"algorithm": "hs256", "secret": "s"}, ValueError,
         'unsupported TokenManager algorithm: "hs256", supported: HS256, RS256, ES256'),
        ({"secret": "s", "jwks": "{}"}, ValueError,
         "`private_key`/`public_key`/`jwks` is not valid for HMAC algorithm HS256; pass `secret` instead"),
        ({"algorithm": "RS256", "secret": "s", "public_key": "x"}, ValueError,
         "`secret` is not valid for asymmetric algorithm RS256; pass `jwks` or `public_key` (verify-only) or "
         "`private_key`+`public_key` (sign)"),
        ({"algorithm": "RS256", "jwks": "{}", "public_key": "x"}, ValueError,
         "`jwks` is mutually exclusive with `private_key`/`public_key`; pass `jwks` alone for verify-only JWKS, "
         "or the PEM keys for a raw-key config"),
        ({"algorithm": "RS256", "private_key": "x"}, ValueError,
         "asymmetric sign config requires both `private_key` and `public_key` (the public key verifies what the "
         "private key signs)"),
        ({"algorithm": "RS256"}, ValueError,
         "asymmetric algorithm RS256 requires `jwks` or `public_key` (verify-only) or `private_key`+`public_key` "
         "(sign)"),
        ({"secret": "s", "rotation_policy": "On_Refresh"}, ValueError,
         "rotation_policy must be 'none' or 'on_refresh', got \"On_Refresh\""),
        ({"secret": None}, TypeError, "'None' is not an instance of 'str'"),
        ({"secret": "s", "default_ttl_secs": 1.5}, TypeError, None),
        ({"secret": "s", "default_ttl_secs": 2**63}, OverflowError, None),
        ({"secret": "s", "refresh_ttl_secs": 9_223_372_036_854_776}, OverflowError, None),
    ],
)
def test_config_refusals(config, error, message):
    with pytest.raises(error) as caught:
        TokenManager(config)
    if message is not None:
        assert caught.value.args[0] == message


def test_engine_refuses_bad_key_material():
    with pytest.raises(ValueError, match="^Token error: "):
        TokenManager({"algorithm": "ES256", "public_key": "not a pem"})


def test_token_dicts():
    manager = TokenManager({"secret": SECRET, "api_key_prefix": "myapp_", "default_ttl_secs": True})
    assert repr(manager) == "TokenManager(active_tokens=0)"
    opaque = manager.create_opaque({"subject": "u", "ttl_secs": 600})
    assert list(opaque) == ["value", "token_type", "claims", "created_at", "expires_at"]
    assert HEX64.match(opaque["value"]) and opaque["token_type"] == "opaque"
    assert opaque["claims"] == {"subject": "u", "scopes": []}
    api = manager.create_api_key({"subject": "u", "scopes": (), "custom": {"n": math.nan, "b": b"x",
                                                                         "deep": [{"a": [1, 2.5]}]}})
    assert api["value"].startswith("myapp_") and HEX64.match(api["value"][6:]) and api["token_type"] == "api_key"
    assert api["claims"]["custom"] == {"n": None, "b": None, "deep": [{"a": [1, 2.5]}]}
    assert manager.create_opaque({"subject": "u"})["value"] != opaque["value"]
    with pytest.raises(TypeError):
        manager.create_opaque({"subject": "u", "scopes": "read"})
    with pytest.raises(TypeError):
        manager.create_opaque({"subject": None})
    with pytest.raises(KeyError) as caught:
        manager.create_opaque({})
    assert caught.value.args == ("claims dict missing required key 'subject'",)
    with pytest.raises(TypeError, match="^custom must be a dict$"):
        manager.create_opaque({"subject": "u", "custom": []})
    with pytest.raises(TypeError):
        manager.create_opaque({"subject": "u", "ttl_secs": 1.0})
    assert repr(manager) == "TokenManager(active_tokens=3)"


def test_lifetimes():
    manager = TokenManager({"secret": SECRET})
    both = manager.create_jwt({"subject": "u", "ttl_secs": 60, "exp": 4102444800})
    assert both["expires_at"] == "2100-01-01T00:00:00+00:00"
    assert manager.create_opaque({"subject": "u", "exp": True})["expires_at"] == "1970-01-01T00:00:01+00:00"
    with pytest.raises(OverflowError, match="ttl_secs"):
        manager.create_opaque({"subject": "u", "ttl_secs": 9_223_372_036_854_776})
    with pytest.raises(RuntimeError, match="^Token error: token expiry overflow: ttl too large"):
        manager.create_opaque({"subject": "u", "ttl_secs": 9_223_372_036_854_775})
    with pytest.raises(RuntimeError, match="^Token error: invalid exp timestamp"):
        manager.create_opaque({"subject": "u", "exp": 2**62})
    assert repr(manager) == "TokenManager(active_tokens=1)"


def test_empty_secret():
    manager = TokenManager({"secret": ""})
    with pytest.raises(RuntimeError, match="^Token error: HS256 signing requires a non-empty secret$"):
        manager.create_jwt({"subject": "u"})
    forged = jwt.encode({"sub": "u", "iat": int(time.time())}, "", algorithm="HS256")
    assert manager.validate(forged)["status"] == "invalid"


def test_refresh_and_revoke():
    manager = TokenManager({"secret": SECRET})
    opaque = manager.create_opaque({"subject": "u", "ttl_secs": 5})
    refreshed = manager.refresh(opaque["value"])
    assert (refreshed["value"], refreshed["created_at"]) == (opaque["value"], opaque["created_at"])
    assert refreshed["expires_at"] > opaque["expires_at"]
    with pytest.raises(RuntimeError, match="RotationPolicy::OnRefresh"):
        manager.refresh(manager.create_jwt({"subject": "u"})["value"])
    with pytest.raises(RuntimeError, match="^Token error: token not found for refresh$"):
        manager.refresh("unknown")
    assert manager.is_revoked("never-issued") is False
    manager.revoke("never-issued")
    assert manager.is_revoked("never-issued") is True
    manager.revoke(opaque["value"])
    with pytest.raises(RuntimeError, match="^Token error: cannot refresh a revoked token$"):
        manager.refresh(opaque["value"])
    assert manager.validate(opaque["value"]) == {"status": "revoked"}
    rotating = TokenManager({"secret": SECRET, "rotation_policy": "on_refresh"})
    old = rotating.create_jwt({"subject": "u"})
    new = rotating.refresh(old["value"])
    assert new["value"] != old["value"] and rotating.is_revoked(old["value"])
    assert [t["value"] for t in rotating.list_active()] == [new["value"]]


def test_hs256_interoperates_with_pyjwt():
    manager = TokenManager({"secret": SECRET, "issuer": "me"})
    token = manager.create_jwt({"subject": "alice", "scopes": ["read"], "custom": {"team": "x"}})
    decoded = jwt.decode(token["value"], SECRET, algorithms=["HS256"])
    assert decoded["sub"] == "alice" and decoded["scopes"] == ["read"] and decoded["custom"] == {"team": "x"}
    result = manager.validate(token["value"])
    assert list(result) == ["status", "claims", "jti", "iat", "exp"]
    assert result["claims"]["subject"] == "alice" and result["jti"] == decoded["jti"]
    minted = jwt.encode({"sub": "bob", "iat": int(time.time()), "exp": int(time.time()) + 60}, SECRET,
                        algorithm="HS256")
    assert manager.validate(minted)["status"] == "valid"
    assert manager.validate(jwt.encode({"sub": "bob", "iat": 1}, "another-secret-of-32-bytes-long!!",
                                       algorithm="HS256"))["status"] == "invalid"


@pytest.mark.parametrize("algorithm", ["RS256", "ES256"])
def test_asymmetric_tokens_interoperate_with_pyjwt(keys, algorithm):
    key = keys[algorithm]
    private, public = pem_pair(key)
    signer = TokenManager({"algorithm": algorithm, "private_key": private, "public_key": public})
    token = signer.create_jwt({"subject": "alice"})["value"]
    assert jwt.decode(token, key.public_key(), algorithms=[algorithm])["sub"] == "alice"
    minted = jwt.encode({"sub": "bob", "iat": int(time.time()), "exp": int(time.time()) + 60}, key,
                        algorithm=algorithm, headers={"kid": "k1"})
    verifier = TokenManager({"algorithm": algorithm, "public_key": public})
    assert verifier.validate(minted)["status"] == "valid"
    algo = jwt.algorithms.RSAAlgorithm if algorithm == "RS256" else jwt.algorithms.ECAlgorithm
    jwk = json.loads(algo.to_jwk(key.public_key()))
    if algorithm == "ES256":
        # This PyJWT drops leading zero bytes of a coordinate; a JWK carries each one at full width.
        numbers = key.public_key().public_numbers()
        jwk["x"] = base64.urlsafe_b64encode(numbers.x.to_bytes(32, "big")).rstrip(b"=").decode()
        jwk["y"] = base64.urlsafe_b64encode(numbers.y.to_bytes(32, "big")).rstrip(b"=").decode()
    jwk["kid"] = "k1"
    by_set = TokenManager({"algorithm": algorithm, "jwks": json.dumps({"keys": [jwk]})})
    assert by_set.validate(minted)["status"] == "valid"
    foreign = keys["ES256" if algorithm == "RS256" else "RS256"]
    foreign_private, _ = pem_pair(foreign)
    other = ec.generate_private_key(ec.SECP256R1()) if algorithm == "ES256" else rsa.generate_private_key(
        public_exponent=65537, key_size=2048)
    forged = jwt.encode({"sub": "eve", "iat": int(time.time())}, other, algorithm=algorithm, headers={"kid": "k1"})
    assert verifier.validate(forged)["status"] == "invalid"
    assert by_set.validate(forged)["status"] == "invalid"
    with pytest.raises(RuntimeError):
        verifier.create_jwt({"subject": "x"})


NORMAL = object()


class DictStore:
    """A token store kept in a dict, with switches for misbehaving."""

    def __init__(self):
        self.tokens = {}
        self.revoked = set()
        self.is_revoked_answer = NORMAL
        self.list_answer = None
        self.cleanup_answer = 0
        self.expiries = []

    def store(self, token):
        self.tokens[token["value"]] = token

    def get(self, value):
        return self.tokens.get(value)

    def revoke(self, value):
        self.revoked.add(value)

    def is_revoked(self, value):
        if self.is_revoked_answer is not NORMAL:
            answer = self.is_revoked_answer
            if isinstance(answer, Exception):
                raise answer
            return answer
        return value in self.revoked

    def list_active(self):
        if self.list_answer is not None:
            return self.list_answer
        return [t for v, t in self.tokens.items() if v not in self.revoked]

    def cleanup_expired(self):
        return self.cleanup_answer

    def update_expiry(self, value, expires_at):
        self.expiries.append((value, expires_at))
        self.tokens[value] = dict(self.tokens[value], expires_at=expires_at)


def test_python_store_receives_token_dicts():
    store = DictStore()
    manager = TokenManager({"secret": SECRET, "store": store})
    token = manager.create_jwt({"subject": "u", "issuer": "i", "custom": {"k": [1]}})
    assert store.tokens[token["value"]] == token and token["token_type"] == "jwt"
    assert manager.validate(token["value"])["status"] == "valid"
    opaque = manager.create_opaque({"subject": "u"})
    refreshed = manager.refresh(opaque["value"])
    (value, expiry), = store.expiries
    assert value == opaque["value"] and expiry == refreshed["expires_at"] and expiry.endswith("+00:00")
    assert repr(manager) == "TokenManager(active_tokens=2)"


@pytest.mark.parametrize("answer", [0, None, 1, ValueError("down")])
def test_is_revoked_anything_but_a_bool_counts_as_revoked(answer):
    store = DictStore()
    manager = TokenManager({"secret": SECRET, "store": store})
    opaque = manager.create_opaque({"subject": "u"})
    store.is_revoked_answer = answer
    assert manager.is_revoked(opaque["value"]) is True
    store.is_revoked_answer = False
    assert manager.is_revoked(opaque["value"]) is False
    store.is_revoked_answer = NORMAL


def test_store_dict_reading(caplog):
    store = DictStore()
    manager = TokenManager({"secret": SECRET, "store": store})
    store.tokens["bare"] = {"value": "bare"}
    store.tokens["caps"] = {"value": "caps", "token_type": "JWT"}
    store.tokens["bad-scopes"] = {"value": "bad-scopes", "claims": {"subject": "s", "scopes": "read"}}
    store.tokens["tz"] = {"value": "tz", "expires_at": "2030-01-01T00:00:00+02:00",
                          "claims": {"subject": "s", "custom": {"n": math.inf}}, "token_type": "api_key"}
    store.tokens["no-issuer"] = {"value": "no-issuer", "claims": {"subject": "s", "issuer": None}}
    active = manager.list_active()
    assert [t["value"] for t in active] == ["bare", "tz"]
    bare, tz = active
    assert bare["token_type"] == "opaque" and bare["claims"] == {"subject": "", "scopes": []}
    assert "expires_at" not in bare
    assert tz["expires_at"] == "2029-12-31T22:00:00+00:00" and tz["claims"]["custom"] == {"n": None}
    assert manager.validate("caps")["status"] == "invalid"  # unreadable: treated as absent


@pytest.mark.parametrize("answer", [("not", "a list"), RuntimeError("boom")])
def test_list_active_fallbacks(answer):
    class Store(DictStore):
        def list_active(self):
            if isinstance(answer, Exception):
                raise answer
            return answer

    manager = TokenManager({"secret": SECRET, "store": Store()})
    assert manager.list_active() == []
    assert repr(manager) == "TokenManager(active_tokens=0)"


def test_store_without_methods():
    manager = TokenManager({"secret": SECRET, "store": object()})
    with pytest.raises(RuntimeError) as caught:
        manager.create_opaque({"subject": "u"})
    assert str(caught.value).startswith("Token error: failed to store opaque token: Token store error: "
                                        "py store.store: AttributeError: ") or str(caught.value).startswith(
        "Token store error: py store.store: AttributeError")
    assert manager.is_revoked("x") is True
    assert manager.list_active() == []


class Text(str):
    pass


def test_create_and_validate_answer_alike_for_every_argument_shape():
    store = DictStore()
    manager = TokenManager({"secret": SECRET, "store": store})
    by_keyword = manager.create_jwt(claims={"subject": "u", "scopes": ["r"]})
    assert manager.validate(token_value=by_keyword["value"])["claims"] == {"subject": "u", "scopes": ["r"],
                                                                          "custom": {}}
    token = manager.create_jwt({"subject": "u"})["value"]
    assert manager.validate(Text(token)) == manager.validate(token)
    assert manager.validate(token)["status"] == "valid"
    # A verified token is looked up under its jti, then under its text.
    store.asked = []
    original = store.is_revoked

    def asking(value):
        store.asked.append(value)
        return original(value)

    store.is_revoked = asking
    result = manager.validate(token)
    assert store.asked == ["jti:" + result["jti"], token]
    with pytest.raises(TypeError, match="^claims must be a dict$"):
        manager.create_jwt(["subject"])
    with pytest.raises(KeyError, match="claims dict missing required key 'subject'"):
        manager.create_jwt({})
    with pytest.raises(TypeError) as info:
        manager.validate(5)
    assert info.value.__notes__ == ["while processing 'token_value'"]
    with pytest.raises(UnicodeEncodeError):
        manager.validate("\ud800.a.b")
    with pytest.raises(TypeError, match=r"^TokenManager\.validate\(\) missing 1 required positional argument: 'token_value'$"):
        manager.validate()
    with pytest.raises(TypeError, match=r"^TokenManager\.create_jwt\(\) takes 1 positional arguments but 2 given$"):
        manager.create_jwt({"subject": "u"}, 1)

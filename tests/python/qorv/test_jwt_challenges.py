"""JWT claims, verify options and challenges; PyJWT encodes and decodes the claims."""

import json
import re
import time

import pytest

from rudivir._rudivir import QorvJwtClaims, QorvVerifyOptions, qorv_create_challenge

from trust_peers import peer


def test_new_claims():
    before = int(time.time())
    c = QorvJwtClaims("a", "b")
    assert (c.iss, c.sub, c.exp) == ("a", "b", None)
    assert before <= c.iat <= int(time.time())
    assert c.nbf == c.iat
    assert len(c.jti) == 36 and c.jti[14] == "4" and c.jti[19] in "89ab"
    assert QorvJwtClaims("a", "b").jti != c.jti
    assert list(json.loads(c.to_json())) == ["iss", "sub", "nbf", "iat", "jti"]
    assert repr(c) == str(c) == f"QorvJwtClaims(iss='a', sub='b', jti='{c.jti}')"
    assert QorvJwtClaims("", "").iss == ""
    with pytest.raises(TypeError):
        QorvJwtClaims("a", 1)


def test_with_methods_leave_the_original():
    c = QorvJwtClaims("a", "b")
    e = c.with_expiry(3600)
    assert c.exp is None
    assert (e.jti, e.iat) == (c.jti, c.iat)
    assert abs(e.exp - (int(time.time()) + 3600)) <= 1
    assert c.with_expiry(-10).exp < c.iat
    with pytest.raises(OverflowError):
        c.with_expiry(2**63)
    with pytest.raises(OverflowError, match="^seconds_from_now puts the expiry outside the 64-bit range"):
        c.with_expiry(2**63 - 1)
    with pytest.raises(TypeError):
        c.with_expiry(1.5)

    d = c.with_custom("qorv:level", 3).with_custom("a", None)
    assert "qorv:level" not in c.to_dict()
    assert d.to_dict()["qorv:level"] == 3 and d.to_dict()["a"] is None
    assert list(json.loads(d.to_json()))[-2:] == ["a", "qorv:level"]
    assert d.with_custom("a", "x").to_dict()["a"] == "x"


@pytest.mark.parametrize("value, stored", [
    (2**70, float(2**70)),
    (float("nan"), None),
    (float("inf"), None),
    (True, True),
    (False, False),
    (-5, -5),
    (1.5, 1.5),
    ("text", "text"),
    ([1, 2], "[1, 2]"),
])
def test_custom_value_conversion(value, stored):
    got = QorvJwtClaims("a", "b").with_custom("k", value).to_dict()["k"]
    assert got == stored and type(got) is type(stored)


def test_custom_claim_named_like_a_registered_one():
    c = QorvJwtClaims("issuer", "b").with_custom("iss", "x")
    assert c.to_json().count('"iss":') == 2
    assert c.to_dict()["iss"] == "x"
    assert c.iss == "issuer"


def test_pyjwt_round_trip():
    jwt = peer("jwt")
    c = QorvJwtClaims("agent-delegator", "agent-delegate").with_expiry(3600).with_custom(
        "qorv:trust_level", "supervised").with_custom("qorv:ratio", 0.25)
    token = jwt.encode(c.to_dict(), "secret-key-of-32-bytes-for-hs256", algorithm="HS256")
    decoded = jwt.decode(token, "secret-key-of-32-bytes-for-hs256", algorithms=["HS256"])
    assert decoded == c.to_dict()
    assert decoded["exp"] == c.exp and decoded["jti"] == c.jti


def test_verify_options():
    assert repr(QorvVerifyOptions()) == "QorvVerifyOptions(dry_run=false, verbose=false)"
    assert repr(QorvVerifyOptions(verbose=True)) == "QorvVerifyOptions(dry_run=false, verbose=true)"
    d = QorvVerifyOptions.dry_run()
    assert (d.is_dry_run, d.is_verbose) == (True, False)
    assert str(d) == "QorvVerifyOptions(dry_run=true, verbose=false)"
    with pytest.raises(TypeError):
        QorvVerifyOptions(dry_run=1)


def test_challenges():
    a = qorv_create_challenge("verifier-1")
    b = qorv_create_challenge("verifier-1")
    for ch in (a, b):
        assert list(ch) == ["nonce", "timestamp", "verifier_id"]
        assert re.fullmatch(r"[0-9a-f]{64}", ch["nonce"])
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", ch["timestamp"])
        assert ch["verifier_id"] == "verifier-1"
    assert a["nonce"] != b["nonce"]
    assert qorv_create_challenge("")["verifier_id"] == ""
    with pytest.raises(TypeError):
        qorv_create_challenge(None)

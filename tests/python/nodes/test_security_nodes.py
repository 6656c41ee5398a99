"""The security nodes in workflows, checked against independent peers: cryptography's AES-GCM,
argon2-cffi, PyNaCl's Ed25519 and hashlib."""

import hashlib
import time
import os

import argon2
import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from nacl.signing import SigningKey, VerifyKey

from node_helpers import error_of, run_one

KEY = bytes(range(32))


def test_encryption_interoperates_with_cryptography(registry, runtime):
    ours = run_one(registry, runtime, "EncryptionNode", None,
                   {"operation": "encrypt", "data": b"secret payload", "key": KEY, "aad": b"hdr"})
    assert len(ours["nonce"]) == 12
    assert AESGCM(KEY).decrypt(ours["nonce"], ours["result"], b"hdr") == b"secret payload"

    nonce = os.urandom(12)
    theirs = AESGCM(KEY).encrypt(nonce, b"from the peer", b"hdr")
    out = run_one(registry, runtime, "EncryptionNode", None,
                  {"operation": "decrypt", "data": theirs, "key": KEY, "nonce": nonce, "aad": b"hdr"})
    assert out["result"] == b"from the peer"
    assert out["nonce"] == nonce

    flipped = bytes([theirs[0] ^ 1]) + theirs[1:]
    text = error_of(registry, runtime, "EncryptionNode", None,
                    {"operation": "decrypt", "data": flipped, "key": KEY, "nonce": nonce, "aad": b"hdr"})
    assert text.startswith("node execution failed: decryption failed (authentication failed or wrong key): ")


def test_argon2id_interoperates_with_argon2_cffi(registry, runtime):
    ours = run_one(registry, runtime, "HashingNode", None, {"data": "correct horse", "algorithm": "argon2id"})
    assert ours["hash"].startswith("$argon2id$v=19$m=19456,t=2,p=1$")
    assert argon2.PasswordHasher().verify(ours["hash"], "correct horse")

    theirs = argon2.PasswordHasher(time_cost=1, memory_cost=1024, parallelism=2).hash("battery staple")
    for data, matches in [("battery staple", True), ("battery stapler", False)]:
        out = run_one(registry, runtime, "HashingNode", None,
                      {"data": data, "algorithm": "argon2id", "hash_to_verify": theirs})
        assert out["matches"] is matches
        assert out["hash"] == theirs


@pytest.mark.parametrize("algorithm, digest", [
    ("sha256", lambda b: hashlib.sha256(b).hexdigest()),
    ("sha512", lambda b: hashlib.sha512(b).hexdigest()),
])
def test_digests_match_hashlib(registry, runtime, algorithm, digest):
    out = run_one(registry, runtime, "HashingNode", None, {"data": "päss", "algorithm": algorithm, "salt": "s@lt"})
    assert out["hash"] == digest("pässs@lt".encode())
    assert out["algorithm_used"] == algorithm
    assert out["matches"] is None


def test_ed25519_interoperates_with_pynacl(registry, runtime):
    seed = bytes(range(100, 132))
    peer = SigningKey(seed)
    ours = run_one(registry, runtime, "SignatureVerificationNode", None,
                   {"operation": "sign", "data": b"message", "key": seed})
    assert ours["signature"] == peer.sign(b"message").signature
    peer.verify_key.verify(b"message", ours["signature"])

    other = SigningKey.generate()
    signature = other.sign(b"hello").signature
    for data, valid in [(b"hello", True), (b"hellp", False)]:
        out = run_one(registry, runtime, "SignatureVerificationNode", None,
                      {"operation": "verify", "data": data, "key": bytes(other.verify_key),
                       "signature": signature})
        assert out["valid"] is valid
        assert out["algorithm_used"] == "ed25519"
    assert isinstance(VerifyKey(bytes(other.verify_key)), VerifyKey)


@pytest.mark.parametrize("data, encoding, encoded", [
    ("<a href='x'>&</a>", "html", "&lt;a href='x'&gt;&amp;&lt;/a&gt;"),
    ("a b~é", "url", "a%20b%7E%C3%A9"),
    ("hé", "base64", "aMOp"),
    ("h?", "base64url", "aD8"),
    ("\x1f\n", "json", '"\\u001f\\n"'),
])
def test_output_encoding(registry, runtime, data, encoding, encoded):
    out = run_one(registry, runtime, "OutputEncodingNode", None, {"data": data, "encoding": encoding})
    assert out == {"encoded": encoded, "encoding_used": encoding}


@pytest.mark.parametrize("text, mode, sanitized, notes", [
    ("<img src=x onerror=alert(1)><b>ok</b>", "html", '<img src="x"><b>ok</b>', ["removed dangerous pattern: onerror="]),
    ("<img src=\"data:text/html,x\">", "html", "<img>", ["removed dangerous pattern: data:text/html"]),
    ("DROP TABLE users; --", "sql_safe", "DROP TABLE users --",
     ["semicolons removed", "SQL injection pattern detected: drop table"]),
    ("..\\..\\boot.ini", "filename", "boot.ini", ["path traversal sequences removed", "path separators removed"]),
    ("https://x.test/a", "url", "https%3A%2F%2Fx%2Etest%2Fa", ["unsafe URL characters encoded"]),
])
def test_input_sanitization(registry, runtime, text, mode, sanitized, notes):
    out = run_one(registry, runtime, "InputSanitizationNode", None, {"input": text, "sanitization_type": mode})
    assert out == {"sanitized": sanitized, "changes_made": sanitized != text, "removed_elements": notes}


@pytest.mark.parametrize("inputs, masked, fields, count", [
    ({"data": "call +1 (555) 123-4567 or mail jo@ex.com"}, "call +1 (************* or mail jo@e*****",
     ["email", "phone"], 2),
    ({"data": "4111-1111-1111-1111 from 10.0.0.1", "masking_strategy": "full"}, "******************* from ********",
     ["credit_card", "ip_address"], 2),
    ({"data": "nothing here", "patterns": []}, "nothing here", [], 0),
])
def test_data_masking(registry, runtime, inputs, masked, fields, count):
    out = run_one(registry, runtime, "DataMaskingNode", None, inputs)
    assert out == {"masked_data": masked, "fields_masked": fields, "mask_count": count}


def test_totp_and_hotp_match_pyotp(registry, runtime):
    import pyotp

    secret = pyotp.random_base32()
    out = run_one(registry, runtime, "MFANode", None, {"mode": "totp_generate", "secret": secret})
    # A period boundary between the two reads would shift the code; then read again.
    if out["code"] != pyotp.TOTP(secret).now():
        out = run_one(registry, runtime, "MFANode", None, {"mode": "totp_generate", "secret": secret})
    assert out["code"] == pyotp.TOTP(secret).now()
    assert 1 <= out["time_remaining"] <= 30

    totp8 = pyotp.TOTP(secret, digits=8, interval=60)
    checked = run_one(registry, runtime, "MFANode", None,
                      {"secret": secret.lower(), "code": totp8.now(), "digits": 8, "period": 60})
    assert checked["valid"] is True

    hotp = pyotp.HOTP(secret)
    for counter in (0, 1, 7, 123456):
        out = run_one(registry, runtime, "MFANode", None,
                      {"mode": "hotp_validate", "secret": secret, "code": hotp.at(counter), "counter": counter})
        assert out == {"valid": True, "next_counter": counter + 1}


@pytest.mark.parametrize("secret", ["", "   ", "----", "A", " a-"])
@pytest.mark.parametrize("inputs", [
    {"mode": "totp_generate"},
    {"mode": "totp_validate", "code": "328482"},
    {"mode": "hotp_validate", "code": "328482", "counter": 0},
])
def test_mfa_refuses_a_secret_that_decodes_to_no_key(registry, runtime, secret, inputs):
    # An empty HMAC key gives everyone the same codes: the second factor would be public.
    assert error_of(registry, runtime, "MFANode", None, {**inputs, "secret": secret}) == (
        "invalid input 'secret': expected a base32 secret of at least one byte, got an empty key")


def test_mfa_takes_a_short_secret_of_one_byte(registry, runtime):
    import pyotp

    out = run_one(registry, runtime, "MFANode", None, {"mode": "totp_generate", "secret": "ME"})
    assert out["code"] in {pyotp.TOTP("ME").now(), pyotp.TOTP("ME").at(int(time.time()) - 1)}


def _pem_pair(algorithm):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec, rsa

    if algorithm.startswith("RS"):
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    else:
        key = ec.generate_private_key(ec.SECP256R1() if algorithm == "ES256" else ec.SECP384R1())
    private = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()).decode()
    public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    return private, public


@pytest.mark.parametrize("algorithm", ["HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384"])
def test_jwt_tokens_interoperate_with_pyjwt(registry, runtime, algorithm):
    import jwt

    if algorithm.startswith("HS"):
        private = public = "k" * 48
    else:
        private, public = _pem_pair(algorithm)
    config = {"allow_asymmetric_signing": True, "max_asymmetric_signs_per_minute": 10}
    ours = run_one(registry, runtime, "JWTAuthNode", config,
                   {"mode": "sign", "secret": private, "algorithm": algorithm,
                    "payload": {"sub": "alice", "role": "admin"}, "expiry_seconds": 120})
    header = jwt.get_unverified_header(ours["token"])
    assert header == {"typ": "JWT", "alg": algorithm}
    claims = jwt.decode(ours["token"], public, algorithms=[algorithm])
    assert claims["sub"] == "alice" and claims["exp"] == ours["expires_at"] == claims["iat"] + 120

    theirs = jwt.encode({"sub": "bob", "exp": int(time.time()) + 300, "n": 1.5}, private, algorithm=algorithm)
    out = run_one(registry, runtime, "JWTAuthNode", None,
                  {"token": theirs, "secret": public, "algorithm": algorithm})
    assert out["valid"] is True
    assert out["subject"] == "bob"
    assert out["claims"]["n"] == 1.5

    tampered = theirs[:-4] + ("AAAA" if not theirs.endswith("AAAA") else "BBBB")
    out = run_one(registry, runtime, "JWTAuthNode", None,
                  {"token": tampered, "secret": public, "algorithm": algorithm})
    assert out == {"valid": False, "claims": {}}


def test_jwt_configuration_errors_surface_at_build(registry):
    from node_helpers import build_error

    text = build_error(registry, "JWTAuthNode", {"allow_asymmetric_signing": True})
    assert "max_asymmetric_signs_per_minute" in text
    text = build_error(registry, "JWTAuthNode", {"unexpected": 1})
    assert "unexpected" in text


def test_generated_tokens_check_as_api_keys(registry, runtime):
    token = run_one(registry, runtime, "TokenGenerationNode", None, {"format": "alphanumeric", "length": 40, "prefix": "sk_"})
    assert token["token"].startswith("sk_") and len(token["token"]) == 43
    for key, valid in [(token["token"], True), (token["token"] + "x", False)]:
        out = run_one(registry, runtime, "APIKeyAuthNode", None,
                      {"api_key": key, "expected_hash": token["hash"], "key_id": "k1", "permissions": ["read"]})
        assert out == {"valid": valid, "key_id": "k1", "permissions": ["read"]}


def test_session_lifecycle_in_one_workflow_node(registry, runtime):
    from node_helpers import workflow

    # One built workflow keeps its node, and with it the node's session store.
    wf = workflow(registry, "SessionManagerNode")
    created = runtime.execute(wf, {"mode": "create", "user_id": "u1", "metadata": {"role": "admin"}})["results"]["n"]
    checked = runtime.execute(wf, {"mode": "validate", "session_id": created["session_id"],
                                   "token": created["token"]})["results"]["n"]
    assert checked == {"valid": True, "user_id": "u1", "metadata": {"role": "admin"},
                       "expires_at": created["expires_at"]}
    other = workflow(registry, "SessionManagerNode")
    assert runtime.execute(other, {"mode": "validate", "session_id": created["session_id"],
                                   "token": created["token"]})["results"]["n"] == {"valid": False}
    assert runtime.execute(wf, {"mode": "revoke", "session_id": created["session_id"]})["results"]["n"] == {"revoked": True}


@pytest.mark.parametrize("password, valid, strength", [
    ("Aa1!Bb2@c", True, "strong"),
    ("password", False, "weak"),
    ("Xk#9vLq2!mZ7@wR4", True, "very_strong"),
])
def test_credential_validator(registry, runtime, password, valid, strength):
    out = run_one(registry, runtime, "CredentialValidatorNode", None, {"password": password})
    assert out["valid"] is valid and out["strength"] == strength
    assert (out["issues"] == []) is valid


def test_security_event_threshold_from_configuration(registry, runtime):
    out = run_one(registry, runtime, "SecurityEventNode", {"alert_threshold": "warning"},
                  {"event_type": "permission_denied", "severity": "warn", "actor_id": "u1"})
    assert out["alert_triggered"] is True and out["propagated"] is True
    assert len(out["event_id"]) == 36
    out = run_one(registry, runtime, "SecurityEventNode", None, {"event_type": "logout", "severity": "info"})
    assert out["alert_triggered"] is False


def test_user_management_shapes_records(registry, runtime):
    out = run_one(registry, runtime, "UserManagementNode", None,
                  {"operation": "create", "user_data": {"name": "ann", "id": "u1"}})
    assert out["success"] is True
    assert out["user"]["id"] == "u1" and out["user"]["name"] == "ann"
    assert out["user"]["created_at"] == out["user"]["updated_at"]
    out = run_one(registry, runtime, "UserManagementNode", None, {"operation": "delete", "user_id": "u1"})
    assert out["deleted"] is True and out["deleted_at"].endswith("+00:00")


def test_directory_as_registered_is_empty(registry, runtime):
    out = run_one(registry, runtime, "DirectoryIntegrationNode", None,
                  {"operation": "search_users", "base_dn": "", "filter": "(objectClass=*)"})
    assert out == {"success": True, "users": []}
    out = run_one(registry, runtime, "DirectoryIntegrationNode", None,
                  {"operation": "authenticate", "dn": "cn=admin", "password": "admin"})
    assert out == {"success": True, "authenticated": False}


def test_secret_rotation_generates_a_new_value_when_due(registry, runtime):
    out = run_one(registry, runtime, "SecretRotationNode", None,
                  {"secret_type": "api_key", "current_value": "short", "created_at": int(time.time()) - 100 * 86400})
    assert out["rotation_needed"] is True
    assert out["rotation_reason"] == "secret is 100 days old (max: 90); secret length 5 is below minimum 32"
    assert out["new_value"].startswith("rudivir_") and len(out["new_value"]) == 40


def test_certificate_fields_match_cryptography(registry, runtime):
    import datetime
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "svc.test")])
    issuer = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Test CA")])
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(key.public_key())
            .serial_number(123456789).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([x509.UniformResourceIdentifier("https://svc.test/"),
                                                        x509.IPAddress(ipaddress.ip_address("::1"))]), False)
            .sign(key, hashes.SHA256()))
    out = run_one(registry, runtime, "CertificateNode", None,
                  {"operation": "check_expiry", "certificate": cert.public_bytes(serialization.Encoding.PEM).decode()})
    assert out["subject"] == "CN=svc.test" and out["issuer"] == "O=Test CA"
    assert out["is_expired"] is False
    assert out["valid_until"] == int((now + datetime.timedelta(days=30)).timestamp())
    assert out["fingerprint"] == cert.fingerprint(hashes.SHA256()).hex()
    assert out["serial"] == format(123456789, "x").rjust(8, "0")
    assert out["san_entries"] == ["URI(https://svc.test/)", "IPAddress(" + ":".join(["00"] * 15 + ["01"]) + ")"]


def test_sso_pkce_challenge_matches_the_verifier(registry, runtime):
    import base64
    from urllib.parse import parse_qs, urlsplit

    out = run_one(registry, runtime, "SSONode", None,
                  {"provider": "google", "client_id": "my app", "redirect_uri": "https://app.test/cb?x=1"})
    query = parse_qs(urlsplit(out["auth_url"]).query, keep_blank_values=True)
    assert query["client_id"] == ["my app"] and query["redirect_uri"] == ["https://app.test/cb?x=1"]
    assert query["state"] == [out["state"]]
    digest = hashlib.sha256(out["code_verifier"].encode()).digest()
    assert query["code_challenge"] == [base64.urlsafe_b64encode(digest).rstrip(b"=").decode()]
    assert query["code_challenge_method"] == ["S256"]


def test_compliance_worked_score(registry, runtime):
    out = run_one(registry, runtime, "ComplianceCheckNode", None,
                  {"data": {"revenue": 10, "email": "a@b.c"}, "regulations": ["sox", "gdpr"]})
    assert out["compliant"] is False
    assert len(out["violations"]) == 5 and len(out["recommendations"]) == 5
    assert out["compliance_score"] == pytest.approx(1 / 6)


def test_threat_detection_scores_a_hostile_request(registry, runtime):
    out = run_one(registry, runtime, "ThreatDetectionNode", None,
                  {"request_data": {"ip": "8.8.4.4", "path": "/search", "body": "q=1 UNION SELECT password"},
                   "check_types": ["attack_patterns", "ip_reputation"]})
    assert out["indicators"] == [{"category": "sql_injection", "severity": 0.3,
                                  "description": "SQL injection pattern detected: union select"}]
    assert (out["threat_level"], out["recommended_action"]) == ("medium", "challenge")


def test_behavior_analysis_flags_a_non_admin_using_admin_actions(registry, runtime):
    out = run_one(registry, runtime, "BehaviorAnalysisNode", {"anomaly_threshold": 0.25},
                  {"session_data": {"user_id": "u7", "actions": ["login", "delete_user"], "role": "user"}})
    assert out["anomalies"] == ["Non-admin user (user) performed 1 admin action(s)"]
    assert out["risk_score"] == pytest.approx(0.3) and out["is_anomalous"] is True
    assert out["behavior_profile"]["admin_actions"] == 1


def test_auth_flow_verifies_credentials_against_a_stored_hash(registry, runtime):
    stored = argon2.PasswordHasher(time_cost=1, memory_cost=1024, parallelism=1).hash("hunter2")
    steps = [{"name": "login", "type": "credential_check",
              "params": {"username": "ann", "password": "hunter2", "password_hash": stored}},
             {"name": "limit", "type": "rate_limit_check", "params": {"max_attempts": 3, "current_attempts": 1}}]
    out = run_one(registry, runtime, "AuthFlowNode", None, {"steps": steps})
    assert out["authenticated"] is True and out["completed_steps"] == ["login", "limit"]
    steps[0]["params"]["password"] = "hunter3"
    out = run_one(registry, runtime, "AuthFlowNode", None, {"steps": steps})
    assert out["failed_step"] == "login" and out["results"]["login"] == {"error": "invalid username or password"}

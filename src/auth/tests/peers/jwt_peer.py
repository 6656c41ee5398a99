"""Token peer for the JWT tests: key fixtures, tokens signed by PyJWT, and PyJWT's verdict
on tokens made elsewhere. Reads a JSON request on stdin, writes a JSON answer on stdout."""
import json
import sys
import time

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa


def pem_public(key):
    if hasattr(key, "private_bytes"):
        key = key.public_key()
    return key.public_bytes(serialization.Encoding.PEM,
                            serialization.PublicFormat.SubjectPublicKeyInfo).decode()


def pem_private(key, fmt):
    return key.private_bytes(serialization.Encoding.PEM, fmt,
                             serialization.NoEncryption()).decode()


def odd_modulus_key(bits):
    # A public key of an exact size without generating primes (only its size matters).
    n = (1 << (bits - 1)) | 0x1234567 | 1
    return rsa.RSAPublicNumbers(65537, n).public_key()


def fixtures(request):
    now = int(time.time())
    secret = "s" * 40
    rsa_key = rsa.generate_private_key(65537, 2048)
    ec_key = ec.generate_private_key(ec.SECP256R1())
    p384 = ec.generate_private_key(ec.SECP384R1())
    claims = {"sub": "alice", "role": "admin", "exp": now + 600, "iat": now, "jti": "j1",
              "permissions": ["a", "b"]}
    tokens = {}
    for alg in ("HS256", "HS384", "HS512"):
        tokens[alg] = jwt.encode(claims, secret, algorithm=alg)
    tokens["RS256"] = jwt.encode(claims, pem_private(rsa_key, serialization.PrivateFormat.PKCS8), algorithm="RS256")
    tokens["ES256"] = jwt.encode(claims, pem_private(ec_key, serialization.PrivateFormat.PKCS8), algorithm="ES256")
    tokens["expired"] = jwt.encode(dict(claims, exp=now - 61), secret, algorithm="HS256")
    tokens["future_iat"] = jwt.encode(dict(claims, iat=now + 3600), secret, algorithm="HS256")
    tokens["nbf_future"] = jwt.encode(dict(claims, nbf=now + 3600), secret, algorithm="HS256")
    # Issuer and audience forms, for the tokens' registered-claim rules.
    for name, extra in (("iss_a", {"iss": "a"}), ("iss_b", {"iss": "b"}), ("aud_str_api", {"aud": "api"}),
                        ("aud_list_api", {"aud": ["x", "api"]}), ("aud_list_other", {"aud": ["x"]}),
                        ("iss_a_aud_api", {"iss": "a", "aud": "api"})):
        tokens[name] = jwt.encode(dict(claims, **extra), secret, algorithm="HS256")
    return {
        "now": now,
        "secret": secret,
        "rsa_private_pkcs1": pem_private(rsa_key, serialization.PrivateFormat.TraditionalOpenSSL),
        "rsa_public": pem_public(rsa_key),
        "ec_private_sec1": pem_private(ec_key, serialization.PrivateFormat.TraditionalOpenSSL),
        "ec_public": pem_public(ec_key),
        "p384_public": pem_public(p384),
        "rsa2047_public": pem_public(odd_modulus_key(2047)),
        "rsa4096_public": pem_public(rsa.generate_private_key(65537, 4096)),
        "rsa8192_public": pem_public(odd_modulus_key(8192)),
        "tokens": tokens,
    }


def verify(request):
    out = []
    for item in request["items"]:
        try:
            claims = jwt.decode(item["token"], item["key"], algorithms=[item["alg"]],
                                options={"verify_aud": False})
            out.append({"ok": True, "claims": claims,
                        "header": jwt.get_unverified_header(item["token"])})
        except Exception as e:  # the verdict is the answer
            out.append({"ok": False, "error": type(e).__name__})
    return out


request = json.load(sys.stdin)
answer = fixtures(request) if request["mode"] == "fixtures" else verify(request)
json.dump(answer, sys.stdout)

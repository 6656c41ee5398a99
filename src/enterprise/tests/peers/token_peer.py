"""PyJWT peer for the token manager tests: reads one JSON request on stdin, answers JSON."""

import base64
import json
import sys

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa


def pem_pair(key):
    private = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()).decode()
    public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    return private, public


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def jwk_of(public_pem, alg, kid):
    key = serialization.load_pem_public_key(public_pem.encode())
    algo = jwt.algorithms.RSAAlgorithm if alg == "RS256" else jwt.algorithms.ECAlgorithm
    jwk = json.loads(algo.to_jwk(key))
    if alg == "ES256":
        # This PyJWT drops leading zero bytes of a coordinate; a JWK carries each one at full width.
        numbers = key.public_numbers()
        jwk["x"] = b64url(numbers.x.to_bytes(32, "big"))
        jwk["y"] = b64url(numbers.y.to_bytes(32, "big"))
    jwk.update({"kid": kid, "use": "sig", "alg": alg})
    return jwk


def main():
    request = json.load(sys.stdin)
    mode = request["mode"]
    if mode == "fixtures":
        rsa_private, rsa_public = pem_pair(rsa.generate_private_key(public_exponent=65537, key_size=2048))
        ec_private, ec_public = pem_pair(ec.generate_private_key(ec.SECP256R1()))
        small_private, small_public = pem_pair(rsa.generate_private_key(public_exponent=65537, key_size=1024))
        p384_private, p384_public = pem_pair(ec.generate_private_key(ec.SECP384R1()))
        answer = {"rsa_private": rsa_private, "rsa_public": rsa_public, "ec_private": ec_private,
                  "ec_public": ec_public, "rsa1024_public": small_public, "p384_public": p384_public,
                  "jwks_rs": {"keys": [jwk_of(rsa_public, "RS256", "k1")]},
                  "jwks_es": {"keys": [jwk_of(ec_public, "ES256", "e1")]}}
    elif mode == "decode":
        answer = []
        for item in request["tokens"]:
            try:
                claims = jwt.decode(item["token"], item["key"], algorithms=[item["alg"]],
                                    options={"verify_aud": False})
                answer.append(claims)
            except Exception as e:  # the test compares the error class name
                answer.append({"error": type(e).__name__})
    elif mode == "encode":
        answer = [jwt.encode(item["payload"], item["key"], algorithm=item["alg"], headers=item.get("headers"))
                  for item in request["items"]]
    else:
        raise SystemExit("unknown mode")
    json.dump(answer, sys.stdout)


if __name__ == "__main__":
    main()

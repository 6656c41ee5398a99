"""Mints ID tokens with PyJWT for the relying-party tests: one per algorithm family, and
a few with chosen faults. Prints {"jwks": ..., "tokens": {name: token}}."""
import base64
import json
import time

import jwt
from cryptography.hazmat.primitives.asymmetric import ec, rsa

SECRET = "a-client-secret-of-thirty-two-bytes!"
now = int(time.time())
rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
ec256 = ec.generate_private_key(ec.SECP256R1())
ec384 = ec.generate_private_key(ec.SECP384R1())

keys = []
for kid, key, algo in (("r", rsa_key, jwt.algorithms.RSAAlgorithm), ("e256", ec256, jwt.algorithms.ECAlgorithm),
                       ("e384", ec384, jwt.algorithms.ECAlgorithm)):
    jwk = json.loads(algo.to_jwk(key.public_key()))
    if algo is jwt.algorithms.ECAlgorithm:
        # This PyJWT drops leading zero bytes of a coordinate; a JWK carries each one at full width.
        numbers, width = key.public_key().public_numbers(), (key.curve.key_size + 7) // 8
        jwk["x"] = base64.urlsafe_b64encode(numbers.x.to_bytes(width, "big")).rstrip(b"=").decode()
        jwk["y"] = base64.urlsafe_b64encode(numbers.y.to_bytes(width, "big")).rstrip(b"=").decode()
    jwk["kid"] = kid
    keys.append(jwk)


def claims(**changes):
    c = {"iss": "https://idp.example", "sub": "user-7", "aud": ["other", "client-1"], "exp": now + 600,
         "iat": now, "email": "u@example.com", "nonce": "n-1", "org": {"roles": ["x"]}}
    c.update(changes)
    return c


tokens = {
    "RS256": jwt.encode(claims(), rsa_key, algorithm="RS256", headers={"kid": "r"}),
    "RS512": jwt.encode(claims(), rsa_key, algorithm="RS512", headers={"kid": "r"}),
    "PS256": jwt.encode(claims(), rsa_key, algorithm="PS256", headers={"kid": "r"}),
    "PS384": jwt.encode(claims(), rsa_key, algorithm="PS384", headers={"kid": "r"}),
    "ES256": jwt.encode(claims(), ec256, algorithm="ES256", headers={"kid": "e256"}),
    "ES384": jwt.encode(claims(), ec384, algorithm="ES384", headers={"kid": "e384"}),
    "HS256": jwt.encode(claims(), SECRET, algorithm="HS256"),
    "HS512": jwt.encode(claims(), SECRET, algorithm="HS512"),
    "expired": jwt.encode(claims(exp=now - 61), rsa_key, algorithm="RS256", headers={"kid": "r"}),
    "expired_within_leeway": jwt.encode(claims(exp=now - 50), rsa_key, algorithm="RS256", headers={"kid": "r"}),
    "wrong_audience": jwt.encode(claims(aud="someone-else"), rsa_key, algorithm="RS256", headers={"kid": "r"}),
    "curve_mismatch": jwt.encode(claims(), ec384, algorithm="ES384", headers={"kid": "e256"}),
    "none": jwt.encode(claims(), None, algorithm="none"),
}
print(json.dumps({"jwks": json.dumps({"keys": keys}), "tokens": tokens}))

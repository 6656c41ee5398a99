"""Signature and fingerprint peer of the trust tests: a JSON request on stdin, a JSON
answer on stdout.

  {"fingerprints": [text, ...]}         -> CPython's hash(text_bytes + b"\\xff") & 0xffff
  {"sign": [[seed_hex, message_hex]]}   -> PyNaCl signatures, hex
  {"verify": [[key_hex, sig_hex, message_hex]]} -> [[nacl_ok, cryptography_ok], ...]
"""
import json
import sys

import nacl.exceptions
import nacl.signing
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def nacl_verify(key, sig, msg):
    try:
        nacl.signing.VerifyKey(key).verify(msg, sig)
        return True
    except (nacl.exceptions.BadSignatureError, nacl.exceptions.ValueError, ValueError):
        return False


def cryptography_verify(key, sig, msg):
    try:
        Ed25519PublicKey.from_public_bytes(key).verify(sig, msg)
        return True
    except (InvalidSignature, ValueError):
        return False


def main():
    request = json.load(sys.stdin)
    answer = {}
    if "fingerprints" in request:
        answer["fingerprints"] = [hash(t.encode() + b"\xff") & 0xFFFF for t in request["fingerprints"]]
    if "sign" in request:
        answer["sign"] = [
            nacl.signing.SigningKey(bytes.fromhex(seed)).sign(bytes.fromhex(msg)).signature.hex()
            for seed, msg in request["sign"]
        ]
    if "verify" in request:
        out = []
        for key, sig, msg in request["verify"]:
            k, s, m = bytes.fromhex(key), bytes.fromhex(sig), bytes.fromhex(msg)
            out.append([nacl_verify(k, s, m), cryptography_verify(k, s, m)])
        answer["verify"] = out
    json.dump(answer, sys.stdout)


main()

"""Generates adversarial Ed25519 inputs with their verdicts from PyNaCl (libsodium) and
python3-cryptography (OpenSSL), one case a line on stdout:

  verify <key hex> <signature hex> <message hex> <pynacl 0|1> <cryptography 0|1> <what>
  decode <encoding hex> <0|1 by RFC 8032 decoding, written out below> <what>

Points come from PyNaCl's group operations, scalars are Python integers. Keys are clean,
or a clean key plus a point of small order (mixed order), or of small order, or not
canonical, or no point; signatures are as signed, with bits flipped, with S + L or high
bits in S, with R of small order and S = h a, and with R not canonical.

  python3 ed25519_cases.py <seed>
"""
import hashlib
import random
import sys

import nacl.bindings as sodium
import nacl.exceptions
import nacl.signing
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P

# The eight points of order dividing 8.
SMALL_ORDER = [bytes.fromhex(h) for h in (
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
)]


def le(n):
    return n.to_bytes(32, "little")


def decodes(e):
    """RFC 8032 section 5.1.3: y below p, x^2 = (y^2 - 1) / (d y^2 + 1) a square, and
    not x = 0 with the sign bit set."""
    y = int.from_bytes(e, "little") & (2**255 - 1)
    if y >= P:
        return False
    x2 = (y * y - 1) * pow(D * y * y + 1, P - 2, P) % P
    if x2 == 0:
        return e[31] >> 7 == 0
    return pow(x2, (P - 1) // 2, P) == 1


def h_scalar(*parts):
    return int.from_bytes(hashlib.sha512(b"".join(parts)).digest(), "little") % L


def nacl_ok(key, sig, msg):
    try:
        nacl.signing.VerifyKey(key).verify(msg, sig)
        return 1
    except (nacl.exceptions.BadSignatureError, nacl.exceptions.ValueError, ValueError):
        return 0


def cryptography_ok(key, sig, msg):
    try:
        Ed25519PublicKey.from_public_bytes(key).verify(sig, msg)
        return 1
    except (InvalidSignature, ValueError):
        return 0


def emit_verify(key, sig, msg, what):
    print("verify", key.hex(), sig.hex(), msg.hex() or "-", nacl_ok(key, sig, msg),
          cryptography_ok(key, sig, msg), what.replace(" ", "_"))


class Key:
    def __init__(self, seed, torsion):
        digest = hashlib.sha512(seed).digest()
        a = bytearray(digest[:32])
        a[0] &= 248
        a[31] = (a[31] & 127) | 64
        self.a = int.from_bytes(a, "little") % L
        self.prefix = digest[32:]
        point = sodium.crypto_scalarmult_ed25519_base_noclamp(le(self.a))
        self.public = point if torsion is None else sodium.crypto_core_ed25519_add(point, torsion)

    def sign(self, msg, r_offset=None):
        r = h_scalar(self.prefix, msg)
        big_r = sodium.crypto_scalarmult_ed25519_base_noclamp(le(r))
        if r_offset is not None:
            big_r = sodium.crypto_core_ed25519_add(big_r, r_offset)
        s = (r + h_scalar(big_r, self.public, msg) * self.a) % L
        return big_r + le(s)


def verify_cases(rng):
    for index in range(24):
        seed = rng.randbytes(32)
        # Keys 0..7 clean, then each small-order point added once, twice over.
        torsion = None if index < 8 else SMALL_ORDER[index % 8]
        key = Key(seed, torsion)
        if torsion is None:  # the signer here is PyNaCl's, for the keys PyNaCl can sign with
            signer = nacl.signing.SigningKey(seed)
            assert key.public == signer.verify_key.encode()
            assert key.sign(b"check") == signer.sign(b"check").signature
        for size in (0, 1, 64, 1000):
            for rep in range(6):
                msg = rng.randbytes(size)
                what = f"key {index} size {size}"
                r_offset = rng.choice(SMALL_ORDER) if torsion is not None and rep % 2 else None
                sig = key.sign(msg, r_offset)
                emit_verify(key.public, sig, msg, what + " as signed")

                flipped = bytearray(sig)
                flipped[rng.randrange(64)] ^= 1 << rng.randrange(8)
                emit_verify(key.public, bytes(flipped), msg, what + " flipped signature")
                if msg:
                    m = bytearray(msg)
                    m[rng.randrange(len(m))] ^= 1
                    emit_verify(key.public, sig, bytes(m), what + " flipped message")

                s = int.from_bytes(sig[32:], "little")
                emit_verify(key.public, sig[:32] + le(s + L), msg, what + " S + L")
                high = bytearray(sig)
                high[63] |= 0x10 << rng.randrange(4)
                emit_verify(key.public, bytes(high), msg, what + " S high bits")

                # R of small order with S = h a, so [S]B - [h]A is -[h] times the key's
                # small-order part.
                t = rng.choice(SMALL_ORDER)
                small_r = t + le(h_scalar(t, key.public, msg) * key.a % L)
                emit_verify(key.public, small_r, msg, what + " small-order R")
                # R not canonical: the identity as y = p + 1.
                emit_verify(key.public, le(P + 1) + small_r[32:], msg, what + " R = p + 1")

    # Keys the strict check refuses: small order (with the identity forgery), not
    # canonical, no point.
    for t in SMALL_ORDER + [le(P), le(P + 1)]:
        for msg in (b"", b"any"):
            emit_verify(t, SMALL_ORDER[0] + bytes(32), msg, "refused key, R = identity, S = 0")
            emit_verify(t, t + bytes(32), msg, "refused key, R = key, S = 0")
    clean = Key(b"\x07" * 32, None)
    sig = clean.sign(b"m")
    for y in (2, 3, P - 2):
        if not decodes(le(y)):
            emit_verify(le(y), sig, b"m", f"key y = {y} no point")


def decode_cases(rng):
    edges = SMALL_ORDER + [bytes(SMALL_ORDER[0][:31]) + b"\x80", bytes(SMALL_ORDER[1][:31]) + b"\xff"]
    for y in list(range(19)) + [P - 1]:
        edges += [le(y), le(y | 2**255)]
        if y + P < 2**255:
            edges += [le(y + P), le((y + P) | 2**255)]
    edges += [b"\xff" * 32, b"\xff" * 31 + b"\x7f"]
    for e in edges:
        print("decode", e.hex(), int(decodes(e)), "edge")
    for _ in range(2000):
        e = rng.randbytes(32)
        print("decode", e.hex(), int(decodes(e)), "random")
    for _ in range(200):
        # Encodings of points made by the group operations, sign bit flipped half the time.
        e = bytearray(sodium.crypto_core_ed25519_add(
            sodium.crypto_scalarmult_ed25519_base_noclamp(le(rng.randrange(1, L))), rng.choice(SMALL_ORDER)))
        e[31] ^= rng.randrange(2) << 7
        print("decode", bytes(e).hex(), int(decodes(bytes(e))), "point")


def main():
    rng = random.Random(int(sys.argv[1]))
    verify_cases(rng)
    decode_cases(rng)


main()

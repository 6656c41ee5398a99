"""Agent, organisation and algorithm identifiers, and signatures in the generic and
the protocol domain, checked against PyNaCl as the Ed25519 oracle."""

import pytest

from rudivir._rudivir import AlgorithmId, QorvAgentId, QorvKeyPair, QorvOrgId, QorvSignature

from trust_peers import peer

GENERIC_TAG = b"QORV-GENERIC-SIG-v1\x00"


@pytest.mark.parametrize("token, status", [
    ("qorv-v2", "reserved-unregistered"),
    ("qorv-v1.1", "reserved"),
    ("qorv-v2.ml-dsa", "reserved"),
    ("QORV-V1", "unregistered"),
    ("", "unregistered"),
])
def test_algorithm_tokens_outside_the_active_one_are_refused(token, status):
    with pytest.raises(ValueError) as info:
        AlgorithmId(token)
    assert str(info.value) == f'unsupported-algorithm: "{token}" is {status}; active tokens are ["qorv-v1"]'


def test_algorithm_id_forms():
    for alg in (AlgorithmId(), AlgorithmId(None), AlgorithmId(algorithm="qorv-v1")):
        assert alg.as_str() == "qorv-v1"
        assert alg.to_dict() == {"alg_id": "qorv-v1"}
        assert alg.canonical_bytes() == b'{"alg_id":"qorv-v1"}'
        assert repr(alg) == str(alg) == 'AlgorithmId("qorv-v1")'
    assert AlgorithmId() == AlgorithmId("qorv-v1")
    with pytest.raises(TypeError):
        AlgorithmId(1)
    with pytest.raises(TypeError):
        hash(AlgorithmId())


def test_identifiers():
    org = QorvOrgId(id="org-1")
    assert org.as_str() == str(org) == "org-1"
    assert repr(org) == "QorvOrgId('org-1')"
    assert repr(QorvAgentId("it's")) == "QorvAgentId('it's')"
    assert QorvAgentId(" ").as_str() == " "
    with pytest.raises(ValueError, match="^agent ID must not be empty$"):
        QorvAgentId("")
    with pytest.raises(ValueError, match="^organization ID must not be empty$"):
        QorvOrgId("")
    with pytest.raises(TypeError):
        QorvAgentId(b"a")

    a = QorvAgentId("a")
    assert a == QorvAgentId("a") and not a != QorvAgentId("a")
    assert a != QorvAgentId("b")
    assert a != QorvOrgId("a") and not a == QorvOrgId("a")
    assert a != "a" and not a == "a"
    with pytest.raises(TypeError):
        a < QorvAgentId("b")
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a}


@pytest.mark.parametrize("text, message", [
    ("0" * 127, "expected 128 hex chars, got 127"),
    ("0" * 129, "expected 128 hex chars, got 129"),
    ("00000g" + "0" * 122, "invalid hex at position 4: invalid digit found in string"),
    ("+0" + "0" * 126, "invalid hex at position 0: invalid digit found in string"),
    ("é" + "0" * 126, "invalid hex at position 0: invalid digit found in string"),
])
def test_from_hex_refusals(text, message):
    with pytest.raises(ValueError) as info:
        QorvSignature.from_hex(text)
    assert str(info.value) == message


def test_signature_conversions():
    zero = QorvSignature.from_hex("0" * 128)
    assert zero.as_bytes() == bytes(64)
    upper = QorvSignature.from_hex("AB" * 64)
    assert upper.as_hex() == "ab" * 64
    assert QorvSignature.from_bytes(list(range(64))).as_bytes() == bytes(range(64))
    assert QorvSignature.from_bytes(bytearray(64)).as_bytes() == bytes(64)
    with pytest.raises(ValueError, match="^signature must be exactly 64 bytes, got 63$"):
        QorvSignature.from_bytes(bytes(63))
    with pytest.raises(TypeError):
        QorvSignature.from_bytes("0" * 64)
    with pytest.raises(OverflowError):
        QorvSignature.from_bytes([256] * 64)
    h = "0123456789abcdef" * 8
    s = QorvSignature.from_hex(h)
    assert repr(s) == str(s) == f"QorvSignature({h[:8]}...{h[-8:]})"
    t = QorvSignature.from_hex(h)
    assert s != t and s.as_bytes() == t.as_bytes()
    assert isinstance(hash(s), int)


def test_generic_and_protocol_domains_against_pynacl(nacl_key):
    nacl_exc = peer("nacl.exceptions")
    pair = QorvKeyPair.from_seed(bytes(range(32)))
    key_hex = pair.public_key_hex()
    assert key_hex == nacl_key.verify_key.encode().hex()
    message = b"transfer 10 to bob"

    # Ours signs, PyNaCl verifies: the generic domain prefixes the tag.
    ours = pair.sign(message)
    nacl_key.verify_key.verify(GENERIC_TAG + message, ours.as_bytes())
    with pytest.raises(nacl_exc.BadSignatureError):
        nacl_key.verify_key.verify(message, ours.as_bytes())
    assert ours.verify(key_hex, message) is True
    assert ours.verify_protocol_message(key_hex, message) is False
    assert ours.verify(key_hex, message + b"!") is False

    # PyNaCl signs, ours verifies, in each domain.
    generic = QorvSignature.from_bytes(nacl_key.sign(GENERIC_TAG + message).signature)
    assert generic.verify(key_hex, message) is True
    raw = QorvSignature.from_bytes(nacl_key.sign(message).signature)
    assert raw.verify_protocol_message(key_hex, message) is True
    assert raw.verify(key_hex, message) is False

    other = QorvKeyPair.from_seed(bytes(32)).public_key_hex()
    assert ours.verify(other, message) is False
    with pytest.raises(TypeError):
        ours.verify(key_hex, "text")


# Small-order points (the identity, the point of order 2 and an order-8 point) and a
# non-point, as a fixed table.
IDENTITY = "01" + "00" * 31
ORDER_2 = "ec" + "ff" * 30 + "7f"
ORDER_8 = "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"
SMALL_ORDER = "could not verify: the public key is a small-order (weak) Ed25519 point, so no signature can be verified against it"


@pytest.mark.parametrize("key, message", [
    ("abc", "invalid public key hex: Odd number of digits"),
    ("zz" + "00" * 31, "invalid public key hex: Invalid character 'z' at position 0"),
    ("00" * 31, "public key must be 32 bytes, got 31"),
    ("02" + "00" * 31, "invalid Ed25519 key: signature error: Cannot decompress Edwards point"),
    ("00" * 32, SMALL_ORDER),
    (IDENTITY, SMALL_ORDER),
    (ORDER_2, SMALL_ORDER),
    (ORDER_8, SMALL_ORDER),
])
def test_unusable_keys_raise(key, message):
    sig = QorvSignature.from_hex("00" * 64)
    for verify in (sig.verify, sig.verify_protocol_message):
        with pytest.raises(ValueError) as info:
            verify(key, b"m")
        assert str(info.value) == message


def test_non_canonical_signatures_are_false(nacl_key):
    key_hex = nacl_key.verify_key.encode().hex()
    good = nacl_key.sign(b"m").signature
    order = 2**252 + 27742317777372353535851937790883648493
    s = int.from_bytes(good[32:], "little")
    # S + L verifies under lax checks; strict verification refuses it.
    malleable = good[:32] + (s + order).to_bytes(32, "little")
    assert QorvSignature.from_bytes(good).verify_protocol_message(key_hex, b"m") is True
    assert QorvSignature.from_bytes(malleable).verify_protocol_message(key_hex, b"m") is False
    # A small-order R.
    small_r = bytes.fromhex(IDENTITY) + good[32:]
    assert QorvSignature.from_bytes(small_r).verify_protocol_message(key_hex, b"m") is False

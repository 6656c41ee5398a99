"""AttestedRollup: signing a window's totals, verifying against public keys, and the
public-key argument errors."""

import re

import pytest

from rudivir._rudivir import AttestedRollup, MeteringEngine, QorvKeyPair

T = "2026-01-15T10:30:00Z"


@pytest.fixture
def engine():
    e = MeteringEngine()
    e.record("tenant-acme", "evt-1", "llm.tokens", 1500, "tokens", T)
    return e


@pytest.fixture
def keypair():
    return QorvKeyPair.from_seed(bytes(range(32)))


def test_attestation_verifies_only_with_its_key(engine, keypair):
    rollup = engine.attest_rollup("tenant-acme", T, keypair, "key-1")
    assert rollup.verify(keypair.public_key_hex()) is True
    assert rollup.verify(keypair.public_key_hex().upper()) is True
    other = QorvKeyPair.generate()
    assert rollup.verify(other.public_key_hex()) is False
    assert (rollup.tenant, rollup.period, rollup.key_id) == ("tenant-acme", "2026-01-15T10", "key-1")
    assert repr(rollup) == "AttestedRollup(tenant='tenant-acme', period='2026-01-15T10', meters=1)"
    assert re.fullmatch(r"[0-9a-f]{64}", rollup.canonical_hash)


def test_hash_covers_the_totals_not_the_time_or_key(engine, keypair):
    first = engine.attest_rollup("tenant-acme", T, keypair, "key-1")
    second = engine.attest_rollup("tenant-acme", "2026-01-15T10:00:00Z", QorvKeyPair.generate(), "key-2")
    assert first.canonical_hash == second.canonical_hash
    assert first.totals() == engine.rollup("tenant-acme", T)
    engine.record("tenant-acme", "evt-2", "llm.tokens", 1, "tokens", T)
    third = engine.attest_rollup("tenant-acme", T, keypair, "key-1")
    assert third.canonical_hash != first.canonical_hash
    # The attestation is fixed at signing time.
    assert first.totals() == [{"meter": "llm.tokens", "quantity": 1500, "unit": "tokens"}]
    assert first.totals() is not first.totals()
    assert first.verify(keypair.public_key_hex())


def test_empty_window_and_granularity(keypair):
    engine = MeteringEngine()
    empty = engine.attest_rollup("nobody", T, keypair, "k")
    assert empty.totals() == [] and repr(empty).endswith("meters=0)")
    assert empty.verify(keypair.public_key_hex())
    daily = engine.attest_rollup("nobody", T, keypair, "k", granularity="day")
    assert daily.period == "2026-01-15"
    with pytest.raises(ValueError, match="invalid metering granularity"):
        engine.attest_rollup("nobody", T, keypair, "k", granularity="week")


@pytest.mark.parametrize("key, message", [
    ("a" * 63, "invalid public key hex: Odd number of digits"),
    ("a" * 62, "public key must be 32 bytes, got 31"),
    ("", "public key must be 32 bytes, got 0"),
    ("zz" + "a" * 62, "invalid public key hex: Invalid character 'z' at position 0"),
    ("0x" + "a" * 62, "invalid public key hex: Invalid character 'x' at position 1"),
])
def test_malformed_public_keys_raise(engine, keypair, key, message):
    rollup = engine.attest_rollup("tenant-acme", T, keypair, "k")
    with pytest.raises(ValueError) as info:
        rollup.verify(key)
    assert str(info.value) == message


def test_unusable_ed25519_key_raises(engine, keypair):
    rollup = engine.attest_rollup("tenant-acme", T, keypair, "k")
    # The identity point: a small-order key that would accept forged signatures.
    identity = "01" + "00" * 31
    with pytest.raises(ValueError, match="^invalid Ed25519 key: "):
        rollup.verify(identity)


def test_arguments(engine, keypair):
    with pytest.raises(TypeError) as info:
        engine.attest_rollup("tenant-acme", T, keypair.public_key_hex(), "k")
    assert "keypair" in "".join(info.value.__notes__)
    with pytest.raises(TypeError):
        engine.attest_rollup("tenant-acme", T, keypair, 5)
    with pytest.raises(ValueError, match="timestamp"):
        engine.attest_rollup("tenant-acme", "noon", keypair, "k")
    with pytest.raises(TypeError):
        AttestedRollup()
    rollup = engine.attest_rollup("tenant-acme", T, keypair, "k")
    with pytest.raises(TypeError):
        rollup.verify(b"00" * 32)
    assert AttestedRollup.__doc__.startswith(
        "A tenant-attributed, Ed25519-signed billing rollup — the disputable export")
    assert AttestedRollup.verify.__doc__.startswith(
        "Verify this attestation against a hex-encoded Ed25519 public key,")
    assert MeteringEngine.attest_rollup.__doc__.startswith(
        "Roll up a `(tenant, period)` window and QORV-attest it: canonical-hash")


def test_key_pair_from_seed():
    a = QorvKeyPair.from_seed(b"\x07" * 32)
    b = QorvKeyPair.from_seed(b"\x07" * 32)
    assert a.public_key_hex() == b.public_key_hex() and len(a.public_key_bytes()) == 32
    with pytest.raises(ValueError, match="^seed must be exactly 32 bytes, got 31$"):
        QorvKeyPair.from_seed(b"\x07" * 31)
    hexkey = a.public_key_hex()
    assert repr(a) == f"QorvKeyPair(public_key={hexkey[:8]}...{hexkey[-8:]})"

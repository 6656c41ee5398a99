"""Key pairs and signed artifacts, with PyNaCl and cryptography as the Ed25519 oracles:
the artifact's signing input is rebuilt in Python and our signatures verified there."""

import re

import pytest

from rudivir._rudivir import AlgorithmId, QorvKeyPair, SignedArtifact

from trust_peers import canonical, peer

RFC8032_SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
RFC8032_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"


def test_seed_restores_the_rfc8032_key_in_both_peers():
    kp = QorvKeyPair.from_seed(RFC8032_SEED)
    assert kp.public_key_hex() == RFC8032_PUBLIC
    assert repr(kp) == "QorvKeyPair(public_key=d75a9801...f707511a)"
    assert QorvKeyPair.from_seed(bytearray(RFC8032_SEED)).public_key_hex() == RFC8032_PUBLIC
    assert QorvKeyPair.from_seed(list(RFC8032_SEED)).public_key_hex() == RFC8032_PUBLIC
    nacl = peer("nacl.signing").SigningKey(RFC8032_SEED)
    assert nacl.verify_key.encode().hex() == RFC8032_PUBLIC
    ed = peer("cryptography.hazmat.primitives.asymmetric.ed25519")
    serialization = peer("cryptography.hazmat.primitives.serialization")
    public = ed.Ed25519PrivateKey.from_private_bytes(RFC8032_SEED).public_key()
    raw = public.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    assert raw.hex() == RFC8032_PUBLIC


@pytest.mark.parametrize("seed, error, message", [
    (bytes(31), ValueError, "seed must be exactly 32 bytes, got 31"),
    (bytes(33), ValueError, "seed must be exactly 32 bytes, got 33"),
    ("x" * 32, TypeError, "Can't extract `str` to `Vec`"),
])
def test_bad_seeds(seed, error, message):
    with pytest.raises(error) as info:
        QorvKeyPair.from_seed(seed)
    assert str(info.value) == message
    if error is TypeError:
        assert info.value.__notes__ == ["while processing 'seed'"]


@pytest.fixture
def key_pair():
    return QorvKeyPair.from_seed(RFC8032_SEED)


def artifact_signing_input(artifact):
    return canonical({
        "alg_id": artifact.alg_id.as_str(),
        "key_id": artifact.key_id,
        "payload": artifact.payload,
        "timestamp": artifact.timestamp,
        "version": artifact.version,
    })


@pytest.mark.parametrize("payload", [b"", b"hello", bytes(range(256))])
def test_artifact_signature_verifies_in_both_peers(key_pair, payload):
    artifact = SignedArtifact.sign(payload, key_pair, AlgorithmId("qorv-v1"), "k1")
    assert artifact.payload == payload.hex()
    assert artifact.version == 1
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z", artifact.timestamp)
    assert artifact.alg_id == AlgorithmId("qorv-v1")
    assert artifact.alg_id is not artifact.alg_id
    signature = bytes.fromhex(artifact.signature)
    assert len(signature) == 64
    message = artifact_signing_input(artifact)
    peer("nacl.signing").VerifyKey(bytes.fromhex(RFC8032_PUBLIC)).verify(message, signature)
    ed = peer("cryptography.hazmat.primitives.asymmetric.ed25519")
    ed.Ed25519PublicKey.from_public_bytes(bytes.fromhex(RFC8032_PUBLIC)).verify(signature, message)
    # Twice, with and without the expected token, and with upper-case key hex.
    assert artifact.verify(RFC8032_PUBLIC) is None
    assert artifact.verify(RFC8032_PUBLIC, AlgorithmId()) is None
    assert artifact.verify(public_key_hex=RFC8032_PUBLIC.upper(), expected_alg_id=None) is None


def test_artifact_repr_escapes_its_texts(key_pair):
    assert repr(SignedArtifact.sign(b"", key_pair, AlgorithmId("qorv-v1"), "k1")) == (
        'SignedArtifact(version=1, alg_id="qorv-v1", key_id="k1")')
    odd = SignedArtifact.sign(b"x", key_pair, AlgorithmId(), 'a"b\\c\td\n\x01')
    assert repr(odd) == 'SignedArtifact(version=1, alg_id="qorv-v1", key_id="a\\"b\\\\c\\td\\n\\u{1}")'
    assert odd.key_id == 'a"b\\c\td\n\x01'


def test_artifact_verify_failures(key_pair):
    artifact = SignedArtifact.sign(b"data", key_pair, AlgorithmId(), "k1")
    cases = [
        (RFC8032_PUBLIC[:63], "public key hex must be 64 chars, got 63"),
        ("g" + RFC8032_PUBLIC[1:], "invalid hex: invalid digit found in string"),
        # The length counts bytes: "é" is two.
        ("é" + RFC8032_PUBLIC[2:], "invalid hex: invalid digit found in string"),
        ("é" + RFC8032_PUBLIC[1:], "public key hex must be 64 chars, got 65"),
    ]
    for key, message in cases:
        with pytest.raises(ValueError) as info:
            artifact.verify(key)
        assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        artifact.verify(QorvKeyPair.generate().public_key_hex())
    assert str(info.value).startswith("signature verification failed: ")
    with pytest.raises(TypeError) as info:
        artifact.verify(RFC8032_PUBLIC, "qorv-v1")
    assert info.value.__notes__ == ["while processing 'expected_alg_id'"]


def test_artifact_construction_and_argument_errors(key_pair):
    with pytest.raises(TypeError):
        SignedArtifact()
    with pytest.raises(TypeError) as info:
        SignedArtifact.sign("text", key_pair, AlgorithmId(), "k1")
    assert str(info.value) == "Can't extract `str` to `Vec`"
    assert info.value.__notes__ == ["while processing 'payload'"]
    with pytest.raises(TypeError) as info:
        SignedArtifact.sign(b"", None, AlgorithmId(), "k1")
    assert str(info.value) == "'None' is not an instance of 'QorvKeyPair'"
    assert info.value.__notes__ == ["while processing 'keypair'"]


def test_oversized_artifact_signs_but_never_verifies(key_pair):
    artifact = SignedArtifact.sign(bytes(5_000_001), key_pair, AlgorithmId(), "big")
    with pytest.raises(ValueError) as info:
        artifact.verify(RFC8032_PUBLIC)
    assert "limit" in str(info.value)

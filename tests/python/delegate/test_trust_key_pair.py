import re

import pytest

from rudivir import _rudivir as r

try:
    from nacl.signing import VerifyKey
except ImportError:  # a missing peer skips locally and fails under CI
    import os

    if os.environ.get("CI") == "true":
        raise
    VerifyKey = None


def test_generated_keys_are_distinct_and_show_only_the_public_half():
    a, b = r.DelegateTrustKeyPair.generate(), r.DelegateTrustKeyPair.generate()
    assert re.fullmatch("[0-9a-f]{64}", a.public_key_hex())
    assert a.public_key_hex() != b.public_key_hex()
    assert repr(a) == f'DelegateTrustKeyPair(public_key_hex="{a.public_key_hex()}")' == str(a)
    assert [n for n in dir(a) if not n.startswith("__")] == ["generate", "public_key_hex"]
    with pytest.raises(TypeError):
        r.DelegateTrustKeyPair()


@pytest.mark.skipif(VerifyKey is None, reason="PyNaCl is not installed")
def test_pynacl_accepts_each_generated_key():
    for _ in range(8):
        VerifyKey(bytes.fromhex(r.DelegateTrustKeyPair.generate().public_key_hex()))

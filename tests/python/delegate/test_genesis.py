import json

import pytest

from rudivir import _rudivir as r

try:
    from nacl.signing import VerifyKey
except ImportError:
    import os

    if os.environ.get("CI") == "true":
        raise
    VerifyKey = None

UNROOTED = "unrooted genesis"


def test_rooted_genesis_verifies_with_its_owner_only():
    k = r.DelegateTrustKeyPair.generate()
    g = r.delegate_rooted_genesis(k)
    d = g.to_dict()
    assert d["spec_version"] == "delegate-spec-1.0" and d["capabilities"] == ["cap.seed"]
    block = d["block"]
    assert block["org_id"] == "org-delegate-spine" and block["public_key_hex"] == k.public_key_hex()
    assert block["capabilities"] == ["LlmCall"] and block["metadata"] == {}
    assert block["constraints"] == {
        "allow_network": False, "allow_filesystem": False, "allow_code_execution": False,
        "allow_state_mutation": False, "allow_delegation": False, "max_context_tokens": 4096,
        "allowed_tools": [], "reasoning_required": False,
    }
    assert repr(g).startswith(
        f'DelegateGenesisRecord(GenesisRecord {{ block: GenesisBlock {{ org_id: "org-delegate-spine", '
        f'public_key_hex: "{k.public_key_hex()}", created_at: '
    )
    assert repr(g).endswith(
        "capabilities: [LlmCall], constraints: ConstraintDimensions { allow_network: false, allow_filesystem: false, "
        "allow_code_execution: false, allow_state_mutation: false, allow_delegation: false, max_context_tokens: 4096, "
        'allowed_tools: Some([]), reasoning_required: false }, metadata: {} }, spec_version: "delegate-spec-1.0", '
        'capabilities: ["cap.seed"] })'
    )
    proof = r.delegate_verify_genesis(g, k)
    assert proof.verified_genesis_owner() == k.public_key_hex()
    assert proof.spec_version() == "delegate-spec-1.0"
    assert repr(proof) == (
        f'DelegateRehydrationProof(verified_genesis_owner="{k.public_key_hex()}", spec_version="delegate-spec-1.0")'
    )
    assert r.delegate_verify_genesis(r.delegate_rooted_genesis(k, spec_version="v2"), k).spec_version() == "v2"
    with pytest.raises(r.DelegateGenesisError) as e:
        r.delegate_verify_genesis(g, r.DelegateTrustKeyPair.generate())
    assert str(e.value).startswith("tampered genesis: the genesis block declares chain-owner key ")
    assert isinstance(e.value, r.DelegateError)
    if VerifyKey is not None:
        VerifyKey(bytes.fromhex(block["public_key_hex"]))


def test_unrooted_keys_share_one_message():
    k = r.DelegateTrustKeyPair.generate()
    base = r.delegate_rooted_genesis(k).to_dict()
    messages = set()
    for hex_text in ["", "a" * 63, "zz" + "a" * 62, "ab" * 31]:
        d = json.loads(json.dumps(base))
        d["block"]["public_key_hex"] = hex_text
        with pytest.raises(r.DelegateGenesisError) as e:
            r.delegate_verify_genesis(r.DelegateGenesisRecord.from_dict(d), k)
        messages.add(str(e.value))
    assert len(messages) == 1
    # Upper-case hex of the right key verifies and is kept as written.
    d = json.loads(json.dumps(base))
    d["block"]["public_key_hex"] = k.public_key_hex().upper()
    proof = r.delegate_verify_genesis(r.DelegateGenesisRecord.from_dict(d), k)
    assert proof.verified_genesis_owner() == k.public_key_hex().upper()


def test_genesis_record_forms_and_refusals():
    k = r.DelegateTrustKeyPair.generate()
    d = r.delegate_rooted_genesis(k).to_dict()
    d["block"]["created_at"] = "2026-01-15T12:30:00+02:00"
    d["block"]["metadata"] = {"z": "1", "a": "2"}
    g = r.DelegateGenesisRecord.from_dict(d)
    assert '"created_at":"2026-01-15T10:30:00Z"' in g.to_json()
    assert '"metadata":{"a":"2","z":"1"}' in g.to_json()
    assert r.DelegateGenesisRecord.from_json(g.to_json()).to_json() == g.to_json()
    del d["block"]["public_key_hex"]
    with pytest.raises(ValueError, match="^invalid DelegateGenesisRecord dict: missing field `public_key_hex`"):
        r.DelegateGenesisRecord.from_dict(d)
    with pytest.raises(TypeError) as e:
        r.delegate_verify_genesis(g, None)
    assert "while processing 'chain_owner'" in e.value.__notes__
    with pytest.raises(TypeError):
        r.DelegateRehydrationProof()

"""The WRAB trust chain from Python: its lifecycle, the level table, fail-closed
readers, expiry, the typed errors of verification and the authority of its genesis."""

import datetime
import re

import pytest

from rudivir._rudivir import (QorvAuthorityError, QorvError, QorvGenesisRecord, QorvKeyPair,
                              QorvOrganizationalAuthority, QorvWrabChain)

LEVEL_2 = ["llm_call", "tool_call", "external_api_call", "database_read", "database_write"]
LEVEL_3 = ["llm_call", "tool_call", "external_api_call", "file_read", "file_write", "database_read",
           "database_write", "delegation"]
ALL = ["llm_call", "tool_call", "external_api_call", "file_read", "file_write", "database_read",
       "database_write", "delegation", "code_execution", "trust_management"]
CAPABILITIES = {0: [], 1: ["llm_call"], 2: LEVEL_2, 3: LEVEL_3, 4: ALL}
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")


@pytest.fixture
def chain():
    c = QorvWrabChain(QorvKeyPair.generate())
    c.set_genesis("acme")
    c.sign_genesis()
    return c


def test_docstring_flow(chain):
    assert QorvWrabChain.__text_signature__ == "(keypair)"
    assert "chain.sign_genesis()" in QorvWrabChain.__doc__
    block = chain.issue_trust("agent-1", 2)
    assert list(block) == ["block_id", "agent_id", "trust_level", "issued_by", "issued_at"]
    assert UUID.fullmatch(block["block_id"])
    assert block["agent_id"] == "agent-1" and block["trust_level"] == 2 and block["issued_by"] == "acme"
    assert block["issued_at"].endswith("+00:00")
    assert chain.verify() is None
    assert len(chain) == 1 and repr(chain) == "QorvWrabChain(blocks=1)"
    assert chain.get_agent_trust_level("agent-1") == 2
    assert chain.get_agent_trust_level_verified("agent-1") == 2
    assert chain.agent_capabilities("agent-1") == LEVEL_2
    assert chain.agent_capabilities_verified("agent-1") == LEVEL_2
    assert chain.is_capability_allowed("agent-1", "database_write") is True
    assert chain.is_capability_allowed_verified("agent-1", "file_read") is False


@pytest.mark.parametrize("level", range(5))
def test_each_level_grants_its_capabilities(chain, level):
    chain.issue_trust("a", level)
    assert chain.get_agent_trust_level("a") == level
    assert chain.agent_capabilities("a") == CAPABILITIES[level]
    for name in ALL:
        assert chain.is_capability_allowed("a", name) is (name in CAPABILITIES[level])


def test_new_chain_fails_typed_and_closed():
    chain = QorvWrabChain(QorvKeyPair.generate())
    with pytest.raises(QorvError) as info:
        chain.verify()
    assert type(info.value) is QorvAuthorityError
    assert not isinstance(info.value, ValueError)
    assert str(info.value) == "EmptyChain: qorv error (fingerprint=c35b, display_len=14)"
    for read in (chain.get_agent_trust_level, chain.agent_capabilities):
        with pytest.raises(QorvAuthorityError, match="^EmptyChain: "):
            read("a")
    with pytest.raises(ValueError) as info:
        chain.issue_trust("a", 1)
    assert str(info.value) == "chain is empty"
    chain.set_genesis("acme")
    with pytest.raises(ValueError) as info:
        chain.issue_trust("a", 1)
    assert str(info.value) == "chain is empty"
    with pytest.raises(QorvAuthorityError, match="^EmptyChain: "):
        chain.verify()


def test_failed_sign_genesis_consumes_the_chain():
    chain = QorvWrabChain(QorvKeyPair.generate())
    with pytest.raises(ValueError) as info:
        chain.sign_genesis()
    assert str(info.value) == "invalid genesis block: no genesis block set"
    for call, message in [
        (lambda: chain.set_genesis("acme"), "chain already consumed"),
        (chain.sign_genesis, "chain already consumed"),
        (lambda: chain.issue_trust("a", 1), "chain consumed"),
        (chain.verify, "chain consumed"),
        (lambda: chain.get_agent_trust_level("a"), "chain consumed"),
        (lambda: chain.is_capability_allowed("a", "llm_call"), "chain consumed"),
        (chain.genesis_record, "chain consumed"),
    ]:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    assert len(chain) == 0 and repr(chain) == "QorvWrabChain(blocks=0)"
    with pytest.raises(QorvAuthorityError) as info:
        QorvOrganizationalAuthority.from_chain(chain)
    assert str(info.value) == "chain consumed"


def test_argument_checks(chain):
    cases = [
        (lambda: chain.issue_trust("a", 5), ValueError, "trust level must be 0-4, got 5"),
        (lambda: chain.issue_trust("a", 256), OverflowError, "out of range integral type conversion attempted"),
        (lambda: chain.issue_trust("a", -1), OverflowError, "out of range integral type conversion attempted"),
        (lambda: chain.issue_trust("", 1), ValueError, "agent ID must not be empty"),
        (lambda: chain.get_agent_trust_level(""), ValueError, "agent ID must not be empty"),
        (lambda: chain.is_capability_allowed("never", "shell"), ValueError, "unknown capability: 'shell'"),
        (lambda: chain.is_capability_allowed("a", "Tool_Call"), ValueError, "unknown capability: 'Tool_Call'"),
        (lambda: chain.set_genesis(""), ValueError, "organization ID must not be empty"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(OverflowError) as info:
        chain.issue_trust("a", 256)
    assert info.value.__notes__ == ["while processing 'level'"]
    with pytest.raises(TypeError) as info:
        QorvWrabChain("key")
    assert str(info.value) == "'str' object is not an instance of 'QorvKeyPair'"
    assert len(chain) == 0


def test_latest_grant_wins_and_expiry_is_fail_closed(chain):
    chain.issue_trust("a", 3)
    chain.issue_trust("a", 0)
    assert chain.get_agent_trust_level("a") == 0 and chain.agent_capabilities("a") == []
    chain.issue_trust("b", 4)
    past = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=1)).isoformat()
    expired = chain.issue_trust_with_expiry("b", 2, past)
    assert list(expired)[-1] == "expires_at"
    assert chain.get_agent_trust_level("b") is None
    assert chain.is_capability_allowed("b", "llm_call") is False
    assert chain.agent_capabilities("b") == []
    for never in ("c", "A"):
        assert chain.get_agent_trust_level(never) is None
        assert chain.agent_capabilities(never) == []


def test_expiry_texts(chain):
    block = chain.issue_trust_with_expiry("a", 1, "2026-12-31T00:00:00+02:00")
    assert block["expires_at"] == "2026-12-30T22:00:00+00:00"
    assert chain.issue_trust_with_expiry("a", 1)["expires_at"] is None
    assert chain.issue_trust_with_expiry("a", 1, expires_at="2099-01-01T00:00:00.5Z")["expires_at"] == (
        "2099-01-01T00:00:00.500+00:00")
    with pytest.raises(ValueError) as info:
        chain.issue_trust_with_expiry("a", 1, "2026-12-31")
    assert str(info.value).startswith("invalid expires_at (RFC-3339 expected): ")
    assert len(chain) == 3


def test_re_signing_breaks_reads_until_the_next_block(chain):
    chain.issue_trust("a", 2)
    chain.sign_genesis()
    with pytest.raises(QorvAuthorityError) as info:
        chain.get_agent_trust_level("a")
    assert str(info.value) == "ChainIntegrity: qorv error (fingerprint=52f8, display_len=91)"
    chain.issue_trust("b", 1)
    assert chain.verify() is None
    assert chain.get_agent_trust_level("a") == 2


def test_genesis_is_not_replaced_under_blocks():
    chain = QorvWrabChain(QorvKeyPair.generate())
    chain.set_genesis("first")
    chain.set_genesis("second")
    chain.sign_genesis()
    chain.issue_trust("a", 1)
    with pytest.raises(ValueError) as info:
        chain.set_genesis("third")
    assert str(info.value) == "chain already holds trust blocks; replacing its genesis would orphan them"
    assert chain.verify() is None
    assert chain.issue_trust("a", 1)["issued_by"] == "second"


def test_genesis_record_and_authority():
    kp = QorvKeyPair.generate()
    chain = QorvWrabChain(kp)
    with pytest.raises(ValueError) as info:
        chain.genesis_record()
    assert str(info.value) == "chain has no genesis block; call set_genesis() (and sign_genesis()) first"
    with pytest.raises(QorvAuthorityError) as info:
        QorvOrganizationalAuthority.from_chain(chain)
    assert str(info.value) == "chain has no genesis block — cannot derive authority"
    chain.set_genesis("acme")
    record = chain.genesis_record()
    assert isinstance(record, QorvGenesisRecord)
    again = QorvGenesisRecord.from_dict(record.to_dict())
    assert again.to_dict() == record.to_dict()
    authority = QorvOrganizationalAuthority.from_chain(chain=chain)
    assert authority.org_id == "acme"
    assert authority.public_key_hex == kp.public_key_hex()
    assert authority.capabilities == LEVEL_2
    with pytest.raises(TypeError) as info:
        QorvOrganizationalAuthority.from_chain(kp)
    assert info.value.__notes__ == ["while processing 'chain'"]

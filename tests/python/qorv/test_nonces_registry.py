"""Replay protection, key rotation values and the authority registry from Python."""

import logging
import threading

import pytest

from rudivir._rudivir import (QorvAuthorityError, QorvAuthorityRegistry, QorvNonceTracker,
                              QorvOrganizationalAuthority, QorvOrgId, QorvRotationConfig, QorvRotationStatus,
                              QorvValidationError)

NONCE = "ab" * 32


def test_nonce_replay_and_hex_forms():
    t = QorvNonceTracker()
    assert t.check_and_record(NONCE) is None
    for again in (NONCE, NONCE.upper()):
        with pytest.raises(ValueError) as info:
            t.check_and_record(again)
        assert str(info.value) == "nonce replay detected"
    assert len(t) == 1 and repr(t) == "QorvNonceTracker(entries=1)"
    bad = [("ab" * 31, "nonce must be 32 bytes, got 31"), ("ab" * 33, "nonce must be 32 bytes, got 33"),
           ("a" * 63, "invalid hex: Odd number of digits"),
           ("abcdeg" + "a" * 58, "invalid hex: Invalid character 'g' at position 5")]
    for text, message in bad:
        with pytest.raises(ValueError) as info:
            t.check_and_record(text)
        assert str(info.value) == message
    assert len(t) == 1
    with pytest.raises(TypeError) as info:
        t.check_and_record(b"ab" * 32)
    assert info.value.__notes__ == ["while processing 'nonce_hex'"]
    with pytest.raises(OverflowError):
        QorvNonceTracker(-1)


def test_nonce_aging():
    t = QorvNonceTracker(max_age_secs=0)
    t.check_and_record(NONCE)
    with pytest.raises(ValueError, match="nonce replay detected"):
        t.check_and_record(NONCE)
    t.cleanup()
    assert len(t) == 0
    t.check_and_record(NONCE)  # accepted again once cleaned up


def test_nonce_tracker_across_threads():
    t = QorvNonceTracker()
    outcomes = []

    def record():
        try:
            t.check_and_record(NONCE)
            outcomes.append("ok")
        except ValueError as e:
            outcomes.append(str(e))

    threads = [threading.Thread(target=record) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert sorted(outcomes) == ["nonce replay detected"] * 7 + ["ok"]


def test_rotation_values():
    assert QorvRotationConfig().transition_hours == 24
    assert repr(QorvRotationConfig(72)) == "QorvRotationConfig(transition_hours=72)"
    assert QorvRotationConfig(transition_hours=1).transition_hours == 1
    for hours, message in ((0, "invalid configuration: transition window must be at least 1 hour"),
                           (73, "invalid configuration: transition window 73h exceeds maximum 72h")):
        with pytest.raises(ValueError) as info:
            QorvRotationConfig(hours)
        assert str(info.value) == message
    with pytest.raises(OverflowError):
        QorvRotationConfig(-1)

    prepared = QorvRotationStatus.prepared()
    assert prepared == QorvRotationStatus.prepared() and not (prepared != QorvRotationStatus.prepared())
    assert prepared != QorvRotationStatus.committed() and (prepared == 0) is False
    assert [repr(getattr(QorvRotationStatus, n)()) for n in ("prepared", "committed", "finalized", "cancelled")] \
        == ["QorvRotationStatus.Prepared", "QorvRotationStatus.Committed", "QorvRotationStatus.Finalized",
            "QorvRotationStatus.Cancelled"]
    with pytest.raises(TypeError):
        hash(prepared)
    with pytest.raises(TypeError):
        _ = prepared < QorvRotationStatus.committed()
    with pytest.raises(TypeError):
        QorvRotationStatus()


def authority(org, key="aa" * 32):
    return QorvOrganizationalAuthority(QorvOrgId(org), key, ["llm_call"])


LOGGER = "rudivir.qorv.authority_registry"


def test_registry_rules_and_log_lines(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    r = QorvAuthorityRegistry()
    r.register(authority("b-org"))
    r.register(authority("a-org", "bb" * 32))
    assert r.list_orgs() == ["a-org", "b-org"] and len(r) == 2
    assert repr(r) == "QorvAuthorityRegistry(authorities=2)"
    with pytest.raises(QorvAuthorityError) as info:
        r.register(authority("a-org", "cc" * 32))
    assert str(info.value) == ("authority for org_id 'a-org' already registered; use replace(force_replace=true) "
                               "to intentionally rotate")
    assert r.lookup("a-org").public_key_hex == "bb" * 32
    with pytest.raises(QorvAuthorityError) as info:
        r.replace("a-org", authority("a-org", "cc" * 32))
    assert str(info.value) == ("replace() refused for org_id 'a-org' \u2014 pass force_replace=true to "
                               "acknowledge that the existing authority will be overwritten")
    r.replace("a-org", authority("a-org", "cc" * 32), force_replace=True)
    assert r.lookup("a-org").public_key_hex == "cc" * 32
    with pytest.raises(QorvAuthorityError) as info:
        r.replace("acme-corp", authority("evil-corp"), True)
    assert str(info.value) == ("invalid configuration: replace() refused \u2014 authority.org_id='evil-corp' "
                               "does not match org_id='acme-corp' argument")
    with pytest.raises(QorvAuthorityError) as info:
        r.replace("ghost", authority("ghost"), True)
    assert str(info.value) == "no existing authority for org_id 'ghost' \u2014 use register() for fresh inserts"

    messages = [(rec.levelno, rec.getMessage()) for rec in caplog.records if rec.name == LOGGER]
    assert messages == [
        (logging.WARNING, "register() refused \u2014 entry already exists; use replace(force_replace=true) for "
                          "intentional rotation"),
        (logging.INFO, "authority replaced via force_replace=true")]

    assert r.lookup("A-ORG") is None and "a-org" in r and "A-ORG" not in r
    assert r.unregister("ghost") is None
    assert r.unregister("b-org").org_id == "b-org" and len(r) == 1
    for call in (lambda: r.lookup(""), lambda: r.unregister(""), lambda: "" in r,
                 lambda: r.replace("", authority("x"), True)):
        with pytest.raises(QorvValidationError) as info:
            call()
        assert str(info.value) == "organization ID must not be empty"
    with pytest.raises(TypeError) as info:
        r.register("a-org")
    assert info.value.__notes__ == ["while processing 'authority'"]
    with pytest.raises(TypeError):
        _ = 5 in r
    with pytest.raises(TypeError) as info:
        r.replace("a-org", authority("a-org"), 1)
    assert info.value.__notes__ == ["while processing 'force_replace'"]


def test_registry_copies_and_threads():
    r = QorvAuthorityRegistry()
    a = authority("acme")
    r.register(a)
    assert r.lookup("acme") is not r.lookup("acme")

    errors, barrier = [], threading.Barrier(8)

    def register(i):
        barrier.wait()
        try:
            r.register(authority("race", f"{i:064x}"))
        except QorvAuthorityError as e:
            errors.append(str(e))

    threads = [threading.Thread(target=register, args=(i,)) for i in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert len(errors) == 7 and len(r) == 2
    assert all("authority for org_id 'race' already registered" in e for e in errors)

"""The knowledge ledger from Python: the fail-closed verdict of an empty walk, a verified
walk and a broken chain (entries added and a link broken through the test hooks), and the
JSON export."""

import importlib
import json
import threading

import pytest

from rudivir._rudivir import LedgerIntegrity, QorvAuthorityError, QorvInMemoryLedger

hooks = importlib.import_module("_rudivir_testhooks")


def test_empty_ledger_is_not_determined():
    ledger = QorvInMemoryLedger()
    verdict = ledger.verify_integrity()
    assert isinstance(verdict, LedgerIntegrity)
    assert (verdict.status, verdict.is_verified, verdict.is_not_determined, verdict.entries_checked) == (
        "not_determined", False, True, None)
    assert not verdict and repr(verdict) == "LedgerIntegrity(status=not_determined)"
    again = ledger.verify_integrity()
    assert again is not verdict and again.status == verdict.status
    assert ledger.export() == b"[]" and repr(ledger) == "QorvInMemoryLedger()"
    with pytest.raises(TypeError):
        LedgerIntegrity()
    with pytest.raises(AttributeError):
        verdict.valid  # noqa: B018


def test_verified_walk_and_export():
    ledger = QorvInMemoryLedger()
    hooks.qorv_ledger_append(ledger, 3)
    verdict = ledger.verify_integrity()
    assert verdict and verdict.is_verified and verdict.entries_checked == 3
    assert repr(verdict) == "LedgerIntegrity(status=verified, entries_checked=3)"
    exported = ledger.export()
    assert b" " not in exported
    entries = json.loads(exported)
    assert [list(e) for e in entries] == [["entry_id", "sequence", "prev_entry_hash", "entry_hash", "content",
                                           "timestamp"]] * 3
    assert [e["sequence"] for e in entries] == [0, 1, 2]
    assert entries[0]["prev_entry_hash"] is None


def test_broken_link_raises():
    ledger = QorvInMemoryLedger()
    hooks.qorv_ledger_append(ledger, 3)
    hooks.qorv_ledger_break_link(ledger)
    with pytest.raises(QorvAuthorityError) as info:
        ledger.verify_integrity()
    assert str(info.value).startswith("ChainIntegrity: qorv error (fingerprint=")


def test_readers_on_many_threads():
    ledger = QorvInMemoryLedger()
    hooks.qorv_ledger_append(ledger, 50)
    results = []

    def read():
        for _ in range(20):
            results.append((ledger.verify_integrity().entries_checked, len(json.loads(ledger.export()))))

    threads = [threading.Thread(target=read) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert results == [(50, 50)] * 160

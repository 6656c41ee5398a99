"""AuditLog: the hash chain, range verification, retention under legal holds, the
compliance report and argument handling."""

import hashlib
import json
import re
import time
import warnings

import pytest

from rudivir._rudivir import (
    AuditEventType,
    AuditLog,
    AuditRetentionAction,
    AuditRetentionPolicy,
    ChainVerificationResult,
    LegalHold,
)

STARTED = AuditEventType("WorkflowStarted")
DENIED = AuditEventType("AccessDenied")


def filled(n, event_type=STARTED):
    log = AuditLog()
    for i in range(n):
        log.append(event_type, f"u{i}", "act", f"res-{i}", "success")
    return log


def expire(event_type=STARTED, age=0):
    time.sleep(0.002)  # every entry is now strictly older than `age`
    return [AuditRetentionPolicy(event_type, age, AuditRetentionAction("delete"))]


def test_chain_links_and_hash_form():
    log = AuditLog()
    first = log.append(STARTED, "alice", "start", "wf-1", "success", {"k": "v", "a": "b"})
    second = log.append(AuditEventType.custom("deploy"), "bob", "ship", "svc", "failure")
    assert (first.sequence_number, first.prev_hash) == (0, "")
    assert re.fullmatch(r"[0-9a-f]{64}", first.hash)
    assert (second.sequence_number, second.prev_hash) == (1, first.hash)
    # The hash is SHA-256 over the colon-joined canonical line of the entry.
    line = f"0::{first.timestamp}:WorkflowStarted:alice:start:wf-1:success:a=b;k=v"
    assert first.hash == hashlib.sha256(line.encode()).hexdigest()
    line = f"1:{first.hash}:{second.timestamp}:Custom(deploy):bob:ship:svc:failure:"
    assert second.hash == hashlib.sha256(line.encode()).hexdigest()
    assert (len(log), log.len(), bool(log), repr(log)) == (2, 2, True, "AuditLog(entries=2)")
    assert log.last_entry().hash == second.hash and [e.sequence_number for e in log.entries()] == [0, 1]


def test_metadata_order_does_not_change_the_hash():
    a = AuditLog().append(STARTED, "x", "y", "z", "o", {"one": "1", "two": "2"})
    b = AuditLog().append(STARTED, "x", "y", "z", "o", {"two": "2", "one": "1"})
    line = lambda e: e.hash == hashlib.sha256(  # noqa: E731
        f"0::{e.timestamp}:WorkflowStarted:x:y:z:o:one=1;two=2".encode()).hexdigest()
    assert line(a) and line(b)


def test_empty_log():
    log = AuditLog()
    assert (len(log), bool(log), log.is_empty(), log.last_entry(), log.get(0)) == (0, False, True, None, None)
    for verdict in (log.verify_chain(), log.verify_range(5, 9)):
        assert verdict.status == "not_determined" and verdict.is_not_determined
        assert (verdict.is_verified, bool(verdict), verdict.entries_checked) == (False, False, None)
        assert repr(verdict) == "ChainVerificationResult(status=not_determined)"


@pytest.mark.parametrize("start, end, status, checked, first_invalid, message", [
    (0, 2, "verified", 3, None, None),
    (1, 1, "verified", 1, None, None),
    (2, 1, "failed", 0, 2, "Invalid range: start=2, end=1, log length=3"),
    (0, 3, "failed", 0, 0, "Invalid range: start=0, end=3, log length=3"),
])
def test_verify_range(start, end, status, checked, first_invalid, message):
    v = filled(3).verify_range(start, end)
    assert (v.status, v.entries_checked, v.first_invalid_sequence, v.error_message) == (
        status, checked, first_invalid, message)
    assert repr(v) == f"ChainVerificationResult(status={status}, entries_checked={checked})"


def test_arguments_are_checked_before_anything_changes():
    log = filled(1)
    bad_calls = [
        (TypeError, lambda: log.append("WorkflowStarted", "a", "b", "c", "d")),
        (TypeError, lambda: log.append(STARTED, "a", "b", "c", "d", {"k": 1})),
        (TypeError, lambda: log.append(STARTED, "a", "b", "c", "d", {1: "v"})),
        (TypeError, lambda: log.append(STARTED, "a", "b", "c", "d", [("k", "v")])),
        (TypeError, lambda: log.append(STARTED, 1, "b", "c", "d")),
        (OverflowError, lambda: log.get(-1)),
        (OverflowError, lambda: log.verify_range(0, 2**64)),
        (TypeError, lambda: log.get("0")),
        (TypeError, lambda: log.add_legal_hold(("h", "r", 0, 1))),
        (TypeError, lambda: log.remove_legal_hold(None)),
    ]
    for error, call in bad_calls:
        with pytest.raises(error):
            call()
    assert len(log) == 1 and log.legal_holds() == []
    assert log.append(STARTED, "a", "b", "c", "d").sequence_number == 1
    assert log.verify_chain().is_verified


def test_retention_removes_expired_unheld_entries():
    log = AuditLog()
    for i in range(6):
        log.append(STARTED if i % 2 == 0 else DENIED, f"u{i}", "a", "r", "o")
    log.add_legal_hold(LegalHold("h1", "court", 2, 2))
    assert log.apply_retention([]) == []
    removed = log.apply_retention(expire(STARTED))
    assert [e.sequence_number for e in removed] == [0, 4]
    assert [e.sequence_number for e in log.entries()] == [1, 2, 3, 5]
    # Policies of other types and ages beyond any clock leave entries alone.
    huge = AuditRetentionPolicy(DENIED, 2.0**63, AuditRetentionAction("archive"))
    assert log.apply_retention([huge]) == []
    # The action does not matter: archive removes and returns entries too.
    removed = log.apply_retention([AuditRetentionPolicy(DENIED, 0, AuditRetentionAction("archive"))])
    assert [e.sequence_number for e in removed] == [1, 3, 5]


def test_retention_accepts_any_sequence_but_not_str():
    log = filled(2)
    assert log.apply_retention(tuple(expire())) != []
    with pytest.raises(TypeError) as info:
        log.apply_retention("policies")
    assert str(info.value) == "Can't extract `str` to `Vec`"
    with pytest.raises(TypeError):
        log.apply_retention([STARTED])
    with pytest.raises(TypeError):
        log.apply_retention(5)


def test_hold_edges_and_full_range_hold():
    log = filled(5)
    log.add_legal_hold(LegalHold("edges", "", 1, 3))
    removed = log.apply_retention(expire())
    assert [e.sequence_number for e in removed] == [0, 4]
    everything = filled(3)
    everything.add_legal_hold(LegalHold("all", "", 0, 2**64 - 1))
    assert everything.apply_retention(expire()) == [] and len(everything) == 3


def test_chain_after_retention():
    log = filled(5)
    log.add_legal_hold(LegalHold("keep", "", 1, 1))
    log.add_legal_hold(LegalHold("keep", "", 3, 4))
    log.apply_retention(expire())  # removes 0 and 2
    # Removing entries by retention is no tampering: the remaining links still verify,
    # entries keep their sequence numbers, and get() finds them by sequence number.
    v = log.verify_chain()
    assert (v.status, v.entries_checked) == ("verified", 3)
    assert log.get(0) is None and log.get(1).sequence_number == 1 and log.get(2) is None
    assert log.verify_range(3, 4).is_verified
    last_hash = log.last_entry().hash
    log.remove_legal_hold("keep")
    assert log.legal_holds() == []
    log.apply_retention(expire())
    assert log.is_empty() and log.verify_chain().status == "not_determined"
    report = log.generate_report("2000-01-01T00:00:00Z", "2100-01-01T00:00:00Z")
    assert report.chain_is_verified is False
    # The next append continues the chain from the last appended entry.
    entry = log.append(STARTED, "a", "b", "c", "d")
    assert (entry.sequence_number, entry.prev_hash) == (5, last_hash)
    assert log.verify_chain().is_verified


def test_legal_holds_keep_their_creation_time_and_order():
    log = AuditLog()
    a, b, c = LegalHold("a", "r", 0, 1), LegalHold("b", "r", 0, 1), LegalHold("a", "again", 5, 6)
    for h in (a, b, c):
        log.add_legal_hold(h)
    assert [(h.hold_id, h.created_at) for h in log.legal_holds()] == [
        ("a", a.created_at), ("b", b.created_at), ("a", c.created_at)]
    assert log.remove_legal_hold("missing") is None and len(log.legal_holds()) == 3
    log.remove_legal_hold("a")
    assert [h.hold_id for h in log.legal_holds()] == ["b"]


def test_report_counts_the_period():
    log = AuditLog()
    log.append(STARTED, "u1", "a", "r", "o")
    log.append(STARTED, "u1", "a", "r", "o")
    log.append(DENIED, "u2", "a", "r", "o")
    log.add_legal_hold(LegalHold("h", "", 100, 200))
    stamps = [e.timestamp for e in log.entries()]
    report = log.generate_report("2000-01-01T00:00:00Z", "2100-01-01T00:00:00+00:00")
    assert report.total_entries == 3 and report.violation_count == 1 and report.legal_holds_active == 1
    assert list(report.event_summary.items()) == [("AccessDenied", 1), ("WorkflowStarted", 2)]
    assert list(report.actor_summary.items()) == [("u1", 2), ("u2", 1)]
    assert report.chain_is_verified and report.chain_verification.status == "verified"
    assert report.chain_verification is not report.chain_verification
    assert report.chain_verification != report.chain_verification
    assert repr(report) == "ComplianceReport(total_entries=3, chain_status=verified, violations=1)"
    assert report.generated_at.endswith("+00:00")
    # Start inclusive, end exclusive, to the nanosecond.
    exact = log.generate_report(stamps[0], stamps[0])
    assert exact.total_entries == 0
    assert log.generate_report(stamps[0], stamps[1]).total_entries == (1 if stamps[0] != stamps[1] else 0)
    assert log.generate_report(stamps[2], "2100-01-01T00:00:00Z").total_entries >= 1


def test_report_bounds_parse_offsets():
    log = AuditLog()
    r = log.generate_report("2024-01-01T02:00:00+02:00", "2024-01-01T00:00:00Z")
    assert r.period_start == r.period_end == "2024-01-01T00:00:00+00:00"
    assert log.generate_report("2024-01-01t00:00:00.250z", "2024-01-02 00:00:00Z").period_start == (
        "2024-01-01T00:00:00.250+00:00")
    for args, prefix in ((("yesterday", "2024-01-01T00:00:00Z"), "invalid start_iso timestamp: "),
                         (("2024-01-01T00:00:00Z", "2024-01-01"), "invalid end_iso timestamp: ")):
        with pytest.raises(ValueError) as info:
            log.generate_report(*args)
        assert str(info.value).startswith(prefix)
    with pytest.raises(TypeError):
        log.generate_report("bad", 5)


def test_report_json():
    log = AuditLog()
    empty = log.generate_report("2024-01-01T00:00:00Z", "2024-02-01T00:00:00.5Z")
    data = json.loads(empty.to_json())
    assert list(data) == ["generated_at", "period_start", "period_end", "total_entries", "chain_verification",
                          "event_summary", "actor_summary", "violation_count", "legal_holds_active"]
    assert data["chain_verification"] == {"status": "not_determined"}
    assert (data["event_summary"], data["actor_summary"], data["period_end"]) == ({}, {}, "2024-02-01T00:00:00.500Z")
    assert empty.to_json().startswith('{\n  "generated_at": "') and not empty.to_json().endswith("\n")
    assert data["generated_at"].endswith("Z") and empty.generated_at.endswith("+00:00")
    log.append(AuditEventType.custom("é"), "ü", "a", "r", "o")
    text = log.generate_report("2000-01-01T00:00:00Z", "2100-01-01T00:00:00Z").to_json()
    assert '"Custom(é)": 1' in text and '"ü": 1' in text
    assert json.loads(text)["chain_verification"] == {"status": "verified", "entries_checked": 1}


def test_valid_is_a_warning_alias():
    empty = AuditLog().verify_chain()
    with pytest.warns(DeprecationWarning) as record:
        assert empty.valid is False
    assert len(record) == 1 and "NOTHING WAS WALKED" in str(record[0].message)
    assert str(record[0].message).startswith(
        "ChainVerificationResult.valid is deprecated and will be removed in 4.48.0;")
    verified = filled(3).verify_chain()
    with pytest.warns(DeprecationWarning) as record:
        assert verified.valid is True
    assert "NOTHING WAS WALKED" not in str(record[0].message)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            verified.valid
        assert verified.status == "verified" and verified.is_verified


def test_classes_without_constructor_and_docs():
    with pytest.raises(TypeError):
        ChainVerificationResult()
    assert AuditLog.__doc__.startswith("An append-only, hash-chained audit log.")
    assert ChainVerificationResult.__doc__.startswith("Verdict of a hash-chain walk over an AuditLog.")
    assert AuditLog.verify_range.__doc__.startswith(
        "Verifies a contiguous sub-range of the hash chain (inclusive on both ends).")
    import inspect
    assert str(inspect.signature(AuditLog.append)) == (
        "(self, event_type, actor, action, resource, outcome, metadata=None)")


def test_reentrant_use_is_refused():
    log = filled(2)

    class Sneaky:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i == 0:
                log.len()  # reads the log while apply_retention holds it
            raise IndexError

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        log.apply_retention(Sneaky())
    assert len(log) == 2

    class Appender(dict):
        pass

    md = Appender(k="v")
    assert log.append(STARTED, "a", "b", "c", "d", md).metadata == {"k": "v"}


def test_registered_names_in_order():
    from rudivir import _rudivir
    names = [n for n in _rudivir.__all__ if n in {
        "AuditEventType", "AuditEntry", "AuditLog", "ChainVerificationResult", "AuditRetentionAction",
        "AuditRetentionPolicy", "LegalHold", "AuditComplianceReport"}]
    assert names == ["AuditEventType", "AuditEntry", "AuditLog", "ChainVerificationResult",
                     "AuditRetentionAction", "AuditRetentionPolicy", "LegalHold", "AuditComplianceReport"]

"""The governed loop's settings and verdict policy from Python: the TAOD configuration, the
strict enforcer and its decision log, and the hold queue's read-only window (filled
through the test hooks)."""

import importlib
import re

import pytest

from rudivir._rudivir import (QorvConfidentialityLevel as Level, QorvGovernedTaodConfig, QorvHeldBehavior,
                              QorvHoldQueue, QorvStrictEnforcer, QorvValidationError, QorvVerdict)

hooks = importlib.import_module("_rudivir_testhooks")


def test_governed_taod_config():
    default = QorvGovernedTaodConfig()
    assert (default.block_on_held, default.reasoning_required, default.max_verification_log) == (True, False, 10000)
    assert repr(default) == "QorvGovernedTaodConfig(block_on_held=true, reasoning_required=false)"
    other = QorvGovernedTaodConfig(False, reasoning_required=True, max_verification_log=0)
    assert repr(other) == "QorvGovernedTaodConfig(block_on_held=false, reasoning_required=true)"
    assert other.max_verification_log == 0
    assert QorvGovernedTaodConfig(max_verification_log=2 ** 64 - 1).max_verification_log == 2 ** 64 - 1
    for kwargs, error, name in (({"block_on_held": "yes"}, TypeError, "block_on_held"),
                                ({"reasoning_required": 1}, TypeError, "reasoning_required"),
                                ({"max_verification_log": -1}, OverflowError, "max_verification_log"),
                                ({"max_verification_log": 2 ** 64}, OverflowError, "max_verification_log")):
        with pytest.raises(error) as info:
            QorvGovernedTaodConfig(**kwargs)
        assert info.value.__notes__ == [f"while processing '{name}'"]
    assert QorvGovernedTaodConfig.__text_signature__ == (
        "(block_on_held=True, reasoning_required=False, max_verification_log=10000)")
    with pytest.raises(AttributeError):
        default.block_on_held = False


FLAGGED = {"input": "flagged", "verdict": "blocked", "allowed": False, "held_behavior": None}
HELD = {"input": "held", "verdict": "held", "allowed": False, "held_behavior": "queue"}
APPROVED = {"input": "auto_approved", "verdict": "auto_approved", "allowed": True, "held_behavior": None}
BLOCKED = {"input": "blocked", "verdict": "blocked", "allowed": False, "held_behavior": None}


def test_strict_mapping_is_pure():
    e = QorvStrictEnforcer()
    table = [(QorvVerdict.AutoApproved, "allowed", QorvVerdict.AutoApproved, True),
             (QorvVerdict.Flagged, "blocked", QorvVerdict.Blocked, False),
             (QorvVerdict.Held, "held", QorvVerdict.Held, False),
             (QorvVerdict.Blocked, "blocked", QorvVerdict.Blocked, False)]
    for verdict, zone, applied, permits in table:
        assert e.classify(verdict) == zone
        assert e.apply(verdict) == applied
        assert e.permits(verdict) is permits
    assert e.records() == [] and e.review_queue() == []
    assert e.on_held == QorvHeldBehavior.Queue and repr(e) == "QorvStrictEnforcer(on_held=queue)"
    assert repr(QorvStrictEnforcer(QorvHeldBehavior.Notify)) == "QorvStrictEnforcer(on_held=notify)"
    assert QorvStrictEnforcer(on_held=None).on_held == QorvHeldBehavior.Queue


def test_enforce_records_in_order():
    e = QorvStrictEnforcer()
    assert e.enforce(QorvVerdict.AutoApproved) == APPROVED
    flagged = e.enforce(QorvVerdict.Flagged)
    assert flagged == FLAGGED and list(flagged) == ["input", "verdict", "allowed", "held_behavior"]
    assert e.enforce(QorvVerdict.Held) == HELD
    assert e.records() == [APPROVED, FLAGGED, HELD]
    assert e.review_queue() == [FLAGGED, HELD]
    resumable = QorvStrictEnforcer(QorvHeldBehavior.Resumable)
    assert resumable.enforce(QorvVerdict.Held)["held_behavior"] == "resumable"

    c = QorvStrictEnforcer()
    assert c.enforce_classification(Level.secret(), Level.secret()) == APPROVED
    assert c.enforce_classification(Level.top_secret(), clearance=Level.secret()) == BLOCKED
    assert c.enforce_classification(Level.public(), Level.top_secret()) == APPROVED
    assert c.review_queue() == [BLOCKED]


def test_enforcer_argument_and_log_failures():
    e = QorvStrictEnforcer()
    e.enforce(QorvVerdict.Flagged)
    for call, name in ((lambda: e.enforce("flagged"), "verdict"), (lambda: e.classify(1), "verdict"),
                       (lambda: e.enforce_classification(1, "x"), "action_level"),
                       (lambda: e.enforce_classification(Level.public(), None), "clearance"),
                       (lambda: QorvStrictEnforcer("queue"), "on_held")):
        with pytest.raises(TypeError) as info:
            call()
        assert info.value.__notes__ == [f"while processing '{name}'"]
    assert e.records() == [FLAGGED]

    hooks.qorv_poison_enforcer_log(e)
    for call in (lambda: e.enforce(QorvVerdict.AutoApproved), lambda: e.records(), lambda: e.review_queue(),
                 lambda: e.enforce_classification(Level.public(), Level.public())):
        with pytest.raises(QorvValidationError) as info:
            call()
        assert str(info.value) == "enforcer record lock poisoned"
    # The pure members do not read the log.
    assert e.classify(QorvVerdict.Flagged) == "blocked"


UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


def test_hold_queue_window():
    q = QorvHoldQueue()
    assert q.pending_count() == 0 and q.pending_holds() == [] and repr(q) == "QorvHoldQueue(pending=0)"
    other = QorvHoldQueue()
    ids = {hooks.qorv_hold_queue_add(q, "agent-1", "needs a human"), hooks.qorv_hold_queue_add(q, "agent-2", "b")}
    holds = q.pending_holds()
    assert q.pending_count() == len(holds) == 2 and repr(q) == "QorvHoldQueue(pending=2)"
    assert {h["hold_id"] for h in holds} == ids
    first = next(h for h in holds if h["agent_id"] == "agent-1")
    assert list(first) == ["hold_id", "agent_id", "reason", "created_at"]
    assert UUID.fullmatch(first["hold_id"])
    assert first["reason"] == "needs a human" and first["created_at"] == "2026-01-01T00:00:00.250+00:00"
    assert other.pending_count() == 0
    with pytest.raises(TypeError):
        q.pending_count(1)

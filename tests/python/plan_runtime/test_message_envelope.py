"""MessageEnvelope, Priority and EscalationSeverity."""

import datetime
import json
import math
import time
import uuid

import pytest

from rudivir._rudivir import EscalationSeverity, MessageEnvelope, Priority, ResourceSnapshot

A = str(uuid.uuid4())
B = str(uuid.uuid4())

TTL_MESSAGE = "secs must be a finite, non-negative duration value representable as a Duration (got {})"


def all_kinds():
    return [
        MessageEnvelope.delegation(A, B, "task"),
        MessageEnvelope.status(A, B, "working", 0.5, ResourceSnapshot(1.0, 2, 3.0, 4)),
        MessageEnvelope.clarification(A, B, "which?", options=("x", "y")),
        MessageEnvelope.completion(A, B, {"b": [1, 2.5], "a": None}, True, error_detail="none"),
        MessageEnvelope.escalation(A, B, EscalationSeverity.budget_alert(), "over", "stop"),
        MessageEnvelope.termination_notice(A, B, "done"),
    ]


def test_kinds_priority_and_json_shape():
    kinds = all_kinds()
    assert [m.payload_type for m in kinds] == [
        "Delegation", "Status", "Clarification", "Completion", "Escalation", "System"]
    assert all(m.priority == Priority.normal() for m in kinds)
    assert MessageEnvelope.delegation(A, B, "t", Priority.high()).priority == Priority.high()
    term = json.loads(kinds[-1].to_json())
    assert list(term) == ["message_id", "from", "to", "payload", "sent_at"]
    assert term["payload"] == {"System": {"TerminationNotice": {"reason": "done"}}}
    datetime.datetime.fromisoformat(term["sent_at"].replace("Z", "+00:00"))
    assert uuid.UUID(term["message_id"]).version == 4
    delegation = json.loads(kinds[0].to_json())["payload"]["Delegation"]
    assert list(delegation) == ["task_description", "context_snapshot", "envelope", "priority"]
    assert delegation["priority"] == "Normal"
    completion = json.loads(kinds[3].to_json())["payload"]["Completion"]
    assert completion["result"] == {"a": None, "b": [1, 2.5]}
    assert kinds[3].to_json().index('"a":null') < kinds[3].to_json().index('"b":')
    status = json.loads(kinds[1].to_json())["payload"]["Status"]
    assert status["resource_usage"] == {"financial_spent": 1.0, "actions_executed": 2, "elapsed_seconds": 3.0,
                                        "messages_sent": 4}
    assert json.loads(kinds[4].to_json())["payload"]["Escalation"]["severity"] == "BudgetAlert"
    for m in kinds:
        back = MessageEnvelope.from_json(m.to_json())
        assert back.to_json() == m.to_json()
        assert repr(back) == f"MessageEnvelope(id={m.message_id}, type={m.payload_type}, from={A}, to={B})"


def test_correlation_and_ttl():
    m = MessageEnvelope.status(A, B, "p")
    assert not m.is_expired() and m.correlation_id is None
    c = uuid.uuid4()
    assert m.with_correlation_id("urn:uuid:" + str(c)) is None
    assert m.correlation_id == str(c)
    assert m.with_ttl_secs(3600) is None
    doc = json.loads(m.to_json())
    assert doc["ttl"] == {"secs": 3600, "nanos": 0} and doc["correlation_id"] == str(c)
    back = MessageEnvelope.from_json(m.to_json())
    assert (back.message_id, back.correlation_id, back.to_json()) == (m.message_id, str(c), m.to_json())
    for bad, shown in ((math.nan, "NaN"), (-1, "-1"), (2.0**64, "18446744073709552000")):
        with pytest.raises(ValueError) as info:
            m.with_ttl_secs(bad)
        assert str(info.value) == TTL_MESSAGE.format(shown)
    assert json.loads(m.to_json())["ttl"] == {"secs": 3600, "nanos": 0}
    m.with_ttl_secs(-0.0)
    time.sleep(0.002)
    assert m.is_expired()
    m.with_ttl_secs(2.0**64 - 2**12)  # past any date: never expires, no overflow
    assert not m.is_expired()
    with pytest.raises(ValueError, match=r"^invalid UUID: "):
        m.with_correlation_id("x")


def test_status_refusals_and_null_progress():
    with pytest.raises(ValueError, match=r"^progress_pct must be finite$"):
        MessageEnvelope.status(A, B, "p", math.nan)
    assert "progress_pct" not in MessageEnvelope.status(A, B, "p").to_json()
    doc = json.loads(MessageEnvelope.status(A, B, "p", 0.5).to_json())
    doc["payload"]["Status"]["progress_pct"] = None
    assert "progress_pct" not in MessageEnvelope.from_json(json.dumps(doc)).to_json()
    doc["payload"]["Status"]["resource_usage"]["financial_spent"] = None
    with pytest.raises(ValueError):
        MessageEnvelope.from_json(json.dumps(doc))


def test_ids_and_arguments():
    m = MessageEnvelope.delegation("{" + A.upper() + "}", uuid.UUID(B).hex, "t")
    assert (m.from_id, m.to_id) == (A, B)
    with pytest.raises(ValueError, match=r"^invalid UUID: "):
        MessageEnvelope.delegation("", B, "t")
    with pytest.raises(TypeError) as info:
        MessageEnvelope.clarification(A, B, "q", blocking=None)
    assert "while processing 'blocking'" in info.value.__notes__
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        MessageEnvelope.clarification(A, B, "q", options="ab")
    with pytest.raises(TypeError):
        MessageEnvelope.completion(A, B, 1, 1)
    with pytest.raises(TypeError):
        MessageEnvelope.delegation(A, B, "t", priority="High")
    with pytest.raises(TypeError):
        MessageEnvelope()
    with pytest.raises(TypeError):
        MessageEnvelope.escalation(A, B, Priority.high(), "p")


def test_from_json_forms():
    m = MessageEnvelope.termination_notice(A, B, "r")
    doc = json.loads(m.to_json())
    doc["extra"] = 1
    assert MessageEnvelope.from_json(json.dumps(doc)).message_id == m.message_id
    del doc["sent_at"]
    with pytest.raises(ValueError, match=r"^missing field `sent_at` at line 1 column"):
        MessageEnvelope.from_json(json.dumps(doc))
    heartbeat = json.loads(m.to_json())
    heartbeat["payload"] = {"System": "HeartbeatRequest"}
    assert MessageEnvelope.from_json(json.dumps(heartbeat)).payload_type == "System"
    heartbeat["payload"] = {"system": "HeartbeatRequest"}
    with pytest.raises(ValueError, match="unknown variant"):
        MessageEnvelope.from_json(json.dumps(heartbeat))


def test_priority_and_severity():
    assert Priority.high() == Priority.high() and Priority.high() != Priority.low()
    assert (Priority.high() == 2) is False
    assert [p.value for p in (Priority.low(), Priority.normal(), Priority.high(), Priority.critical())] == [0, 1, 2, 3]
    assert (str(Priority.normal()), repr(Priority.normal())) == ("Normal", "Priority.Normal")
    with pytest.raises(TypeError):
        Priority.low() < Priority.high()
    with pytest.raises(TypeError):
        hash(Priority.low())
    assert str(EscalationSeverity.budget_alert()) == "BudgetAlert"
    assert repr(EscalationSeverity.blocked()) == "EscalationSeverity.Blocked"
    assert EscalationSeverity.warning() == EscalationSeverity.warning()
    assert EscalationSeverity.critical() != Priority.critical()
    with pytest.raises(TypeError):
        hash(EscalationSeverity.critical())
    for cls in (Priority, EscalationSeverity):
        with pytest.raises(TypeError):
            cls()

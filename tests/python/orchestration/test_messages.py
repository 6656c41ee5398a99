"""Protocol messages, escalation enumerations, transport payloads and envelopes, and the
message outbox."""

import json
import re
import uuid

import pytest

from rudivir import _rudivir as r

hooks = pytest.importorskip("_rudivir_testhooks")


# ---- enumerations ----------------------------------------------------------------------

def test_priorities_severities_actions():
    assert r.OrchDelegationPriority("HIGH").name == "high"
    assert str(r.OrchDelegationPriority()) == "normal"
    assert repr(r.OrchDelegationPriority("high")) == "OrchDelegationPriority('high')"
    with pytest.raises(ValueError, match="^unknown delegation priority: 'urgent'$"):
        r.OrchDelegationPriority("urgent")
    s = r.OrchEscalationSeverity("CRITICAL")
    assert (s.name, repr(s), str(s)) == ("critical", "OrchEscalationSeverity('critical')", "OrchEscalationSeverity('critical')")
    with pytest.raises(ValueError, match="^unknown escalation severity: ' low'$"):
        r.OrchEscalationSeverity(" low")
    a = r.OrchEscalationAction("Escalate_Further")
    assert (a.name, str(a), repr(a)) == ("escalate_further", "ESCALATE_FURTHER", "OrchEscalationAction('escalate_further')")
    with pytest.raises(ValueError, match="^unknown escalation action: 'oops'$"):
        r.OrchEscalationAction("oops")
    with pytest.raises(TypeError):
        r.OrchEscalationSeverity(2)


# ---- messages --------------------------------------------------------------------------

def test_delegation_message():
    m = r.OrchDelegationMessage("Summarise the Q3 figures", ["q3"], "Critical")
    assert json.loads(m.to_json()) == {"task_description": "Summarise the Q3 figures", "context_keys": ["q3"],
                                        "priority": "critical", "deadline": None}
    assert list(json.loads(m.to_json())) == ["task_description", "context_keys", "priority", "deadline"]
    assert repr(r.OrchDelegationMessage("Summarise the Q3 figures", [])) == \
        "OrchDelegationMessage('Summarise the Q3 figures', priority=normal)"
    assert m.priority is not m.priority and m.priority.name == "critical"
    with pytest.raises(TypeError):
        r.OrchDelegationMessage("t", [], r.OrchDelegationPriority("high"))
    text = '{"task_description":"t","context_keys":[],"priority":"High","deadline":null}'
    with pytest.raises(ValueError, match="^JSON error: unknown variant `High`, expected one of `low`, `normal`, `high`, "
                                         "`critical` at line 1 column [0-9]+$"):
        r.OrchDelegationMessage.from_json(text)
    back = r.OrchDelegationMessage.from_json(text.replace("High", "high"))
    assert (back.priority.name, back.deadline) == ("high", None)
    with pytest.raises(ValueError, match="^JSON error: invalid length 2, expected struct DelegationMessage with 4 elements"):
        r.OrchDelegationMessage.from_json('["t", []]')


def test_escalation_message():
    m = r.OrchEscalationMessage("HIGH", "p", ["tried"], "Escalate_Further")
    assert repr(m) == "OrchEscalationMessage(severity=High, action=EscalateFurther)"
    doc = json.loads(m.to_json())
    assert (doc["severity"], doc["recommended_action"], doc["detail"]) == ("high", "ESCALATE_FURTHER", None)
    assert m.severity.name == "high" and m.recommended_action.name == "escalate_further"
    with pytest.raises(ValueError, match="^unknown escalation severity: 'severe'$"):
        r.OrchEscalationMessage("severe", "p", [], "oops")
    with pytest.raises(ValueError, match="^JSON error: unknown variant `retry`"):
        r.OrchEscalationMessage.from_json(m.to_json().replace("ESCALATE_FURTHER", "retry"))
    assert r.OrchEscalationMessage.from_json(m.to_json()).to_json() == m.to_json()


def test_clarification_message():
    m = r.OrchClarificationMessage.from_json('{"content":"q","blocking":true,"is_response":false,"x":[1]}')
    assert (m.content, m.options, m.blocking, m.is_response) == ("q", None, True, False)
    assert repr(m) == "OrchClarificationMessage(blocking=true, response=false)"
    with pytest.raises(ValueError, match=r"^JSON error: missing field `blocking` at line 1 column \d+$"):
        r.OrchClarificationMessage.from_json('{"content":"q","is_response":false}')
    with pytest.raises(ValueError, match="^JSON error: duplicate field `content`"):
        r.OrchClarificationMessage.from_json('{"content":"q","content":"q","blocking":true,"is_response":false}')
    arr = r.OrchClarificationMessage.from_json('["q", null, false, true]')
    assert (arr.content, arr.options, arr.blocking, arr.is_response) == ("q", None, False, True)
    full = r.OrchClarificationMessage("", options=[])
    assert full.to_json() == '{"content":"","options":[],"blocking":false,"is_response":false}'
    with pytest.raises(ValueError, match="^JSON error: trailing characters"):
        r.OrchClarificationMessage.from_json(full.to_json() + " x")


def test_delegation_result():
    d = r.OrchDelegationResult(False, "null", None, "went wrong")
    assert (d.success, d.result_json, d.error, repr(d)) == (False, "null", "went wrong", "OrchDelegationResult(success=false)")
    assert r.OrchDelegationResult(True, ' {"b": 1, "a": [1.50]} ').result_json == '{"a":[1.5],"b":1}'
    with pytest.raises(ValueError, match="^invalid result JSON: "):
        r.OrchDelegationResult(True, "nope")
    with pytest.raises(ValueError, match="^invalid context_updates JSON: "):
        r.OrchDelegationResult(True, "1", "[1]")
    r.OrchDelegationResult(True, "1", '{"k": [1, {"x": null}]}')


# ---- payloads and envelopes ------------------------------------------------------------

def test_payload_factories_and_reprs():
    p = r.OrchTransportPayload
    assert repr(p.clarification("What schema?", False, False)) == \
        'OrchTransportPayload(Clarification { question: "What schema?", blocking: false, is_response: false })'
    assert repr(p.status(50, "parse")) == 'OrchTransportPayload(Status { progress_pct: Some(50.0), phase: "parse" })'
    assert repr(p.status(None, "x")) == 'OrchTransportPayload(Status { progress_pct: None, phase: "x" })'
    assert repr(p.escalation("whatever", "p", ["a"], None)) == \
        'OrchTransportPayload(Escalation { severity: "whatever", problem: "p", mitigations: ["a"], suggested_action: None })'
    assert repr(p.delegation("t", '[1, "s", {"k": true}]', "any")) == \
        'OrchTransportPayload(Delegation { task: "t", context: Array [Number(1), String("s"), Object {"k": Bool(true)}], ' \
        'priority: "any" })'
    assert repr(p.completion("true", True)) == "OrchTransportPayload(Completion { result: Bool(true), success: true })"
    with pytest.raises(ValueError, match="^invalid JSON context: "):
        p.delegation("t", "{", "normal")
    with pytest.raises(ValueError, match="^invalid JSON result: "):
        p.completion("", True)
    with pytest.raises(TypeError):
        p.escalation("s", "p", [])  # no defaults
    with pytest.raises(TypeError):
        p.status(phase="x")
    with pytest.raises(TypeError):
        p.escalation("s", "p", "a", None)
    with pytest.raises(TypeError):
        r.OrchTransportPayload()


def test_envelope_properties_and_json():
    a, b = uuid.uuid4(), uuid.uuid4()
    e = hooks.orch_make("envelope", sender=str(a), receiver=str(b), payload=r.OrchTransportPayload.status(None, "x"),
                        sent_at="2025-03-01T10:15:30Z")
    assert (e.sender, e.receiver, e.correlation_id) == (str(a), str(b), None)
    assert e.sent_at == "2025-03-01T10:15:30+00:00"
    assert repr(e) == f"OrchTransportEnvelope(sender={a}, receiver={b})"
    doc = e.to_json()
    assert '"correlation_id":null' in doc and doc.endswith('"sent_at":"2025-03-01T10:15:30Z"}')
    assert json.loads(doc)["payload"] == {"Status": {"progress_pct": None, "phase": "x"}}
    assert list(json.loads(doc)) == ["message_id", "from", "to", "correlation_id", "payload", "sent_at"]
    c = uuid.uuid4()
    e2 = hooks.orch_make("envelope", sender=str(a), receiver=str(b), correlation_id=str(c),
                         payload=r.OrchTransportPayload.status(12.5, "x"), sent_at="2025-03-01T10:15:30.120Z")
    assert e2.correlation_id == str(c) and e2.sent_at.endswith(".120+00:00")
    assert json.loads(e2.to_json())["payload"]["Status"]["progress_pct"] == 12.5
    with pytest.raises(TypeError):
        r.OrchTransportEnvelope()


# ---- the outbox ------------------------------------------------------------------------

def send(outbox, receiver, phase):
    hooks.orch_make("envelope", sender=str(uuid.uuid4()), receiver=receiver,
                    payload=r.OrchTransportPayload.status(None, phase), transport=outbox)


def phases(envelopes):
    return [json.loads(e.to_json())["payload"]["Status"]["phase"] for e in envelopes]


def test_pending_for_takes_one_receivers_envelopes():
    outbox = r.OrchMessageTransport()
    a, b = str(uuid.uuid4()), str(uuid.uuid4())
    assert outbox.drain_all() == [] and outbox.pending_for(a) == []
    send(outbox, a, "1")
    send(outbox, b, "2")
    send(outbox, a, "3")
    got = outbox.pending_for(a)
    assert phases(got) == ["1", "3"] and all(e.receiver == a for e in got)
    assert outbox.pending_for(a) == []
    assert phases(outbox.drain_all()) == ["2"]
    assert repr(outbox) == "OrchMessageTransport()"


@pytest.mark.parametrize("form", [str.upper, lambda u: "{" + u + "}", lambda u: "urn:uuid:" + u,
                                  lambda u: u.replace("-", "")])
def test_pending_for_reads_every_uuid_form(form):
    outbox = r.OrchMessageTransport()
    a = str(uuid.uuid4())
    send(outbox, a, "x")
    assert phases(outbox.pending_for(form(a))) == ["x"]


@pytest.mark.parametrize("text, why", [
    ("not-a-uuid", "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
                   "found `n` at 1"),
    ("0123", "invalid length: expected length 32 for simple format, found 4"),
    ("01234567-89ab-cdef-0123", "invalid group count: expected 5, found 4"),
    ("0123456-789ab-cdef-0123-456789abcdef", "invalid group length in group 0: expected 8, found 7"),
])
def test_pending_for_refuses_other_texts(text, why):
    outbox = r.OrchMessageTransport()
    a = str(uuid.uuid4())
    send(outbox, a, "kept")
    with pytest.raises(ValueError, match="^invalid UUID: " + re.escape(why) + "$"):
        outbox.pending_for(text)
    with pytest.raises(TypeError):
        outbox.pending_for(uuid.UUID(a))
    assert phases(outbox.drain_all()) == ["kept"]


def test_two_outboxes_are_separate():
    one, two = r.OrchMessageTransport(), r.OrchMessageTransport()
    a = str(uuid.uuid4())
    send(one, a, "x")
    assert two.drain_all() == [] and phases(one.drain_all()) == ["x"]

"""PlanEvent."""

import json

import pytest

from rudivir._rudivir import PlanEvent

CRITICAL = {"NodeHeld", "NodeBudgetUndetermined", "NodeBlocked", "PlanFailed"}
EVENTS = [
    '{"NodeReady":{"node_id":"a"}}',
    '{"NodeStarted":{"node_id":"a","instance_id":"6f1c2f2e-8f0e-4a3b-9c7d-2a1b3c4d5e6f"}}',
    '{"NodeCompleted":{"node_id":"a","output":{"x":[1,2.5,null]}}}',
    '{"NodeFailed":{"node_id":"node-b","error":"timeout","retryable":true}}',
    '{"NodeRetrying":{"node_id":"a","attempt":1,"max_attempts":18446744073709551615}}',
    '{"NodeHeld":{"node_id":"node-a","reason":"budget","zone":"Held"}}',
    '{"NodeBudgetUndetermined":{"node_id":"node-c"}}',
    '{"NodeBlocked":{"node_id":"n","dimension":"financial","detail":"over"}}',
    '{"NodeSkipped":{"node_id":"a","reason":"r"}}',
    '{"NodeFlagged":{"node_id":"a","reason":"r"}}',
    '{"PlanCompleted":{"results":{"a":1}}}',
    '{"PlanFailed":{"failed_nodes":["a","b"],"reason":"r"}}',
    '"PlanSuspended"',
    '"PlanResumed"',
    '"PlanCancelled"',
    '{"EnvelopeWarning":{"node_id":"n","dimension":"financial","usage_pct":0.85,"zone":"Flagged"}}',
    '{"ModificationApplied":{"modification_type":"add_node","timestamp":"2025-01-01T00:00:00.250Z"}}',
]


@pytest.mark.parametrize("text", EVENTS)
def test_round_trip(text):
    e = PlanEvent.from_json(text)
    kind = json.loads(text) if text.startswith('"') else next(iter(json.loads(text)))
    assert e.kind == kind
    assert e.is_governance_critical is (kind in CRITICAL)
    assert e.to_json() == text
    assert repr(e) == str(e) == f"PlanEvent(kind={kind}, governance_critical={str(kind in CRITICAL).lower()})"
    data = e.to_dict()
    if text.startswith('"'):
        assert data == kind
    else:
        assert list(data) == [kind]
        assert list(data[kind]) == sorted(data[kind])


def test_dicts_and_refusals():
    blocked = PlanEvent.from_json(EVENTS[7])
    assert blocked.to_dict() == {"NodeBlocked": {"detail": "over", "dimension": "financial", "node_id": "n"}}
    assert PlanEvent.from_json(EVENTS[4]).to_dict()["NodeRetrying"]["attempt"] == 1
    assert PlanEvent.from_json(' "PlanCancelled"\n').kind == "PlanCancelled"
    for bad in ('"NodeReady"', '{"PlanResumed":{}}', '{"NodeHeld":{"node_id":"a","reason":"r"}}',
                '{"NodeHeld":{"node_id":"a","reason":"r","zone":"held"}}', '"Other"', '"PlanResumed" x'):
        with pytest.raises(ValueError, match=r" at line \d+ column \d+$"):
            PlanEvent.from_json(bad)
    with pytest.raises(TypeError) as info:
        PlanEvent.from_json(b'"PlanResumed"')
    assert "while processing 's'" in info.value.__notes__
    with pytest.raises(TypeError):
        PlanEvent()

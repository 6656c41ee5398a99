"""Plan, PlanNode, PlanEdge, PlanNodeOutput, PlanState, SuspensionReason, SuspensionRecord."""

import datetime
import json
import math
import uuid

import pytest

from rudivir._rudivir import (
    AgentSpec,
    ConstraintEnvelope,
    Plan,
    PlanEdge,
    PlanGradient,
    PlanNode,
    PlanNodeOutput,
    PlanState,
    SuspensionReason,
    SuspensionRecord,
)

SPEC = AgentSpec("worker", "Worker")


def plan_of(*ids, edges=()):
    p = Plan("p")
    for node_id in ids:
        p.add_node(PlanNode(node_id, SPEC))
    for edge in edges:
        p.add_edge(edge)
    return p


def test_new_plan():
    p = Plan("p")
    assert (p.name, p.node_count, p.edge_count, p.is_empty, p.state.label, p.suspension) == (
        "p", 0, 0, True, "Draft", None)
    assert str(uuid.UUID(p.plan_id)) == p.plan_id and uuid.UUID(p.plan_id).version == 4
    assert Plan("p").plan_id != p.plan_id
    p.add_edge(PlanEdge.data("a", "b"))
    assert p.is_empty and p.edge_count == 1
    assert Plan.validate(p) == ["[INV-PLAN-05] plan must have at least one node"]
    assert repr(p) == "Plan(name=p, nodes=0, edges=1, state=Draft)"
    gradient = PlanGradient(retry_budget=5)
    gradient.set_dimension_threshold("financial", 0.1, 0.2)
    env = ConstraintEnvelope()
    env.set_max_cost_per_session(3.0)
    doc = json.loads(Plan("q", envelope=env, gradient=gradient).to_json())
    assert doc["gradient"]["retry_budget"] == 5 and "financial" in doc["gradient"]["dimension_thresholds"]
    assert doc["envelope"]["financial"]["max_cost_per_session"] == 3.0
    assert json.loads(Plan("q", envelope=None, gradient=None).to_json())["gradient"] == json.loads(
        PlanGradient().to_json())
    created = datetime.datetime.fromisoformat(doc["created_at"].replace("Z", "+00:00"))
    assert created.tzinfo is not None and doc["created_at"] == doc["modified_at"]


def test_nodes_are_copied_and_listed_in_code_point_order():
    p = Plan("p")
    node = PlanNode("b", SPEC)
    p.add_node(node)
    node.add_input("x", PlanNodeOutput("a", "out"))  # after insertion: the plan keeps its copy
    with pytest.raises(ValueError, match=r"^duplicate node ID: b$"):
        p.add_node(PlanNode("b", SPEC))
    assert p.node_count == 1
    p.add_node(PlanNode("a", SPEC))
    p.add_node(PlanNode("B", SPEC))
    assert p.node_ids() == ["B", "a", "b"]
    stored = json.loads(p.to_json())["nodes"]["b"]
    assert stored["input_mapping"] == {}
    got = p.get_node("b")
    got.add_input("y", PlanNodeOutput("a", "out"))
    assert json.loads(p.to_json())["nodes"]["b"]["input_mapping"] == {}
    assert p.get_node("missing") is None
    assert (got.node_id, got.spec_id, got.optional, got.state, got.is_terminal, got.instance_id, got.retry_count) == (
        "b", "worker", False, "Pending", False, None, 0)
    assert repr(PlanNode("n", SPEC, optional=True)) == "PlanNode(id=n, state=Pending, optional=true)"
    with pytest.raises(TypeError) as info:
        PlanNode("n", SPEC, optional=None)
    assert "while processing 'optional'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        p.add_node(42)
    assert str(info.value) == "'int' object is not an instance of 'PlanNode'"
    assert "while processing 'node'" in info.value.__notes__


@pytest.mark.parametrize(
    "ids, edges, inputs, findings",
    [
        (["a"], [PlanEdge.data("a", "ghost")], {},
         ["[INV-PLAN-02] edge references non-existent target node: ghost",
          "[INV-PLAN-04] no leaf node found: every node has outgoing Data/Completion edges"]),
        (["a"], [PlanEdge.co_start("a", "a")], {}, ["[INV-PLAN-01] self-edge detected: a -> a",
                                                    "[INV-PLAN-01] cycle detected in plan DAG"]),
        (["a", "b"], [PlanEdge.data("a", "b"), PlanEdge.completion("b", "a")], {},
         ["[INV-PLAN-01] cycle detected in plan DAG",
          "[INV-PLAN-03] no root node found: every node has incoming Data/Completion edges",
          "[INV-PLAN-04] no leaf node found: every node has outgoing Data/Completion edges"]),
        (["a", "b"], [PlanEdge.co_start("a", "b")], {"b": ("k", "a")},
         ["[INV-PLAN-02] node b input_mapping 'k' from 'a' has no Data/CompletionDependency edge"]),
        (["a", "b"], [PlanEdge.data("a", "b")], {"b": ("k", "a")}, []),
    ],
)
def test_validate(ids, edges, inputs, findings):
    p = Plan("p")
    for node_id in ids:
        node = PlanNode(node_id, SPEC)
        if node_id in inputs:
            key, source = inputs[node_id]
            node.add_input(key, PlanNodeOutput(source, "out"))
        p.add_node(node)
    for edge in edges:
        p.add_edge(edge)
    assert Plan.validate(p) == findings
    assert p.state.label == "Draft"


def test_edges_and_outputs():
    e = PlanEdge.completion("a", "b")
    assert (e.from_node, e.to_node, e.edge_type) == ("a", "b", "CompletionDependency")
    assert repr(e) == "PlanEdge(a -> b, type=CompletionDependency)"
    assert PlanEdge.co_start("x", "y").edge_type == "CoStart"
    assert PlanEdge.data("a", "b") != PlanEdge.data("a", "b")  # identity
    with pytest.raises(TypeError):
        PlanEdge("a", "b")
    o = PlanNodeOutput("a", "x")
    assert (o.source_node, o.output_key, repr(o)) == ("a", "x", "PlanNodeOutput(a.x)")
    assert o == PlanNodeOutput("a", "x") and not (o != PlanNodeOutput("a", "x"))
    assert o != PlanNodeOutput("a", "y")
    assert (o == "a.x") is False and (o != "a.x") is True
    with pytest.raises(TypeError):
        hash(o)
    with pytest.raises(TypeError):
        o < PlanNodeOutput("b", "x")


def test_json_round_trip_and_errors():
    p = plan_of("a", "b", edges=[PlanEdge.data("a", "b"), PlanEdge.data("a", "b")])
    text = p.to_json()
    q = Plan.from_json(text)
    assert (q.plan_id, q.name, q.node_ids(), q.edge_count, q.to_json()) == (p.plan_id, "p", ["a", "b"], 2, text)
    doc = json.loads(text)
    del doc["suspension"]
    assert Plan.from_json(json.dumps(doc)).suspension is None
    del doc["edges"]
    with pytest.raises(ValueError, match=r"^missing field `edges` at line \d+ column \d+$"):
        Plan.from_json(json.dumps(doc))
    with pytest.raises(ValueError, match="trailing characters"):
        Plan.from_json(text + " x")


def test_plan_states():
    assert PlanState.draft().to_json() == '"Draft"'
    assert not PlanState.suspended().is_terminal and PlanState.cancelled().is_terminal
    cases = [
        (PlanState.draft(), PlanState.draft(), True),
        (PlanState.executing(), PlanState.executing(), False),
        (PlanState.validated(), PlanState.draft(), True),
        (PlanState.completed({}), PlanState.executing(), False),
        (PlanState.executing(), PlanState.failed(["x"]), True),
        (PlanState.suspended(), PlanState.cancelled(), True),
    ]
    for source, target, allowed in cases:
        assert source.can_transition_to(target) is allowed
    assert PlanState.completed({"a": math.nan}).to_json() == '{"Completed":{"results":{"a":null}}}'
    assert json.loads(PlanState.completed({"a": (1, 2)}).to_json()) == {"Completed": {"results": {"a": "(1, 2)"}}}
    with pytest.raises(TypeError, match=r"^results must be a dict$"):
        PlanState.completed([("a", 1)])
    with pytest.raises(TypeError, match=r"^'int' object is not an instance of 'str'$"):
        PlanState.completed({1: "x"})
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        PlanState.failed("ab")
    assert PlanState.failed(("a", "a")).to_json() == '{"Failed":{"failed_nodes":["a","a"]}}'
    failed = PlanState.failed(["b", "a"])
    again = PlanState.from_json(failed.to_json())
    assert (again.label, again.to_json(), repr(again)) == ("Failed", failed.to_json(), "PlanState(Failed)")
    assert PlanState.draft() != PlanState.draft()
    with pytest.raises(TypeError) as info:
        PlanState.draft().can_transition_to("Draft")
    assert "while processing 'target'" in info.value.__notes__
    with pytest.raises(TypeError):
        PlanState()


def test_suspension_reasons():
    r = SuspensionReason.human_approval_gate("review_node", "high-risk action")
    assert (r.kind, repr(r)) == ("human_approval_gate", "SuspensionReason(kind=human_approval_gate)")
    assert list(r.to_dict()) == ["held_node", "kind", "reason"]
    b = SuspensionReason.budget_exceeded("financial", 0.93, "node_a")
    assert b.to_json() == ('{"kind":"budget_exceeded","dimension":"financial","usage_pct":0.93,'
                           '"triggering_node":"node_a"}')
    assert SuspensionReason.from_json(b.to_json()).to_dict() == b.to_dict()
    assert SuspensionReason.budget_exceeded("f", 1, "n").to_dict()["usage_pct"] == 1.0
    with pytest.raises(ValueError, match=r"^usage_pct must be finite$"):
        SuspensionReason.budget_exceeded("financial", math.nan, "n")
    with pytest.raises(ValueError, match="unknown variant `paused`"):
        SuspensionReason.from_json('{"kind":"paused"}')
    with pytest.raises(ValueError, match=r"^missing field `kind`"):
        SuspensionReason.from_json('{"reason":"x"}')
    with pytest.raises(ValueError):
        SuspensionReason.from_json('{"kind":"budget_exceeded","dimension":"f","usage_pct":null,"triggering_node":"n"}')
    with pytest.raises(TypeError):
        SuspensionReason.explicit_cancellation("stop")
    assert SuspensionReason.circuit_breaker_tripped("cb", "n").to_dict() == {
        "breaker_id": "cb", "kind": "circuit_breaker_tripped", "triggering_node": "n"}


def test_suspension_records():
    reason = SuspensionReason.explicit_cancellation("stop", "resume later")
    p = Plan("p")
    rec = SuspensionRecord.from_plan(reason, p)
    assert (rec.running_nodes, rec.ready_nodes, rec.pending_nodes, rec.resume_context) == ([], [], [], None)
    assert repr(rec) == "SuspensionRecord(reason=explicit_cancellation, running=0, ready=0, pending=0)"
    assert p.suspension is None
    # A plan read from JSON with two running nodes and a completed one.
    doc = json.loads(plan_of("b", "a", "c", "d").to_json())
    doc["nodes"]["b"]["state"] = "Running"
    doc["nodes"]["a"]["state"] = "Running"
    doc["nodes"]["c"]["state"] = {"Completed": {"output": 1}}
    rec = SuspensionRecord.from_plan(reason, Plan.from_json(json.dumps(doc)))
    assert (rec.running_nodes, rec.ready_nodes, rec.pending_nodes) == (["a", "b"], [], ["d"])
    datetime.datetime.fromisoformat(rec.suspended_at)
    assert rec.reason.kind == "explicit_cancellation"
    record_json = json.dumps({
        "reason": {"kind": "human_approval_gate", "held_node": "n", "reason": "r"},
        "suspended_at": "2025-01-01T00:00:00Z",
        "running_nodes": ["z", "y"], "ready_nodes": [], "pending_nodes": [],
        "resume_context": {"b": [1, 2**63], "a": None},
    })
    read = SuspensionRecord.from_json(record_json)
    assert read.suspended_at == "2025-01-01T00:00:00+00:00"
    assert '"suspended_at":"2025-01-01T00:00:00Z"' in read.to_json()
    assert read.running_nodes == ["z", "y"]
    ctx = read.resume_context
    assert list(ctx) == ["a", "b"] and ctx["b"] == [1, float(2**63)]
    doc = json.loads(record_json)
    del doc["resume_context"]
    assert SuspensionRecord.from_json(json.dumps(doc)).resume_context is None
    del doc["pending_nodes"]
    with pytest.raises(ValueError, match=r"^missing field `pending_nodes` at line"):
        SuspensionRecord.from_json(json.dumps(doc))
    with pytest.raises(TypeError) as info:
        SuspensionRecord.from_plan(reason, "plan")
    assert "while processing 'plan'" in info.value.__notes__
    # A plan carrying the record shows it.
    doc = json.loads(Plan("p").to_json())
    doc["suspension"] = json.loads(record_json)
    doc["state"] = "Suspended"
    sp = Plan.from_json(json.dumps(doc))
    assert sp.state.label == "Suspended" and sp.suspension.running_nodes == ["z", "y"]

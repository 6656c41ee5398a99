"""AgentSpec, AgentInstance and AgentState."""

import datetime
import json
import math
import uuid

import pytest

from rudivir._rudivir import AgentInstance, AgentSpec, AgentState, ConstraintEnvelope

LIFETIME_MESSAGE = (
    "max_lifetime_secs must be a finite, non-negative duration value representable as a Duration (got {})")

FACTORIES = [
    AgentState.pending(), AgentState.running(), AgentState.waiting_child_agent(),
    AgentState.waiting_human_approval(), AgentState.waiting_external_resource(),
    AgentState.waiting_resource_availability(), AgentState.completed({"a": 1}), AgentState.failed("boom"),
    AgentState.terminated_cancelled(), AgentState.terminated_timeout(), AgentState.terminated_parent(),
    AgentState.terminated_budget_exhausted("financial"),
]


def test_spec_defaults_and_json():
    s = AgentSpec("reviewer", "Code Reviewer")
    assert (s.description, s.capabilities, s.tool_ids, s.max_children, s.max_depth, s.max_lifetime_secs,
            s.metadata) == ("", [], [], None, None, None, {})
    assert s.envelope.get_max_cost_per_session() is None
    assert s.envelope is not s.envelope
    assert repr(s) == "AgentSpec(id=reviewer, name=Code Reviewer)"
    doc = json.loads(s.to_json())
    assert list(doc) == ["spec_id", "name", "description", "capabilities", "tool_ids", "envelope"]
    back = AgentSpec.from_json(s.to_json())
    assert back.to_json() == s.to_json()
    del doc["description"]
    with pytest.raises(ValueError, match=r"^missing field `description`"):
        AgentSpec.from_json(json.dumps(doc))


def test_spec_fields():
    env = ConstraintEnvelope()
    env.set_max_cost_per_session(2.5)
    s = AgentSpec("s", "n", env, "desc", ("a", "b"), ["t"], max_children=True, max_depth=3, max_lifetime_secs=0.1,
                  metadata={"model": "m", "t": (1, 2), "x": math.nan, "nested": {"b": 1, "a": [True]}})
    env.set_max_cost_per_session(9.0)  # the AgentSpec holds its own copy of the envelope
    assert (s.capabilities, s.tool_ids, s.max_children, s.max_depth, s.max_lifetime_secs) == (
        ["a", "b"], ["t"], 1, 3, 0.1)
    assert s.envelope.get_max_cost_per_session() == 2.5
    assert s.metadata == {"model": "m", "t": "(1, 2)", "x": None, "nested": {"a": [True], "b": 1}}
    again = AgentSpec.from_json(s.to_json())
    assert (again.max_lifetime_secs, again.metadata) == (0.1, s.metadata)
    assert AgentSpec("s", "n", max_lifetime_secs=1e-10).max_lifetime_secs == 0.0
    assert AgentSpec("s", "n", max_lifetime_secs=0).max_lifetime_secs == 0.0


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"max_lifetime_secs": -1}, ValueError, LIFETIME_MESSAGE.format("-1")),
        ({"max_lifetime_secs": math.inf}, ValueError, LIFETIME_MESSAGE.format("inf")),
        ({"max_lifetime_secs": math.nan}, ValueError, LIFETIME_MESSAGE.format("NaN")),
        ({"max_children": -1}, OverflowError, None),
        ({"max_children": 2.0}, TypeError, None),
        ({"capabilities": "abc"}, TypeError, "Can't extract `str` to `Vec`"),
        ({"metadata": {1: "x"}}, TypeError, "'int' object is not an instance of 'str'"),
        ({"metadata": [1]}, TypeError, None),
        ({"envelope": "env"}, TypeError, "'str' object is not an instance of 'ConstraintEnvelope'"),
    ],
)
def test_spec_refusals(kwargs, error, text):
    with pytest.raises(error) as info:
        AgentSpec("s", "n", **kwargs)
    if text is not None:
        assert str(info.value) == text


def test_new_instance():
    a, b = AgentInstance("my-card"), AgentInstance("my-card")
    assert a.instance_id != b.instance_id and uuid.UUID(a.instance_id).version == 4
    assert (a.state.label, a.is_terminal, a.spec_id, a.parent_instance_id, a.effective_max_depth) == (
        "Pending", False, "", None, None)
    assert a.created_at.endswith("+00:00")
    datetime.datetime.fromisoformat(a.created_at)
    doc = json.loads(a.to_json())
    assert doc["parent_instance_id"] is None and doc["envelope"] is None and "effective_max_depth" not in doc
    assert doc["created_at"].endswith("Z")
    assert repr(a) == f"AgentInstance(id={a.instance_id}, card=my-card, state=Pending)"
    env = ConstraintEnvelope()
    env.set_max_cost_per_session(1.0)
    s = AgentInstance.from_spec("spec-1", "card", env)
    assert s.spec_id == "spec-1"
    assert json.loads(s.to_json())["active_envelope"]["financial"]["max_cost_per_session"] == 1.0


def test_transitions():
    a = AgentInstance("c")
    with pytest.raises(RuntimeError, match=r"^invalid state transition from Pending to Completed$"):
        a.transition_to(AgentState.completed(1))
    assert a.state.label == "Pending"
    for state in (AgentState.running(), AgentState.waiting_child_agent(), AgentState.running(),
                  AgentState.completed({"ok": True})):
        assert a.transition_to(state) is None
    assert a.is_terminal
    assert not any(a.state.can_transition_to(s) for s in FACTORIES)
    assert AgentInstance("c").state.can_transition_to(AgentState.terminated_timeout())
    w = AgentState.waiting_child_agent()
    assert not w.can_transition_to(AgentState.waiting_human_approval())
    assert not w.can_transition_to(AgentState.completed(1))
    with pytest.raises(TypeError) as info:
        a.transition_to("Running")
    assert "while processing 'new_state'" in info.value.__notes__


def test_state_equality_and_json():
    assert AgentState.completed({"a": 1, "b": 2}) == AgentState.completed({"b": 2, "a": 1})
    assert AgentState.completed(1) != AgentState.completed(1.0)
    assert AgentState.waiting_child_agent() != AgentState.waiting_human_approval()
    assert AgentState.terminated_budget_exhausted("a") != AgentState.terminated_budget_exhausted("b")
    assert (AgentState.pending() == "Pending") is False
    with pytest.raises(TypeError):
        hash(AgentState.pending())
    assert AgentState.completed(math.nan).to_json() == '{"Completed":{"result":null}}'
    assert AgentState.completed((1, 2)).to_json() == '{"Completed":{"result":"(1, 2)"}}'
    assert AgentState.pending().to_json() == '"Pending"'
    assert repr(AgentState.terminated_parent()) == "AgentState(Terminated)"
    assert repr(AgentState.waiting_external_resource()) == "AgentState(Waiting)"
    for state in FACTORIES:
        assert AgentState.from_json(state.to_json()) == state
    by = str(uuid.uuid4())
    t = AgentState.from_json(json.dumps({"Terminated": {"reason": {"ExplicitTermination": {"by": by}}}}))
    assert (t.label, t.is_terminal) == ("Terminated", True)
    with pytest.raises(ValueError, match="unknown variant"):
        AgentState.from_json('"Sleeping"')
    with pytest.raises(TypeError):
        AgentState()


def test_parent_and_instance_json():
    a = AgentInstance("c")
    parent = uuid.uuid4()
    for form in (str(parent).upper(), "{" + str(parent) + "}", "urn:uuid:" + str(parent), parent.hex):
        a.set_parent(form)
        assert a.parent_instance_id == str(parent)
    with pytest.raises(ValueError, match=r"^invalid UUID: "):
        a.set_parent("not-a-uuid")
    with pytest.raises(ValueError, match=r"^invalid UUID: "):
        a.set_parent("URN:UUID:" + str(parent))
    assert a.parent_instance_id == str(parent)
    a.transition_to(AgentState.terminated_budget_exhausted("financial"))
    doc = json.loads(a.to_json())
    doc["envelope"] = "opaque"
    doc["effective_max_depth"] = 4
    doc["created_at"] = "2025-06-01T12:00:00.123456789+02:00"
    b = AgentInstance.from_json(json.dumps(doc))
    assert (b.instance_id, b.effective_max_depth, b.created_at) == (
        a.instance_id, 4, "2025-06-01T10:00:00.123456789+00:00")
    assert json.loads(b.to_json())["envelope"] == "opaque"
    assert b.state == a.state
    minimal = {k: doc[k] for k in ("instance_id", "agent_card_name", "state", "created_at")}
    m = AgentInstance.from_json(json.dumps(minimal))
    assert (m.spec_id, m.parent_instance_id) == ("", None)
    del minimal["created_at"]
    with pytest.raises(ValueError, match=r"^missing field `created_at`"):
        AgentInstance.from_json(json.dumps(minimal))

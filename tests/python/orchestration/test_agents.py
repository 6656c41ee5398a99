"""Designed agent specifications, capability matching and the spawn decision, the agent
lifecycle manager, and delegation results."""

import math
import re
import uuid

import pytest

from rudivir import _rudivir as r

UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


# ---- designed agents ------------------------------------------------------------------

def test_spec_json_forms():
    s = r.OrchDesignedAgentSpec("a", "b", ["x"])
    text = s.to_json()
    assert text == '{"name":"a","description":"b","capabilities":["x"],"tool_ids":[],"system_prompt":null,"is_novel":false}'
    back = r.OrchDesignedAgentSpec.from_json(text)
    assert (back.name, back.description, back.capabilities, back.tool_ids, back.system_prompt, back.is_novel) == \
        ("a", "b", ["x"], [], None, False)
    assert repr(r.OrchDesignedAgentSpec("a", "", [], is_novel=True)) == "OrchDesignedAgentSpec('a', novel=true)"
    assert r.OrchDesignedAgentSpec("é", "\"q\"\n", [], ["t"], "p", True).to_json() == \
        '{"name":"é","description":"\\"q\\"\\n","capabilities":[],"tool_ids":["t"],"system_prompt":"p","is_novel":true}'
    lean = r.OrchDesignedAgentSpec.from_json('{"extra":1,"tool_ids":[],"capabilities":[],"description":"d","name":"n"}')
    assert (lean.system_prompt, lean.is_novel) == (None, False)
    assert r.OrchDesignedAgentSpec.from_json('["n","d",[],[],null]').name == "n"
    for bad in ('{"name":"a","description":"b","capabilities":[]}', "[]", "",
                '{"name":"a","name":"a","description":"b","capabilities":[],"tool_ids":[]}',
                '["n","d",[],[],null,false,1]'):
        with pytest.raises(ValueError, match="^JSON error: "):
            r.OrchDesignedAgentSpec.from_json(bad)


# ---- capability matching and spawning -------------------------------------------------

def test_exact_match_takes_the_first_entry():
    m = r.OrchCapabilityMatcher([r.OrchAgentCapability("A", "", ["search", "summarise"]),
                                 r.OrchAgentCapability("B", "", ["search"])])
    found = m.find_exact_match("search")
    assert found == {"match_type": "exact", "agent_name": "A", "capabilities": ["search", "summarise"]}
    assert list(found) == ["match_type", "agent_name", "capabilities"]
    assert m.find_exact_match("Search") is None and m.find_exact_match("") is None
    assert r.OrchCapabilityMatcher([]).find_exact_match("search") is None
    assert repr(r.OrchAgentCapability("coder", "", ["a", "b"])) == "OrchAgentCapability('coder', 2 caps)"
    with pytest.raises(TypeError):
        r.OrchCapabilityMatcher("search")
    with pytest.raises(TypeError):
        r.OrchCapabilityMatcher([object()])


@pytest.mark.parametrize("complexity, caps, budget, matched, expected", [
    (0.5, 3, 0.25, False, "inline"),
    (0.51, 0, 0.25, False, "spawn"),
    (0.2, 4, 0.25, False, "spawn"),
    (0.0, 0, 0.1, True, "spawn"),       # equal to min_budget_pct is enough
    (1.0, 9, 0.0999, True, "inline"),   # too little budget beats a match
    (1.0, 9, math.nan, True, "inline"),
    (1.0, 9, math.inf, True, "inline"),
    (0.0, 0, 5.0, False, "inline"),
])
def test_spawn_decision(complexity, caps, budget, matched, expected):
    sub = r.OrchSubtask("t", [f"c{i}" for i in range(caps)], complexity)
    assert r.OrchCapabilityMatcher([]).decide_spawn(sub, budget, matched, r.OrchSpawnPolicyConfig()) == expected


def test_spawn_policy_config():
    c = r.OrchSpawnPolicyConfig()
    assert (c.complexity_threshold, c.tool_count_threshold, c.min_budget_pct) == (0.5, 3, 0.1)
    assert repr(c) == "OrchSpawnPolicyConfig(complexity=0.5, tools=3, budget=0.1)"
    r.OrchSpawnPolicyConfig(0.0, 0, 1.0)
    with pytest.raises(ValueError, match=r"^complexity_threshold out of range: 1\.5 \(must be within \[0\.0, 1\.0\]\)$"):
        r.OrchSpawnPolicyConfig(1.5, 3, -1.0)
    with pytest.raises(ValueError, match=r"^complexity_threshold out of range: NaN "):
        r.OrchSpawnPolicyConfig(math.nan)
    with pytest.raises(ValueError, match=r"^min_budget_pct out of range: 1\.5 \(must be within \[0\.0, 1\.0\]\)$"):
        r.OrchSpawnPolicyConfig(min_budget_pct=1.5)
    with pytest.raises(OverflowError):
        r.OrchSpawnPolicyConfig(tool_count_threshold=-1)


# ---- lifecycle -----------------------------------------------------------------------

def test_spawn_records_and_one_agent_per_node():
    m = r.OrchAgentLifecycleManager()
    assert (m.count_active(), m.count_total(), repr(m)) == (0, 0, "OrchAgentLifecycleManager(active=0, total=0)")
    a = m.spawn_for_node("alpha", "spec-1")
    assert UUID_RE.match(a)
    rec = m.get_record(a)
    assert (rec.agent_id, rec.node_id, rec.spec_id, rec.parent_id, rec.children) == (a, "alpha", "spec-1", None, [])
    assert repr(rec) == f"OrchAgentRecord(agent={a}, node='alpha', spec='spec-1')"
    assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$", rec.spawned_at)
    m.terminate(a, "done")
    with pytest.raises(RuntimeError, match="^governance violation: node 'alpha' already has an assigned agent$"):
        m.spawn_for_node("alpha", "spec-2")
    stranger = uuid.uuid4()
    b = m.spawn_for_node("beta", "s", stranger.hex.upper())
    assert m.get_record(b).parent_id == str(stranger)
    assert m.get_record(str(uuid.uuid4())) is None
    with pytest.raises(ValueError, match="^invalid UUID: "):
        m.spawn_for_node("gamma", "s", "not-a-uuid")
    assert m.count_total() == 2  # the refused spawn recorded nothing


def test_cascade_termination():
    m = r.OrchAgentLifecycleManager()
    root = m.spawn_for_node("r", "s")
    child = m.spawn_for_node("c", "s", root)
    grandchild = m.spawn_for_node("g", "s", "{" + child + "}")
    other = m.spawn_for_node("o", "s", root)
    assert m.get_record(root).children == [child, other]
    before = m.get_record(child)
    assert m.terminate(root, "stop") == [child, other, grandchild]
    assert m.count_active() == 0
    assert before.children == [grandchild]  # a snapshot
    with pytest.raises(RuntimeError, match=f"^invalid state transition: agent {child} is in terminal state Terminated, "
                                           "cannot transition to Running$"):
        m.transition(child, r.OrchLifecycleState("running"))
    leaf = m.spawn_for_node("leaf", "s")
    assert m.terminate(leaf, "x") == []


def test_terminating_a_finished_agent_still_cascades():
    m = r.OrchAgentLifecycleManager()
    root = m.spawn_for_node("r", "s")
    child = m.spawn_for_node("c", "s", root)
    m.transition(root, r.OrchLifecycleState("completed"))
    assert m.terminate(root, "late") == [child]
    assert m.count_active() == 0
    with pytest.raises(RuntimeError, match="cannot transition to Running$"):
        m.transition(root, r.OrchLifecycleState("running"))


def test_transitions_and_states():
    m = r.OrchAgentLifecycleManager()
    a = m.spawn_for_node("n", "s")
    for state in ("running", "pending", "waiting", "waiting"):
        m.transition(a, r.OrchLifecycleState(state))
    m.transition(a, r.OrchLifecycleState("completed"))
    with pytest.raises(RuntimeError, match=f"^invalid state transition: agent {a} is in terminal state Completed, "
                                           "cannot transition to Running$"):
        m.transition(a, r.OrchLifecycleState("running"))
    missing = uuid.uuid4()
    with pytest.raises(RuntimeError, match=f"^agent instance not found: {missing}$"):
        m.transition(missing.hex.upper(), r.OrchLifecycleState("running"))
    with pytest.raises(RuntimeError, match=f"^agent instance not found: {missing}$"):
        m.terminate(f"urn:uuid:{missing}", "x")
    with pytest.raises(ValueError, match="^invalid UUID: "):
        m.terminate("zzz", "x")
    with pytest.raises(ValueError, match="^unknown lifecycle state: 'Pending'$"):
        r.OrchLifecycleState("Pending")
    failed = r.OrchLifecycleState("failed", "boom")
    assert (failed.variant, failed.is_terminal, repr(failed)) == ("failed", True, "OrchLifecycleState('failed')")
    assert r.OrchLifecycleState("waiting").is_terminal is False
    with pytest.raises(TypeError):
        m.transition(a, "running")


# ---- delegation result -----------------------------------------------------------------

def test_delegate_result_outputs_go_through_json():
    d = r.OrchDelegateResult()
    assert (d.outputs, d.cost_usd, d.success, repr(d)) == \
        ({}, 0.0, True, "OrchDelegateResult(success=true, cost_usd=0, outputs_keys=0)")
    d = r.OrchDelegateResult({"b": 1, "a": {"d": 2, "c": 3}})
    assert list(d.outputs) == ["a", "b"] and list(d.outputs["a"]) == ["c", "d"]
    assert repr(d).endswith("outputs_keys=2)")
    assert d.outputs is not d.outputs and d.outputs == d.outputs
    assert r.OrchDelegateResult({1: "x"}).outputs == {"1": "x"}
    assert r.OrchDelegateResult({"t": (1, 2)}).outputs == {"t": [1, 2]}
    with pytest.raises(ValueError, match="^invalid outputs dict: "):
        r.OrchDelegateResult({"x": math.nan})
    with pytest.raises(TypeError, match="not JSON serializable"):
        r.OrchDelegateResult({"x": object()})
    with pytest.raises(TypeError) as e:
        r.OrchDelegateResult([("a", 1)])
    assert "'outputs'" in e.value.__notes__[0]
    assert repr(r.OrchDelegateResult(cost_usd=-1.0, success=False)) == \
        "OrchDelegateResult(success=false, cost_usd=-1, outputs_keys=0)"
    assert math.isnan(r.OrchDelegateResult(cost_usd=math.nan).cost_usd)

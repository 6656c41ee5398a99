"""Subtasks, structured requests, research results, orchestration decisions, agent contexts,
composed plans, recomposition actions and results, diagnoses."""

import json
import math

import pytest

from rudivir import _rudivir as r


# ---- subtasks, structured requests, research results ----------------------------------

def test_subtask_checks_complexity_after_every_conversion():
    s = r.OrchSubtask("parse CSV", ["csv"], 0.5)
    assert repr(s) == "OrchSubtask('parse CSV', complexity=0.50)"
    assert (s.dependencies, s.required_context_keys) == ([], [])
    assert repr(r.OrchSubtask("it's", [], 1)) == "OrchSubtask('it's', complexity=1.00)"
    r.OrchSubtask("x", [], 0.0, [0, 2], ["k"])
    for bad in (1.0000001, -0.0001, math.nan):
        with pytest.raises(ValueError, match=r"^complexity must be in \[0\.0, 1\.0\]$"):
            r.OrchSubtask("x", [], bad)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`") as e:
        r.OrchSubtask("x", "csv", 5.0)
    assert "while processing 'capabilities'" in e.value.__notes__[0]
    with pytest.raises(OverflowError) as e:
        r.OrchSubtask("x", [], 5.0, [-1])
    assert "dependencies" in e.value.__notes__[0]
    s = r.OrchSubtask("x", ["a"], 0.2, (1,), ("k",))
    s.capabilities.append("z")
    assert s.capabilities == ["a"] and s.dependencies == [1]


def test_structured_request_stores_the_parsed_schema():
    q = r.OrchStructuredRequest("u", '{"b": 1, "a": 2}')
    assert q.response_schema_json == '{"a":2,"b":1}'
    assert repr(q) == "OrchStructuredRequest(retries=2, model=None)"
    assert repr(r.OrchStructuredRequest("u", "3", model="gpt-4o")) == 'OrchStructuredRequest(retries=2, model=Some("gpt-4o"))'
    assert r.OrchStructuredRequest("u", "3").response_schema_json == "3"
    with pytest.raises(ValueError, match="^invalid schema JSON: .* at line 1 column 1$"):
        r.OrchStructuredRequest("u", "{")
    with pytest.raises(OverflowError):
        r.OrchStructuredRequest("u", "{}", max_retries=2**32)


def test_research_result_json():
    res = r.OrchResearchResult(["a"], [], "")
    assert res.to_json() == '{"sources":["a"],"findings":[],"synthesis":""}'
    back = r.OrchResearchResult.from_json('[[], ["f"], "s"]')
    assert (back.sources, back.findings, back.synthesis) == ([], ["f"], "s")
    assert repr(r.OrchResearchResult.from_json('{"sources":[],"findings":["x"],"synthesis":"s","score":1}')) == \
        "OrchResearchResult(0 sources, 1 findings)"
    with pytest.raises(ValueError, match="^JSON error: missing field `synthesis`"):
        r.OrchResearchResult.from_json('{"sources":[],"findings":[]}')


# ---- decisions and agent contexts ------------------------------------------------------

@pytest.mark.parametrize("decision, text", [
    (lambda: r.OrchOrchestrationDecision.decomposition(3), "Decomposition: split objective into 3 subtasks"),
    (lambda: r.OrchOrchestrationDecision.design("parse CSV", True), 'Design: novel agent-spec for "parse CSV"'),
    (lambda: r.OrchOrchestrationDecision.design("parse CSV", False), 'Design: matched agent-spec for "parse CSV"'),
    (lambda: r.OrchOrchestrationDecision.recomposition("Replace", 2), "Recomposition: chose Replace strategy (2 actions)"),
    (lambda: r.OrchOrchestrationDecision.context_injection("Semantic", 4), "ContextInjection: Semantic selected 4 keys"),
    (lambda: r.OrchOrchestrationDecision.escalation("Retry"), "Escalation: action=Retry"),
])
def test_decision_texts(decision, text):
    d = decision()
    assert str(d) == text
    assert repr(d) == f"OrchOrchestrationDecision('{text}')"


def test_decision_refusals():
    with pytest.raises(OverflowError):
        r.OrchOrchestrationDecision.decomposition(-1)
    with pytest.raises(TypeError):
        r.OrchOrchestrationDecision.design("x", 1)
    with pytest.raises(TypeError):
        r.OrchOrchestrationDecision()


def test_agent_context():
    for name in ("TOP_SECRET", "TopSecret", "topsecret"):
        assert repr(r.OrchAgentContext(name)) == "OrchAgentContext(clearance=TopSecret, daily_spending=0)"
    assert repr(r.OrchAgentContext("restricted", 12.5)) == "OrchAgentContext(clearance=Restricted, daily_spending=12.5)"
    with pytest.raises(ValueError, match="^unknown classification level: 'classified'$"):
        r.OrchAgentContext("classified")
    with pytest.raises(ValueError, match="^unknown classification level: ' public'$"):
        r.OrchAgentContext(" public")
    with pytest.raises(ValueError, match=r"^daily_spending_usd must be finite \(not NaN or Inf\)$"):
        r.OrchAgentContext("bogus", math.nan)  # spending is checked first
    assert r.OrchAgentContext("Public", -3).daily_spending_usd == -3.0


# ---- composed plans --------------------------------------------------------------------

def test_edge_types():
    assert r.OrchComposedEdgeType("DATA").name == "data_dependency"
    assert repr(r.OrchComposedEdgeType("Completion")) == "OrchComposedEdgeType('completion_dependency')"
    for bad in (" data", "Foo"):
        with pytest.raises(ValueError, match=f"^unknown edge type: '{bad}'$"):
            r.OrchComposedEdgeType(bad)
    e = r.OrchComposedEdge("a", "b")
    assert (e.edge_type.name, repr(e)) == ("data_dependency", "OrchComposedEdge(a -> b)")
    assert r.OrchComposedEdge("a", "b", "Completion").edge_type.name == "completion_dependency"
    with pytest.raises(TypeError):
        r.OrchComposedEdge("a", "b", r.OrchComposedEdgeType("data"))
    with pytest.raises(TypeError):
        r.OrchComposedEdge("a", "b", None)


def test_plan_keeps_any_graph_and_round_trips():
    nodes = [r.OrchComposedNode("x", 0, "d"), r.OrchComposedNode("x", 7, "é\n\"", optional=True)]
    edges = [r.OrchComposedEdge("x", "x"), r.OrchComposedEdge("x", "missing", "completion")]
    p = r.OrchComposedPlan("release", nodes, edges)
    assert repr(p) == "OrchComposedPlan('release', 2 nodes, 2 edges)"
    text = p.to_json()
    assert text == ('{"name":"release","nodes":[{"node_id":"x","subtask_index":0,"description":"d","optional":false},'
                    '{"node_id":"x","subtask_index":7,"description":"é\\n\\"","optional":true}],'
                    '"edges":[{"from":"x","to":"x","edge_type":"data_dependency"},'
                    '{"from":"x","to":"missing","edge_type":"completion_dependency"}]}')
    back = r.OrchComposedPlan.from_json(text)
    assert back.to_json() == text
    assert [n.subtask_index for n in back.nodes] == [0, 7]
    assert back.nodes is not back.nodes and back.nodes[0] is not back.nodes[0]
    back.nodes.append(1)
    assert len(back.nodes) == 2
    empty = r.OrchComposedPlan("p", [], ())
    assert (repr(empty), empty.to_json()) == ("OrchComposedPlan('p', 0 nodes, 0 edges)", '{"name":"p","nodes":[],"edges":[]}')
    assert repr(r.OrchComposedNode("n", 0, "d")) == "OrchComposedNode('n', optional=false)"


@pytest.mark.parametrize("text", [
    '{"name":"p","nodes":[{"node_id":"a","subtask_index":0,"description":"d"}],"edges":[]}',
    '{"name":"p","nodes":[],"edges":[{"from":"a","to":"b","edge_type":"completion"}]}',
    '{"name":"p","nodes":[{"node_id":"a","subtask_index":-1,"description":"d","optional":false}],"edges":[]}',
    '{"name":"p","nodes":[],"edges":[]} {}',
    '{"name":"p","name":"q","nodes":[],"edges":[]}',
])
def test_plan_from_json_refusals(text):
    with pytest.raises(ValueError, match="^JSON error: .* at line 1 column [0-9]+$"):
        r.OrchComposedPlan.from_json(text)


def test_plan_argument_conversions():
    assert r.OrchComposedPlan.from_json('{"version":2,"name":"p","nodes":[],"edges":[]}').name == "p"
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`") as e:
        r.OrchComposedPlan("p", "nodes", [])
    assert "'nodes'" in e.value.__notes__[0]
    with pytest.raises(TypeError) as e:
        r.OrchComposedPlan("p", [r.OrchComposedEdge("a", "b")], [])
    assert "'nodes'" in e.value.__notes__[0]
    with pytest.raises(OverflowError):
        r.OrchComposedNode("n", -1, "d")


# ---- recomposition ---------------------------------------------------------------------

ACTIONS = [
    (lambda: r.OrchRecompositionAction.retry_node("a"), '{"type":"retry_node","node_id":"a"}'),
    (lambda: r.OrchRecompositionAction.replace_node("a", "d", ("c",)),
     '{"type":"replace_node","old_node_id":"a","new_description":"d","new_capabilities":["c"]}'),
    (lambda: r.OrchRecompositionAction.skip_node("a", "why"), '{"type":"skip_node","node_id":"a","reason":"why"}'),
    (lambda: r.OrchRecompositionAction.add_node("d", [], []),
     '{"type":"add_node","description":"d","capabilities":[],"depends_on":[]}'),
    (lambda: r.OrchRecompositionAction.remove_node("a"), '{"type":"remove_node","node_id":"a"}'),
    (lambda: r.OrchRecompositionAction.abort_plan("stop"), '{"type":"abort_plan","reason":"stop"}'),
]


@pytest.mark.parametrize("make, text", ACTIONS)
def test_actions_write_and_read(make, text):
    a = make()
    assert a.to_json() == text
    kind = json.loads(text)["type"]
    assert (a.action_type, repr(a)) == (kind, f"OrchRecompositionAction('{kind}')")
    assert r.OrchRecompositionAction.from_json(text).to_json() == text


def test_action_reading_rules():
    assert r.OrchRecompositionAction.from_json('{"node_id":"a","reason":"r","type":"skip_node"}').action_type == "skip_node"
    for bad in ('{"type":"skip_node","node_id":"a"}', '{"type":"RETRY_NODE","node_id":"a"}',
                '{"type":"retry","node_id":"a"}', '{"type":"replace_node","old_node_id":"a","new_description":"d",'
                '"new_capabilities":"c"}', '{"node_id":"a"}'):
        with pytest.raises(ValueError, match="^JSON error: "):
            r.OrchRecompositionAction.from_json(bad)
    with pytest.raises(TypeError) as e:
        r.OrchRecompositionAction.replace_node("a", "d", "c")
    assert "'new_capabilities'" in e.value.__notes__[0]
    with pytest.raises(TypeError):
        r.OrchRecompositionAction()


def test_recomposition_result():
    res = r.OrchRecompositionResult("Restructure", "d", [])
    assert (res.strategy.name, repr(res)) == ("restructure", "OrchRecompositionResult(strategy='restructure', 0 actions)")
    assert json.loads(res.to_json())["strategy"] == "RESTRUCTURE"
    with pytest.raises(ValueError, match="^unknown recovery strategy: 'retry_node'$"):
        r.OrchRecompositionResult("retry_node", "d", [])
    with pytest.raises(TypeError):  # the actions are checked before the strategy text
        r.OrchRecompositionResult("bogus", "d", ["x"])
    with pytest.raises(TypeError):
        r.OrchRecompositionResult(r.OrchRecoveryStrategy("retry"), "d", [])
    full = r.OrchRecompositionResult("replace", "d", [m() for m, _ in ACTIONS])
    back = r.OrchRecompositionResult.from_json(full.to_json())
    assert back.to_json() == full.to_json() and repr(back) == "OrchRecompositionResult(strategy='replace', 6 actions)"
    assert back.actions[0] is not back.actions[0]
    with pytest.raises(ValueError, match="^JSON error: "):
        r.OrchRecompositionResult.from_json('{"strategy":"retry","description":"d","actions":[]}')


# ---- diagnosis -------------------------------------------------------------------------

def test_categories_and_strategies():
    c = r.OrchDiagnosisCategory("Configuration")
    assert (c.name, str(c), repr(c)) == ("configuration", "configuration", "OrchDiagnosisCategory('configuration')")
    with pytest.raises(ValueError, match="^unknown diagnosis category: 'config'$"):
        r.OrchDiagnosisCategory("config")
    assert str(r.OrchRecoveryStrategy("ABORT")) == "abort"
    with pytest.raises(ValueError, match="^unknown recovery strategy: 'retry_node'$"):
        r.OrchRecoveryStrategy("retry_node")
    assert r.OrchRecoveryStrategy("retry") != r.OrchRecoveryStrategy("retry")  # identity


def test_diagnosis():
    d = r.OrchDiagnosis("dependency", "upstream", "skip", True)
    assert (d.context, repr(d), d.suggested_strategy.name) == ("{}", "OrchDiagnosis(dependency, retryable=true)", "skip")
    with pytest.raises(ValueError, match="^unknown diagnosis category: 'bogus'$"):
        r.OrchDiagnosis("bogus", "x", "bogus", False)
    with pytest.raises(ValueError, match="^invalid JSON: "):
        r.OrchDiagnosis("transient", "x", "retry", False, "{")
    assert r.OrchDiagnosis("transient", "", "retry", False, ' { "b" : [1, 2.50], "a": "x", "b": 3 } ').context == \
        '{"a":"x","b":3}'
    assert r.OrchDiagnosis("transient", "", "retry", False, ' [ "s" , null ] ').context == '["s",null]'
    with pytest.raises(TypeError):
        r.OrchDiagnosis("transient", "", "retry", False, {"a": 1})
    with pytest.raises(TypeError):
        r.OrchDiagnosis(r.OrchDiagnosisCategory("transient"), "", "retry", False)

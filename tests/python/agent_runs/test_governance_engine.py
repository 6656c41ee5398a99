"""ZelkGovernanceEngine: construction from JSON, its text form, and its use as the governance of the
language-model client."""
import json

import pytest

from agent_runs_helpers import EMPTY_ORG, ONE_ROLE_ORG, granting_engine, needs_agent
from rudivir import _rudivir

Engine = _rudivir.ZelkGovernanceEngine


def test_empty_organisation_and_repr():
    e = Engine(EMPTY_ORG)
    assert repr(e) == "ZelkGovernanceEngine(...)"
    assert Engine(org_def_json=ONE_ROLE_ORG) is not None
    assert "ZelkGovernanceEngine" in _rudivir.__all__


@pytest.mark.parametrize("text", [
    "org_id: test\nname: Test\ndepartments: []\n",  # block YAML is not read
    "{",
    json.dumps({"org_id": "t", "name": "T"}),  # departments missing
    json.dumps({"org_id": "t", "name": "T", "departments": {}}),
])
def test_not_an_organisation(text):
    with pytest.raises(ValueError, match="^invalid JSON: "):
        Engine(text)


def test_compilation_error_has_no_prefix():
    org = {"org_id": "t", "name": "T", "departments": [{"id": "d", "name": "D", "head_role_id": "r1", "roles": [
        {"id": "r1", "name": "A"}, {"id": "r1", "name": "B"}]}]}
    with pytest.raises(ValueError) as info:
        Engine(json.dumps(org))
    assert str(info.value) == "duplicate role ID: 'r1'"


def test_argument_types():
    with pytest.raises(TypeError):
        Engine(b"{}")
    with pytest.raises(TypeError):
        Engine()


def test_engine_governs_a_client():
    client = _rudivir.LlmClient(provider="mock", governance=Engine(EMPTY_ORG), role_address=" D1-R1 ")
    assert client is not None
    with pytest.raises(TypeError, match="ZelkGovernanceEngine"):
        _rudivir.LlmClient(provider="mock", governance=object(), role_address="D1-R1")
    with pytest.raises(ValueError, match="role_address must be a non-empty D/T/R address"):
        _rudivir.LlmClient(provider="mock", governance=Engine(EMPTY_ORG), role_address="   ")


# Everything a runner over the adder agent below does: the goal and the answer are memory writes.
RUN_OPERATIONS = ["llm_call:mock", "memory_write:goal", "memory_write:last_response", "tool_call:add"]
HELD = "requires human review: operational: held (action '{}' not in allowed_operations"


def adder_agent(**governance):
    hooks = pytest.importorskip("_rudivir_testhooks")
    hooks.record_hook_tools()
    seen = []
    tools = hooks.HookToolRegistry([hooks.HookTool("add", lambda a: seen.append(a) or {"sum": a["a"] + a["b"]},
                                                   ["a", "b"])])
    client = _rudivir.LlmClient.mock_script([[_rudivir.ToolCallRequest("c1", "add", {"a": 2, "b": 3})], "five"])
    return _rudivir.Agent(_rudivir.AgentConfig(model="mock"), llm_client=client, tools=tools, **governance), seen


@needs_agent
def test_a_role_admitting_the_run_lets_a_runner_pair_through():
    agent, seen = adder_agent()
    runner = _rudivir.TaodRunner(agent, _rudivir.TaodConfig("mock"), governance=granting_engine(*RUN_OPERATIONS),
                                 role_address="D1-R1")
    out = runner.run("add")
    assert (out["response"], out["iterations"], out["tool_calls_made"]) == ("five", 2, ["add"])
    assert seen == [{"a": 2, "b": 3}]
    agent, seen = adder_agent()
    runner = _rudivir.TaodRunner(agent, _rudivir.TaodConfig("mock"), governance=granting_engine(*RUN_OPERATIONS),
                                 role_address="D1-R1")
    events = [e.to_dict() for e in runner.run_stream("add")]
    assert [e["result"] for e in events if e["type"] == "tool_call_done"] == [{"sum": 5}]
    assert events[-1]["type"] == "done"


@needs_agent
@pytest.mark.parametrize("held, kind, target", [
    ("llm_call:mock", "llm_call", "mock"),
    ("memory_write:goal", "memory_write", "goal"),
    ("memory_write:last_response", "memory_write", "last_response"),
])
def test_each_operation_the_role_lacks_ends_the_run(held, kind, target):
    agent, seen = adder_agent()
    engine = granting_engine(*[op for op in RUN_OPERATIONS if op != held])
    with pytest.raises(RuntimeError) as info:
        _rudivir.TaodRunner(agent, _rudivir.TaodConfig("mock"), governance=engine, role_address="D1-R1").run("add")
    text = str(info.value)
    assert text.startswith(f"TAOD run failed: hook blocked execution: outbound {kind} to '{target}' blocked by "
                           "governance: ")
    assert HELD.format(held) in text
    # The answer's store is judged last: the tool had run by then, never before its own check.
    assert seen == ([{"a": 2, "b": 3}] if held == "memory_write:last_response" else [])


@needs_agent
def test_a_held_tool_call_is_reported_to_the_model_and_not_run():
    agent, seen = adder_agent()
    engine = granting_engine(*[op for op in RUN_OPERATIONS if op != "tool_call:add"])
    out = _rudivir.TaodRunner(agent, _rudivir.TaodConfig("mock"), governance=engine, role_address="D1-R1").run("add")
    assert (out["response"], out["tool_calls_made"]) == ("five", ["add"]) and seen == []


@needs_agent
def test_the_granting_role_through_the_client_and_the_agent_pair():
    only_model = granting_engine("llm_call:mock")
    by_client = _rudivir.Agent(_rudivir.AgentConfig(model="mock"),
                               llm_client=_rudivir.LlmClient(provider="mock", governance=only_model,
                                                             role_address="D1-R1"))
    assert by_client.run("g")["response"] == "Mock response"
    # A runner over it judges its memory writes by the client's pair as well.
    with pytest.raises(RuntimeError, match="outbound memory_write to 'goal' blocked by governance: "):
        _rudivir.TaodRunner(by_client, _rudivir.TaodConfig("mock")).run("g")
    by_client = _rudivir.Agent(_rudivir.AgentConfig(model="mock"),
                               llm_client=_rudivir.LlmClient(provider="mock",
                                                             governance=granting_engine(*RUN_OPERATIONS),
                                                             role_address="D1-R1"))
    assert _rudivir.TaodRunner(by_client, _rudivir.TaodConfig("mock")).run("g")["response"] == "Mock response"

    agent, seen = adder_agent(governance=granting_engine(*RUN_OPERATIONS), role_address="D1-R1")
    assert agent.run("add")["response"] == "five"
    agent, seen = adder_agent(governance=granting_engine(*RUN_OPERATIONS), role_address="D1-R1")
    assert _rudivir.TaodRunner(agent, _rudivir.TaodConfig("mock")).run("add")["tool_calls_made"] == ["add"]
    assert seen == [{"a": 2, "b": 3}]
    agent, seen = adder_agent(governance=only_model, role_address="D1-R1")
    with pytest.raises(RuntimeError, match="^agent run failed: hook blocked execution: outbound memory_write to "
                                           "'goal' blocked by governance: "):
        agent.run("add")
    assert seen == []


@needs_agent
def test_a_granting_role_lets_a_real_client_reach_the_provider(double):
    client = _rudivir.LlmClient(governance=granting_engine("llm_call:gpt-4o", "memory_write:goal",
                                                           "memory_write:last_response"), role_address="D1-R1")
    agent = _rudivir.Agent(_rudivir.AgentConfig(model="gpt-4o"), llm_client=client)
    assert _rudivir.TaodRunner(agent, _rudivir.TaodConfig("gpt-4o")).run("hello")["response"] == "from gpt"
    assert len(double.requests) == 1 and b"hello" in double.requests[0]["body"]
    refusing = _rudivir.LlmClient(governance=granting_engine("llm_call:gpt-4o-mini"), role_address="D1-R1")
    with pytest.raises(RuntimeError, match="outbound llm_call to 'gpt-4o' blocked by governance"):
        _rudivir.Agent(_rudivir.AgentConfig(model="gpt-4o"), llm_client=refusing).run("hello")
    assert len(double.requests) == 1

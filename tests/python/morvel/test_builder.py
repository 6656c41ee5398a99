"""LlmAgentBuilder and BuiltAgent: governed and ungoverned builds from AgentSpecs, tool
narrowing, the posture check, and runs over mocks and the provider double."""
import pytest

from rudivir import _rudivir

LlmAgentBuilder = _rudivir.LlmAgentBuilder
AgentSpec = _rudivir.AgentSpec
LlmClient = _rudivir.LlmClient
ToolCallRequest = _rudivir.ToolCallRequest

KEYS = ["response", "iterations", "tool_calls_made", "total_tokens", "prompt_tokens", "completion_tokens",
        "duration_ms", "session_id", "tool_names_invoked"]


def spec(metadata=None, tool_ids=None, spec_id="s1", name="n"):
    return AgentSpec(spec_id, name, description="does things", tool_ids=tool_ids, metadata=metadata)


def test_ungoverned_build_and_run():
    builder = LlmAgentBuilder(LlmClient.mock(["built answer"]))
    assert not builder.is_governed and repr(builder) == "LlmAgentBuilder(is_governed=false)"
    agent = builder.build(spec({"model": "mock", "system_prompt": "Be kind."}, name='say "hi"'))
    assert (agent.name, agent.description) == ('say "hi"', "does things")
    assert repr(agent) == 'BuiltAgent(name="say \\"hi\\"")'
    result = agent.run("q")
    assert list(result) == KEYS and result["response"] == "built answer" and result["tool_names_invoked"] == []
    with pytest.raises(TypeError):
        _rudivir.BuiltAgent()
    with pytest.raises(TypeError):
        builder.build("spec")
    with pytest.raises(TypeError):
        LlmAgentBuilder("client")


def test_governed_builder_needs_a_role_address(hooks):
    g = hooks.TargetGovernance()
    builder = LlmAgentBuilder(LlmClient.mock(["ok"]), governance=g)
    assert builder.is_governed and repr(builder) == "LlmAgentBuilder(is_governed=true)"
    for metadata in ({"model": "mock"}, {"model": "mock", "role_address": 7}, {"model": "mock", "role_address": "  "}):
        with pytest.raises(RuntimeError) as info:
            builder.build(spec(metadata))
        assert str(info.value) == (
            "agent build failed: outbound-governance interceptor could not be derived for spec 's1' (agent 'n'); "
            "refusing to build an UNGOVERNED agent under a governed builder: AgentSpec 's1' carries no 'role_address' "
            "metadata, so no governed interceptor can be derived for it. Governance is scoped to each AgentSpec: construct it "
            "with `AgentSpec(..., metadata={\"role_address\": \"<D/T/R address>\"})`, or build an ungoverned "
            "agent by omitting the `governance` argument to LlmAgentBuilder(...).")
    assert LlmAgentBuilder(LlmClient.mock()).build(spec({"model": "mock"})).name == "n"
    agent = builder.build(spec({"model": "mock", "role_address": " D1-T1-R1 "}))
    assert agent.run("q")["response"] == "ok"
    assert g.roles == ["D1-T1-R1"] and g.targets == ["mock"]


def test_governed_denial_reaches_no_model(hooks):
    client = LlmClient.mock(["never"])
    builder = LlmAgentBuilder(client, governance=hooks.TargetGovernance(["mock"]))
    agent = builder.build(spec({"model": "mock", "role_address": "D1-R1"}))
    with pytest.raises(RuntimeError) as info:
        agent.run("q")
    assert str(info.value).startswith("agent run failed: hook blocked execution: outbound llm_call to 'mock' blocked")
    assert client.call_count == 0
    # A builder without governance over a governed client keeps the client's governance.
    governed = LlmClient(provider="mock", governance=hooks.TargetGovernance(["mock"]), role_address="D1-R1")
    with pytest.raises(RuntimeError) as info:
        LlmAgentBuilder(governed).build(spec({"model": "mock"})).run("q")
    assert "blocked by governance" in str(info.value) and governed.call_count == 0


def test_model_metadata(clean_provider_env):
    builder = LlmAgentBuilder(LlmClient.mock())
    with pytest.raises(RuntimeError) as info:
        builder.build(spec({"model": 5}))
    assert str(info.value) == ("agent build failed: failed to create agent 'n' from spec 's1': configuration error: "
                               "model not configured: set DEFAULT_LLM_MODEL in .env or provide config.model")
    clean_provider_env.setenv("MY_MODEL", "from-var")
    assert builder.build(spec({"model_env_var": "MY_MODEL"})).run("x")["response"] == "Mock response"


def test_tool_ids_narrow_the_tools(hooks):
    calls = []
    tools = hooks.HookToolRegistry([hooks.HookTool("search", lambda a: calls.append("search") or "found"),
                                    hooks.HookTool("write", lambda a: calls.append("write") or "written")])
    script = [[ToolCallRequest("c1", "search", {})], [ToolCallRequest("c2", "write", {})], "done"]
    narrowed = LlmAgentBuilder(LlmClient.mock_script(script), tools=tools).build(
        spec({"model": "mock"}, tool_ids=["search", "unknown"]))
    result = narrowed.run("go")
    assert calls == ["search"]  # "write" was not among the agent's tools
    assert result["tool_calls_made"] == 2 and result["tool_names_invoked"] == []
    # An empty list gives an agent without tools: one model call.
    bare = LlmAgentBuilder(LlmClient.mock(["single"]), tools=tools).build(spec({"model": "mock"}, tool_ids=[]))
    assert bare.run("go")["iterations"] == 1


def test_constructor_refusals_and_posture(hooks, double):
    g = hooks.TargetGovernance()
    with pytest.raises(ValueError) as info:
        LlmAgentBuilder(LlmClient.mock(), governance=g, ungoverned=True)
    assert str(info.value) == "cannot pass both ungoverned=True and governance to LlmAgentBuilder(...)"
    with pytest.raises(TypeError):
        LlmAgentBuilder(LlmClient.mock(), governance="engine")
    real = LlmClient()
    _rudivir.set_governance_required(True)
    with pytest.raises(ValueError) as info:
        LlmAgentBuilder(real)
    assert "(LlmAgentBuilder(...))" in str(info.value)
    assert LlmAgentBuilder(real, ungoverned=True)
    assert LlmAgentBuilder(real, governance=g).is_governed
    assert LlmAgentBuilder(LlmClient.mock())
    governed = LlmClient(provider="mock", governance=g, role_address="D1-R1")
    assert not LlmAgentBuilder(governed).is_governed


def test_built_agent_over_the_provider_double(double):
    agent = LlmAgentBuilder(LlmClient()).build(spec({"model": "gpt-4o", "system_prompt": "Short."}))
    result = agent.run("hi")
    assert result["response"] == "from gpt" and result["total_tokens"] == 8
    assert b'"Short."' in double.requests[0]["body"]

"""OrchestrationRuntime: strategies, registration, the result dict, limits and time-outs, over
scripted mocks and once over the provider double."""
import logging

import pytest

from rudivir import _rudivir

OrchestrationRuntime = _rudivir.OrchestrationRuntime
Agent = _rudivir.Agent
AgentConfig = _rudivir.AgentConfig
LlmClient = _rudivir.LlmClient

RESULT_KEYS = ["input", "strategy", "agent_count", "agents", "agent_results", "final_output", "total_iterations",
               "total_tokens", "duration_ms"]
AGENT_KEYS = ["response", "iterations", "tool_calls_made", "total_tokens", "prompt_tokens", "completion_tokens",
              "duration_ms", "session_id", "tool_names_invoked"]


def agent(*responses, model="mock"):
    return Agent(AgentConfig(model=model), llm_client=LlmClient.mock(list(responses)))


def test_repr_and_strategies():
    rt = OrchestrationRuntime()
    assert repr(rt) == "OrchestrationRuntime(strategy=sequential, agent_count=0)"
    for bad in ("pipeline", "Sequential"):
        with pytest.raises(ValueError) as info:
            rt.set_strategy(bad)
        assert str(info.value) == "unknown strategy: " + bad
    assert rt.strategy_name == "sequential"
    with pytest.raises(ValueError) as info:
        rt.set_strategy("hierarchical")
    assert str(info.value) == "hierarchical strategy requires a coordinator name"
    rt.set_strategy("hierarchical", "")
    assert rt.strategy_name == "hierarchical"
    rt.set_strategy("parallel", "ignored")
    assert repr(rt) == "OrchestrationRuntime(strategy=parallel, agent_count=0)"
    with pytest.raises(TypeError):
        rt.set_strategy(3)


def test_settings_are_write_only():
    rt = OrchestrationRuntime()
    rt.max_iterations, rt.max_agent_calls, rt.fail_fast, rt.timeout_secs = 5, 6, False, None
    rt.timeout_secs = 3
    for name in ("max_iterations", "max_agent_calls", "fail_fast", "timeout_secs"):
        with pytest.raises(AttributeError):
            getattr(rt, name)
    with pytest.raises(OverflowError):
        rt.max_iterations = -1
    with pytest.raises(TypeError):
        rt.fail_fast = 1


def test_no_agents():
    with pytest.raises(RuntimeError) as info:
        OrchestrationRuntime().run("x")
    assert str(info.value) == "orchestration run failed: configuration error: no agents registered in orchestration runtime"


def test_add_agent_names(caplog):
    rt = OrchestrationRuntime()
    with pytest.raises(ValueError) as info:
        rt.add_agent("  ", agent("x"))
    assert str(info.value) == "agent name must be non-empty (whitespace-only names rejected)"
    with pytest.raises(TypeError):
        rt.add_agent("a", "not an agent")
    with caplog.at_level(logging.WARNING):
        rt.add_agent("b", agent("first b"))
        rt.add_agent("a", agent("from a"))
        rt.add_agent("b", agent("second b"))
        rt.add_agent(" c ", agent("from c"))
    result = rt.run("go")
    assert result["agents"] == ["b", "a", " c "]
    assert result["agent_results"]["b"]["response"] == "second b"
    assert result["final_output"] == "from c"
    warnings = [r for r in caplog.records if "replacing existing agent with same name" in r.getMessage()]
    assert len(warnings) == 1


def test_clone_shares_the_client_queue():
    client = LlmClient.mock(["one", "two"])
    source = Agent(AgentConfig(model="mock"), llm_client=client)
    rt = OrchestrationRuntime()
    rt.add_agent("a", source)
    assert rt.run("x")["final_output"] == "one"
    assert source.run("y")["response"] == "two"


def test_clone_keeps_the_tools_it_was_made_with(hooks):
    # A tool registered on the Agent later does not reach the registered copy, which stays
    # on one model call per run.
    client = LlmClient.mock_script([[_rudivir.ToolCallRequest("c", "t", {})]])
    client.set_default_response("plain")
    source = Agent(AgentConfig(model="mock"), llm_client=client)
    rt = OrchestrationRuntime()
    rt.add_agent("a", source)
    source.register_tool(hooks.HookTool("t", lambda arguments: "ran"))
    assert rt.run("x")["agent_results"]["a"]["tool_calls_made"] == 0
    assert source.run("y")["tool_names_invoked"] == []


@pytest.mark.parametrize("strategy", ["sequential", "parallel", "hierarchical"])
def test_result_dict_per_strategy(strategy):
    rt = OrchestrationRuntime()
    rt.add_agent("lead", agent("lead says"))
    rt.add_agent("helper", agent("helper says"))
    rt.set_strategy(strategy, "lead")
    result = rt.run("task")
    assert list(result) == RESULT_KEYS
    assert result["input"] == "task" and result["strategy"] == strategy
    assert result["agent_count"] == len(result["agents"]) == 2
    for value in result["agent_results"].values():
        assert list(value) == AGENT_KEYS and value["tool_names_invoked"] == []


def test_sequential_passes_each_response_on():
    first, second = LlmClient.mock(["step one"]), LlmClient.mock(["step two"])
    rt = OrchestrationRuntime()
    rt.add_agent("s1", Agent(AgentConfig(model="mock"), llm_client=first))
    rt.add_agent("s2", Agent(AgentConfig(model="mock"), llm_client=second))
    assert rt.run("start")["final_output"] == "step two"
    assert (first.last_prompt, second.last_prompt) == ("start", "step one")


def test_missing_coordinator_and_limits():
    rt = OrchestrationRuntime()
    rt.add_agent("a", agent("x"))
    rt.set_strategy("hierarchical", "lead")
    with pytest.raises(RuntimeError) as info:
        rt.run("go")
    assert str(info.value) == ("orchestration run failed: configuration error: coordinator agent 'lead' not found in "
                               "registered agents")
    rt.set_strategy("sequential")
    rt.max_agent_calls = 0
    with pytest.raises(RuntimeError) as info:
        rt.run("go")
    assert str(info.value).startswith("orchestration run failed: max iterations reached: ")


def test_missing_model_refuses_the_clone(clean_provider_env):
    clean_provider_env.setenv("DEFAULT_LLM_MODEL", "m")
    source = Agent(AgentConfig(), llm_client=LlmClient.mock())
    clean_provider_env.delenv("DEFAULT_LLM_MODEL")
    with pytest.raises(RuntimeError) as info:
        OrchestrationRuntime().add_agent("a", source)
    assert str(info.value) == ("failed to clone agent: configuration error: model not configured: set "
                               "DEFAULT_LLM_MODEL in .env or provide config.model")


def test_parallel_failure_is_the_first_error(hooks):
    rt = OrchestrationRuntime()
    rt.set_strategy("parallel")
    rt.fail_fast = False
    denying = hooks.TargetGovernance(["mock"])
    for name in ("a", "b"):
        rt.add_agent(name, Agent(AgentConfig(model="mock"), llm_client=LlmClient.mock(), governance=denying,
                                 role_address="D1-R1"))
    with pytest.raises(RuntimeError) as info:
        rt.run("go")
    assert str(info.value) == ("orchestration run failed: hook blocked execution: outbound llm_call to 'mock' blocked "
                               "by governance: target denied by the test policy")


def test_parallel_over_the_provider_double(double):
    rt = OrchestrationRuntime()
    rt.set_strategy("parallel")
    for i in range(4):
        rt.add_agent(f"a{i}", Agent(AgentConfig(model="gpt-4o")))
    result = rt.run("hello")
    assert sorted(result["agent_results"]) == ["a0", "a1", "a2", "a3"]
    assert all(v["response"] == "from gpt" for v in result["agent_results"].values())
    assert result["total_tokens"] == 32 and len(double.requests) == 4


def test_timeout_on_a_stall(double):
    double.queue(("stall", 4))
    rt = OrchestrationRuntime()
    rt.add_agent("slow", Agent(AgentConfig(model="gpt-4o"), llm_client=LlmClient(max_retries=0)))
    rt.timeout_secs = 1
    with pytest.raises(RuntimeError) as info:
        rt.run("wait")
    assert str(info.value) == "orchestration run failed: configuration error: orchestration timed out after 1s"

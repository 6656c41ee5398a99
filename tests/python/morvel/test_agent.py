"""AgentConfig and Agent: construction and its refusals, the two roads of Agent.run (one model
call, the tool loop), governance of both roads, concurrency, and AgentResult."""
import re
import time
import threading

import pytest

from provider_double import openai_chat_reply
from rudivir import _rudivir

Agent = _rudivir.Agent
AgentConfig = _rudivir.AgentConfig
LlmClient = _rudivir.LlmClient
ToolCallRequest = _rudivir.ToolCallRequest

KEYS = ["response", "iterations", "tool_calls_made", "total_tokens", "prompt_tokens", "completion_tokens",
        "duration_ms", "session_id", "tool_names_invoked"]
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
DENIAL = ("agent run failed: hook blocked execution: outbound llm_call to 'mock' blocked by governance: "
          "target denied by the test policy")


def mock_agent(responses=("Hello!",), **config):
    config.setdefault("model", "mock")
    return Agent(AgentConfig(**config), llm_client=LlmClient.mock(list(responses)))


def test_config_defaults_and_repr():
    c = AgentConfig()
    assert (c.model, c.system_prompt, c.max_iterations, c.temperature, c.max_tokens) == (None, None, 10, None, None)
    assert repr(AgentConfig(model="mock")) == ('AgentConfig(model=Some("mock"), system_prompt=None, max_iterations=10, '
                                               'temperature=None, max_tokens=None)')
    c = AgentConfig(model='a"b', system_prompt="x\ny", max_iterations=0, temperature=1, max_tokens=7)
    assert c.temperature == 1.0 and isinstance(c.temperature, float)
    assert repr(c) == ('AgentConfig(model=Some("a\\"b"), system_prompt=Some("x\\ny"), max_iterations=0, '
                       'temperature=Some(1.0), max_tokens=Some(7))')
    assert "temperature=Some(0.7)" in repr(AgentConfig(temperature=0.7))
    assert AgentConfig(temperature=float("inf")).temperature == float("inf")  # stored; refused at run
    with pytest.raises(TypeError):
        AgentConfig(max_iterations=None)
    for bad in (-1, 2 ** 32):
        with pytest.raises(OverflowError):
            AgentConfig(max_iterations=bad)
    with pytest.raises(TypeError):
        AgentConfig(model=5)


def test_single_call_run():
    result = mock_agent().run("hi")
    assert list(result) == KEYS
    assert (result["response"], result["iterations"], result["tool_calls_made"], result["tool_names_invoked"]) == (
        "Hello!", 1, 0, [])
    assert UUID4.match(result["session_id"])
    with pytest.raises(TypeError):
        mock_agent().run(5)


def test_construction_refusals(hooks):
    config = AgentConfig(model="mock")
    mock = LlmClient.mock()
    with pytest.raises(TypeError):
        Agent("not a config")
    with pytest.raises(TypeError):
        Agent(config, llm_client="client")
    with pytest.raises(TypeError):
        Agent(config, llm_client=mock, output_schema={1, 2})
    with pytest.raises(ValueError):
        Agent(config, llm_client=mock, output_schema={"x": float("nan")})
    g = hooks.TargetGovernance()
    pair = "governance and role_address must be provided together (or both omitted)"
    for kwargs, message in [
        ({"governance": g}, pair),
        ({"role_address": "D1-R1"}, pair),
        ({"governance": g, "role_address": "   "}, "role_address must be a non-empty D/T/R address when governance is provided"),
        ({"governance": g, "role_address": "D1-R1", "ungoverned": True},
         "cannot pass both ungoverned=True and a (governance, role_address) pair"),
    ]:
        with pytest.raises(ValueError) as info:
            Agent(config, llm_client=mock, **kwargs)
        assert str(info.value) == message
    assert Agent(config, llm_client=mock, governance=g, role_address=" D1-R1 ", ungoverned=False)
    assert g.roles[-1] == "D1-R1"  # trimmed


def test_sampling_is_checked_at_run():
    agent = mock_agent(temperature=float("nan"))
    with pytest.raises(RuntimeError) as info:
        agent.run("q")
    assert str(info.value) == ("agent run failed: configuration error: sampling field 'temperature' must be finite, "
                               "got NaN")


def test_model_and_environment(clean_provider_env):
    with pytest.raises(RuntimeError) as info:
        Agent(AgentConfig(), llm_client=LlmClient.mock())
    assert str(info.value).startswith("failed to create agent: ")
    assert "model not configured: set DEFAULT_LLM_MODEL in .env or provide config.model" in str(info.value)
    clean_provider_env.setenv("DEFAULT_LLM_MODEL", "from-env")
    agent = Agent(AgentConfig(), llm_client=LlmClient.mock())
    assert agent.model == "from-env" and repr(agent) == 'Agent(model="from-env")'
    # Without a client the environment must configure one.
    with pytest.raises(RuntimeError) as info:
        Agent(AgentConfig(model="m"))
    assert str(info.value).startswith("failed to create LLM client from env: ")


def test_posture(clean_provider_env, double):
    _rudivir.set_governance_required(True)
    with pytest.raises(ValueError) as info:
        Agent(AgentConfig(model="gpt-4o"))
    assert "Remedies on the constructor you called (LlmClient(...) or Agent(...))" in str(info.value)
    assert Agent(AgentConfig(model="gpt-4o"), ungoverned=True).model == "gpt-4o"
    assert Agent(AgentConfig(model="gpt-4o"), llm_client=LlmClient.mock()).model == "gpt-4o"


def test_real_chat_through_the_provider_double(double):
    agent = Agent(AgentConfig(model="gpt-4o", system_prompt="Be brief.", temperature=0.5, max_tokens=9))
    result = agent.run("hello there")
    assert result["response"] == "from gpt"
    assert (result["prompt_tokens"], result["completion_tokens"], result["total_tokens"]) == (5, 3, 8)
    [request] = double.requests
    assert request["path"] == "/v1/chat/completions"
    body = __import__("json").loads(request["body"])
    assert body["model"] == "gpt-4o" and body["temperature"] == 0.5 and body["max_tokens"] == 9
    assert [m["role"] for m in body["messages"]] == ["system", "user"]
    assert body["messages"][1]["content"] == "hello there"


def test_the_loop_reports_the_usage_of_every_model_call(hooks, double):
    double.queue(openai_chat_reply(10, 1, tool_call=("c1", "echo", {"x": 1})),
                 openai_chat_reply(20, 2, tool_call=("c2", "echo", {"x": 2})), openai_chat_reply(40, 4, content="done"))
    agent = Agent(AgentConfig(model="gpt-4o"), llm_client=LlmClient(), tools=hooks.HookToolRegistry([echo_tool(hooks)]))
    result = agent.run("go")
    assert len(double.requests) == 3 and result["iterations"] == 3 and result["response"] == "done"
    assert (result["prompt_tokens"], result["completion_tokens"], result["total_tokens"]) == (70, 7, 77)


def test_correction_retries_count_towards_the_usage(double):
    double.queue(openai_chat_reply(10, 1, content="not json"), openai_chat_reply(30, 3, content='{"n": 1}'))
    agent = Agent(AgentConfig(model="gpt-4o"), llm_client=LlmClient(), output_schema={"type": "object"})
    result = agent.run("q")
    assert len(double.requests) == 2 and result["response"] == '{"n":1}'
    assert (result["prompt_tokens"], result["completion_tokens"], result["total_tokens"]) == (40, 4, 44)


def echo_tool(hooks, name="echo", seen=None):
    def handler(arguments):
        if seen is not None:
            seen.append(arguments)
        return {"echo": arguments}

    return hooks.HookTool(name, handler, ["x"])


def tool_script(*names):
    return LlmClient.mock_script([[ToolCallRequest(f"c{i}", n, {"x": i})] for i, n in enumerate(names)] + ["all done"])


def test_tool_loop(hooks):
    seen = []
    client = tool_script("echo", "echo")
    agent = Agent(AgentConfig(model="mock"), llm_client=client, tools=hooks.HookToolRegistry([echo_tool(hooks, seen=seen)]))
    assert agent.tool_names == ["echo"]
    result = agent.run("go")
    assert list(result) == KEYS
    assert result["response"] == "all done"
    assert result["tool_calls_made"] == 2 and result["tool_names_invoked"] == ["echo", "echo"]
    assert result["total_tokens"] == result["prompt_tokens"] + result["completion_tokens"]
    assert seen == [{"x": 0}, {"x": 1}]
    assert client.call_count == 3
    # An unregistered tool is refused at run time but still recorded as attempted.
    refused = Agent(AgentConfig(model="mock"), llm_client=tool_script("nope"),
                    tools=hooks.HookToolRegistry([echo_tool(hooks)])).run("go")
    assert refused["tool_names_invoked"] == ["nope"]


def test_session_ids_differ_per_run(hooks):
    client = LlmClient.mock([], default_response="fine")
    agent = Agent(AgentConfig(model="mock"), llm_client=client, tools=hooks.HookToolRegistry([echo_tool(hooks)]))
    ids = {agent.run("a")["session_id"], agent.run("b")["session_id"]}
    assert len(ids) == 2 and all(UUID4.match(i) for i in ids)


def test_zero_iterations_refused_on_the_loop(hooks):
    agent = Agent(AgentConfig(model="mock", max_iterations=0), llm_client=LlmClient.mock(["x"]),
                  tools=hooks.HookToolRegistry([echo_tool(hooks)]))
    with pytest.raises(RuntimeError) as info:
        agent.run("go")
    assert str(info.value) == "agent run failed: configuration error: max_iterations must be at least 1"


def test_register_tool(hooks):
    agent = mock_agent()
    for name in ("b", "a"):
        agent.register_tool(echo_tool(hooks, name))
    assert agent.tool_names == ["a", "b"]
    agent.register_tool(echo_tool(hooks, "a"))
    assert agent.tool_names == ["a", "b"]
    with pytest.raises(TypeError) as info:
        agent.register_tool("a")
    assert info.value.__notes__ == ["while processing 'tool'"]
    assert agent.tool_names == ["a", "b"]


@pytest.mark.parametrize("road", ["single", "loop"])
def test_denial_stops_before_the_model(hooks, road):
    denying = hooks.TargetGovernance(["mock"])
    client = LlmClient.mock(["never"])
    tools = hooks.HookToolRegistry([echo_tool(hooks)]) if road == "loop" else None
    agent = Agent(AgentConfig(model="mock"), llm_client=client, tools=tools, governance=denying, role_address="D1-R1")
    with pytest.raises(RuntimeError) as info:
        agent.run("go")
    assert str(info.value) == DENIAL
    assert client.call_count == 0


@pytest.mark.parametrize("road", ["single", "loop"])
def test_governed_client_governs_its_agent(hooks, road):
    denying = hooks.TargetGovernance(["mock"])
    client = LlmClient(provider="mock", governance=denying, role_address="D1-R1")
    tools = hooks.HookToolRegistry([echo_tool(hooks)]) if road == "loop" else None
    agent = Agent(AgentConfig(model="mock"), llm_client=client, tools=tools)
    with pytest.raises(RuntimeError) as info:
        agent.run("go")
    assert str(info.value) == DENIAL
    assert client.call_count == 0
    # An explicit pairing wins over the client's.
    allowing = hooks.TargetGovernance()
    assert Agent(AgentConfig(model="mock"), llm_client=client, governance=allowing, role_address="D2-R1").run("go")
    assert allowing.targets == ["mock"]


def test_output_schema_on_the_single_call(hooks):
    schema = {"type": "object", "required": ["n"]}
    for given in (schema, _rudivir.OutputSchema(schema)):
        client = LlmClient.mock(["not json", '{"n": 1}'])
        result = Agent(AgentConfig(model="mock"), llm_client=client, output_schema=given).run("q")
        assert result["response"] == '{"n":1}' and client.call_count == 2


def test_runs_from_threads_block_register_tool(hooks):
    gate = threading.Event()
    entered = threading.Semaphore(0)

    def slow(arguments):
        entered.release()
        gate.wait(10)
        return "ok"

    # Each run calls the slow tool once, then ends on the default answer.
    client = LlmClient.mock_script([[ToolCallRequest(f"c{i}", "slow", {})] for i in range(8)])
    client.set_default_response("done")
    agent = Agent(AgentConfig(model="mock"), llm_client=client,
                  tools=hooks.HookToolRegistry([hooks.HookTool("slow", slow)]))
    results, errors = [], []

    def run():
        try:
            results.append(agent.run("go"))
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(8)]
    for t in threads:
        t.start()
    for _ in range(8):
        assert entered.acquire(timeout=10)  # every run is inside its tool call, holding its borrow
    with pytest.raises(RuntimeError) as info:
        agent.register_tool(echo_tool(hooks))
    assert str(info.value) == "Already borrowed"
    gate.set()
    for t in threads:
        t.join(10)
    assert not errors and len(results) == 8
    assert all(r["tool_names_invoked"] == ["slow"] for r in results)
    agent.register_tool(echo_tool(hooks))
    assert agent.tool_names == ["echo", "slow"]


def test_agent_result_repr_is_not_constructible():
    with pytest.raises(TypeError):
        _rudivir.AgentResult()


def test_governed_exception_types():
    assert issubclass(_rudivir.GovernedEgressDenied, _rudivir.GovernedRuntimeError)
    assert _rudivir.GovernedRuntimeError.__bases__ == (Exception,)
    assert _rudivir.GovernedEgressDenied.__module__ == "_rudivir"
    assert _rudivir.GovernedRuntimeError.__doc__.startswith("Root exception for the composed governed runtime.")
    assert _rudivir.GovernedEgressDenied.__doc__.startswith(
        "Raised when the governed runtime DENIES an outbound egress (fail-closed).")


def test_a_tool_may_run_another_agent(hooks):
    # The inner run starts while the outer one is inside its tool call, on the thread that
    # drives the outer loop.
    inner_client = LlmClient.mock([], default_response="inner answer")
    inner = Agent(AgentConfig(model="mock"), llm_client=inner_client)
    answers = []
    tool = hooks.HookTool("ask", lambda arguments: answers.append(inner.run("nested")["response"]) or answers[-1])
    outer = Agent(AgentConfig(model="mock"), llm_client=tool_script("ask"), tools=hooks.HookToolRegistry([tool]))
    result = outer.run("go")
    assert (result["response"], result["tool_names_invoked"], answers) == ("all done", ["ask"], ["inner answer"])


def test_a_stalled_provider_ends_at_the_client_timeout(double):
    double.queue(("stall", 5))
    agent = Agent(AgentConfig(model="gpt-4o"), llm_client=LlmClient(timeout_secs=0.5, max_retries=0))
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        agent.run("hello")
    assert time.monotonic() - started < 4
    assert str(info.value).startswith("agent run failed: LLM request timed out after 1 attempt(s)")


def test_streaming_agent_takes_an_agent(hooks):
    # The streaming agent runs an independent copy sharing the client (and its queue).
    client = LlmClient.mock(["streamed answer"])
    collector = _rudivir.TokenCollector()
    streaming = _rudivir.StreamingAgent(Agent(AgentConfig(model="mock"), llm_client=client), handler=collector)
    result = streaming.run("go")
    assert list(result) == KEYS and result["response"] == "streamed answer" == collector.full_text
    assert client.call_count == 1

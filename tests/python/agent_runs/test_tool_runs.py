"""Runs that call tools: a Python tool through the runner's loop, over the mock and over a real client
against the provider double. The tools come from the test hooks' native tool over a callable."""
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

from agent_runs_helpers import needs_agent
from provider_double import openai_chat_reply
from rudivir import _rudivir

pytestmark = needs_agent


@pytest.fixture
def hooks():
    h = pytest.importorskip("_rudivir_testhooks")
    if not hasattr(h, "record_hook_tools"):
        pytest.skip("the test hooks have no tool class")
    h.record_hook_tools()
    return h


def adder(hooks, seen):
    def add(arguments):
        seen.append(arguments)
        return {"sum": arguments["a"] + arguments["b"]}
    return hooks.HookToolRegistry([hooks.HookTool("add", add, ["a", "b"])])


def test_tool_call_python_tool_answer(hooks):
    seen = []
    client = _rudivir.LlmClient.mock_script([[_rudivir.ToolCallRequest("c1", "add", {"a": 2, "b": 3})], "five"])
    agent = _rudivir.Agent(_rudivir.AgentConfig(model="mock"), llm_client=client, tools=adder(hooks, seen))
    runner = _rudivir.TaodRunner(agent, _rudivir.TaodConfig("mock"))
    out = runner.run("add them")
    assert (out["response"], out["iterations"], out["tool_calls_made"]) == ("five", 2, ["add"])
    assert seen == [{"a": 2, "b": 3}]


def test_streamed_tool_events_carry_the_result(hooks):
    client = _rudivir.LlmClient.mock_script([[_rudivir.ToolCallRequest("c1", "add", {"a": 1, "b": 1})], "two"])
    agent = _rudivir.Agent(_rudivir.AgentConfig(model="mock"), llm_client=client, tools=adder(hooks, []))
    events = [e.to_dict() for e in _rudivir.TaodRunner(agent, _rudivir.TaodConfig("mock")).run_stream("g")]
    done = [e for e in events if e["type"] == "tool_call_done"]
    assert done == [{"type": "tool_call_done", "name": "add", "id": "c1", "result": {"sum": 2}, "is_error": False}]
    assert events[-1]["type"] == "done" and events[-1]["tool_calls"] == ["add"]


def test_a_raising_tool_is_reported_to_the_model(hooks):
    def boom(arguments):
        raise ValueError("no")
    tools = hooks.HookToolRegistry([hooks.HookTool("boom", boom, [])])
    client = _rudivir.LlmClient.mock_script([[_rudivir.ToolCallRequest("c1", "boom", {})], "recovered"])
    agent = _rudivir.Agent(_rudivir.AgentConfig(model="mock"), llm_client=client, tools=tools)
    out = _rudivir.TaodRunner(agent, _rudivir.TaodConfig("mock")).run("g")
    assert (out["response"], out["tool_calls_made"]) == ("recovered", ["boom"])


def test_real_client_sees_tools_and_the_tool_result(hooks, double):
    double.queue((200, {"choices": [{"message": {"content": None, "tool_calls": [
        {"id": "call_1", "type": "function", "function": {"name": "add", "arguments": "{\"a\": 4, \"b\": 5}"}}]},
        "finish_reason": "tool_calls"}], "usage": {"prompt_tokens": 7, "completion_tokens": 2, "total_tokens": 9}}))
    agent = _rudivir.Agent(_rudivir.AgentConfig(model="gpt-4o"), llm_client=_rudivir.LlmClient(),
                           tools=adder(hooks, []))
    out = _rudivir.TaodRunner(agent, _rudivir.TaodConfig("gpt-4o")).run("add")
    assert (out["response"], out["tool_calls_made"]) == ("from gpt", ["add"])
    first, second = (json.loads(r["body"]) for r in double.requests[-2:])
    assert [t["function"]["name"] for t in first["tools"]] == ["add"]
    tool_message = [m for m in second["messages"] if m["role"] == "tool"]
    assert len(tool_message) == 1 and tool_message[0]["tool_call_id"] == "call_1"
    assert json.loads(tool_message[0]["content"]) == {"sum": 9}


def test_the_streamed_done_reports_the_usage_of_every_model_call(hooks, double):
    call = ("c1", "add", {"a": 1, "b": 2})
    double.queue(openai_chat_reply(3, 1, tool_call=call), openai_chat_reply(5, 2, tool_call=call),
                 openai_chat_reply(9, 4, content="sum told"))
    agent = _rudivir.Agent(_rudivir.AgentConfig(model="gpt-4o"), llm_client=_rudivir.LlmClient(),
                           tools=adder(hooks, []))
    events = [e.to_dict() for e in _rudivir.TaodRunner(agent, _rudivir.TaodConfig("gpt-4o")).run_stream("add")]
    done = events[-1]
    assert done["type"] == "done" and done["iterations"] == 3 and done["tool_calls"] == ["add", "add"]
    assert (done["prompt_tokens"], done["completion_tokens"]) == (17, 7)


def test_a_crashing_tool_fails_the_blocking_run_and_ends_the_stream(hooks):
    """A tool that throws inside the engine: the blocking run raises the run's error (the process and
    the runner survive), and the streamed run ends with the same text as its error event."""
    tools = hooks.HookToolRegistry([hooks.HookTool.crashing("kaput", "native failure")])
    text = "stream error: task panicked: native failure"

    def runner(*turns):
        client = _rudivir.LlmClient.mock_script([[_rudivir.ToolCallRequest("c1", "kaput", {})], *turns])
        agent = _rudivir.Agent(_rudivir.AgentConfig(model="mock"), llm_client=client, tools=tools)
        return _rudivir.TaodRunner(agent, _rudivir.TaodConfig("mock"))

    blocking = runner("after")
    with pytest.raises(RuntimeError) as raised:
        blocking.run("g")
    assert str(raised.value) == f"TAOD run failed: {text}"
    # The script goes on where the crashed run left it.
    assert blocking.run("again")["response"] == "after"

    events = [e.to_dict() for e in runner().run_stream("g")]
    assert [e["type"] for e in events] == ["iteration_start", "tool_call_start", "error"]
    assert events[-1] == {"type": "error", "message": text, "code": "stream_error"}



# A Python tool of the module's own tool classes (a fresh interpreter: the hooks' tool
# classes, recorded by the fixture above, replace them for the rest of a process). It waits
# 10 s unless released; the run's limit is 1 s. Prints what each run ended with.
_SLOW_TOOL = textwrap.dedent("""
    import json, threading, time
    from rudivir import _rudivir as r

    def ended(streamed):
        started, release = threading.Event(), threading.Event()

        def slow(arguments):
            started.set()
            release.wait(10)
            return "late"

        registry = r.ToolRegistry()
        registry.register(r.ToolDef("slow", "waits", slow))
        client = r.LlmClient.mock_script([[r.ToolCallRequest("c1", "slow", {})], "never asked"])
        agent = r.Agent(r.AgentConfig(model="mock"), llm_client=client, tools=registry)
        runner = r.TaodRunner(agent, r.TaodConfig("mock", timeout_secs=1))
        began = time.monotonic()
        out = {}
        try:
            if streamed:
                events = [e.to_dict() for e in runner.run_stream("g")]
                out["tool_results"] = [e["result"] for e in events if e["type"] == "tool_call_done"]
                out["error"] = "TAOD run failed: " + events[-1]["message"]
            else:
                runner.run("g")
        except RuntimeError as e:
            out["error"] = str(e)
        out["took"] = time.monotonic() - began
        out["started"] = started.is_set()
        release.set()
        return out

    print(json.dumps([ended(False), ended(True)]))
""")


def test_a_python_tool_past_the_time_limit_is_left_at_the_limit():
    """A Python tool still running when the run's time is up is abandoned there (it finishes on
    its own thread, its result discarded): the blocking run ends at the limit, as the stream does."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", _SLOW_TOOL], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    blocking, streamed = json.loads(done.stdout)
    for out in (blocking, streamed):
        assert out["started"]
        assert 0.9 < out["took"] < 5.0, out
        assert re.fullmatch(r"TAOD run failed: TAOD loop timed out after \d+ms \(limit: 1000ms\)", out["error"]), out
    [result] = streamed["tool_results"]
    assert re.fullmatch(r"tool execution error: slow: tool execution exceeded the remaining run budget of \d+ms",
                        result)


def _raw_tool_call(arguments):
    """An OpenAI answer calling "echo" with `arguments` as the raw argument text."""
    return (200, {"choices": [{"message": {"content": None, "tool_calls": [
        {"id": "call_1", "type": "function", "function": {"name": "echo", "arguments": arguments}}]},
        "finish_reason": "tool_calls"}], "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}})


def _run_on_road(road, hooks, tools):
    """The final answer of one run over the real client, by `road`."""
    if road == "built":
        builder = _rudivir.LlmAgentBuilder(_rudivir.LlmClient(), tools=tools)
        return builder.build(_rudivir.AgentSpec("s1", "echoer", tool_ids=["echo"], metadata={"model": "gpt-4o"})).run("go")["response"]
    agent = _rudivir.Agent(_rudivir.AgentConfig(model="gpt-4o"), llm_client=_rudivir.LlmClient(), tools=tools)
    if road == "agent":
        return agent.run("go")["response"]
    runner = _rudivir.TaodRunner(agent, _rudivir.TaodConfig("gpt-4o"))
    if road == "runner":
        return runner.run("go")["response"]
    events = [e.to_dict() for e in runner.run_stream("go")]
    assert events[-1]["type"] == "done", events
    return events[-1]["final_response"]


@pytest.mark.parametrize("road", ["runner", "stream", "agent", "built"])
@pytest.mark.parametrize("arguments, reason", [
    ('{"a": 4, "b"', "EOF while parsing an object at line 1 column 12"),    # cut off at the token limit
    ("", "EOF while parsing a value at line 1 column 0"),
    ('{"a": NaN}', "expected value at line 1 column 7"),
])
def test_unreadable_tool_arguments_are_answered_as_a_failed_call(hooks, double, road, arguments, reason):
    """The call is never made: the model gets the failure as the tool's result, with the arguments
    it wrote, and the run goes on to its next answer, on every road a run takes."""
    seen = []
    tools = hooks.HookToolRegistry([hooks.HookTool("echo", lambda a: seen.append(a) or "ok", [])])
    double.queue(_raw_tool_call(arguments), openai_chat_reply(1, 1, content="retried"))
    assert _run_on_road(road, hooks, tools) == "retried"
    assert seen == []
    second = json.loads(double.requests[-1]["body"])
    [assistant] = [m for m in second["messages"] if m["role"] == "assistant"]
    assert assistant["tool_calls"][0]["function"]["arguments"] == arguments
    [tool_message] = [m for m in second["messages"] if m["role"] == "tool"]
    assert tool_message["content"] == f"tool execution error: echo: tool arguments are not valid JSON: {reason}"


def test_non_object_tool_arguments_reach_the_handler_as_input(hooks, double):
    seen = []
    tools = hooks.HookToolRegistry([hooks.HookTool("echo", lambda a: seen.append(a) or "ok", [])])
    double.queue(_raw_tool_call("5"), openai_chat_reply(1, 1, content="fine"))
    assert _run_on_road("agent", hooks, tools) == "fine"
    assert seen == [{"input": 5}]


_AGENT_LIMIT = textwrap.dedent("""
    import json, threading, time
    from rudivir import _rudivir as r

    release = threading.Event()

    def slow(arguments):
        release.wait(170)
        return "late"

    def tools():
        registry = r.ToolRegistry()
        registry.register(r.ToolDef("slow", "waits", slow))
        return registry

    def script():
        return r.LlmClient.mock_script([[r.ToolCallRequest("c1", "slow", {})], "never asked"])

    def agent_run():
        return r.Agent(r.AgentConfig(model="mock"), llm_client=script(), tools=tools()).run("g")

    def built_run():
        spec = r.AgentSpec("s1", "a", tool_ids=["slow"], metadata={"model": "mock"})
        agent = r.LlmAgentBuilder(script(), tools=tools()).build(spec)
        return agent.run("g")

    out = {}
    def timed(name, run):
        began = time.monotonic()
        try:
            run()
            out[name] = ["no error", time.monotonic() - began]
        except RuntimeError as error:
            out[name] = [str(error), time.monotonic() - began]

    threads = [threading.Thread(target=timed, args=pair) for pair in (("agent", agent_run), ("built", built_run))]
    for t in threads: t.start()
    for t in threads: t.join(175)
    release.set()
    print(json.dumps(out))
""")


def test_agent_runs_end_at_their_fixed_limit_while_a_python_tool_runs():
    """Agent.run and BuiltAgent.run have a fixed 120 s limit, which holds over a Python tool still
    running then, as TaodRunner's does (the tool here would take 170 s)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", _AGENT_LIMIT], env=env, capture_output=True, text=True, timeout=200)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    for name in ("agent", "built"):
        text, took = out[name]
        assert re.fullmatch(r"agent run failed: TAOD loop timed out after \d+ms \(limit: 120000ms\)", text), out
        assert 119 < took < 135, out

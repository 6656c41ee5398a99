"""TaodRunner against the same loop written in plain Python, and CallerEventStream against a
thread feeding a queue.Queue.

Runs: the model is the HTTP tests' C++ keep-alive server (through the test hooks module) in its
scripted form: a request carrying no tool result gets a tool call, one tool result a second
tool call, two the final answer, so every run is two tool-call turns and an answer whatever the
connections and threads. TaodRunner.run (three chat calls, the tool run twice, the result dict)
against httpx.Client.post with json= and json.loads doing the same turns, calling the same
Python tool and building the same dict; on one thread and on 8 threads (each with its own runner
or httpx client). Prints milliseconds per run of both and the ratio (above 1: the engine is
ahead).

Streams: one run whose single model turn asks for 5,000 tool calls (10,000 and a few events)
iterated to its end, against a producer thread putting 10,000 dicts into a queue.Queue(256) that
the main thread drains. Then the threads of the process after 1,000 runner constructions.

    PYTHONPATH=build/python /usr/bin/python3 bench/agent_runs_python_bench.py
"""

import json
import logging
import os
import queue
import sys
import threading

import httpx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_bench_timing import best_of  # noqa: E402

import _rudivir_testhooks as hooks  # noqa: E402
from rudivir import _rudivir as r  # noqa: E402

RUNS = 200
THREADS = 8
EVENTS = 10_000


def tool_turn(n):
    return json.dumps({"choices": [{"message": {"role": "assistant", "content": None, "tool_calls": [
        {"id": f"call_{n}", "type": "function", "function": {"name": "add", "arguments": "{\"a\": 2, \"b\": 3}"}}]},
        "finish_reason": "tool_calls"}], "usage": {"prompt_tokens": 20, "completion_tokens": 5, "total_tokens": 25}})


FINAL = json.dumps({"choices": [{"message": {"role": "assistant", "content": "the sum is 5"}, "finish_reason": "stop"}],
                    "usage": {"prompt_tokens": 40, "completion_tokens": 5, "total_tokens": 45}})


def add(arguments):
    return {"sum": arguments["a"] + arguments["b"]}


def engine_agent():
    tools = None
    if hasattr(hooks, "record_hook_tools"):
        hooks.record_hook_tools()
        tools = hooks.HookToolRegistry([hooks.HookTool("add", add, ["a", "b"])])
    client = r.LlmClient.from_env(max_retries=0)
    if tools is None:
        return r.Agent(r.AgentConfig(model="gpt-4o"), llm_client=client)
    return r.Agent(r.AgentConfig(model="gpt-4o"), llm_client=client, tools=tools)


class PlainLoop:
    """The same loop over httpx and json: chat, run the requested tools, chat again."""

    TOOLS = [{"type": "function", "function": {"name": "add", "description": "test tool add", "parameters": {
        "type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "string"}}, "required": ["a", "b"]}}}]

    def __init__(self, base):
        self.http = httpx.Client(headers={"Authorization": "Bearer sk-bench"})
        self.url = f"{base}/v1/chat/completions"

    def run(self, goal):
        messages = [{"role": "user", "content": goal}]
        calls_made, iterations = [], 0
        for _ in range(10):
            iterations += 1
            reply = json.loads(self.http.post(self.url, json={"model": "gpt-4o", "messages": messages,
                                                              "tools": self.TOOLS}).content)
            message = reply["choices"][0]["message"]
            calls = message.get("tool_calls") or []
            if not calls:
                return {"response": message["content"], "iterations": iterations, "tool_calls_made": calls_made,
                        "duration_ms": 0}
            messages.append({"role": "assistant", "content": None, "tool_calls": calls})
            for call in calls:
                name = call["function"]["name"]
                calls_made.append(name)
                result = add(json.loads(call["function"]["arguments"]))
                messages.append({"role": "tool", "tool_call_id": call["id"], "content": json.dumps(result)})
        raise RuntimeError("max iterations")


def in_threads(count, make, runs):
    workers = [make() for _ in range(count)]

    def work(worker):
        for _ in range(runs):
            worker.run("add 2 and 3")

    threads = [threading.Thread(target=work, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def runs(server):
    agent = engine_agent()
    config = r.TaodConfig("gpt-4o")
    out = r.TaodRunner(agent, config).run("add 2 and 3")
    assert out["response"] == "the sum is 5" and out["iterations"] == 3, out
    assert PlainLoop(server.base).run("add")["iterations"] == 3
    for threads in (1, THREADS):
        engine_s = best_of(3, lambda: in_threads(threads, lambda: r.TaodRunner(agent, config), RUNS // threads * 4))
        peer_s = best_of(3, lambda: in_threads(threads, lambda: PlainLoop(server.base), RUNS // threads * 4))
        total = RUNS // threads * 4 * threads
        print(f"run, two tool-call turns, {threads} thread(s): TaodRunner {engine_s / total * 1e3:.3f} ms/run, "
              f"httpx loop {peer_s / total * 1e3:.3f} ms/run, ratio {peer_s / engine_s:.2f}")


def streams():
    calls = [r.ToolCallRequest(f"c{i}", "nope", {"i": i}) for i in range(EVENTS // 2)]

    def engine():
        agent = r.Agent(r.AgentConfig(model="mock"), llm_client=r.LlmClient.mock_script([calls, "end"]))
        count = sum(1 for _ in r.TaodRunner(agent, r.TaodConfig("mock")).run_stream("g"))
        assert count >= EVENTS

    def peer():
        q = queue.Queue(256)

        def produce():
            for i in range(EVENTS):
                q.put({"type": "tool_call_done", "name": "nope", "id": f"c{i}", "result": None, "is_error": True})
            q.put(None)

        t = threading.Thread(target=produce)
        t.start()
        while q.get() is not None:
            pass
        t.join()

    engine_s = best_of(3, engine)
    peer_s = best_of(3, peer)
    print(f"stream delivery of {EVENTS} events: CallerEventStream {engine_s * 1e3:.1f} ms, queue.Queue(256) thread "
          f"{peer_s * 1e3:.1f} ms, ratio {peer_s / engine_s:.2f}")


def constructions():
    agent = r.Agent(r.AgentConfig(model="mock"), llm_client=r.LlmClient.mock(["x"]))
    before = len(os.listdir("/proc/self/task"))
    runners = [r.TaodRunner(agent, r.TaodConfig("mock")) for _ in range(1000)]
    print(f"threads: {before} before and {len(os.listdir('/proc/self/task'))} after {len(runners)} runner "
          "constructions")


def main():
    # The loop warns of every failed tool call; the peers log nothing, so neither side does.
    logging.getLogger().setLevel(logging.ERROR)
    server = hooks.KeepAliveServer([tool_turn(1), tool_turn(2), FINAL], '"tool_call_id"')
    os.environ["OPENAI_API_KEY"] = "sk-bench"
    os.environ["RUDIVIR_BASE_URL_OVERRIDES"] = f"openai={server.base}/v1"
    runs(server)
    streams()
    constructions()


if __name__ == "__main__":
    main()

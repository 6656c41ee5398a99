"""Agent.run, OrchestrationRuntime.run and StructuredOutput against plain-Python peers.

The server is the HTTP tests' C++ keep-alive server (through the test hooks module), which
answers every request at once with the same OpenAI-style chat reply, so neither side waits
on it.

- Agent.run (one model call): the request, the send on a pooled connection, the reply read
  and the nine-key result dict, against httpx.Client.post with json=, json.loads and the same
  dict built in Python (uuid4 included).
- OrchestrationRuntime.run, parallel over 8 agents, against asyncio.gather of 8
  httpx.AsyncClient posts with the per-agent dicts and the totals built in Python.
- StructuredOutput.parse plus OutputSchema.validate of a 2 KB answer (prose around a fenced
  JSON object), against re + json + jsonschema.

Prints microseconds per call of both and the ratio (above 1: the engine is ahead).

    PYTHONPATH=build/python /usr/bin/python3 bench/agents_python_bench.py
"""

import asyncio
import json
import os
import sys
import time
import uuid

import httpx
import jsonschema

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_bench_timing import best_of  # noqa: E402
from structured_answer import ANSWER, FENCE, PAYLOAD, SCHEMA  # noqa: E402

import _rudivir_testhooks as hooks  # noqa: E402
from rudivir import _rudivir as r  # noqa: E402

CALLS = 500
ORCH_RUNS = 100
PARSES = 5000
AGENTS = 8
REPLY = json.dumps({"id": "c1", "object": "chat.completion", "model": "gpt-4o",
                    "choices": [{"index": 0, "message": {"role": "assistant", "content": "The answer is 42."},
                                 "finish_reason": "stop"}],
                    "usage": {"prompt_tokens": 12, "completion_tokens": 6, "total_tokens": 18}})



def result_dict(reply, started):
    usage = reply["usage"]
    return {"response": reply["choices"][0]["message"]["content"], "iterations": 1, "tool_calls_made": 0,
            "total_tokens": usage["total_tokens"], "prompt_tokens": usage["prompt_tokens"],
            "completion_tokens": usage["completion_tokens"],
            "duration_ms": int((time.monotonic() - started) * 1000), "session_id": str(uuid.uuid4()),
            "tool_names_invoked": []}


def chat_body(prompt):
    return {"model": "gpt-4o", "messages": [{"role": "user", "content": prompt}]}


def agent_runs(base):
    client = r.LlmClient.from_env(max_retries=0)
    agent = r.Agent(r.AgentConfig(model="gpt-4o"), llm_client=client)
    peer = httpx.Client(headers={"Authorization": "Bearer sk-bench"})
    url = f"{base}/v1/chat/completions"

    def engine():
        for _ in range(CALLS):
            agent.run("What is the answer?")

    def httpx_peer():
        for _ in range(CALLS):
            started = time.monotonic()
            result_dict(json.loads(peer.post(url, json=chat_body("What is the answer?")).content), started)

    assert agent.run("x")["response"] == "The answer is 42."
    engine_s, peer_s = best_of(3, engine), best_of(3, httpx_peer)
    print(f"Agent.run (one call): Agent {engine_s / CALLS * 1e6:.1f} us/run, httpx {peer_s / CALLS * 1e6:.1f} us/run, "
          f"ratio {peer_s / engine_s:.2f}")


def orchestration_runs(base):
    client = r.LlmClient.from_env(max_retries=0)
    runtime = r.OrchestrationRuntime()
    runtime.set_strategy("parallel")
    for i in range(AGENTS):
        runtime.add_agent(f"a{i}", r.Agent(r.AgentConfig(model="gpt-4o"), llm_client=client))
    url = f"{base}/v1/chat/completions"

    async def gather_runs():
        async with httpx.AsyncClient(headers={"Authorization": "Bearer sk-bench"},
                                     limits=httpx.Limits(max_keepalive_connections=AGENTS)) as peer:
            async def one(name):
                started = time.monotonic()
                reply = json.loads((await peer.post(url, json=chat_body("start"))).content)
                return name, result_dict(reply, started)

            for _ in range(ORCH_RUNS):
                started = time.monotonic()
                results = dict(await asyncio.gather(*(one(f"a{i}") for i in range(AGENTS))))
                {"input": "start", "strategy": "parallel", "agent_count": AGENTS, "agents": list(results),
                 "agent_results": results, "final_output": results["a0"]["response"],
                 "total_iterations": AGENTS, "total_tokens": sum(v["total_tokens"] for v in results.values()),
                 "duration_ms": int((time.monotonic() - started) * 1000)}

    def engine():
        for _ in range(ORCH_RUNS):
            runtime.run("start")

    assert runtime.run("start")["total_tokens"] == 18 * AGENTS
    engine_s, peer_s = best_of(3, engine), best_of(3, lambda: asyncio.run(gather_runs()))
    print(f"OrchestrationRuntime.run parallel x{AGENTS}: runtime {engine_s / ORCH_RUNS * 1e6:.0f} us/run, "
          f"asyncio.gather+httpx {peer_s / ORCH_RUNS * 1e6:.0f} us/run, ratio {peer_s / engine_s:.2f}")


def structured_parses():
    so = r.StructuredOutput(SCHEMA)
    schema = r.OutputSchema(SCHEMA)
    validator = jsonschema.Draft7Validator(SCHEMA)

    def engine():
        for _ in range(PARSES):
            schema.validate(so.parse(ANSWER))

    def peer():
        for _ in range(PARSES):
            value = json.loads(FENCE.search(ANSWER).group(1).strip())
            validator.validate(value)

    assert so.parse(ANSWER) == PAYLOAD and 1800 <= len(ANSWER) <= 2300
    engine_s, peer_s = best_of(3, engine), best_of(3, peer)
    print(f"parse+validate {len(ANSWER)} B: StructuredOutput {engine_s / PARSES * 1e6:.1f} us, "
          f"re+json+jsonschema {peer_s / PARSES * 1e6:.1f} us, ratio {peer_s / engine_s:.2f}")


def main():
    server = hooks.KeepAliveServer(REPLY)
    os.environ["OPENAI_API_KEY"] = "sk-bench"
    os.environ["RUDIVIR_BASE_URL_OVERRIDES"] = f"openai={server.base}/v1"
    agent_runs(server.base)
    orchestration_runs(server.base)
    structured_parses()
    print(f"connections accepted: {server.accepted}")


if __name__ == "__main__":
    main()

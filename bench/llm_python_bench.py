"""LlmClient.embed against python3-httpx on the same keep-alive loopback server.

The server is the HTTP tests' C++ keep-alive server (through the test hooks module), which
answers every request at once with the same OpenAI-style embedding reply of 16 vectors, so
neither side waits on it. Each call sends 16 texts: LlmClient.embed (request body, the send
on a pooled connection, the reply read and ordered by index, the Python lists built) against
httpx.Client.post with json= and json.loads of the reply. Prints microseconds per call of both
and the ratio (above 1: the engine is ahead).

    PYTHONPATH=build/python /usr/bin/python3 bench/llm_python_bench.py
"""

import json
import os
import sys

import httpx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_bench_timing import best_of  # noqa: E402

import _rudivir_testhooks as hooks  # noqa: E402
from rudivir import _rudivir as r  # noqa: E402

TEXTS = [f"text number {i} about cats and dogs" for i in range(16)]
CALLS = 500
REPLY = json.dumps({"object": "list", "model": "text-embedding-3-small",
                    "data": [{"object": "embedding", "index": i, "embedding": [0.001 * j for j in range(256)]}
                             for i in range(len(TEXTS))],
                    "usage": {"prompt_tokens": 160, "total_tokens": 160}})


def main():
    server = hooks.KeepAliveServer(REPLY)
    os.environ["OPENAI_API_KEY"] = "sk-bench"
    os.environ["RUDIVIR_BASE_URL_OVERRIDES"] = f"openai={server.base}/v1"
    client = r.LlmClient.from_env(max_retries=0)
    peer = httpx.Client(headers={"Authorization": "Bearer sk-bench"})
    url = f"{server.base}/v1/embeddings"
    body = {"input": TEXTS, "model": "text-embedding-3-small"}

    def engine():
        for _ in range(CALLS):
            client.embed(TEXTS, "openai")

    def httpx_peer():
        for _ in range(CALLS):
            rows = json.loads(peer.post(url, json=body).content)["data"]
            [row["embedding"] for row in sorted(rows, key=lambda row: row["index"])]

    assert len(client.embed(TEXTS, "openai")) == len(TEXTS)
    engine_s = best_of(3, engine)
    peer_s = best_of(3, httpx_peer)
    print(f"embed 16 texts: LlmClient {engine_s / CALLS * 1e6:.1f} us/call, "
          f"httpx {peer_s / CALLS * 1e6:.1f} us/call, ratio {peer_s / engine_s:.2f}")
    print(f"connections accepted: {server.accepted}")


if __name__ == "__main__":
    main()

"""LlmClient.embed against python3-httpx on the same keep-alive loopback server, and the
budget and cost classes against Python ledgers behind a threading.Lock.

The server is the HTTP tests' C++ keep-alive server (through the test hooks module), which
answers every request at once with the same OpenAI-style embedding reply of 16 vectors, so
neither side waits on it. Each call sends 16 texts: LlmClient.embed (request body, the send
on a pooled connection, the reply read and ordered by index, the Python lists built) against
httpx.Client.post with json= and json.loads of the reply. Prints microseconds per call of both
and the ratio (above 1: the engine is ahead).

BudgetTracker: 8 threads each reserve 3 and record 3 microdollars 20,000 times on one
tracker, against a Python ledger doing the same checks under a threading.Lock. CostTracker:
record of 100 prompt and 50 completion tokens, 200,000 times on one thread, against a Python
accumulator pricing the call and adding to its totals under a lock.

    PYTHONPATH=build/python /usr/bin/python3 bench/llm_python_bench.py
"""

import json
import os
import sys
import threading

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


THREADS = 8
ROUNDS = 20_000
RECORDS = 200_000


class LockedLedger:
    def __init__(self, allocated):
        self.allocated, self.reserved, self.committed = allocated, 0, 0
        self.lock = threading.Lock()

    def try_reserve(self, amount):
        with self.lock:
            if self.reserved + amount + self.committed > self.allocated:
                return False
            self.reserved += amount
            return True

    def record(self, reserved, actual):
        with self.lock:
            self.reserved = max(0, self.reserved - reserved)
            self.committed += actual


class LockedCosts:
    def __init__(self):
        self.cost = self.prompt = self.completion = self.requests = 0
        self.lock = threading.Lock()

    def record(self, model, prompt_tokens, completion_tokens):
        micro = round((0.000005 * prompt_tokens + 0.000015 * completion_tokens) * 1_000_000)
        with self.lock:
            self.cost += micro
            self.prompt += prompt_tokens
            self.completion += completion_tokens
            self.requests += 1


def in_threads(ledger):
    def worker():
        for _ in range(ROUNDS):
            if ledger.try_reserve(3):
                ledger.record(3, 3)

    threads = [threading.Thread(target=worker) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def ledgers():
    engine_s = best_of(3, lambda: in_threads(r.BudgetTracker(2 ** 62)))
    peer_s = best_of(3, lambda: in_threads(LockedLedger(2 ** 62)))
    print(f"reserve+record, {THREADS} threads: BudgetTracker {engine_s * 1e3:.1f} ms, threading.Lock ledger "
          f"{peer_s * 1e3:.1f} ms, ratio {peer_s / engine_s:.2f}")

    def costs(tracker):
        record = tracker.record
        for _ in range(RECORDS):
            record("gpt-4o", 100, 50)

    engine_s = best_of(3, lambda: costs(r.CostTracker()))
    peer_s = best_of(3, lambda: costs(LockedCosts()))
    print(f"cost record: CostTracker {engine_s / RECORDS * 1e9:.0f} ns/call, locked accumulator "
          f"{peer_s / RECORDS * 1e9:.0f} ns/call, ratio {peer_s / engine_s:.2f}")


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
    ledgers()


if __name__ == "__main__":
    main()

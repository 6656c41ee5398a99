"""Agent-core hot paths against Python peers measured in the same run: fine-ranking
10,000 x 768 against numpy (dot products, norms and a stable argsort), the canonical
text of 100,000 trace events against json.dumps(sort_keys=True), reserve-and-settle
from 8 threads against a counter behind threading.Lock, and circuit-breaker admission
against python3-circuitbreaker.

    ./scripts/build -DRUDIVIR_BUILD_BENCH=ON
    /usr/bin/python3 bench/morvel_agent_core_bench.py [build/bench/morvel_agent_core_bench]
"""
import json
import subprocess
import sys
import threading
import time

import numpy as np
from circuitbreaker import circuit

from python_bench_timing import rate

binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/morvel_agent_core_bench"

CANDIDATES, DIMS, EVENTS = 10_000, 768, 100_000



def fine_rank_peer():
    k = np.arange((CANDIDATES + 1) * DIMS, dtype=np.float64)
    data = np.sin(k * 0.7)
    q, c = data[:DIMS], data[DIMS:].reshape(CANDIDATES, DIMS)

    def run():
        scores = (c @ q) / (np.sqrt(np.einsum("ij,ij->i", c, c)) * np.sqrt(q @ q))
        return np.argsort(-scores, kind="stable")

    return rate(run)


def canonical_peer():
    events = []
    for i in range(EVENTS):
        events.append({
            "agent_id": "agent-7", "completion_tokens": i % 300, "cost_microdollars": i * 3,
            "duration_ms": (i % 5000) + 0.25, "envelope_id": None,
            "event_id": "00000000-0000-4000-8000-%012d" % i,
            "event_type": "llm.call.end" if i % 2 else "tool.call.end",
            "llm_model": "gpt-4o" if i % 2 else None, "parent_event_id": None, "payload": None,
            "payload_hash": None, "prompt_tokens": i % 1000, "run_id": "run-%d" % (i // 100),
            "span_id": None, "status": "ok", "tenant_id": None,
            "timestamp": "2026-03-01T09:15:02.004000+00:00",
            "tool_name": None if i % 2 else "caf\u00e9-search", "trace_id": None,
        })

    def run():
        for e in events:
            json.dumps(e, sort_keys=True, separators=(",", ":"))

    return rate(run, seconds=1.0)


def reserve_settle_peer(threads=8, per_thread=50_000):
    lock = threading.Lock()
    state = {"reserved": 0, "committed": 0}

    def work():
        for _ in range(per_thread):
            with lock:
                state["reserved"] += 5
            with lock:
                state["reserved"] -= 5
                state["committed"] += 3

    workers = [threading.Thread(target=work) for _ in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return threads * per_thread / (time.perf_counter() - start)


def breaker_peer():
    @circuit(failure_threshold=5, recovery_timeout=30)
    def call():
        return None

    return rate(call)


def main():
    ours = json.loads(subprocess.run([binary, "--benchmark_format=json"], check=True, capture_output=True,
                                     text=True).stdout)
    ours = {b["name"].split("/real_time")[0]: b["items_per_second"] for b in ours["benchmarks"]}
    peers = {
        "fine_rank/10000x768": ("numpy dot + argsort", fine_rank_peer()),
        "canonical_text/100000": ("json.dumps(sort_keys)", canonical_peer()),
        "reserve_settle/threads:8": ("threading.Lock counter", reserve_settle_peer()),
        "breaker_admission": ("circuitbreaker", breaker_peer()),
    }
    print(f"{'benchmark':<28}{'peer':<26}{'rudivir/s':>14}{'peer/s':>14}{'ratio':>9}")
    for name, (peer_name, peer) in peers.items():
        # The canonical-text rate counts whole passes over the 100,000 events on both sides.
        print(f"{name:<28}{peer_name:<26}{ours[name]:>14,.1f}{peer:>14,.1f}{ours[name] / peer:>8.1f}x")


if __name__ == "__main__":
    main()

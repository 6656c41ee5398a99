"""Orchestration fan-out against peers measured in the same run: 10 to 1,000 trivial
agents through the parallel strategy and the multi-agent orchestrator against
asyncio.gather and a thread pool (target 3x at 1,000); four dependency levels of 250
against Dask's threaded scheduler (python3-dask); 1,000 agents at most 10 at a time
against npm p-limit (tests/node_modules); the plan monitor (mock model) on chains of 1, 50
and 200 no-op nodes, with and without governance hooks, against Dask's threaded scheduler
on the same graph (target 2x at 200); a 1,000-node composed plan from JSON against
json.loads plus pydantic models of the same shape (python3-pydantic, target 3x). A ratio
above 1 means the engine is faster.

    ./scripts/build -DRUDIVIR_BUILD_BENCH=ON
    /usr/bin/python3 bench/morvel_agents_orchestration_bench.py [build/bench/morvel_agents_orchestration_bench]
"""
import asyncio
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from typing import List

from python_bench_timing import rate

try:
    from pydantic import BaseModel, Field, conint
except ImportError:  # the table says so
    BaseModel = None

try:
    import dask.threaded as dask_threaded
except ImportError:  # the table says so
    dask_threaded = None

here = os.path.dirname(os.path.abspath(__file__))
binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/morvel_agents_orchestration_bench"


def engine_rates():
    out = subprocess.run([binary, "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        name, n = b["name"].split("/")
        rates[(name, int(n))] = 1e6 / b["real_time"]  # runs per second (real_time in us)
    return rates


def gather_peer(n):
    async def agent(i, text):
        return text

    async def fan_out():
        return await asyncio.gather(*(agent(i, "x") for i in range(n)))

    loop = asyncio.new_event_loop()
    try:
        return rate(lambda: loop.run_until_complete(fan_out()))
    finally:
        loop.close()


def thread_pool_peer(n, pool):
    return rate(lambda: list(pool.map(lambda i: "x", range(n))))


def dask_levels_peer(n=1000, levels=4):
    width = n // levels
    graph = {}
    for i in range(n):
        graph["agent%d" % i] = (str, "x") if i < width else (lambda dep: dep, "agent%d" % (i - width))
    keys = list(graph)
    return rate(lambda: dask_threaded.get(graph, keys, num_workers=8))


def dask_chain_peer(n):
    def noop(*_):
        return None

    graph = {"node-0": (noop,)}
    for i in range(1, n):
        graph["node-%d" % i] = (noop, "node-%d" % (i - 1))
    keys = list(graph)
    return rate(lambda: dask_threaded.get(graph, keys, num_workers=8))


def plan_text(n=1000):
    nodes = [{"node_id": "node-%d" % i, "subtask_index": i, "description": "step %d" % i, "optional": False}
             for i in range(n)]
    edges = [{"from": "node-%d" % (i - 1), "to": "node-%d" % i, "edge_type": "data_dependency"} for i in range(1, n)]
    return json.dumps({"name": "chain", "nodes": nodes, "edges": edges}, separators=(",", ":"))


def pydantic_records_peer(n=1000):
    from enum import Enum

    class EdgeType(str, Enum):
        data_dependency = "data_dependency"
        completion_dependency = "completion_dependency"

    class ComposedNode(BaseModel):
        node_id: str
        subtask_index: conint(ge=0)
        description: str
        optional: bool

    class ComposedEdge(BaseModel):
        from_node: str = Field(alias="from")
        to_node: str = Field(alias="to")
        edge_type: EdgeType

    class ComposedPlan(BaseModel):
        name: str
        nodes: List[ComposedNode]
        edges: List[ComposedEdge]

    # pydantic 2 names it model_validate; 1.10 parse_obj.
    validate = getattr(ComposedPlan, "model_validate", None) or ComposedPlan.parse_obj
    text = plan_text(n)
    assert len(validate(json.loads(text)).nodes) == n
    return rate(lambda: validate(json.loads(text)))


def p_limit_peer():
    tests = os.path.join(here, "..", "tests")
    if not os.path.isdir(os.path.join(tests, "node_modules", "p-limit")):
        return None
    script = os.path.join(here, "morvel_agents_orchestration_peers.mjs")
    env = dict(os.environ, RUDIVIR_TESTS_DIR=tests)
    out = subprocess.run(["node", script], check=True, capture_output=True, text=True, env=env).stdout
    return float(out)


def main():
    engine = engine_rates()
    rows = []
    with ThreadPoolExecutor(max_workers=8) as pool:
        for n in (10, 100, 1000):
            gather, threads = gather_peer(n), thread_pool_peer(n, pool)
            for name in ("runtime_parallel", "orchestrator_fan_out"):
                ours = engine[(name, n)]
                rows.append((f"{name} {n}", ours, "asyncio.gather", ours / gather))
                rows.append((f"{name} {n}", ours, "thread pool", ours / threads))
    levels = engine[("orchestrator_levels", 1000)]
    if dask_threaded is None:
        rows.append(("orchestrator_levels 4x250", levels, "(no dask)", float("nan")))
    else:
        rows.append(("orchestrator_levels 4x250", levels, "dask threaded", levels / dask_levels_peer()))
    limited = engine[("orchestrator_limited", 1000)]
    peer = p_limit_peer()
    rows.append(("orchestrator_limited 1000/10", limited, "p-limit" if peer else "(no p-limit)",
                 limited / peer if peer else float("nan")))
    for name in ("plan_monitor", "plan_monitor_governed"):
        for n in (1, 50, 200):
            ours = engine[(name, n)]
            if dask_threaded is None:
                rows.append((f"{name} {n}", ours, "(no dask)", float("nan")))
            else:
                rows.append((f"{name} {n}", ours, "dask threaded", ours / dask_chain_peer(n)))
    records = engine[("plan_records_from_json", 1000)]
    if BaseModel is None:
        rows.append(("plan_records_from_json 1000", records, "(no pydantic)", float("nan")))
    else:
        rows.append(("plan_records_from_json 1000", records, "json+pydantic", records / pydantic_records_peer()))
    print(f"{'shape':32} {'engine runs/s':>14}  {'peer':16} {'ratio':>7}")
    for shape, ours, peer_name, ratio in rows:
        print(f"{shape:32} {ours:14.0f}  {peer_name:16} {ratio:7.2f}")


if __name__ == "__main__":
    main()

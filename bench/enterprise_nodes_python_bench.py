"""Workflows by name and two enterprise nodes from Python, each against its Python peer in the
same run:

1. WorkflowRegistry.execute of a 50-node DAG (5 levels of 10 NoOpNodes, each node fed by one of
   the level before) against Runtime.execute of the same workflow (timed in alternating pairs;
   their ratio is the median of the per-pair ratios) and against Dask's threaded scheduler
   (python3-dask) running a graph of the same shape whose tasks merge their input dicts:
   microseconds per node.
2. EnterpriseAuditLoggerNode runs per second (one run of a one-node workflow through the
   registry per entry) against a Python loop that builds the same canonical bytes, signs them
   with hmac/SHA-256 and inserts the entry into a dict. Beside it, entries per second when one
   run of a workflow of 100 unconnected audit-logger nodes writes 100 entries, so the fixed
   cost of a run (inputs in, set-up, result dict out) is shared by many entries. The three
   sides are timed in rounds of rotating order; each ratio is the median of per-round ratios.
3. BatchProcessorNode over 10^5 items at concurrency 4, 16 and 64 (batch size 100) against
   asyncio.gather of one coroutine per item under an asyncio.Semaphore of the same size, each
   item JSON round-tripped into {"item": ..., "status": "processed"} as the node does: items/s,
   conversions of the items and results to and from Python included.

Prints the load average before and after: on a shared machine the absolute numbers move with
it, the same-run ratios much less.

    PYTHONPATH=build/python /usr/bin/python3 bench/enterprise_nodes_python_bench.py [--quick]
"""

import argparse
import asyncio
import hashlib
import hmac
import json
import os
import statistics
import sys
import time
import uuid
from datetime import datetime, timezone

from rudivir._rudivir import NodeRegistry, Runtime, WorkflowBuilder, WorkflowRegistry


def best_of(repeats, fn):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


# ---- 1. a 50-node DAG --------------------------------------------------------------------

LEVELS, WIDTH = 5, 10


def dag_workflow(nodes):
    b = WorkflowBuilder()
    for level in range(LEVELS):
        for i in range(WIDTH):
            b.add_node("NoOpNode", f"n{level}_{i}")
            if level:
                b.connect(f"n{level - 1}_{i}", "out", f"n{level}_{i}", "in")
    return b.build(nodes)


def dask_graph():
    def merge(*parts):
        out = {}
        for part in parts:
            out.update(part)
        return out

    graph = {}
    for level in range(LEVELS):
        for i in range(WIDTH):
            key = f"n{level}_{i}"
            graph[key] = (merge, {"x": 1}) if level == 0 else (merge, f"n{level - 1}_{i}")
    return graph


def bench_dag(repeats):
    import dask.threaded

    nodes = NodeRegistry()
    runtime = Runtime(nodes)
    workflow = dag_workflow(nodes)
    registry = WorkflowRegistry()
    registry.register("dag", workflow)
    inputs = {"x": 1}
    keys = [f"n{LEVELS - 1}_{i}" for i in range(WIDTH)]
    graph = dask_graph()
    for _ in range(20):  # warm-up
        registry.execute("dag", runtime, inputs)
        runtime.execute(workflow, inputs)
        dask.threaded.get(graph, keys)
    runs = 200
    by_name = lambda: [registry.execute("dag", runtime, inputs) for _ in range(runs)]
    direct = lambda: [runtime.execute(workflow, inputs) for _ in range(runs)]
    # The two engine sides are timed in pairs, in alternating order, so that neither is always
    # the one measured first (or while the machine's load moves one way); their ratio is the
    # median of the per-pair ratios.
    samples = {"WorkflowRegistry.execute": [], "Runtime.execute": []}
    pair_ratios = []
    for i in range(2 * repeats + 1):
        order = ("WorkflowRegistry.execute", "Runtime.execute") if i % 2 == 0 else \
            ("Runtime.execute", "WorkflowRegistry.execute")
        taken = {}
        for name in order:
            start = time.perf_counter()
            (by_name if name == "WorkflowRegistry.execute" else direct)()
            taken[name] = time.perf_counter() - start
            samples[name].append(taken[name])
        pair_ratios.append(taken["WorkflowRegistry.execute"] / taken["Runtime.execute"])
    per = {name: (min(times), statistics.median(times)) for name, times in samples.items()}
    per["dask threaded"] = best_of(repeats, lambda: [dask.threaded.get(graph, keys) for _ in range(runs)])
    nodes_run = runs * LEVELS * WIDTH
    print(f"\n50-node DAG ({runs} runs per sample, best / median of {len(pair_ratios)} alternating pairs"
          f" and of {repeats} for dask), microseconds per node:")
    for name, (best, median) in per.items():
        print(f"  {name:<26} {best / nodes_run * 1e6:8.2f} {median / nodes_run * 1e6:8.2f}")
    reg, dk = per["WorkflowRegistry.execute"][1], per["dask threaded"][1]
    print(f"  dask / registry per node: {dk / reg:.1f}x; registry / Runtime.execute, median of per-pair ratios:"
          f" {statistics.median(pair_ratios):.3f}")


# ---- 2. the audit logger -----------------------------------------------------------------


def frame(text):
    data = text.encode()
    return str(len(data)).encode() + b":" + data + b","


def python_audit_entry(store, key, fields):
    # The same canonical form the node signs: framed parts, sorted-key compact JSON.
    audit_id = str(uuid.uuid4())
    timestamp = datetime.now(timezone.utc).isoformat()
    resource = json.dumps(fields.get("resource", {}), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    metadata = json.dumps(fields.get("metadata", {}), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    scope = fields.get("regulatory_scope") or []
    parts = ["rudivir.audit.entry.v2", audit_id, fields["event_type"], fields["actor_id"],
             fields.get("actor_role", "user"), resource, fields["action"],
             (fields.get("outcome") or "").strip() or "unknown", fields.get("tenant_id", "default"), metadata,
             str(len(scope)), *scope, timestamp]
    signature = hmac.new(key, b"".join(frame(p) for p in parts), hashlib.sha256).hexdigest()
    store[audit_id] = dict(fields, audit_id=audit_id, timestamp=timestamp, signature=signature)
    return signature


WIDE_AUDIT = 100


def bench_audit(count, repeats):
    nodes = NodeRegistry()
    runtime = Runtime(nodes)
    b = WorkflowBuilder()
    b.add_node("EnterpriseAuditLoggerNode", "n", {"signing_key": "bench-key"})
    registry = WorkflowRegistry()
    registry.register("audit", b.build(nodes))
    fields = {"event_type": "login", "actor_id": "u1", "action": "read", "resource": {"kind": "doc", "id": 7},
              "metadata": {"ip": "10.0.0.1"}, "regulatory_scope": ["sox"]}
    store = {}
    for _ in range(200):
        registry.execute("audit", runtime, fields)
        python_audit_entry(store, b"bench-key", fields)
    wide = WorkflowBuilder()
    for i in range(WIDE_AUDIT):
        wide.add_node("EnterpriseAuditLoggerNode", f"n{i}", {"signing_key": "bench-key"})
    registry.register("audit_wide", wide.build(nodes))
    wide_runs = max(1, count // WIDE_AUDIT)
    for _ in range(5):
        registry.execute("audit_wide", runtime, fields)
    sides = {
        "node": lambda: [registry.execute("audit", runtime, fields) for _ in range(count)],
        "python": lambda: [python_audit_entry(store, b"bench-key", fields) for _ in range(count)],
        "wide": lambda: [registry.execute("audit_wide", runtime, fields) for _ in range(wide_runs)],
    }
    entries = {"node": count, "python": count, "wide": wide_runs * WIDE_AUDIT}
    # As for the DAG: the sides are timed in rounds, each round in a rotated order, and a ratio
    # is the median of the per-round ratios, so that load moving between samples falls on both
    # sides of a ratio alike.
    per_entry = {name: [] for name in sides}
    names = list(sides)
    for i in range(2 * repeats + 1):
        for name in names[i % 3:] + names[:i % 3]:
            start = time.perf_counter()
            sides[name]()
            per_entry[name].append((time.perf_counter() - start) / entries[name])
    rate = {name: (1 / min(times), 1 / statistics.median(times)) for name, times in per_entry.items()}
    ratio = {name: statistics.median(py / ours for py, ours in zip(per_entry["python"], per_entry[name]))
             for name in ("node", "wide")}
    print(f"\naudit logger, {count} entries per sample, entries/s (best, median of {2 * repeats + 1} rounds):")
    print(f"  EnterpriseAuditLoggerNode via registry  {rate['node'][0]:10.0f} {rate['node'][1]:10.0f}")
    print(f"  Python hmac loop + dict insert          {rate['python'][0]:10.0f} {rate['python'][1]:10.0f}")
    print(f"  node / Python, median of per-round ratios: {ratio['node']:.2f}x")
    print(f"  {WIDE_AUDIT} audit nodes per run ({entries['wide']} entries per sample)"
          f" {rate['wide'][0]:10.0f} {rate['wide'][1]:10.0f}   node / Python: {ratio['wide']:.2f}x")


# ---- 3. the batch processor --------------------------------------------------------------


async def gather_items(items, concurrency):
    semaphore = asyncio.Semaphore(concurrency)

    async def one(item):
        async with semaphore:
            if item is None:
                raise ValueError("cannot process null item")
            return {"item": json.loads(json.dumps(item)), "status": "processed"}

    return await asyncio.gather(*(one(item) for item in items))


def bench_batch(count, repeats):
    nodes = NodeRegistry()
    runtime = Runtime(nodes)
    registry = WorkflowRegistry()
    items = [{"id": i, "name": f"item-{i}", "tags": ["a", "b"]} for i in range(count)]
    print(f"\nbatch processor, {count} items, items/s (best, median):")
    for concurrency in (4, 16, 64):
        b = WorkflowBuilder()
        b.add_node("BatchProcessorNode", "n", {"concurrency": concurrency, "batch_size": 100})
        name = f"batch{concurrency}"
        registry.register(name, b.build(nodes))
        out = registry.execute(name, runtime, {"items": items})["results"]["n"]
        assert out["processed"] == count, out["processed"]
        node = best_of(repeats, lambda: registry.execute(name, runtime, {"items": items}))
        peer = best_of(repeats, lambda: asyncio.run(gather_items(items, concurrency)))
        print(f"  concurrency {concurrency:>2}: node {count / node[0]:10.0f} {count / node[1]:10.0f}   "
              f"asyncio.gather {count / peer[0]:10.0f} {count / peer[1]:10.0f}   node / asyncio: "
              f"{peer[1] / node[1]:.2f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer repeats and items")
    args = parser.parse_args()
    repeats = 3 if args.quick else 7
    print("load average before: %.2f %.2f %.2f" % os.getloadavg(), flush=True)
    bench_dag(repeats)
    bench_audit(2000 if args.quick else 10000, repeats)
    bench_batch(20000 if args.quick else 100000, 3 if args.quick else 5)
    print("\nload average after:  %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    sys.exit(main())

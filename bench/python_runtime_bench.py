"""Per-node cost of running task graphs: rudivir's Runtime against Dask's threaded scheduler.

Builds workflows of 1,000 and 10,000 no-op nodes, as a chain and as a wide fan-out (one root
feeding every other node), runs each a few times with rudivir, and runs the same graph with
dask.threaded.get when python3-dask is installed. Prints microseconds per node and the ratio.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_runtime_bench.py [--repeat N]
"""

import argparse
import time

import rudivir

try:
    import dask.threaded as dask_threaded
except ImportError:  # the peer is optional
    dask_threaded = None


def build_rudivir(registry, n, shape):
    b = rudivir.WorkflowBuilder()
    for i in range(n):
        b.add_node("NoOpNode", f"n{i}")
    for i in range(1, n):
        source = f"n{i - 1}" if shape == "chain" else "n0"
        b.connect(source, "out", f"n{i}", "in")
    return b.build(registry)


def noop(*args):
    return args[0] if args else None


def build_dask(n, shape):
    graph = {"n0": (noop,)}
    for i in range(1, n):
        graph[f"n{i}"] = (noop, f"n{i - 1}" if shape == "chain" else "n0")
    return graph


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    registry = rudivir.NodeRegistry()
    runtime = rudivir.Runtime(registry, rudivir.RuntimeConfig(max_concurrent_nodes=64))
    print(f"{'graph':<18}{'rudivir us/node':>16}{'dask us/node':>14}{'ratio':>8}")
    for shape in ("chain", "fan-out"):
        for n in (1_000, 10_000):
            workflow = build_rudivir(registry, n, shape)
            runtime.execute(workflow)  # warm the pool
            ours = best_of(args.repeat, lambda: runtime.execute(workflow)) / n * 1e6
            line = f"{shape + ' ' + str(n):<18}{ours:>16.2f}"
            if dask_threaded is not None:
                graph = build_dask(n, shape)
                keys = [f"n{n - 1}"] if shape == "chain" else list(graph)
                theirs = best_of(args.repeat, lambda: dask_threaded.get(graph, keys)) / n * 1e6
                line += f"{theirs:>14.2f}{theirs / ours:>7.1f}x"
            else:
                line += f"{'(no dask)':>14}{'':>8}"
            print(line)


if __name__ == "__main__":
    main()

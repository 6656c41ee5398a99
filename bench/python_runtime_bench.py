"""Cost of running workflows from Python: rudivir's Runtime against Dask's threaded scheduler.

Everything is measured end to end from Python, the returned result dict included, in one
process, best of --repeat runs:

- per node, on 10,000 no-op nodes: a chain whose root has configuration {"data": 0} and whose
  connections map data to data, and a wide graph of independent nodes with {"data": i}; the
  first run of a freshly built workflow and the best warm run;
- per node, on the data-free shapes of 1,000 and 10,000 nodes (chain and fan-out);
- per run, warm: a one-node workflow and a ten-node chain.

Dask's figures come from dask.threaded.get on the same graphs (one task per node) when the
peer is installed (Debian's python3-dask, which scripts/install-deps installs; the table
says "(no dask)" without it).

    PYTHONPATH=build/python /usr/bin/python3 bench/python_runtime_bench.py [--repeat N]
"""

import argparse
import time

import rudivir

try:
    import dask.threaded as dask_threaded
except ImportError:  # the peer is optional
    dask_threaded = None


def build_rudivir(registry, n, shape, data=False):
    b = rudivir.WorkflowBuilder()
    for i in range(n):
        if not data:
            b.add_node("NoOpNode", f"n{i}")
        elif shape == "chain":
            b.add_node("NoOpNode", f"n{i}", {"data": 0} if i == 0 else None)
        else:
            b.add_node("NoOpNode", f"n{i}", {"data": i})
    if shape != "wide":
        port = "data" if data else None
        for i in range(1, n):
            source = f"n{i - 1}" if shape == "chain" else "n0"
            b.connect(source, port or "out", f"n{i}", port or "in")
    return b.build(registry)


def identity(*args):
    return args[0] if args else None


def build_dask(n, shape, data=False):
    if shape == "wide":
        return {f"n{i}": (identity, i) for i in range(n)}
    graph = {"n0": (identity, 0) if data else (identity,)}
    for i in range(1, n):
        graph[f"n{i}"] = (identity, f"n{i - 1}" if shape == "chain" else "n0")
    return graph


def dask_keys(graph, n, shape):
    return [f"n{n - 1}"] if shape == "chain" else list(graph)


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def best_of(repeat, fn):
    return min(timed(fn) for _ in range(repeat))


def ratio(theirs, ours):
    return f"{theirs / ours:>7.1f}x"


def dask_time(repeat, n, shape, data=False, runs=1):
    """Best time of `runs` dask.threaded.get calls on the graph, or None without Dask."""
    if dask_threaded is None:
        return None
    graph = build_dask(n, shape, data)
    keys = dask_keys(graph, n, shape)

    def batch():
        for _ in range(runs):
            dask_threaded.get(graph, keys)

    return best_of(repeat, batch)


def dask_columns(theirs, *ours, widths=(9,)):
    if theirs is None:
        return f"{'(no dask)':>9}"
    out = f"{theirs:>9.2f}"
    for value, width in zip(ours, widths):
        out += f"{ratio(theirs, value):>{width}}"
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    registry = rudivir.NodeRegistry()
    runtime = rudivir.Runtime(registry)
    runtime.execute(build_rudivir(registry, 1, "chain"))  # start the pool

    print("per node, 10,000 nodes with data (us/node)")
    print(f"{'graph':<10}{'first':>9}{'warm':>9}{'dask':>9}{'vs first':>10}{'vs warm':>9}")
    for shape in ("chain", "wide"):
        n = 10_000
        first = float("inf")
        warm = float("inf")
        for _ in range(args.repeat):
            workflow = build_rudivir(registry, n, shape, data=True)
            first = min(first, timed(lambda: runtime.execute(workflow)) / n * 1e6)
            warm = min(warm, best_of(args.repeat, lambda: runtime.execute(workflow)) / n * 1e6)
        theirs = dask_time(args.repeat, n, shape, data=True)
        theirs = theirs and theirs / n * 1e6
        print(f"{shape:<10}{first:>9.2f}{warm:>9.2f}" + dask_columns(theirs, first, warm, widths=(10, 9)))

    print("\nper node, no data (us/node, warm)")
    print(f"{'graph':<18}{'rudivir':>9}{'dask':>9}{'ratio':>9}")
    for shape in ("chain", "fan-out"):
        for n in (1_000, 10_000):
            workflow = build_rudivir(registry, n, shape)
            runtime.execute(workflow)
            ours = best_of(args.repeat, lambda: runtime.execute(workflow)) / n * 1e6
            theirs = dask_time(args.repeat, n, shape)
            theirs = theirs and theirs / n * 1e6
            print(f"{shape + ' ' + str(n):<18}{ours:>9.2f}" + dask_columns(theirs, ours))

    print("\nper run, warm (us/run, best of --repeat batches of 1,000 runs)")
    print(f"{'graph':<18}{'rudivir':>9}{'dask':>9}{'ratio':>9}")
    runs = 1_000
    for n in (1, 10):
        workflow = build_rudivir(registry, n, "chain", data=True)
        for _ in range(100):
            runtime.execute(workflow)

        def batch():
            for _ in range(runs):
                runtime.execute(workflow)

        ours = best_of(args.repeat, batch) / runs * 1e6
        theirs = dask_time(args.repeat, n, "chain", data=True, runs=runs)
        theirs = theirs and theirs / runs * 1e6
        print(f"{f'{n}-node chain':<18}{ours:>9.2f}" + dask_columns(theirs, ours))


if __name__ == "__main__":
    main()

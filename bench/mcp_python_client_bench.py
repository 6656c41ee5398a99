"""McpClient (Python) against the npm MCP SDK's Client, in the same run, both talking to
our C++ stdio MCP server (build/src/mcp/mcp_stdio_test_server) and to the platform's MCP
endpoint over HTTP (served by build/bench/mcp_client_bench): `tools/call` of "echo"
with 1 KB of text, sequential, from 8 threads sharing one client, and 100
`call_tool_async` gathered per batch; the SDK sequential and 100 per Promise.all. Prints
calls per second, p99 latency (per call; per batch when batched) and the ratios (target:
at least 1.5 times the SDK's calls per second, and a lower p99).

`call_tool_async` hands each call to `asyncio.to_thread`, so the gathered row can go no faster
than 100 gathered `asyncio.to_thread` calls of a callable that does nothing: that ceiling is
measured in the same run and printed beside the ratios ("to_thread_ceiling", its rate and its
ratio to the SDK's Promise.all).

    PYTHONPATH=build/python /usr/bin/python3 bench/mcp_python_client_bench.py [CALLS]

(build/bench/mcp_client_bench comes from a build with -DRUDIVIR_BUILD_BENCH=ON; without it
only the stdio rows run.)
"""

import asyncio
import json
import os
import subprocess
import sys
import threading
import time

import rudivir

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.environ.get("RUDIVIR_MCP_STDIO_SERVER", os.path.join(ROOT, "build", "src", "mcp", "mcp_stdio_test_server"))
MOUNT = os.path.join(ROOT, "build", "bench", "mcp_client_bench")
# The launcher allowlist admits python3, which becomes the server at once.
EXEC = "import os, sys; os.execv(sys.argv[1], sys.argv[1:])"
ARGS = {"text": "x" * 1024}


def p99(samples):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


# The server the clients talk to: the stdio server's path or the mount's URL.
TARGET = SERVER


def client():
    if TARGET.startswith("http://"):
        c = rudivir.McpClient(rudivir.http_transport(TARGET, trusted=True))
    else:
        c = rudivir.McpClient(rudivir.stdio_transport("/usr/bin/python3", ["-c", EXEC, SERVER]))
    c.initialize()
    for _ in range(50):
        c.call_tool("echo", ARGS)
    return c


def sequential(n):
    c, samples = client(), []
    started = time.perf_counter()
    for _ in range(n):
        t = time.perf_counter()
        c.call_tool("echo", ARGS)
        samples.append((time.perf_counter() - t) * 1000)
    return {"calls_per_second": n / (time.perf_counter() - started), "p99_ms": p99(samples)}


def threaded(n, threads=8):
    c, samples, lock = client(), [], threading.Lock()

    def work():
        mine = []
        for _ in range(n // threads):
            t = time.perf_counter()
            c.call_tool("echo", ARGS)
            mine.append((time.perf_counter() - t) * 1000)
        with lock:
            samples.extend(mine)

    pool = [threading.Thread(target=work) for _ in range(threads)]
    started = time.perf_counter()
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return {"calls_per_second": len(samples) / (time.perf_counter() - started), "p99_ms": p99(samples)}


def batched(n):
    c, samples = client(), []

    async def main():
        for _ in range(n // 100):
            t = time.perf_counter()
            await asyncio.gather(*[c.call_tool_async("echo", ARGS) for _ in range(100)])
            samples.append((time.perf_counter() - t) * 1000)

    started = time.perf_counter()
    asyncio.run(main())
    return {"calls_per_second": n / (time.perf_counter() - started), "p99_ms": p99(samples)}


def to_thread_ceiling(n):
    def nothing():
        return None

    async def main():
        for _ in range(n // 100):
            await asyncio.gather(*[asyncio.to_thread(nothing) for _ in range(100)])

    started = time.perf_counter()
    asyncio.run(main())
    return {"calls_per_second": n / (time.perf_counter() - started)}


def sdk(n):
    env = dict(os.environ, RUDIVIR_TESTS_DIR=os.path.join(ROOT, "tests"))
    out = subprocess.run(["node", os.path.join(ROOT, "bench", "mcp_python_client_sdk.cjs"), TARGET, str(n)],
                         capture_output=True, text=True, check=True, env=env)
    return json.loads(out.stdout)


def compare(n):
    ours = {"sequential": sequential(n), "threads_8": threaded(n), "batched_100": batched(n)}
    ceiling = to_thread_ceiling(n)
    theirs = sdk(n)
    pairs = {"sequential": ("sequential", "sequential"), "threads_8": ("threads_8", "sequential"),
             "batched_100": ("batched_100", "batched")}
    report = {"calls": n, "mcp_client": ours, "sdk_client": theirs, "ratios": {}}
    for name, (mine, peer) in pairs.items():
        report["ratios"][name] = {
            "calls_per_second": ours[mine]["calls_per_second"] / theirs[peer]["calls_per_second"],
            "p99_lower": ours[mine]["p99_ms"] < theirs[peer]["p99_ms"],
        }
    report["to_thread_ceiling"] = {
        "calls_per_second": ceiling["calls_per_second"],
        "ratio_to_sdk_batched": ceiling["calls_per_second"] / theirs["batched"]["calls_per_second"],
    }
    return report


def main():
    global TARGET
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    report = {"stdio": compare(n)}
    if os.path.exists(MOUNT):
        mount = subprocess.Popen([MOUNT], env=dict(os.environ, RUDIVIR_MCP_SERVE_MOUNT="1"), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        try:
            TARGET = mount.stdout.readline().strip()
            report["http"] = compare(n)
        finally:
            mount.stdin.close()
            mount.wait(timeout=30)
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()

"""Keep-alive GETs from Python threads through one guarded HttpClient against one
python3-requests Session and one python3-httpx Client, on the same server in the same run.

The server is the platform's own GET /health (no Python on the serving side), started by
Orlan.start() in a child process so that it shares no interpreter with the clients. Each row
runs 1 or 8 Python threads that share the one client object and send GETs back to back for
the given time; the figures are requests per second over all threads and this process's CPU
time per request (the client's own cost, whatever the server's latency). The guarded client
releases the interpreter lock for the whole request, so its threads overlap; the peers hold
it while they build and parse.

    PYTHONPATH=build/python /usr/bin/python3 bench/orlan_python_client_bench.py [--seconds 3]

Needs python3-requests and python3-httpx. Target: at least 3 times the faster peer's req/s
with 1 thread and 5 times with 8.
"""

import argparse
import os
import resource
import subprocess
import sys
import threading
import time

import httpx
import requests

from python_bench_serving import free_port, wait_until_up
from rudivir._rudivir import HttpClient

SERVER = """
import sys
from rudivir._rudivir import Orlan, OrlanConfig
Orlan(OrlanConfig(host="127.0.0.1", port=int(sys.argv[1]), enable_mcp=False, graceful_shutdown_timeout_secs=1)).start()
"""


def cpu_seconds():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def run(get, threads, seconds):
    """Requests per second over all threads, and this process's CPU microseconds per request."""
    counts = [0] * threads
    errors = []
    start = threading.Barrier(threads + 1)
    stop_at = [0.0]

    def worker(i):
        start.wait()
        n = 0
        try:
            while time.monotonic() < stop_at[0]:
                if get() != 200:
                    raise RuntimeError("non-200 answer")
                n += 1
        except Exception as e:  # reported after the run
            errors.append(e)
        counts[i] = n

    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    stop_at[0] = time.monotonic() + seconds
    began, cpu = time.monotonic(), cpu_seconds()
    start.wait()
    for t in pool:
        t.join()
    elapsed, cpu = time.monotonic() - began, cpu_seconds() - cpu
    if errors:
        raise SystemExit(f"errors during the run: {errors[0]!r}")
    total = max(sum(counts), 1)
    return total / elapsed, cpu / total * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    port = free_port()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(port)], env=env)
    try:
        wait_until_up(port)
        url = f"http://127.0.0.1:{port}/health"
        guarded = HttpClient(first_hop_policy="allow_loopback", max_retries=0)
        session = requests.Session()
        adapter = requests.adapters.HTTPAdapter(pool_connections=1, pool_maxsize=16)
        session.mount("http://", adapter)
        hx = httpx.Client(limits=httpx.Limits(max_connections=16, max_keepalive_connections=16))
        clients = {
            "HttpClient": lambda: guarded.get(url).status,
            "requests.Session": lambda: session.get(url).status_code,
            "httpx.Client": lambda: hx.get(url).status_code,
        }
        for get in clients.values():
            run(get, 1, 0.3)  # warm-up: connections open, code paths hot
        print(f"keep-alive GET /health, {args.seconds:g} s per row, load average {os.getloadavg()[0]:.2f}")
        for threads in (1, 8):
            figures = {name: run(get, threads, args.seconds) for name, get in clients.items()}
            rates = {name: rate for name, (rate, _) in figures.items()}
            peer = max(rates["requests.Session"], rates["httpx.Client"])
            target = 3 if threads == 1 else 5
            row = "  ".join(f"{name} {rate:,.0f} req/s ({cpu:.0f} us CPU/req)" for name, (rate, cpu) in figures.items())
            ratio = rates["HttpClient"] / peer
            print(f"{threads} thread(s): {row}  ratio {ratio:.2f}x (target {target}x) "
                  f"{'ok' if ratio >= target else 'BELOW TARGET'}")
        hx.close()
        session.close()
    finally:
        server.terminate()
        server.wait(10)


if __name__ == "__main__":
    main()

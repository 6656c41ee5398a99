"""A Python application on the platform against FastAPI on uvicorn, in the same run.

The Orlan app registers two Python handlers, an echo (POST /api/echo, `lambda d: d`) and one
that computes (POST /api/score, `score` of orlan_platform_fastapi.py: reads the parsed body and
answers a new JSON object), and serves them with Orlan.start() on a thread of this process;
GET /health is the platform's own route. FastAPI serves the same three routes
(orlan_platform_fastapi.py beside this file, open) on uvicorn with httptools and uvloop, with
1 and with 8 worker processes. Every row is `wrk -t4 -c64 -d10s` on loopback with a 200-byte
JSON body for the two handlers.

Printed per row: req/s and p99 (ms); for the Orlan rows also the process CPU time per request
(user + system of this process, all threads, over the wrk run). The Python-handler overhead
is the echo row's CPU per request minus the health row's: GET /health runs no Python, so the
difference is the Python call with its dict conversions plus the JSON body both ways, an upper
bound for the handler adapter alone. The load average is printed before and after: on a
shared machine the absolute numbers move with it, the same-run ratios much less.

    PYTHONPATH=build/python /usr/bin/python3 bench/orlan_python_app_bench.py [--seconds 10]

Needs wrk, python3-fastapi, python3-uvicorn, python3-httptools and python3-uvloop.
"""

import argparse
import json
import os
import resource
import shutil
import sys
import threading

from orlan_platform_fastapi import score
from python_bench_serving import free_port, platform_fastapi, wait_until_up, wrk_json
from rudivir._rudivir import Orlan, OrlanConfig

# GET /health, and the two handlers with the JSON body.
ROUTES = (("health", "/health", False), ("echo", "/api/echo", True), ("score", "/api/score", True))
_BASE = {"id": 12345, "name": "bench", "tags": ["a", "b", "c"], "payload": ""}
BODY = json.dumps(dict(_BASE, payload="x" * (200 - len(json.dumps(_BASE)))))  # 200 bytes


def wrk(url, post, seconds):
    return wrk_json(url, seconds, BODY if post else None)


def cpu_seconds():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def orlan_rows(seconds, routes):
    port = free_port()
    app = Orlan(OrlanConfig(host="127.0.0.1", port=port, enable_mcp=False, graceful_shutdown_timeout_secs=2))
    app.handler("echo", lambda d: d)
    app.handler("score", score)
    thread = threading.Thread(target=app.start, daemon=True)
    thread.start()
    wait_until_up(port)
    rows = {}
    try:
        for route, path, post in routes:
            wrk(f"http://127.0.0.1:{port}{path}", post, 1)  # warm-up
            before = cpu_seconds()
            rps, p99, requests = wrk(f"http://127.0.0.1:{port}{path}", post, seconds)
            cpu_us = (cpu_seconds() - before) / max(requests, 1) * 1e6
            rows[route] = (rps, p99, cpu_us)
    finally:
        app.shutdown()
        thread.join(15)
    return rows


def fastapi_rows(workers, seconds, routes):
    with platform_fastapi(workers, BENCH_AUTH="0") as port:
        rows = {}
        for route, path, post in routes:
            wrk(f"http://127.0.0.1:{port}{path}", post, 1)
            rps, p99, _ = wrk(f"http://127.0.0.1:{port}{path}", post, seconds)
            rows[route] = (rps, p99, None)
        return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--servers", default="orlan,1,8", help="orlan and FastAPI worker counts, comma-separated")
    parser.add_argument("--routes", default=",".join(name for name, _, _ in ROUTES))
    args = parser.parse_args()
    routes = [r for r in ROUTES if r[0] in args.routes.split(",")]
    for tool in ("wrk",):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is required")
    print("load average before: %.2f %.2f %.2f" % os.getloadavg(), flush=True)
    results = {}
    for server in args.servers.split(","):
        if server == "orlan":
            results["Orlan (Python handler)"] = orlan_rows(args.seconds, routes)
        else:
            results[f"FastAPI uvicorn {server} worker(s)"] = fastapi_rows(int(server), args.seconds, routes)
    print("load average after:  %.2f %.2f %.2f" % os.getloadavg())
    print(f"{'server':<28} {'route':<7} {'req/s':>10} {'p99 ms':>8} {'CPU us/req':>11}")
    for name, rows in results.items():
        for route, (rps, p99, cpu) in rows.items():
            cpu_text = f"{cpu:11.1f}" if cpu is not None else f"{'':>11}"
            print(f"{name:<28} {route:<7} {rps:10.0f} {p99:8.2f} {cpu_text}")
    orlan = results.get("Orlan (Python handler)")
    eight = results.get("FastAPI uvicorn 8 worker(s)")
    if orlan is None:
        return
    if eight is not None:
        for route in orlan:
            print(f"{route}: Orlan / FastAPI 8 workers = {orlan[route][0] / eight[route][0]:.2f}x req/s, "
                  f"p99 {orlan[route][1]:.2f} vs {eight[route][1]:.2f} ms")
    for route in ("echo", "score"):
        if route in orlan and "health" in orlan:
            print(f"Python-handler overhead ({route} CPU/req - health CPU/req): "
                  f"{orlan[route][2] - orlan['health'][2]:.1f} us")


if __name__ == "__main__":
    sys.exit(main())

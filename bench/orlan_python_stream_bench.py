"""Python WebSocket and SSE callbacks on the platform against FastAPI on uvicorn, in the same run.

The Orlan app registers `echo` with register_websocket("/ws", echo) and `ticks` with
register_sse("/events", ticks) (both in orlan_python_stream_fastapi.py beside this file) and
serves them with Orlan.start() on a thread of this process. FastAPI serves a WebSocket route
and a StreamingResponse route calling the same two functions on uvicorn (httptools, uvloop,
websockets), with 1 and with 8 worker processes.

Rows (orlan_python_stream_client.py, 4 client processes x 16 connections, like wrk -t4 -c64):
- ws: each connection echoes 100-byte text messages one after another; messages per second
  and the 99th percentile of the round trip;
- sse: each connection reads streams of BENCH_EVENTS (100) events one after another on a
  kept-alive connection; events per second and the 99th percentile of a stream's time from
  request to last event.

    PYTHONPATH=build/python /usr/bin/python3 bench/orlan_python_stream_bench.py [--seconds 10]

Needs python3-fastapi, python3-uvicorn, python3-httptools, python3-uvloop and
python3-websockets. The load average is printed before and after.
"""

import argparse
import contextlib
import json
import os
import subprocess
import sys
import threading
import time

from orlan_python_stream_fastapi import echo, ticks
from python_bench_serving import HERE, free_port, uvicorn_server, wait_until_up
from rudivir._rudivir import Orlan, OrlanConfig

CLIENTS, CONNS = 4, 16
ROWS = (("ws", "/ws"), ("sse", "/events"))


def load(kind, port, path, seconds, warmup=1.0):
    start = time.monotonic() + warmup + 0.5  # every client process connected and warm
    end = start + seconds
    procs = [subprocess.Popen([sys.executable, os.path.join(HERE, "orlan_python_stream_client.py"), kind, str(port),
                               path, str(CONNS), repr(start), repr(end)], stdout=subprocess.PIPE, text=True)
             for _ in range(CLIENTS)]
    count, times = 0, []
    for proc in procs:
        out, _ = proc.communicate(timeout=seconds + 60)
        if proc.returncode != 0:
            raise SystemExit(f"{kind} client failed ({proc.returncode})")
        result = json.loads(out)
        if result["error"]:
            raise SystemExit(f"{kind} client: {result['error']}")
        count += result["count"]
        times += result["times_us"]
    times.sort()
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))] / 1000 if times else float("nan")
    return count / seconds, p99


@contextlib.contextmanager
def orlan_server():
    port = free_port()
    app = Orlan(OrlanConfig(host="127.0.0.1", port=port, enable_mcp=False, graceful_shutdown_timeout_secs=2))
    app.register_websocket("/ws", echo)
    app.register_sse("/events", ticks)
    thread = threading.Thread(target=app.start, daemon=True)
    thread.start()
    wait_until_up(port)
    try:
        yield port
    finally:
        app.shutdown()
        thread.join(15)


def fastapi_server(workers):
    return uvicorn_server("orlan_python_stream_fastapi:app", workers, ("--ws", "websockets"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    print("load average before: %.2f %.2f %.2f" % os.getloadavg(), flush=True)
    servers = {"Orlan (Python callbacks)": orlan_server, "FastAPI uvicorn 1 worker": lambda: fastapi_server(1),
               "FastAPI uvicorn 8 workers": lambda: fastapi_server(8)}
    results = {}
    for name, serve in servers.items():
        with serve() as port:
            results[name] = {kind: load(kind, port, path, args.seconds) for kind, path in ROWS}
    print("load average after:  %.2f %.2f %.2f" % os.getloadavg())
    print(f"{'server':<28} {'row':<4} {'per s':>10} {'p99 ms':>8}")
    for name, rows in results.items():
        for kind, (rate, p99) in rows.items():
            print(f"{name:<28} {kind:<4} {rate:10.0f} {p99:8.2f}")
    orlan = results["Orlan (Python callbacks)"]
    one, eight = results["FastAPI uvicorn 1 worker"], results["FastAPI uvicorn 8 workers"]
    for kind, _ in ROWS:
        print(f"{kind}: Orlan / FastAPI 1 worker = {orlan[kind][0] / one[kind][0]:.2f}x, "
              f"/ 8 workers = {orlan[kind][0] / eight[kind][0]:.2f}x; "
              f"p99 {orlan[kind][1]:.2f} vs {one[kind][1]:.2f} / {eight[kind][1]:.2f} ms")


if __name__ == "__main__":
    sys.exit(main())

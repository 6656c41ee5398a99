"""Python WebSocket and SSE callbacks on the platform against FastAPI on uvicorn, in the same run.

The Orlan app registers `echo` with register_websocket("/ws", echo), and `ticks` and
`short_ticks` with register_sse("/events", ticks) and register_sse("/short", short_ticks) (all
in orlan_python_stream_fastapi.py beside this file), and serves them with Orlan.start() on a
thread of this process. FastAPI serves a WebSocket route and two StreamingResponse routes
calling the same functions on uvicorn (httptools, uvloop, websockets), with 1 and with 8
worker processes.

Rows (orlan_python_stream_client.py, 4 client processes x 16 connections, like wrk -t4 -c64):
- ws: each connection echoes 100-byte text messages one after another; messages per second
  and the 99th percentile of the round trip;
- sse: each connection reads streams of BENCH_EVENTS (1000) events one after another on a
  kept-alive connection; events per second and the 99th percentile of a stream's time from
  request to last event;
- sse10: the same with streams of BENCH_SHORT_EVENTS (10) events, where each stream's fixed
  cost counts.
For the sse rows also streams per second and the 99th percentile of the time from request to
the first event; for the Orlan rows the CPU share (of one core) of the platform's SSE threads
(the generator drains and the wake-up relay) and of its event loops over the run, and their
sum per stream.

    PYTHONPATH=build/python /usr/bin/python3 bench/orlan_python_stream_bench.py [--seconds 10]
        [--servers orlan,1,8] [--rows ws,sse,sse10] [--baseline OTHER_BUILD/python] [--rounds 1]

--baseline serves the same app from another build of the module (the path before a change,
say main's build) in a child process of its own, as one more server of the run (repeat it for
more builds); --rounds repeats the whole set of servers, in turn, so the builds alternate.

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

from orlan_python_stream_fastapi import echo, short_ticks, ticks
from python_bench_serving import HERE, free_port, uvicorn_server, wait_until_up
from rudivir._rudivir import Orlan, OrlanConfig

CLIENTS, CONNS = 4, 16
# Row name, client kind, path.
ROWS = (("ws", "ws", "/ws"), ("sse", "sse", "/events"), ("sse10", "sse", "/short"))
# Threads of this process whose CPU share a row reports, by name prefix.
THREADS = (("py-sse", "rudivir-py-sse"), ("relay", "rudivir-ssewake"), ("loops", "orlan-http"))


def p99_ms(times):
    times.sort()
    return times[min(len(times) - 1, int(len(times) * 0.99))] / 1000 if times else float("nan")


def thread_cpu(pid="self"):
    """CPU seconds of the threads of process `pid`, summed per THREADS prefix."""
    out = dict.fromkeys((name for name, _ in THREADS), 0.0)
    tick = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        for name, prefix in THREADS:
            if comm.startswith(prefix):
                out[name] += (int(fields[11]) + int(fields[12])) / tick
    return out


def load(kind, port, path, seconds, warmup=1.0):
    start = time.monotonic() + warmup + 0.5  # every client process connected and warm
    end = start + seconds
    procs = [subprocess.Popen([sys.executable, os.path.join(HERE, "orlan_python_stream_client.py"), kind, str(port),
                               path, str(CONNS), repr(start), repr(end)], stdout=subprocess.PIPE, text=True)
             for _ in range(CLIENTS)]
    count, times, firsts = 0, [], []
    for proc in procs:
        out, _ = proc.communicate(timeout=seconds + 60)
        if proc.returncode != 0:
            raise SystemExit(f"{kind} client failed ({proc.returncode})")
        result = json.loads(out)
        if result["error"]:
            raise SystemExit(f"{kind} client: {result['error']}")
        count += result["count"]
        times += result["times_us"]
        firsts += result["first_us"]
    return {"rate": count / seconds, "p99": p99_ms(times), "streams": len(firsts) / seconds,
            "first_p99": p99_ms(firsts)}


def measured(kind, port, path, seconds, threads):
    """load(), with the CPU share of the server's named threads over the run when `threads`
    names its process ("self" or a pid)."""
    before = thread_cpu(threads) if threads else None
    start = time.monotonic()
    row = load(kind, port, path, seconds)
    if threads:
        wall = time.monotonic() - start
        after = thread_cpu(threads)
        row["cpu"] = {name: (after[name] - before[name]) / wall for name in after}
    return row


@contextlib.contextmanager
def orlan_server():
    port = free_port()
    app = Orlan(OrlanConfig(host="127.0.0.1", port=port, enable_mcp=False, graceful_shutdown_timeout_secs=2))
    app.register_websocket("/ws", echo)
    app.register_sse("/events", ticks)
    app.register_sse("/short", short_ticks)
    thread = threading.Thread(target=app.start, daemon=True)
    thread.start()
    wait_until_up(port)
    try:
        yield port
    finally:
        app.shutdown()
        thread.join(15)


@contextlib.contextmanager
def baseline_server(pythonpath):
    """The same app served by the build at `pythonpath`, in a child process; yields its port
    and pid."""
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "orlan_python_stream_serve.py")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env=dict(os.environ, PYTHONPATH=pythonpath))
    try:
        line = server.stdout.readline()
        if not line:
            raise SystemExit(f"the baseline server at {pythonpath} did not start")
        yield int(line), str(server.pid)
    finally:
        server.stdin.close()
        server.wait(30)


def fastapi_server(workers):
    return uvicorn_server("orlan_python_stream_fastapi:app", workers, ("--ws", "websockets"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--servers", default="orlan,1,8", help="orlan and FastAPI worker counts, comma-separated")
    parser.add_argument("--rows", default=",".join(name for name, _, _ in ROWS))
    parser.add_argument("--baseline", action="append", default=[],
                        help="PYTHONPATH of another build, served as one more server (repeatable)")
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    wanted = args.rows.split(",")
    rows = [row for row in ROWS if row[0] in wanted]
    print("load average before: %.2f %.2f %.2f" % os.getloadavg(), flush=True)
    servers = {}
    for server in args.servers.split(","):
        if server == "orlan":
            servers["Orlan (Python callbacks)"] = lambda: with_pid(orlan_server(), "self")
        else:
            workers = int(server)
            servers[f"FastAPI uvicorn {workers} worker{'s' if workers > 1 else ''}"] = (
                lambda w=workers: with_pid(fastapi_server(w), None))
    for number, path in enumerate(args.baseline, 1):
        servers[f"Orlan baseline {number}"] = lambda path=path: baseline_server(path)
        print(f"Orlan baseline {number}: {path}")
    rounds = []
    for _ in range(args.rounds):
        results = {}
        for name, serve in servers.items():
            with serve() as (port, threads):
                results[name] = {row: measured(kind, port, path, args.seconds, threads) for row, kind, path in rows}
        rounds.append(results)
    print("load average after:  %.2f %.2f %.2f" % os.getloadavg())
    for number, results in enumerate(rounds, 1):
        if args.rounds > 1:
            print(f"round {number}")
        report(results)


@contextlib.contextmanager
def with_pid(server, pid):
    with server as port:
        yield port, pid


def report(results):
    print(f"{'server':<28} {'row':<5} {'per s':>10} {'p99 ms':>8} {'streams/s':>10} {'first p99':>10}  threads (cores)")
    for name, measured_rows in results.items():
        for row, r in measured_rows.items():
            streams = f"{r['streams']:10.0f} {r['first_p99']:10.2f}" if row != "ws" else f"{'':>10} {'':>10}"
            cpu = "  ".join(f"{k} {v:.2f}" for k, v in r.get("cpu", {}).items())
            if r.get("cpu") and row != "ws":
                # The server threads' CPU per stream: steadier than a rate on a busy machine.
                cpu += f"  = {sum(r['cpu'].values()) * 1e6 / r['streams']:.1f} us/stream"
            print(f"{name:<28} {row:<5} {r['rate']:10.0f} {r['p99']:8.2f} {streams}  {cpu}")
    orlan = results.get("Orlan (Python callbacks)")
    if orlan is None:
        return
    for name, peer in results.items():
        if peer is orlan:
            continue
        for row in orlan:
            line = (f"{row}: Orlan / {name} = {orlan[row]['rate'] / peer[row]['rate']:.2f}x, "
                    f"p99 {orlan[row]['p99']:.2f} vs {peer[row]['p99']:.2f} ms")
            if row != "ws":
                line += (f"; streams/s {orlan[row]['streams'] / peer[row]['streams']:.2f}x, first event p99 "
                         f"{orlan[row]['first_p99']:.2f} vs {peer[row]['first_p99']:.2f} ms")
            print(line)


if __name__ == "__main__":
    sys.exit(main())

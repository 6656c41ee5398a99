"""A2A from Python against the @a2a-js/sdk, in the same run.

- SendMessage on the SDK's express echo server (bench/a2a_service_sdk.mjs): A2AClient
  sequential and from 16 threads sharing one client, against the SDK's JSON-RPC client
  sequential and 16 in flight (target: at least 1.3 times the SDK's sequential calls/s).
- GetTask on our A2AService (a Python echo handler) served on 127.0.0.1: the same four
  rows (target: at least 2 times).
- wrk at 1, 16 and 64 connections posting SendMessage to A2AService with the Python echo
  handler and to the SDK's echo server (target: at least 2 times the requests/s and a
  lower p99), with each side's server CPU time per request.

Every row runs its sides in turn three times and reports the medians.

Until the platform class installs an A2AService itself, the service is served through the
test hooks' mount (build/python/_rudivir_testhooks).

    PYTHONPATH=build/python /usr/bin/python3 bench/a2a_python_bench.py [CALLS]
"""

import json
import os
import re
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from rudivir import _rudivir as r
import _rudivir_testhooks as hooks

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS = os.path.join(ROOT, "tests")
ENV = dict(os.environ, RUDIVIR_TESTS_DIR=TESTS)
BODY = {"messageId": "b", "role": "ROLE_USER", "parts": [{"text": "hello"}]}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sdk_server():
    proc = subprocess.Popen(["node", os.path.join(ROOT, "bench", "a2a_service_sdk.mjs")], stdout=subprocess.PIPE,
                            env=ENV)
    port = json.loads(proc.stdout.readline())["port"]
    return proc, f"http://127.0.0.1:{port}"


def our_service():
    def handler(message, context):
        return r.A2AMessage("r-" + message.message_id, "ROLE_AGENT", message.parts, context_id=context["context_id"])

    port = free_port()
    base = f"http://127.0.0.1:{port}"
    service = r.A2AService("echo", "says it back", base + "/a2a/rpc", handler)
    return hooks.a2a_serve_service(service, port), base


def ours(base, call, n):
    c = r.A2AClient(base, allow_private_card_endpoints=True, allow_private_network_transport=True)
    endpoint = base + "/a2a/rpc"
    for _ in range(50):
        call(c, endpoint)
    started = time.perf_counter()
    for _ in range(n):
        call(c, endpoint)
    seq = n / (time.perf_counter() - started)

    def work():
        for _ in range(n // 16):
            call(c, endpoint)

    pool = [threading.Thread(target=work) for _ in range(16)]
    started = time.perf_counter()
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return {"sequential": seq, "threads16": (n // 16) * 16 / (time.perf_counter() - started)}


def sdk_client(base, method, n, task_id=""):
    out = subprocess.run(["node", os.path.join(ROOT, "bench", "a2a_python_client_sdk.mjs")],
                         input=json.dumps({"base": base, "method": method, "id": task_id, "calls": n}),
                         capture_output=True, text=True, check=True, env=ENV)
    return json.loads(out.stdout)


def own_cpu_s():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def process_cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(url, connections, cpu_s, seconds=5):
    script = ('wrk.method = "POST"\nwrk.headers["A2A-Version"] = "1.0"\n'
              'wrk.headers["Content-Type"] = "application/json"\n'
              f'wrk.body = {json.dumps(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "SendMessage", "params": {"message": BODY}}))}\n')
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(script)
    cpu_before = cpu_s()
    try:
        out = subprocess.run(["wrk", "-t", str(min(connections, 4)), "-c", str(connections), "-d", f"{seconds}s",
                              "--latency", "-s", f.name, url], capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(f.name)
    cpu = cpu_s() - cpu_before
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    value, unit = re.search(r"99%\s+([\d.]+)(us|ms|s)", out).groups()
    p99_ms = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
    return {"requests_per_second": rps, "p99_ms": p99_ms, "cpu_us_per_req": cpu * 1e6 / max(requests, 1)}


ROUNDS = 3


def in_turn(sides):
    """Runs each side's measurement in turn, ROUNDS times, so a change in the machine's load
    meets both alike; each figure is the median of its rounds."""
    runs = {name: [] for name in sides}
    for _ in range(ROUNDS):
        for name, measure in sides.items():
            runs[name].append(measure())
    return {name: {key: statistics.median(run[key] for run in figures) for key in figures[0]}
            for name, figures in runs.items()}


def wrk_rows(ours, theirs, connections, peer_pid):
    peer_cpu = lambda: process_cpu_s(peer_pid)  # noqa: E731
    wrk(ours, connections, own_cpu_s, seconds=1)  # warm-up
    wrk(theirs, connections, peer_cpu, seconds=1)
    return in_turn({"a2a_service": lambda: wrk(ours, connections, own_cpu_s),
                    "sdk_server": lambda: wrk(theirs, connections, peer_cpu)})


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    peer, peer_base = sdk_server()
    served, our_base = our_service()
    try:
        send = lambda c, e: c.send_message(e, BODY)  # noqa: E731
        report = {"calls": n}
        report["send_message_on_sdk_server"] = in_turn({"a2a_client": lambda: ours(peer_base, send, n),
                                                        "sdk_client": lambda: sdk_client(peer_base, "SendMessage", n)})
        # GetTask needs a stored task: a second service whose handler opens one.
        served_tasks, tasks_base = task_service()
        try:
            opened = r.A2AClient(tasks_base, allow_private_card_endpoints=True, allow_private_network_transport=True)
            task_id = opened.send_message(tasks_base + "/a2a/rpc", BODY)["id"]
            get = lambda c, e: c.get_task(e, task_id)  # noqa: E731
            report["get_task_on_a2a_service"] = in_turn({"a2a_client": lambda: ours(tasks_base, get, n),
                                                         "sdk_client": lambda: sdk_client(tasks_base, "GetTask", n,
                                                                                          task_id)})
        finally:
            served_tasks.stop()
        report["wrk_send_message"] = {
            str(c): wrk_rows(our_base + "/a2a/rpc", peer_base + "/a2a/rpc", c, peer.pid) for c in (1, 16, 64)}
    finally:
        served.stop()
        peer.kill()
        peer.wait()
    for row in ("send_message_on_sdk_server", "get_task_on_a2a_service"):
        mine, theirs = report[row]["a2a_client"], report[row]["sdk_client"]
        report[row]["ratios"] = {"sequential": mine["sequential"] / theirs["sequential"],
                                 "threads16_vs_inflight16": mine["threads16"] / theirs["inflight16"]}
    for c, sides in report["wrk_send_message"].items():
        a, b = sides["a2a_service"], sides["sdk_server"]
        sides["ratio"] = a["requests_per_second"] / b["requests_per_second"]
        sides["p99_lower"] = a["p99_ms"] < b["p99_ms"]
    print(json.dumps(report, indent=2))


def task_service():
    def handler(message, context):
        return r.A2ATask.from_dict({"id": "t-" + message.message_id, "contextId": context["context_id"],
                                    "status": {"state": "TASK_STATE_COMPLETED"}})

    port = free_port()
    base = f"http://127.0.0.1:{port}"
    return hooks.a2a_serve_service(r.A2AService("tasks", "opens tasks", base + "/a2a/rpc", handler), port), base


if __name__ == "__main__":
    main()

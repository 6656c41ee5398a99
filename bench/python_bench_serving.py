"""What the Python serving benchmarks share: a free loopback port, a wait until a server
listens on it (the benchmark ends when none does), the FastAPI peer of the platform benches
on uvicorn, and one wrk run read into figures."""
import contextlib
import json
import os
import re
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until_up(port, deadline=30.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on port {port}")


def run_wrk(url, script, seconds):
    """wrk -t4 -c64 for `seconds` with the request script at path `script`: its req/s, its
    99th percentile in ms, the request count, and whether it saw non-2xx answers or
    socket errors."""
    out = subprocess.run(["wrk", "-t4", "-c64", f"-d{seconds}s", "--latency", "-s", script, url],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    value, unit = re.search(r"\s99%\s+([\d.]+)(us|ms|s)\b", out).groups()
    p99 = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
    return rps, p99, requests, "Non-2xx" in out or "Socket errors" in out, out


@contextlib.contextmanager
def uvicorn_server(app, workers, extra_args=(), **env):
    """The ASGI `app` ("module:attribute" beside this file) on uvicorn (httptools, uvloop) with
    `workers` processes, the extra uvicorn arguments and the given environment settings; yields
    its port once every worker is up."""
    port = free_port()
    server = subprocess.Popen(
        ["/usr/bin/python3", "-m", "uvicorn", app, "--app-dir", HERE, "--host", "127.0.0.1",
         "--port", str(port), "--workers", str(workers), "--loop", "uvloop", "--http", "httptools",
         *extra_args, "--no-access-log", "--log-level", "warning"], env=dict(os.environ, PATH="/usr/bin:/bin", **env))
    try:
        wait_until_up(port)
        time.sleep(1.0 if workers > 1 else 0.2)  # every worker up before the load
        yield port
    finally:
        server.terminate()
        server.wait(20)


def platform_fastapi(workers, **env):
    """orlan_platform_fastapi:app on uvicorn with `workers` processes and the given BENCH_*
    settings."""
    return uvicorn_server("orlan_platform_fastapi:app", workers, **env)


def wrk_json(url, seconds, body=None, headers=None):
    """run_wrk with a request script: a POST of the JSON text `body` when given (else GET),
    with the extra `headers`; a run that saw errors ends the benchmark. Returns req/s, p99
    in ms and the request count."""
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as lua:
        if body is not None:
            lua.write('wrk.method = "POST"\nwrk.body = ' + json.dumps(body) + "\n")
            lua.write('wrk.headers["Content-Type"] = "application/json"\n')
        for name, value in (headers or {}).items():
            lua.write(f"wrk.headers[{json.dumps(name)}] = {json.dumps(value)}\n")
    try:
        rps, p99, requests, bad, out = run_wrk(url, lua.name, seconds)
    finally:
        os.unlink(lua.name)
    if bad:
        raise SystemExit("wrk saw errors:\n" + out)
    return rps, p99, requests

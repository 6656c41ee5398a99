"""What the Python serving benchmarks share: a free loopback port, a wait until a server
listens on it (the benchmark ends when none does), and one wrk run read into figures."""
import re
import socket
import subprocess
import time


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

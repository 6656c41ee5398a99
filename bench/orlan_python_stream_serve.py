"""Serves the stream benchmark's Orlan app (the routes orlan_python_stream_bench.py serves in
its own process) from whatever build PYTHONPATH points at, for a row against another build
of the platform in the same run: prints the port once bound, serves until its input closes.

    PYTHONPATH=<build>/python orlan_python_stream_serve.py
"""
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from orlan_python_stream_fastapi import echo, short_ticks, ticks  # noqa: E402
from python_bench_serving import free_port, wait_until_up  # noqa: E402
from rudivir._rudivir import Orlan, OrlanConfig  # noqa: E402


def main():
    port = free_port()
    app = Orlan(OrlanConfig(host="127.0.0.1", port=port, enable_mcp=False, graceful_shutdown_timeout_secs=2))
    app.register_websocket("/ws", echo)
    app.register_sse("/events", ticks)
    app.register_sse("/short", short_ticks)
    thread = threading.Thread(target=app.start, daemon=True)
    thread.start()
    wait_until_up(port)
    print(port, flush=True)
    sys.stdin.read()
    app.shutdown()
    thread.join(15)


if __name__ == "__main__":
    main()

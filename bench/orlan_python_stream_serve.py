"""Serves the stream benchmark's Orlan app (the routes orlan_python_stream_bench.py serves in
its own process) from whatever build PYTHONPATH points at, for a row against another build
of the platform in the same run: prints the port once bound, serves until its input closes.

    PYTHONPATH=<build>/python orlan_python_stream_serve.py
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from orlan_python_stream_bench import orlan_server  # noqa: E402


def main():
    with orlan_server() as port:
        print(port, flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    main()

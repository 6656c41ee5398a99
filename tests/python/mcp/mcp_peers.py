"""Paths and helpers of the MCP test peers (shared by conftest.py and the tests)."""

import json
import os
import subprocess

import pytest

_HERE = os.path.dirname(os.path.abspath(__file__))
TESTS_DIR = os.path.dirname(os.path.dirname(_HERE))
PEERS = os.path.join(_HERE, "peers")
SDK_SERVER = os.path.join(PEERS, "sdk_server.mjs")
STUB_SERVER = os.path.join(PEERS, "stub_server.py")


def need(what, present):
    if present:
        return
    if os.environ.get("CI") == "true":
        pytest.fail(f"test peer missing: {what}")
    pytest.skip(f"test peer missing: {what}")


class HttpPeer:
    """The SDK's streamable HTTP server on 127.0.0.1, restartable on the same port."""

    def __init__(self, node, mode):
        self.node, self.mode, self.port, self.proc = node, mode, 0, None
        self.start()

    def start(self):
        self.proc = subprocess.Popen([self.node, SDK_SERVER, "http", self.mode, str(self.port)],
                                     stdout=subprocess.PIPE, env=dict(os.environ, RUDIVIR_TESTS_DIR=TESTS_DIR))
        self.port = json.loads(self.proc.stdout.readline())["port"]

    def stop(self):
        self.proc.kill()
        self.proc.wait()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/mcp"

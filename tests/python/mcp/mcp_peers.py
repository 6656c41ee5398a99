"""Paths and helpers of the MCP test peers (shared by conftest.py and the tests)."""

import os

from node_peers import TESTS_DIR, NodeServer, need, node_args  # noqa: F401  (re-exported to the tests)

_HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(_HERE, "peers")
SDK_SERVER = os.path.join(PEERS, "sdk_server.mjs")
STUB_SERVER = os.path.join(PEERS, "stub_server.py")
SDK = "@modelcontextprotocol/sdk"


class HttpPeer:
    """The SDK's streamable HTTP server on 127.0.0.1, restartable on the same port."""

    def __init__(self, mode):
        self.mode, self.port, self.server = mode, 0, None
        self.start()

    def start(self):
        self.server = NodeServer(SDK_SERVER, "http", self.mode, self.port, packages=[SDK])
        self.port = self.server.port

    def stop(self):
        self.server.stop()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/mcp"

import os
import shutil

import pytest

from mcp_peers import TESTS_DIR, HttpPeer, need


@pytest.fixture(scope="session")
def node():
    path = shutil.which("node", path="/usr/bin:/usr/local/bin")
    need("node", path)
    need("@modelcontextprotocol/sdk",
         os.path.isdir(os.path.join(TESTS_DIR, "node_modules", "@modelcontextprotocol", "sdk")))
    os.environ["RUDIVIR_TESTS_DIR"] = TESTS_DIR
    return path


@pytest.fixture(params=["json", "sse"])
def http_peer(node, request):
    peer = HttpPeer(node, request.param)
    yield peer
    peer.stop()

import os

import pytest
from mcp_peers import SDK, TESTS_DIR, HttpPeer
from node_peers import node_program


@pytest.fixture(scope="session")
def node():
    path = node_program(SDK)
    # Peers started through the client under test find the SDK through this variable.
    os.environ["RUDIVIR_TESTS_DIR"] = TESTS_DIR
    return path


@pytest.fixture(params=["json", "sse"])
def http_peer(node, request):
    peer = HttpPeer(request.param)
    yield peer
    peer.stop()

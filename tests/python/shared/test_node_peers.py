"""The Node.js peer helper: peers see the Web Crypto global on every supported Node.js, and a
peer that fails, dies or stalls before it is ready fails its test with its own stderr."""

import json

import pytest
from node_peers import NodeServer, node_program, run_node


@pytest.fixture
def script(tmp_path):
    node_program()

    def write(name, text):
        path = tmp_path / name
        path.write_text(text)
        return path
    return write


@pytest.mark.parametrize("name", ["peer.mjs", "peer.cjs"])
def test_peers_see_web_crypto(script, name):
    peer = script(name, "const b = new Uint8Array(4); crypto.getRandomValues(b);\n"
                        "console.log(JSON.stringify([typeof crypto.subtle.digest, typeof crypto.randomUUID(), b.length]));")
    assert json.loads(run_node(peer).stdout) == ["function", "string", 4]


@pytest.mark.parametrize("text, what", [
    ("console.error('boom: no such API'); process.exit(3);", "ended before it was ready (exit code 3)"),
    ("console.error('boom: no such API'); console.log('listening'); setInterval(() => {}, 1000);",
     "printed 'listening' in place of its readiness (exit code -9)"),
    ("console.error('boom: no such API'); setInterval(() => {}, 1000);", "was not ready within 2 s (exit code -9)"),
])
def test_a_peer_not_ready_fails_with_its_stderr(script, text, what):
    peer = script("peer.mjs", text)
    with pytest.raises(pytest.fail.Exception) as failed:
        NodeServer(peer, ready_timeout=2)
    assert str(failed.value).startswith(f"node peer peer.mjs {what}; its stderr:\n")
    assert "boom: no such API" in str(failed.value)


def test_a_failing_script_fails_with_its_stderr(script):
    peer = script("peer.cjs", "console.log('partial'); throw new Error('boom: no such API');")
    with pytest.raises(pytest.fail.Exception) as failed:
        run_node(peer)
    assert str(failed.value).startswith("node peer peer.cjs exited with 1; its stderr:\n")
    assert "Error: boom: no such API" in str(failed.value)


def test_a_ready_server_serves_until_its_input_closes(script):
    peer = script("peer.mjs", "console.log(JSON.stringify({port: 7}));\n"
                              "process.stdin.on('end', () => process.exit(0)); process.stdin.resume();")
    with NodeServer(peer, stdin=True) as server:
        assert (server.port, server.proc.poll()) == (7, None)
    assert server.proc.returncode == 0

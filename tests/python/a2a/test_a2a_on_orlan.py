"""An A2AService installed on an Orlan application: the platform serves its card and its
JSON-RPC endpoint, and the engine's own client talks to both."""
import threading

import httpx
import pytest
from serving import on_a_free_port, wait_bound

from rudivir import _rudivir as r


def echo(message, context):
    return message


@pytest.fixture
def served():
    def start(port):  # the card names the address, so the port is chosen first
        base = f"http://127.0.0.1:{port}"
        app = r.Orlan(r.OrlanConfig(host="127.0.0.1", port=port, enable_mcp=False, graceful_shutdown_timeout_secs=5,
                                    a2a_allowed_origins=["https://app.example"], a2a_allow_absent_origin=True))
        app.set_a2a_service(r.A2AService("py-agent", "a Python agent", base + "/a2a/rpc", echo))
        errors = []

        def serve():
            try:
                app.start()
            except BaseException as e:  # reported below
                errors.append(e)

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        try:
            wait_bound(app, thread)
        except AssertionError:
            thread.join(15)
            if errors:
                raise errors[0] from None  # a port taken meanwhile is tried again
            raise
        return app, thread, errors, base

    app, thread, errors, base = on_a_free_port(start)
    yield base
    app.shutdown()
    thread.join(15)
    assert not thread.is_alive()
    assert not errors


def test_the_platform_serves_the_card_and_the_endpoint(served):
    card = httpx.get(served + "/.well-known/agent-card.json", timeout=10)
    assert card.status_code == 200
    assert card.json()["name"] == "py-agent"
    etag = card.headers["etag"]
    assert httpx.get(served + "/.well-known/agent-card.json", headers={"If-None-Match": etag},
                     timeout=10).status_code == 304
    refused = httpx.get(served + "/.well-known/agent-card.json", headers={"Origin": "https://evil.example"},
                        timeout=10)
    assert (refused.status_code, refused.text) == (403, "origin not allowed")

    client = r.A2AClient(served, allow_private_card_endpoints=True, allow_private_network_transport=True)
    answer = client.send_message(served + "/a2a/rpc",
                                 {"messageId": "m1", "role": "ROLE_USER", "parts": [{"text": "hi"}]})
    assert answer["parts"] == [{"text": "hi"}]


def test_only_an_a2a_service_is_taken():
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'A2AService'$"):
        r.Orlan().set_a2a_service(5)

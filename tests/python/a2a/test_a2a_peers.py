"""A2AClient against the @a2a-js/sdk server, and the SDK's client against our A2AService."""

import json
import os

import pytest
from node_peers import NodeServer, node_program, run_node
from serving import on_a_free_port

from rudivir import _rudivir as r

hooks = pytest.importorskip("_rudivir_testhooks")

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
SDK_SERVER = os.path.join(HERE, "peers", "sdk_echo_server.mjs")
SDK_CLIENT = os.path.join(ROOT, "src", "a2a", "tests", "peers", "a2a_client_peer.mjs")
SDK = "@a2a-js/sdk"


@pytest.fixture(scope="module")
def node():
    return node_program(SDK)


@pytest.fixture(scope="module")
def sdk_server(node):
    with NodeServer(SDK_SERVER, packages=[SDK], stdin=True) as peer:
        yield f"http://127.0.0.1:{peer.port}"


def text_message(mid, text):
    return r.A2AMessage(mid, "ROLE_USER", [r.A2APart.text(text)]).to_dict()


def test_client_against_the_sdk_server(sdk_server):
    c = r.A2AClient(sdk_server, allow_private_card_endpoints=True, allow_private_network_transport=True)
    fetched = c.fetch_agent_card()
    assert fetched["name"] == "sdk-echo" and list(fetched) == sorted(fetched)
    endpoint = c.rpc_endpoint(fetched)
    assert endpoint == sdk_server + "/rpc"

    # The SDK wraps its answer; the client hands it back as it came.
    reply = c.send_message(endpoint, text_message("m1", "hello"))
    assert list(reply) == ["message"] and reply["message"]["parts"] == [{"text": "hello"}]
    opened = c.send_message(endpoint, text_message("m2", "task please"))
    assert list(opened) == ["task"]
    task = opened["task"]
    assert task["status"]["state"] == "TASK_STATE_COMPLETED"

    got = c.get_task(endpoint, task["id"])
    assert got["id"] == task["id"] and got["artifacts"][0]["parts"] == [{"text": "task please"}]
    assert r.A2ATask.from_dict(got).status.is_terminal

    with pytest.raises(r.A2AValidationError) as caught:
        c.cancel_task(endpoint, task["id"])
    assert (caught.value.code, caught.value.reason) == (-32002, "TASK_NOT_CANCELABLE")
    with pytest.raises(r.A2AValidationError) as caught:
        c.get_task(endpoint, "nope")
    e = caught.value
    assert type(e) is r.A2AValidationError
    assert (str(e), e.code, e.reason, e.violations) == ("Task not found: nope", -32001, "TASK_NOT_FOUND", [])
    assert not hasattr(e, "failure_kind")


def test_sdk_client_against_our_service(node):
    def handler(message, context):
        return r.A2ATask.from_dict({"id": "t-" + message.message_id, "contextId": context["context_id"],
                                    "status": {"state": "TASK_STATE_WORKING"}})

    def at(port):
        base = f"http://127.0.0.1:{port}"
        service = r.A2AService("py-agent", "a Python agent", base + "/a2a/rpc", handler)
        return hooks.a2a_serve_service(service, port), base

    served, base = on_a_free_port(at)  # the card names its own address
    try:
        ours = r.A2AClient(base, allow_private_card_endpoints=True, allow_private_network_transport=True)
        for mid in ("keep", "drop"):
            ours.send_message(base + "/a2a/rpc", text_message(mid, "work"))
        done = run_node(SDK_CLIENT, packages=[SDK], input=json.dumps({"base": base, "get": "t-keep", "cancel": "t-drop"}),
                        timeout=60)
        out = json.loads(done.stdout)
    finally:
        served.stop()
    assert "error" not in out, out
    assert out["task"]["id"] == "t-keep" and out["task"]["status"]["state"] == "TASK_STATE_WORKING"
    assert out["canceled"]["id"] == "t-drop" and out["canceled"]["status"]["state"] == "TASK_STATE_CANCELED"
    assert sorted(t["id"] for t in out["listed"]["tasks"]) == ["t-drop", "t-keep"]
    assert "nope" in out["missing"]
    # Our service answers SendMessage with the bare task or message, which this SDK version cannot read.
    assert out["sent"] == "Invalid response: missing payload"

"""A2AClient against the @a2a-js/sdk server, and the SDK's client against our A2AService."""

import json
import os
import shutil
import socket
import subprocess

import pytest

from rudivir import _rudivir as r

hooks = pytest.importorskip("_rudivir_testhooks")

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS_DIR = os.path.dirname(os.path.dirname(HERE))
ROOT = os.path.dirname(TESTS_DIR)
SDK_SERVER = os.path.join(HERE, "peers", "sdk_echo_server.mjs")
SDK_CLIENT = os.path.join(ROOT, "src", "a2a", "tests", "peers", "a2a_client_peer.mjs")


def need(what, present):
    if present:
        return
    if os.environ.get("CI") == "true":
        pytest.fail(f"test peer missing: {what}")
    pytest.skip(f"test peer missing: {what}")


@pytest.fixture(scope="module")
def node():
    path = shutil.which("node", path="/usr/bin:/usr/local/bin")
    need("node", path)
    need("@a2a-js/sdk", os.path.isdir(os.path.join(TESTS_DIR, "node_modules", "@a2a-js", "sdk")))
    return path


@pytest.fixture(scope="module")
def sdk_server(node):
    proc = subprocess.Popen([node, SDK_SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=dict(os.environ, RUDIVIR_TESTS_DIR=TESTS_DIR))
    port = json.loads(proc.stdout.readline())["port"]
    yield f"http://127.0.0.1:{port}"
    proc.stdin.close()
    proc.wait(timeout=10)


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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_sdk_client_against_our_service(node):
    def handler(message, context):
        return r.A2ATask.from_dict({"id": "t-" + message.message_id, "contextId": context["context_id"],
                                    "status": {"state": "TASK_STATE_WORKING"}})

    port = free_port()
    base = f"http://127.0.0.1:{port}"
    service = r.A2AService("py-agent", "a Python agent", base + "/a2a/rpc", handler)
    served = hooks.a2a_serve_service(service, port)
    try:
        ours = r.A2AClient(base, allow_private_card_endpoints=True, allow_private_network_transport=True)
        for mid in ("keep", "drop"):
            ours.send_message(base + "/a2a/rpc", text_message(mid, "work"))
        done = subprocess.run([node, SDK_CLIENT], input=json.dumps({"base": base, "get": "t-keep", "cancel": "t-drop"}),
                              capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, RUDIVIR_TESTS_DIR=TESTS_DIR))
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

import json
import re
import sys
import threading

import pytest

import rudivir._rudivir as r


def test_permission_manager():
    pm = r.PermissionManager()
    assert repr(pm) == "PermissionManager(scope_count=0)" and not pm.is_allowed(["x"], "t")
    pm.register_many("docs:read", ["search_documents", "list_documents"])
    pm.register("docs:write", "create_document")
    pm.register("docs:write", "create_document")
    assert pm.is_allowed(["docs:read"], "search_documents") and not pm.is_allowed(["docs:read"], "create_document")
    assert not pm.is_allowed([], "search_documents") and not pm.is_allowed(["DOCS:READ"], "search_documents")
    assert pm.scope_count() == 2
    assert pm.tools_for_scope("docs:read") == ["list_documents", "search_documents"] and pm.tools_for_scope("x") == []
    with pytest.raises(PermissionError) as denied:
        pm.check_or_deny(["a", "b"], "create_document")
    assert str(denied.value) == "permission denied for tool 'create_document' (scope_count=2)"
    assert pm.check_or_deny(["docs:write"], "create_document") is None
    assert pm.revoke_tool("create_document") and pm.scope_count() == 1 and not pm.revoke_tool("create_document")
    assert not pm.replace_tool_scopes("search_documents", ["docs:read", "docs:read"])
    assert pm.replace_tool_scopes("search_documents", [])
    pm.register_many("s", [])
    assert pm.scope_count() == 2 and pm.tools_for_scope("s") == []
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        pm.is_allowed("docs:read", "x")
    with pytest.raises(TypeError):
        r.PermissionManager(1)
    pm.clear()
    assert pm.scope_count() == 0 and not pm.is_allowed(["docs:read"], "list_documents")


def answer_with(system, content):
    seen = []

    def send(text):
        seen.append(json.loads(text))
        assert system.provide_input(seen[-1]["id"], content) is True
        assert system.provide_input(seen[-1]["id"], content) is False

    return send, seen


def test_request_answered_inside_the_callback():
    system = r.ElicitationSystem()
    with pytest.raises(RuntimeError, match="^MCP transport error: no elicitation transport bound$"):
        system.request_input("Name?")
    assert system.pending_count() == 0 and not system.is_transport_bound()
    send, seen = answer_with(system, {"z": 1, "a": 2**64 - 1})
    system.bind_transport(send)
    got = system.request_input("Name?", timeout_secs=0)
    assert got == {"z": 1, "a": 2**64 - 1} and list(got) == ["a", "z"]
    [message] = seen
    assert list(message) == ["jsonrpc", "method", "params", "id"] and message["method"] == "elicitation/create"
    assert set(message["params"]) == {"prompt", "requestId"} and message["params"]["requestId"] == message["id"]
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", message["id"])
    assert system.pending_count() == 0


@pytest.mark.parametrize(
    "schema, content, detail",
    [
        ({"type": "object", "required": ["name"]}, {"name": "x"}, None),
        ({"type": "object", "required": ["name"]}, {}, "missing required field 'name'"),
        ({"type": "object", "required": ["name"]}, [1], "type mismatch: schema requires 'object', got 'array'"),
        ({"type": "integer"}, 3, None),
        ({"type": "integer", "maximum": 2**64 - 1}, 2**64 - 1, None),
        ({"type": "integer"}, 3.0, "type mismatch: schema requires 'integer', got 'number'"),
        ({"type": "number"}, 3.0, None),
        ({"required": []}, "text", "required fields declared but value is not an object"),
        ([1, 2], "anything", None),
        ({"type": ["string", "null"]}, 5, None),
    ],
)
def test_schema_check(schema, content, detail):
    system = r.ElicitationSystem()
    send, seen = answer_with(system, content)
    system.bind_transport(send)
    if detail is None:
        assert system.request_input("q", schema, 5) == content
        assert seen[0]["params"]["schema"] == schema
    else:
        with pytest.raises(r.ElicitationSchemaValidationError) as failed:
            system.request_input("q", schema, 5)
        assert str(failed.value) == f"schema validation failed (request_id={seen[0]['id']}): {detail}"
        assert isinstance(failed.value, ValueError)


def test_timeout_cancel_rebind_and_send_failures():
    system = r.ElicitationSystem(lambda text: None)
    with pytest.raises(r.ElicitationTimeoutError, match=r"^elicitation timed out \(request_id=[0-9a-f-]{36}\)$"):
        system.request_input("q", timeout_secs=-5)
    assert system.pending_count() == 0
    with pytest.raises(r.ElicitationTimeoutError):
        system.request_input("q", timeout_secs=float("nan"))
    with pytest.raises(ValueError, match="^timeout_secs must be a finite, non-negative duration value"):
        system.request_input("q", timeout_secs=float("inf"))
    with pytest.raises(TypeError):
        system.request_input("q", timeout_secs="1")

    def cancel(text):
        assert system.cancel_request(json.loads(text)["id"]) is True

    system.bind_transport(cancel)
    with pytest.raises(r.ElicitationCancelledError, match=r"\): cancelled$"):
        system.request_input("q")
    assert system.cancel_request("nope") is False

    system.bind_transport(lambda text: system.bind_transport(lambda t: None))
    with pytest.raises(r.ElicitationTransportReboundError) as rebound:
        system.request_input("q")
    assert str(rebound.value) == "elicitation transport rebound; 1 pending request(s) failed"

    system.bind_transport(lambda text: system.unbind_transport())
    with pytest.raises(r.ElicitationTransportReboundError):
        system.request_input("q")
    assert not system.is_transport_bound()

    def broken(text):
        raise ValueError("no route")

    system.bind_transport(broken)
    with pytest.raises(RuntimeError) as failed:
        system.request_input("q")
    assert str(failed.value) == "MCP transport error: python send callback: ValueError: no route"
    assert system.pending_count() == 0
    for bad in (1, None):
        with pytest.raises(ValueError, match="^send callback must be callable$"):
            system.bind_transport(bad) if bad is None else r.ElicitationSystem(bad)
    with pytest.raises(ValueError, match="^not JSON-serializable: "):
        system.provide_input("x", float("nan"))


def test_bound_to_its_thread():
    system = r.ElicitationSystem()
    caught = []

    def other():
        try:
            system.pending_count()
        except BaseException as e:  # noqa: BLE001
            caught.append(e)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    [error] = caught
    assert not isinstance(error, Exception) and isinstance(error, BaseException)
    assert str(error) == "ElicitationSystem is unsendable, but sent to another thread"
    assert type(error).__name__ == "PanicException" and not hasattr(r, "PanicException")
    assert system.pending_count() == 0


def test_released_on_another_thread_is_reported_and_freed():
    box = []
    t = threading.Thread(target=lambda: box.append(r.ElicitationSystem()))
    t.start()
    t.join()
    seen, previous = [], sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        box.clear()
    finally:
        sys.unraisablehook = previous
    [report] = seen
    assert type(report.exc_value) is RuntimeError
    assert str(report.exc_value) == "ElicitationSystem is unsendable and is being dropped on another thread"

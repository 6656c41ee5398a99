import base64
import math

import pytest

from rudivir import _rudivir as r

STATES = ["TASK_STATE_UNSPECIFIED", "TASK_STATE_SUBMITTED", "TASK_STATE_WORKING", "TASK_STATE_INPUT_REQUIRED",
          "TASK_STATE_AUTH_REQUIRED", "TASK_STATE_COMPLETED", "TASK_STATE_FAILED", "TASK_STATE_CANCELED",
          "TASK_STATE_REJECTED"]


def refusal(call, *args):
    with pytest.raises(r.A2AValidationError) as raised:
        call(*args)
    return str(raised.value), raised.value.violations


def test_exception_types_and_their_bases():
    assert r.A2AValidationError.__mro__[1] is ValueError
    assert repr(r.A2AValidationError) == "<class '_rudivir.A2AValidationError'>"
    for sub in (r.A2ATransportError, r.RequiredFieldDisclosureError, r.A2ADisclosureMetadataError):
        assert sub.__mro__[1] is r.A2AValidationError and issubclass(sub, ValueError)
    assert not hasattr(r.A2AValidationError("made here"), "violations")
    assert issubclass(r.A2AConformanceError, ValueError)


def test_message_round_trip_and_copies():
    m = r.A2AMessage("m1", "ROLE_USER", [r.A2APart.text("hi")])
    d = m.to_dict()
    assert d == {"messageId": "m1", "parts": [{"text": "hi"}], "role": "ROLE_USER"}
    assert list(d) == ["messageId", "parts", "role"]
    assert repr(m) == 'A2AMessage(message_id="m1", parts=1)'
    assert (m.message_id, m.role, m.context_id, m.task_id) == ("m1", "ROLE_USER", None, None)
    full = r.A2AMessage(message_id="m2", role="ROLE_AGENT", parts=(r.A2APart.url("https://x.test/a"),),
                        context_id="c", task_id="t")
    assert full.to_dict() == {"contextId": "c", "messageId": "m2", "parts": [{"url": "https://x.test/a"}],
                              "role": "ROLE_AGENT", "taskId": "t"}
    assert full.parts[0] is not full.parts[0] and full.parts[0].kind == "url"
    assert m != r.A2AMessage("m1", "ROLE_USER", [r.A2APart.text("hi")])
    back = r.A2AMessage.from_dict({"messageId": "m3", "role": "ROLE_USER", "metadata": {"k": [1, 2.5]},
                                   "parts": [{"text": "a", "media_type": "text/plain"}]})
    assert back.to_dict()["parts"] == [{"mediaType": "text/plain", "text": "a"}]
    assert back.to_dict()["metadata"] == {"k": [1, 2.5]}


def test_message_constructor_refusals():
    assert refusal(r.A2AMessage, "m1", "user", [r.A2APart.text("hi")]) == (
        "1 field violation",
        [("message.role", 'role must be one of ROLE_UNSPECIFIED, ROLE_USER, ROLE_AGENT; got "user"')])
    assert refusal(r.A2AMessage, "m1", "ROLE_USER", []) == (
        "1 field violation", [("message.parts", "at least one part is required")])
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        r.A2AMessage("m1", "ROLE_USER", "abc")
    with pytest.raises(TypeError, match="A2APart"):
        r.A2AMessage("m1", "ROLE_USER", [{"text": "hi"}])
    with pytest.raises(TypeError):
        r.A2AMessage(1, "ROLE_USER", [r.A2APart.text("hi")])
    with pytest.raises(TypeError):
        r.A2AMessage("m1", "ROLE_USER", [r.A2APart.text("hi")], context_id=3)


def test_validator_rows():
    cases = [
        (r.a2a_validate_message, {}, "3 field violations",
         [("message.messageId", "required field is missing"), ("message.role", "required field is missing"),
          ("message.parts", "required field is missing")]),
        (r.a2a_validate_artifact, {}, "2 field violations",
         [("artifact.artifactId", "required field is missing"), ("artifact.parts", "required field is missing")]),
        (r.a2a_validate_message, [], "1 field violation", [("message", "message must be a JSON object")]),
        (r.a2a_validate_message, {"messageId": 5, "role": "x", "parts": {}}, "3 field violations",
         [("message.messageId", "messageId must be a string"), ("message.parts", "parts must be an array"),
          ("message.role", 'role must be one of ROLE_UNSPECIFIED, ROLE_USER, ROLE_AGENT; got "x"')]),
        (r.a2a_validate_part, {"text": "a", "data": 1}, "1 field violation",
         [("part", "part must contain exactly one of text, raw, url, data; found text, data")]),
        (r.a2a_validate_part, {}, "1 field violation",
         [("part", "part must contain exactly one of text, raw, url, data; found none")]),
        (r.a2a_validate_part, "plain", "1 field violation", [("part", "part must be a JSON object")]),
        (r.a2a_validate_part, {"text": 5}, "1 field violation",
         [("part.text", "text must be a string; got number. A wrong-typed content field is not a different kind of part")]),
        (r.a2a_validate_part, {"url": "u", "mediaType": "a", "media_type": "b"}, "1 field violation",
         [("part.mediaType", "both mediaType and media_type are present; send exactly one")]),
        (r.a2a_validate_part, {"data": None, "filename": 1, "metadata": []}, "2 field violations",
         [("part.filename", "filename must be a string; got number"),
          ("part.metadata", "metadata must be an object; got array")]),
        (r.a2a_validate_message, {"messageId": "m", "role": "ROLE_USER", "parts": [{"text": "a"}, {"raw": None}]},
         "1 field violation",
         [("message.parts[1].raw",
           "raw must be a string; got null. A wrong-typed content field is not a different kind of part")]),
    ]
    for validate, value, message, violations in cases:
        assert refusal(validate, value) == (message, violations), value
    assert r.a2a_validate_artifact({"artifactId": 5, "parts": "x"}) is None
    assert r.a2a_validate_message({"messageId": "m", "role": "ROLE_USER", "parts": [{"text": "x"}]}) is None
    assert r.a2a_protocol_version() == "1.0"


def test_json_crossing_rules():
    with pytest.raises(ValueError, match="^value is not JSON-serializable: "):
        r.a2a_validate_message({"messageId": "m", "metadata": {"x": math.nan}})
    with pytest.raises(TypeError):
        r.a2a_validate_message({"messageId": {1, 2}})
    p = r.A2APart.data({1: (1, 2), "b": None})
    assert p.to_dict() == {"data": {"1": [1, 2], "b": None}}
    assert r.A2APart.data(2 ** 63).to_dict() == {"data": 9.223372036854776e18}
    assert r.A2APart.data(-2 ** 63).to_dict() == {"data": -2 ** 63}
    assert r.A2APart.data(None).to_dict() == {"data": None}
    deep = current = []
    for _ in range(130):
        current.append([])
        current = current[0]
    with pytest.raises(ValueError, match="^value is not JSON-serializable: recursion limit exceeded"):
        r.A2APart.data(deep)
    nested = {"z": {"b": 1, "a": 2}, "a": 0}
    assert list(r.A2APart.data(nested).to_dict()["data"]["z"]) == ["a", "b"]


def test_parts():
    raw = r.A2APart.raw(b"\x00\xff")
    assert raw.to_dict() == {"raw": base64.b64encode(b"\x00\xff").decode()} == {"raw": "AP8="}
    assert r.A2APart.raw([0, 255]).to_dict() == r.A2APart.raw(bytearray(b"\x00\xff")).to_dict()
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        r.A2APart.raw("ab")
    text = r.A2APart.text("hi")
    assert (text.kind, text.text_value, text.media_type, repr(text)) == ("text", "hi", None, 'A2APart(kind="text")')
    assert raw.text_value is None
    renamed = r.A2APart.from_dict({"text": "t", "media_type": "text/plain"})
    assert renamed.media_type == "text/plain" and renamed.to_dict() == {"mediaType": "text/plain", "text": "t"}
    message, violations = refusal(r.A2APart.from_dict, {"raw": "not base64!"})
    assert message.startswith("part failed to deserialize: ") and violations == []
    with pytest.raises(TypeError):
        r.A2APart()


def test_artifacts():
    a = r.A2AArtifact("a1", [], name="n")
    assert a.to_dict() == {"artifactId": "a1", "name": "n", "parts": []}
    assert (a.artifact_id, a.name, a.parts, repr(a)) == ("a1", "n", [], 'A2AArtifact(artifact_id="a1")')
    with pytest.raises(ValueError, match="^artifact failed to parse: ") as raised:
        r.A2AArtifact.from_dict({"artifactId": 5, "parts": "x"})
    assert not isinstance(raised.value, r.A2AValidationError)
    assert refusal(r.A2AArtifact.from_dict, {"parts": [{}]})[1] == [
        ("artifact.artifactId", "required field is missing"),
        ("artifact.parts[0]", "part must contain exactly one of text, raw, url, data; found none")]
    assert r.A2AArtifact.from_dict({"artifactId": "b", "parts": [{"text": "x"}]}).parts[0].text_value == "x"


def test_tasks_and_status():
    wire = {"id": "t1", "contextId": "c1",
            "status": {"state": "TASK_STATE_WORKING", "timestamp": "2024-05-01T10:20:30.987+02:00",
                       "message": {"messageId": "s", "role": "ROLE_AGENT", "parts": [{"text": "busy"}]}},
            "history": []}
    t = r.A2ATask.from_dict(wire)
    assert repr(t) == 'A2ATask(id="t1", state=Working)'
    assert (t.id, t.context_id, t.artifacts, t.history) == ("t1", "c1", None, [])
    s = t.status
    assert (s.state, s.timestamp, s.is_terminal, repr(s)) == (
        "TASK_STATE_WORKING", "2024-05-01T08:20:30Z", False, "A2ATaskStatus(state=Working)")
    assert s.message.parts[0].text_value == "busy"
    d = t.to_dict()
    assert list(d) == ["contextId", "history", "id", "status"] and d["history"] == []
    assert d["status"]["timestamp"].startswith("2024-05-01T08:20:30.987")
    assert r.A2ATask.from_dict({**wire, "artifacts": [{"artifactId": "a", "parts": []}]}).artifacts[0].artifact_id == "a"
    assert refusal(r.A2ATask.from_dict, {"id": "t1"}) == (
        "task is missing required field(s): status", [("task.status", "required field is missing")])
    assert refusal(r.A2ATask.from_dict, [])[0] == "task is missing required field(s): id, status"
    with pytest.raises(ValueError, match="^task failed to parse: "):
        r.A2ATask.from_dict({"id": "t", "status": {"state": "done"}})
    for cls in (r.A2ATask, r.A2ATaskStatus, r.A2ATaskState):
        with pytest.raises(TypeError):
            cls()


def test_task_state_constants():
    S = r.A2ATaskState
    assert S.all() == STATES and S.all() is not S.all()
    assert (S.COMPLETED, S.INPUT_REQUIRED, S.UNSPECIFIED) == (
        "TASK_STATE_COMPLETED", "TASK_STATE_INPUT_REQUIRED", "TASK_STATE_UNSPECIFIED")
    assert S.is_valid("TASK_STATE_UNSPECIFIED") and not S.is_valid("completed") and not S.is_valid("")
    assert S.is_terminal("TASK_STATE_REJECTED") and not S.is_terminal("TASK_STATE_WORKING")
    assert S.is_interrupted("TASK_STATE_AUTH_REQUIRED") and not S.is_interrupted("TASK_STATE_WORKING")
    expected = "[" + ", ".join(f'"{s}"' for s in STATES) + "]"
    for bad in ("completed", ""):
        with pytest.raises(ValueError) as raised:
            S.is_terminal(bad)
        assert str(raised.value) == f"'{bad}' is not an A2A TaskState; expected one of {expected}"
    with pytest.raises(TypeError):
        S.is_valid(3)


def test_names_in_the_module_order():
    expected = ["A2AAuthorizationPolicy", "A2AService", "A2AValidationError", "A2ATransportError",
                "RequiredFieldDisclosureError", "A2ADisclosureMetadataError", "A2ATaskState", "A2APart", "A2AMessage",
                "A2AArtifact", "A2ATaskStatus", "A2ATask", "A2AClient", "a2a_validate_message", "a2a_validate_part",
                "a2a_validate_artifact", "a2a_protocol_version", "A2AConformanceError",
                "a2a_conformance_vectors_json", "a2a_conformance_vectors_sha256",
                "a2a_conformance_validate_vectors_json"]
    mcp = ["JsonRpcId", "JsonRpcRequest", "JsonRpcResponse", "JsonRpcError", "McpCanonicalToolInfo",
           "McpCanonicalResourceInfo", "McpCanonicalServerCapabilities", "McpCanonicalServerInfo", "PermissionManager",
           "ElicitationSystem", "ElicitationCancelledError", "ElicitationSchemaValidationError",
           "ElicitationTimeoutError", "ElicitationTransportReboundError", "McpTransport", "McpClient",
           "stdio_transport", "http_transport", "sse_transport", "McpHttpError", "McpToolPolicy",
           "McpGovernanceConfig", "McpGovernanceEnforcer", "McpGovernanceMiddleware", "OAuth2Client",
           "OAuth2AuthRequest", "OAuth2TokenResponse"]
    names = r.__all__
    start = names.index("A2AAuthorizationPolicy")
    # The six protocol steps run one after another, the plug-in area after them.
    assert names[start:start + len(expected) + len(mcp)] == expected + mcp
    assert names[start + len(expected) + len(mcp)] == "PluginManifest"
    for name in expected:
        obj = getattr(r, name)
        if isinstance(obj, type) and not issubclass(obj, BaseException):
            assert obj.__module__ == "rudivir._rudivir", name
    assert r.a2a_validate_part.__text_signature__ == "(value)"
    import rudivir.a2a
    assert rudivir.a2a.__all__ == expected and rudivir.a2a.A2AClient is r.A2AClient

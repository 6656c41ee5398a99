import json
import os

import pytest

import rudivir._rudivir as r
from mcp_peers import PEERS, SDK
from node_peers import run_node


def test_registration_order_and_exception_types():
    names = list(r.__all__)
    mcp = names[names.index("JsonRpcId"):names.index("McpHttpError") + 1]
    assert mcp == [
        "JsonRpcId", "JsonRpcRequest", "JsonRpcResponse", "JsonRpcError", "McpCanonicalToolInfo",
        "McpCanonicalResourceInfo", "McpCanonicalServerCapabilities", "McpCanonicalServerInfo",
        "PermissionManager", "ElicitationSystem", "ElicitationCancelledError",
        "ElicitationSchemaValidationError", "ElicitationTimeoutError", "ElicitationTransportReboundError",
        "McpTransport", "McpClient", "stdio_transport", "http_transport", "sse_transport", "McpHttpError"]
    assert r.JsonRpcId.__module__ == "rudivir._rudivir"
    for name, base in [("ElicitationCancelledError", RuntimeError), ("ElicitationSchemaValidationError", ValueError),
                       ("ElicitationTimeoutError", TimeoutError), ("ElicitationTransportReboundError", RuntimeError),
                       ("McpHttpError", RuntimeError)]:
        cls = getattr(r, name)
        assert issubclass(cls, base) and cls.__module__ == "rudivir._rudivir"
        assert repr(cls) == f"<class 'rudivir._rudivir.{name}'>"
    assert r.stdio_transport.__text_signature__ == "(command, args=None, pass_env=None)"
    assert r.McpClient.initialize.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        r.JsonRpcResponse()


def test_ids():
    assert r.JsonRpcId(42).is_number() and r.JsonRpcId("req-1").is_string()
    assert r.JsonRpcId(True).value() == 1 and type(r.JsonRpcId(True).value()) is int
    for bad in (1.5, 2**63, r.JsonRpcId(1), None):
        with pytest.raises(ValueError, match="^id must be int or str$"):
            r.JsonRpcId(bad)
    assert r.JsonRpcId(1) == r.JsonRpcId(1) and r.JsonRpcId(1) != r.JsonRpcId("1")
    assert (r.JsonRpcId(1) == 1) is False and (r.JsonRpcId(1) != 1) is True
    with pytest.raises(TypeError):
        r.JsonRpcId(1) < r.JsonRpcId(2)
    assert hash(r.JsonRpcId(7)) == -7043727993544359176
    assert len({r.JsonRpcId(1), r.JsonRpcId("1"), r.JsonRpcId(1)}) == 2
    assert repr(r.JsonRpcId("a'b")) == "JsonRpcId('a'b')" and repr(r.JsonRpcId(-3)) == "JsonRpcId(-3)"
    assert r.JsonRpcId.from_json('"x"') == r.JsonRpcId.string("x") and r.JsonRpcId(5).to_json() == "5"
    with pytest.raises(ValueError, match="^deserialization failed: data did not match any variant of untagged enum JsonRpcId"):
        r.JsonRpcId.from_json("1.5")
    with pytest.raises(OverflowError):
        r.JsonRpcId.number(2**63)


def test_requests():
    req = r.JsonRpcRequest("tools/call", {"name": "read_file"}, 42)
    assert req.to_json() == '{"jsonrpc":"2.0","method":"tools/call","params":{"name":"read_file"},"id":42}'
    assert repr(req) == "JsonRpcRequest(method='tools/call', id=Some(Number(42)))"
    assert repr(r.JsonRpcRequest("m", id='q"1')) == 'JsonRpcRequest(method=\'m\', id=Some(String("q\\"1")))'
    note = r.JsonRpcRequest("m")
    assert note.to_json() == '{"jsonrpc":"2.0","method":"m"}' and note.is_notification()
    assert repr(note) == "JsonRpcRequest(method='m', id=None)"
    big = r.JsonRpcRequest("m", {"n": 2**63, "u": 2**64 - 1})
    assert big.params == {"n": 2**63, "u": 2**64 - 1}
    assert big.to_json() == '{"jsonrpc":"2.0","method":"m","params":{"n":9223372036854775808,"u":18446744073709551615}}'
    ordered = r.JsonRpcRequest("m", {"b": 1, "a": 2})
    assert list(ordered.params) == ["a", "b"] and list(ordered.to_dict()) == ["jsonrpc", "method", "params"]
    assert r.JsonRpcRequest("m", {"a": 1}) != r.JsonRpcRequest("m", {"a": 1.0})
    assert r.JsonRpcRequest("m", {"a": 1, "b": 2}) == r.JsonRpcRequest("m", {"b": 2, "a": 1})
    assert r.JsonRpcRequest("m", (1, 2)).params == [1, 2]
    assert r.JsonRpcRequest("m", id=r.JsonRpcId("x")).id == r.JsonRpcId("x")
    with pytest.raises(ValueError, match="^invalid params JSON: "):
        r.JsonRpcRequest("m", float("nan"))
    with pytest.raises(TypeError):
        r.JsonRpcRequest("m", {1, 2})
    with pytest.raises(ValueError, match="^id must be int, str, or JsonRpcId$"):
        r.JsonRpcRequest("m", None, 1.5)
    with pytest.raises(TypeError):
        hash(req)
    assert r.JsonRpcRequest.from_json('{"jsonrpc":"2.0","method":"m","id":null}').is_notification()
    assert r.JsonRpcRequest.from_json('{"jsonrpc":"1.0","method":"m"}').jsonrpc == "1.0"
    for bad in ('{"jsonrpc":"2.0","method":"m","extra":1}', '{"jsonrpc":"2.0"}', '{"jsonrpc":"2.0","method":"m"} x',
                '{"jsonrpc":"2.0","method":"m","method":"n"}'):
        with pytest.raises(ValueError, match="^deserialization failed: "):
            r.JsonRpcRequest.from_json(bad)
    assert r.JsonRpcRequest.notification("n", [1]).to_json() == '{"jsonrpc":"2.0","method":"n","params":[1]}'


def test_responses_and_errors():
    ok = r.JsonRpcResponse.success(42, {"content": "hello"})
    assert ok.to_json() == '{"jsonrpc":"2.0","id":42,"result":{"content":"hello"}}'
    assert repr(ok) == "JsonRpcResponse(id=Some(Number(42)), result=...)"
    null = r.JsonRpcResponse.success(1, None)
    assert null.is_success() and null.result is None and null.validate() is True
    assert null.to_json() == '{"jsonrpc":"2.0","id":1,"result":null}'
    read = r.JsonRpcResponse.from_json('{"jsonrpc":"2.0","id":1,"result":null}')
    assert not read.is_success()  # a null result reads as no result
    with pytest.raises(ValueError, match="^JsonRpcResponse must have either result or error$"):
        r.JsonRpcResponse.from_json('{"jsonrpc":"2.0","id":1}').validate()
    both = r.JsonRpcResponse.from_json('{"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"m"}}')
    with pytest.raises(ValueError, match="^JsonRpcResponse cannot have both result and error$"):
        both.validate()
    parse = r.JsonRpcResponse.failure(None, r.JsonRpcError.parse_error())
    assert parse.to_json() == '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}'
    assert repr(parse) == "JsonRpcResponse(id=None, error=Parse error)"
    assert repr(r.JsonRpcResponse.failure(7, r.JsonRpcError.invalid_request())) == (
        "JsonRpcResponse(id=Some(Number(7)), error=Invalid Request)")
    for bad_id in (1, 1.5):
        with pytest.raises(TypeError):
            r.JsonRpcResponse.failure(bad_id, "oops")
    error = r.JsonRpcError(-1, "x", {"k": [1, 2**64 - 1]})
    assert repr(error) == "JsonRpcError(code=-1, message='x')"
    assert error.data == {"k": [1, 2**64 - 1]} and list(error.to_dict()) == ["code", "message", "data"]
    assert r.JsonRpcError.method_not_found("foo/bar").message == "Method not found: foo/bar"
    assert r.JsonRpcError.method_not_found("x").code == r.JsonRpcError.METHOD_NOT_FOUND == -32601
    assert (r.JsonRpcError.PARSE_ERROR, r.JsonRpcError.INVALID_REQUEST, r.JsonRpcError.INVALID_PARAMS,
            r.JsonRpcError.INTERNAL_ERROR) == (-32700, -32600, -32602, -32603)
    with pytest.raises(OverflowError):
        r.JsonRpcError(2**31, "x")
    with pytest.raises(ValueError, match="^deserialization failed: "):
        r.JsonRpcError.from_json('{"code":2147483648,"message":"m"}')
    assert r.JsonRpcError.from_json('{"code":1,"message":"m","data":null}').data is None
    with pytest.raises(TypeError):
        hash(error)
    assert r.JsonRpcResponse.success(1, [1]) != r.JsonRpcResponse.success(1, [1.0])


def test_short_arrays_are_refused_alike():
    # Each array form must hold its first two members; a response's id may be null there.
    for cls, text, expected in ((r.JsonRpcResponse, '["2.0"]', "struct JsonRpcResponse with 4 elements at line 1 column 7"),
                                (r.JsonRpcRequest, '["2.0"]', "struct JsonRpcRequest with 4 elements at line 1 column 7"),
                                (r.JsonRpcError, "[1]", "struct JsonRpcError with 3 elements at line 1 column 3")):
        with pytest.raises(ValueError) as info:
            cls.from_json(text)
        assert str(info.value) == "deserialization failed: invalid length 1, expected " + expected
    no_id = r.JsonRpcResponse.from_json('["2.0",null]')
    assert no_id.id is None and no_id.jsonrpc == "2.0" and not no_id.is_success()
    assert r.JsonRpcResponse.from_json('["2.0",5,{"a":1}]') == r.JsonRpcResponse.success(5, {"a": 1})
    assert r.JsonRpcResponse.from_json('{"jsonrpc":"2.0","result":1}').id is None


def test_canonical_records():
    tool = r.McpCanonicalToolInfo("t")
    assert tool.to_json() == '{"name":"t","inputSchema":{}}'
    assert r.McpCanonicalToolInfo("t", "d").to_json() == '{"name":"t","description":"d","inputSchema":{}}'
    read = r.McpCanonicalToolInfo.from_json('{"name":"t"}')
    assert read.input_schema is None and read.description == "" and read.to_json() == '{"name":"t","inputSchema":null}'
    assert read != tool
    with pytest.raises(ValueError, match="^deserialization failed: "):
        r.McpCanonicalToolInfo.from_json('{"name":"t","description":null}')
    schema = r.McpCanonicalToolInfo("t", input_schema={"type": "object", "properties": {}})
    assert list(schema.input_schema) == ["properties", "type"]
    assert r.McpCanonicalToolInfo("t", input_schema={"a": 1}) != r.McpCanonicalToolInfo("t", input_schema={"a": 1.0})
    assert r.McpCanonicalToolInfo.from_json('{"name":"t","input_schema":{"a":1}}').to_dict() == {
        "name": "t", "inputSchema": {"a": 1}}
    with pytest.raises(ValueError, match="^invalid JSON: "):
        r.McpCanonicalToolInfo("t", input_schema=float("inf"))
    with pytest.raises(TypeError):
        r.McpCanonicalToolInfo("t", None)
    assert repr(r.McpCanonicalToolInfo("it's", "d")) == "McpCanonicalToolInfo(name='it's', description='d')"

    res = r.McpCanonicalResourceInfo("u", "n", description="")
    assert res.to_json() == '{"uri":"u","name":"n","description":""}'
    assert r.McpCanonicalResourceInfo("u", "n").to_json() == '{"uri":"u","name":"n"}'
    assert r.McpCanonicalResourceInfo.from_json('{"uri":"u","name":"n","description":null,"mime_type":"a/b"}').mime_type == "a/b"
    assert repr(res) == "McpCanonicalResourceInfo(uri='u', name='n')"

    caps = r.McpCanonicalServerCapabilities(tools=False, tools_list_changed=True)
    assert caps == r.McpCanonicalServerCapabilities() and caps.to_json() == "{}" and not caps.has_tools()
    tl = r.McpCanonicalServerCapabilities(tools=True, logging=True)
    assert repr(tl) == ("McpCanonicalServerCapabilities(tools=true, resources=false, prompts=false, logging=true, "
                        "completions=false, elicitation=false)")
    assert tl.to_json() == '{"tools":{"listChanged":false},"logging":{}}'
    assert r.McpCanonicalServerCapabilities(resources=True).to_json() == '{"resources":{"listChanged":false,"subscribe":false}}'
    assert r.McpCanonicalServerCapabilities.from_json('{"tools":{"list_changed":true}}').to_json() == '{"tools":{"listChanged":true}}'
    with pytest.raises(TypeError):
        r.McpCanonicalServerCapabilities(tools=1)

    info = r.McpCanonicalServerInfo.from_json('{"name":"s","version":"1"}')
    assert info.to_json() == '{"name":"s","version":"1","capabilities":{}}'
    assert info.capabilities is not info.capabilities and info.capabilities == info.capabilities
    with pytest.raises(ValueError, match="^deserialization failed: "):
        r.McpCanonicalServerInfo.from_json('{"name":"s","version":"1","capabilities":null}')
    with pytest.raises(TypeError):
        r.McpCanonicalServerInfo("s", "1", capabilities=tl.to_json())
    for obj in (tool, res, tl, info):
        with pytest.raises(TypeError):
            hash(obj)
        with pytest.raises(TypeError):
            obj < obj
        assert (obj == 1) is False


def test_the_sdk_schemas_accept_our_records_and_we_read_theirs(node):
    ours = {
        "tools": [json.loads(r.McpCanonicalToolInfo("t", "d", {"type": "object"}).to_json())],
        "resources": [json.loads(r.McpCanonicalResourceInfo("file:///x", "x", "about x", "text/plain").to_json())],
        "capabilities": [json.loads(r.McpCanonicalServerCapabilities(
            tools=True, resources=True, resources_subscribe=True, prompts=True, logging=True,
            completions=True, elicitation=True).to_json())],
        "requests": [r.JsonRpcRequest("tools/call", {"name": "x"}, 1).to_dict()],
        "responses": [r.JsonRpcResponse.success("a", {"ok": True}).to_dict()],
        "errors": [r.JsonRpcResponse.failure(3, r.JsonRpcError.internal_error("e")).to_dict()],
        # Known gap: a tool without an object schema is protocol-invalid for the SDK.
        "servers": [{"name": "s", "version": "1"}],
    }
    gap = json.loads(r.McpCanonicalToolInfo.from_json('{"name":"t"}').to_json())
    ours["tools"].append(gap)
    out = run_node(os.path.join(PEERS, "check_records.mjs"), packages=[SDK], input=json.dumps(ours))
    checked = json.loads(out.stdout)
    assert checked["results"] == {"tools": [True, False], "resources": [True], "capabilities": [True],
                                  "requests": [True], "responses": [True], "errors": [True], "servers": [True]}
    sdk = checked["sdk"]
    assert r.McpCanonicalToolInfo.from_json(json.dumps(sdk["tool"])).input_schema == {"type": "object", "required": ["q"]}
    assert r.McpCanonicalResourceInfo.from_json(json.dumps(sdk["resource"])).mime_type == "text/plain"
    assert r.McpCanonicalServerCapabilities.from_json(json.dumps(sdk["capabilities"])).has_logging()
    assert r.JsonRpcRequest.from_json(json.dumps(sdk["request"])).id == r.JsonRpcId(9)
    assert r.JsonRpcResponse.from_json(json.dumps(sdk["response"])).result == {"tools": []}

"""Built-in nodes run through Python: outputs, errors and exception types as they reach the caller."""

import asyncio
import json
import math

import pytest

from rudivir._rudivir import GateUndetermined, NodeRegistry, Runtime, RuntimeConfig, WorkflowBuilder
from test_library_nodes import LIBRARY_TYPES

BUILTIN_TYPES = [
    "ABACPermissionEvaluatorNode", "ArrayOperationsNode", "ConditionalNode", "DataMapperNode", "ErrorHandlerNode",
    "FormatConverterNode", "GateNode", "JSONTransformNode", "LogNode", "LoopNode", "MathOperationsNode", "MergeNode", "NoOpNode",
    "ParallelNode", "RetryNode", "SchemaValidatorNode", "StringOperationsNode", "SubworkflowNode", "SwitchNode",
    "TextTransformNode", "WaitNode",
]

FAILED = "workflow execution failed: node 'n' failed -> "


@pytest.fixture(scope="module")
def registry():
    return NodeRegistry()


@pytest.fixture(scope="module")
def runtime(registry):
    return Runtime(registry)


def single(registry, type_name, config=None):
    b = WorkflowBuilder()
    b.add_node(type_name, "n", config)
    return b.build(registry)


def run_one(registry, runtime, type_name, config=None, inputs=None):
    return runtime.execute(single(registry, type_name, config), inputs)["results"]["n"]


def test_registry_lists_every_builtin_type(registry):
    # The host registry holds the core types, the access-control evaluator, the sub-workflow type and the
    # node library, nothing else.
    assert registry.list_types() == sorted(BUILTIN_TYPES + LIBRARY_TYPES)
    assert all(registry.has_type(name) for name in BUILTIN_TYPES)


# One or two cases per node type. Config keys double as inputs: some cases put the operands in the
# config, others in the workflow inputs, so both paths into a node are covered.
@pytest.mark.parametrize("type_name, config, inputs, expected", [
    ("MathOperationsNode", {"operation": "add", "a": 2, "b": 3}, None, {"result": 5}),
    ("MathOperationsNode", {"operation": "add"}, {"a": 2, "b": 3.5}, {"result": 5.5}),
    ("MathOperationsNode", {"operation": "power", "a": 2, "b": 64}, None, {"result": 1.8446744073709552e19}),
    ("MathOperationsNode", {"operation": "add", "a": 2**62, "b": 2**62}, None, {"result": float(2**63)}),
    ("StringOperationsNode", {"operation": "split", "delimiter": ","}, {"text": "a,b"}, {"result": ["a", "b"]}),
    ("StringOperationsNode", {"operation": "pad_left", "text": "7", "width": 3, "pad_char": "0"}, None,
     {"result": "007"}),
    ("TextTransformNode", {"operation": "uppercase"}, {"text": "straße"}, {"result": "STRASSE"}),
    ("TextTransformNode", {"operation": "reverse", "text": "aé😀"}, None, {"result": "😀éa"}),
    ("ArrayOperationsNode", {"operation": "unique"}, {"array": [1, 1.0, "1", None, None]},
     {"result": [1, 1.0, "1", None]}),
    ("ArrayOperationsNode", {"operation": "slice", "start": 1, "end": 3}, {"array": [10, 11, 12, 13]},
     {"result": [11, 12]}),
    ("JSONTransformNode", {"expression": "user.tags.1"}, {"data": {"user": {"tags": ["p", "q"]}}}, {"result": "q"}),
    ("DataMapperNode", {"mapping": {"a.b": "x", "c": "y"}}, {"data": {"a": {"b": 1}, "c": None}},
     {"result": {"x": 1}}),
    ("SchemaValidatorNode", {"schema": {"type": "string"}}, {"data": "x"}, {"errors": [], "valid": True}),
    ("SchemaValidatorNode", {"schema": {"type": "object", "required": ["a", "b"],
                                        "properties": {"a": {"type": "string"}}}}, {"data": {"a": 1}},
     {"errors": ["missing required field: 'b'", "field 'a': expected type 'string', got 'integer'"],
      "valid": False}),
    ("FormatConverterNode", {"operation": "serialize"}, {"data": {"a": [1, 2.0, None]}},
     {"result": '{"a":[1,2.0,null]}'}),
    ("FormatConverterNode", {"operation": "deserialize"}, {"data": '{"a": [1, 2.0, null]}'},
     {"result": {"a": [1, 2.0, None]}}),
    ("SwitchNode", {"cases": {"1": "one"}}, {"condition": 1, "data": 5}, {"data": 5, "matched": "one"}),
    ("SwitchNode", {"cases": {"a": 1}, "default_branch": "fallback"}, {"condition": "b"},
     {"data": None, "matched": "fallback"}),
    ("ConditionalNode", {"if_value": 1, "else_value": 2}, {"condition": 0}, {"result": 2}),
    ("ConditionalNode", {"if_value": 1, "else_value": 2}, {"condition": [0]}, {"result": 1}),
    ("MergeNode", None, {"a": 1, "b": None, "c": "x"}, {"merged": {"a": 1, "c": "x"}}),
    ("ParallelNode", {"branches": ["a", "b", "a"]}, {"data": 7}, {"results": {"a": 7, "b": 7}}),
    ("LoopNode", {"max_iterations": 2}, {"items": [1, 2, 3]}, {"count": 2, "results": [1, 2]}),
    ("LoopNode", {"items": [{"a": 1}, None]}, None, {"count": 2, "results": [{"a": 1}, None]}),
    ("RetryNode", None, {"data": [1], "attempt": 2}, {"attempts": 3, "delay_ms": 0, "result": [1], "retry": True}),
    ("RetryNode", {"initial_delay_ms": 1, "backoff_multiplier": 3}, {"data": 1, "attempt": 2, "error": False},
     {"attempts": 3, "delay_ms": 3, "result": 1, "retry": True}),
    ("ErrorHandlerNode", {"fallback_value": 9}, {"data": None}, {"error": None, "result": 9}),
    ("ErrorHandlerNode", {"fallback_value": 9}, {"data": 0}, {"error": None, "result": 0}),
    ("WaitNode", {"duration_ms": 1}, {"data": {"k": [1.5]}}, {"data": {"k": [1.5]}}),
    ("WaitNode", {"duration_ms": 60000}, {"duration_ms": 0}, {"data": None}),
    ("LogNode", {"message": "from the nodes suite", "level": "debug"}, {"data": {"a": 1}}, {"data": {"a": 1}}),
    ("LogNode", {"message": 3, "level": 7}, {"other": 1}, {}),
    ("NoOpNode", None, {"i": -(2**63), "f": 0.5, "s": "é", "b": True, "z": None, "l": [{}], "o": {"x": []}},
     {"i": -(2**63), "f": 0.5, "s": "é", "b": True, "z": None, "l": [{}], "o": {"x": []}}),
])
def test_node_outputs(registry, runtime, type_name, config, inputs, expected):
    out = run_one(registry, runtime, type_name, config, inputs)
    assert out == expected
    # Integers stay int and floats stay float across the boundary (1 == 1.0 would hide that).
    assert json.dumps(out, sort_keys=True) == json.dumps(expected, sort_keys=True)


# An integral result is an int only while it fits in 64 signed bits; from 2^63 on it stays the float it
# was computed as, never a clamped 2^63 - 1.
@pytest.mark.parametrize("inputs, expected", [
    ({"operation": "add", "a": 2**62, "b": 2**62}, float(2**63)),
    ({"operation": "add", "a": 2**63 - 1, "b": 1000}, float(2**63)),
    ({"operation": "negate", "a": -(2**63)}, float(2**63)),
    ({"operation": "abs", "a": -(2**63)}, float(2**63)),
    ({"operation": "power", "a": 2, "b": 63}, float(2**63)),
    ({"operation": "multiply", "a": 2**62, "b": 4}, 1.8446744073709552e19),
    ({"operation": "negate", "a": 2**63 - 1}, -(2**63)),
    ({"operation": "subtract", "a": -(2**62), "b": 2**62}, -(2**63)),
    ({"operation": "subtract", "a": -(2**63), "b": 2**11}, float(-(2**63) - 2**11)),
    ({"operation": "add", "a": 2**62, "b": 2**61}, 2**62 + 2**61),
])
def test_math_integral_results_outside_int64_stay_float(registry, runtime, inputs, expected):
    out = run_one(registry, runtime, "MathOperationsNode", inputs)["result"]
    assert type(out) is type(expected) and out == expected


def test_nan_result_reaches_python_as_float_nan(registry, runtime):
    out = run_one(registry, runtime, "MathOperationsNode", {"operation": "add", "a": float("nan"), "b": 1})
    assert isinstance(out["result"], float) and math.isnan(out["result"])


@pytest.mark.parametrize("type_name, config, inputs, message", [
    ("MathOperationsNode", {"operation": "divide", "a": 2, "b": 0}, None,
     "node execution failed: division by zero"),
    ("MathOperationsNode", {"operation": "add", "a": 1}, None, "missing required input: b"),
    ("StringOperationsNode", {"operation": "concat"}, {"strings": ["a"]},
     "invalid input 'operation': expected one of: split, join, contains, starts_with, ends_with, substring, "
     "length, char_at, pad_left, pad_right, got concat"),
    ("TextTransformNode", {"operation": "repeat", "text": "ab", "count": 3.0}, None,
     "invalid input 'count': expected integer, got float"),
    ("JSONTransformNode", {"expression": 2}, {"data": 1}, "invalid input 'expression': expected string, got integer"),
    ("DataMapperNode", {"mapping": {"a": 5}}, {"data": {"a": 1}},
     "invalid input 'mapping': expected string value for target path, got integer"),
    ("FormatConverterNode", {"operation": "to_json"}, {"data": 1},
     "invalid input 'operation': expected one of: serialize, deserialize, got to_json"),
    ("FormatConverterNode", {"operation": "deserialize"}, {"data": "{"},
     "node execution failed: deserialization failed: EOF while parsing an object at line 1 column 1"),
    ("ConditionalNode", {"if_value": 1}, None, "missing required input: condition"),
    ("LoopNode", None, {"items": "abc"}, "invalid input 'items': expected array, got \"abc\""),
    ("RetryNode", {"max_retries": 2}, {"data": 1, "error": "boom", "attempt": 2},
     "node execution failed: max retries exceeded (2 attempts)"),
    ("RetryNode", None, {"attempt": 1}, "missing required input: data"),
])
def test_node_failures_raise_runtime_error(registry, runtime, type_name, config, inputs, message):
    with pytest.raises(RuntimeError) as info:
        run_one(registry, runtime, type_name, config, inputs)
    assert type(info.value) is RuntimeError
    assert str(info.value) == FAILED + message


@pytest.mark.parametrize("type_name, config", [
    ("RetryNode", {"max_retries": "3"}),
    ("RetryNode", {"backoff_multiplier": 0}),
    ("SwitchNode", {"cases": []}),
    ("ParallelNode", {"branches": ["a", 2]}),
    ("SubworkflowNode", {}),
    ("SubworkflowNode", {"definition": 5}),
    ("SubworkflowNode", {"definition": "{"}),
])
def test_bad_config_fails_the_build(registry, type_name, config):
    with pytest.raises(RuntimeError) as info:
        single(registry, type_name, config)
    assert str(info.value) == f"workflow build failed: failed to create node 'n' (type: {type_name})"


def test_sub_workflow_nested_inside_itself_fails_the_build(registry):
    inner = WorkflowBuilder()
    inner.add_node("SubworkflowNode", "x", {"definition": "{}"})
    with pytest.raises(RuntimeError, match=r"^workflow build failed: failed to create node 'n' "):
        single(registry, "SubworkflowNode", {"definition": inner.to_json()})


def test_unknown_type_fails_the_build(registry):
    with pytest.raises(RuntimeError) as info:
        single(registry, "NoSuchNode")
    assert str(info.value) == "workflow build failed: unknown node type: NoSuchNode"


def test_sub_workflow_flattens_inner_outputs(registry, runtime):
    inner = WorkflowBuilder()
    inner.add_node("MathOperationsNode", "double", {"operation": "multiply", "b": 2})
    inner.add_node("NoOpNode", "echo")
    inner.connect("double", "result", "echo", "value")
    out = run_one(registry, runtime, "SubworkflowNode", {"definition": inner.to_json()}, {"a": 21, "x": "y"})
    assert out == {"double.result": 42, "echo.value": 42}


def test_sub_workflow_forwards_every_input(registry, runtime):
    inner = WorkflowBuilder()
    inner.add_node("NoOpNode", "e")
    definition = inner.to_json()
    out = run_one(registry, runtime, "SubworkflowNode", {"definition": definition}, {"data": 2, "x": [1]})
    # The node's whole input map, its own configuration included, becomes the inner workflow inputs.
    assert out == {"e.data": 2, "e.definition": definition, "e.x": [1]}


def test_sub_workflow_inner_failure_message(registry, runtime):
    inner = WorkflowBuilder()
    inner.add_node("MathOperationsNode", "double", {"operation": "multiply", "b": 2})
    wf = single(registry, "SubworkflowNode", {"definition": inner.to_json()})
    with pytest.raises(RuntimeError) as info:
        runtime.execute(wf, {"data": {"a": 21}})
    text = str(info.value)
    assert text.startswith(FAILED + "node execution failed: sub-workflow execution failed: node 'double' failed")
    assert text.endswith("missing required input: a")


def test_wait_cut_by_node_time_out(registry):
    rt = Runtime(registry, RuntimeConfig(node_timeout=0.05))
    wf = single(registry, "WaitNode", {"duration_ms": 5000})
    with pytest.raises(RuntimeError) as info:
        rt.execute(wf, {"data": 1})
    assert str(info.value) == FAILED + "node execution timed out after 50ms"
    # A wait inside the limit completes on the same runtime.
    assert rt.execute(single(registry, "WaitNode", {"duration_ms": 5}), {"data": 1})["results"]["n"] == {"data": 1}


def test_a_zero_node_time_out_ends_only_nodes_that_wait(registry):
    # The node is polled once before its deadline is looked at: one that completes at once
    # always succeeds, one that has to wait fails at once.
    rt = Runtime(registry, RuntimeConfig(node_timeout=0.0))
    math = single(registry, "MathOperationsNode", {"operation": "add", "a": 1, "b": 2})
    saga = single(registry, "SagaCoordinatorNode", {"operation": "get_status", "saga_id": "no-such-saga"})
    for _ in range(300):
        assert rt.execute(math)["results"]["n"] == {"result": 3}
        with pytest.raises(RuntimeError, match="saga record not found|not found"):
            rt.execute(saga)
    with pytest.raises(RuntimeError) as info:
        rt.execute(single(registry, "WaitNode", {"duration_ms": 5000}), {"data": 1})
    assert str(info.value).startswith(FAILED + "node execution timed out after 0")


def test_workflow_time_out_ends_a_wait(registry):
    rt = Runtime(registry, RuntimeConfig(workflow_timeout=0.05))
    with pytest.raises(RuntimeError) as info:
        rt.execute(single(registry, "WaitNode", {"duration_ms": 5000}), {"data": 1})
    assert str(info.value) == "workflow execution failed: workflow execution timed out after 50ms"


def test_retry_back_off_is_cut_by_node_time_out(registry):
    rt = Runtime(registry, RuntimeConfig(node_timeout=0.05))
    with pytest.raises(RuntimeError) as info:
        rt.execute(single(registry, "RetryNode", {"initial_delay_ms": 5000}), {"data": 1, "attempt": 1, "error": 1})
    assert str(info.value) == FAILED + "node execution timed out after 50ms"


def test_async_nodes_through_execute_async(registry, runtime):
    async def main():
        ok = await runtime.execute_async(single(registry, "WaitNode", {"duration_ms": 5}), {"data": [1]})
        with pytest.raises(RuntimeError) as info:
            await runtime.execute_async(single(registry, "LoopNode"), {"items": 1})
        return ok, str(info.value)

    ok, message = asyncio.run(main())
    assert ok["results"] == {"n": {"data": [1]}}
    assert message == FAILED + "invalid input 'items': expected array, got 1"


def test_config_inputs_and_routes_combine(registry, runtime):
    b = WorkflowBuilder()
    b.add_node("MathOperationsNode", "root", {"operation": "add", "a": 1, "b": 1})
    b.add_node("MathOperationsNode", "down", {"operation": "multiply", "a": 5, "b": 3})
    b.connect("root", "result", "down", "a")
    results = runtime.execute(b.build(registry), {"a": 10, "b": 100})["results"]
    # A root node takes workflow inputs over its config; a routed node takes the route over its
    # config and never sees workflow inputs (b stays 3, not 100).
    assert results == {"root": {"result": 110}, "down": {"result": 330}}


def branch_workflow(registry):
    # src feeds a conditional directly and a merge through a gate that opens only for v == 1.
    b = WorkflowBuilder()
    b.add_node("NoOpNode", "src")
    b.add_node("ConditionalNode", "cond", {"if_value": "big", "else_value": "small"})
    b.add_node("MergeNode", "mg")
    b.add_node("MathOperationsNode", "inc", {"operation": "add", "b": 1})
    b.connect("src", "flag", "cond", "condition")
    b.connect("cond", "result", "mg", "size")
    b.connect_when("src", "v", "mg", "gated", {"input": "v", "equals": 1})
    b.connect_when("src", "v", "inc", "a", {"any": [{"input": "v", "equals": 1}, {"input": "v", "equals": 5}]})
    return b.build(registry)


def test_gates_open(registry, runtime):
    out = runtime.execute(branch_workflow(registry), {"v": 1, "flag": True})
    results = out["results"]
    assert results["mg"] == {"merged": {"gated": 1, "size": "big"}}
    assert results["inc"] == {"result": 2}
    assert "skipped" not in out


def test_gates_closed_skip_only_the_gated_paths(registry, runtime):
    out = runtime.execute(branch_workflow(registry), {"v": 2, "flag": 0})
    results = out["results"]
    # The merge still runs on its ungated input; the gated input never arrives.
    assert results["mg"] == {"merged": {"size": "small"}}
    assert "inc" not in results
    assert out["skipped"] == {
        "__gate__src__v__mg__gated": {"reason": "gate_closed"},
        "__gate__src__v__inc__a": {"reason": "gate_closed"},
        "inc": {"reason": "transitively_gated", "via": "__gate__src__v__inc__a"},
    }


def test_switch_routes_into_merge(registry, runtime):
    b = WorkflowBuilder()
    b.add_node("SwitchNode", "sw", {"cases": {"x": "ex"}, "default_branch": "other"})
    b.add_node("MergeNode", "mg")
    b.connect("sw", "matched", "mg", "route")
    b.connect("sw", "data", "mg", "payload")
    wf = b.build(registry)
    assert runtime.execute(wf, {"condition": "x", "data": [1]})["results"]["mg"] == {
        "merged": {"payload": [1], "route": "ex"}}
    assert runtime.execute(wf, {"condition": "y"})["results"]["mg"] == {"merged": {"route": "other"}}


def test_gate_without_its_input_raises_gate_undetermined(registry, runtime):
    b = WorkflowBuilder()
    b.add_node("NoOpNode", "src")
    b.add_node("NoOpNode", "dst")
    b.connect_when("src", "v", "dst", "x", {"input": "v", "truthy": True})
    with pytest.raises(GateUndetermined) as info:
        runtime.execute(b.build(registry), {"w": 1})
    gate = "__gate__src__v__dst__x"
    assert str(info.value) == (
        f"node '{gate}' has a gate whose predicate could not be evaluated: it names the input 'v', which the "
        "node never received. This is NOT the same as the gate saying no -- the predicate had no verdict to give.")
    assert (info.value.kind, info.value.node_id, info.value.input_key, info.value.detail) == (
        "input_absent", gate, "v", None)


@pytest.mark.parametrize("inputs, exc, message", [
    ({"big": 2**63}, OverflowError, "Python int too large to convert to C long"),
    ({"s": {1, 2}}, TypeError, "cannot convert Python type 'set' to Rudivir Value"),
    ({1: 2}, TypeError, "dict keys must be strings"),
])
def test_unconvertible_inputs_never_reach_a_node(registry, runtime, inputs, exc, message):
    with pytest.raises(exc) as info:
        runtime.execute(single(registry, "NoOpNode"), inputs)
    assert str(info.value) == message

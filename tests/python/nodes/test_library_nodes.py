"""Node-library types as a Python caller sees them: present in a new registry, and run through workflows."""

import pytest

from rudivir._rudivir import NodeRegistry, Runtime, WorkflowBuilder

# The node-library types built so far; every later family adds its names here.
LIBRARY_TYPES = ["FilterNode", "XMLParserNode"]

FAILED = "workflow execution failed: node 'n' failed -> "


@pytest.fixture(scope="module")
def registry():
    return NodeRegistry()


@pytest.fixture(scope="module")
def runtime(registry):
    return Runtime(registry)


def run_one(registry, runtime, type_name, config=None, inputs=None):
    b = WorkflowBuilder()
    b.add_node(type_name, "n", config)
    return runtime.execute(b.build(registry), inputs)["results"]["n"]


def test_new_registry_holds_the_library_types(registry):
    names = registry.list_types()
    assert all(registry.has_type(name) for name in LIBRARY_TYPES)
    assert set(LIBRARY_TYPES) <= set(names)
    assert names == sorted(names)
    # Two registries are independent and alike.
    assert NodeRegistry().list_types() == names


RECORDS = [{"age": 30, "name": "ann"}, {"age": 17, "name": "bob"}, {"age": 45, "name": "cid"}]


@pytest.mark.parametrize("config, inputs, kept", [
    ({"expression": {"field": "age", "op": "gte", "value": 18}}, {"data": RECORDS}, ["ann", "cid"]),
    # An expression given as input overrides the configured one.
    ({"expression": {"field": "age", "op": "gte", "value": 18}},
     {"data": RECORDS, "expression": {"not": {"field": "name", "op": "regex", "value": "^a"}}}, ["bob", "cid"]),
    (None, {"data": RECORDS, "expression": {"or": [{"field": "name", "op": "equals", "value": "bob"},
                                                  {"field": "age", "op": "gt", "value": 40}]}}, ["bob", "cid"]),
])
def test_filter_node_in_a_workflow(registry, runtime, config, inputs, kept):
    out = run_one(registry, runtime, "FilterNode", config, inputs)
    assert [r["name"] for r in out["filtered"]] == kept
    assert out["count"] == len(kept)
    assert out["dropped_count"] == len(RECORDS) - len(kept)


@pytest.mark.parametrize("inputs, message", [
    ({"data": RECORDS}, "missing required input: expression"),
    ({"data": "x", "expression": {"field": "a", "op": "equals", "value": 1}},
     "invalid input 'data': expected array, got string"),
])
def test_filter_node_errors_reach_python(registry, runtime, inputs, message):
    with pytest.raises(RuntimeError) as info:
        run_one(registry, runtime, "FilterNode", None, inputs)
    assert str(info.value) == FAILED + message


def test_xml_parser_node_round_trip_in_a_workflow(registry, runtime):
    parsed = run_one(registry, runtime, "XMLParserNode", None,
                     {"operation": "parse", "content": '<r><i n="1">a</i><i>b</i></r>'})
    assert parsed == {"result": {"r": {"i": [{"#text": "a", "@n": "1"}, "b"]}}, "success": True}

    picked = run_one(registry, runtime, "XMLParserNode", None,
                     {"operation": "xpath", "content": "<r><a><b>7</b></a></r>", "xpath": "/r/a/b"})
    assert picked["result"] == "7" and picked["success"] is True

    generated = run_one(registry, runtime, "XMLParserNode", None, {"operation": "generate", "data": {"k": "v"}})
    again = run_one(registry, runtime, "XMLParserNode", None, {"operation": "parse", "content": generated["result"]})
    assert again["result"] == {"k": "v"}


def test_xml_parser_node_reports_malformed_text_in_its_outputs(registry, runtime):
    out = run_one(registry, runtime, "XMLParserNode", None, {"operation": "parse", "content": "<a><b>"})
    assert out == {"error": "XML parse error: unclosed tags: a, b", "result": None, "success": False}

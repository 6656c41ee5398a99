"""WorkflowBuilder and Workflow: building, gated connections, errors, JSON round trip."""

import datetime
import inspect
import json

import pytest

from rudivir._rudivir import NodeRegistry, Workflow, WorkflowBuilder

CONSUMED = "WorkflowBuilder has already been consumed by build()"


@pytest.fixture(scope="module")
def registry():
    return NodeRegistry()


def chain(*ids):
    b = WorkflowBuilder()
    for node_id in ids:
        b.add_node("NoOpNode", node_id)
    for a, c in zip(ids, ids[1:]):
        b.connect(a, "out", c, "in")
    return b


def consumed_builder(registry):
    b = WorkflowBuilder()
    with pytest.raises(RuntimeError):
        b.build(registry)  # no nodes
    return b


def test_build_counts_and_repr(registry):
    w = chain("a", "b", "c").build(registry)
    assert isinstance(w, Workflow)
    assert (w.node_count(), w.connection_count(), w.level_count(), w.has_cycles()) == (3, 2, 3, False)
    assert repr(w) == str(w) == "Workflow(nodes=3, connections=2, levels=3)"


@pytest.mark.parametrize(
    "setup, message",
    [
        (lambda b: (b.add_node("NoOpNode", "a"), b.add_node("NoOpNode", "a")),
         "workflow build failed: duplicate node ID: a"),
        (lambda b: b.add_node("NoSuchNode", "x"), "workflow build failed: unknown node type: NoSuchNode"),
        (lambda b: None, "workflow build failed: workflow has no nodes"),
        (lambda b: b.add_node("NoOpNode", "lone", {"when": {"input": "x", "truthy": True}, "data": 1}),
         "workflow build failed: node 'lone' (type: NoOpNode) declares a 'when' predicate but does not gate; "
         "its `Node::gate` returns NotAGate"),
    ],
    ids=["duplicate", "unknown-type", "empty", "when-without-gate"],
)
def test_build_errors_consume_the_builder(registry, setup, message):
    b = WorkflowBuilder()
    setup(b)
    with pytest.raises(RuntimeError) as info:
        b.build(registry)
    assert str(info.value) == message
    assert info.value.__cause__ is None
    assert repr(b) == "WorkflowBuilder(consumed)"
    with pytest.raises(RuntimeError, match=r"^WorkflowBuilder has already been consumed by build\(\)$"):
        b.build(registry)


@pytest.mark.parametrize("branches, cause", [
    (5, "invalid input 'branches': expected array, got non-array"),
    (["a", "postgres://admin:hunter2@db.internal/runs"], None),
    (["a", {"dsn": "postgres://admin:hunter2@db.internal/runs"}],
     "invalid input 'branches': expected array of strings, got array containing "),
])
def test_refused_node_configuration_is_the_cause(registry, branches, cause):
    b = WorkflowBuilder()
    b.add_node("ParallelNode", "p", {"branches": branches})
    if cause is None:
        assert b.build(registry).node_count() == 1
        return
    with pytest.raises(RuntimeError) as info:
        b.build(registry)
    assert str(info.value) == "workflow build failed: failed to create node 'p' (type: ParallelNode)"
    assert type(info.value.__cause__) is RuntimeError
    assert str(info.value.__cause__).startswith(cause)
    # The factory's text may quote the configuration: it is made log-safe.
    assert "hunter2" not in str(info.value.__cause__)


def test_successful_build_consumes(registry):
    b = chain("a")
    assert repr(b) == "WorkflowBuilder(active)"
    b.build(registry)
    assert repr(b) == "WorkflowBuilder(consumed)"


@pytest.mark.parametrize(
    "call",
    [
        lambda b: b.add_node("NoOpNode", "y"),
        lambda b: b.add_node("NoOpNode", "y", config=None),
        lambda b: b.add_node_auto_id("NoOpNode"),
        lambda b: b.connect("a", "out", "b", "in"),
        lambda b: b.add_connection("a", "out", "b", "in"),
        lambda b: b.connect_when("a", "out", "b", "in", {"input": "out", "truthy": True}),
        lambda b: b.enable_cycles(True),
        lambda b: b.get_node_ids(),
        lambda b: b.get_connections(),
        lambda b: b.to_json(),
    ],
)
def test_consumed_builder_refuses_every_call(registry, call):
    b = consumed_builder(registry)
    with pytest.raises(RuntimeError) as info:
        call(b)
    assert str(info.value) == CONSUMED


def test_type_errors_come_before_the_consumed_error(registry):
    b = consumed_builder(registry)
    for call, name in [
        (lambda: b.add_node("X", "y", config=[1]), "config"),
        (lambda: b.add_node_auto_id("X", config="c"), "config"),
        (lambda: b.connect_when("a", "out", "b", "in", [1]), "when"),
        (lambda: b.add_node(1, "y"), "type_name"),
        (lambda: b.add_node("X", b"y"), "node_id"),
        (lambda: b.connect("a", "out", "b", 3), "target_input"),
        (lambda: b.enable_cycles(1), "enabled"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert info.value.__notes__ == [f"while processing '{name}'"]


def test_wrong_registry_leaves_builder_active():
    b = chain("a")
    with pytest.raises(TypeError) as info:
        b.build(WorkflowBuilder())
    assert info.value.__notes__ == ["while processing 'registry'"]
    assert repr(b) == "WorkflowBuilder(active)"


def test_config_conversion_failure_adds_no_node():
    b = WorkflowBuilder()
    with pytest.raises(TypeError, match="^dict keys must be strings$"):
        b.add_node("NoOpNode", "a", {1: "x"})
    with pytest.raises(TypeError, match="cannot convert Python type 'tuple' to Rudivir Value"):
        b.add_node("NoOpNode", "a", {"x": (1,)})
    assert b.get_node_ids() == []


def test_config_is_kept_and_sorted(registry):
    b = WorkflowBuilder()
    b.add_node("NoOpNode", "a", {"z": 1, "a": [True, None, 1.5, "s"]})
    nodes = json.loads(b.to_json())["nodes"]
    assert nodes == [{"type_name": "NoOpNode", "node_id": "a", "config": {"a": [True, None, 1.5, "s"], "z": 1}}]
    assert list(nodes[0]["config"]) == ["a", "z"]


def test_auto_ids():
    b = WorkflowBuilder()
    assert b.add_node_auto_id("NoOpNode") == "no_op_node_0"
    b.add_node("NoOpNode", "explicit")  # does not move the counter
    assert b.add_node_auto_id("JSONTransformNode") == "j_s_o_n_transform_node_1"
    assert b.add_node_auto_id("gate") == "gate_2"
    assert b.add_node_auto_id("ÄNode") == "ä_node_3"
    assert b.get_node_ids() == ["no_op_node_0", "explicit", "j_s_o_n_transform_node_1", "gate_2", "ä_node_3"]


def test_auto_id_can_collide_with_explicit_id(registry):
    b = WorkflowBuilder()
    b.add_node("NoOpNode", "no_op_node_0")
    b.add_node_auto_id("NoOpNode")
    with pytest.raises(RuntimeError, match="^workflow build failed: duplicate node ID: no_op_node_0$"):
        b.build(registry)


def test_connect_when_inserts_gate():
    b = chain("a", "b")
    b.connect_when("a", "out", "b", "x", {"input": "out", "truthy": True})
    gate = "__gate__a__out__b__x"
    assert b.get_node_ids() == ["a", "b", gate]
    assert b.get_connections()[1:] == [
        {"source": "a", "source_output": "out", "target": gate, "target_input": "out"},
        {"source": gate, "source_output": "out", "target": "b", "target_input": "x"},
    ]
    assert list(b.get_connections()[0]) == ["source", "source_output", "target", "target_input"]
    node = json.loads(b.to_json())["nodes"][2]
    assert node == {"type_name": "GateNode", "node_id": gate, "config": {"when": {"input": "out", "truthy": True}}}


@pytest.mark.parametrize(
    "when",
    [
        {"all": []},
        {"any": []},
        {},
        {"input": "out"},
        {"not": {"all": []}},
        {"input": "out", "truthy": True, "extra": 1},
    ],
)
def test_connect_when_refuses_bad_predicates(when):
    b = chain("a", "b")
    with pytest.raises(ValueError) as info:
        b.connect_when("a", "out", "b", "in", when)
    assert str(info.value).startswith("invalid `when` predicate for the a.out -> b.in connection: ")
    assert len(str(info.value)) > len("invalid `when` predicate for the a.out -> b.in connection: ")
    assert b.get_node_ids() == ["a", "b"]
    assert len(b.get_connections()) == 1


def test_connect_when_non_text_key():
    b = WorkflowBuilder()
    with pytest.raises(TypeError, match="^dict keys must be strings$"):
        b.connect_when("a", "out", "b", "in", {1: 2})


def test_connect_when_builds_and_direct_bypass_is_refused(registry):
    b = chain("a")
    b.add_node("NoOpNode", "b")
    b.connect_when("a", "out", "b", "in", {"any": [{"input": "out", "equals": 3}, {"not": {"input": "out", "truthy": True}}]})
    w = b.build(registry)
    assert w.node_count() == 3 and w.connection_count() == 2

    b = chain("a")
    b.add_node("NoOpNode", "b")
    b.connect_when("a", "out", "b", "in", {"input": "out", "truthy": True})
    b.connect("a", "out", "b", "in")
    with pytest.raises(RuntimeError) as info:
        b.build(registry)
    assert str(info.value).startswith("workflow build failed: ")
    assert "__gate__a__out__b__in" in str(info.value)


def test_json_round_trip(registry):
    b = chain("a", "b", "c")
    b.add_node_auto_id("NoOpNode")
    b.add_node_auto_id("NoOpNode")
    b.enable_cycles(True)
    text = b.to_json()
    again = WorkflowBuilder.from_json(text)
    assert again.to_json() == text
    assert again.get_node_ids() == b.get_node_ids()
    assert again.get_connections() == b.get_connections()
    assert json.loads(text)["enable_cycles"] is True
    assert again.add_node_auto_id("NoOpNode") == "no_op_node_0"
    # to_json never consumes
    assert repr(b) == "WorkflowBuilder(active)"


def test_json_round_trip_of_cycle_groups():
    definition = {
        "version": "1.0",
        "nodes": [{"type_name": "NoOpNode", "node_id": "a", "config": {}}],
        "connections": [],
        "enable_cycles": True,
        "cycle_groups": [{"name": "loop", "node_ids": ["a"], "max_iterations": 3}],
    }
    b = WorkflowBuilder.from_json(json.dumps(definition))
    out = json.loads(b.to_json())
    assert out["cycle_groups"][0]["node_ids"] == ["a"]
    assert out["cycle_groups"][0]["max_iterations"] == 3
    assert WorkflowBuilder.from_json(b.to_json()).to_json() == b.to_json()


@pytest.mark.parametrize(
    "text",
    ["", "{", "[]", '{"version": "1.0"} x', '{"version": 1}'],
)
def test_from_json_errors(text):
    with pytest.raises(RuntimeError) as info:
        WorkflowBuilder.from_json(text)
    assert str(info.value).startswith("deserialization failed: ")


def test_from_json_type_error():
    with pytest.raises(TypeError) as info:
        WorkflowBuilder.from_json(b"{}")
    assert info.value.__notes__ == ["while processing 'json_str'"]


def test_from_json_does_not_validate(registry):
    text = json.dumps({"version": "1.0", "nodes": [{"type_name": "Nope", "node_id": "a", "config": {}}],
                       "connections": [], "enable_cycles": False})
    b = WorkflowBuilder.from_json(text)
    with pytest.raises(RuntimeError, match="^workflow build failed: unknown node type: Nope$"):
        b.build(registry)


def test_workflow_definition(registry):
    b = chain("a", "b")
    w = b.build(registry)
    d = w.to_definition()
    assert list(d) == ["version", "nodes", "connections", "enable_cycles"]
    assert d["version"] == "1.0"
    assert [n["node_id"] for n in d["nodes"]] == ["a", "b"]
    assert json.loads(w.to_json()) == d
    rebuilt = WorkflowBuilder.from_json(w.to_json()).build(registry)
    assert repr(rebuilt) == repr(w)


def test_workflow_has_no_constructor():
    with pytest.raises(TypeError):
        Workflow()


def test_one_workflow_builds_many_times_from_one_registry(registry):
    workflows = [chain("a", "b").build(registry) for _ in range(3)]
    assert all(w.node_count() == 2 for w in workflows)


def test_signatures():
    assert str(inspect.signature(WorkflowBuilder)) == "()"
    assert WorkflowBuilder.__doc__ == "Builder for constructing validated workflow DAGs."
    cases = [
        (WorkflowBuilder.add_node, "(self, type_name, node_id, config=None)"),
        (WorkflowBuilder.add_node_auto_id, "(self, type_name, config=None)"),
        (WorkflowBuilder.connect, "(self, source, source_output, target, target_input)"),
        (WorkflowBuilder.add_connection, "(self, source, source_output, target, target_input)"),
        (WorkflowBuilder.connect_when, "(self, source, source_output, target, target_input, when)"),
        (WorkflowBuilder.enable_cycles, "(self, enabled)"),
        (WorkflowBuilder.build, "(self, registry)"),
        (WorkflowBuilder.get_node_ids, "(self)"),
        (WorkflowBuilder.get_connections, "(self)"),
        (WorkflowBuilder.to_json, "(self)"),
        (WorkflowBuilder.from_json, "(json_str)"),
        (Workflow.node_count, "(self)"),
        (Workflow.to_definition, "(self)"),
    ]
    for function, signature in cases:
        assert str(inspect.signature(function)) == signature, function
    assert Workflow.__doc__ == (
        "An immutable, validated, pre-optimized workflow DAG.\n\n"
        "Created by `WorkflowBuilder.build()`. Cannot be modified after creation."
    )


def test_keyword_arguments(registry):
    b = WorkflowBuilder()
    b.add_node(type_name="NoOpNode", node_id="a", config={"k": 1})
    b.add_node("NoOpNode", node_id="b")
    b.connect(source="a", source_output="out", target="b", target_input="in")
    assert b.build(registry=registry).node_count() == 2


def test_reentrant_use_during_config_conversion_is_refused():
    b = WorkflowBuilder()
    seen = []

    # A date's isoformat() runs Python code while the builder is held exclusively.
    class Date(datetime.date):
        def isoformat(self):
            try:
                b.get_node_ids()
            except RuntimeError as error:
                seen.append(str(error))
            return "2020-01-01"

    b.add_node("NoOpNode", "a", {"d": Date(2020, 1, 1)})
    assert seen == ["Already mutably borrowed"]
    assert b.get_node_ids() == ["a"]

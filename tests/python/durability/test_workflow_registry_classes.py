"""Versioned workflow registry, version keys and workflow templates."""

import json

import pytest

import rudivir._rudivir as r
from durability_helpers import notes

EMPTY = '{"version":"1.0","nodes":[],"connections":[],"enable_cycles":false}'


def definition(*configs, version="1.0"):
    nodes = [{"type_name": "NoOp", "node_id": f"n{i}", "config": c} for i, c in enumerate(configs)]
    return json.dumps({"version": version, "nodes": nodes, "connections": [], "enable_cycles": False})


def fnv1a64(data: bytes) -> str:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) % 2**64
    return f"{h:016x}"


def test_register_hash_and_lookup():
    reg = r.VersionedWorkflowRegistry()
    assert (reg.workflow_count(), len(reg), repr(reg)) == (0, 0, "VersionedWorkflowRegistry(workflows=0)")
    h = reg.register("orders", "1.0", EMPTY)
    assert len(h) == 16 and h == h.lower() and int(h, 16) >= 0
    assert h == fnv1a64(reg.get("orders", "1.0").encode())
    # Spacing and key order of the given text do not change the hash.
    spaced = '{ "enable_cycles": false, "connections": [], "nodes": [], "version": "1.0" }'
    assert reg.register(name="orders", version="1.1", definition_json=spaced) == h
    (first, second) = reg.list_versions("orders")
    assert (first.name, first.version, first.workflow_hash, first.registered_at) == ("orders", "1.0", h, "")
    assert repr(first) == f'VersionInfo(name="orders", version="1.0", hash="{h}")'
    # One definition under two keys: the hash points at the later key.
    assert reg.lookup_hash(h) == r.VersionKey("orders", "1.1")
    assert reg.lookup_hash(h.upper()) is None and reg.lookup_hash(" " + h) is None
    assert reg.get("orders", "2.0") is None and reg.get("other", "1.0") is None
    assert reg.latest_version("other") is None and reg.list_versions("other") == []
    assert (reg.workflow_count(), len(reg)) == (2, 2)
    with pytest.raises(TypeError):
        r.VersionInfo()


def test_reregistering_a_key_keeps_the_old_hash_resolvable():
    reg = r.VersionedWorkflowRegistry()
    old = reg.register("wf", "1", definition({"a": 1}))
    new = reg.register("wf", "1", definition({"a": 2}))
    assert old != new
    assert json.loads(reg.get("wf", "1"))["nodes"][0]["config"] == {"a": 2}
    assert reg.lookup_hash(old) == reg.lookup_hash(new) == r.VersionKey("wf", "1")
    assert [v.workflow_hash for v in reg.list_versions("wf")] == [new]
    assert len(reg) == 1


def test_version_order():
    reg = r.VersionedWorkflowRegistry()
    for i, version in enumerate(["1.10.0", "beta", "1.9.0", "1.2", "1.0", "1.0.0"]):
        reg.register("wf", version, definition({"i": i}))
    assert [v.version for v in reg.list_versions("wf")] == ["beta", "1.0", "1.0.0", "1.2", "1.9.0", "1.10.0"]
    assert json.loads(reg.latest_version("wf"))["nodes"][0]["config"] == {"i": 0}


def test_register_refuses_bad_definitions_and_changes_nothing():
    reg = r.VersionedWorkflowRegistry()
    with pytest.raises(ValueError) as info:
        reg.register("wf", "1", "{")
    assert str(info.value).startswith("invalid workflow definition: ")
    assert " at line " in str(info.value)
    with pytest.raises(TypeError) as info:
        reg.register("wf", 1, EMPTY)
    assert "while processing 'version'" in notes(info)
    assert len(reg) == 0


def test_version_key_text_forms_and_equality():
    key = r.VersionKey("orders", "beta")
    assert (key.name, key.version, str(key)) == ("orders", "beta", "orders@beta")
    assert repr(key) == 'VersionKey("orders", "beta")'
    assert str(r.VersionKey("orders", "")) == "orders@"
    assert key == r.VersionKey("orders", "beta") and not (key != r.VersionKey("orders", "beta"))
    assert key != r.VersionKey("orders", "Beta") and key != "orders@beta"
    with pytest.raises(TypeError):
        key < r.VersionKey("orders", "gamma")
    with pytest.raises(TypeError):
        hash(key)


def test_template_parameters_and_json():
    text = definition({
        "greeting": "hi {{ name }} and {{name}}, {{}} {{age}}",
        "nested": [{"x": "{{deep}}"}, {"{{key_not_scanned}}": 5}],
        "number": 3,
        "open": "{{before}} then {{unclosed",
    })
    t = r.WorkflowTemplate(text)
    assert (t.name, t.description) == ("", "")
    assert t.parameters() == ["age", "before", "deep", "name"]
    assert repr(t) == 'WorkflowTemplate(name="", params=["age", "before", "deep", "name"])'
    plain = r.WorkflowTemplate(EMPTY)
    assert plain.parameters() == [] and repr(plain).endswith("params=[])")
    named = plain.with_name("my-template")
    assert plain.name == "" and named.name == "my-template"
    assert named.to_json() == (
        '{"definition":{"version":"1.0","nodes":[],"connections":[],"enable_cycles":false},'
        '"defaults":{},"name":"my-template","description":""}')
    back = r.WorkflowTemplate.from_json(named.with_description("d").with_defaults({"a": [1, None]}).to_json())
    assert (back.name, back.description) == ("my-template", "d")
    assert json.loads(back.to_json())["defaults"] == {"a": [1, None]}
    only_definition = r.WorkflowTemplate.from_json(json.dumps({"definition": json.loads(EMPTY)}))
    assert (only_definition.name, json.loads(only_definition.to_json())["defaults"]) == ("", {})


def instantiate_config(config, params, defaults=None):
    t = r.WorkflowTemplate(definition(config))
    if defaults is not None:
        t = t.with_defaults(defaults)
    return json.loads(t.instantiate(params))["nodes"][0]["config"]


@pytest.mark.parametrize(
    "config, params, expected",
    [
        ({"v": "{{count}}"}, {"count": 3}, {"v": 3}),
        ({"v": "  {{ count }} "}, {"count": {"a": [1]}}, {"v": {"a": [1]}}),
        ({"v": "n={{count}}!"}, {"count": "3"}, {"v": "n=3!"}),
        ({"v": "{{a}}-{{b}}"}, {"a": "x", "b": "y"}, {"v": "x-y"}),
        ({"v": ["{{a}}", {"k": "{{a}}"}], "n": 1, "b": True, "z": None}, {"a": 7},
         {"v": [7, {"k": 7}], "n": 1, "b": True, "z": None}),
        ({"v": "", "w": "{{}}", "x": "no braces"}, {}, {"v": "", "w": "{{}}", "x": "no braces"}),
    ],
)
def test_instantiate_substitution(config, params, expected):
    assert instantiate_config(config, params) == expected


def test_instantiate_defaults_and_failures():
    assert instantiate_config({"v": "{{a}}"}, {}, defaults={"a": 1}) == {"v": 1}
    assert instantiate_config({"v": "{{a}}"}, {"a": 2}, defaults={"a": 1}) == {"v": 2}
    t = r.WorkflowTemplate(definition({"v": "n={{count}}"})).with_defaults({"x": 1}).with_defaults({"count": "c"})
    assert json.loads(t.instantiate({}))["nodes"][0]["config"] == {"v": "n=c"}
    cases = [
        ({"v": "n={{count}}"}, {"count": 3},
         "template instantiation failed: parameter type mismatch for 'count': expected string for string interpolation"),
        ({"v": "{{a}}-{{b}}"}, {"a": "x", "b": 1},
         "template instantiation failed: parameter type mismatch for 'b': expected string for string interpolation"),
        ({"v": "pre {{missing}} post"}, {}, "template instantiation failed: missing parameter: missing"),
        ({"v": "{{missing}}"}, {}, "template instantiation failed: missing parameter: missing"),
    ]
    for config, params, message in cases:
        with pytest.raises(ValueError) as info:
            r.WorkflowTemplate(definition(config)).instantiate(params)
        assert str(info.value) == message


def test_template_argument_errors():
    with pytest.raises(ValueError) as info:
        r.WorkflowTemplate("not json")
    assert str(info.value).startswith("invalid workflow definition: ")
    with pytest.raises(ValueError) as info:
        r.WorkflowTemplate.from_json('{"name":"x"}')
    assert str(info.value).startswith("deserialization failed: ") and "definition" in str(info.value)
    t = r.WorkflowTemplate(EMPTY)
    with pytest.raises(TypeError) as info:
        t.with_defaults([("a", 1)])
    assert "while processing 'defaults'" in notes(info)
    with pytest.raises(TypeError, match="dict keys must be strings"):
        t.instantiate({1: "a"})
    with pytest.raises(TypeError) as info:
        t.with_name(None)
    assert "while processing 'name'" in notes(info)

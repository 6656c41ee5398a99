"""NodeRegistry: the built-in types, lookups, listing and its Python surface."""

import inspect

import pytest

from rudivir._rudivir import NodeRegistry

CORE_TYPES = [
    "NoOpNode", "LogNode", "SwitchNode", "MergeNode", "GateNode", "ConditionalNode", "ParallelNode",
    "JSONTransformNode", "TextTransformNode", "StringOperationsNode", "MathOperationsNode",
    "DataMapperNode", "SchemaValidatorNode", "FormatConverterNode", "ArrayOperationsNode",
]


@pytest.fixture(scope="module")
def registry():
    return NodeRegistry()


@pytest.mark.parametrize("name", CORE_TYPES)
def test_builtin_types_present(registry, name):
    assert registry.has_type(name) is True


@pytest.mark.parametrize("name", ["", "noopnode", "NoOpNode ", "NoSuchNode"])
def test_unknown_types(registry, name):
    assert registry.has_type(name) is False


@pytest.mark.parametrize("bad", [1, None, b"NoOpNode"])
def test_has_type_refuses_non_str(registry, bad):
    with pytest.raises(TypeError) as info:
        registry.has_type(bad)
    assert info.value.__notes__ == ["while processing 'type_name'"]


def test_list_len_repr(registry):
    names = registry.list_types()
    assert names == sorted(names, key=lambda n: n.encode())
    assert len(set(names)) == len(names)
    assert set(CORE_TYPES) <= set(names)
    assert len(registry) == len(names)
    assert repr(registry) == f"NodeRegistry(types={len(names)})"
    names.append("mutated")  # a fresh list each call
    assert "mutated" not in registry.list_types()


def test_registries_are_independent():
    a, b = NodeRegistry(), NodeRegistry()
    assert a is not b
    assert a.list_types() == b.list_types()


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        NodeRegistry(1)
    with pytest.raises(TypeError):
        NodeRegistry(x=1)


def test_docstring_and_signature():
    assert str(inspect.signature(NodeRegistry)) == "()"
    assert NodeRegistry.__doc__.startswith("A registry of available node types.\n\nOn construction,")
    assert str(inspect.signature(NodeRegistry.has_type)) == "(self, type_name)"
    assert str(inspect.signature(NodeRegistry.list_types)) == "(self)"

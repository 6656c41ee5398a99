"""Generated workflow nodes registered from the framework object into a NodeRegistry."""

import pytest

import rudivir
import rudivir.vuzuvozu as rv


def note_model():
    m = rv.ModelDefinition("Note", "notes")
    m.field("id", rv.FieldType.integer(), primary_key=True)
    m.field("title", rv.FieldType.text(), required=True)
    return m


def run(runtime, registry, node_type, inputs):
    b = rudivir.WorkflowBuilder()
    b.add_node(node_type, "n", {})
    return runtime.execute(b.build(registry), inputs)["results"]["n"]


def test_register_nodes_puts_every_model_node_into_the_registry(tmp_path):
    vz = rv.Vuzuvozu(f"sqlite:{tmp_path / 'n.db'}", auto_migrate=True)
    registry = rudivir.NodeRegistry()
    before = set(registry.list_types())
    assert vz.register_nodes(registry) is None  # no model: nothing added
    assert set(registry.list_types()) == before
    vz.register_model(note_model())
    vz.register_nodes(registry)
    added = sorted(set(registry.list_types()) - before)
    assert added == ["BulkCreateNote", "BulkDeleteNote", "BulkUpdateNote", "BulkUpsertNote", "CountNote",
                     "CreateNote", "DeleteNote", "ListNote", "ReadNote", "UpdateNote", "UpsertNote"]
    runtime = rudivir.Runtime(registry)
    assert run(runtime, registry, "CreateNote", {"title": "hello"}) == {"id": 1, "record": {"id": 1, "title": "hello"}}
    assert run(runtime, registry, "CountNote", {}) == {"count": 1}
    # A registry a Runtime already holds cannot take nodes any more.
    with pytest.raises(RuntimeError) as info:
        vz.register_nodes(registry)
    assert str(info.value) == "cannot register nodes: registry is already shared with a Runtime"
    with pytest.raises(TypeError):
        vz.register_nodes(object())
    vz.close()

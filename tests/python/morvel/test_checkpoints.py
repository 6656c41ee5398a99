"""AgentCheckpoint and the two checkpoint storages; the checkpoint files are what Python's
json reads back, and files written by Python's json in any key order load."""
import json
import os
import re

import pytest

from rudivir import _rudivir as r

KEY_ORDER = ["checkpoint_id", "agent_name", "model", "conversation", "memory_snapshot", "tool_state", "created_at",
             "metadata", "parent_checkpoint_id", "pending_actions", "completed_actions", "workflow_state"]
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def test_new_checkpoint_identity_and_json_form():
    a, b = r.AgentCheckpoint("agent", "model-x"), r.AgentCheckpoint(agent_name="agent", model="model-x")
    assert a.checkpoint_id != b.checkpoint_id
    assert UUID4.match(a.checkpoint_id) and len(a.checkpoint_id) == 36
    assert a.created_at.endswith("+00:00") and "T" in a.created_at
    assert (a.agent_name, a.model) == ("agent", "model-x")
    text = a.to_json()
    document = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in document] == KEY_ORDER
    assert json.loads(text) == {
        "checkpoint_id": a.checkpoint_id, "agent_name": "agent", "model": "model-x", "conversation": [],
        "memory_snapshot": None, "tool_state": None, "created_at": a.created_at, "metadata": {},
        "parent_checkpoint_id": None, "pending_actions": [], "completed_actions": [], "workflow_state": None}
    assert text.startswith('{\n  "checkpoint_id": ') and not text.endswith("\n")
    assert '"conversation": [],' in text and '"metadata": {},' in text
    quoted = r.AgentCheckpoint('say "hi"', "m")
    assert repr(quoted) == f'AgentCheckpoint(id="{quoted.checkpoint_id}", agent="say \\"hi\\"", model="m")'
    with pytest.raises(TypeError):
        r.AgentCheckpoint("agent", None)


def test_json_properties_go_through_pythons_json():
    cp = r.AgentCheckpoint("a", "m")
    cp.metadata = {"b": 1, "a": (1, 2)}
    assert list(cp.metadata) == ["a", "b"] and cp.metadata["a"] == [1, 2]
    read = cp.metadata
    read["a"].append(3)
    assert cp.metadata == {"a": [1, 2], "b": 1}
    cp.tool_state = {1: "x", None: "y"}
    assert cp.tool_state == {"1": "x", "null": "y"}
    cp.memory_snapshot = 2**70
    assert isinstance(cp.memory_snapshot, float) and cp.memory_snapshot == float(2**70)
    for plain in (None, "text", 7, 1.5, [1, "two"]):
        cp.memory_snapshot = plain
        assert cp.memory_snapshot == plain
    cp.metadata = {"kept": True}
    with pytest.raises(RuntimeError) as e:
        cp.metadata = {"x": float("nan")}
    assert str(e.value).startswith("json parse: ")
    with pytest.raises(RuntimeError):
        cp.metadata = [float("inf")]
    with pytest.raises(TypeError):
        cp.metadata = {"s": {1, 2}}
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError):
        cp.metadata = loop
    assert cp.metadata == {"kept": True}
    assert json.loads(cp.to_json())["metadata"] == {"kept": True}


@pytest.fixture(params=["memory", "file"])
def storage(request, tmp_path):
    if request.param == "memory":
        return r.InMemoryCheckpointStorage()
    return r.FileCheckpointStorage(str(tmp_path / "store"))


def test_save_load_list_delete(storage):
    cp = r.AgentCheckpoint("planner", "m")
    cp.metadata = {"step": 1}
    assert storage.save(cp) == cp.checkpoint_id
    assert storage.save(cp) == cp.checkpoint_id
    cp.metadata = {"step": 2}
    loaded = storage.load(cp.checkpoint_id)
    assert loaded.metadata == {"step": 1} and loaded is not cp
    assert loaded.to_json() == json.dumps(json.loads(loaded.to_json()), indent=2, ensure_ascii=False)
    other = r.AgentCheckpoint("other", "m")
    storage.save(other)
    listed = storage.list("planner")
    assert [c.checkpoint_id for c in listed] == [cp.checkpoint_id]
    assert storage.list("Planner") == []
    storage.delete(cp.checkpoint_id)
    with pytest.raises(RuntimeError) as e:
        storage.load(cp.checkpoint_id)
    assert str(e.value).startswith("checkpoint load failed: memory error: ")
    with pytest.raises(TypeError):
        storage.save("not a checkpoint")
    with pytest.raises(TypeError):
        storage.load(1)


def test_in_memory_storage_messages_and_isolation():
    a, b = r.InMemoryCheckpointStorage(), r.InMemoryCheckpointStorage()
    assert repr(a) == "InMemoryCheckpointStorage()"
    a.save(r.AgentCheckpoint("x", "m"))
    assert b.list("x") == []
    with pytest.raises(RuntimeError) as e:
        a.load("nope")
    assert str(e.value) == "checkpoint load failed: memory error: checkpoint not found: nope"
    assert a.delete("nope") is None


def test_file_storage_files(tmp_path):
    directory = tmp_path / "deep" / "store"
    storage = r.FileCheckpointStorage(str(directory))
    assert repr(storage) == "FileCheckpointStorage(...)"
    with pytest.raises(RuntimeError) as e:
        storage.list("a")
    assert str(e.value).startswith("checkpoint list failed: memory error: read dir: ")
    cp = r.AgentCheckpoint("a", "m")
    cp.memory_snapshot = {"é": "ü", "q": 'x"y'}
    storage.save(cp)
    path = directory / f"{cp.checkpoint_id}.json"
    assert sorted(os.listdir(directory)) == [path.name]
    assert path.read_text(encoding="utf-8") == cp.to_json()
    with open(path) as f:
        assert json.load(f)["memory_snapshot"] == {"q": 'x"y', "é": "ü"}
    with pytest.raises(RuntimeError) as e:
        storage.load("missing")
    assert str(e.value).startswith("checkpoint load failed: memory error: read checkpoint missing: ")
    with pytest.raises(RuntimeError) as e:
        storage.delete("missing")
    assert str(e.value).startswith("checkpoint delete failed: memory error: delete checkpoint: ")
    # Another object on the same directory sees the files.
    assert [c.checkpoint_id for c in r.FileCheckpointStorage(str(directory)).list("a")] == [cp.checkpoint_id]


def test_files_written_by_python_in_any_key_order(tmp_path):
    storage = r.FileCheckpointStorage(str(tmp_path))
    record = {"metadata": {"z": 1}, "workflow_state": {"w": [1]}, "created_at": "2024-01-01T00:00:00+00:00",
              "tool_state": None, "memory_snapshot": {"m": True}, "conversation": [], "model": "m",
              "agent_name": "hand", "checkpoint_id": "b", "extra": "ignored"}
    with open(tmp_path / "a.json", "w") as f:
        json.dump(record, f)
    loaded = storage.load("a")
    assert loaded.checkpoint_id == "b" and loaded.metadata == {"z": 1}
    written = json.loads(loaded.to_json())
    assert written["pending_actions"] == [] and written["completed_actions"] == []
    assert written["parent_checkpoint_id"] is None and written["workflow_state"] == {"w": [1]}
    storage.save(loaded)
    with open(tmp_path / "a.json") as f:
        assert json.load(f) == record
    with open(tmp_path / "b.json") as f:
        assert json.load(f) == {**{k: v for k, v in record.items() if k != "extra"}, "parent_checkpoint_id": None,
                                "pending_actions": [], "completed_actions": []}
    (tmp_path / "junk.json").write_text("[1, 2")
    (tmp_path / "notes.txt").write_text("x")
    (tmp_path / ".json").write_text("{}")
    assert sorted(c.checkpoint_id for c in storage.list("hand")) == ["b", "b"]
    with pytest.raises(RuntimeError) as e:
        storage.load("junk")
    assert str(e.value).startswith("checkpoint load failed: serialization error: ")
    (tmp_path / "sub.json").mkdir()
    with pytest.raises(RuntimeError) as e:
        storage.list("hand")
    assert str(e.value).startswith("checkpoint list failed: memory error: read file: ")


@pytest.mark.parametrize("bad", ["", ".", "..", "../x", "a/b", "a\0b"])
def test_ids_that_are_not_file_names_are_refused(tmp_path, bad):
    outside = tmp_path / "x.json"
    outside.write_text("{}")
    store = tmp_path / "store"
    store.mkdir()
    storage = r.FileCheckpointStorage(str(store))
    before = sorted(os.listdir(tmp_path))
    for call, prefix in ((storage.load, "checkpoint load failed: "), (storage.delete, "checkpoint delete failed: ")):
        with pytest.raises(RuntimeError) as e:
            call(bad)
        assert str(e.value).startswith(prefix)
    assert sorted(os.listdir(tmp_path)) == before and os.listdir(store) == []
    assert outside.read_text() == "{}"


def test_temp_names_and_failed_saves(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(RuntimeError) as e:
        r.FileCheckpointStorage(str(blocker)).save(r.AgentCheckpoint("a", "m"))
    assert str(e.value).startswith("checkpoint save failed: memory error: create dir: ")
    store = tmp_path / "store"
    store.mkdir()
    cp = r.AgentCheckpoint("a", "m")
    (store / f"{cp.checkpoint_id}.json").mkdir()
    with pytest.raises(RuntimeError) as e:
        r.FileCheckpointStorage(str(store)).save(cp)
    assert str(e.value).startswith("checkpoint save failed: memory error: rename temp to final: ")
    leftovers = [n for n in os.listdir(store) if n.startswith(".")]
    assert leftovers == []

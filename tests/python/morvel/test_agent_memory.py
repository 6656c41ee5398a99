"""SessionMemory, SharedMemory and PersistentMemory: values round-trip in their converted
form, and the persistent files are what Python's json and sqlite3 read back."""
import json
import multiprocessing
import os
import signal
import sqlite3
import threading
import time

import pytest

from rudivir import _rudivir as r

VALUES = [None, True, False, 0, -7, 2**62, 1.5, "", "text é", [1, "a", None], {"k": {"n": [1.25]}}]


@pytest.fixture(params=["session", "shared", "json", "sqlite"])
def memory(request, tmp_path):
    if request.param == "session":
        return r.SessionMemory()
    if request.param == "shared":
        return r.SharedMemory()
    suffix = "db" if request.param == "sqlite" else "json"
    return r.PersistentMemory(str(tmp_path / f"agent.{suffix}"), request.param)


def test_values_come_back_converted_and_as_copies(memory):
    for i, value in enumerate(VALUES):
        memory.store(f"k{i}", value)
    for i, value in enumerate(VALUES):
        assert memory.recall(f"k{i}") == value
    memory.store("d", {"b": 1, "a": (1, 2)})
    got = memory.recall("d")
    assert list(got) == ["a", "b"] and got["a"] == [1, 2]
    got["a"].append(3)
    assert memory.recall("d") == {"a": [1, 2], "b": 1}
    memory.store("", "empty key")
    memory.store("d", "second")
    assert memory.recall("") == "empty key" and memory.recall("d") == "second"
    assert sorted(memory.keys()) == sorted([f"k{i}" for i in range(len(VALUES))] + ["d", ""])
    assert memory.recall("absent") is None
    assert memory.remove("absent") is None
    memory.remove("d")
    assert memory.recall("d") is None
    memory.clear()
    assert memory.keys() == []


def test_argument_types(memory):
    with pytest.raises(TypeError):
        memory.store(1, "x")
    with pytest.raises(TypeError):
        memory.recall(b"k")
    with pytest.raises(TypeError):
        memory.store("k", {1: "non-text key"})
    assert memory.keys() == []


def test_reprs_and_constructor_arguments(tmp_path):
    assert repr(r.SessionMemory()) == "SessionMemory()"
    assert repr(r.SharedMemory()) == "SharedMemory()"
    with pytest.raises(TypeError):
        r.SessionMemory(1)
    path = str(tmp_path / 'a"b.db')
    mem = r.PersistentMemory(path, format="SQLite")
    assert repr(mem) == f'PersistentMemory(path="{path[:-6]}a\\"b.db", format="sqlite")'
    with pytest.raises(TypeError):
        r.PersistentMemory(tmp_path / "x.json")
    with pytest.raises(TypeError):
        r.PersistentMemory(str(tmp_path / "x.json"), None)


def test_unknown_format_touches_nothing(tmp_path):
    path = tmp_path / "agent.yaml"
    with pytest.raises(ValueError) as e:
        r.PersistentMemory(str(path), "yaml")
    assert str(e.value) == 'memory error: unknown storage format: "yaml"; expected "json" or "sqlite"'
    assert list(tmp_path.iterdir()) == []


def test_json_file_is_read_back_by_python(tmp_path):
    path = tmp_path / "agent.json"
    mem = r.PersistentMemory(str(path))
    assert not path.exists()
    mem.store("profile", {"b": [1, 2.5], "a": None})
    mem.store("name", "alice")
    text = path.read_text()
    assert json.loads(text) == {"profile": {"a": None, "b": [1, 2.5]}, "name": "alice"}
    assert '\n  "name": "alice"' in text
    mem.clear()
    assert path.read_text() == "{}"
    again = r.PersistentMemory(str(path))
    assert again.keys() == []
    # A remove of an absent key still writes the file.
    other = tmp_path / "other.json"
    r.PersistentMemory(str(other)).remove("nothing")
    assert json.loads(other.read_text()) == {}


def test_reopened_memories_see_the_data(tmp_path):
    for fmt, name in (("json", "a.json"), ("sqlite", "a.db")):
        path = str(tmp_path / name)
        first = r.PersistentMemory(path, fmt)
        for i, value in enumerate(VALUES):
            first.store(f"k{i}", value)
        second = r.PersistentMemory(path, fmt)
        assert [second.recall(f"k{i}") for i in range(len(VALUES))] == VALUES


def test_sqlite_table_is_read_back_by_sqlite3(tmp_path):
    path = tmp_path / "agent.db"
    mem = r.PersistentMemory(str(path), "sqlite")
    for key in ("b", "c", "a"):
        mem.store(key, {"key": key, "n": [1]})
    assert mem.keys() == ["a", "b", "c"]
    con = sqlite3.connect(path)
    try:
        assert con.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        rows = dict(con.execute("SELECT key, value FROM kv_store"))
        assert {k: json.loads(v) for k, v in rows.items()} == {k: {"key": k, "n": [1]} for k in "abc"}
        con.execute("INSERT INTO kv_store (key, value) VALUES ('py', '[1, {\"x\": true}]')")
        con.commit()
    finally:
        con.close()
    assert mem.recall("py") == [1, {"x": True}]


def test_open_failures(tmp_path):
    array = tmp_path / "array.json"
    array.write_text("[]")
    with pytest.raises(RuntimeError) as e:
        r.PersistentMemory(str(array))
    assert str(e.value).startswith(f'failed to create PersistentMemory at "{array}": memory error: ')
    blank = tmp_path / "blank.json"
    blank.write_text(" \n\t ")
    assert r.PersistentMemory(str(blank)).keys() == []
    missing_dir = tmp_path / "no" / "such" / "agent.json"
    mem = r.PersistentMemory(str(missing_dir))
    with pytest.raises(RuntimeError) as e:
        mem.store("k", "v")
    assert str(e.value).startswith("memory store failed: memory error: failed to write temp file at ")
    # The change stays in the object's map.
    assert mem.recall("k") == "v"


def test_temp_file_symlink_target_is_untouched(tmp_path):
    target = tmp_path / "precious.txt"
    target.write_text("keep me")
    path = tmp_path / "agent.json"
    os.symlink(target, tmp_path / ".agent.json.tmp")
    mem = r.PersistentMemory(str(path))
    # The temp file is never opened through a link: the write is refused, nothing followed.
    with pytest.raises(RuntimeError) as e:
        mem.store("k", "v")
    assert str(e.value).startswith("memory store failed: memory error: failed to write temp file at ")
    assert target.read_text() == "keep me" and not path.exists()


def test_sqlite_recall_failure_is_raised(tmp_path):
    path = tmp_path / "agent.db"
    mem = r.PersistentMemory(str(path), "sqlite")
    mem.store("k", "v")
    # Another client takes the table away under the open memory.
    con = sqlite3.connect(path)
    try:
        con.execute("DROP TABLE kv_store")
        con.commit()
    finally:
        con.close()
    with pytest.raises(RuntimeError) as e:
        mem.recall("k")
    assert str(e.value).startswith('memory recall failed: memory error: failed to read key "k" from SQLite: ')
    with pytest.raises(RuntimeError) as e:
        mem.keys()
    assert str(e.value).startswith("memory keys failed: memory error: ")


def _store_forever(path, ready):
    mem = r.PersistentMemory(path)
    i = 0
    while True:
        mem.store(f"k{i % 50}", {"i": i, "pad": "x" * 200})
        i += 1
        if i == 20:
            ready.set()


def test_killed_writers_leave_a_parsable_document(tmp_path):
    path = str(tmp_path / "agent.json")
    ctx = multiprocessing.get_context("spawn")
    for _ in range(3):
        ready = ctx.Event()
        child = ctx.Process(target=_store_forever, args=(path, ready))
        child.start()
        assert ready.wait(30)
        time.sleep(0.05)
        os.kill(child.pid, signal.SIGKILL)
        child.join()
        with open(path) as f:
            assert isinstance(json.load(f), dict)


def _store_range(path, prefix, count):
    mem = r.PersistentMemory(path)
    for i in range(count):
        mem.store(f"{prefix}{i}", i)


def test_two_processes_storing_into_one_file(tmp_path):
    path = str(tmp_path / "agent.json")
    ctx = multiprocessing.get_context("spawn")
    children = [ctx.Process(target=_store_range, args=(path, p, 40)) for p in ("a", "b")]
    for child in children:
        child.start()
    for child in children:
        child.join(60)
        assert child.exitcode == 0
    with open(path) as f:
        document = json.load(f)
    # Each process rewrites the whole map it holds (what it loaded plus its own keys): the
    # last writer's map wins, whole, and no write is interleaved with another.
    assert any(all(document.get(f"{p}{i}") == i for i in range(40)) for p in "ab")
    assert all(document[key] == int(key[1:]) for key in document)


def test_threads_share_one_memory():
    mem = r.SharedMemory()
    errors = []

    def work(t):
        try:
            for i in range(200):
                mem.store(f"{t}-{i}", i)
                assert mem.recall(f"{t}-{i}") == i
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(mem.keys()) == 1600

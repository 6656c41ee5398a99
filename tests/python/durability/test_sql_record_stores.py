"""The SQL-backed checkpoint, execution and dead-letter stores, on SQLite files
and on a private PostgreSQL database."""

import json
import stat
import os
import threading

import pytest

import rudivir._rudivir as r
from durability_helpers import notes, psql


class Backend:
    """A store URL and a way to run SQL on the same database behind the store's back."""

    def __init__(self, kind, url, run):
        self.kind, self.url, self._run = kind, url, run

    def run(self, sql):
        return self._run(sql)


@pytest.fixture(params=["sqlite", "postgres"])
def backend(request, sqlite_file):
    if request.param == "sqlite":
        path, rows = sqlite_file
        return Backend("sqlite", "sqlite://" + path, lambda sql: rows.execute(sql))
    url = request.getfixturevalue("postgres_url")
    return Backend("postgres", url, lambda sql: psql(url, sql))


def set_checkpoint(backend, checkpoint_id, level=None, pending=None, created_at=None):
    """Rewrites a row of _rudivir_checkpoints as the engine would have written it."""
    rows = backend.run(f"SELECT data FROM _rudivir_checkpoints WHERE checkpoint_id = '{checkpoint_id}'")
    data = json.loads(rows[0][0] if backend.kind == "sqlite" else rows)
    sets = []
    if level is not None:
        data["current_level"] = level
        sets.append(f"current_level = {level}")
    if pending is not None:
        data["pending_node_ids"] = pending
        sets.append(f"is_complete = {0 if pending else 1}")
    if created_at is not None:
        data["created_at"] = created_at
        sets.append(f"created_at = '{created_at}'")
    text = json.dumps(data, separators=(",", ":")).replace("'", "''")
    sets.append(f"data = '{text}'")
    backend.run(f"UPDATE _rudivir_checkpoints SET {', '.join(sets)} WHERE checkpoint_id = '{checkpoint_id}'")


UNREACHABLE = "postgres://someone:s3cr3t-pw@127.0.0.1:1/db?connect_timeout=2"


# ---- SqliteCheckpointStore -------------------------------------------------


def test_sqlite_memory_store_lives_with_the_object():
    store = r.SqliteCheckpointStore(":memory:")
    assert repr(store) == "SqliteCheckpointStore(...)" == repr(r.SqliteCheckpointStore(path=":memory:"))
    cp = r.WorkflowCheckpoint("run", "h")
    assert store.save(cp) == cp.checkpoint_id
    assert store.load(cp.checkpoint_id).run_id == "run"
    assert r.SqliteCheckpointStore(":memory:").load(cp.checkpoint_id) is None
    assert store.list_incomplete() == []


def test_sqlite_open_failures(tmp_path):
    with pytest.raises(RuntimeError) as info:
        r.SqliteCheckpointStore(str(tmp_path / "no-such-dir" / "x.db"))
    assert str(info.value).startswith("storage error: failed to open SQLite database: ")
    with pytest.raises(TypeError) as info:
        r.SqliteCheckpointStore(42)
    assert "while processing 'path'" in notes(info)
    with pytest.raises(TypeError):
        r.SqliteCheckpointStore()


def test_sqlite_store_orders_by_time_alone(sqlite_file):
    path, rows = sqlite_file
    store = r.SqliteCheckpointStore(path)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    high_old, low_new, done = (r.WorkflowCheckpoint("run", "h") for _ in range(3))
    for cp in (high_old, low_new, done):
        store.save(cp)
    rows.rewrite_checkpoint("workflow_checkpoints", high_old.checkpoint_id, current_level=7,
                            pending_node_ids=["x"], created_at="2026-01-01T00:00:00Z")
    rows.rewrite_checkpoint("workflow_checkpoints", low_new.checkpoint_id, pending_node_ids=["y", "z"],
                            created_at="2026-01-02T00:00:00Z")
    rows.rewrite_checkpoint("workflow_checkpoints", done.checkpoint_id, created_at="2026-01-03T00:00:00Z")
    # Newest created_at wins whatever the level (the in-memory and shared stores prefer the level).
    assert store.load_latest("run").checkpoint_id == done.checkpoint_id
    incomplete = store.list_incomplete()
    assert [c.checkpoint_id for c in incomplete] == [low_new.checkpoint_id, high_old.checkpoint_id]
    assert incomplete[1].pending_node_ids == ["x"] and incomplete[1].current_level == 7
    # A second object on the same file sees the same records.
    assert r.SqliteCheckpointStore(path).load(done.checkpoint_id).created_at == "2026-01-03T00:00:00Z"
    assert store.gc(2**64 - 1) == 0
    assert store.gc(3600) == 3
    assert store.list_incomplete() == []


def test_sqlite_unreadable_record_is_a_serialization_error(sqlite_file):
    path, rows = sqlite_file
    store = r.SqliteCheckpointStore(path)
    cp = r.WorkflowCheckpoint("run", "h")
    store.save(cp)
    rows.execute("UPDATE workflow_checkpoints SET data = ? WHERE checkpoint_id = ?", (b"{not json", cp.checkpoint_id))
    with pytest.raises(RuntimeError, match=r"^serialization error: "):
        store.load(cp.checkpoint_id)
    with pytest.raises(RuntimeError, match=r"^serialization error: "):
        store.list_incomplete()
    store.delete(cp.checkpoint_id)
    assert store.list_incomplete() == []


def test_sql_docstrings():
    assert r.SqliteCheckpointStore.gc.__text_signature__ == "(self, max_age_secs)"
    assert r.SqliteCheckpointStore.gc.__doc__ == (
        "Garbage-collect checkpoints older than `max_age_secs`.\nReturns the number of checkpoints deleted.")
    assert r.PostgresCheckpointStore.gc.__text_signature__ == "(self, max_age_secs)"
    assert not r.PostgresCheckpointStore.gc.__doc__
    assert r.PostgresDlq.list.__doc__ == "Alias for peek, provided for dashboard API compatibility."
    assert not r.PostgresDlq.peek.__doc__
    assert r.SqliteCheckpointStore.__doc__.startswith(
        "SQLite-backed workflow checkpoint store with WAL mode for crash safety.")


# ---- PostgresCheckpointStore -----------------------------------------------


def test_shared_checkpoint_store(backend):
    store = r.PostgresCheckpointStore(backend.url)
    again = r.PostgresCheckpointStore(database_url=backend.url)  # the schema is already there
    assert repr(store) == "PostgresCheckpointStore(...)" == repr(again)
    assert store.list_incomplete() == []
    cp = r.WorkflowCheckpoint("run", "h")
    assert store.save(cp) == cp.checkpoint_id == store.save(cp)
    assert again.load(cp.checkpoint_id).workflow_hash == "h"
    assert store.load("missing") is None and store.load_latest("missing") is None
    high_old, newer = r.WorkflowCheckpoint("run", "h"), r.WorkflowCheckpoint("run", "h")
    store.save(high_old)
    store.save(newer)
    set_checkpoint(backend, high_old.checkpoint_id, level=4, pending=["n1"], created_at="2026-01-01T00:00:00Z")
    set_checkpoint(backend, newer.checkpoint_id, pending=["n2"], created_at="2026-02-01T00:00:00Z")
    set_checkpoint(backend, cp.checkpoint_id, created_at="2026-03-01T00:00:00Z")
    assert store.load_latest("run").checkpoint_id == high_old.checkpoint_id
    assert [c.checkpoint_id for c in store.list_incomplete()] == [newer.checkpoint_id, high_old.checkpoint_id]
    # Saving a record without pending nodes marks it complete.
    store.save(store.load(cp.checkpoint_id))
    assert len(store.list_incomplete()) == 2
    assert store.delete(newer.checkpoint_id) is None
    assert store.delete(newer.checkpoint_id) is None
    assert store.gc(2**64 - 1) == 0
    assert store.gc(3600) == 2
    assert store.list_incomplete() == []


def test_connection_failures_never_show_the_password():
    for make in (lambda: r.PostgresCheckpointStore(UNREACHABLE), lambda: r.PostgresExecutionStore(UNREACHABLE),
                 lambda: r.PostgresDlq(UNREACHABLE)):
        with pytest.raises(RuntimeError) as info:
            make()
        assert "s3cr3t-pw" not in str(info.value)
        assert str(info.value)


def test_sql_constructor_argument_errors():
    with pytest.raises(TypeError) as info:
        r.PostgresCheckpointStore(5)
    assert "while processing 'database_url'" in notes(info)
    with pytest.raises(TypeError) as info:
        r.PostgresExecutionStore(None)
    assert "while processing 'database_url'" in notes(info)
    for capacity, error in ((-1, OverflowError), (2**64, OverflowError), (1.5, TypeError), (None, TypeError)):
        with pytest.raises(error) as info:
            r.PostgresDlq("sqlite::memory:", capacity)
        assert "while processing 'capacity'" in notes(info)


def test_concurrent_first_constructions(backend):
    errors, stores = [], []

    def build():
        try:
            stores.append(r.PostgresCheckpointStore(backend.url))
        except Exception as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=build) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(stores) == 4


# ---- PostgresExecutionStore ------------------------------------------------


def test_shared_execution_store(backend):
    store = r.PostgresExecutionStore(backend.url)
    assert repr(store) == "PostgresExecutionStore(...)"
    first = r.ExecutionRecord("run", "first", "running", 3)
    store.record(first)
    store.record(r.ExecutionRecord("run", "second", "completed", 5))
    got = store.get("run")
    # A second write of a run changes only its outcome fields.
    assert (got.workflow_hash, got.node_count, got.started_at, got.status) == ("first", 3, first.started_at,
                                                                              "Completed")
    assert got.metadata == {} and got.error is None and got.completed_at is None
    assert store.get("nope") is None
    for i, (status, day) in enumerate([("failed", "01"), ("running", "02"), ("failed", "03")]):
        store.record(r.ExecutionRecord(f"r{i}", "h" if i else "x", status, i))
        backend.run(f"UPDATE _rudivir_executions SET started_at = '2026-01-{day}T00:00:00Z' WHERE run_id = 'r{i}'")
    q = r.ExecutionQuery()
    found = store.search(q.with_status("failed"))
    assert [rec.run_id for rec in found] == ["r2", "r0"] and all(rec.status == "Failed" for rec in found)
    assert [rec.run_id for rec in store.search(q.with_since("2026-01-02T00:00:00Z").with_until("2026-01-03"))] == [
        "r1"]
    assert [rec.run_id for rec in store.search(q.with_workflow_hash("h"))] == ["r2", "r1"]
    assert store.search(q.with_limit(0)) == []
    assert [rec.run_id for rec in store.list_recent(3)] == ["run", "r2", "r1"]
    assert store.list_recent(0) == []
    assert store.delete("r1") is True and store.delete("r1") is False
    with pytest.raises(TypeError) as info:
        store.search({})
    assert "while processing 'query'" in notes(info)


def test_unknown_stored_status_is_a_storage_error(backend):
    store = r.PostgresExecutionStore(backend.url)
    store.record(r.ExecutionRecord("odd", "h", "running", 1))
    backend.run("UPDATE _rudivir_executions SET status = 'running' WHERE run_id = 'odd'")
    with pytest.raises(RuntimeError) as info:
        store.get("odd")
    assert str(info.value) == "storage error: unknown execution status: running"
    with pytest.raises(RuntimeError):
        store.list_recent(10)


# ---- PostgresDlq -----------------------------------------------------------


def test_shared_dlq_order_and_length(backend):
    q = r.PostgresDlq(backend.url)
    assert repr(q) == "PostgresDlq(...)"
    assert (q.len(), q.is_empty(), q.pop()) == (0, True, None)
    with pytest.raises(TypeError):
        len(q)
    assert bool(q) is True
    b, a = r.DeadLetterEntry("B", "h", "later"), r.DeadLetterEntry("A", "h", "earlier")
    q.push(b)
    q.push(entry=a)
    backend.run("UPDATE _rudivir_dlq SET created_at = '2026-01-01T00:00:00Z' WHERE run_id = 'A'")
    backend.run("UPDATE _rudivir_dlq SET created_at = '2026-01-02T00:00:00Z' WHERE run_id = 'B'")
    assert [e.run_id for e in q.peek(10)] == ["A", "B"]
    assert [e.id for e in q.list(limit=10)] == [e.id for e in q.peek(10)]
    assert q.peek(0) == [] and [e.run_id for e in q.peek(1)] == ["A"]
    lengths = [q.len()]
    popped = []
    while (e := q.pop()) is not None:
        popped.append(e)
        lengths.append(q.len())
    assert [e.run_id for e in popped] == ["A", "B"] and lengths == [2, 1, 0]
    assert popped[0].error == "earlier" and popped[0].failed_at == a.failed_at and popped[0].retry_count == 0
    assert q.is_empty()


def test_shared_dlq_ids_and_remove(backend):
    q = r.PostgresDlq(backend.url, 10)
    q.push(r.DeadLetterEntry("run", "h", "e"))
    (stored,) = q.peek(5)
    assert len(stored.id) == 36 and stored.id == stored.id.lower()
    # Pushing an entry that already carries a stored id fails on the key.
    with pytest.raises(RuntimeError) as info:
        q.push(stored)
    assert str(info.value).startswith("DLQ error: insert failed: ")
    assert q.len() == 1
    assert q.remove("") is None and q.remove(stored.id.upper()) is None
    removed = q.remove(id=stored.id)
    assert removed.id == stored.id and removed.run_id == "run"
    assert q.remove(stored.id) is None and q.len() == 0


def test_shared_dlq_capacity(backend):
    full = r.PostgresDlq(backend.url, capacity=2)
    full.push(r.DeadLetterEntry("a", "h", "e"))
    full.push(r.DeadLetterEntry("b", "h", "e"))
    with pytest.raises(RuntimeError, match=r"^dead letter queue is full \(capacity: 2\)$"):
        full.push(r.DeadLetterEntry("c", "h", "e"))
    assert full.len() == 2
    # The limit belongs to the object: another over the same table has its own.
    r.PostgresDlq(backend.url).push(r.DeadLetterEntry("c", "h", "e"))
    assert full.len() == 3
    zero = r.PostgresDlq(backend.url, 0)
    with pytest.raises(RuntimeError, match=r"^dead letter queue is full \(capacity: 0\)$"):
        zero.push(r.DeadLetterEntry("d", "h", "e"))


def test_concurrent_records_on_a_sqlite_file(sqlite_file):
    path, _ = sqlite_file
    store = r.PostgresExecutionStore("sqlite://" + path)
    done = []

    def work(t):
        for i in range(50):
            store.record(r.ExecutionRecord(f"t{t}-{i}", "h", "running", i))
        done.append(t)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(done) == [0, 1, 2, 3]
    assert len(store.list_recent(1000)) == 200

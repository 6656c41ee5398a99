"""The in-memory checkpoint, execution and dead-letter stores as Python sees them."""

import re
import threading

import pytest

import rudivir._rudivir as r
from durability_helpers import notes

UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def shaped_checkpoint(sqlite_file, run_id, **changes):
    """A checkpoint carrying fields only the engine writes, read back through a
    SQLite store whose row the test rewrote."""
    path, rows = sqlite_file
    store = r.SqliteCheckpointStore(path)
    cp = r.WorkflowCheckpoint(run_id, "h")
    store.save(cp)
    rows.rewrite_checkpoint("workflow_checkpoints", cp.checkpoint_id, **changes)
    return store.load(cp.checkpoint_id)


# ---- checkpoints -----------------------------------------------------------


def test_checkpoint_round_trip_and_delete():
    store = r.InMemoryCheckpointStore()
    assert repr(store) == "InMemoryCheckpointStore()"
    cp = r.WorkflowCheckpoint("run-1", "h1")
    assert store.save(cp) == cp.checkpoint_id
    assert store.save(checkpoint=cp) == cp.checkpoint_id  # same id: still one record
    first, second = store.load(cp.checkpoint_id), store.load(checkpoint_id=cp.checkpoint_id)
    assert first is not second
    for loaded in (first, second):
        assert (loaded.checkpoint_id, loaded.run_id, loaded.workflow_hash, loaded.created_at) == (
            cp.checkpoint_id, "run-1", "h1", cp.created_at)
    assert store.load_latest("run-1").checkpoint_id == cp.checkpoint_id
    assert store.load("missing") is None
    assert store.load_latest("no-such-run") is None
    assert store.list_incomplete() == []  # constructor records have no pending nodes
    assert store.delete(cp.checkpoint_id) is None
    assert store.load(cp.checkpoint_id) is None
    assert store.delete(cp.checkpoint_id) is None  # unknown id: no error
    assert repr(store) == "InMemoryCheckpointStore()"


def test_in_memory_checkpoints_keep_engine_fields(sqlite_file):
    shaped = shaped_checkpoint(
        sqlite_file, "run-1", current_level=3, pending_node_ids=["b", "c"],
        completed_nodes={"a": {"out": [1, 2.5, "x", None, True]}})
    assert repr(shaped) == 'WorkflowCheckpoint(run_id="run-1", level=3, completed=1, pending=2)'
    store = r.InMemoryCheckpointStore()
    store.save(shaped)
    back = store.load(shaped.checkpoint_id)
    assert back.current_level == 3
    assert back.pending_node_ids == ["b", "c"]
    assert back.completed_nodes == {"a": {"out": [1, 2.5, "x", None, True]}}
    assert [c.checkpoint_id for c in store.list_incomplete()] == [shaped.checkpoint_id]


def test_in_memory_latest_prefers_the_higher_level(sqlite_file):
    older_high = shaped_checkpoint(sqlite_file, "run", current_level=5, created_at="2020-01-01T00:00:00Z")
    newer_low = r.WorkflowCheckpoint("run", "h")
    store = r.InMemoryCheckpointStore()
    store.save(older_high)
    store.save(newer_low)
    store.save(r.WorkflowCheckpoint("other-run", "h"))
    assert store.load_latest("run").checkpoint_id == older_high.checkpoint_id


def test_in_memory_gc_cut_off(sqlite_file):
    old = shaped_checkpoint(sqlite_file, "run", created_at="2000-01-01T00:00:00Z")
    store = r.InMemoryCheckpointStore()
    store.save(old)
    fresh = r.WorkflowCheckpoint("run", "h")
    store.save(fresh)
    assert store.gc(2**64 - 1) == 0  # a cut-off before the epoch removes nothing
    assert store.gc(3600) == 1
    assert store.load(old.checkpoint_id) is None
    assert store.load(fresh.checkpoint_id) is not None
    assert store.gc(True) in (0, 1)  # True is 1: the fresh record goes once its second has passed


@pytest.mark.parametrize(
    "method, args, error, argument",
    [
        ("save", ({"checkpoint_id": "x"},), TypeError, "checkpoint"),
        ("save", (r.ExecutionRecord("r", "h", "running", 1),), TypeError, "checkpoint"),
        ("load", (1,), TypeError, "checkpoint_id"),
        ("load_latest", (None,), TypeError, "run_id"),
        ("delete", (b"id",), TypeError, "checkpoint_id"),
        ("gc", (-1,), OverflowError, "max_age_secs"),
        ("gc", (2**64,), OverflowError, "max_age_secs"),
        ("gc", (1.5,), TypeError, "max_age_secs"),
    ],
)
def test_checkpoint_store_argument_errors(method, args, error, argument):
    store = r.InMemoryCheckpointStore()
    with pytest.raises(error) as info:
        getattr(store, method)(*args)
    assert f"while processing '{argument}'" in notes(info)
    assert store.list_incomplete() == [] and store.gc(0) == 0


def test_checkpoint_store_call_shapes():
    store = r.InMemoryCheckpointStore()
    with pytest.raises(TypeError):
        store.save()
    with pytest.raises(TypeError):
        store.list_incomplete(1)
    with pytest.raises(TypeError):
        store.load(checkpoint_id="a", other=1)
    assert r.InMemoryCheckpointStore.save.__text_signature__ == "(self, checkpoint)"
    assert r.InMemoryCheckpointStore.save.__doc__ == "Persist a checkpoint and return its ID."
    assert r.InMemoryDlq.peek.__doc__ == "Peek at up to ``limit`` entries without removing them."
    assert r.InMemoryExecutionStore.delete.__doc__ == "Delete an execution record. Returns True if found."


# ---- execution records -----------------------------------------------------


def test_execution_record_get_delete():
    store = r.InMemoryExecutionStore()
    assert repr(store) == "InMemoryExecutionStore()"
    rec = r.ExecutionRecord("run-1", "h", "running", 3)
    assert store.record(rec) is None
    got = store.get("run-1")
    assert got is not rec and got is not store.get("run-1")
    assert (got.run_id, got.workflow_hash, got.status, got.node_count, got.started_at) == (
        "run-1", "h", "Running", 3, rec.started_at)
    assert got.completed_at is None and got.duration_us is None and got.error is None and got.metadata == {}
    assert store.get("nope") is None
    assert store.delete("nope") is False
    assert store.delete(run_id="run-1") is True
    assert store.get("run-1") is None
    assert store.delete("run-1") is False


def test_in_memory_record_replaces_the_whole_record():
    store = r.InMemoryExecutionStore()
    store.record(r.ExecutionRecord("run", "first", "running", 3))
    store.record(r.ExecutionRecord("run", "second", "completed", 5))
    got = store.get("run")
    assert (got.workflow_hash, got.node_count, got.status) == ("second", 5, "Completed")
    assert len(store.list_recent(10)) == 1


def started_records(sqlite_file, stamps):
    """Records whose started_at texts are `stamps` (round-tripped through SQL)."""
    path, rows = sqlite_file
    sql_store = r.PostgresExecutionStore("sqlite://" + path)
    for i, (status, stamp) in enumerate(stamps):
        sql_store.record(r.ExecutionRecord(f"run-{i}", f"h{i % 2}", status, i))
        rows.execute("UPDATE _rudivir_executions SET started_at = ? WHERE run_id = ?", (stamp, f"run-{i}"))
    return [sql_store.get(f"run-{i}") for i in range(len(stamps))]


def test_in_memory_search_and_list_recent(sqlite_file):
    records = started_records(sqlite_file, [
        ("failed", "2026-01-01T00:00:00Z"),
        ("running", "2026-01-02T00:00:00Z"),
        ("Failed", "2026-01-03T00:00:00Z"),
        ("completed", "2026-01-03T12:00:00Z"),
        ("failed", "2026-01-04T00:00:00Z"),
    ])
    store = r.InMemoryExecutionStore()
    for rec in records:
        store.record(rec)

    def ids(found):
        return [rec.run_id for rec in found]

    q = r.ExecutionQuery()
    assert ids(store.list_recent(10)) == ["run-4", "run-3", "run-2", "run-1", "run-0"]
    assert ids(store.list_recent(2)) == ["run-4", "run-3"]
    assert store.list_recent(0) == []
    assert ids(store.search(q.with_status("failed"))) == ["run-4", "run-2", "run-0"]
    assert ids(store.search(q.with_status("Failed").with_limit(1))) == ["run-4"]
    assert store.search(q.with_limit(0)) == []
    # since is inclusive, until exclusive; a date alone acts through text order.
    assert ids(store.search(q.with_since("2026-01-03T00:00:00Z"))) == ["run-4", "run-3", "run-2"]
    assert ids(store.search(q.with_until("2026-01-03T00:00:00Z"))) == ["run-1", "run-0"]
    assert ids(store.search(q.with_since("2026-01-03").with_until("2026-01-04"))) == ["run-3", "run-2"]
    assert store.search(q.with_since("yesterday")) == []
    assert ids(store.search(q.with_workflow_hash("h1"))) == ["run-3", "run-1"]
    assert store.search(q.with_workflow_hash("H1")) == []
    with pytest.raises(OverflowError) as info:
        store.list_recent(-1)
    assert "while processing 'limit'" in notes(info)


def test_in_memory_search_default_limit_is_100():
    store = r.InMemoryExecutionStore()
    for i in range(130):
        store.record(r.ExecutionRecord(f"run-{i}", "h", "running", 1))
    assert len(store.search(r.ExecutionQuery())) == 100
    assert len(store.list_recent(1000)) == 130


@pytest.mark.parametrize(
    "method, value, error, argument",
    [
        ("record", {"run_id": "x"}, TypeError, "record"),
        ("record", r.DeadLetterEntry("r", "h", "e"), TypeError, "record"),
        ("search", {}, TypeError, "query"),
        ("get", 1, TypeError, "run_id"),
        ("delete", None, TypeError, "run_id"),
        ("list_recent", "3", TypeError, "limit"),
    ],
)
def test_execution_store_argument_errors(method, value, error, argument):
    store = r.InMemoryExecutionStore()
    with pytest.raises(error) as info:
        getattr(store, method)(value)
    assert f"while processing '{argument}'" in notes(info)
    assert store.list_recent(10) == []


def test_concurrent_records_on_one_store():
    store = r.InMemoryExecutionStore()

    def work(t):
        for i in range(200):
            store.record(r.ExecutionRecord(f"t{t}-{i}", "h", "running", i))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(store.list_recent(10_000)) == 800
    assert store.get("t3-199").node_count == 199


# ---- dead letters ----------------------------------------------------------


def test_dlq_push_assigns_ids_to_the_stored_copies():
    q = r.InMemoryDlq()
    assert len(q) == 0 and q.len() == 0 and q.is_empty() is True
    assert repr(q) == "InMemoryDlq(entries=0)"
    entry = r.DeadLetterEntry("run-1", "h", "boom")
    assert q.push(entry) is None
    q.push(entry=entry)
    assert entry.id == ""  # the object passed in is never changed
    assert len(q) == 2 and q.len() == 2 and q.is_empty() is False
    assert repr(q) == "InMemoryDlq(entries=2)"
    peeked = q.peek(10)
    popped = [q.pop(), q.pop()]
    assert q.pop() is None and q.is_empty()
    assert [p.id for p in peeked] == [p.id for p in popped]
    assert peeked[0] is not popped[0]
    assert all(UUID_V4.match(p.id) for p in popped) and popped[0].id != popped[1].id
    for p in popped:
        assert (p.run_id, p.workflow_hash, p.error, p.failed_at, p.retry_count) == (
            "run-1", "h", "boom", entry.failed_at, 0)


def test_dlq_capacity_is_strict():
    q = r.InMemoryDlq(2)
    q.push(r.DeadLetterEntry("a", "h", "e"))
    q.push(r.DeadLetterEntry("b", "h", "e"))
    with pytest.raises(RuntimeError, match=r"^dead letter queue is full \(capacity: 2\)$"):
        q.push(r.DeadLetterEntry("c", "h", "e"))
    assert len(q) == 2
    assert q.pop().run_id == "a"
    q.push(r.DeadLetterEntry("c", "h", "e"))
    assert [e.run_id for e in q.peek(5)] == ["b", "c"]
    zero = r.InMemoryDlq(capacity=0)
    with pytest.raises(RuntimeError, match=r"capacity: 0\)"):
        zero.push(r.DeadLetterEntry("a", "h", "e"))
    assert len(zero) == 0


def test_dlq_peek_and_remove():
    q = r.InMemoryDlq(100)
    for name in ("a", "b", "c"):
        q.push(r.DeadLetterEntry(name, "h", "e"))
    assert q.peek(0) == []
    assert [e.run_id for e in q.peek(limit=2)] == ["a", "b"]
    assert [e.run_id for e in q.peek(10)] == ["a", "b", "c"]
    assert len(q) == 3
    b = q.peek(3)[1]
    assert q.remove("") is None
    assert q.remove(b.id.upper()) is None
    assert q.remove("no-such-id") is None and len(q) == 3
    assert q.remove(id=b.id).run_id == "b"
    assert [e.run_id for e in q.peek(10)] == ["a", "c"]
    # An entry that already has an id keeps it: two entries may share one, and
    # remove takes the older.
    a = q.peek(1)[0]
    q.push(a)
    assert [e.id for e in q.peek(10)] == [a.id, q.peek(10)[1].id, a.id]
    assert q.remove(a.id).run_id == "a"
    assert [e.run_id for e in q.peek(10)] == ["c", "a"]


@pytest.mark.parametrize(
    "method, args, error, argument",
    [
        ("push", ("not an entry",), TypeError, "entry"),
        ("push", (r.WorkflowCheckpoint("r", "h"),), TypeError, "entry"),
        ("peek", (-1,), OverflowError, "limit"),
        ("peek", ("3",), TypeError, "limit"),
        ("remove", (5,), TypeError, "id"),
    ],
)
def test_dlq_argument_errors(method, args, error, argument):
    q = r.InMemoryDlq()
    with pytest.raises(error) as info:
        getattr(q, method)(*args)
    assert f"while processing '{argument}'" in notes(info)
    assert len(q) == 0
    with pytest.raises(TypeError):
        q.peek()


@pytest.mark.parametrize("capacity, error", [(-1, OverflowError), (None, TypeError), (1.5, TypeError)])
def test_dlq_capacity_conversion(capacity, error):
    with pytest.raises(error) as info:
        r.InMemoryDlq(capacity)
    assert "while processing 'capacity'" in notes(info)


def test_dlq_concurrent_pops_never_share_an_entry():
    q = r.InMemoryDlq(1000)
    for i in range(400):
        q.push(r.DeadLetterEntry(f"run-{i}", "h", "e"))
    got, lock = [], threading.Lock()

    def drain():
        while (e := q.pop()) is not None:
            with lock:
                got.append(e.run_id)

    threads = [threading.Thread(target=drain) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(got) == sorted(f"run-{i}" for i in range(400))

import os
import sqlite3
import subprocess
import uuid

import pytest

from rudivir import _rudivir as r


class SqliteDb:
    def __init__(self, path):
        self.url = f"sqlite://{path}"
        self.path = path
        self.backend = "sqlite"

    def rows(self, query):
        with sqlite3.connect(self.path) as conn:
            return [tuple(row) for row in conn.execute(query)]

    def close(self):
        pass


class PostgresDb:
    """A schema of its own on the test server, chosen through the URL's search_path."""

    def __init__(self, base):
        self.base = base
        self.schema = f"rudivir_py_infra_{uuid.uuid4().hex[:12]}"
        self.psql(f"CREATE SCHEMA {self.schema}")
        sep = "&" if "?" in base else "?"
        self.url = f"{base}{sep}options=-csearch_path%3D{self.schema}"
        self.backend = "postgres"

    def psql(self, query):
        out = subprocess.run(["psql", self.base, "-At", "-F", "\t", "-c", query], check=True, capture_output=True,
                             text=True)
        return out.stdout

    def rows(self, query):
        text = self.psql(f"SET search_path TO {self.schema}; {query}")
        lines = [line for line in text.splitlines() if line and line != "SET"]
        return [tuple(line.split("\t")) for line in lines]

    def close(self):
        self.psql(f"DROP SCHEMA IF EXISTS {self.schema} CASCADE")


def open_db(backend, tmp_path):
    if backend == "sqlite":
        return SqliteDb(tmp_path / "queue.db")
    base = os.environ.get("RUDIVIR_TEST_POSTGRES_URL")
    if not base:
        if os.environ.get("CI") == "true":
            pytest.fail("RUDIVIR_TEST_POSTGRES_URL is not set")
        pytest.skip("RUDIVIR_TEST_POSTGRES_URL is not set")
    return PostgresDb(base)


@pytest.fixture(params=["sqlite", "postgres"])
def db(request, tmp_path):
    database = open_db(request.param, tmp_path)
    yield database
    database.close()


def test_memory_queue_round_trip_and_repr():
    q = r.SqlxTaskQueue("sqlite::memory:", "worker-1", visibility_timeout_secs=0)
    assert repr(q) == "SqlxTaskQueue(...)"
    assert q.pending_count() == 0 and q.claim() is None and q.status("nope") is None
    q.register_worker()
    q.submit(r.WorkflowTask("t1", "abc", inputs={"x": 1}, priority=2, metadata={"k": "v"}))
    assert q.pending_count() == 1
    claimed = q.claim()
    assert (claimed.task_id, claimed.inputs, claimed.metadata, claimed.priority) == ("t1", {"x": 1}, {"k": "v"}, 2)
    assert q.status("t1").status == r.TaskStatus.running("worker-1")
    q.complete("t1", "run-1")
    assert q.status("t1").status == r.TaskStatus.completed("run-1")
    with pytest.raises(RuntimeError, match=r"^invalid state transition for task t1: expected Running, got completed$"):
        q.complete("t1", "run-2")
    with pytest.raises(RuntimeError, match=r"^task not found: ghost$"):
        q.fail("ghost", "e")


def test_claims_of_two_workers_and_terminal_failure(db):
    a = r.SqlxTaskQueue(db.url, "worker-a")
    b = r.SqlxTaskQueue(db.url, "worker-b")
    a.submit(r.WorkflowTask("t1", "h"))
    a.submit(r.WorkflowTask("t2", "h"))
    first, second = a.claim(), b.claim()
    assert {first.task_id, second.task_id} == {"t1", "t2"} and a.claim() is None
    with pytest.raises(RuntimeError, match=rf"^invalid state transition for task {second.task_id}: expected Running, got running$"):
        a.complete(second.task_id, "r")
    assert b.fail(second.task_id, "boom") is None
    status = a.status(second.task_id).status
    assert (status.kind, status.error) == ("failed", "boom")


@pytest.fixture(params=["in_process", "sqlite", "postgres"])
def two_workers(request, tmp_path):
    """(submit, claim of worker-a, claim of worker-b, status) over one queue of each kind."""
    if request.param == "in_process":
        q = r.InProcessTaskQueue()
        yield q.submit, lambda: q.claim("worker-a"), lambda: q.claim("worker-b"), q.status
        return
    database = open_db(request.param, tmp_path)
    a = r.SqlxTaskQueue(database.url, "worker-a")
    b = r.SqlxTaskQueue(database.url, "worker-b")
    yield a.submit, a.claim, b.claim, a.status
    database.close()


def test_a_task_submitted_twice_goes_to_one_worker(two_workers):
    submit, claim_a, claim_b, status = two_workers
    submit(r.WorkflowTask("t", "h", inputs={"n": 1}))
    try:
        submit(r.WorkflowTask("t", "h", inputs={"n": 2}))  # the in-process queue replaces, the SQL queue refuses
    except RuntimeError:
        pass
    first = claim_a()
    assert first is not None and first.task_id == "t"
    assert claim_b() is None
    assert status("t").status == r.TaskStatus.running("worker-a")


def test_duplicate_submit_on_postgres_is_a_constraint_violation(db):
    if db.backend != "postgres":
        pytest.skip("PostgreSQL only")
    q = r.SqlxTaskQueue(db.url, "w")
    q.submit(r.WorkflowTask("dup", "h"))
    with pytest.raises(RuntimeError, match=r"^queue backend error: constraint_violation: task queue submit failed$"):
        q.submit(r.WorkflowTask("dup", "h"))


def test_worker_registry_and_reaping(db):
    q = r.SqlxTaskQueue(db.url, "w1")
    q.heartbeat(3)  # no row yet: nothing happens
    assert db.rows("SELECT worker_id FROM _rudivir_workers") == []
    q.register_worker()
    q.register_worker()
    q.heartbeat(task_count=-1)
    assert [row[0] for row in db.rows("SELECT worker_id FROM _rudivir_workers")] == ["w1"]
    assert str(db.rows("SELECT task_count FROM _rudivir_workers")[0][0]) == "-1"
    for i in range(2):
        q.submit(r.WorkflowTask(f"t{i}", "h"))
        q.claim()
    assert q.reap_dead_workers(2**64 - 1) == 0  # a cut-off before 1970 reaps nobody
    db.rows("UPDATE _rudivir_workers SET last_heartbeat = '2000-01-01T00:00:00Z'")
    assert q.reap_dead_workers(timeout_secs=60) == 2
    assert db.rows("SELECT worker_id FROM _rudivir_workers") == []
    assert q.pending_count() == 2
    info = q.status("t0")
    assert info.status == r.TaskStatus.pending() and info.claimed_at is None


def test_visibility_extension_and_timed_out_reaping(db):
    q = r.SqlxTaskQueue(db.url, "w1")
    other = r.SqlxTaskQueue(db.url, "w2")
    q.submit(r.WorkflowTask("t", "h"))
    assert q.reap_timed_out_tasks() == 0
    q.claim()
    q.extend_visibility("t", 0)
    for queue, task_id in ((other, "t"), (q, "ghost")):
        with pytest.raises(RuntimeError, match=rf"^task not found: {task_id}$"):
            queue.extend_visibility(task_id, 60)
    db.rows("UPDATE _rudivir_tasks SET visibility_timeout = '2000-01-01T00:00:00Z'")
    assert q.reap_timed_out_tasks() == 1
    assert q.status("t").status == r.TaskStatus.pending()
    with pytest.raises(RuntimeError, match=r"^task not found: t$"):
        q.extend_visibility("t", 60)


@pytest.mark.parametrize(
    "args, kwargs, error, note",
    [
        (("sqlite::memory:", "w"), {"visibility_timeout_secs": -1}, OverflowError, "visibility_timeout_secs"),
        ((1, "w"), {}, TypeError, "database_url"),
        (("sqlite::memory:", None), {}, TypeError, "worker_id"),
    ],
)
def test_constructor_argument_errors(args, kwargs, error, note):
    with pytest.raises(error) as info:
        r.SqlxTaskQueue(*args, **kwargs)
    assert f"while processing '{note}'" in getattr(info.value, "__notes__", [])


def test_method_argument_errors():
    q = r.SqlxTaskQueue("sqlite::memory:", "w")
    for call, error, note in [
        (lambda: q.heartbeat(2**63), OverflowError, "task_count"),
        (lambda: q.reap_dead_workers(-1), OverflowError, "timeout_secs"),
        (lambda: q.extend_visibility(1, 1), TypeError, "task_id"),
        (lambda: q.submit("t"), TypeError, "task"),
    ]:
        with pytest.raises(error) as info:
            call()
        assert f"while processing '{note}'" in getattr(info.value, "__notes__", [])
    with pytest.raises(TypeError):
        q.claim("w")


def test_unreachable_database_hides_the_password():
    with pytest.raises(RuntimeError) as info:
        r.SqlxTaskQueue("postgres://user:s3cret-pw@127.0.0.1:1/db", "w")
    assert "s3cret-pw" not in str(info.value)

"""DurableMeteringEngine: the count-once set outlives the engine in SQLite and
PostgreSQL, totals stay per engine, and connection failures keep credentials out."""

import os
import sqlite3
import uuid

import pytest

from rudivir._rudivir import DurableMeteringEngine

T = "2026-01-15T10:30:00Z"


def postgres_url():
    url = os.environ.get("RUDIVIR_TEST_POSTGRES_URL")
    if not url:
        if os.environ.get("CI") == "true":
            pytest.fail("RUDIVIR_TEST_POSTGRES_URL is not set")
        pytest.skip("RUDIVIR_TEST_POSTGRES_URL is not set")
    return url


@pytest.fixture(params=["sqlite", "postgres"])
def database_url(request, tmp_path):
    if request.param == "sqlite":
        return f"sqlite://{tmp_path}/usage.db"
    return postgres_url()


def test_count_once_survives_a_new_engine(database_url):
    tenant = f"tenant-{uuid.uuid4()}"
    first = DurableMeteringEngine(database_url)
    assert first.record(tenant, "evt-1", "llm.tokens", 1500, "tokens", T) == "counted"
    assert first.record(tenant, "evt-1", "llm.tokens", 1500, "tokens", T) == "duplicate"
    # A second engine on the same database sees the first one's events as duplicates
    # and keeps its own (empty) totals.
    second = DurableMeteringEngine(database_url, "hour", 2)
    assert second.record(tenant, "evt-1", "llm.tokens", 1500, "tokens", T) == "duplicate"
    assert second.rollup(tenant, T) == []
    assert first.rollup(tenant, T) == [{"meter": "llm.tokens", "quantity": 1500, "unit": "tokens"}]
    del first, second
    third = DurableMeteringEngine(database_url)
    assert third.record(tenant, "evt-1", "llm.tokens", 1500, "tokens", T) == "duplicate"
    assert third.record(tenant, "evt-2", "llm.tokens", 5, "tokens", T, {"k": "v"}) == "counted"
    assert third.rollup(tenant, T)[0]["quantity"] == 5


def test_sqlite_file_is_created_with_the_table(tmp_path):
    path = tmp_path / "new" / "usage.db"
    path.parent.mkdir()
    engine = DurableMeteringEngine(f"sqlite://{path}", granularity="day")
    assert repr(engine) == "DurableMeteringEngine(granularity='day')" and engine.granularity == "day"
    engine.record("t", "e", "m", 1, "u", T)
    with sqlite3.connect(path) as db:
        rows = db.execute("SELECT tenant_id, period_bucket FROM _rudivir_metering_dedup").fetchall()
    assert rows == [("t", "2026-01-15")]


def test_validation_failures_touch_nothing(tmp_path):
    engine = DurableMeteringEngine(f"sqlite://{tmp_path}/u.db")
    for kw, error in (({"tenant_id": "a:b"}, ValueError), ({"timestamp": "noon"}, ValueError),
                      ({"metadata": {"k": 1}}, ValueError), ({"quantity": "1"}, TypeError)):
        args = dict(tenant_id="t", event_id="e", meter="m", quantity=1, unit="u", timestamp=T)
        args.update(kw)
        with pytest.raises(error):
            engine.record(**args)
    assert engine.record("t", "e", "m", 1, "u", T) == "counted"


def test_unknown_granularity_before_any_database(tmp_path):
    path = tmp_path / "never.db"
    with pytest.raises(ValueError, match='^invalid metering granularity "week"'):
        DurableMeteringEngine(f"sqlite://{path}", "week")
    assert not path.exists()
    with pytest.raises(TypeError):
        DurableMeteringEngine(f"sqlite://{path}", None)
    with pytest.raises(OverflowError):
        DurableMeteringEngine(f"sqlite://{path}", "hour", -1)


@pytest.mark.parametrize("url", [
    "postgres://alice:s3cret-pw@127.0.0.1:1/metering",
    "nosuchdb://bob:s3cret-pw@host/db",
])
def test_connection_failures_hide_the_password(url):
    with pytest.raises(RuntimeError) as info:
        DurableMeteringEngine(url)
    assert str(info.value).startswith("metering dedup store failure: ")
    assert "s3cret-pw" not in str(info.value)


def test_in_memory_sqlite_is_used_unchanged():
    engine = DurableMeteringEngine("sqlite::memory:")
    assert engine.record("t", "e", "m", 1, "u", T) == "counted"
    assert engine.record("t", "e", "m", 1, "u", T) == "duplicate"


def test_racing_deliveries_count_once(database_url):
    import threading
    tenant = f"tenant-{uuid.uuid4()}"
    engines = [DurableMeteringEngine(database_url, max_connections=2) for _ in range(2)]
    answers = []
    lock = threading.Lock()

    def deliver(engine):
        for i in range(20):
            answer = engine.record(tenant, f"evt-{i}", "m", 1, "u", T)
            with lock:
                answers.append(answer)

    threads = [threading.Thread(target=deliver, args=(engines[n % 2],)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers.count("counted") == 20 and answers.count("duplicate") == 60
    totals = [e.rollup(tenant, T) for e in engines]
    assert sum(rows[0]["quantity"] for rows in totals if rows) == 20

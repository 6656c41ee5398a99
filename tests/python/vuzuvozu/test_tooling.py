"""Error enhancement, strict mode, logging presets, the pool monitor and leak detection."""

import gc
import time
import uuid

import pytest

from rudivir import _rudivir as rv

from conftest import open_db

EE = rv.ErrorEnhancer


def test_error_enhancer():
    example = EE.enhance("query build error: unknown column 'nme'", model="User", table="users",
                         known_columns=["id", "name", "email"])
    assert example == {
        "original_message": "query build error: query build error: unknown column 'nme'",
        "context": "model: User, table: users",
        "suggestion": "Did you mean column 'name'?",
        "classification": "message_heuristic",
    }
    assert list(example) == ["original_message", "context", "suggestion", "classification"]
    assert EE.enhance("query build error: unknown column 'nme'", model="User", table="users")["suggestion"] is None
    assert EE.enhance("x", sql="SELECT 1", model="M") == EE.enhance("x", model="M")
    prefixes = [("row Not Found", "query build error: "), ("row not found, conflict", "not found: "),
                ("bad URL", "query build error: "), ("bad url", "configuration error: "),
                ("model definition broken", "model definition error: ")]
    for message, prefix in prefixes:
        assert EE.enhance(message)["original_message"].startswith(prefix), message
    typed = EE.enhance("duplicate key", sqlstate="23505", constraint="users_email_key", table="users")
    assert typed["classification"] == "sqlstate"
    assert typed["suggestion"].startswith(
        "A UNIQUE constraint rejected the row (constraint 'users_email_key' on table 'users')")
    for state in ("42P01", ""):
        assert EE.enhance("boom", sqlstate=state)["classification"] == "message_heuristic"
    for bad in (lambda: EE.enhance(1), lambda: EE.enhance("x", known_columns="id"), EE):
        with pytest.raises(TypeError):
            bad()


def test_strict_mode():
    m = rv.ModelDefinition("User", "users")
    m.field("id", rv.FieldType.integer(), primary_key=True)
    m.field("name", rv.FieldType.text(), required=True)
    assert rv.StrictMode.validate_update(m, {}) is None
    assert rv.StrictMode.validate_insert(m, {"name": "a"}) is None
    with pytest.raises(RuntimeError) as error:
        rv.StrictMode.validate_insert(m, {})
    assert str(error.value).startswith("strict validation failed: query build error: strict mode validation failed: ")
    assert str(error.value).endswith("required field 'name' is missing on model 'User'")
    with pytest.raises(RuntimeError, match="unknown field 'nope'"):
        rv.StrictMode.validate_update(m, {"nope": 1})
    assert rv.StrictMode.is_enabled() is False
    rv.StrictMode.enable()
    assert rv.StrictMode.is_enabled() is True
    rv.StrictMode.disable()
    assert rv.StrictMode.is_enabled() is False
    for bad in (lambda: rv.StrictMode.validate_insert("m", {}), lambda: rv.StrictMode.validate_insert(m, []),
                rv.StrictMode):
        with pytest.raises(TypeError):
            bad()


def test_logging_config():
    assert repr(rv.LoggingConfig.development()) == \
        "LoggingConfig(preset=development, queries=True, results=True, timing=True)"
    assert repr(rv.LoggingConfig.quiet()) == "LoggingConfig(preset=quiet, queries=False, results=False, timing=False)"
    c = rv.LoggingConfig.custom()
    assert (c.preset_name, c.log_queries, c.log_results, c.log_timing) == ("custom", True, False, True)
    assert rv.LoggingConfig.custom(level="warning").apply() is None
    for level in ("WARN", "Debug", "fatal"):
        with pytest.raises(ValueError) as error:
            rv.LoggingConfig.custom(level=level)
        assert str(error.value) == f"unknown log level: '{level}'. Valid levels: error, warn, info, debug, trace"
    for bad in (lambda: rv.LoggingConfig.custom(log_queries=1), rv.LoggingConfig):
        with pytest.raises(TypeError):
            bad()


def test_pool_monitor(tmp_path):
    db = open_db("sqlite_file", tmp_path)
    monitor = rv.PoolMonitorHandle.spawn(db.vz, 0.01)
    first = monitor.metrics()
    assert first.active == 0 and repr(first).endswith("utilization=0.0%)")
    time.sleep(0.05)
    assert monitor.metrics().max_connections == first.max_connections
    assert monitor.shutdown() is None and monitor.shutdown() is None
    with pytest.raises(RuntimeError, match="^monitor has been shut down$"):
        monitor.metrics()
    # An interval that rounds to zero: the first sample only.
    rv.PoolMonitorHandle.spawn(db.vz, 0.0).shutdown()
    # A monitor ends by itself when its pool closes; dropping the handle then joins at once.
    running = rv.PoolMonitorHandle.spawn(db.vz, 0.01)
    db.close()
    time.sleep(0.05)
    assert running.metrics() is not None
    del running
    gc.collect()
    for bad, error, text in [(-1.0, ValueError, "(got -1)"), (float("nan"), ValueError, "(got NaN)"),
                             ("5", TypeError, None)]:
        with pytest.raises(error) as raised:
            rv.PoolMonitorHandle.spawn(db.vz, bad)
        if text:
            assert str(raised.value) == ("interval_secs must be a finite, non-negative duration value representable "
                                         f"as a Duration {text}")
    with pytest.raises(TypeError):
        rv.PoolMonitorHandle.spawn("not a framework", 1.0)


def test_leak_detector():
    d = rv.LeakDetector(3600.0)
    assert (d.checkout("a"), d.checkout("b"), d.active_count()) == (1, 2, 2)
    d.checkin(1)
    d.checkin(1)
    d.checkin(999)
    assert d.active_count() == 1 and d.check_leaks() == []

    eager = rv.LeakDetector(0.0)
    eager.checkout('say "hi"')
    (first,) = eager.check_leaks()
    (second,) = eager.check_leaks()
    assert first.id == 1 and second.age_secs >= first.age_secs
    assert repr(first).startswith('LeakRecord(id=1, location="say "hi"", age_secs=')

    with pytest.raises(KeyError):
        with rv.CheckoutGuard(d, "guarded"):
            assert d.active_count() == 2
            raise KeyError("x")
    assert d.active_count() == 1
    g = rv.CheckoutGuard(d, "dropped")
    assert d.active_count() == 2
    del g
    gc.collect()
    assert d.active_count() == 1
    cases = [(lambda: rv.LeakDetector(-1.0), ValueError), (lambda: d.checkin(-1), OverflowError),
             (lambda: d.checkout(5), TypeError), (lambda: rv.CheckoutGuard("d", "x"), TypeError),
             (rv.LeakRecord, TypeError)]
    for call, error in cases:
        with pytest.raises(error):
            call()


def test_debug_agent(tmp_path):
    db = open_db("sqlite_file", tmp_path)
    try:
        table = "acct_" + uuid.uuid4().hex[:8]
        m = rv.ModelDefinition("Acct", table)
        m.field("id", rv.FieldType.integer(), primary_key=True)
        m.field("name", rv.FieldType.text(), required=True)
        m.field("tenant_id", rv.FieldType.text(), required=True)
        m.multi_tenant()
        db.vz.register_model(m)
        db.vz.create_tables()
        db._tables.append(table)
        agent = rv.DebugAgent(db.vz)
        assert repr(agent) == "DebugAgent()"
        tenant_text = "tenant required: model Acct is multi-tenant but no tenant_id was provided"
        for tenant in (None, "   "):
            with pytest.raises(RuntimeError) as error:
                agent.explain_query("Acct", "insert", {"name": "Alice"}, tenant)
            assert str(error.value) == "explain_query failed: " + tenant_text
            run = agent.dry_run("Acct", "insert", {"name": "Alice"}, tenant)
            assert (run["valid"], run["sql"], run["params"]) == (False, "", [])
            # Without a tenant the required tenant column is missing from the data as well.
            assert run["warnings"] == (["required field 'tenant_id' is missing"] if tenant is None else []) + [
                "query build failed: " + tenant_text]
        explained = agent.explain_query("Acct", "insert", {"name": "Alice", "id": None}, "acme")
        assert explained["estimated_rows"] == 1 and "'Alice'" in explained["params"]
        assert agent.explain_query("Acct", "read", {"id": 1}, "acme") == \
            agent.explain_query("Acct", "select", {"id": 1}, "acme")
        with pytest.raises(RuntimeError, match="^explain_query failed: "):
            agent.explain_query("Acct", "SELECT", {"id": 1}, "acme")
        run = agent.dry_run("Acct", "insert", {"name": "A", "extra": 1}, "acme")
        # The insert builder refuses a key that reaches no column, so no statement is shown.
        assert run["valid"] is False and run["warnings"][0] == "unknown field 'extra' not in model 'Acct'"
        assert agent.dry_run("Acct", "insert", {"name": "A"}, "acme")["valid"] is True
        with pytest.raises(RuntimeError, match="^dry_run failed: "):
            agent.dry_run("Nope", "insert", {})
        fix = agent.diagnose("missing required field 'email'")
        assert fix["suggested_fix"] == "Provide a value for 'email' in your data dict."
        assert fix["root_cause"] == "Query construction error (invalid data or missing fields)"
        health = agent.health_check()
        assert health["connected"] is True and [t["exists"] for t in health["tables"]] == [True]
        with pytest.raises(TypeError):
            rv.DebugAgent("not a framework")
    finally:
        db.close()


def test_query_engine():
    q = rv.QueryEngine(100.0)
    assert (q.stats(), q.slow_queries(), q.query_count()) == ([], [], 0)
    q.record_query("SELECT a", 50.0)
    q.record_query("SELECT a", 60.0)
    q.record_query("SELECT b", 150.0)
    q.record_query("select a", 100.0)  # equal to the threshold: not slow; another text
    (text, stats), *_ = q.stats()
    assert text == "SELECT a" and stats.execution_count == 2
    assert (stats.total_duration_ms, stats.avg_duration_ms) == pytest.approx((110.0, 55.0))
    assert stats.last_executed.endswith("+00:00") and repr(stats) == "QueryStats(count=2, avg=55.00ms)"
    assert [t for t, _ in q.slow_queries()] == ["SELECT b"]
    assert repr(q) == "QueryEngine(threshold=100.0ms, queries=3)"
    q.clear_stats()
    assert q.query_count() == 0
    for i in range(4097):
        q.record_query(f"q{i}", 1.0)
    q.record_query("q0", 1.0)
    assert q.query_count() == 4096 and dict(q.stats())["q0"].execution_count == 2
    with pytest.raises(ValueError) as error:
        rv.QueryEngine(-5)
    assert str(error.value).endswith("(got -0.005)")
    with pytest.raises(TypeError):
        q.record_query(1, 2.0)


def test_cache_stats():
    c = rv.CacheStats(3, 1, 0, 2, 2.0)
    assert (c.hits, c.misses, c.evictions, c.entries, c.hit_rate) == (3, 1, 0, 2, 2.0)
    assert repr(c) == "CacheStats(hits=3, misses=1, evictions=0, entries=2, hit_rate=2.00)"
    with pytest.raises(OverflowError):
        rv.CacheStats(-1, 0, 0, 0, 0.0)

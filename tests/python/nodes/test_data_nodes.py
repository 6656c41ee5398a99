"""Data-store nodes as a Python caller runs them: SQL pools shared across workflow runs, the cache
and the key-value family's shared back-end."""

import os
import uuid

import pytest

from node_helpers import error_of, run_one

SERVERS = [("sqlite", None), ("postgres", "RUDIVIR_TEST_POSTGRES_URL"), ("mysql", "RUDIVIR_TEST_MYSQL_URL")]


@pytest.fixture(params=SERVERS, ids=[s[0] for s in SERVERS])
def database_url(request, tmp_path):
    name, variable = request.param
    if variable is None:
        return f"sqlite://{tmp_path}/data.db"
    url = os.environ.get(variable)
    if not url:
        if os.environ.get("CI") == "true":
            pytest.fail(f"{variable} is not set under CI=true")
        pytest.skip(f"{variable} is not set")
    return url


def test_sql_pool_is_shared_across_runs(registry, runtime, database_url):
    key = f"py_{uuid.uuid4().hex[:12]}"
    table = f"t_{uuid.uuid4().hex[:12]}"
    mark = "?" if database_url.startswith("mysql") else "$1"
    conn = {"connection_string": database_url, "pool_key": key, "max_connections": 2}
    assert run_one(registry, runtime, "DatabaseConnectionNode", conn, {"action": "connect"})["connected"] is True
    try:
        query = lambda sql, params=None: run_one(registry, runtime, "SQLQueryNode", None,
                                                 {"pool": key, "query": sql, **({"params": params} if params else {})})
        query(f"CREATE TABLE {table} (id INTEGER PRIMARY KEY, name TEXT)")
        done = run_one(registry, runtime, "SQLTransactionNode", None, {
            "pool": key, "action": "begin_and_execute",
            "queries": [{"query": f"INSERT INTO {table} (id, name) VALUES ({mark}, 'a')", "params": [1]},
                        {"query": f"INSERT INTO {table} (id, name) VALUES ({mark}, 'b')", "params": [2]}]})
        assert (done["status"], done["rows_affected"]) == ("committed", 2)
        out = query(f"SELECT id, name FROM {table} WHERE id > :low ORDER BY id", {"low": 0})
        assert out["rows"] == [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]
        assert out["columns"] == ["id", "name"] and out["row_count"] == 2
        assert error_of(registry, runtime, "SQLQueryNode", None,
                        {"pool": key, "query": "SELECT * FROM missing_table_x"}).startswith(
            "node execution failed: query execution failed: ")
        query(f"DROP TABLE {table}")
    finally:
        gone = run_one(registry, runtime, "DatabaseConnectionNode", conn, {"action": "disconnect"})
        assert gone["connected"] is False
    assert error_of(registry, runtime, "SQLQueryNode", None, {"pool": key, "query": "SELECT 1"}) == \
        f"node execution failed: no pool registered under key '{key}'"


def test_cache_and_key_value_nodes(registry, runtime):
    key = f"py:{uuid.uuid4().hex}"
    assert run_one(registry, runtime, "CacheSetNode", None, {"key": key, "value": {"a": [1, 2]}})["success"] is True
    assert run_one(registry, runtime, "CacheGetNode", None, {"key": key}) == {"hit": True, "value": {"a": [1, 2]}}
    assert run_one(registry, runtime, "CacheInvalidateNode", None, {"pattern": key[:6] + "*"})["removed_count"] >= 1
    assert run_one(registry, runtime, "CacheGetNode", None, {"key": key}) == {"hit": False, "value": None}

    channel = f"c{uuid.uuid4().hex}"
    run_one(registry, runtime, "RedisPubSubNode", {"mode": "pub", "channel": channel}, {"message": "hi"})
    taken = run_one(registry, runtime, "RedisPubSubNode", {"mode": "sub", "channel": channel}, None)
    assert taken == {"result": ["hi"]}
    assert run_one(registry, runtime, "RedisCommandNode", {"command": "SET", "args": [channel, 5]}, None) == \
        {"result": "OK"}
    assert run_one(registry, runtime, "RedisCommandNode", None, {"command": "get", "args": [channel]}) == {"result": 5}

"""Raw SQL of the framework object on SQLite (file and memory), PostgreSQL and MariaDB."""

import pytest

from rudivir import _rudivir as rv

ROW_METHODS = ["execute_raw", "execute_lightweight", "execute_raw_blocking", "execute_lightweight_blocking"]


def test_statements_without_result_give_empty_lists(db):
    table = db.table("id INTEGER PRIMARY KEY, name VARCHAR(40)")
    assert db.vz.execute_raw(f"INSERT INTO {table} (id, name) VALUES (?, ?)", [1, "a"]) == []
    for method in ROW_METHODS:
        assert getattr(db.vz, method)(f"SELECT id, name FROM {table}", None) == [{"id": 1, "name": "a"}]
        assert getattr(db.vz, method)(f"SELECT id FROM {table} WHERE id = ?", [2]) == []
        assert getattr(db.vz, method)(f"SELECT id FROM {table} WHERE id = 3", []) == []


def test_values_round_trip(db):
    blob = "BYTEA" if db.dialect == "postgres" else "BLOB"
    table = db.table(f"id INTEGER PRIMARY KEY, b {blob}, doc TEXT, f DOUBLE PRECISION, t TEXT")
    payload = bytes(range(256))
    doc = {"k": ['quote "x"', 2], "n": None}
    db.vz.execute_raw(f"INSERT INTO {table} (id, b, doc, f, t) VALUES (?, ?, ?, ?, ?)", [1, payload, doc, 2.5, None])
    (row,) = db.vz.execute_raw(f"SELECT b, doc, f, t FROM {table}")
    # bytes bind as binary and come back as bytes; lists and dicts bind as JSON text.
    assert row == {"b": payload, "doc": '{"k":["quote \\"x\\"",2],"n":null}', "f": 2.5, "t": None}


def test_params_take_the_framework_conversion(db):
    import datetime
    import decimal

    table = db.table("id INTEGER PRIMARY KEY, t TEXT")
    values = [(1, "two"), 2**70, -(2**64), datetime.date(2024, 5, 6), decimal.Decimal("1.50")]
    for i, value in enumerate(values):
        db.vz.execute_raw(f"INSERT INTO {table} (id, t) VALUES (?, ?)", [i, value])
    rows = db.vz.execute_raw(f"SELECT t FROM {table} ORDER BY id")
    # A tuple is a list (JSON text), an int beyond 64 bits its decimal text, a date its ISO
    # text, any other object its str().
    assert [r["t"] for r in rows] == ['[1,"two"]', "1180591620717411303424", "-18446744073709551616",
                                      "2024-05-06", "1.50"]


def test_params_must_be_a_list(db):
    with pytest.raises(TypeError):
        db.vz.execute_raw("SELECT ?", (1,))
    with pytest.raises(TypeError):
        db.vz.execute_raw_params_affected(b"SELECT 1")
    with pytest.raises(TypeError):
        db.vz.execute_raw("SELECT ?", [{1: "key not a str"}])


def test_affected_counts(db):
    table = db.table("id INTEGER PRIMARY KEY, ver INTEGER")
    db.vz.execute_raw(f"INSERT INTO {table} (id, ver) VALUES (1, 1)")
    guarded = f"UPDATE {table} SET ver = ver + 1 WHERE id = ? AND ver = ?"
    assert db.vz.execute_raw_params_affected(guarded, [1, 7]) == 0
    assert db.vz.execute_raw_params_affected(guarded, [1, 1]) == 1


def test_question_mark_inside_a_literal_is_not_a_placeholder(db):
    assert db.vz.execute_raw("SELECT 'why?' AS q, ? AS p", ["x"]) == [{"q": "why?", "p": "x"}]


def test_unique_violation_classes(db):
    table = db.table("id INTEGER PRIMARY KEY")
    db.vz.execute_raw(f"INSERT INTO {table} (id) VALUES (1)")
    with pytest.raises(rv.ConstraintViolationError) as error:
        db.vz.execute_raw(f"INSERT INTO {table} (id) VALUES (1)")
    e = error.value
    assert str(e).startswith("SQL execution failed: constraint violation (")
    if db.dialect == "postgres":
        assert type(e) is rv.UniqueViolationError
        assert (e.sqlstate, e.sqlstate_status, e.constraint_kind) == ("23505", "reported", "unique")
        assert (e.table, e.constraint) == (table, f"{table}_pkey")
    elif db.dialect == "mysql":
        assert type(e) is rv.ConstraintViolationError
        assert (e.sqlstate, e.constraint_kind, e.table) == ("23000", "other", None)
    else:
        assert e.constraint_kind in ("unique", "other")


def test_server_errors_become_database_errors(db):
    with pytest.raises(rv.VuzuvozuDatabaseError) as error:
        db.vz.execute_raw("SELECT * FROM no_such_table_here")
    assert str(error.value).startswith("SQL execution failed: database error: ")
    assert error.value.sqlstate_status in ("reported", "not_reported", "undetermined")
    # Every server error carries the SQLSTATE it reported, not only constraint violations.
    with pytest.raises(rv.VuzuvozuDatabaseError) as error:
        db.vz.execute_raw("SELEC 1")
    expected = {"postgres": "42601", "mysql": "42000"}.get(db.dialect)
    if expected:
        assert (error.value.sqlstate, error.value.sqlstate_status) == (expected, "reported")
    else:
        assert error.value.sqlstate_status != "reported" or error.value.sqlstate is not None
    with pytest.raises(rv.VuzuvozuDatabaseError, match="^lightweight SQL execution failed: "):
        db.vz.execute_lightweight("SELECT * FROM no_such_table_here")
    with pytest.raises(rv.VuzuvozuDatabaseError, match=r"^SQL execution failed \(blocking\): "):
        db.vz.execute_raw_blocking("SELECT * FROM no_such_table_here")


def test_postgres_placeholder_limit_and_cast_hints(pg_db):
    limit = 65535
    sql = "SELECT " + " + ".join(["?::int2"] * limit) + " AS total"
    # 65,535 placeholders are sent (each hinted int2, so the floats saturate).
    ok = pg_db.vz.execute_raw("SELECT ?::int2 AS c", [40000.0])
    assert ok == [{"c": 32767}]
    assert pg_db.vz.execute_raw("SELECT COUNT(*) AS n FROM (VALUES " + ",".join(["(?)"] * limit) + ") v",
                                [1] * limit) == [{"n": limit}]
    with pytest.raises(RuntimeError) as error:
        pg_db.vz.execute_raw(sql + " + ?", [0] * (limit + 1))
    assert str(error.value) == ("SQL execution failed: query build error: SQL exceeds Postgres `?` placeholder "
                                "limit (count=65536, max=65535)")


def test_postgres_interval_and_dollar_quotes(pg_db):
    rows = pg_db.vz.execute_raw("SELECT interval '1 day' AS d, $$a?b$$ AS s, ? AS p", [3])
    assert rows == [{"d": "1 day", "s": "a?b", "p": 3}]


def test_threads_share_the_pool(db):
    import threading

    table = db.table("id INTEGER PRIMARY KEY")
    errors = []

    def insert(start):
        try:
            for i in range(start, start + 20):
                db.vz.execute_raw(f"INSERT INTO {table} (id) VALUES (?)", [i])
        except Exception as e:  # noqa: BLE001 (collected for the assertion)
            errors.append(e)

    threads = [threading.Thread(target=insert, args=(k * 100,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert db.vz.execute_raw(f"SELECT COUNT(*) AS n FROM {table}") == [{"n": 80}]



# What one raw statement changes in its session, and how the next call reads it back.
SESSION_CHANGES = {
    "postgres": [
        ("SET application_name = 'tenant_a'", "SELECT current_setting('application_name') AS v", "tenant_a"),
        ("SET search_path = pg_catalog", "SELECT current_setting('search_path') AS v", "pg_catalog"),
        ("CREATE TEMPORARY TABLE vz_session_tmp (x INTEGER)",
         "SELECT count(*)::int AS v FROM pg_class WHERE relname = 'vz_session_tmp' AND relnamespace = pg_my_temp_schema()", 1),
    ],
    "mysql": [
        ("SET @tenant = 'tenant_a'", "SELECT COALESCE(@tenant, '') AS v", "tenant_a"),
        ("SET SESSION time_zone = '+05:00'", "SELECT @@SESSION.time_zone AS v", "+05:00"),
        ("SET NAMES latin1", "SELECT @@character_set_client AS v", "latin1"),
        ("SET SESSION sql_mode = 'ANSI_QUOTES'", "SELECT @@SESSION.sql_mode AS v", "ANSI_QUOTES"),
    ],
}


@pytest.mark.parametrize("dialect", ["postgres", "mysql"])
def test_session_changes_never_reach_the_next_call(dialect):
    from conftest import _server_url

    url = (_server_url("RUDIVIR_TEST_POSTGRES_URL", "?sslmode=disable") if dialect == "postgres"
           else _server_url("RUDIVIR_TEST_MYSQL_URL", "?ssl-mode=DISABLED"))
    # One connection, so every call gets the very session the call before changed.
    vz = rv.Vuzuvozu(url, config=rv.VuzuvozuConfig(url, pool_size=1, enable_pool_monitor=False))
    session = "SELECT pg_backend_pid() AS v" if dialect == "postgres" else "SELECT CONNECTION_ID() AS v"
    try:
        first = vz.execute_raw(session)
        for change, read, changed in SESSION_CHANGES[dialect]:
            vz.execute_raw(change)
            assert vz.execute_raw(read) != [{"v": changed}], change
            # A stream holds its connection across calls and gets it reset as well.
            vz.execute_raw(change)
            with vz.stream(read) as stream:
                assert list(stream) != [{"v": changed}], change
        # A temporary table is gone: making it again does not clash.
        for _ in range(2):
            vz.execute_raw("CREATE TEMPORARY TABLE vz_session_tmp (x INTEGER)")
        if dialect == "mysql":
            assert vz.execute_raw("SELECT @@character_set_client AS v") == [{"v": "utf8mb4"}]
        assert vz.execute_raw(session) == first
        status = vz.pool_status()
        assert status["idle"] == status["pool_size"] == 1
    finally:
        vz.close()


@pytest.mark.parametrize("sql, params, row", [
    ("SELECT '?' AS a, ? AS b", [1], {"a": "?", "b": 1}),
    ("SELECT ? AS b -- what?\n", [2], {"b": 2}),
    ("SELECT ? AS b # what?", [3], {"b": 3}),
    ("SELECT /* ? */ ? AS b", [4], {"b": 4}),
    ("SELECT `a?b`.b FROM (SELECT ? AS b) AS `a?b`", [5], {"b": 5}),
    ("SELECT 'it''s ?' AS a, ? AS b", [6], {"a": "it's ?", "b": 6}),
    # The server's reading of these depends on the session: its own count decides.
    ("SELECT 'it\\'s ?' AS a, ? AS b", [7], {"a": "it's ?", "b": 7}),
    ("SELECT /*! ? */ AS b", [8], {"b": 8}),
    ("SELECT 1--?\n AS b", [1], {"b": 2}),
])
def test_mysql_placeholders_outside_literals_and_comments(sql, params, row, tmp_path):
    from conftest import open_db

    handle = open_db("mysql", tmp_path)
    try:
        assert handle.vz.execute_raw(sql, params) == [row]
    finally:
        handle.close()


def test_mysql_wrong_parameter_counts_run_nothing(tmp_path):
    from conftest import open_db

    handle = open_db("mysql", tmp_path)
    try:
        table = handle.table("id INTEGER")
        for params in ([1, 2], []):
            with pytest.raises(rv.VuzuvozuDatabaseError, match=f"takes 1 parameters, {len(params)} given"):
                handle.vz.execute_raw(f"INSERT INTO {table} (id) VALUES (?)", params)
        assert handle.vz.execute_raw(f"SELECT COUNT(*) AS n FROM {table}") == [{"n": 0}]
    finally:
        handle.close()

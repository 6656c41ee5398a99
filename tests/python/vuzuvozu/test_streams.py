"""Row streams on SQLite, PostgreSQL and MariaDB: batches, iteration, keyset paging,
closing, and the connection each stream holds (the fixture checks the pool is full
again after every test)."""

import pytest

from rudivir import _rudivir as rv


@pytest.fixture
def numbers(db):
    """A table of 2,500 rows with ids 1..2500."""
    table = db.table("id INTEGER PRIMARY KEY, label VARCHAR(20)")
    for start in range(1, 2501, 500):
        values = ",".join(["(?, ?)"] * 500)
        params = []
        for i in range(start, start + 500):
            params += [i, f"n{i}"]
        db.vz.execute_raw(f"INSERT INTO {table} (id, label) VALUES {values}", params)
    return db, table


def select(table):
    return f"SELECT id, label FROM {table} ORDER BY id"


@pytest.mark.parametrize("keyset", [False, True], ids=["offset", "keyset"])
def test_batches_then_none(numbers, keyset):
    db, table = numbers
    if keyset:
        stream = db.vz.stream_keyset(select(table), key_column="id", batch_size=1000)
    else:
        stream = db.vz.stream(select(table), batch_size=1000)
    sizes = []
    while (batch := stream.next_batch()) is not None:
        sizes.append(len(batch))
    assert sizes == [1000, 1000, 500]
    assert stream.next_batch() is None
    stream.close()
    assert stream.next_batch() is None


def test_iteration_matches_the_database_order_and_resumes(numbers):
    db, table = numbers
    with db.vz.stream(select(table), params=None, batch_size=0) as stream:
        first = []
        for row in stream:
            first.append(row)
            if len(first) == 10:
                break
        rest = list(stream)
    rows = first + rest
    assert len(rows) == 2500 and rows[10] == {"id": 11, "label": "n11"}
    assert [r["id"] for r in rows] == list(range(1, 2501))


def test_keyset_equals_offset_with_parameters(numbers):
    db, table = numbers
    sql = f"SELECT id, label FROM {table} WHERE id > ? ORDER BY id"
    with db.vz.stream(sql, [2400], batch_size=7) as a:
        by_offset = list(a)
    with db.vz.stream_keyset(sql, key_column="id", params=[2400], batch_size=7) as b:
        by_key = list(b)
    assert by_offset == by_key == db.vz.execute_raw(sql, [2400]) and len(by_key) == 100


def test_exact_batch_size_needs_one_more_empty_fetch(db):
    table = db.table("id INTEGER PRIMARY KEY")
    db.vz.execute_raw(f"INSERT INTO {table} (id) VALUES (1), (2)")
    with db.vz.stream(f"SELECT id FROM {table} ORDER BY id", batch_size=2) as stream:
        assert stream.next_batch() == [{"id": 1}, {"id": 2}]
        assert stream.next_batch() is None


def test_empty_result(db):
    table = db.table("id INTEGER PRIMARY KEY")
    stream = db.vz.stream(f"SELECT id FROM {table}")
    assert list(stream) == [] and list(stream) == []
    stream.close()
    stream.close()


def test_close_discards_buffered_rows_and_with_block_propagates(numbers):
    db, table = numbers
    stream = db.vz.stream(select(table), batch_size=100)
    assert next(stream) == {"id": 1, "label": "n1"}
    stream.close()
    assert list(stream) == []
    with pytest.raises(KeyError):
        with db.vz.stream(select(table)) as inner:
            next(inner)
            raise KeyError("body")
    assert inner.next_batch() is None


def test_next_batch_does_not_touch_the_iteration_buffer(numbers):
    db, table = numbers
    with db.vz.stream(select(table), batch_size=10) as stream:
        assert next(stream)["id"] == 1
        batch = stream.next_batch()
        assert [r["id"] for r in batch] == list(range(11, 21))
        assert next(stream)["id"] == 2


@pytest.mark.parametrize("key", ["", "a;b", "a b", "x" * 64, "1id"])
def test_keyset_refuses_bad_key_columns_before_taking_a_connection(db, key):
    with pytest.raises(RuntimeError) as error:
        db.vz.stream_keyset("SELECT 1 AS id", key_column=key)
    assert str(error.value).startswith("stream_keyset failed: invalid SQL identifier: SQL identifier ")
    assert db.vz.pool_status()["idle"] == db.vz.pool_status()["pool_size"]


def test_keyset_without_the_key_column_fails_once_then_ends(db):
    if db.dialect == "postgres":
        pytest.skip("PostgreSQL pages with its cursor; the key is only checked")
    table = db.table("id INTEGER PRIMARY KEY")
    db.vz.execute_raw(f"INSERT INTO {table} (id) VALUES (1), (2), (3)")
    # The database matches "ID" to the column id, but no row holds a key named "ID".
    with db.vz.stream_keyset(f"SELECT id FROM {table}", key_column="ID", batch_size=2) as s:
        with pytest.raises(RuntimeError) as error:
            s.next_batch()
        assert str(error.value).startswith("stream.next_batch failed: query build error: keyset stream key column "
                                           "(len=2+h=")
        assert s.next_batch() is None


def test_keyset_over_duplicate_keys_loses_rows_at_batch_edges(sqlite_db):
    table = sqlite_db.table("k INTEGER, v INTEGER")
    sqlite_db.vz.execute_raw(f"INSERT INTO {table} (k, v) VALUES (1, 1), (2, 2), (2, 3), (3, 4)")
    with sqlite_db.vz.stream_keyset(f"SELECT k, v FROM {table}", key_column="k", batch_size=2) as s:
        assert [r["k"] for r in s] == [1, 2, 3]


def test_statement_errors(db):
    if db.dialect == "postgres":
        with pytest.raises(rv.VuzuvozuDatabaseError, match="^stream failed: database error: "):
            db.vz.stream("SELEKT 1")
        return
    stream = db.vz.stream("SELEKT 1")
    with pytest.raises(rv.VuzuvozuDatabaseError, match="^stream.next_batch failed: "):
        next(stream)
    with pytest.raises(rv.VuzuvozuDatabaseError):
        stream.next_batch()
    stream.close()


def test_argument_errors(db):
    with pytest.raises(TypeError):
        db.vz.stream("SELECT 1", (1,))
    with pytest.raises(TypeError):
        db.vz.stream("SELECT 1", batch_size=None)
    with pytest.raises(OverflowError):
        db.vz.stream("SELECT 1", batch_size=-1)
    with pytest.raises(TypeError):
        db.vz.stream_keyset("SELECT 1 AS id", "id")


def test_postgres_dropped_stream_rolls_back_and_returns_its_connection(pg_db):
    stream = pg_db.vz.stream("SELECT generate_series(1, 50) AS n", batch_size=10)
    assert len(stream.next_batch()) == 10
    del stream
    status = pg_db.vz.pool_status()
    assert status["idle"] == status["pool_size"]
    assert pg_db.vz.execute_raw("SELECT 1 AS one") == [{"one": 1}]


def test_close_of_the_framework_never_waits_on_an_open_stream(numbers):
    db, table = numbers
    stream = db.vz.stream(select(table), batch_size=10)
    next(stream)
    db.vz.close()  # returns at once although the stream still holds its connection
    assert db.vz.is_connected() is False
    stream.close()
    reopened = rv.Vuzuvozu(db.url)
    db.vz = reopened  # the fixture drops the table through a live object


def test_stream_rows_match_execute_raw_rows(db):
    blob = "BYTEA" if db.dialect == "postgres" else "BLOB"
    table = db.table(f"id INTEGER PRIMARY KEY, zeta TEXT, b {blob}, f DOUBLE PRECISION, alpha TEXT")
    db.vz.execute_raw(f"INSERT INTO {table} (id, zeta, b, f, alpha) VALUES (?, ?, ?, ?, ?), (?, ?, ?, ?, ?)",
                      [1, "z\u00e9", b"\x00\xff", 1.25, None, 2, None, None, -0.5, "a"])
    sql = f"SELECT zeta, id, b, f, alpha FROM {table} ORDER BY id"
    with db.vz.stream(sql, batch_size=1) as s:
        streamed = list(s)
    raw = db.vz.execute_raw(sql)
    assert streamed == raw and [list(r) for r in streamed] == [list(r) for r in raw]
    assert list(streamed[0]) == ["alpha", "b", "f", "id", "zeta"] and streamed[0]["b"] == b"\x00\xff"

"""Bulk create and bulk upsert send their records in multi-row statements: runs cut at
a row count and at the bind limit of the database, duplicate keys never in one statement,
and the same rows, errors and all-or-nothing outcome as one statement per record."""

import uuid

import pytest

from rudivir import _rudivir as rv

PUBLIC = rv.DataClassification.public()
# Values one statement may bind.
BIND_LIMIT = {"sqlite_file": 32766, "sqlite_memory": 32766, "postgres": 65535, "mysql": 65535}


class Fixture:
    def __init__(self, db):
        self.db = db
        self.ex = rv.ZevadevaRiduver(db.url)
        self.tables = []

    def model(self, *, timestamps=False, unique_name=False, required_amount=False, key=None):
        suffix = uuid.uuid4().hex[:10]
        name, table = "B" + suffix, "b_" + suffix
        m = rv.ModelDefinition(name, table)
        m.field("id", key or rv.FieldType.integer(), primary_key=True)
        m.field("name", rv.FieldType.text(), nullable=True, unique=unique_name, classification=PUBLIC)
        m.field("amount", rv.FieldType.integer(), nullable=not required_amount, required=required_amount,
                classification=PUBLIC)
        if timestamps:
            m.auto_timestamps()
        self.ex.register_model(m)
        self.tables.append(table)
        return name

    def wide_model(self, columns):
        suffix = uuid.uuid4().hex[:10]
        name, table = "W" + suffix, "w_" + suffix
        m = rv.ModelDefinition(name, table)
        m.field("id", rv.FieldType.integer(), primary_key=True)
        for c in columns:
            m.field(c, rv.FieldType.integer(), nullable=True, classification=PUBLIC)
        self.ex.register_model(m)
        self.tables.append(table)
        return name

    def rows(self, m):
        return {r["id"]: (r["name"], r["amount"]) for r in self.ex.list(m)}

    def close(self):
        for table in self.tables:
            self.ex.execute_raw(f"DROP TABLE IF EXISTS {table}")
        self.ex.close()


@pytest.fixture
def fx(db):
    handle = Fixture(db)
    yield handle
    handle.close()


# A statement carries at most this many rows.
ROWS_PER_STATEMENT = 1000
# Columns of a wide record: its values fill the bind limit exactly at a whole number of rows.
WIDE = {"sqlite_file": 127, "sqlite_memory": 127, "postgres": 257, "mysql": 257}


@pytest.mark.parametrize("over", [0, 1], ids=["at_limit", "one_over"])
@pytest.mark.parametrize("shape", ["narrow", "wide"])
def test_batches_at_and_over_a_statement_limit(fx, shape, over):
    """Narrow records fill a statement's rows, wide ones its bind limit: exactly the limit
    fills one statement, one record more needs a second; every record lands and
    bulk_create returns them in input order."""
    if shape == "narrow":
        width, n = 3, ROWS_PER_STATEMENT + over
    else:
        width = WIDE[fx.db.dialect]
        assert BIND_LIMIT[fx.db.dialect] % width == 0
        n = BIND_LIMIT[fx.db.dialect] // width + over
    extra = [f"c{k}" for k in range(width - 1)]

    def record(i, tag):
        r = {"id": i}
        r.update({c: i * 10 + tag for c in extra})
        return r

    m = fx.wide_model(extra)
    created = fx.ex.bulk_create(m, [record(i, 1) for i in range(1, n + 1)])
    assert [r["id"] for r in created] == list(range(1, n + 1))
    assert created[-1] == record(n, 1)

    u = fx.wide_model(extra)
    fx.ex.create(u, record(n, 0))
    result = fx.ex.bulk_upsert(u, [record(i, 2) for i in range(1, n + 1)])
    assert result == {"operation": "bulk_upsert", "model": u, "attempted": n, "succeeded": n, "failed": 0,
                      "first_error": None}
    assert fx.ex.count(u) == n
    assert fx.ex.read(u, n) == record(n, 2)
    assert fx.ex.read(u, 1) == record(1, 2)


def test_bulk_create_over_the_limit_is_all_or_nothing(fx):
    """A statement that fails after an earlier one went in leaves nothing written."""
    m = fx.model(unique_name=True)
    n = ROWS_PER_STATEMENT + 10
    items = [{"id": i, "name": f"n{i}", "amount": i} for i in range(1, n + 1)]
    items[-1]["name"] = "n1"  # clashes with the first run
    with pytest.raises(rv.ConstraintViolationError, match="^bulk_create failed: "):
        fx.ex.bulk_create(m, items)
    assert fx.ex.count(m) == 0


def test_duplicate_keys_in_one_batch_apply_in_input_order(fx):
    m = fx.model(timestamps=True)
    fx.ex.create(m, {"id": 2, "name": "before", "amount": 0})
    result = fx.ex.bulk_upsert(m, [
        {"id": 1, "name": "a", "amount": 1},
        {"id": 2, "name": "b", "amount": 2},
        {"id": 1, "name": "c", "amount": 3},
        {"id": 3, "name": "d", "amount": 4},
        {"id": 2, "name": "e", "amount": 5},
        {"id": 1, "name": "f", "amount": 6},
    ])
    assert (result["attempted"], result["succeeded"], result["failed"]) == (6, 6, 0)
    assert fx.rows(m) == {1: ("f", 6), 2: ("e", 5), 3: ("d", 4)}


def test_records_of_different_shapes_keep_their_own_columns(fx):
    """A record updates only the columns it names, also next to records naming others."""
    m = fx.model()
    fx.ex.bulk_create(m, [{"id": i, "name": f"n{i}", "amount": i} for i in (1, 2, 3)])
    fx.ex.bulk_upsert(m, [{"id": 1, "name": "x"}, {"id": 2, "amount": 20}, {"id": 3, "name": "y"},
                          {"id": 4, "amount": 40}, {"id": 1, "amount": 10}])
    assert fx.rows(m) == {1: ("x", 10), 2: ("n2", 20), 3: ("y", 3), 4: (None, 40)}


def test_uuid_keys_that_differ_only_in_case(fx):
    """The database decides whether two spellings are one key; either way the batch
    gives what one statement per record gives."""
    m = fx.model(key=rv.FieldType.uuid())
    lower = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"
    fx.ex.bulk_upsert(m, [{"id": lower.upper(), "name": "first"}, {"id": lower, "name": "second"}])
    one_by_one = fx.model(key=rv.FieldType.uuid())
    fx.ex.bulk_upsert(one_by_one, [{"id": lower.upper(), "name": "first"}])
    fx.ex.bulk_upsert(one_by_one, [{"id": lower, "name": "second"}])
    assert sorted(r["name"] for r in fx.ex.list(m)) == sorted(r["name"] for r in fx.ex.list(one_by_one))


@pytest.mark.parametrize("case", ["database", "builder", "database_then_builder"])
def test_a_failing_record_in_the_middle_writes_nothing(fx, case):
    m = fx.model(required_amount=True)
    fx.ex.create(m, {"id": 100, "name": "kept", "amount": 1})
    records = [{"id": i, "name": f"n{i}", "amount": i} for i in range(1, 50)]
    if case in ("database", "database_then_builder"):
        records[20]["amount"] = None  # refused by the column's NOT NULL
    if case in ("builder", "database_then_builder"):
        del records[30]["amount"]  # a required field missing
    if case == "builder":
        with pytest.raises(RuntimeError, match="^bulk_upsert failed: .*missing required field: amount"):
            fx.ex.bulk_upsert(m, records)
    else:
        # The database's refusal comes first, as it would record by record.
        with pytest.raises(rv.ConstraintViolationError, match="^bulk_upsert failed: "):
            fx.ex.bulk_upsert(m, records)
    assert fx.rows(m) == {100: ("kept", 1)}

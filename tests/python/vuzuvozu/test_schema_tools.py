"""The schema inspector, the schema cache and migrations on a SQLite file, PostgreSQL and
MariaDB."""

import re
import time
import uuid

import pytest

from rudivir import _rudivir as rv

from conftest import ALL_DIALECTS, open_db, open_private_db

INSPECTOR = rv.VuzuvozuInspector


@pytest.fixture(params=["sqlite_file", "postgres", "mysql"])
def db(request, tmp_path):
    handle = open_db(request.param, tmp_path)
    yield handle
    handle.close()


def test_inspector_reads(db):
    table = db.table("id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, status VARCHAR(10) DEFAULT 'new'")
    db.vz.execute_raw(f"INSERT INTO {table} (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    assert table in INSPECTOR.tables(db.vz)
    info = INSPECTOR.table_info(db.vz, table)
    assert list(info) == ["name", "columns", "row_count"] and info["name"] == table and info["row_count"] == 3
    columns = {c["name"]: c for c in info["columns"]}
    assert all(list(c) == ["name", "data_type", "is_nullable", "is_primary_key", "default_value"]
               for c in info["columns"])
    assert columns["id"]["is_primary_key"] and not columns["name"]["is_primary_key"]
    assert columns["name"]["is_nullable"] is False and columns["name"]["default_value"] is None
    assert "new" in columns["status"]["default_value"]
    assert INSPECTOR.indexes(db.vz, table) == [] or db.dialect != "sqlite_file"
    assert INSPECTOR.row_count(db.vz, table) == 3
    assert len(INSPECTOR.sample(db.vz, table)) == 3
    assert INSPECTOR.sample(db.vz, table, 0) == []
    assert sorted(r["id"] for r in INSPECTOR.sample(db.vz, table, limit=2)) in ([1, 2], [1, 3], [2, 3])

    # A reserved word is quoted for the dialect.
    db.vz.execute_raw({"postgres": 'CREATE TABLE "order" (id INTEGER PRIMARY KEY)',
                       "mysql": "CREATE TABLE `order` (id INTEGER PRIMARY KEY)"}.get(
        db.dialect, 'CREATE TABLE "order" (id INTEGER PRIMARY KEY)'))
    try:
        assert INSPECTOR.row_count(db.vz, "order") == 0
        assert [c["name"] for c in INSPECTOR.table_info(db.vz, "order")["columns"]] == ["id"]
    finally:
        db.vz.execute_raw({"mysql": "DROP TABLE `order`"}.get(db.dialect, 'DROP TABLE "order"'))


def test_inspector_refusals(db):
    missing = "missing_" + uuid.uuid4().hex[:8]
    with pytest.raises(RuntimeError) as error:
        INSPECTOR.table_info(db.vz, missing)
    assert str(error.value) == f"inspector table_info failed: not found: table {missing} does not exist or has no columns"
    with pytest.raises(RuntimeError) as error:
        INSPECTOR.row_count(db.vz, "bad name")
    assert str(error.value).startswith(
        "inspector row_count failed: configuration error: invalid table name for inspection (")
    assert "bad name" not in str(error.value)
    cases = [
        (lambda: INSPECTOR.sample(db.vz, "t", None), TypeError),
        (lambda: INSPECTOR.sample(db.vz, "t", -1), OverflowError),
        (lambda: INSPECTOR.tables("not a framework"), TypeError),
        (lambda: INSPECTOR.table_info(db.vz, 5), TypeError),
        (INSPECTOR, TypeError),
    ]
    for call, error_type in cases:
        with pytest.raises(error_type):
            call()


def test_schema_cache(db):
    table = db.table("id INTEGER PRIMARY KEY, a INTEGER")
    cache = rv.SchemaCache()
    first = cache.get_columns(db.vz, table)
    assert first == INSPECTOR.table_info(db.vz, table)["columns"]
    assert table in cache.get_tables(db.vz)
    assert cache.get_indexes(db.vz, table) == INSPECTOR.indexes(db.vz, table)
    db.vz.execute_raw(f"ALTER TABLE {table} ADD COLUMN b INTEGER")
    assert cache.get_columns(db.vz, table) == first  # served from the cache
    cache.invalidate_table(table)
    assert [c["name"] for c in cache.get_columns(db.vz, table)] == ["id", "a", "b"]

    # Long enough that a slow ALTER on a loaded server still lands inside it.
    short = rv.SchemaCache(ttl_secs=1.0)
    assert len(short.get_columns(db.vz, table)) == 3
    db.vz.execute_raw(f"ALTER TABLE {table} ADD COLUMN c INTEGER")
    assert len(short.get_columns(db.vz, table)) == 3
    time.sleep(1.1)
    assert len(short.get_columns(db.vz, table)) == 4
    cache.invalidate()
    assert len(cache.get_columns(db.vz, table)) == 4
    with pytest.raises(RuntimeError, match="^schema cache get_columns failed: "):
        cache.get_columns(db.vz, "bad name")


def test_schema_cache_values():
    cases = [(None, "SchemaCache(ttl=None)"), (30, "SchemaCache(ttl=Some(30.0))"),
             (0.5, "SchemaCache(ttl=Some(0.5))"), (0.00001, "SchemaCache(ttl=Some(1e-5))")]
    for ttl, text in cases:
        assert repr(rv.SchemaCache(ttl)) == text
    for bad, shown in [(-1, "-1"), (float("nan"), "NaN"), (float("inf"), "inf")]:
        with pytest.raises(ValueError) as error:
            rv.SchemaCache(ttl_secs=bad)
        assert str(error.value) == ("ttl_secs must be a finite, non-negative duration value representable as a "
                                    f"Duration (got {shown})")
    with pytest.raises(TypeError):
        rv.SchemaCache("30")


def model(name, table, *extra):
    m = rv.ModelDefinition(name, table)
    m.field("id", rv.FieldType.integer(), primary_key=True)
    for column in extra:
        m.field(column, rv.FieldType.text(), nullable=True)
    return m


def drop_tracking(db):
    db.vz.execute_raw("DROP TABLE IF EXISTS _rudivir_migrations")


@pytest.fixture(params=ALL_DIALECTS)
def own_db(request, tmp_path):
    """The default tracking table is one per database: each test gets a database of its own."""
    handle = open_private_db(request.param, tmp_path)
    yield handle
    handle.close()


def test_migration_lifecycle(own_db):
    db = own_db
    drop_tracking(db)
    db._tables.append("_rudivir_migrations")
    manager = rv.MigrationManager()
    assert manager.table_name == "_rudivir_migrations"
    assert repr(manager) == 'MigrationManager(table="_rudivir_migrations")'
    assert manager.status(db.vz) == {"applied_count": 0, "last_applied_version": None, "has_pending": False,
                                     "pending_count": 0}
    with pytest.raises(RuntimeError) as error:
        manager.generate_migration(db.vz)
    assert str(error.value) == ("generate_migration failed: migration failed: no schema differences found "
                                "\u2014 nothing to migrate")

    table = "mig_" + uuid.uuid4().hex[:10]
    db._tables.append(table)
    db.vz.register_model(model("Mig", table, "note"))
    migration = manager.generate_migration(db.vz)
    assert re.fullmatch(rf"\d{{8}}_\d{{6}}_create_{table}", migration.version)
    assert migration.description == "1 new table(s)" and migration.applied_at is None
    assert migration.up_sql and migration.down_sql and len(migration.checksum) == 64
    assert repr(migration).endswith("applied=false)")
    assert manager.status(db.vz)["has_pending"] is True
    manager.apply(migration, db.vz)
    assert migration.applied_at is None
    (applied,) = manager.list_applied(db.vz)
    assert applied.version == migration.version and applied.up_sql == migration.up_sql
    assert applied.applied_at.endswith("+00:00") and repr(applied).endswith("applied=true)")
    assert manager.status(db.vz) == {"applied_count": 1, "last_applied_version": migration.version,
                                     "has_pending": False, "pending_count": 0}
    with pytest.raises(RuntimeError, match="^apply migration failed: migration failed: "):
        manager.apply(migration, db.vz)
    with pytest.raises(RuntimeError, match="^rollback migration failed: migration failed: "):
        manager.rollback("19990101_000000_never", db.vz)
    manager.rollback(migration.version, db.vz)
    assert manager.list_applied(db.vz) == [] and table not in INSPECTOR.tables(db.vz)
    manager.apply(migration, db.vz)  # applies again after its rollback
    assert [m.version for m in manager.list_applied(db.vz)] == [migration.version]
    cases = [(lambda: manager.apply({"version": "x"}, db.vz), TypeError),
             (lambda: manager.status(None), TypeError), (rv.Migration, TypeError)]
    for call, error_type in cases:
        with pytest.raises(error_type):
            call()


def test_failing_migration_statement(own_db):
    db = own_db
    drop_tracking(db)
    db._tables.append("_rudivir_migrations")
    existing = db.table("id INTEGER PRIMARY KEY")
    fresh = "mig_" + uuid.uuid4().hex[:10]
    db._tables.append(fresh)
    db.vz.register_model(model("Fresh", fresh))
    db.vz.register_model(model("Existing", existing, "extra"))
    manager = rv.MigrationManager()
    migration = manager.generate_migration(db.vz)
    assert migration.description.startswith("1 new table(s), 1 new column(s)")
    # The column appears before the migration runs: its ADD COLUMN fails after the CREATE TABLE.
    db.vz.execute_raw(f"ALTER TABLE {existing} ADD COLUMN extra TEXT")
    with pytest.raises(RuntimeError, match="^apply migration failed: "):
        manager.apply(migration, db.vz)
    assert manager.list_applied(db.vz) == []
    # MariaDB commits each DDL statement by itself; the others undo the whole migration.
    assert (fresh in INSPECTOR.tables(db.vz)) == (db.dialect == "mysql")

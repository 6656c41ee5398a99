"""Transactions of the framework object on a SQLite file, PostgreSQL and MariaDB: commit,
rollback, scope exit (blocking and async), tenant binding, row locks and dropped
transactions. Every pool is full again when a test ends (the Db fixture checks)."""

import asyncio
import gc
import re
import uuid

import pytest

from rudivir import _rudivir as rv

from conftest import open_db

FINISHED = "^transaction already committed or rolled back$"


@pytest.fixture(params=["sqlite_file", "postgres", "mysql"])
def db(request, tmp_path):
    handle = open_db(request.param, tmp_path)
    yield handle
    handle.close()


@pytest.fixture(autouse=True)
def full_clearance():
    """Undeclared fields read as classified: most tests read with the highest clearance."""
    rv.set_caller_clearance(rv.DataClassification.highly_confidential())


def register(db, tenant=False):
    """A new model Item(id, name[, tenant_id]) with its table; returns (model name, table)."""
    table = "tx_" + uuid.uuid4().hex[:12]
    m = rv.ModelDefinition("Item", table)
    m.field("id", rv.FieldType.integer(), primary_key=True)
    m.field("name", rv.FieldType.text(), required=True)
    if tenant:
        m.field("tenant_id", rv.FieldType.text(), required=True)
        m.multi_tenant()
    db.vz.register_model(m)
    db.vz.create_tables()
    db._tables.append(table)
    return "Item", table


def names(db, table):
    return [r["name"] for r in db.vz.execute_raw(f"SELECT name FROM {table} ORDER BY id")]


def test_manual_commit_and_rollback(db):
    model, table = register(db)
    tx = db.vz.transaction()
    assert repr(tx) == "VuzuvozuTransaction(finished=False)" and tx.is_finished is False
    assert tx.create(model, {"id": 1, "name": "a"}) is None
    assert tx.read_one(model, 1)["name"] == "a"  # its own uncommitted write
    assert tx.execute_raw(f"SELECT name FROM {table} WHERE id = ?", [1]) == [{"name": "a"}]
    tx.rollback()
    assert names(db, table) == []
    assert repr(tx) == "VuzuvozuTransaction(finished=True)" and tx.is_finished is True
    for call in (tx.commit, tx.rollback, lambda: tx.create(model, {"id": 2, "name": "b"}),
                 lambda: tx.execute_raw("SELECT 1")):
        with pytest.raises(RuntimeError, match=FINISHED):
            call()

    tx = db.vz.transaction()
    tx.create(model, {"id": 1, "name": "a"})
    tx.upsert(model, {"id": 1, "name": "b"})
    assert tx.execute_raw(f"INSERT INTO {table} (id, name) VALUES (?, ?)", [2, "c"]) == []
    tx.commit()
    assert names(db, table) == ["b", "c"]
    with pytest.raises(RuntimeError, match=FINISHED):
        tx.commit()


def test_scope_exit(db):
    model, table = register(db)
    with db.vz.transaction() as tx:
        tx.create(model, {"id": 1, "name": "kept"})
    assert tx.is_finished and names(db, table) == ["kept"]

    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with db.vz.transaction() as tx:
            tx.create(model, {"id": 2, "name": "lost"})
            raise Boom()
    assert tx.is_finished and names(db, table) == ["kept"]

    with db.vz.transaction() as tx:  # finished by hand inside: the exit does nothing
        tx.create(model, {"id": 3, "name": "by hand"})
        tx.commit()
    assert names(db, table) == ["kept", "by hand"]

    tx = db.vz.transaction()
    tx.create(model, {"id": 4, "name": "exit args"})
    assert tx.__exit__(None, ValueError("ignored"), object()) is False  # only exc_type counts
    assert names(db, table) == ["kept", "by hand", "exit args"]


def test_operation_refusals(db):
    model, table = register(db)
    tx = db.vz.transaction()
    late = rv.ModelDefinition("Late", "late_" + uuid.uuid4().hex[:8])
    late.field("id", rv.FieldType.integer(), primary_key=True)
    db.vz.register_model(late)
    cases = [
        (lambda: tx.create("Late", {"id": 1}), RuntimeError,
         "^create failed: not found: model not registered: Late$"),
        (lambda: tx.read_one(model, {"id": 1}), RuntimeError,
         re.escape("read_one failed: query build error: read_one on model 'Item' addresses a single row by "
                   "primary key, but the id is a object rather than a scalar")),
        (lambda: tx.execute_raw("SELECT ?", (1,)), TypeError, None),
        (lambda: tx.create(model, [("id", 1)]), TypeError, None),
        (lambda: tx.create(model, {"id": 1, "name": "x"}, tenant_id=5), TypeError, None),
    ]
    for call, error, text in cases:
        with pytest.raises(error, match=text):
            call()
    if db.dialect == "sqlite_file":
        with pytest.raises(rv.RowLockUnsupportedError) as refused:
            tx.read_one(model, 1, for_update=True)
        assert (refused.value.model, refused.value.lock, refused.value.dialect) == ("Item", "FOR UPDATE", "SQLite")
    else:
        tx.create(model, {"id": 1, "name": "locked"})
        assert tx.read_one(model, 1, for_update=True)["name"] == "locked"
    assert tx.read_one(model, 99) is None
    tx.rollback()
    assert names(db, table) == []


def test_tenant_rules_come_before_the_key_shape(db):
    model, table = register(db, tenant=True)
    tx = db.vz.transaction()
    try:
        for call in (lambda: tx.read_one(model, [1]), lambda: tx.update(model, {"$gt": 0}, {"name": "x"}),
                     lambda: tx.compare_and_set(model, [1], {"name": "x"}, "id", 0)):
            with pytest.raises(rv.TenantRequiredError):
                call()
        shape = "on model 'Item' addresses a single row by primary key, but the id is a array rather than a scalar"
        for name, call in (("read_one", lambda: tx.read_one(model, [1], tenant_id="acme")),
                           ("compare-and-set", lambda: tx.compare_and_set(model, [1], {"name": "x"}, "id", 0,
                                                                          tenant_id="acme"))):
            with pytest.raises(RuntimeError) as refused:
                call()
            assert f"query build error: {name} {shape}" in str(refused.value)
    finally:
        tx.rollback()


def test_tenant_binding(db):
    model, table = register(db, tenant=True)
    for blank in ("", "   "):
        with pytest.raises(RuntimeError) as refused:
            db.vz.transaction_with_tenant(blank)
        assert str(refused.value) == (
            "failed to begin tenant transaction: tenant required: model <begin_with_tenant> is multi-tenant but "
            "no tenant_id was provided")
    with pytest.raises(TypeError):
        db.vz.transaction_with_tenant(None)

    tx = db.vz.transaction_with_tenant(" acme ")
    assert tx.tenant_id == " acme "
    if db.dialect == "postgres":
        assert tx.execute_raw("SELECT current_setting('app.current_tenant') AS t") == [{"t": " acme "}]
    with pytest.raises(rv.TenantMismatchError) as mismatch:
        tx.create(model, {"id": 1, "name": "x"}, tenant_id="other")
    e = mismatch.value
    assert (e.model, e.transaction_tenant, e.requested_tenant) == ("Item", " acme ", "other")
    tx.create(model, {"id": 1, "name": "mine"})
    tx.commit()
    assert tx.tenant_id is None
    assert db.vz.execute_raw(f"SELECT tenant_id, name FROM {table}") == [{"tenant_id": " acme ", "name": "mine"}]

    tx = db.vz.transaction()
    assert tx.tenant_id is None
    with pytest.raises(rv.TenantRequiredError):
        tx.create(model, {"id": 2, "name": "nobody"})
    # The key belongs to another tenant: the read is empty and the upsert leaves it alone.
    assert tx.read_one(model, 1, tenant_id="globex") is None
    with pytest.raises(RuntimeError, match="failed to read back upserted record"):
        tx.upsert(model, {"id": 1, "name": "stolen"}, tenant_id="globex")
    tx.rollback()
    assert names(db, table) == ["mine"]


def test_reads_mask_above_the_callers_clearance(db):
    model, table = register(db)
    rv.reset_caller_clearance()
    with db.vz.transaction() as tx:
        tx.create(model, {"id": 1, "name": "secret"})
        # An undeclared field counts as classified; the key stays readable.
        assert tx.read_one(model, 1) == {"id": 1, "name": "[REDACTED]"}
        with rv.with_caller_clearance(rv.DataClassification.highly_confidential()):
            assert tx.read_one(model, 1) == {"id": 1, "name": "secret"}
        # Raw SQL applies no clearance filter.
        assert tx.execute_raw(f"SELECT name FROM {table}") == [{"name": "secret"}]


def test_dropped_transaction_rolls_back(db):
    model, table = register(db)
    tx = db.vz.transaction()
    tx.create(model, {"id": 1, "name": "dropped"})
    del tx
    gc.collect()
    # The connection went back with nothing open: later work on the pool commits normally.
    db.vz.execute_raw(f"INSERT INTO {table} (id, name) VALUES (2, 'after')")
    with db.vz.transaction() as tx:
        assert tx.read_one(model, 1) is None
    assert names(db, table) == ["after"]


def test_async_operations(db):
    model, table = register(db)

    async def scenario():
        with pytest.raises(KeyError):
            async with db.vz.transaction() as tx:
                await tx.create_async(model, {"id": 1, "name": "lost"})
                assert (await tx.read_one_async(model, 1))["name"] == "lost"
                raise KeyError("boom")
        assert tx.is_finished

        async with db.vz.transaction() as tx:
            await tx.create_async(model, {"id": 2, "name": "kept"})
            await tx.upsert_async(model, {"id": 2, "name": "kept2"})
            assert await tx.execute_raw_async(f"SELECT name FROM {table}") == [{"name": "kept2"}]

        tx = db.vz.transaction()
        with pytest.raises(RuntimeError, match="^create failed: not found: model not registered: Nope$"):
            tx.create_async("Nope", {"id": 3})  # raised at the call, before any await
        await tx.create_async(model, {"id": 3, "name": "manual"})
        assert await tx.commit_async() is None
        with pytest.raises(RuntimeError, match=FINISHED):
            await tx.commit_async()
        with pytest.raises(RuntimeError, match=FINISHED):
            await tx.create_async(model, {"id": 4, "name": "late"})
        assert await tx.__aexit__(None, None, None) is False

        # Writes started together run one at a time on the one connection.
        tx = db.vz.transaction()
        await asyncio.gather(*(tx.create_async(model, {"id": 10 + i, "name": f"g{i}"}) for i in range(5)))
        await tx.commit_async()

    asyncio.run(scenario())
    assert names(db, table) == ["kept2", "manual", "g0", "g1", "g2", "g3", "g4"]


def test_two_transactions_use_two_connections(db):
    model, table = register(db)
    a = db.vz.transaction()
    b = db.vz.transaction()
    a.create(model, {"id": 1, "name": "a"})
    if db.dialect != "sqlite_file":  # SQLite allows one writer at a time
        b.create(model, {"id": 2, "name": "b"})
        assert b.read_one(model, 1) is None  # a's write is not committed yet
    b.rollback()
    a.commit()
    assert names(db, table) == ["a"]


def register_versioned(db):
    table = "cas_" + uuid.uuid4().hex[:12]
    m = rv.ModelDefinition("Doc", table)
    m.field("id", rv.FieldType.integer(), primary_key=True)
    m.field("title", rv.FieldType.text(), required=True)
    m.field("rev", rv.FieldType.integer(), required=True)
    m.field("score", rv.FieldType.float())
    db.vz.register_model(m)
    db.vz.create_tables()
    db._tables.append(table)
    return "Doc", table


def test_update_and_delete_outcomes(db):
    model, table = register(db)
    tx = db.vz.transaction()
    tx.create(model, {"id": 1, "name": "a"})
    assert tx.update(model, 1, {"name": "b"}) == {"outcome": "applied", "rows_affected": 1}
    assert tx.update(model, 99, {"name": "x"}) == {"outcome": "no_match", "rows_affected": 0}
    # The SQL client reports matched rows on every dialect, so rewriting equal values applies.
    assert tx.update(model, 1, {"name": "b"}) == {"outcome": "applied", "rows_affected": 1}
    with pytest.raises(RuntimeError, match="^update failed: query build error: update on model 'Item' addresses"):
        tx.update(model, [1], {"name": "c"})
    assert tx.delete(model, 1) == {"outcome": "applied", "rows_affected": 1}
    assert tx.delete(model, 1) == {"outcome": "no_match", "rows_affected": 0}
    tx.create(model, {"id": 2, "name": "kept"})
    tx.commit()
    assert names(db, table) == ["kept"]


def test_compare_and_set(db):
    model, table = register_versioned(db)
    tx = db.vz.transaction()
    tx.create(model, {"id": 1, "title": "t", "rev": 4})
    cas = tx.compare_and_set
    assert cas(model, 1, {"title": "u"}, "rev", 3) == {"outcome": "revision_conflict"}
    assert cas(model, 1, {"title": "u"}, "rev", 4) == {
        "outcome": "applied_pending_commit", "previous_revision": 4, "next_revision": 5}
    assert tx.read_one(model, 1)["rev"] == 5
    assert cas(model, 1, {"title": "v"}, "rev", 4) == {"outcome": "revision_conflict"}
    assert cas(model, 99, {"title": "v"}, "rev", 0) == {"outcome": "no_visible_row"}
    refusals = [
        ({}, "rev", -1, "compare-and-set revision must be nonnegative and absent from the patch"),
        ({"rev": 5}, "rev", 5, "compare-and-set revision must be nonnegative and absent from the patch"),
        ({}, "rev", 2**63 - 1, "compare-and-set revision overflow"),
        ({}, "title", 1, "compare-and-set requires a writable, required integer revision column"),
        ({}, "score", 1, "compare-and-set requires a writable, required integer revision column"),
        ({}, "id", 1, "compare-and-set requires a writable, required integer revision column"),
        ({}, "nope", 1, "unknown compare-and-set revision column"),
    ]
    for data, column, expected, text in refusals:
        with pytest.raises(RuntimeError) as refused:
            cas(model, 1, data, column, expected)
        assert str(refused.value) == f"compare_and_set failed: query build error: {text}"
    with pytest.raises(OverflowError):
        cas(model, 1, {}, "rev", 2**63)
    tx.rollback()
    assert db.vz.execute_raw(f"SELECT rev FROM {table}") == []


def test_compare_and_set_races_between_connections(db):
    if db.dialect == "sqlite_file":
        pytest.skip("SQLite serialises writers at BEGIN")
    import threading

    model, table = register_versioned(db)
    db.vz.execute_raw(f"INSERT INTO {table} (id, title, rev, score) VALUES (1, 't', 0, 0.5)")
    barrier = threading.Barrier(2)
    outcomes = []

    def writer(title):
        tx = db.vz.transaction()
        barrier.wait()
        outcomes.append(tx.compare_and_set(model, 1, {"title": title}, "rev", 0)["outcome"])
        tx.commit()

    threads = [threading.Thread(target=writer, args=(f"w{i}",)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert sorted(outcomes) == ["applied_pending_commit", "revision_conflict"]
    assert db.vz.execute_raw(f"SELECT rev FROM {table}") == [{"rev": 1}]


def test_list_and_count(db):
    model, table = register(db, tenant=True)
    db.vz.execute_raw(f"INSERT INTO {table} (id, name, tenant_id) VALUES (1, 'a', 'acme'), (2, 'b', 'acme'), "
                      "(3, 'c', 'globex')")
    tx = db.vz.transaction_with_tenant("acme")
    tx.create(model, {"id": 4, "name": "d"})  # its own write is listed too
    assert [r["id"] for r in tx.list(model, order_by="id")] == [1, 2, 4]
    assert [r["id"] for r in tx.list(model, order_by="id", order_dir="DESC")] == [4, 2, 1]
    assert [r["id"] for r in tx.list(model, order_by="id", limit=1, offset=1)] == [2]
    assert tx.count(model) == 3 and tx.count(model, []) == 3
    with pytest.raises(rv.TenantMismatchError):
        tx.list(model, tenant_id="globex")
    with pytest.raises(RuntimeError, match="^list failed: "):
        tx.list(model, order_by="no such column")
    with pytest.raises(RuntimeError, match="^list failed: .*LIMIT must be non-negative"):
        tx.list(model, limit=-1)
    with pytest.raises(TypeError):
        tx.count(model, "id")
    if db.dialect == "sqlite_file":
        with pytest.raises(rv.RowLockUnsupportedError):
            tx.list(model, for_update=True)
    else:
        assert len(tx.list(model, for_update=True)) == 3

    async def awaited():
        return await tx.count_async(model), len(await tx.list_async(model))

    assert asyncio.run(awaited()) == (3, 3)
    tx.rollback()
    with db.vz.transaction() as tx:
        assert tx.count(model, tenant_id="globex") == 1
        with pytest.raises(rv.TenantRequiredError):
            tx.count(model)


def test_express_facades_begin_transactions(db):
    """ZevadevaRiduver.transaction() and ZevadevaRiduverSync.transaction() on the same database."""
    model, table = register(db)
    facade = rv.ZevadevaRiduver(db.url)
    try:
        m = rv.ModelDefinition("Item", table)
        m.field("id", rv.FieldType.integer(), primary_key=True)
        m.field("name", rv.FieldType.text(), required=True)
        facade.register_model(m)
        with facade.transaction() as tx:
            assert type(tx).__name__ == "VuzuvozuTransaction"
            tx.create(model, {"id": 1, "name": "a"})
        assert names(db, table) == ["a"]
    finally:
        facade.close()
    blocking = rv.ZevadevaRiduverSync(db.url)
    try:
        tx = blocking.transaction()
        assert type(tx).__name__ == "VuzuvozuTransactionSync"
        tx.rollback()
    finally:
        blocking.close()


def test_list_and_count_take_filter_conditions(db, request):
    model, table = register(db, tenant=True)
    tx = db.vz.transaction_with_tenant("acme")
    for i, name in enumerate(["a", "b", "c"], start=1):
        tx.create(model, {"id": i, "name": name})
    tx.commit()
    other = db.vz.transaction_with_tenant("globex")
    other.create(model, {"id": 9, "name": "a"})
    other.commit()

    tx = db.vz.transaction_with_tenant("acme")
    # An open transaction would hold the table the fixture drops.
    request.addfinalizer(lambda: tx.is_finished or tx.rollback())
    assert [r["name"] for r in tx.list(model, filters=[rv.FilterCondition("name", "ne", "b")], order_by="id")] == \
        ["a", "c"]
    assert tx.count(model, filters=[rv.FilterCondition("id", ">=", 2)]) == 2
    assert tx.count(model, filters=[]) == tx.count(model) == 3
    # Naming the tenant column cannot reach another tenant's rows: the same tenant is
    # accepted, another is refused.
    assert tx.count(model, filters=[rv.FilterCondition("tenant_id", "eq", "acme")]) == 3
    conflict = ("invalid filter operator: filter condition on tenant column 'tenant_id' of model 'Item' conflicts "
                "with the resolved tenant scope; the scope is supplied by the transaction or the tenant_id argument, "
                "and a different condition on that column would be silently replaced by it")
    for call in (lambda c: tx.list(model, filters=[c]), lambda c: tx.count(model, filters=[c])):
        for condition in (rv.FilterCondition("tenant_id", "eq", "globex"), rv.FilterCondition("tenant_id", "ne", "acme"),
                          rv.FilterCondition("tenant_id", "in", ["acme", "globex"]),
                          rv.FilterCondition("tenant_id", "eq", "ACME")):
            with pytest.raises(RuntimeError) as refused:
                call(condition)
            assert str(refused.value).endswith(conflict)
    with pytest.raises(TypeError):
        tx.count(model, filters=[{"name": "a"}])
    tx.rollback()


def test_blocking_transaction_of_the_blocking_facade(db):
    model, table = register(db)
    facade = rv.ZevadevaRiduverSync(db.url)
    try:
        tx = facade.transaction()
        assert repr(tx) == "VuzuvozuTransactionSync(finished=False)" and tx.is_finished is False
        assert tx.execute_raw(f"INSERT INTO {table} (id, name) VALUES (1, 'a')") == 1
        assert tx.execute_raw(f"SELECT name FROM {table}", []) == [{"name": "a"}]
        tx.commit()
        assert tx.is_finished is True
        with pytest.raises(RuntimeError, match=FINISHED):
            tx.execute_raw("SELECT 1")
        with facade.transaction() as t:
            t.execute_raw(f"INSERT INTO {table} (id, name) VALUES (?, ?)", [2, "b"])
        with pytest.raises(KeyError):
            with facade.transaction() as t:
                t.execute_raw(f"INSERT INTO {table} (id, name) VALUES (?, ?)", [3, "c"])
                raise KeyError("abandoned")
        # Dropped unfinished: rolled back, and the connection is never lent inside it.
        dropped = facade.transaction()
        dropped.execute_raw(f"INSERT INTO {table} (id, name) VALUES (?, ?)", [4, "d"])
        del dropped
        gc.collect()
        assert names(db, table) == ["a", "b"]
    finally:
        facade.close()


def commit_breaker(db):
    """A step that makes the coming COMMIT of a transaction fail: a deferred foreign key
    left dangling (SQLite, PostgreSQL), or the session killed from another connection
    (MariaDB, which defers no constraint)."""
    if db.dialect == "mysql":
        def kill_session(tx):
            session = tx.execute_raw("SELECT CONNECTION_ID() AS cid", [])[0]["cid"]
            db.vz.execute_raw(f"KILL {int(session)}")
        return kill_session
    parent = db.table("id INTEGER PRIMARY KEY")
    child = db.table(f"id INTEGER PRIMARY KEY, pid INTEGER REFERENCES {parent}(id) DEFERRABLE INITIALLY DEFERRED")
    db._tables.remove(parent)
    db._tables.append(parent)  # dropped after the table that refers to it
    return lambda tx: tx.execute_raw(f"INSERT INTO {child} (id, pid) VALUES (?, ?)", [1, 99])


@pytest.mark.parametrize("blocking", [False, True], ids=["VuzuvozuTransaction", "VuzuvozuTransactionSync"])
@pytest.mark.parametrize("ending", ["commit", "scope exit"])
def test_a_failed_commit_finishes_the_transaction_and_rolls_it_back(db, blocking, ending):
    """One rule for both transaction classes: the failure is raised, the transaction is
    finished, nothing it wrote is kept, and its connection goes back clean."""
    model, table = register(db)
    break_commit = commit_breaker(db)
    facade = rv.ZevadevaRiduverSync(db.url) if blocking else None
    try:
        tx = facade.transaction() if blocking else db.vz.transaction()
        tx.execute_raw(f"INSERT INTO {table} (id, name) VALUES (?, ?)", [1, "lost"])
        break_commit(tx)
        with pytest.raises(RuntimeError, match="^transaction commit failed: "):
            if ending == "commit":
                tx.commit()
            else:
                with tx:
                    pass
        assert tx.is_finished is True
        assert repr(tx) == f"{type(tx).__name__}(finished=True)"
        for call in (tx.commit, tx.rollback, lambda: tx.execute_raw("SELECT 1", [])):
            with pytest.raises(RuntimeError, match=FINISHED):
                call()
        with tx:  # an exit after the failure has nothing left to end
            pass
        assert names(db, table) == []
        # The pool lends a working connection afterwards.
        follow = facade.transaction() if blocking else db.vz.transaction()
        follow.execute_raw(f"INSERT INTO {table} (id, name) VALUES (?, ?)", [2, "kept"])
        follow.commit()
        assert names(db, table) == ["kept"]
    finally:
        if facade is not None:
            facade.close()

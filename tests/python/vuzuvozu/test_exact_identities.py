"""Tenant ids and text keys are identities: compared byte for byte on every database,
MariaDB's case-insensitive, trailing-space-blind default collations included, in tables
the framework creates and in tables made elsewhere with the server's defaults."""

import uuid
import warnings

import pytest

import rudivir
from rudivir import _rudivir as rv

from conftest import open_db

DC = rv.DataClassification
FC = rv.FilterCondition
PUBLIC = DC.public()
TENANTS = ["t2", "t2 ", "T2", "\u00e92", "\u00c92"]  # case, trailing spaces, a non-ASCII letter


def tenant_model(table):
    m = rv.ModelDefinition("Doc" + table[-8:], table)
    m.field("id", rv.FieldType.integer(), primary_key=True)
    m.field("tenant_id", rv.FieldType.text(), nullable=True, classification=PUBLIC, index=True)
    m.field("amount", rv.FieldType.integer(), nullable=True, classification=PUBLIC)
    m.multi_tenant()
    return m


@pytest.fixture(params=["framework_table", "server_default_table"])
def docs(request, db):
    """A multi-tenant model with one row per tenant of TENANTS (ids 1, 2, ...)."""
    table = "id_" + uuid.uuid4().hex[:12]
    if request.param == "server_default_table":
        db.vz.execute_raw(f"CREATE TABLE {table} (id BIGINT PRIMARY KEY, tenant_id VARCHAR(64), amount BIGINT)")
    ex = rv.ZevadevaRiduver(db.url)
    m = tenant_model(table)
    ex.register_model(m)
    for i, tenant in enumerate(TENANTS, start=1):
        ex.create_scoped(m.name, {"id": i, "amount": 10 * i}, True, rv.WriteScope(tenant_id=tenant))
    yield ex, m.name, table
    ex.execute_raw(f"DROP TABLE IF EXISTS {table}")
    ex.close()


def test_tenants_differing_in_case_or_trailing_spaces_are_three_tenants(docs):
    ex, m, table = docs
    for own, tenant in enumerate(TENANTS, start=1):
        others = [i for i in range(1, len(TENANTS) + 1) if i != own]
        assert [r["id"] for r in ex.list_with_tenant(m, tenant)] == [own], repr(tenant)
        assert [r["id"] for r in ex.list_with_tenant(m, tenant, [FC.eq("tenant_id", tenant)])] == [own]
        assert ex.count_with_tenant(m, tenant) == 1
        assert ex.read_with_tenant(m, own, tenant)["tenant_id"] == tenant
        for other in others:
            assert ex.read_with_tenant(m, other, tenant) is None
        assert ex.count_by_with_tenant(m, "tenant_id", tenant) == [{"tenant_id": tenant, "count": 1}]
        assert int(ex.sum_by_with_tenant(m, "amount", "tenant_id", tenant)[0]["sum"]) == 10 * own
        spec = rv.AggregateSpec(rv.AggregateOp.count(), "*", "n")
        assert ex.aggregate_with_tenant(m, [spec], [], tenant) == [{"n": 1}]

    # Writes addressed across the near-equal tenants reach nothing.
    assert ex.delete_with_tenant(m, 1, "T2") is False
    with pytest.raises(RuntimeError, match="record not found after update"):
        ex.update_scoped(m, 1, {"amount": 0}, rv.WriteScope(tenant_id="t2 "))
    # An upsert on another tenant's key is refused by the conflict guard.
    with pytest.raises(RuntimeError):
        ex.upsert_scoped(m, {"id": 1, "amount": 0}, rv.WriteScope(tenant_id="T2"))
    result = ex.bulk_update_with_tenant(m, "T2", [FC.in_list("id", [1, 2, 3])], {"amount": 7})
    assert result["succeeded"] == 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert ex.bulk_delete_with_tenant(m, "t2 ", [FC.in_list("id", [1, 3])])["succeeded"] == 0
    rows = ex.execute_raw(f"SELECT id, tenant_id, amount FROM {table} ORDER BY id")
    assert rows == [{"id": i, "tenant_id": t, "amount": 7 if i == 3 else 10 * i} for i, t in enumerate(TENANTS, 1)]


def test_transactions_compare_tenants_exactly(db):
    table = "id_" + uuid.uuid4().hex[:12]
    m = tenant_model(table)
    db.vz.register_model(m)
    db.vz.create_tables()
    db._tables.append(table)
    for i, tenant in enumerate(TENANTS, start=1):
        tx = db.vz.transaction_with_tenant(tenant)
        tx.create(m.name, {"id": i, "amount": i})
        tx.commit()
    for own, tenant in enumerate(TENANTS, start=1):
        tx = db.vz.transaction_with_tenant(tenant)
        try:
            assert [r["id"] for r in tx.list(m.name)] == [own]
            assert tx.count(m.name) == 1
            ids = range(1, len(TENANTS) + 1)
            assert [tx.read_one(m.name, i) is not None for i in ids] == [i == own for i in ids]
            other = own % len(TENANTS) + 1
            assert tx.update(m.name, other, {"amount": 0})["outcome"] == "no_match"
            assert tx.delete(m.name, other)["outcome"] == "no_match"
        finally:
            tx.rollback()  # an open transaction would hold the table the fixture drops


def test_text_keys_compare_exactly(db):
    table = "id_" + uuid.uuid4().hex[:12]
    m = rv.ModelDefinition("Key" + table[-8:], table)
    m.field("code", rv.FieldType.text(), primary_key=True)
    m.field("label", rv.FieldType.text(), nullable=True, classification=PUBLIC)
    ex = rv.ZevadevaRiduver(db.url)
    ex.register_model(m)
    try:
        ex.create(m.name, {"code": "k1", "label": "lower"})
        for near in ("K1", "k1 "):
            assert ex.read(m.name, near) is None
            assert ex.delete(m.name, near) is False
        # A key differing only in case or trailing spaces is a key of its own.
        ex.create(m.name, {"code": "K1", "label": "upper"})
        ex.create(m.name, {"code": "k1 ", "label": "spaced"})
        assert ex.read(m.name, "K1")["label"] == "upper"
        assert ex.read(m.name, "k1 ")["label"] == "spaced"
        assert ex.count(m.name, [FC.eq("code", "k1")]) == 1
        assert ex.delete(m.name, "k1") is True
        assert sorted(r["label"] for r in ex.list(m.name)) == ["spaced", "upper"]
    finally:
        ex.execute_raw(f"DROP TABLE IF EXISTS {table}")
        ex.close()


def test_generated_nodes_scope_to_the_exact_tenant(db, tmp_path):
    table = "id_" + uuid.uuid4().hex[:12]
    m = tenant_model(table)
    db.vz.register_model(m)
    db.vz.create_tables()
    db._tables.append(table)
    for i, tenant in enumerate(TENANTS, start=1):
        db.vz.execute_raw(f"INSERT INTO {table} (id, tenant_id, amount) VALUES (?, ?, ?)", [i, tenant, i])
    registry = rudivir.NodeRegistry()
    db.vz.register_nodes(registry)
    runtime = rudivir.Runtime(registry)

    def run(node_type, inputs):
        b = rudivir.WorkflowBuilder()
        b.add_node(node_type, "n", {})
        return runtime.execute(b.build(registry), inputs)["results"]["n"]

    for own, tenant in enumerate(TENANTS, start=1):
        assert run("Count" + m.name, {"__tenant_id__": tenant}) == {"count": 1}
        listed = run("List" + m.name, {"__tenant_id__": tenant})
        assert [r["id"] for r in listed["records"]] == [own]

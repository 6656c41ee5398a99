"""ZevadevaRiduver on SQLite (file and memory), PostgreSQL and MariaDB: the record,
list, bulk and grouped operations in their plain, tenant and scoped forms, masking,
typed errors and hostile inputs."""

import os
import threading
import uuid
import warnings

import pytest

from rudivir import _rudivir as rv

DC = rv.DataClassification
FC = rv.FilterCondition
PUBLIC = DC.public()

DEPRECATION = (
    "ZevadevaRiduver.{old} is deprecated \u2014 use {new} with a WriteScope: replace the trailing `tenant_id` "
    "argument with `WriteScope(tenant_id=...)`. Warns now, removed in 5.0.0. The two are already ONE "
    "implementation, so the migration is a rename plus a scope object, never a behaviour change."
)


class Express:
    def __init__(self, db):
        self.db = db
        self.ex = rv.ZevadevaRiduver(db.url)
        self.tables = []

    def model(self, *, tenant=False, soft=False, row_classified=False):
        suffix = uuid.uuid4().hex[:10]
        name, table = "M" + suffix, "x_" + suffix
        m = rv.ModelDefinition(name, table)
        m.field("id", rv.FieldType.integer(), primary_key=True)
        m.field("name", rv.FieldType.text(), nullable=True, classification=PUBLIC)
        m.field("grp", rv.FieldType.text(), nullable=True, classification=PUBLIC)
        m.field("amount", rv.FieldType.integer(), nullable=True, classification=PUBLIC)
        m.field("secret", rv.FieldType.text(), nullable=True, classification=DC.pii())
        if tenant:
            m.field("tenant_id", rv.FieldType.text(), nullable=True, classification=PUBLIC)
            m.multi_tenant()
        if soft:
            m.soft_delete()
        if row_classified:
            m.field("classification_level", rv.FieldType.integer(), nullable=True, classification=PUBLIC)
            m.row_classified()
        self.ex.register_model(m)
        self.tables.append(table)
        return name

    def close(self):
        for table in self.tables:
            self.ex.execute_raw(f"DROP TABLE IF EXISTS {table}")
        self.ex.close()


@pytest.fixture
def ex(db):
    handle = Express(db)
    yield handle
    handle.close()


def clear(row):
    return {k: row[k] for k in ("id", "name", "grp", "amount")}


def test_record_round_trip(ex):
    m = ex.model(soft=True)
    created = ex.ex.create(m, {"id": 1, "name": "a", "amount": 5})
    assert clear(created) == {"id": 1, "name": "a", "grp": None, "amount": 5}
    assert clear(ex.ex.read(m, 1)) == clear(created)
    assert clear(ex.ex.read(m, "1")) == clear(created)  # text key adapted to the integer key
    assert ex.ex.read(m, 2) is None
    assert clear(ex.ex.update(m, 1, {"name": "b"}))["name"] == "b"
    assert clear(ex.ex.upsert(m, {"id": 1, "name": "c"}))["name"] == "c"
    assert clear(ex.ex.upsert(m, {"id": 2, "name": "d"}))["name"] == "d"
    assert ex.ex.count(m) == 2
    assert ex.ex.delete(m, 1) is True
    assert ex.ex.delete(m, 1) is False
    assert ex.ex.read(m, 1) is None
    assert ex.ex.read(m, 1, include_deleted=True)["id"] == 1
    assert ex.ex.count(m) == 1 and ex.ex.count(m, include_deleted=True) == 2
    assert ex.ex.restore(m, 1) is True and ex.ex.restore(m, 1) is False
    assert ex.ex.restore(m, 99) is False
    assert ex.ex.read(m, 1)["name"] == "c"


def test_errors_carry_the_method_name(ex):
    m = ex.model()
    with pytest.raises(RuntimeError) as raised:
        ex.ex.create("Nope", {"id": 1})
    assert str(raised.value) == "create failed: not found: model not registered: Nope"
    with pytest.raises(RuntimeError, match="^restore failed: .*restore requires a soft-delete column; model has none"):
        ex.ex.restore(m, 1)
    with pytest.raises(RuntimeError, match="^read failed: query build error: "):
        ex.ex.read(m, "abc")
    for kwargs, text in [({"limit": -1}, "LIMIT must be non-negative, got -1"),
                         ({"offset": -1}, "OFFSET must be non-negative, got -1")]:
        with pytest.raises(RuntimeError, match="^list failed: query build error: " + text):
            ex.ex.list(m, **kwargs)


@pytest.mark.parametrize(
    "call",
    [
        lambda ex, m: ex.create(m, [("id", 1)]),
        lambda ex, m: ex.upsert(m, None),
        lambda ex, m: ex.bulk_create(m, ({"id": 1},)),
        lambda ex, m: ex.bulk_create(m, [{"id": 1}, 5]),
        lambda ex, m: ex.bulk_upsert(m, [{"id": 1}, 5]),
        lambda ex, m: ex.list(m, limit=1.5),
        lambda ex, m: ex.list(m, filters=FC.eq("id", 1)),
        lambda ex, m: ex.list(m, filters="id"),
        lambda ex, m: ex.read(m, 1, include_deleted=None),
        lambda ex, m: ex.read_required_fields(m, 1, "name"),
        lambda ex, m: ex.bulk_update(m, [FC.eq("id", 1)]),
        lambda ex, m: ex.bulk_delete(m, None),
        lambda ex, m: ex.execute_raw("SELECT ?", (1,)),
        lambda ex, m: ex.aggregate(m, [rv.AggregateOp.count()], []),
        lambda ex, m: ex.create_scoped(m, {"id": 1}, True, {"tenant_id": "t"}),
    ],
)
def test_argument_errors_write_nothing(ex, call):
    m = ex.model()
    with pytest.raises(TypeError):
        call(ex.ex, m)
    assert ex.ex.count(m) == 0


def test_list_order_paging_and_filters(ex):
    m = ex.model()
    ex.ex.bulk_create(m, [{"id": i, "name": f"n{i}", "grp": "ab"[i % 2], "amount": i} for i in range(1, 7)])
    ids = lambda rows: [r["id"] for r in rows]
    assert ids(ex.ex.list(m, order_by="id")) == [1, 2, 3, 4, 5, 6]
    assert ids(ex.ex.list(m, order_by="id", order_dir="DESC", limit=2)) == [6, 5]
    assert ids(ex.ex.list(m, order_by="id", order_dir="descending", offset=4)) == [5, 6]
    assert ex.ex.list(m, limit=0) == [] and ex.ex.list(m, offset=10) == []
    assert ids(ex.ex.list(m, order_by="id", limit=True)) == [1]
    cases = [
        ([FC.gte("amount", 3), FC.lt("amount", 5)], [3, 4]),
        ([FC.in_list("id", [2, 4, 9])], [2, 4]),
        ([FC.eq("grp", "a"), FC.gt("amount", 2)], [4, 6]),
        ([FC.like("name", "n1%")], [1]),
        ([FC.ne("grp", "a")], [1, 3, 5]),
    ]
    for filters, expected in cases:
        assert ids(ex.ex.list(m, filters=filters, order_by="id")) == expected, filters
        assert ex.ex.count(m, filters) == len(expected)


HOSTILE = ["id; DROP TABLE users", "na'me", 'na"me', "na me", "a" * 64, "grp--"]


@pytest.mark.parametrize("column", HOSTILE)
def test_hostile_columns_are_refused_by_fingerprint(ex, column):
    m = ex.model()
    ex.ex.create(m, {"id": 1, "grp": "a", "amount": 1})
    calls = [
        lambda: ex.ex.list(m, order_by=column),
        lambda: ex.ex.list(m, filters=[FC.eq(column, 1)]),
        lambda: ex.ex.count(m, [FC.eq(column, 1)]),
        lambda: ex.ex.count_by(m, column),
        lambda: ex.ex.sum_by(m, "amount", column),
        lambda: ex.ex.aggregate(m, [rv.AggregateSpec(rv.AggregateOp.count(), "*")], [column]),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert column not in str(raised.value)
    assert ex.ex.count(m) == 1


def test_tenants_stay_apart(ex):
    m = ex.model(tenant=True)
    evil = "t2' OR '1'='1"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        ex.ex.create_with_tenant(m, {"id": 1, "name": "one", "tenant_id": "t2"}, "t:1")
    ex.ex.create_scoped(m, {"id": 2, "name": "two"}, True, rv.WriteScope(tenant_id=evil))
    assert ex.ex.read_with_tenant(m, 1, "t:1")["tenant_id"] == "t:1"  # the caller's column value is replaced
    assert ex.ex.read_with_tenant(m, 1, evil) is None
    assert [r["id"] for r in ex.ex.list_with_tenant(m, evil)] == [2]
    assert ex.ex.count_with_tenant(m, "t:1") == 1
    assert ex.ex.delete_with_tenant(m, 2, "t:1") is False
    with pytest.raises(RuntimeError, match="record not found after update in model " + m):
        ex.ex.update_scoped(m, 2, {"name": "x"}, rv.WriteScope(tenant_id="t:1"))
    assert ex.ex.read_with_tenant(m, 2, evil)["name"] == "two"
    for call in [lambda: ex.ex.list(m), lambda: ex.ex.read(m, 1), lambda: ex.ex.count(m),
                 lambda: ex.ex.create_scoped(m, {"id": 3}, True, rv.WriteScope(tenant_id="  "))]:
        try:
            call()
        except RuntimeError:
            pytest.fail("TenantRequiredError must not be a RuntimeError")
        except rv.TenantRequiredError as e:
            assert e.model == m
    # The tenant-less bulk forms refuse a multi-tenant model outright.
    with pytest.raises(RuntimeError, match="^bulk_update failed: tenant required: `bulk_update` applies no tenant"):
        ex.ex.bulk_update(m, None, {"name": "x"})
    result = ex.ex.bulk_update_with_tenant(m, "t:1", [FC.in_list("id", [1, 2])], {"name": "z"})
    assert list(result) == ["operation", "model", "attempted", "succeeded", "failed", "first_error"]
    assert (result["operation"], result["succeeded"], result["failed"], result["first_error"]) == ("bulk_update", 1, 0, None)
    assert ex.ex.read_with_tenant(m, 2, evil)["name"] == "two"
    deleted = ex.ex.bulk_delete_with_tenant(m, "t:1", [FC.gte("id", 0)])
    assert deleted["succeeded"] == 1
    assert ex.ex.count_with_tenant(m, evil) == 1


def test_repeated_filter_column_never_drops_a_condition(ex):
    m = ex.model()
    ex.ex.bulk_create(m, [{"id": i, "amount": i} for i in range(1, 6)])
    assert ex.ex.count(m, [FC.gte("amount", 2), FC.lte("amount", 3)]) == 2
    with pytest.raises(RuntimeError) as raised:
        ex.ex.count(m, [FC.eq("amount", 1), FC.eq("amount", 2)])
    assert "amount" not in str(raised.value)
    with pytest.raises(RuntimeError):
        ex.ex.bulk_delete(m, [FC.eq("id", 1), FC.eq("id", 2)])
    with pytest.raises(RuntimeError, match="twice with operator"):
        ex.ex.bulk_update(m, [FC.gt("id", 1), FC.gt("id", 4)], {"amount": 0})
    with pytest.raises(RuntimeError, match="twice with operator"):
        ex.ex.count_by(m, "amount", [FC.eq("id", 1), FC.eq("id", 2)])
    assert ex.ex.count(m) == 5


@pytest.mark.parametrize(
    "legacy, call",
    [
        ("create_with_tenant", lambda ex, m: ex.create_with_tenant(m, {"id": 1}, "t")),
        ("update_with_tenant", lambda ex, m: ex.update_with_tenant(m, 1, {"name": "x"}, "t")),
        ("upsert_with_tenant", lambda ex, m: ex.upsert_with_tenant(m, {"id": 1}, "t")),
        ("bulk_create_with_tenant", lambda ex, m: ex.bulk_create_with_tenant(m, [{"id": 1}], "t")),
        ("bulk_upsert_with_tenant", lambda ex, m: ex.bulk_upsert_with_tenant(m, [{"id": 1}], "t")),
    ],
)
def test_deprecated_tenant_forms_warn_and_write_nothing_as_errors(ex, legacy, call):
    m = ex.model(tenant=True)
    new = legacy.replace("_with_tenant", "_scoped")
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as raised:
            call(ex.ex, m)
    assert str(raised.value) == DEPRECATION.format(old=legacy, new=new)
    assert ex.ex.count_with_tenant(m, "t") == 0
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        ex.ex.read_with_tenant(m, 1, "t")
        ex.ex.delete_with_tenant(m, 1, "t")
        ex.ex.bulk_delete_with_tenant(m, "t", [FC.eq("id", 1)])
    assert seen == []


def test_masking_follows_the_callers_clearance(ex):
    m = ex.model()
    ex.ex.create(m, {"id": 1, "secret": "4111-1111"})
    assert ex.ex.read(m, 1)["secret"] != "4111-1111"
    assert ex.ex.list(m)[0]["secret"] != "4111-1111"
    with rv.with_caller_clearance(DC.highly_confidential()):
        assert ex.ex.read(m, 1)["secret"] == "4111-1111"
        assert ex.ex.list(m)[0]["secret"] == "4111-1111"
        assert ex.ex.update(m, 1, {"name": "n"})["secret"] == "4111-1111"
    assert ex.ex.upsert(m, {"id": 1, "name": "m"})["secret"] != "4111-1111"
    with pytest.raises(rv.RequiredFieldUnavailableError) as raised:
        ex.ex.read_required_fields(m, 1, ["name", "secret"])
    assert raised.value.required_index == 1 and "secret" not in str(raised.value)
    with rv.with_caller_clearance(DC.highly_confidential()):
        assert ex.ex.read_required_fields(m, 1, ["secret"])["secret"] == "4111-1111"
    with pytest.raises(rv.RequiredFieldUnavailableError) as raised:
        ex.ex.read_required_fields(m, 1, ["grp"])
    assert raised.value.reason == rv.RequiredFieldUnavailableReason.NullValue


def test_filters_on_a_classified_column_need_clearance(ex):
    # Counting with a list of candidates probes many values at once: it is a range, not an
    # equality, and would recover the column by bisection.
    m = ex.model()
    ex.ex.create(m, {"id": 1, "secret": "s-41"})
    probes = [[FC.in_list("secret", [f"s-{i}" for i in range(40, 45)])], [FC.gt("secret", "s-40")]]
    for filters in probes:
        with pytest.raises(RuntimeError, match="referenced in WHERE range/ordering filter"):
            ex.ex.count(m, filters)
        with pytest.raises(RuntimeError, match="referenced in WHERE range/ordering filter"):
            ex.ex.list(m, filters=filters)
        with rv.with_caller_clearance(DC.pii()):
            assert ex.ex.count(m, filters) == 1
    assert ex.ex.count(m, [FC.eq("secret", "s-41")]) == 1  # equality answers one guess at a time


def test_row_classification_needs_a_scope(ex):
    m = ex.model(row_classified=True)
    with pytest.raises(rv.RowClassificationRequiredError) as raised:
        ex.ex.create(m, {"id": 1, "name": "a"})
    assert raised.value.model == m
    with rv.with_caller_clearance(DC.highly_confidential()):
        row = ex.ex.create_scoped(m, {"id": 1, "name": "a", "classification_level": 0}, True,
                                  rv.WriteScope(classification=DC.internal()))
        assert row["classification_level"] == 1


def test_bulk_writes_and_grouped_queries(ex):
    m = ex.model()
    rows = ex.ex.bulk_create(m, [{"id": i, "grp": "ab"[i % 2], "amount": i} for i in range(1, 5)])
    assert sorted(r["id"] for r in rows) == [1, 2, 3, 4]
    up = ex.ex.bulk_upsert(m, [{"id": 4, "grp": "b", "amount": 40}, {"id": 5, "grp": "a", "amount": 5}])
    assert (up["operation"], up["model"], up["failed"], up["first_error"]) == ("bulk_upsert", m, 0, None)
    counts = {r["grp"]: r["count"] for r in ex.ex.count_by(m, "grp")}
    assert counts == {"a": 2, "b": 3}
    sums = {r["grp"]: r["sum"] for r in ex.ex.sum_by(m, "amount", "grp", [FC.gt("id", 1)])}
    assert {k: int(v) for k, v in sums.items()} == {"a": 7, "b": 43}
    specs = [rv.AggregateSpec(rv.AggregateOp.count(), "*"), rv.AggregateSpec(rv.AggregateOp.max(), "amount", "top")]
    (total,) = ex.ex.aggregate(m, specs, [])
    assert (total["count_star"], total["top"]) == (5, 40)
    for call, name in ((lambda: ex.ex.aggregate(m, [], ["grp"]), "aggregate"),
                       (lambda: ex.ex.aggregate_with_tenant("NotRegistered", [], [], "t1"), "aggregate_with_tenant")):
        with pytest.raises(ValueError) as refused:
            call()
        assert str(refused.value) == name + " requires at least one AggregateSpec"
    assert ex.ex.bulk_update(m, [FC.eq("grp", "a")], {"name": "A"})["succeeded"] == 2
    with pytest.raises(TypeError, match="bulk_update requires an updates dict"):
        ex.ex.bulk_update(m, [FC.eq("grp", "a")])
    assert ex.ex.bulk_delete(m, [FC.eq("grp", "b")])["succeeded"] == 3
    with pytest.raises(RuntimeError, match="requires at least one"):
        ex.ex.bulk_delete(m, [])
    assert ex.ex.count(m) == 2
    with pytest.raises(RuntimeError, match="bulk insert requires at least one item"):
        ex.ex.bulk_create(m, [])


def test_unique_violation_classes(ex):
    m = ex.model()
    ex.ex.create(m, {"id": 1})
    with pytest.raises(rv.ConstraintViolationError) as raised:
        ex.ex.create(m, {"id": 1})
    assert str(raised.value).startswith("create failed: ")
    if ex.db.dialect == "postgres":
        assert type(raised.value) is rv.UniqueViolationError
    if ex.db.dialect == "mysql":
        assert raised.value.constraint_kind == "other"


def test_raw_statements_and_repr(ex):
    assert ex.ex.execute_raw("SELECT 1 AS x") == [{"x": 1}]
    assert ex.ex.execute_raw("SELECT 2 AS y", None) == ex.ex.execute_raw("SELECT 2 AS y", []) == [{"y": 2}]
    text = repr(ex.ex)
    assert text.startswith("ZevadevaRiduver(url=\"") and text.endswith("\")")
    if "@" in ex.db.url:
        userinfo = ex.db.url.split("://", 1)[1].split("@", 1)[0]
        assert userinfo + "@" not in text


def test_threads_share_one_object(ex):
    m = ex.model()
    errors = []

    def work(base):
        try:
            for i in range(10):
                ex.ex.create(m, {"id": base + i})
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(100 * t + 1,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and ex.ex.count(m) == 40


def test_construction_and_registration(tmp_path):
    with pytest.raises(TypeError):
        rv.ZevadevaRiduver("sqlite::memory:", auto_migrate=1)
    with pytest.raises(RuntimeError, match="^ZevadevaRiduver connection failed: "):
        rv.ZevadevaRiduver("nosuch://x")
    with pytest.raises(TypeError):
        rv.ZevadevaRiduver.from_config("sqlite::memory:")
    ex = rv.ZevadevaRiduver(f"sqlite:{tmp_path / 'a.db'}", auto_migrate=False)
    m = rv.ModelDefinition("U", "u")
    m.field("id", rv.FieldType.integer(), primary_key=True)
    ex.register_model(m)
    with pytest.raises(RuntimeError):
        ex.create("U", {"id": 1})  # no table without auto-migrate
    assert ex.close() is None and ex.close() is None
    with pytest.raises(RuntimeError, match="^upsert failed: "):
        ex.upsert("U", {"id": 1})


# Each form returns rows carrying "secret" (PII): masked at Public, clear when cleared.
FORMS = [
    ("create", lambda e, p, t, k: e.create(p, {"id": k, "secret": "s3cret"})),
    ("create_with_tenant", lambda e, p, t, k: e.create_with_tenant(t, {"id": k, "secret": "s3cret"}, "t1")),
    ("create_scoped", lambda e, p, t, k: e.create_scoped(t, {"id": k, "secret": "s3cret"}, False, rv.WriteScope("t1"))),
    ("upsert", lambda e, p, t, k: e.upsert(p, {"id": k, "secret": "s3cret"})),
    ("upsert_with_tenant", lambda e, p, t, k: e.upsert_with_tenant(t, {"id": k, "secret": "s3cret"}, "t1")),
    ("upsert_scoped", lambda e, p, t, k: e.upsert_scoped(t, {"id": k, "secret": "s3cret"}, rv.WriteScope("t1"))),
    ("bulk_create", lambda e, p, t, k: e.bulk_create(p, [{"id": k, "secret": "s3cret"}])[0]),
    ("bulk_create_with_tenant", lambda e, p, t, k: e.bulk_create_with_tenant(t, [{"id": k, "secret": "s3cret"}], "t1")[0]),
    ("bulk_create_scoped", lambda e, p, t, k: e.bulk_create_scoped(t, [{"id": k, "secret": "s3cret"}], rv.WriteScope("t1"))[0]),
    ("update", lambda e, p, t, k: e.update(p, 1, {"name": str(k)})),
    ("update_with_tenant", lambda e, p, t, k: e.update_with_tenant(t, 1, {"name": str(k)}, "t1")),
    ("update_scoped", lambda e, p, t, k: e.update_scoped(t, 1, {"name": str(k)}, rv.WriteScope("t1"))),
    ("read", lambda e, p, t, k: e.read(p, 1)),
    ("read_with_tenant", lambda e, p, t, k: e.read_with_tenant(t, 1, "t1")),
    ("read_required_fields", lambda e, p, t, k: e.read_required_fields(t, 1, [], tenant_id="t1")),
    ("list", lambda e, p, t, k: e.list(p, filters=[FC.eq("id", 1)])[0]),
    ("list_with_tenant", lambda e, p, t, k: e.list_with_tenant(t, "t1", filters=[FC.eq("id", 1)])[0]),
]


def test_every_form_masks_for_the_callers_clearance(ex):
    plain, tenant = ex.model(), ex.model(tenant=True)
    ex.ex.create(plain, {"id": 1, "secret": "s3cret"})
    ex.ex.create_scoped(tenant, {"id": 1, "secret": "s3cret"}, True, rv.WriteScope("t1"))
    key = 100
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for form, call in FORMS:
            key += 1
            assert call(ex.ex, plain, tenant, key)["secret"] != "s3cret", form
            key += 1
            with rv.with_caller_clearance(DC.highly_confidential()):
                assert call(ex.ex, plain, tenant, key)["secret"] == "s3cret", form


def test_text_signatures():
    import inspect

    cases = [
        (rv.ZevadevaRiduver, "(database_url, auto_migrate=True)"),
        (rv.ZevadevaRiduver.bulk_upsert_scoped, "(model_name, records, conflict_columns=None, *, scope)"),
        (rv.ZevadevaRiduver.read_required_fields_async,
         "(model_name, id, required_fields, *, tenant_id=None, include_deleted=False)"),
        (rv.ZevadevaRiduver.bulk_update_with_tenant, "(model_name, tenant_id, filter=None, updates=None)"),
        (rv.ZevadevaRiduver.aggregate_with_tenant, "(model_name, specs, group_by, tenant_id, filters=None)"),
        (rv.ZevadevaRiduverSync.list,
         "(model_name, filters=None, order_by=None, order_dir=None, limit=None, offset=None, include_deleted=False)"),
        (rv.FilterCondition, "(column, operator, value=None)"),
        (rv.WriteScope, "(tenant_id=None, classification=None)"),
    ]
    for target, text in cases:
        assert str(inspect.signature(target)) == text, target


def test_from_config_keeps_the_configurations_auto_migrate(tmp_path):
    m = rv.ModelDefinition("U", "u")
    m.field("id", rv.FieldType.integer(), primary_key=True)
    for cls in (rv.ZevadevaRiduver, rv.ZevadevaRiduverSync):
        url = f"sqlite:{tmp_path / (cls.__name__ + '.db')}"
        plain = cls.from_config(rv.VuzuvozuConfig(url))  # auto_migrate defaults to False here
        plain.register_model(m)
        with pytest.raises(RuntimeError, match="^create failed: "):
            plain.create("U", {"id": 1})
        plain.close()
        migrated = cls.from_config(rv.VuzuvozuConfig(url, auto_migrate=True))
        migrated.register_model(m)
        assert migrated.create("U", {"id": 1}) == {"id": 1}
        migrated.close()


@pytest.mark.parametrize(
    "value, shown",
    [(1e19, "1e+19"), (-1e19, "-1e+19"), (9223372036854775808.0, "9.223372036854776e+18"),
     (float("inf"), "inf"), (float("-inf"), "-inf"), (float("nan"), None)],
)
def test_floats_without_an_integer_are_refused_for_integer_fields(ex, value, shown):
    # Bound as they are, these would be stored clamped to the 64-bit limits, or as 0.
    m = ex.model()
    ex.ex.create(m, {"id": 1, "amount": 7})
    reason = "NaN is not a number" if shown is None else f"{shown} is outside the 64-bit integer range"
    text = f"query build error: invalid value for integer field 'amount': {reason}"
    calls = [
        ("create", lambda: ex.ex.create(m, {"id": 2, "amount": value})),
        ("bulk_create", lambda: ex.ex.bulk_create(m, [{"id": 3, "amount": 1}, {"id": 4, "amount": value}])),
        ("upsert", lambda: ex.ex.upsert(m, {"id": 1, "amount": value})),
        ("bulk_upsert", lambda: ex.ex.bulk_upsert(m, [{"id": 5, "amount": value}])),
        ("update", lambda: ex.ex.update(m, 1, {"amount": value})),
        ("bulk_update", lambda: ex.ex.bulk_update(m, [FC.eq("id", 1)], {"amount": value})),
    ]
    for method, call in calls:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == f"{method} failed: {text}"
    # Nothing was written by any of them.
    assert [clear(row) for row in ex.ex.list(m)] == [{"id": 1, "name": None, "grp": None, "amount": 7}]


def test_floats_with_an_integer_are_truncated_for_integer_fields(ex):
    m = ex.model()
    ex.ex.create(m, {"id": 1, "amount": 2.9})
    ex.ex.create(m, {"id": 2, "amount": -2.9})
    ex.ex.create(m, {"id": 3, "amount": -9223372036854775808.0})
    ex.ex.create(m, {"id": 4, "amount": 9.2e18})
    assert [row["amount"] for row in ex.ex.list(m, order_by="id")] == [
        2, -2, -9223372036854775808, 9200000000000000000]


def test_mysql_tables_the_framework_creates_hold_any_text_on_a_latin1_database():
    # A database whose default character set is latin1, although the connection is utf8mb4:
    # a table taking the database's default refuses text outside Latin-1, and filters with
    # such text fail on mixed collations.
    url = os.environ.get("RUDIVIR_TEST_MYSQL_URL")
    if not url:
        if os.environ.get("CI") == "true":
            pytest.fail("RUDIVIR_TEST_MYSQL_URL is not set")
        pytest.skip("RUDIVIR_TEST_MYSQL_URL is not set")
    name = "vz_" + uuid.uuid4().hex[:12]
    admin = rv.Vuzuvozu(url + "?ssl-mode=DISABLED")
    admin.execute_raw(f"CREATE DATABASE {name} CHARACTER SET latin1")
    try:
        ex = rv.ZevadevaRiduver(url.rsplit("/", 1)[0] + "/" + name + "?ssl-mode=DISABLED")
        m = rv.ModelDefinition("Note", "notes")
        m.field("id", rv.FieldType.integer(), primary_key=True)
        m.field("body", rv.FieldType.text(), classification=PUBLIC)
        ex.register_model(m)
        text = "Grüße, 日本, ✓ 🙂"
        assert ex.create("Note", {"id": 1, "body": text})["body"] == text
        assert [row["id"] for row in ex.list("Note", filters=[FC.eq("body", text)])] == [1]
        collation = ex.execute_raw("SELECT TABLE_COLLATION AS c FROM information_schema.TABLES "
                                   f"WHERE TABLE_SCHEMA = '{name}' AND TABLE_NAME = 'notes'")
        assert collation[0]["c"].startswith("utf8mb4")
        ex.close()
    finally:
        admin.execute_raw(f"DROP DATABASE {name}")
        admin.close()

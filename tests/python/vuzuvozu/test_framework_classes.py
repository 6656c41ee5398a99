"""Registration of the area, the exception types, field types and definitions, model
definitions, the configuration and the framework object's own members."""

import inspect
import subprocess
import sys
import warnings

import pytest

import rudivir
import rudivir.vuzuvozu as vz
from rudivir import _rudivir as rv

# The area's order as built so far; later classes join at their positions.
AREA_ORDER = [
    "PoolSize", "PoolMetrics", "Vuzuvozu", "ClassificationMigrationWindow", "RequiredFieldUnavailableReason",
    "RequiredFieldUnavailableError",
    "VuzuvozuConfig", "ModelDefinition", "FieldType", "FieldDef", "FilterCondition", "VuzuvozuTransaction",
    "TenantContext", "WriteScope", "QueryInterceptor", "VuzuvozuInspector", "AggregateOp", "AggregateSpec", "ZevadevaRiduver",
    "ZevadevaRiduverSync", "VuzuvozuTransactionSync", "Migration", "MigrationManager", "LoggingConfig",
    "SchemaCache", "StrictMode", "ValidationLayer", "ErrorEnhancer", "DebugAgent", "FieldValidationError",
    "EmailValidator", "UrlValidator", "UuidValidator", "PhoneValidator", "LengthValidator", "RangeValidator",
    "PatternValidator", "DataClassification", "RetentionPolicy", "MaskingStrategy", "ComplianceTag",
    "RetentionAction", "DataClassificationPolicy", "DataRetentionEnforcer", "QueryStats", "QueryEngine",
    "LazyVuzuvozu", "VuzuvozuEngine", "VuzuvozuEngineBuilder", "DataFabricEngine", "CrossFieldRule", "CacheStats",
    "ModelRetentionPolicy", "PoolMonitorHandle", "LeakDetector", "LeakRecord", "CheckoutGuard",
    "_CallerClearanceGuard",
    "apply_read_classification", "mask_value", "apply_classification_to_record", "format_record_id_for_event",
    "current_caller_clearance", "current_caller_clearance_opt", "ClearanceVerdict", "current_clearance_verdict",
    "set_caller_clearance", "reset_caller_clearance", "with_caller_clearance",
    "TenantRequiredError", "RowClassificationRequiredError", "TenantMismatchError", "RowLockUnsupportedError",
    "RowClassifiedAggregateRefusedError", "VuzuvozuDatabaseError", "ConstraintViolationError",
    "UniqueViolationError", "ForeignKeyViolationError", "NotNullViolationError", "CheckViolationError",
    "RowStream",
]


def test_area_order_in_all_and_package():
    names = list(rv.__all__)
    start = names.index("PoolSize")
    assert names[start:start + len(AREA_ORDER)] == AREA_ORDER
    assert vz.__all__ == AREA_ORDER
    assert vz.Vuzuvozu is rv.Vuzuvozu is rudivir.Vuzuvozu
    assert not hasattr(rv, "_ClearanceValue")


def test_exception_hierarchy_and_module():
    runtime = [rv.RequiredFieldUnavailableError, rv.TenantMismatchError, rv.RowLockUnsupportedError,
               rv.RowClassifiedAggregateRefusedError, rv.VuzuvozuDatabaseError, rv.ConstraintViolationError,
               rv.UniqueViolationError, rv.ForeignKeyViolationError, rv.NotNullViolationError,
               rv.CheckViolationError]
    assert all(issubclass(e, RuntimeError) for e in runtime)
    assert not issubclass(rv.TenantRequiredError, RuntimeError)
    assert not issubclass(rv.RowClassificationRequiredError, RuntimeError)
    assert rv.UniqueViolationError.__mro__[1:5] == (rv.ConstraintViolationError, rv.VuzuvozuDatabaseError,
                                                    RuntimeError, Exception)
    for e in runtime + [rv.TenantRequiredError, rv.RowClassificationRequiredError]:
        assert e.__module__ == "_rudivir" and e.__qualname__ == e.__name__
    assert rv.RequiredFieldUnavailableError.__doc__.startswith(
        "An explicitly required read field is unknown, absent, null or not disclosable.")


def test_verdict_works_first_thing_in_a_fresh_process():
    code = "from rudivir import _rudivir as rv; print(rv.current_clearance_verdict())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={"PYTHONPATH": ":".join(sys.path)})
    assert out.stdout.strip() == "ClearanceVerdict.absent()"


@pytest.mark.parametrize(
    "target, signature",
    [
        (rv.Vuzuvozu, "(database_url, config=None, auto_migrate=False, test_mode=False)"),
        (rv.ModelDefinition, "(name, table)"),
        (rv.TenantContext, "(tenant_id, column_name='tenant_id', bypass=False)"),
        (rv.Vuzuvozu.execute_raw, "(sql, params=None)"),
        (rv.Vuzuvozu.stream, "(sql, params=None, batch_size=1000)"),
        (rv.Vuzuvozu.stream_keyset, "(sql, *, key_column, params=None, batch_size=1000)"),
        (rv.mask_value, "(value, classification, strategy=None)"),
        (rv.format_record_id_for_event, "(model, record_id=None)"),
        (rv.current_caller_clearance, "()"),
        (rv.with_caller_clearance, "(clearance)"),
        (rv.PoolSize.fixed, "(n)"),
    ],
)
def test_text_signatures(target, signature):
    assert str(inspect.signature(target)) == signature


@pytest.mark.parametrize(
    "make, text",
    [(rv.FieldType.integer, "FieldType.integer"), (rv.FieldType.real, "FieldType.float"),
     (rv.FieldType.float, "FieldType.float"), (rv.FieldType.uuid, "FieldType.uuid"),
     (rv.FieldType.json, "FieldType.json"), (rv.FieldType.timestamp, "FieldType.timestamp")],
)
def test_field_types(make, text):
    assert repr(make()) == str(make()) == text
    t = make()
    assert t == t and make() != make()


def user_model():
    m = rv.ModelDefinition("User", "users")
    m.field("id", rv.FieldType.integer(), primary_key=True)
    m.field("org", rv.FieldType.integer(), references=("orgs", "id"))
    m.field("name", rv.FieldType.text(), required=True)
    return m


def test_model_definition_members():
    m = user_model()
    assert repr(m) == 'ModelDefinition(name="User", table="users", fields=3)'
    first = m.fields
    m.auto_timestamps()
    m.auto_timestamps()
    assert len(first) == 3 and [f.name for f in m.fields] == ["id", "org", "name", "created_at", "updated_at"]
    created = m.fields[3]
    assert repr(created) == 'FieldDef(name="created_at", type="Timestamp", pk=false)'
    assert (created.is_auto_managed, created.is_nullable, created.is_required, created.is_primary_key) == (
        True, False, False, False)
    assert m.fields[1].references == {"table": "orgs", "column": "id"} and m.fields[0].references is None
    assert repr(m.fields[0]) == 'FieldDef(name="id", type="Integer", pk=true)'
    assert m.fields[0].field_type is not m.fields[0].field_type
    assert (m.primary_key, m.tenant_column, m.row_classification_column) == ("id", "tenant_id", "classification_level")
    assert (m.is_multi_tenant, m.is_row_classified, m.has_auto_timestamps, m.has_soft_delete) == (
        False, False, True, False)
    assert m.validate() is None


def test_model_definition_refusals():
    with pytest.raises(RuntimeError, match="^model validation failed: model definition error: model has no fields$"):
        rv.ModelDefinition("User", "users").validate()
    with pytest.raises(ValueError, match="^model definition error: model name must not be empty$"):
        rv.ModelDefinition("", "users")
    for table in ("a" * 64, "1users", "user-s"):
        with pytest.raises(ValueError, match=r"^invalid SQL identifier: table name must be a valid SQL identifier \(len="):
            rv.ModelDefinition("User", table)
    rv.ModelDefinition("User", "a" * 63)
    spaced = rv.ModelDefinition("Us er", "users")
    spaced.field("id", rv.FieldType.integer(), primary_key=True)
    with pytest.raises(RuntimeError, match="^model validation failed: "):
        spaced.validate()
    m = user_model()
    with pytest.raises(ValueError):
        m.field("bad-name", rv.FieldType.text())
    with pytest.raises(ValueError, match=r"tenant column must be a valid SQL identifier.*len=7\+h="):
        m.multi_tenant_on("t;DROP ")
    assert len(m.fields) == 3 and not m.is_multi_tenant
    m.multi_tenant()
    with pytest.raises(RuntimeError, match="^model validation failed: "):
        m.validate()


def test_config_values_and_deprecations():
    c = rv.VuzuvozuConfig("postgres://user:secret@db.example/app")
    assert (c.max_lifetime_secs, c.idle_timeout_secs, repr(c.pool_size)) == (1800, None, "PoolSize.Auto")
    assert repr(c) == "VuzuvozuConfig(url=[REDACTED], pool_size=PoolSize.Auto, min=1)"
    assert "secret" not in c.database_url_redacted() and c.database_url == "postgres://user:secret@db.example/app"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        d = rv.VuzuvozuConfig("sqlite::memory:", connect_timeout_secs=60, pool_timeout=5, pool_recycle=600,
                              max_overflow=10)
    assert (d.connect_timeout_secs, d.max_lifetime_secs) == (5, 600)
    assert [w.category for w in caught] == [DeprecationWarning] * 3
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            rv.VuzuvozuConfig("sqlite::memory:", max_overflow=10)
    t = rv.VuzuvozuConfig.test()
    assert (t.enable_pool_monitor, t.enable_lightweight_pool, t.enable_query_cache,
            t.leak_detection_threshold_secs, repr(t.pool_size)) == (False, False, False, 0, "PoolSize.fixed(1)")


@pytest.mark.parametrize(
    "pool_size, text",
    [(None, "PoolSize.Auto"), ("auto", "PoolSize.Auto"), (20, "PoolSize.fixed(20)"), (True, "PoolSize.fixed(1)"),
     (rv.PoolSize.per_worker(3), "PoolSize.per_worker(3)")],
)
def test_config_pool_size_forms(pool_size, text):
    assert repr(rv.VuzuvozuConfig("sqlite::memory:", pool_size=pool_size).pool_size) == text


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"pool_size": "AUTO"}, 'invalid pool_size string: "AUTO" (expected "auto")'),
        ({"pool_size": -1}, 'pool_size must be a PoolSize, int, or "auto"'),
        ({"pool_size": 1.5}, 'pool_size must be a PoolSize, int, or "auto"'),
        ({"pg_type_mode": "Native"}, 'invalid pg_type_mode: "Native" (expected "any_compat" or "native")'),
        ({"credential_provider": lambda: "x", "credential_refresh_interval_secs": -1},
         "credential_refresh_interval_secs must be a finite, non-negative duration value representable as a "
         "Duration (got -1)"),
    ],
)
def test_config_refusals(kwargs, message):
    with pytest.raises(ValueError) as error:
        rv.VuzuvozuConfig("sqlite::memory:", **kwargs)
    assert str(error.value) == message


def test_config_refresh_interval_ignored_without_provider():
    rv.VuzuvozuConfig("sqlite::memory:", credential_refresh_interval_secs=-1)


def test_framework_object_members(tmp_path):
    memory = rv.Vuzuvozu("sqlite::memory:", auto_migrate=True)
    assert repr(memory.config.pool_size) == "PoolSize.fixed(1)"
    assert repr(rv.Vuzuvozu("sqlite::memory:").config.pool_size) == "PoolSize.Auto"
    # A given config wins over the first argument and the keywords.
    given = rv.Vuzuvozu("postgres://nobody@127.0.0.1:1/x", config=rv.VuzuvozuConfig("sqlite::memory:"),
                        auto_migrate=True)
    assert given.config.auto_migrate is False and given.execute_raw("SELECT 1 AS one") == [{"one": 1}]
    url = f"sqlite:{tmp_path / 'members.db'}"
    v = rv.Vuzuvozu(url, config=rv.VuzuvozuConfig(url, enable_pool_monitor=False))
    assert v.pool_metrics() is None
    assert repr(v) == 'Vuzuvozu(url="[REDACTED]", models=0)' and str(tmp_path) not in repr(v)
    assert v.registered_models == v._registered_models == []
    assert v.create_tables() is None and v.health_check() is True
    assert list(v.pool_status()) == ["pool_size", "idle"]
    assert v.resolve_pool_size(rv.PoolSize.fixed(0)) == 0 and v.resolve_pool_size(rv.PoolSize.per_worker(0)) == 1
    with pytest.raises(TypeError):
        v.resolve_pool_size(5)
    assert v.is_connected() is True
    assert v.close() is None and v.close() is None
    assert v.is_connected() is False


def test_pool_size_zero_is_refused_at_connect():
    with pytest.raises(RuntimeError, match="^Vuzuvozu connection failed: "):
        rv.Vuzuvozu("sqlite::memory:", config=rv.VuzuvozuConfig("sqlite::memory:", pool_size=rv.PoolSize.fixed(0)))


def test_register_model_copies_and_migrates(tmp_path):
    v = rv.Vuzuvozu(f"sqlite:{tmp_path / 'm.db'}", auto_migrate=True)
    m = user_model()
    v.register_model(m)
    v.register_model(m)  # the same name twice is kept twice
    m.field("extra", rv.FieldType.text())
    assert v.registered_models == ["User", "User"]
    assert [f.name for f in v.models[0].fields] == ["id", "org", "name"]
    assert v.execute_raw("SELECT COUNT(*) AS n FROM users") == [{"n": 0}]
    with pytest.raises(RuntimeError, match="^model registration failed: "):
        v.register_model(rv.ModelDefinition("Empty", "empties"))
    assert v.registered_models == ["User", "User"]
    with pytest.raises(TypeError):
        v.register_model("User")
    v.close()


def test_credential_provider_supplies_the_dsn(tmp_path):
    url = f"sqlite:{tmp_path / 'cred.db'}"
    calls = []

    def provider():
        calls.append(1)
        return url

    v = rv.Vuzuvozu("ignored", config=rv.VuzuvozuConfig("sqlite::memory:", credential_provider=provider))
    v.execute_raw("CREATE TABLE marker (x INTEGER)")
    assert calls and (tmp_path / "cred.db").exists()
    v.close()
    secret = "postgres://user:hunter2@127.0.0.1/db"
    for bad, text in ((lambda: 42, "credential provider callback returned a non-string value"),
                      (lambda: 1 / 0, "credential provider callback failed"),
                      (lambda: secret + "\0", "credential provider callback returned a DSN containing a null byte")):
        with pytest.raises(RuntimeError) as failed:
            rv.Vuzuvozu("ignored", config=rv.VuzuvozuConfig("sqlite::memory:", credential_provider=bad))
        # The adapter's own text, which holds nothing of the DSN.
        assert str(failed.value) == "Vuzuvozu connection failed: configuration error: " + text


def test_lazy_framework_connects_once_on_first_get():
    unreachable = rv.LazyVuzuvozu("postgres://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=1")
    assert unreachable.is_initialized is False and repr(unreachable) == "LazyVuzuvozu(initialized=False)"
    with pytest.raises(RuntimeError, match="^failed to initialize Vuzuvozu: "):
        unreachable.get()
    assert unreachable.is_initialized is False
    lazy = rv.LazyVuzuvozu("sqlite::memory:")
    import threading

    threads = [threading.Thread(target=lazy.get) for _ in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert lazy.get() is None and lazy.is_initialized and repr(lazy) == "LazyVuzuvozu(initialized=True)"


def test_unified_engine_and_builder():
    direct = rv.VuzuvozuEngine("sqlite::memory:")
    assert repr(direct) == "VuzuvozuEngine(validation=false, classification=false)"
    with pytest.raises(TypeError):
        rv.VuzuvozuEngine("sqlite::memory:", slow_query_threshold_ms=None)
    builder = rv.VuzuvozuEngine.builder("postgres://user:secret@db.example/app")
    assert repr(builder) == ("VuzuvozuEngineBuilder(url='" + rv.VuzuvozuConfig(
        "postgres://user:secret@db.example/app").database_url_redacted() +
        "', validation=false, classification=false, slow_ms=1000)")
    assert "secret" not in repr(builder)
    b = rv.VuzuvozuEngine.builder("sqlite::memory:")
    assert b.enable_validation() is b and b.slow_query_threshold_ms(250) is b
    first = b.build()
    assert (first.has_validation, first.has_classification) == (True, False)
    assert b.enable_classification() is b
    window = rv.ClassificationMigrationWindow.closed()
    assert b.classification_migration_window(window) is b
    second = b.build()
    assert (second.has_validation, second.has_classification, first.has_classification) == (True, True, False)
    with pytest.raises(OverflowError):
        b.slow_query_threshold_ms(-1)
    with pytest.raises(RuntimeError, match="^VuzuvozuEngine connection failed: "):
        rv.VuzuvozuEngine.builder("mysql://u:p@127.0.0.1:1/x?ssl-mode=DISABLED&connect_timeout=1").build()
    with pytest.raises(TypeError):
        rv.VuzuvozuEngineBuilder()


def test_pool_metrics_from_the_running_monitor(tmp_path):
    v = rv.Vuzuvozu(f"sqlite:{tmp_path / 'metrics.db'}")
    metrics = v.pool_metrics()
    assert repr(metrics) == "PoolMetrics(active=0, idle=1, max=5, utilization=0.0%)"
    assert (metrics.active, metrics.idle, metrics.max_connections, metrics.min_connections,
            metrics.utilization_pct) == (0, 1, 5, 1, 0.0)
    v.close()
    assert v.pool_metrics() is None

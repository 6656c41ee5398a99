"""Audit records, the audit filter and AuditLogger from Python."""

import re
import threading

import pytest

from rudivir._rudivir import AuditActor, AuditEvent, AuditFilter, AuditLogger, AuditOutcome, AuditResource

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


def event(event_type="authentication", outcome=None):
    return AuditEvent(event_type, AuditActor("user", "alice"), AuditResource("auth"), "login",
                      outcome or AuditOutcome.success())


def test_actor_and_resource():
    actor = AuditActor("service_account", "svc", role="ops")
    assert (actor.actor_type, actor.actor_id, actor.role) == ("service_account", "svc", "ops")
    assert repr(AuditActor("user", "alice")) == "AuditActor(type='user', id='alice')"
    system = AuditActor.system()
    assert (system.actor_type, system.actor_id, system.role) == ("system", "system", None)
    with pytest.raises(ValueError) as caught:
        AuditActor("User", "x")
    assert str(caught.value) == 'unknown actor type: "User"; expected user/service_account/agent/system'
    resource = AuditResource("users", resource_id="user-456", path="/api/v1/users/456")
    assert (resource.resource_id, resource.path, repr(resource)) == (
        "user-456", "/api/v1/users/456", "AuditResource(type='users')")


def test_outcomes():
    failure = AuditOutcome.failure("")
    assert (failure.failure_reason, failure.value, str(failure)) == ("", "failure: ", "failure: ")
    assert failure == "failure: " and AuditOutcome.success() == "success" and AuditOutcome.success() != "Success"
    unknown = AuditOutcome.unknown()
    assert repr(unknown) == "AuditOutcome('unknown')"
    assert unknown.is_unknown and not (unknown.is_success or unknown.is_failure or unknown.is_partial_success)
    assert not unknown.is_determined and not (unknown != "unknown")
    assert AuditOutcome.success() != AuditOutcome.success()
    with pytest.raises(TypeError):
        AuditOutcome.success() < "x"  # noqa: B015
    with pytest.raises(TypeError):
        hash(unknown)
    with pytest.raises(TypeError):
        AuditOutcome()


def test_event_properties():
    a, b = event("data_access"), event("data_access")
    assert a.event_type == "data_access" and a.event_id != b.event_id
    assert UUID4.match(a.event_id) and STAMP.match(a.timestamp)
    assert a.actor is not a.actor and a.actor.actor_id == "alice"
    assert repr(a) == "AuditEvent(type='data_access', actor='alice', action='login', outcome='success')"
    with pytest.raises(ValueError) as caught:
        event("DataAccess")
    assert str(caught.value) == 'unknown event type: "DataAccess"'
    with pytest.raises(TypeError) as caught:
        AuditEvent("nonsense", "alice", AuditResource("r"), "x", AuditOutcome.success())
    assert caught.value.__notes__ == ["while processing 'actor'"]
    with pytest.raises(TypeError) as caught:
        AuditEvent(3, AuditActor("user", "a"), AuditResource("r"), "x", AuditOutcome.success())
    assert caught.value.__notes__ == ["while processing 'event_type'"]


def test_event_to_dict_and_copies():
    base = event()
    plain = base.to_dict()
    assert list(plain) == ["event_id", "event_type", "actor_id", "actor_type", "resource_type", "action",
                           "outcome", "timestamp"]
    tenant = base.with_tenant_id("t1").with_ip_address("")
    d = tenant.to_dict()
    assert (d["tenant_id"], d["ip_address"], d["event_id"], d["timestamp"]) == (
        "t1", "", plain["event_id"], plain["timestamp"])
    assert "tenant_id" not in base.to_dict() and tenant.tenant_id == "t1"


def test_filter_repr_and_refusals():
    f = AuditFilter()
    assert repr(f) == "AuditFilter(all)" and repr(f.with_tenant_id("t")) == "AuditFilter(all)"
    chained = f.with_actor_id("alice").with_outcome("success").with_limit(10)
    assert repr(chained) == 'AuditFilter(actor_id="alice", outcome=SuccessOnly, limit=10)'
    assert repr(f.with_limit(10).with_offset(20)) == "AuditFilter(limit=10, offset=20)"
    assert repr(f.with_event_type("data_access")) == "AuditFilter(event_type=DataAccess)"
    assert repr(f.with_outcome("undetermined")) == repr(f.with_outcome("unknown"))
    assert repr(f) == "AuditFilter(all)"
    with pytest.raises(ValueError) as caught:
        f.with_outcome("Success")
    assert str(caught.value) == (
        "outcome must be 'success', 'failure', 'partial_success', or 'unknown', got \"Success\"")
    with pytest.raises(ValueError, match='^unknown event type: "DataAccess"$'):
        f.with_event_type("DataAccess")
    with pytest.raises(OverflowError):
        f.with_limit(-1)


@pytest.mark.parametrize(
    "make, event_dict, expected",
    [
        (lambda f: f.with_event_type("data_access"), {"event_type": "dataaccess"}, True),
        (lambda f: f.with_event_type("data_access"), {"event_type": "data_access"}, False),
        (lambda f: f.with_event_type("data_access"), {}, True),
        (lambda f: f.with_outcome("unknown"), {}, True),
        (lambda f: f.with_outcome("unknown"), {"success": False}, False),
        (lambda f: f.with_outcome("failure"), {"success": False}, True),
        (lambda f: f.with_outcome("failure"), {"success": 0}, TypeError),
        (lambda f: f.with_actor_id("a"), {"success": True}, False),
        (lambda f: f.with_actor_id("a"), {"actor_id": 7}, TypeError),
        (lambda f: f, {}, True),
        (lambda f: f, [], TypeError),
    ],
)
def test_filter_matches(make, event_dict, expected):
    f = make(AuditFilter())
    if expected is TypeError:
        with pytest.raises(TypeError):
            f.matches(event_dict)
    else:
        assert f.matches(event_dict) is expected


def test_logger_memory_store():
    logger = AuditLogger()
    assert repr(logger) == 'AuditLogger(store="memory")' and repr(AuditLogger("memory")) == repr(logger)
    assert (logger.event_count(), logger.get_events()) == (0, [])
    logger.log_event("authentication", "user", "alice", "users", "login", True)
    logger.log_event("data_modification", "agent", "bot", "docs", "write", False)
    first, second = logger.get_events()
    assert list(first) == ["event_id", "event_type", "actor_id", "resource_type", "action", "success", "timestamp"]
    assert (first["event_type"], first["actor_id"], first["success"]) == ("authentication", "alice", True)
    assert (second["event_type"], second["success"]) == ("datamodification", False)
    assert logger.count_events(AuditFilter().with_outcome("failure")) == 1
    assert logger.count_events(AuditFilter().with_outcome("success")) == 1
    assert AuditFilter().with_outcome("failure").matches(second)
    with pytest.raises(ValueError, match='^unknown event type: "login"$'):
        logger.log_event("login", "user", "a", "r", "x", True)
    with pytest.raises(ValueError, match='^unknown actor type: "robot"'):
        logger.log_event("authentication", "robot", "a", "r", "x", True)
    with pytest.raises(TypeError) as caught:
        logger.log_event("authentication", "user", "a", "r", "x", 1)
    assert caught.value.__notes__ == ["while processing 'success'"]
    with pytest.raises(TypeError) as caught:
        logger.query_events({})
    assert caught.value.__notes__ == ["while processing 'filter'"]
    assert logger.event_count() == 2
    logger.clear()
    assert logger.event_count() == 0


def test_logger_pages_and_tenants():
    logger = AuditLogger()
    for n in range(5):
        logger.log_event("system_event", "system", f"actor-{n}", "r", "x", True)
    page = logger.query_events(AuditFilter().with_offset(1).with_limit(2))
    assert [e["actor_id"] for e in page] == ["actor-1", "actor-2"]
    for f in (AuditFilter().with_offset(5), AuditFilter().with_limit(0)):
        assert logger.query_events(f) == [] and logger.count_events(f) == 5
    tenant = AuditFilter().with_tenant_id("t")
    assert logger.query_events(tenant) == [] and logger.count_events(tenant) == 0


def test_metadata_sorted_and_redacted():
    logger = AuditLogger()
    logger.log_with_metadata("authentication", "user", "a", "r", "x", True,
                             {"z": 1, "a": {"Password": "p", "nested": [{"api_key": "k"}]}, "Auth_Token": "t"})
    logger.log_with_metadata("authentication", "user", "a", "r", "x", True, {})
    with_meta, without = logger.get_events()
    assert list(with_meta["metadata"]) == ["Auth_Token", "a", "z"]
    assert with_meta["metadata"] == {"Auth_Token": "[REDACTED]", "a": {"Password": "[REDACTED]",
                                     "nested": [{"api_key": "[REDACTED]"}]}, "z": 1}
    assert "metadata" not in without
    with pytest.raises(TypeError, match="^metadata keys must be strings$"):
        logger.log_with_metadata("authentication", "user", "a", "r", "x", True, {1: "x"})
    with pytest.raises(TypeError) as caught:
        logger.log_with_metadata("bogus", "user", "a", "r", "x", True, [])
    assert caught.value.__notes__ == ["while processing 'metadata'"]
    assert logger.event_count() == 2


def test_logger_tracing_store_refuses_to_answer():
    logger = AuditLogger(store="tracing")
    logger.log_event("authentication", "user", "a", "r", "x", True)
    for call in (logger.get_events, lambda: logger.query_events(AuditFilter())):
        with pytest.raises(RuntimeError, match="^audit query failed: Audit store error: TracingAuditStore is write-only"):
            call()
    for call in (logger.event_count, lambda: logger.count_events(AuditFilter())):
        with pytest.raises(RuntimeError, match="^audit count failed: Audit store error: TracingAuditStore is write-only"):
            call()
    assert logger.clear() is None


@pytest.mark.parametrize("store, error", [("Memory", ValueError), ("file", ValueError), (None, TypeError)])
def test_logger_store_names(store, error):
    with pytest.raises(error) as caught:
        AuditLogger(store)
    if store == "file":
        assert str(caught.value) == "store must be 'memory' or 'tracing', got \"file\""


def test_eight_threads_log_without_loss():
    logger = AuditLogger()
    barrier = threading.Barrier(8)

    def log(n):
        barrier.wait()
        for i in range(1000):
            logger.log_event("data_access", "user", f"u{n}", "r", str(i), True)

    threads = [threading.Thread(target=log, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert logger.event_count() == 8000
    assert logger.count_events(AuditFilter().with_actor_id("u3")) == 1000

"""Tenants, security classifications and the enterprise context from Python."""

import threading

import pytest

from rudivir._rudivir import (
    EnterpriseContext,
    EnterpriseTenantContext,
    SecurityClassification,
    TenantInfo,
    TenantRegistry,
    TenantStatus,
    User,
)


def test_tenant_info_values():
    info = TenantInfo("t1", "Acme")
    assert repr(info) == 'TenantInfo("t1", "Acme", status=active)'
    assert str(info.status) == "active" and info.plan is None and info.metadata == {}
    suspended = info.with_status(TenantStatus.suspended())
    assert suspended.status == TenantStatus.suspended() and info.status == TenantStatus.active()
    meta = info.with_metadata("region", "us-east").with_metadata("b", 1).with_metadata("region", "eu-west")
    assert list(meta.metadata.items()) == [("b", 1), ("region", "eu-west")]
    assert info.with_plan("enterprise").plan == "enterprise"
    with pytest.raises(TypeError) as caught:
        info.with_plan(None)
    assert caught.value.__notes__ == ["while processing 'plan'"]
    with pytest.raises(TypeError):
        TenantInfo(None, "x")
    assert repr(TenantInfo('a"b', "n")) == 'TenantInfo("a\\"b", "n", status=active)'


def test_enumerations_compare_by_variant_only():
    assert TenantStatus.active() == TenantStatus.active()
    assert TenantStatus.active() != TenantStatus.suspended()
    assert not (TenantStatus.active() == "active") and TenantStatus.active() != "active"
    assert repr(TenantStatus.pending_deletion()) == "TenantStatus.pending_deletion"
    public, restricted = SecurityClassification.public(), SecurityClassification.restricted()
    assert (public.level, restricted.level, restricted.level_name) == (1, 4, "restricted")
    assert repr(restricted) == "SecurityClassification.restricted" and str(restricted) == "restricted"
    for a, b in ((public, restricted), (TenantStatus.active(), TenantStatus.suspended())):
        with pytest.raises(TypeError):
            a < b  # noqa: B015
        with pytest.raises(TypeError):
            hash(a)
    for cls in (TenantStatus, SecurityClassification):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize(
    "kwargs, bypass, reason, shown",
    [
        ({"bypass": True}, True, "bypass enabled", 'EnterpriseTenantContext("t1", bypass=true)'),
        ({"bypass": True, "bypass_reason": "migration"}, True, "migration", None),
        ({"bypass_reason": "migration"}, False, None, 'EnterpriseTenantContext("t1", bypass=false)'),
        ({"name": "Acme"}, False, None, None),
    ],
)
def test_tenant_context(kwargs, bypass, reason, shown):
    ctx = EnterpriseTenantContext("t1", **kwargs)
    assert ctx.is_bypass() is bypass and ctx.bypass_reason == reason
    assert ctx.name == kwargs.get("name")
    if shown:
        assert repr(ctx) == shown


@pytest.mark.parametrize("bypass", [1, None])
def test_tenant_context_bypass_must_be_bool(bypass):
    with pytest.raises(TypeError) as caught:
        EnterpriseTenantContext("t1", bypass=bypass)
    assert caught.value.__notes__ == ["while processing 'bypass'"]


def test_enterprise_context():
    ctx = EnterpriseContext()
    assert (ctx.tenant, ctx.user, ctx.classification.level) == (None, None, 2)
    assert repr(ctx) == 'EnterpriseContext(tenant="None", classification=internal)'
    tenant = EnterpriseTenantContext("t1", name="Acme", bypass=True).with_metadata("k", [1])
    full = ctx.with_tenant(tenant).with_classification(SecurityClassification.confidential()).with_user(
        User("alice").with_role("admin"))
    assert repr(full) == 'EnterpriseContext(tenant="t1", classification=confidential)'
    assert full.classification.level == 3 and ctx.classification.level == 2
    copied = full.tenant
    assert (copied.tenant_id, copied.name, copied.is_bypass(), copied.bypass_reason) == (
        "t1", "Acme", True, "bypass enabled")
    assert repr(full.user) == 'User("alice", roles=1)'
    with pytest.raises(TypeError) as caught:
        ctx.with_user("alice")
    assert caught.value.__notes__ == ["while processing 'user'"]


def test_registry_lifecycle():
    registry = TenantRegistry()
    assert repr(registry) == "TenantRegistry()"
    assert (registry.count(), registry.list_all(), registry.get("t1"), registry.is_active("t1")) == (0, [], None, False)
    registry.register(tenant_info=TenantInfo("t1", "First"))
    with pytest.raises(RuntimeError) as caught:
        registry.register(TenantInfo("t1", "Second"))
    assert str(caught.value) == "tenant registration failed: RBAC policy error: tenant 't1' already exists"
    assert registry.get("t1").name == "First" and registry.get("t1") is not registry.get("t1")
    registry.register(TenantInfo("T1", "Upper").with_status(TenantStatus.suspended()))
    registry.register(TenantInfo("", "Empty"))
    assert registry.is_active("t1") and not registry.is_active("T1")
    assert sorted(t.tenant_id for t in registry.list_all()) == ["", "T1", "t1"]
    assert registry.deactivate("t1") is True
    with pytest.raises(RuntimeError, match="^tenant deactivation failed: Tenant not found: t1$"):
        registry.deactivate("t1")
    assert registry.get("t1") is None and registry.count() == 2
    registry.register(TenantInfo("t1", "Again"))
    with pytest.raises(TypeError) as caught:
        registry.register("t1")
    assert caught.value.__notes__ == ["while processing 'tenant_info'"]


def test_eight_threads_register_one_id():
    registry = TenantRegistry()
    barrier = threading.Barrier(8)
    outcomes = []

    def register(n):
        barrier.wait()
        try:
            registry.register(TenantInfo("shared", f"writer-{n}"))
            outcomes.append("ok")
        except RuntimeError:
            outcomes.append("duplicate")

    threads = [threading.Thread(target=register, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(outcomes) == ["duplicate"] * 7 + ["ok"]
    assert registry.count() == 1

import pytest

from delegate_fixtures import FINANCIAL, envelope
from rudivir import _rudivir as r

T = r.DelegateTenantScope
ENV = r.DelegateZelkConstraintEnvelope.from_dict(envelope())


def scope(domain="finance", operations=("read",), cap=None):
    return r.DelegateDelegationScope.from_dict({"domain": domain, "operations": list(operations), "max_financial_cents": cap})


def edge(cascade, parent=None, child=None, parent_env=ENV, child_env=ENV, child_tenant=None):
    return cascade.cascade_child(parent or scope(), child or scope(), parent_env, child_env,
                                 child_tenant if child_tenant is not None else cascade.tenant())


def test_accepted_edge_is_a_truthy_approval():
    cascade = r.DelegateTenantScopedCascade(T.tenant("acme"))
    approval = edge(cascade)
    assert approval and bool(approval) is True
    assert approval.tenant == "acme" and approval.child_domain == "finance"
    assert repr(approval) == 'DelegateCascadeApproval(tenant=Some("acme"), child_domain="finance")'
    assert repr(cascade) == 'DelegateTenantScopedCascade(tenant="acme")'
    assert edge(cascade) is not approval  # no history: the same edge validates again
    glob = r.DelegateTenantScopedCascade(tenant=T.global_())
    assert edge(glob).tenant is None and repr(glob) == "DelegateTenantScopedCascade(global)"
    again = cascade.tenant()
    assert again.tenant_id() == "acme" and again is not cascade.tenant()
    with pytest.raises(TypeError):
        r.DelegateCascadeApproval()
    with pytest.raises(TypeError):
        r.DelegateTenantScopedCascade("acme")
    assert r.DelegateTenantScopedCascade.__module__ == "builtins"


@pytest.mark.parametrize(
    "cascade_tenant, child_tenant, text",
    [
        (T.tenant("a"), T.tenant("b"), 'Some("a") != child tenant Some("b")'),
        (T.tenant("a"), T.global_(), 'Some("a") != child tenant None'),
        (T.global_(), T.tenant("a"), 'None != child tenant Some("a")'),
    ],
)
def test_tenant_isolation_comes_first(cascade_tenant, child_tenant, text):
    cascade = r.DelegateTenantScopedCascade(cascade_tenant)
    wider = scope(domain="other", operations=("read", "delete"))
    loose = r.DelegateZelkConstraintEnvelope.from_dict(envelope(financial=dict(FINANCIAL, spending_allowed=True)))
    with pytest.raises(r.DelegateTenantIsolationError) as e:
        edge(cascade, child=wider, child_env=loose, child_tenant=child_tenant)
    assert str(e.value) == "tenant isolation violated: parent tenant " + text


@pytest.mark.parametrize(
    "parent, child, accepted",
    [
        (scope(cap=None), scope(cap=5), True),
        (scope(cap=1000), scope(cap=1000), True),
        (scope(cap=1000), scope(cap=1001), False),
        (scope(cap=1000), scope(cap=None), False),
        (scope(), scope(domain="hr"), False),
        (scope(), scope(operations=("read", "delete")), False),
        (scope(operations=()), scope(operations=("read",)), False),
        (scope(), scope(operations=()), True),
    ],
)
def test_scope_subset(parent, child, accepted):
    cascade = r.DelegateTenantScopedCascade(T.tenant("a"))
    if accepted:
        assert edge(cascade, parent=parent, child=child)
        return
    with pytest.raises(r.DelegateCascadeWideningError) as e:
        edge(cascade, parent=parent, child=child)
    domain = r.DelegateDelegationScope.to_dict(child)["domain"]
    assert str(e.value) == f"cascade widening: child scope is not a subset of parent (domain={domain})"


@pytest.mark.parametrize(
    "child_env, text",
    [
        (envelope(financial=dict(FINANCIAL, spending_allowed=True)), "financial widening: child allows spending where parent does not"),
        (envelope(financial=None), "dimension removed (widening): financial"),
    ],
)
def test_envelope_tightening(child_env, text):
    cascade = r.DelegateTenantScopedCascade(T.tenant("a"))
    with pytest.raises(r.DelegateTighteningError) as e:
        edge(cascade, child_env=r.DelegateZelkConstraintEnvelope.from_dict(child_env))
    assert str(e.value) == "monotonic tightening violated: " + text
    assert isinstance(e.value, r.DelegateCascadeError)


def test_argument_types():
    cascade = r.DelegateTenantScopedCascade(T.tenant("a"))
    with pytest.raises(TypeError) as e:
        cascade.cascade_child(scope(), scope(), ENV, scope(), T.tenant("a"))
    assert str(e.value) == "'DelegateDelegationScope' object is not an instance of 'DelegateZelkConstraintEnvelope'"
    assert "while processing 'child_env'" in e.value.__notes__
    assert r.DelegateTenantScopedCascade.cascade_child.__text_signature__ == (
        "($self, parent, child, parent_env, child_env, child_tenant)"
    )

import pytest

from rudivir import _rudivir as r


def test_tenant_and_global_scopes():
    g = r.DelegateTenantScope.global_()
    assert g.is_global() is True and g.tenant_id() is None
    assert repr(g) == "DelegateTenantScope(global)" == str(g)
    a = r.DelegateTenantScope.tenant("acme")
    assert a.is_global() is False and a.tenant_id() == "acme"
    assert repr(a) == 'DelegateTenantScope(tenant="acme")'
    empty = r.DelegateTenantScope.tenant(tenant_id="")
    assert empty.is_global() is False and empty.tenant_id() == ""
    assert repr(r.DelegateTenantScope.tenant('a"\n')) == 'DelegateTenantScope(tenant="a\\"\\n")'
    assert r.DelegateTenantScope.tenant("a") != r.DelegateTenantScope.tenant("a")


def test_refusals():
    with pytest.raises(TypeError):
        r.DelegateTenantScope()
    with pytest.raises(TypeError) as e:
        r.DelegateTenantScope.tenant(None)
    assert "while processing 'tenant_id'" in e.value.__notes__
    assert not hasattr(r.DelegateTenantScope, "from_dict")

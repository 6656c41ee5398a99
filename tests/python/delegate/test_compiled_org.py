import pytest

from rudivir import _rudivir as r

ORG = {
    "org_id": "acme",
    "name": "Acme",
    "departments": [
        {"id": "eng", "name": "Eng", "head_role_id": "cto", "roles": [{"id": "cto", "name": "CTO"}]},
    ],
}


def test_compile_org():
    definition = r.DelegateOrgDefinition.from_dict(ORG)
    compiled = r.delegate_compile_org(definition)
    assert compiled.org_id() == "acme"
    assert repr(compiled) == 'DelegateCompiledOrg(org_id="acme")' == str(compiled)
    assert r.delegate_compile_org(definition=definition) is not compiled
    for name in ("from_dict", "from_json", "to_dict", "to_json"):
        assert not hasattr(compiled, name)
    with pytest.raises(TypeError):
        r.DelegateCompiledOrg()


def test_compile_refusals():
    bad = dict(ORG, departments=[dict(ORG["departments"][0], roles=[{"id": "cto", "name": "A"}, {"id": "cto", "name": "B"}])])
    with pytest.raises(r.DelegateError, match="^org compilation failed: "):
        r.delegate_compile_org(r.DelegateOrgDefinition.from_dict(bad))
    with pytest.raises(TypeError) as e:
        r.delegate_compile_org(ORG)
    assert str(e.value) == "'dict' object is not an instance of 'DelegateOrgDefinition'"
    assert "while processing 'definition'" in e.value.__notes__

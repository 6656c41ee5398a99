import inspect
import json
import weakref

import pytest

from rudivir import _rudivir as r

UUID = "67e55044-10b1-426f-9247-bb680e5fe0c8"

EXCEPTIONS = {
    "DelegateError": Exception,
    "DelegateGenesisError": "DelegateError",
    "DelegateLifecycleError": "DelegateError",
    "DelegateAccessDeniedError": "DelegateError",
    "DelegateEnvelopeError": "DelegateError",
    "DelegateCascadeError": "DelegateError",
    "DelegateTenantIsolationError": "DelegateCascadeError",
    "DelegateCascadeWideningError": "DelegateCascadeError",
    "DelegateTighteningError": "DelegateCascadeError",
    "DelegateConformanceError": ValueError,
}


def delegate_names():
    # `Delegate` is the trust directory's delegate record class and `DelegateEngine` the agent
    # area's, not this area's.
    return [n for n in r.__all__ if n.startswith(("Delegate", "delegate_")) and n not in ("Delegate", "DelegateEngine")]


# The area's names in the order they are added to the module.
ORDER = """
DelegateId DelegateIdentity DelegateIdentityMetadata DelegateRole DelegateRoleId DelegateRoleBinding
DelegateRoleScope DelegateCapabilitySet DelegateVoiceAttrs DelegateRoleLifecycleState DelegateLifecycleState
DelegateConstraintEnvelope DelegateMessage DelegateInboundIntentEnvelope DelegateIntentSource
DelegateGenesisRecord DelegateAuditChainRecord DelegatePrincipal DelegatePostureLevel
DelegateError DelegateGenesisError DelegateLifecycleError DelegateAccessDeniedError
DelegateTrustKeyPair DelegateRehydrationProof DelegateChainId DelegateAuditChain DelegateLifecycle
DelegateDispatchEngine DelegateDispatchOutcome DelegateOrgDefinition DelegateCompiledOrg DelegateKnowledgeItem
DelegateRoleClearance DelegateTrustPostureLevel DelegateKnowledgeSharePolicy DelegateZelkBridge
DelegateAccessDecision
delegate_verify_genesis delegate_rooted_genesis delegate_legal_next delegate_is_legal_transition
delegate_compile_org delegate_check_zelk_access
DelegateEnvelopeError DelegateCascadeError DelegateTenantIsolationError DelegateCascadeWideningError
DelegateTighteningError
DelegateRoleEnvelope DelegateTaskEnvelope DelegateDelegationScope DelegateZelkConstraintEnvelope
DelegateTenantScope DelegateEffectiveEnvelopeSnapshot DelegateCascadeApproval DelegateTenantScopedCascade
delegate_effective_multi_role_envelope
DelegateConformanceError DelegateConformanceVector delegate_spec_vectors delegate_validate_vector_set
delegate_conformance_vectors_json
""".split()


def test_names_keep_the_registration_order():
    assert len(ORDER) == 63
    names = delegate_names()
    assert names == ORDER
    for name in names:
        assert getattr(r, name) is not None


@pytest.mark.parametrize("name, base", EXCEPTIONS.items())
def test_exception_types(name, base):
    exc = getattr(r, name)
    base = getattr(r, base) if isinstance(base, str) else base
    assert exc.__bases__ == (base,)
    assert exc.__module__ == "_rudivir"
    assert exc.__name__ == name
    assert exc.__doc__
    assert issubclass(exc, r.DelegateError) == (name != "DelegateConformanceError")
    e = exc("message")
    assert str(e) == "message" and e.args == ("message",)


def test_record_classes_are_closed_value_wrappers():
    a = r.DelegateId.from_json(json.dumps(UUID))
    b = r.DelegateId.from_json(json.dumps(UUID))
    assert a != b and a == a and len({a: 1, b: 2}) == 2
    with pytest.raises(TypeError):
        r.DelegateId()
    with pytest.raises(TypeError):

        class X(r.DelegateId):
            pass

    with pytest.raises(AttributeError):
        a.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(a)
    assert r.DelegateId.__module__ == "builtins"
    assert r.DelegateId.__qualname__ == "DelegateId"
    assert r.DelegateId.__doc__ == "Python wrapper for the spine `rudivir_delegate_types::DelegateId` value type."
    assert r.DelegateZelkBridge.__doc__ == (
        "Python wrapper for the ZELK governance `ZelkBridge` value type (S2b trust-check input)."
    )
    assert str(inspect.signature(r.DelegateId.from_dict)) == "(obj)"
    assert a.from_json is not None  # static methods reach through an instance

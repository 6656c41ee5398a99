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
    return [n for n in r.__all__ if n.startswith(("Delegate", "delegate_"))]


def test_names_keep_the_registration_order():
    names = delegate_names()
    assert len(names) == len(set(names))
    # Records first, then the first exceptions; the conformance error comes last.
    assert names.index("DelegateId") == 0
    assert names.index("DelegatePostureLevel") < names.index("DelegateError")
    assert names.index("DelegateAccessDeniedError") < names.index("DelegateOrgDefinition")
    assert names.index("DelegateZelkBridge") < names.index("DelegateEnvelopeError")
    assert names[-1] == "DelegateConformanceError"
    first = ["DelegateId", "DelegateIdentity", "DelegateIdentityMetadata", "DelegateRole", "DelegateRoleId",
             "DelegateRoleBinding", "DelegateRoleScope", "DelegateCapabilitySet", "DelegateVoiceAttrs",
             "DelegateRoleLifecycleState", "DelegateLifecycleState", "DelegateMessage",
             "DelegateInboundIntentEnvelope", "DelegateIntentSource"]
    assert names[: len(first)] == first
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

import json
import weakref

import pytest

from rudivir import _rudivir as r

UUID = "67e55044-10b1-426f-9247-bb680e5fe0c8"
ROLE = {
    "role_id": UUID,
    "display_name": "Analyst",
    "scope": {
        "domain": {"segments": [{"node_type": "Department", "sequence": 1}, {"node_type": "Role", "sequence": 2}]},
        "capabilities": {"capabilities": ["LlmCall", "FileRead"]},
    },
    "lifecycle": "Active",
}
ROLE_REPR = (
    "DelegateRole(Role { role_id: RoleId(67e55044-10b1-426f-9247-bb680e5fe0c8), display_name: \"Analyst\", "
    "scope: RoleScope { domain: Address { segments: [AddressSegment { node_type: Department, sequence: 1 }, "
    "AddressSegment { node_type: Role, sequence: 2 }] }, capabilities: CapabilitySet { capabilities: "
    "[LlmCall, FileRead] } }, lifecycle: Active })"
)
POSTURE_CLASSES = [r.DelegatePostureLevel, r.DelegateTrustPostureLevel]


@pytest.mark.parametrize("cls", POSTURE_CLASSES)
@pytest.mark.parametrize(
    "name, written, debug",
    [
        ("pseudo_agent", "pseudo_agent", "PseudoAgent"),
        ("pseudo", "pseudo_agent", "PseudoAgent"),
        ("PseudoAgent", "pseudo_agent", "PseudoAgent"),
        ("tool", "supervised", "Supervised"),
        ("SharedPlanning", "shared_planning", "SharedPlanning"),
        ("autonomous", "continuous_insight", "ContinuousInsight"),
        ("delegating", "delegated", "Delegated"),
    ],
)
def test_posture_names_read_write_and_repr(cls, name, written, debug):
    level = cls.from_dict(name)
    assert level.to_dict() == written
    assert level.to_json() == json.dumps(written)
    assert repr(level) == f"{cls.__name__}({debug})"
    assert str(level) == repr(level)
    assert cls.from_json(f' "{name}" ').to_json() == json.dumps(written)
    assert cls.from_dict({name: None}).to_dict() == written


@pytest.mark.parametrize("cls", POSTURE_CLASSES)
def test_posture_refusals(cls):
    name = cls.__name__
    accepted = (
        "one of `PseudoAgent`, `pseudo`, `pseudo_agent`, `Supervised`, `supervised`, `tool`, `SharedPlanning`, "
        "`shared_planning`, `ContinuousInsight`, `autonomous`, `continuous_insight`, `Delegated`, `delegated`, "
        "`delegating`"
    )
    with pytest.raises(ValueError) as e:
        cls.from_dict("SUPERVISED")
    assert str(e.value) == f"invalid {name} dict: unknown variant `SUPERVISED`, expected {accepted} at line 1 column 12"
    with pytest.raises(ValueError, match=rf"^invalid {name} json: trailing characters at line 1 column 14$"):
        cls.from_json('"supervised" x')
    with pytest.raises(ValueError, match=rf"^invalid {name} dict: "):
        cls.from_dict(float("nan"))
    with pytest.raises(TypeError):
        cls.from_dict({"supervised"})  # json.dumps refuses a set: its own TypeError
    with pytest.raises(TypeError) as e:
        cls.from_json(b'"supervised"')
    assert "while processing 's'" in getattr(e.value, "__notes__", [])


def test_role_round_trip_and_repr():
    role = r.DelegateRole.from_dict(ROLE)
    assert repr(role) == ROLE_REPR
    assert role.to_dict() == ROLE
    assert list(role.to_dict()) == ["role_id", "display_name", "scope", "lifecycle"]
    text = role.to_json()
    assert text == json.dumps(ROLE, separators=(",", ":"))
    assert r.DelegateRole.from_json(text).to_json() == text
    # Keys in another order, the braced upper-case UUID and an unknown key read the same.
    shuffled = {"x": 1, "lifecycle": "Active", "scope": ROLE["scope"], "display_name": "Analyst",
                "role_id": "{" + UUID.upper() + "}"}
    assert r.DelegateRole.from_dict(shuffled).to_json() == text


@pytest.mark.parametrize(
    "change, message",
    [
        ({"role_id": "nope"}, "UUID parsing failed: "),
        ({"role_id": 5}, "invalid type: integer `5`, expected a formatted UUID string"),
        ({"lifecycle": "active"},
         "unknown variant `active`, expected one of `Draft`, `Active`, `Suspended`, `Retired`"),
        ({"scope": {"domain": {"segments": [{"node_type": "Team", "sequence": 1}]},
                    "capabilities": {"capabilities": []}}},
         "Team (T) segment must be immediately followed by a Role (R) segment"),
        ({"scope": {"domain": {"segments": []}, "capabilities": {"capabilities": []}}},
         "address must contain at least one segment"),
    ],
)
def test_role_refusals(change, message):
    with pytest.raises(ValueError) as e:
        r.DelegateRole.from_dict({**ROLE, **change})
    assert str(e.value).startswith("invalid DelegateRole dict: " + message)
    assert " at line 1 column " in str(e.value)


def test_role_shape_refusals():
    with pytest.raises(ValueError, match=r"^invalid DelegateRole dict: missing field `role_id` at line 1 column 2$"):
        r.DelegateRole.from_dict({})
    with pytest.raises(ValueError) as e:
        r.DelegateRole.from_json('"x"')
    assert str(e.value).startswith('invalid DelegateRole json: invalid type: string "x", expected struct Role')
    with pytest.raises(ValueError, match=r"invalid length 1, expected struct Role with 4 elements"):
        r.DelegateRole.from_json(json.dumps([UUID]))
    with pytest.raises(ValueError, match=r"^invalid DelegateRole dict: invalid type: string"):
        r.DelegateRole.from_dict(json.dumps(ROLE))  # a str is read as a JSON string


@pytest.mark.parametrize("cls", [r.DelegateRole, *POSTURE_CLASSES])
def test_class_conventions(cls):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    sample = r.DelegateRole.from_dict(ROLE) if cls is r.DelegateRole else cls.from_dict("tool")
    twin = cls.from_json(sample.to_json())
    assert sample != twin and sample == sample
    assert len({sample, twin}) == 2
    with pytest.raises(AttributeError):
        sample.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(sample)
    assert cls.from_dict.__text_signature__ == "(obj)"
    assert cls.from_json.__text_signature__ == "(s)"
    assert cls.to_json.__text_signature__ == "($self)"


def test_docstrings_and_registration_order():
    assert r.DelegateRole.__doc__ == "Python wrapper for the spine `rudivir_delegate_types::Role` value type."
    assert r.DelegateTrustPostureLevel.__doc__ == (
        "Python wrapper for the ZELK governance `TrustPostureLevel` value type (S2b trust-check input)."
    )
    names = [n for n in r.__all__ if n.startswith("Delegate")]
    assert names.index("DelegateRole") < names.index("DelegatePostureLevel") < names.index("DelegateTrustPostureLevel")

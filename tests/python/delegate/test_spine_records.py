import json

import pytest

from rudivir import _rudivir as r

UUID = "67e55044-10b1-426f-9247-bb680e5fe0c8"
DOMAIN = {"segments": [{"node_type": "Department", "sequence": 1}, {"node_type": "Role", "sequence": 2}]}
DOMAIN_DEBUG = (
    "Address { segments: [AddressSegment { node_type: Department, sequence: 1 }, "
    "AddressSegment { node_type: Role, sequence: 2 }] }"
)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


# (class, dict form, repr of the wrapped value)
RECORDS = [
    (r.DelegateId, UUID, f"DelegateId({UUID})"),
    (r.DelegateRoleId, UUID, f"RoleId({UUID})"),
    (r.DelegatePrincipal, {"agent_id": "agent-1"}, 'Principal { agent_id: AgentId("agent-1") }'),
    (
        r.DelegateIdentity,
        {"delegate_id": UUID, "sovereign_ref": "s", "role_binding_ref": "rb", "genesis_ref": "g"},
        f'DelegateIdentity {{ delegate_id: DelegateId({UUID}), sovereign_ref: "s", role_binding_ref: "rb", '
        'genesis_ref: "g" }',
    ),
    (
        r.DelegateIdentityMetadata,
        {"organization_id": "acme", "role_id": UUID, "spec_version": "delegate-spec-1.0"},
        f'DelegateIdentityMetadata {{ organization_id: "acme", role_id: RoleId({UUID}), '
        'spec_version: "delegate-spec-1.0" }',
    ),
    (r.DelegateCapabilitySet, {"capabilities": []}, "CapabilitySet { capabilities: [] }"),
    (r.DelegateLifecycleState, "PostureGraded", "PostureGraded"),
    (r.DelegateRoleLifecycleState, "Suspended", "Suspended"),
    (r.DelegateIntentSource, "Agent", "Agent"),
    (
        r.DelegateRoleScope,
        {"domain": DOMAIN, "capabilities": {"capabilities": ["ToolCall"]}},
        f"RoleScope {{ domain: {DOMAIN_DEBUG}, capabilities: CapabilitySet {{ capabilities: [ToolCall] }} }}",
    ),
    (
        r.DelegateVoiceAttrs,
        {"display_name": "Ada \"A\"", "attribution": None},
        'VoiceAttrs { display_name: Some("Ada \\"A\\""), attribution: None }',
    ),
    (
        r.DelegateRoleBinding,
        {"role_ref": UUID, "voice": {"display_name": None, "attribution": "ops"}},
        f'RoleBinding {{ role_ref: RoleId({UUID}), voice: VoiceAttrs {{ display_name: None, '
        'attribution: Some("ops") } }',
    ),
    (
        r.DelegateInboundIntentEnvelope,
        {"originator": "o", "source": "Human", "payload": None, "received_at": "2025-03-01T10:00:00Z"},
        'InboundIntentEnvelope { originator: "o", source: Human, payload: Null, received_at: 2025-03-01T10:00:00Z }',
    ),
    (
        r.DelegateMessage,
        {"from": {"agent_id": "a"}, "to": {"agent_id": "b"}, "payload": {"a": [True, None], "b": 1},
         "envelope_ref": "e", "audit_ref": "x"},
        'DelegateMessage { from: Principal { agent_id: AgentId("a") }, to: Principal { agent_id: AgentId("b") }, '
        'payload: Object {"a": Array [Bool(true), Null], "b": Number(1)}, envelope_ref: "e", audit_ref: "x" }',
    ),
]


RECORDS.append(
    (
        r.DelegateDelegationScope,
        {"domain": "finance", "operations": ["read", 'a"b'], "max_financial_cents": 500},
        'DelegationScope { domain: "finance", operations: ["read", "a\\"b"], max_financial_cents: Some(500) }',
    )
)


@pytest.mark.parametrize("cls, form, debug", RECORDS, ids=[c[0].__name__ for c in RECORDS])
def test_round_trip_and_repr(cls, form, debug):
    value = cls.from_dict(form)
    assert value.to_dict() == form
    text = value.to_json()
    assert text == compact(form)
    assert cls.from_json(f" \n{text}\t").to_json() == text
    assert cls.from_dict(value.to_dict()).to_json() == text
    assert repr(value) == f"{cls.__name__}({debug})" == str(value)
    # A fresh object each time: changing it leaves the instance alone.
    d = value.to_dict()
    if isinstance(d, dict):
        d.clear()
        assert value.to_json() == text


def test_identifier_forms():
    forms = [UUID.upper(), UUID.replace("-", ""), f"urn:uuid:{UUID}", "{" + UUID + "}"]
    for form in forms:
        assert r.DelegateId.from_dict(form).to_dict() == UUID
    assert repr(r.DelegateId.from_dict(UUID)) == f"DelegateId(DelegateId({UUID}))"
    with pytest.raises(ValueError, match=r"^invalid DelegateId dict: invalid type: integer `5`"):
        r.DelegateId.from_dict(5)
    with pytest.raises(ValueError, match=r"^invalid DelegateIdentity dict: UUID parsing failed: "):
        r.DelegateIdentity.from_dict(
            {"delegate_id": "nope", "sovereign_ref": "s", "role_binding_ref": "rb", "genesis_ref": "g"}
        )


@pytest.mark.parametrize(
    "cls, form, message",
    [
        (
            r.DelegateLifecycleState,
            '"active"',
            "invalid DelegateLifecycleState json: unknown variant `active`, expected one of `Proposed`, "
            "`Instantiated`, `PostureGraded`, `Active`, `Retired`, `Archived` at line 1 column 8",
        ),
        (r.DelegateCapabilitySet, "{}", "invalid DelegateCapabilitySet json: missing field `capabilities` at line 1 column 2"),
        (
            r.DelegateIntentSource,
            '"agent"',
            "invalid DelegateIntentSource json: unknown variant `agent`, expected one of `Human`, `Agent`, `System` "
            "at line 1 column 7",
        ),
        (
            r.DelegateIdentity,
            '["x"]',
            "invalid DelegateIdentity json: UUID parsing failed: ",
        ),
        (
            r.DelegateIdentity,
            f'["{UUID}"]',
            "invalid DelegateIdentity json: invalid length 1, expected struct DelegateIdentity with 4 elements",
        ),
        (r.DelegatePrincipal, '"{}"', "invalid DelegatePrincipal json: invalid type: string \"{}\", expected struct Principal"),
        (r.DelegatePrincipal, '{"agent_id":"a"} x', "invalid DelegatePrincipal json: trailing characters at line 1 column 18"),
        (
            r.DelegateInboundIntentEnvelope,
            '{"originator":"o","source":"Human","payload":' + "[" * 127 + "]" * 127 + "}",
            "invalid DelegateInboundIntentEnvelope json: recursion limit exceeded",
        ),
        (
            r.DelegateInboundIntentEnvelope,
            '{"originator":"o","source":"Human","received_at":"2025-03-01T10:00:00Z"}',
            "invalid DelegateInboundIntentEnvelope json: missing field `payload`",
        ),
    ],
)
def test_reading_refusals(cls, form, message):
    with pytest.raises(ValueError) as e:
        cls.from_json(form)
    assert str(e.value).startswith(message)


def test_conversion_failures_of_from_dict():
    with pytest.raises(ValueError, match=r"^invalid DelegatePrincipal dict: expected value"):
        r.DelegatePrincipal.from_dict({"agent_id": float("nan")})
    with pytest.raises(TypeError):
        r.DelegatePrincipal.from_dict({"agent_id": {1, 2}})  # json.dumps's own error
    # A str holding object text stays a string.
    with pytest.raises(ValueError, match="expected struct Principal"):
        r.DelegatePrincipal.from_dict('{"agent_id": "a"}')
    with pytest.raises(ValueError, match="lone leading surrogate in hex escape"):
        r.DelegatePrincipal.from_dict({"agent_id": "\udc00"})
    with pytest.raises(TypeError):
        r.DelegatePrincipal.from_json(b'{"agent_id": "a"}')


def test_array_form_and_unknown_keys():
    assert r.DelegatePrincipal.from_json('["agent-1"]').to_json() == '{"agent_id":"agent-1"}'
    value = r.DelegatePrincipal.from_dict({"zz": 1, "agent_id": "é/\n"})
    assert value.to_json() == '{"agent_id":"é/\\n"}'


def test_payload_numbers_keep_their_kind():
    base = {"from": {"agent_id": "a"}, "to": {"agent_id": "b"}, "envelope_ref": "e", "audit_ref": "x"}
    for payload, written in [(2.0, "2.0"), (2, "2"), ({"b": 1, "a": 2, "b ": 3}, '{"a":2,"b":1,"b ":3}')]:
        text = r.DelegateMessage.from_dict({**base, "payload": payload}).to_json()
        assert f'"payload":{written},' in text


def test_delegation_scope_ceiling_is_optional_and_unsigned():
    scope = r.DelegateDelegationScope.from_dict({"domain": "d", "operations": []})
    assert scope.to_json() == '{"domain":"d","operations":[],"max_financial_cents":null}'
    assert repr(scope).endswith("max_financial_cents: None })")
    with pytest.raises(ValueError, match="^invalid DelegateDelegationScope dict: invalid value: integer `-1`"):
        r.DelegateDelegationScope.from_dict({"domain": "d", "operations": [], "max_financial_cents": -1})

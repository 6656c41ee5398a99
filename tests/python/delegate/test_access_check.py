import json
import random

import pytest

import zelk_reference as ref
from rudivir import _rudivir as r

ORG, ADDRESSES = ref.organisation(2, 1)  # d1 D1-R1, d1t1 D1-R1-T1-R1, d2 D2-R1, d2t1 D2-R1-T1-R1
COMPILED = r.delegate_compile_org(r.DelegateOrgDefinition.from_dict(ORG))
P = {name: r.DelegateTrustPostureLevel.from_dict(name) for name in ref.POSTURES}
FULL = {role: ref.clearance(role) for role in ADDRESSES}


def check(role, item, posture="delegated", clearances=FULL, ksps=(), bridges=()):
    return r.delegate_check_zelk_access(
        role, r.DelegateKnowledgeItem.from_dict(item), P[posture], COMPILED,
        {k: r.DelegateRoleClearance.from_dict(v) for k, v in clearances.items()},
        [r.DelegateKnowledgeSharePolicy.from_dict(k) for k in ksps],
        [r.DelegateZelkBridge.from_dict(b) for b in bridges])


def denied(*args, **kwargs):
    with pytest.raises(r.DelegateAccessDeniedError) as e:
        check(*args, **kwargs)
    return str(e.value)


def test_public_shortcut():
    d = check("d1", ref.item("D2-R1", "public"), "pseudo_agent", clearances={})
    assert d.allowed is True and d.step_reached == 1 and d.access_path == "1: public"
    assert d.reason == "public knowledge is accessible org-wide"
    assert d.audit_details() == {"classification": "PUBLIC", "step": "1: public_shortcut"}
    assert repr(d) == "DelegateAccessDecision(allowed=true, step_reached=1)" == str(d)
    with pytest.raises(TypeError):
        r.DelegateAccessDecision()


@pytest.mark.parametrize(
    "role, item, posture, clearances, text",
    [
        ("x", ref.item("D1-R1", "public"), "delegated", FULL, "0: role not found in compiled org: 'x'"),
        ("d1", ref.item("D1-R1", "public", org_id="other"), "delegated", FULL,
         "0: org mismatch: role org 'acme' != knowledge org 'other'"),
        ("d1", ref.item("D1-R1", "restricted"), "delegated", {}, "2: no clearance record for role 'd1'"),
        ("d1", ref.item("D1-R1", "confidential"), "supervised", FULL,
         "2: insufficient clearance: effective restricted < required confidential"),
        ("d1", ref.item("D1-R1", "secret", ["beta", "alpha"]), "delegated",
         {"d1": ref.clearance("d1", "confidential", "pending")},
         '2: clearance vetting status is PENDING (must be ACTIVE); insufficient clearance: effective confidential < '
         'required secret; missing compartments for secret access: ["alpha", "beta"]'),
        ("d1", ref.item("D2-R1", "restricted"), "delegated", FULL, "4: no access path found — default deny"),
    ],
)
def test_denials(role, item, posture, clearances, text):
    assert denied(role, item, posture, clearances) == "ZELK access denied at step " + text


def test_compartments_count_from_secret_and_containment_paths():
    assert check("d1", ref.item("D1-R1", "confidential", ["alpha"])).access_path == "3a: same_unit"
    assert check("d1", ref.item("D1-R1-T1-R1", "restricted")).access_path == "3b: downward"
    assert check("d1t1", ref.item("D1-R1", "restricted")).access_path == "3c: t_inherits_d"


def test_share_policies():
    item = ref.item("D1-R1", "secret", knowledge_type="doc")
    failing = ref.ksp("p0", "D1-R1", "D2-R1", shared_types=["code"])
    granting = ref.ksp("p1", "D1-R1", "D2-R1")
    d = check("d2", item, ksps=[failing, granting])
    assert d.to_json() == (
        '{"allowed":true,"reason":"knowledge share policy \'p1\' grants access","step_reached":3,'
        '"access_path":"3d: ksp","audit_details":{"ksp_id":"p1","step":"3d: ksp"}}'
    )
    assert json.loads(d.to_json())["access_path"] == d.access_path
    # The first scope failure denies, even where a bridge would grant.
    b = ref.bridge("b1", "D2-R1", "D1-R1")
    assert denied("d2", item, ksps=[failing], bridges=[b]) == (
        "ZELK access denied at step 3: knowledge share policy 'p0' denies access (scope: ksp_type_scope)")
    assert check("d2", item, ksps=[ref.ksp("p2", "D1-R1", "D2-R1", active=False)], bridges=[b]).access_path == "3e: bridge"


def test_bridges():
    item_b, item_a = ref.item("D1-R1", "secret"), ref.item("D2-R1", "secret")
    one_way = ref.bridge("b1", "D2-R1", "D1-R1")
    d = check("d2", item_b, bridges=[one_way])
    assert d.reason == "unilateral bridge 'b1' grants access (A->B)"
    assert d.audit_details() == {"bridge_id": "b1", "direction": "unilateral_a_to_b", "step": "3e: bridge"}
    assert denied("d1", item_a, bridges=[one_way]).startswith("ZELK access denied at step 4: ")
    both = ref.bridge("b2", "D2-R1", "D1-R1", bilateral=True)
    assert check("d1", item_a, bridges=[both]).reason == "bilateral bridge 'b2' grants access"
    for stale in (ref.bridge("b3", "D2-R1", "D1-R1", expires_at="2000-01-01T00:00:00Z"),
                  ref.bridge("b4", "D2-R1", "D1-R1", approval_status="pending")):
        with pytest.raises(r.DelegateAccessDeniedError):
            check("d2", item_b, bridges=[stale])
    d4 = None
    try:
        check("d2", item_b)
    except r.DelegateAccessDeniedError as e:
        d4 = e
    assert isinstance(d4, r.DelegateError)


def test_argument_refusals():
    item = r.DelegateKnowledgeItem.from_dict(ref.item("D1-R1", "public"))
    base = dict(role_id="d1", knowledge_item=item, posture=P["delegated"], compiled_org=COMPILED, clearances={},
                ksps=[], bridges=[])
    for change, parameter in (({"ksps": "abc"}, "ksps"), ({"clearances": []}, "clearances"),
                              ({"clearances": {1: None}}, "clearances"), ({"bridges": [item]}, "bridges"),
                              ({"compiled_org": item}, "compiled_org"), ({"role_id": 5}, "role_id")):
        with pytest.raises(TypeError) as e:
            r.delegate_check_zelk_access(**{**base, **change})
        assert f"while processing '{parameter}'" in e.value.__notes__
    with pytest.raises(TypeError, match="'list' object is not an instance of 'dict'"):
        r.delegate_check_zelk_access(**{**base, "clearances": []})

    class Clearances(dict):
        pass

    assert r.delegate_check_zelk_access(**{**base, "clearances": Clearances()}).step_reached == 1


def test_agrees_with_the_reference_over_generated_organisations():
    rng = random.Random(7)
    outcomes = set()
    for size in (1, 3, 6):
        org, addresses = ref.organisation(size, 2)
        compiled = r.delegate_compile_org(r.DelegateOrgDefinition.from_dict(org))
        for _ in range(300):
            role, item, posture, clearances, ksps, bridges = ref.random_case(rng, addresses)
            expected = ref.can_access(role, item, posture, "acme", addresses, clearances, ksps, bridges)
            args = (role, r.DelegateKnowledgeItem.from_dict(item), P[posture], compiled,
                    {k: r.DelegateRoleClearance.from_dict(v) for k, v in clearances.items()},
                    [r.DelegateKnowledgeSharePolicy.from_dict(k) for k in ksps],
                    [r.DelegateZelkBridge.from_dict(b) for b in bridges])
            try:
                d = r.delegate_check_zelk_access(*args)
                got = (True, d.step_reached, d.reason, d.access_path)
            except r.DelegateAccessDeniedError as e:
                prefix = f"ZELK access denied at step {expected[1]}: "
                assert str(e).startswith(prefix), (str(e), expected)
                got = (False, expected[1], str(e)[len(prefix):], None)
            assert got == expected, (role, item, clearances, ksps, bridges)
            outcomes.add(got[3] or f"deny {got[1]}")
    assert {"1: public", "3a: same_unit", "3d: ksp", "deny 0", "deny 2", "deny 4"} <= outcomes

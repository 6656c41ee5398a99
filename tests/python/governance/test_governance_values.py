"""Addresses, dimension names, classification levels, finite numbers and the status and
level enumerations."""
import math
import sys

import pytest

from rudivir import _rudivir as r

A = r.ZelkAddress
SEGMENT = "segment must be a type character (D/T/R) followed by a positive integer, got: '{}'"
DEPT = "Department (D) segment must be immediately followed by a Role (R) segment"
TEAM = "Team (T) segment must be immediately followed by a Role (R) segment"
ALLOW = "address: D/T/R address contains characters outside the grammar allowlist [A-Za-z0-9_:./-]"


# ---- addresses ------------------------------------------------------------------------------

def test_parse_and_text_forms():
    a = A.parse("D1-R1-T1-R1")
    assert (a.depth(), str(a), repr(a)) == (4, "D1-R1-T1-R1", "ZelkAddress('D1-R1-T1-R1')")
    assert str(A.parse("d01-r001")) == "D1-R1"
    assert str(A.parse(s="R1")) == "R1"
    assert str(A.parse("D1-R1-R2")) == "D1-R1-R2"
    assert str(A.parse("D4294967295-R1")) == "D4294967295-R1"
    assert A.parse("-".join(["R1"] * 100)).depth() == 100


@pytest.mark.parametrize("text, message", [
    ("D1", DEPT), ("D1-T1-R1", DEPT), ("D1-R1-T1", TEAM), ("T1-D1-R1", TEAM),
    ("D1--R1", SEGMENT.format("")), ("D1-R1-", SEGMENT.format("")), ("D-R1", SEGMENT.format("D")),
    ("X1-R1", "unrecognized node type character: 'X'"), ("11-R1", "unrecognized node type character: '1'"),
    ("D0-R1", "invalid sequence number '0': must be >= 1"),
    ("D4294967296-R1", "invalid sequence number '4294967296': must be >= 1"),
    ("-".join(["R1"] * 101), "invalid segment format: address has 101 segments, maximum is 100"),
    ("", "address: D/T/R address must not be empty"),
    ("D1 -R1", ALLOW), ("D1-Ré1", ALLOW),
    ("D1\0-R1", "address: input contains NUL byte (rejected)"),
    ("R" * 1025, "address: input exceeds 1024-char limit (len=1025)"),
])
def test_parse_refusals(text, message):
    with pytest.raises(ValueError) as info:
        A.parse(text)
    assert str(info.value) == message


def test_text_check_order_and_limits():
    # The NUL scan covers the whole text before the length is looked at; the length is in bytes.
    with pytest.raises(ValueError, match="NUL byte"):
        A.parse("R" * 2000 + "\0")
    with pytest.raises(ValueError, match=r"exceeds 1024-char limit \(len=1026\)"):
        A.parse("é" * 513)
    # 1024 allowed characters pass the text check; the grammar parser then judges them.
    with pytest.raises(ValueError, match="^invalid segment format"):
        A.parse("R1-" * 341 + "R")
    with pytest.raises(TypeError) as info:
        A.parse(b"D1-R1")
    assert "while processing 's'" in info.value.__notes__


def test_navigation():
    p = A.parse
    assert str(A.lca(p("D1-R1-T1-R1"), p("D1-R1-T2-R1"))) == "D1-R1"
    assert str(A.lca(p("D1-R1-T1-R1"), p("D1-R1-T1-R2"))) == "D1-R1"
    assert A.lca(p("D1-R1"), p("D2-R1")) is None
    assert str(A.lca(a=p("R1-R2"), b=p("R1-R3"))) == "R1"
    assert str(A.lca(p("D1-R1"), p("D1-R1"))) == "D1-R1"
    assert not p("D1-R1").is_prefix_of(p("D1-R1"))
    assert p("D1-R1").is_prefix_of(other=p("D1-R1-T1-R1"))
    assert not p("D1-R1").is_prefix_of(p("D1-R10"))
    assert p("D1-R1").parent() is None and p("D1-R1-T1-R1").parent() is None
    assert str(p("D1-R1-R2").parent()) == "D1-R1" and str(p("R1-R2").parent()) == "R1"
    assert p("D1-R1").ancestors() == []
    assert [str(a) for a in p("D1-R1-T1-R1").ancestors()] == ["D1-R1"]
    assert [str(a) for a in p("R1-R2-R3").ancestors()] == ["R1", "R1-R2"]
    deep = p("D1-R1-T1-R1-R2")
    assert (str(deep.department_segment()), str(deep.team_segment()), str(deep.containment_unit())) == \
        ("D1-R1", "D1-R1-T1-R1", "D1-R1-T1-R1")
    assert [p("R1-R2").department_segment(), p("R1-R2").team_segment(), p("R1-R2").containment_unit()] == \
        [None, None, None]
    with pytest.raises(TypeError) as info:
        A.lca(p("D1-R1"), "D1-R1")
    assert "while processing 'b'" in info.value.__notes__
    with pytest.raises(TypeError):
        p("D1-R1").is_prefix_of("D1-R1")


def test_address_comparison():
    a, b = A.parse("D1-R1"), A.parse("d01-r1")
    assert a == b and not (a != b)
    assert a != A.parse("D1-R1-R2")
    assert a != "D1-R1" and not (a == "D1-R1")
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        hash(a)


# ---- dimension names, classification levels, finite numbers ------------------------------------

def test_dimension_names():
    D = r.ZelkDimensionName
    assert [str(d) for d in D.all()] == ["financial", "operational", "temporal", "data_access", "communication"]
    assert D.from_str("financial") == D.financial() and D.data_access() != D.temporal()
    assert repr(D.communication()) == "ZelkDimensionName('communication')"
    with pytest.raises(TypeError):
        hash(D.financial())
    with pytest.raises(ValueError) as info:
        D.from_str("Financial")
    assert str(info.value) == ("unknown dimension name: 'Financial' (expected one of: financial, operational, "
                               "temporal, data_access, communication)")


def test_classification_levels():
    L = r.ZelkClassificationLevel
    for text in ["TOP_SECRET", "TopSecret", "topsecret"]:
        level = L.from_str(text)
        assert (level.value, level.name, str(level)) == (4, "top_secret", "top_secret")
    assert repr(L.from_str("Public")) == "ZelkClassificationLevel(public)"
    a, b = L.from_str("secret"), L.from_str("secret")
    assert a != b and len({a: 1, b: 2}) == 2
    with pytest.raises(ValueError) as info:
        L.from_str("internal")
    assert str(info.value) == "unknown classification level: 'internal'"


@pytest.mark.parametrize("value, text", [
    (42.0, "42"), (1, "1"), (True, "1"), (0.5, "0.5"), (0.1, "0.1"), (1e21, "1" + "0" * 21),
    (1e-7, "0.0000001"), (-0.0, "-0"), (-2.5, "-2.5"), (sys.float_info.max, "17976931348623157" + "0" * 292),
    (5e-324, None),
])
def test_finite_numbers(value, text):
    f = r.ZelkFiniteF64(value)
    assert f.value == float(value) and float(f) == float(value)
    if text is not None:
        assert str(f) == text and repr(f) == f"ZelkFiniteF64({text})"


@pytest.mark.parametrize("value, suffix", [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_non_finite_numbers(value, suffix):
    with pytest.raises(ValueError) as info:
        r.ZelkFiniteF64(value)
    assert str(info.value) == f"NaN or Infinity in numeric field: non-finite value: {suffix}"


def test_finite_number_types():
    with pytest.raises(TypeError) as info:
        r.ZelkFiniteF64("1.0")
    assert "while processing 'value'" in info.value.__notes__
    assert r.ZelkFiniteF64(value=2).value == 2.0
    assert r.ZelkFiniteF64(1.0) != r.ZelkFiniteF64(1.0)


# ---- status and level enumerations -------------------------------------------------------------

def test_vetting_status():
    V = r.ZelkVettingStatus
    active = V.active()
    assert (active.grants_access, active.name, str(active), repr(active)) == \
        (True, "active", "ACTIVE", "ZelkVettingStatus('active')")
    assert not V.suspended().grants_access
    assert active.can_transition_to(V.suspended()) and not V.pending().can_transition_to(V.pending())
    assert V.revoked().valid_transitions() == []
    assert V.expired().valid_transitions() == ["pending", "revoked"]
    assert V.from_str("Active") == active and V.from_str("Active") != V.pending()
    with pytest.raises(TypeError):
        hash(active)
    with pytest.raises(ValueError) as info:
        V.from_str("cancelled")
    assert str(info.value) == \
        "unknown vetting status: 'cancelled' (expected: pending, active, suspended, expired, revoked)"
    with pytest.raises(TypeError) as info:
        active.can_transition_to("suspended")
    assert "while processing 'target'" in info.value.__notes__


def test_bridge_approval_status():
    S = r.ZelkBridgeApprovalStatus
    rejected = S.rejected("too broad")
    assert (rejected.name, rejected.reason, rejected.is_rejected(), str(rejected)) == \
        ("rejected", "too broad", True, "rejected: too broad")
    assert repr(rejected) == "ZelkBridgeApprovalStatus('rejected: too broad')"
    assert rejected != S.rejected("other") and rejected == S.rejected(reason="too broad")
    assert S.approved().reason is None and S.approved().is_approved() and S.pending().is_pending()
    assert str(S.rejected("")) == "rejected: "
    assert S.pending() != S.approved()


def test_approval_state():
    p = r.ZelkApprovalState.pending()
    assert (p.is_pending, p.is_approved, p.is_rejected, str(p), repr(p)) == \
        (True, False, False, "pending", "ZelkApprovalState('pending')")
    assert p != r.ZelkApprovalState.pending()


def test_gradient_zone():
    held = r.ZelkGradientZone("HELD")
    assert (held.name, held.severity, held.is_allowed, repr(held), str(held)) == \
        ("held", 2, False, "ZelkGradientZone('held', severity=2)", "held")
    assert r.ZelkGradientZone(name="AutoApproved").severity == 0
    assert r.ZelkGradientZone("flagged").is_allowed
    with pytest.raises(ValueError) as info:
        r.ZelkGradientZone("approved")
    assert str(info.value) == "unknown gradient zone: 'approved' (expected: auto_approved, flagged, held, blocked)"


def test_enforcement_mode():
    assert not r.ZelkEnforcementMode("Audit").is_binding
    enforce = r.ZelkEnforcementMode("enforce")
    assert enforce.is_binding and repr(enforce) == "ZelkEnforcementMode('enforce')" and str(enforce) == "enforce"
    with pytest.raises(ValueError) as info:
        r.ZelkEnforcementMode("off")
    assert str(info.value) == "enforcement mode must be 'enforce', 'audit', or 'disabled', got 'off'"


def test_trust_posture_level():
    P = r.TrustPostureLevel
    s = P("supervised")
    assert (s.value, s.numeric_level, str(s), repr(s)) == ("supervised", 2, "supervised", "TrustPostureLevel('supervised')")
    assert s == "supervised" and s != "Supervised"
    assert P("pseudoagent").value == "pseudo_agent"
    a, b = P("delegated"), P(level="delegated")
    assert a != b and a.numeric_level == b.numeric_level == 5
    with pytest.raises(TypeError):
        hash(s)
    for bad in ["Supervised", "pseudo"]:
        with pytest.raises(ValueError):
            P(bad)
    with pytest.raises(ValueError) as info:
        P("autonomous")
    assert str(info.value) == ('unknown posture level: "autonomous"; '
                               "expected pseudo_agent/supervised/shared_planning/continuous_insight/delegated")
    with pytest.raises(ValueError) as info:
        P('a"b\n')
    assert str(info.value).startswith('unknown posture level: "a\\"b\\n";')

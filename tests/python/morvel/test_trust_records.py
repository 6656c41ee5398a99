"""Verification, competency and compliance records, multi-signature policies and bundles,
circuit breakers."""

import hashlib
import json

import pytest
from nacl.signing import SigningKey

from rudivir import _rudivir as r


def names_argument(info, name):
    return f"'{name}'" in " ".join([str(info.value)] + list(getattr(info.value, "__notes__", [])))


@pytest.mark.parametrize("flag,hold", [(0.8, 0.95), (0.7, 0.9), (0.125, 0.375), (0.005, 0.015), (0.0, 1.0)])
def test_verification_config_prints_two_decimals_of_the_exact_value(flag, hold):
    cfg = r.VerificationConfig(flag, hold, True)
    # The interpreter's own fixed formatting is the oracle: halves round to even on the
    # exact binary value.
    assert repr(cfg) == str(cfg) == f"VerificationConfig(flag={flag:.2f}, hold={hold:.2f})"
    assert (cfg.flag_threshold, cfg.hold_threshold, cfg.fail_open_on_hold) == (flag, hold, True)


@pytest.mark.parametrize("flag,hold,text", [
    (0.5, 0.5, "flag_threshold (0.5) must be strictly less than hold_threshold (0.5)"),
    (0.9, 0.5, "flag_threshold (0.9) must be strictly less than hold_threshold (0.5)"),
    (1.5, 2.0, "flag_threshold (1.5) must be between 0.0 and 1.0"),
    (-0.1, 0.5, "flag_threshold (-0.1) must be between 0.0 and 1.0"),
    (float("nan"), 0.95, "flag_threshold (NaN) must be between 0.0 and 1.0"),
    (0.5, 2, "hold_threshold (2) must be between 0.0 and 1.0"),
])
def test_verification_config_refuses_bad_thresholds(flag, hold, text):
    with pytest.raises(ValueError) as info:
        r.VerificationConfig(flag, hold)
    assert str(info.value) == "invalid configuration: " + text


def test_verification_defaults_snapshots_and_results():
    cfg = r.VerificationConfig()
    assert (repr(cfg), cfg.fail_open_on_hold) == ("VerificationConfig(flag=0.80, hold=0.95)", False)
    assert repr(r.ResourceUsageSnapshot(llm_calls_used=5)) == "ResourceUsageSnapshot(llm=5, tools=0, tokens=0, secs=0)"
    snap = r.ResourceUsageSnapshot(50, 10, 7, 2 ** 64 - 1)
    assert (snap.llm_calls_used, snap.tool_calls_used, snap.tokens_used, snap.execution_secs) == (50, 10, 7, 2 ** 64 - 1)
    with pytest.raises(OverflowError):
        r.ResourceUsageSnapshot(-1)
    ok = r.VerificationResult.auto_approved("llm_call", "within limits")
    assert (ok.variant, ok.capability, repr(ok), ok.is_allowed()) == (
        "auto_approved", "llm_call", "VerificationResult.auto_approved", True)
    no = r.VerificationResult.blocked(capability="file_write", reason="over budget")
    assert (no.variant, no.capability, str(no), no.is_allowed()) == ("blocked", "file_write", "VerificationResult.blocked",
                                                                      False)
    assert ok != r.VerificationResult.auto_approved("llm_call", "within limits")  # identity


COMPETENCIES = ["ethical_judgment", "relationship_capital", "contextual_wisdom", "creative_synthesis",
                "emotional_intelligence", "cultural_navigation"]
STATUSES = [("compliant", "Compliant", True), ("partially_compliant", "Partially Compliant", False),
            ("non_compliant", "Non-Compliant", False), ("indeterminate", "Indeterminate", False)]


def test_competencies_and_statuses():
    assert [repr(c) for c in r.HumanCompetency.all()] == [f"HumanCompetency.{n}" for n in COMPETENCIES]
    assert r.HumanCompetency.ethical_judgment() == r.HumanCompetency.all()[0]
    assert r.HumanCompetency.ethical_judgment() != r.HumanCompetency.cultural_navigation()
    req = r.CompetencyRequirement(r.HumanCompetency.cultural_navigation(), 5, "anything at all")
    assert repr(req) == "CompetencyRequirement(cultural_navigation, level=5)"
    assert (req.min_level, req.justification, req.competency) == (5, "anything at all",
                                                                   r.HumanCompetency.cultural_navigation())
    with pytest.raises(OverflowError):
        r.CompetencyRequirement(r.HumanCompetency.ethical_judgment(), 256, "x")
    with pytest.raises(TypeError) as info:
        r.CompetencyRequirement("ethical_judgment", 1, "x")
    assert names_argument(info, "competency")
    for method, text, compliant in STATUSES:
        status = getattr(r.ComplianceStatus, method)()
        assert (status.value, repr(status), status.is_compliant()) == (text, f"ComplianceStatus.{text}", compliant)
    for cls in (r.HumanCompetency, r.ComplianceStatus, r.ComplianceReport, r.MultiSigResult):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError):
        hash(r.ComplianceStatus.compliant())


def report_json(sections=3, total=7, critical=2, status="Compliant"):
    finding = {"finding_id": "f-1", "severity": "Critical", "title": "t", "description": "d", "remediation": None}
    return json.dumps({
        "title": "Quarterly", "framework": "WRAB Framework", "overall_status": status,
        "sections": [{"title": f"s{i}", "description": "", "status": "Compliant", "findings": [finding]}
                     for i in range(sections)],
        "generated_at": "2026-01-02T03:04:05Z", "total_findings": total, "critical_findings": critical,
    })


def test_compliance_report_reads_keeps_stored_counts_and_writes_back():
    report = r.ComplianceReport.from_json(report_json())
    assert (report.title, report.framework, report.section_count, report.total_findings,
            report.critical_findings) == ("Quarterly", "WRAB Framework", 3, 7, 2)
    assert repr(report) == "ComplianceReport(framework=WRAB Framework, status=Compliant, findings=7)"
    assert report.overall_status == r.ComplianceStatus.compliant()
    assert report.overall_status is not report.overall_status
    again = r.ComplianceReport.from_json(report.to_json())
    assert again.to_json() == report.to_json() and json.loads(report.to_json())["total_findings"] == 7
    partial = r.ComplianceReport.from_json(report_json(0, 0, 0, "PartiallyCompliant"))
    assert repr(partial) == "ComplianceReport(framework=WRAB Framework, status=Partially Compliant, findings=0)"
    for bad in ["{", "[]", json.dumps({"title": "x"}), report_json(status="compliant")]:
        with pytest.raises(ValueError, match="^invalid JSON: "):
            r.ComplianceReport.from_json(bad)


def keys(n):
    signers = [SigningKey.generate() for _ in range(n)]
    return [bytes(s).hex() for s in signers], [s.verify_key.encode().hex() for s in signers]


def test_multi_sig_two_of_three():
    private, public = keys(3)
    policy = r.MultiSigPolicy(2, [p.upper() for p in public])
    assert policy.authorized_signers == public  # stored order, lower-case hex
    assert (policy.threshold, repr(policy)) == (2, "MultiSigPolicy(threshold=2, signers=3)")
    payload = b"delegate the budget"
    bundle = r.MultiSigBundle(payload)
    assert repr(bundle) == f"MultiSigBundle(signatures=0, payload_hash={hashlib.sha256(payload).hexdigest()})"
    bundle.add_signature(private[0], payload)
    one = policy.validate(bundle, payload)
    assert (one.valid_signatures, one.threshold_met, one.missing_count) == (1, False, 2)
    assert one.missing_signers == public[1:]
    bundle.add_signature(private[1], payload)
    bundle.add_signature(private[2], payload)
    every = policy.validate(bundle, payload)
    assert repr(every) == "MultiSigResult(valid=3, threshold_met=true, missing=0)"
    assert (every.missing_signers, bundle.signature_count) == ([], 3)
    with pytest.raises(ValueError, match="duplicate signature from same signer"):
        bundle.add_signature(private[0], payload)
    with pytest.raises(ValueError, match="payload hash does not match"):
        bundle.add_signature(keys(1)[0][0], b"other")
    with pytest.raises(ValueError, match="payload hash does not match"):
        policy.validate(bundle, b"other")
    assert bundle.signature_count == 3
    # A signer outside the policy counts for nothing.
    stranger = r.MultiSigBundle(payload)
    stranger.add_signature(keys(1)[0][0], payload)
    assert policy.validate(stranger, payload).valid_signatures == 0


@pytest.mark.parametrize("size", [0, 2047, 2048, 1 << 20])
def test_bundle_hash_on_both_sides_of_the_lock_release(size):
    # From 2048 bytes on the hash runs with the interpreter lock released; the same either way.
    payload = bytes(i % 251 for i in range(size))
    assert repr(r.MultiSigBundle(payload)).endswith(f"payload_hash={hashlib.sha256(payload).hexdigest()})")


def test_multi_sig_refusals():
    assert repr(r.MultiSigBundle(b"")) == (
        "MultiSigBundle(signatures=0, payload_hash=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855)")
    _, public = keys(2)
    cases = [
        ((0, public), "multi-sig error: threshold must be at least 1"),
        ((3, public), "multi-sig error: threshold 3 exceeds number of signers 2"),
        ((1, [public[0], public[0]]), "multi-sig error: duplicate signer in policy"),
        ((1, ["00" * 32] * 33), "multi-sig error: too many signers: 33 (max 32)"),
        ((1, ["zz"]), "invalid hex: Invalid character 'z' at position 0"),
        ((1, ["00" * 31]), "expected 32-byte key (64 hex chars), got 31 bytes"),
    ]
    for args, text in cases:
        with pytest.raises(ValueError) as info:
            r.MultiSigPolicy(*args)
        assert text in str(info.value)
    with pytest.raises(TypeError) as info:
        r.MultiSigPolicy(1, public[0])
    assert names_argument(info, "authorized_signers")
    bundle = r.MultiSigBundle(b"p")
    secret = "ab" * 31 + "zz"
    for bad in (secret, "ab" * 16):
        with pytest.raises(ValueError) as info:
            bundle.add_signature(bad, b"p")
        assert bad not in str(info.value)  # the key text is never echoed
    with pytest.raises(TypeError):
        r.MultiSigBundle("text")


@pytest.mark.parametrize("kwargs,text", [
    ({}, "CircuitBreakerConfig(failure_threshold=5, success_threshold=2, open_duration_secs=30, half_open_max_calls=1)"),
    ({"failure_threshold": 3, "open_duration_secs": 10},
     "CircuitBreakerConfig(failure_threshold=3, success_threshold=2, open_duration_secs=10, half_open_max_calls=1)"),
    ({"success_threshold": None, "half_open_max_calls": 4},
     "CircuitBreakerConfig(failure_threshold=5, success_threshold=2, open_duration_secs=30, half_open_max_calls=4)"),
])
def test_breaker_config_defaults_and_text(kwargs, text):
    cfg = r.CircuitBreakerConfig(**kwargs)
    assert repr(cfg) == str(cfg) == text


def test_breaker_registry_trips_and_resets():
    cfg = r.CircuitBreakerConfig(failure_threshold=2, open_duration_secs=60)
    assert (cfg.failure_threshold, cfg.success_threshold, cfg.open_duration_secs, cfg.half_open_max_calls) == (
        2, 2, 60, 1)
    registry = r.CircuitBreakerRegistry(cfg)
    assert repr(registry) == "CircuitBreakerRegistry(...)"
    assert registry.can_execute("agent-1") and registry.state("agent-1") == "Closed"
    registry.record_failure("agent-1")
    registry.record_failure("agent-1")
    assert (registry.can_execute("agent-1"), registry.state("agent-1")) == (False, "Open")
    assert registry.can_execute("agent-2")
    registry.reset("agent-1")
    assert registry.state("agent-1") == "Closed"
    registry.register("agent-3", r.CircuitBreakerConfig(failure_threshold=1))
    registry.record_failure("agent-3")
    assert registry.state("agent-3") == "Open"
    registry.reset_all()
    assert registry.state("agent-3") == "Closed" and repr(registry) == "CircuitBreakerRegistry(...)"
    with pytest.raises(ValueError, match="agent ID must not be empty"):
        registry.can_execute("")
    with pytest.raises(TypeError) as info:
        r.CircuitBreakerRegistry({})
    assert names_argument(info, "default_config")
    with pytest.raises(TypeError) as info:
        registry.register("a", None)
    assert names_argument(info, "config")
    with pytest.raises(OverflowError):
        r.CircuitBreakerConfig(failure_threshold=2 ** 32)


def shadow_pair(max_records=None):
    return r.MorvelShadowEnforcer(r.VerificationConfig(0.80, 0.95), r.VerificationConfig(0.50, 0.70), max_records)


def test_shadow_enforcer_records_both_verdicts():
    e = shadow_pair()
    assert repr(e) == "ShadowEnforcer(max_records=10000)"
    assert repr(r.MorvelShadowEnforcer(r.VerificationConfig(), r.VerificationConfig(), 1000)) == (
        "ShadowEnforcer(max_records=1000)")
    empty = e.report()
    assert (empty.total_evaluated, empty.divergent_count, empty.divergence_rate, empty.recommendation) == (
        0, 0, 0.0, "Promote")
    assert repr(empty) == "ShadowReport(total=0, divergent=0, rate=0.0000, recommendation=Promote)"
    sup = r.TrustLevel.supervised()
    assert e.evaluate("llm_call", sup, r.ResourceUsageSnapshot(llm_calls_used=5)) == {
        "variant": "auto_approved", "is_auto_approved": True, "is_blocked": False}
    assert e.evaluate("llm_call", sup, r.ResourceUsageSnapshot(llm_calls_used=30))["variant"] == "auto_approved"
    assert e.evaluate("llm_call", sup, r.ResourceUsageSnapshot(llm_calls_used=40), 50, 20, 100000, 300)["variant"] == (
        "flagged")
    assert e.evaluate("tool_call", r.TrustLevel.untrusted(), r.ResourceUsageSnapshot())["is_blocked"] is True
    recs = e.records()
    assert [(x.production_verdict, x.shadow_verdict, x.divergent) for x in recs] == [
        ("auto_approved", "auto_approved", False), ("auto_approved", "flagged", True), ("flagged", "held", True),
        ("blocked", "blocked", False)]
    assert repr(recs[1]) == "ShadowRecord(action=llm_call, production=auto_approved, shadow=flagged, divergent=true)"
    assert recs[0].trust_level == sup and isinstance(recs[0].trust_level, r.TrustLevel)
    assert recs[0].timestamp.endswith("+00:00") and recs[3].action_type == "tool_call"
    report = e.report()
    assert repr(report) == "ShadowReport(total=4, divergent=2, rate=0.5000, recommendation=Revert)"
    for bad, cls in [(("sql", sup, r.ResourceUsageSnapshot()), ValueError), (("llm_call", sup, sup), TypeError),
                     (("llm_call", 2, r.ResourceUsageSnapshot()), TypeError)]:
        with pytest.raises(cls):
            e.evaluate(*bad)
    assert len(e.records()) == 4  # refused calls record nothing
    with pytest.raises(ValueError) as info:
        e.evaluate("Data_Access", sup, r.ResourceUsageSnapshot())
    assert str(info.value) == ('unknown action type: "Data_Access". Valid values: llm_call, tool_call, data_access, '
                               'sub_agent_spawn, user_interaction, policy_decision')
    e.promote()
    assert e.records() == []
    e.evaluate("llm_call", sup, r.ResourceUsageSnapshot(llm_calls_used=30))
    assert e.report().divergent_count == 0


def test_shadow_history_is_bounded_and_capabilities_follow_the_action():
    e = shadow_pair(max_records=2)
    for used in (1, 2, 3):
        e.evaluate("llm_call", r.TrustLevel.restricted(), r.ResourceUsageSnapshot(llm_calls_used=used))
    assert len(e.records()) == 2 and e.report().total_evaluated == 2
    e.clear_records()
    assert e.report().total_evaluated == 0
    restricted = r.TrustLevel.restricted()
    verdicts = {a: e.evaluate(a, restricted, r.ResourceUsageSnapshot())["variant"]
                for a in ("llm_call", "user_interaction", "policy_decision", "data_access", "sub_agent_spawn")}
    assert verdicts == {"llm_call": "auto_approved", "user_interaction": "auto_approved",
                        "policy_decision": "auto_approved", "data_access": "blocked", "sub_agent_spawn": "blocked"}
    # A bound of 0 still keeps the newest record.
    zero = shadow_pair(0)
    assert repr(zero) == "ShadowEnforcer(max_records=0)"
    for used in (1, 2, 3):
        zero.evaluate("llm_call", restricted, r.ResourceUsageSnapshot(llm_calls_used=used))
    assert len(zero.records()) == 1 and zero.report().total_evaluated == 1
    with pytest.raises(TypeError) as info:
        r.MorvelShadowEnforcer({}, r.VerificationConfig())
    assert names_argument(info, "production_config")
    for cls in (r.MorvelShadowRecord, r.MorvelShadowReport):
        with pytest.raises(TypeError):
            cls()

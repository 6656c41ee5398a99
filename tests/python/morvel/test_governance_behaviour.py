"""Trust values, the posture system, the gradient through the shadow enforcer, multi-signature
interop with PyNaCl, circuit breakers and the governed runtime's run."""

import hashlib
import json
import threading

import pytest

from rudivir import _rudivir as r

nacl_signing = pytest.importorskip("nacl.signing")
from nacl.exceptions import BadSignatureError  # noqa: E402

PREFIX = b"QORV-MULTISIG-v1:"


def names_argument(info, name):
    return f"'{name}'" in " ".join([str(info.value)] + list(getattr(info.value, "__notes__", [])))


# ---- trust values and postures -----------------------------------------------------------

def test_levels_compare_only_among_themselves():
    auto = r.TrustLevel.autonomous()
    assert auto.as_u8() == 3 and (auto == 3) is False and auto != 3
    assert r.TrustLevel.full() == r.TrustLevel.full() and not (r.TrustLevel.full() != r.TrustLevel.full())
    for op in (lambda: auto < r.TrustLevel.full(), lambda: hash(auto), lambda: {r.QorvPosture.delegated()}):
        with pytest.raises(TypeError):
            op()
    assert r.QorvPosture.shared_planning() != r.TrustLevel.supervised()
    assert r.QorvPosture.shared_planning().to_trust_level() == r.TrustLevel.supervised()
    assert len({r.Capability.tool_call(), r.Capability.tool_call()}) == 1


def test_refused_transition_names_both_levels():
    system = r.PostureSystem(r.TrustLevel.untrusted())
    with pytest.raises(RuntimeError) as info:
        system.transition_to(r.TrustLevel.supervised(), "skip a step")
    assert str(info.value) == ("posture transition denied from Untrusted to Supervised: transition from Untrusted to "
                               "Supervised is not in the allowed transitions map")
    assert system.current_level() == r.TrustLevel.untrusted()


def test_competencies_and_array_form_reports():
    for given, kept in [(9, 5), (0, 1), (3, 3), (255, 5)]:
        assert r.CompetencyRequirement(r.HumanCompetency.ethical_judgment(), given, "why").min_level == kept
    with pytest.raises(OverflowError):
        r.CompetencyRequirement(r.HumanCompetency.ethical_judgment(), 256, "why")
    report = r.ComplianceReport.from_json(json.dumps(["T", "F", "Compliant", [], "2025-03-01T14:00:00+02:00", 0, 0]))
    assert (report.title, report.framework, report.section_count) == ("T", "F", 0)
    assert report.overall_status.is_compliant()
    written = json.loads(report.to_json())
    assert written["generated_at"] == "2025-03-01T12:00:00Z" and written["sections"] == []


def test_verification_config_ordering_message():
    with pytest.raises(ValueError) as info:
        r.VerificationConfig(0.5, 0.5)
    assert str(info.value) == ("invalid configuration: flag_threshold (0.5) must be strictly less than "
                               "hold_threshold (0.5)")


# ---- shadow enforcer ---------------------------------------------------------------------

def enforcer(**kwargs):
    return r.MorvelShadowEnforcer(r.VerificationConfig(0.80, 0.95), r.VerificationConfig(0.50, 0.70), **kwargs)


@pytest.mark.parametrize("used, variant, shadow, divergent", [
    (5, "auto_approved", "auto_approved", False),
    (30, "auto_approved", "flagged", True),
    (48, "held", "held", False),
])
def test_shadow_pairs(used, variant, shadow, divergent):
    e = enforcer()
    got = e.evaluate("llm_call", r.TrustLevel.supervised(), r.ResourceUsageSnapshot(llm_calls_used=used))
    assert list(got) == ["variant", "is_auto_approved", "is_blocked"] and got["variant"] == variant
    record = e.records()[0]
    assert (record.production_verdict, record.shadow_verdict, record.divergent) == (variant, shadow, divergent)


@pytest.mark.parametrize("divergent_of_20, recommendation", [(0, "Promote"), (1, "Keep"), (4, "Keep"), (5, "Revert")])
def test_shadow_recommendations(divergent_of_20, recommendation):
    e = enforcer()
    level = r.TrustLevel.autonomous()
    for i in range(20):
        e.evaluate("tool_call", level, r.ResourceUsageSnapshot(llm_calls_used=30 if i < divergent_of_20 else 5))
    report = e.report()
    assert (report.total_evaluated, report.divergent_count, report.recommendation) == (
        20, divergent_of_20, recommendation)


def test_shadow_history_bound_empty_report_and_promotion():
    empty = enforcer().report()
    assert (empty.total_evaluated, empty.divergence_rate, empty.recommendation) == (0, 0.0, "Promote")
    e = enforcer(max_records=2)
    for used in (1, 2, 3):
        e.evaluate("data_access", r.TrustLevel.supervised(), r.ResourceUsageSnapshot(tool_calls_used=used))
    assert len(e.records()) == 2 and e.report().total_evaluated == 2
    assert [rec.action_type for rec in e.records()] == ["data_access", "data_access"]
    e.evaluate("llm_call", r.TrustLevel.supervised(), r.ResourceUsageSnapshot(llm_calls_used=30))
    assert e.report().divergent_count == 1
    e.promote()
    assert e.records() == []
    e.evaluate("llm_call", r.TrustLevel.supervised(), r.ResourceUsageSnapshot(llm_calls_used=30))
    record = e.records()[0]
    assert (record.production_verdict, record.shadow_verdict, record.divergent) == ("flagged", "flagged", False)


def test_shadow_enforcer_shared_by_threads_during_a_promotion():
    e = enforcer(max_records=100000)
    errors = []

    def work():
        try:
            for _ in range(300):
                e.evaluate("llm_call", r.TrustLevel.full(), r.ResourceUsageSnapshot(llm_calls_used=30))
        except Exception as exc:  # noqa: BLE001 - collected for the assertion
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    e.promote()
    for t in threads:
        t.join()
    assert not errors
    # Only evaluations that read the old configuration before the promotion may diverge.
    assert e.report().divergent_count <= 8


# ---- multi-signature ---------------------------------------------------------------------

def signers(n):
    keys = [nacl_signing.SigningKey(hashlib.sha256(bytes([i])).digest()) for i in range(n)]
    return keys, [bytes(k).hex() for k in keys], [k.verify_key.encode().hex() for k in keys]


def test_two_of_three_signed_by_a_and_c():
    keys, private, public = signers(3)
    policy = r.MultiSigPolicy(2, public)
    payload = b"grant the delegation"
    bundle = r.MultiSigBundle(payload)
    bundle.add_signature(private[0], payload)
    bundle.add_signature(private[2], payload)
    result = policy.validate(bundle, payload)
    assert (result.valid_signatures, result.threshold_met, result.missing_count) == (2, True, 1)
    assert result.missing_signers == [public[1]]


def test_signatures_interoperate_with_pynacl():
    keys, private, public = signers(2)
    payload = b"\x00payload\xff"
    ours = r.MultiSigBundle(payload)
    ours.add_signature(private[0], payload)
    # Our signature verifies in PyNaCl over the prefixed payload.
    theirs = keys[0].sign(PREFIX + payload).signature
    keys[0].verify_key.verify(PREFIX + payload, theirs)
    with pytest.raises(BadSignatureError):
        keys[0].verify_key.verify(payload, theirs)
    # The scheme is deterministic: our bundle holds PyNaCl's own signature bytes.
    assert r.MultiSigPolicy(1, [public[0]]).validate(ours, payload).threshold_met


def test_policy_and_signature_refusals():
    _, private, public = signers(2)
    cases = [
        (lambda: r.MultiSigPolicy(3, public), ValueError, "multi-sig error: threshold 3 exceeds number of signers 2"),
        (lambda: r.MultiSigPolicy(0, public[:1]), ValueError, "multi-sig error: threshold must be at least 1"),
        (lambda: r.MultiSigPolicy(2 ** 32, public), OverflowError, "out of range integral type conversion attempted"),
        (lambda: r.MultiSigPolicy(1, ["ab" * 31]), ValueError, "expected 32-byte key (64 hex chars), got 31 bytes"),
        (lambda: r.MultiSigBundle(b"p").add_signature("ab" * 16, b"p"), ValueError, "expected 32-byte key, got 16 bytes"),
        (lambda: r.MultiSigBundle(b"p").add_signature(private[0], b"q"), ValueError,
         "multi-sig error: payload hash does not match expected value"),
    ]
    for call, error, text in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == text
    assert r.MultiSigPolicy(32, [signers(32)[2][i] for i in range(32)]).threshold == 32
    for payload in (bytearray(b"p"), memoryview(b"p"), [112]):
        with pytest.raises(TypeError) as info:
            r.MultiSigBundle(payload)
        assert names_argument(info, "payload")


# ---- circuit breakers ----------------------------------------------------------------------

def test_breaker_opens_on_the_third_failure_and_reports_states():
    reg = r.CircuitBreakerRegistry(r.CircuitBreakerConfig(failure_threshold=3, open_duration_secs=0,
                                                          success_threshold=2, half_open_max_calls=5))
    assert reg.state("new") == "Closed"
    for _ in range(2):
        reg.record_failure("a")
    assert reg.state("a") == "Closed"
    reg.record_failure("a")
    assert reg.state("a") == "Open"
    assert reg.can_execute("a") and reg.state("a") == "HalfOpen"
    reg.record_success("a")
    assert reg.state("a") == "HalfOpen"
    reg.record_success("a")
    assert reg.state("a") == "Closed"
    for call in (reg.state, reg.record_success, reg.record_failure, reg.can_execute, reg.reset):
        with pytest.raises(ValueError) as info:
            call("")
        assert str(info.value) == "invalid agent ID: agent ID must not be empty"


def test_breaker_counts_survive_eight_threads():
    reg = r.CircuitBreakerRegistry(r.CircuitBreakerConfig(failure_threshold=8 * 250 + 1))

    def work():
        for _ in range(250):
            reg.record_failure("shared")
            reg.can_execute("shared")

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert reg.state("shared") == "Closed"
    reg.record_failure("shared")  # the 2001st consecutive failure: no count was lost
    assert reg.state("shared") == "Open"


# ---- governed runtime --------------------------------------------------------------------

def test_a_fresh_runtime_holds_its_first_egress_unsent():
    client = r.LlmClient.mock()
    agent = r.Agent(r.AgentConfig(model="mock"), llm_client=r.LlmClient.mock())
    rt = r.GovernedAgentRuntime(agent, client, spec_version="another-spec")
    with pytest.raises(r.GovernedEgressDenied) as info:
        rt.run("hello")
    # The runtime keeps no memory, so its first egress is the model call.
    assert str(info.value) == ("governed egress denied fail-closed: outbound llm_call to 'mock' blocked by "
                               "governance: EGRESS_HELD")
    assert isinstance(info.value, r.GovernedRuntimeError)
    assert client.call_count == 0
    # The failed run released the object: it answers again and runs again alike.
    assert (rt.posture(), rt.egress_posture(), rt.memory_mode()) == (
        "pseudo_agent", "pseudo_agent", "unrecorded:binding_has_no_port")
    with pytest.raises(r.GovernedEgressDenied):
        rt.run("")
    with pytest.raises(TypeError) as info:
        rt.run(5)
    assert names_argument(info, "prompt")
    with pytest.raises(TypeError) as info:
        r.GovernedAgentRuntime(client, client)
    assert names_argument(info, "agent")


def test_the_agent_is_checked_before_the_client():
    engine = r.ZelkGovernanceEngine(json.dumps({"org_id": "test", "name": "Test", "departments": []}))
    agent = r.Agent(r.AgentConfig(model="mock"), llm_client=r.LlmClient.mock(), governance=engine,
                    role_address="D1-R1")
    client = r.LlmClient(provider="mock", governance=engine, role_address="D1-R1")
    with pytest.raises(r.GovernedRuntimeError) as info:
        r.GovernedAgentRuntime(agent, client)
    assert str(info.value).startswith("agent already carries a governance interceptor: ")


def test_breaker_open_duration_takes_any_u64():
    config = r.CircuitBreakerConfig(open_duration_secs=2 ** 64 - 1, failure_threshold=1)
    assert config.open_duration_secs == 2 ** 64 - 1
    reg = r.CircuitBreakerRegistry(config)
    reg.record_failure("a")
    assert not reg.can_execute("a") and reg.state("a") == "Open"  # saturated, not wrapped to a short pause
    with pytest.raises(OverflowError):
        r.CircuitBreakerConfig(open_duration_secs=2 ** 64)

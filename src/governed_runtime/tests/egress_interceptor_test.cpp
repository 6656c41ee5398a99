/*
 * Drives the egress decision through the plain check, the attested check_async and evaluate, then
 * tests the refusals used when a runtime is wired up. Some tests take a composed runtime with a
 * working audit chain; others build the interceptor by hand, two of them over a chain that rejects
 * appends. The lower of two postures decides, and the live egress posture starts at the floor, so
 * a test that expects an allow must raise both first.
 */
#include "governed_runtime/egress_interceptor.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "test_support/run.h"

namespace rudivir::governed_runtime {
namespace {

using test_support::run;

// A chain whose store refuses every append.
class RefusingChain final : public delegate::AuditChainEngine {
 public:
  // Only append is replaced, so a decision is still reached as usual and fails at the moment it is
  // to be recorded.
  RefusingChain() : AuditChainEngine(delegate::ChainId{}) {}
  boost::asio::awaitable<std::expected<delegate::AuditChainRecord, qorv::QorvError>> append(core::JsonText) override {
    co_return std::unexpected(qorv::QorvError::ledger_error("store offline"));
  }
};

// The model name becomes the subject of the verdict: llm("m") is reported as "egress llm_call:m"
// and recorded with action "m".
morvel::OutboundEffect llm(std::string model) {
  morvel::OutboundEffect e;
  e.kind = morvel::OutboundEffectKind::LlmCall;
  e.model = std::move(model);
  return e;
}

// Reads the newest record only, so call it straight after the decision of interest. The head comes
// as a result around an optional record, hence the double test: the read must succeed and the
// chain must not be empty.
std::string last_content(delegate::AuditChainEngine& audit) {
  auto head = run(audit.head());
  EXPECT_TRUE(head && *head);
  return core::record_to_json((*head)->content);
}

TEST(GovernedEgress, FreshRuntimeHoldsItsFirstEffectAtThePseudoFloor) {
  auto runtime = GovernedRuntime::compose(qorv::ConstraintEnvelope{});
  ASSERT_TRUE(runtime) << runtime.error().message;
  auto& interceptor = *runtime->interceptor;
  EXPECT_EQ(interceptor.name(), "governed_egress_interceptor");
  auto effect = llm("m");
  auto verdict = run(interceptor.check_async(effect));
  ASSERT_TRUE(verdict);
  EXPECT_FALSE(verdict->allow);
  EXPECT_EQ(verdict->reason, "EGRESS_HELD");
  // The runner was given only the short code; the full reason is found here, on the chain. The
  // whole text is compared, so a change of wording, key order or posture label fails the test.
  EXPECT_EQ(last_content(*runtime->audit),
            R"({"Evidence":{"action":"m","audit_detail":"egress llm_call:m: HELD on dimension 'posture' — delegate at )"
            R"(posture floor 'pseudo_agent' (L1) — every egress effect requires human approval",)"
            R"("event":"delegate.egress.decision","posture":"pseudo_agent","verdict":"hold"}})");

  // Raising one posture is not enough: Supervised for the Delegate against PseudoAgent for egress
  // still gives PseudoAgent.
  runtime->delegate_posture->set(PostureLevel::Supervised);
  // The live egress posture is still the floor: the lower of the two decides.
  EXPECT_EQ(interceptor.check(effect)->reason, "EGRESS_HELD");

  // Above the floor the same call is allowed and recorded with no detail.
  interceptor.set_egress_posture(PostureLevel::Delegated);
  auto allowed = run(interceptor.check_async(effect));
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(allowed->allow);
  // The record names the posture that decided: of Supervised and Delegated the lower is
  // Supervised, although the egress posture was set to Delegated.
  EXPECT_EQ(last_content(*runtime->audit),
            R"({"Evidence":{"action":"m","audit_detail":null,"event":"delegate.egress.decision",)"
            R"("posture":"supervised","verdict":"allow"}})");
}

TEST(GovernedEgress, ChecksAndRecordsAboveTheFloor) {
  auto audit = std::make_shared<delegate::AuditChainEngine>(delegate::ChainId{});
  auto posture = std::make_shared<PostureCell>(PostureLevel::Delegated);
  GovernedEgressInterceptor interceptor(qorv::ConstraintEnvelope{}, audit,
                                        delegate::DelegateId{*core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")},
                                        posture);
  // Only the Delegate's posture was raised; the live egress posture starts at the floor.
  EXPECT_EQ(interceptor.effective_posture(), PostureLevel::PseudoAgent);
  // evaluate is handed its posture, so these rows do not depend on the postures held by the
  // interceptor, which is still at the floor here.
  struct Case {
    PostureLevel posture;
    morvel::OutboundEffectKind kind;
    std::string subject;
    EgressVerdict verdict;
  };
  // The second row shows that a subject of blanks alone counts as no operation and is denied even
  // at Delegated, where the named call in the first row passes. The third is held, not denied,
  // because a person could still approve it.
  const Case cases[] = {
      {PostureLevel::Delegated, morvel::OutboundEffectKind::LlmCall, "m", {EgressVerdict::Kind::Allow, {}}},
      {PostureLevel::Delegated, morvel::OutboundEffectKind::ToolCall, "   ",
       {EgressVerdict::Kind::Deny,
        "unmapped egress effect kind=tool_call action='   ': no governable operation — fail-closed Deny"}},
      {PostureLevel::PseudoAgent, morvel::OutboundEffectKind::MemoryWrite, "k",
       {EgressVerdict::Kind::Hold,
        "egress memory_write:k: HELD on dimension 'posture' — delegate at posture floor 'pseudo_agent' (L1) — every "
        "egress effect requires human approval"}},
  };
  for (const auto& c : cases) EXPECT_EQ(interceptor.evaluate(c.posture, c.kind, c.subject), c.verdict) << c.subject;

  morvel::OutboundEffect tool;
  tool.kind = morvel::OutboundEffectKind::ToolCall;
  // No tool name was set, so target() gives the plain word "tool". The 25 characters compared end
  // two letters into "HELD", enough to show both the subject and the outcome.
  EXPECT_EQ(interceptor.evaluate(PostureLevel::PseudoAgent, tool.kind, tool.target()).reason.substr(0, 25),
            "egress tool_call:tool: HE");
}

TEST(GovernedEgress, UnwritableDecisionDropsToTheFloorAndDenies) {
  auto audit = std::make_shared<RefusingChain>();
  auto posture = std::make_shared<PostureCell>(PostureLevel::Delegated);
  auto interceptor = std::make_shared<GovernedEgressInterceptor>(
      qorv::ConstraintEnvelope{}, audit, delegate::DelegateId{*core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")},
      posture);
  // With both postures at Delegated the effect would be allowed, so the denial below can come only
  // from the failed append, and a fall to the floor is visible.
  interceptor->set_egress_posture(PostureLevel::Delegated);
  // The capture has to exist before the check runs, or the error logged during it would be missed.
  core::ScopedLogCapture capture;
  auto effect = llm("m");
  auto verdict = run(interceptor->check_async(effect));
  // A failed attestation is still reported as a verdict, not as an error, so the outer result
  // holds a value and the refusal is in allow and reason.
  ASSERT_TRUE(verdict);
  EXPECT_FALSE(verdict->allow);
  EXPECT_EQ(verdict->reason, "EGRESS_DENIED");
  EXPECT_EQ(interceptor->egress_posture(), PostureLevel::PseudoAgent);
  EXPECT_EQ(posture->get(), PostureLevel::Delegated);  // the Delegate's own posture is not lowered
  int errors = 0;
  // Other log events are let through; what is fixed is one Error from the egress target for one
  // failed attestation.
  for (const auto& e : capture.events())
    if (e.target == "rudivir_governed_runtime::egress" && e.level == core::LogLevel::Error) ++errors;
  EXPECT_EQ(errors, 1);
}

TEST(GovernedEgress, AllowedEffectIsRefusedWhenItsAttestationFails) {
  // The chain accepts nothing, so even an allowed decision becomes a denial at the floor.
  auto audit = std::make_shared<RefusingChain>();
  auto posture = std::make_shared<PostureCell>(PostureLevel::Delegated);
  GovernedEgressInterceptor interceptor(qorv::ConstraintEnvelope{}, audit,
                                        delegate::DelegateId{*core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")},
                                        posture);
  interceptor.set_egress_posture(PostureLevel::Delegated);
  // The plain check writes nothing to the chain, so the refusing store does not affect it. It
  // shows that the decision itself is an allow before check_async turns it into a denial.
  EXPECT_TRUE(interceptor.check(llm("m"))->allow);
  auto effect = llm("m");
  EXPECT_EQ(run(interceptor.check_async(effect))->reason, "EGRESS_DENIED");
  // The Delegate is still at Delegated, but the egress posture fell, and the lower one counts for
  // later effects.
  EXPECT_EQ(interceptor.effective_posture(), PostureLevel::PseudoAgent);
}

TEST(GovernedEgress, CompositionRefusals) {
  auto runtime = GovernedRuntime::compose(qorv::ConstraintEnvelope{});
  ASSERT_TRUE(runtime);
  // A null pointer stands for a runner with no interceptor yet, the one case shown here that is
  // accepted.
  EXPECT_TRUE(refuse_second_interceptor(nullptr));
  auto second = refuse_second_interceptor(runtime->interceptor);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message.starts_with("runner already carries an outbound interceptor"));
  // The chain's own ledger passes, while a separate ledger of the same type is refused below: the
  // connector has to share the store itself, not merely its kind.
  EXPECT_TRUE(refuse_split_ledger(runtime->audit->ledger(), *runtime->audit));
  auto split = refuse_split_ledger(std::make_shared<qorv::InMemoryLedger>(), *runtime->audit);
  ASSERT_FALSE(split);
  EXPECT_TRUE(split.error().message.starts_with("split-ledger connector refused"));

  // The genesis carries this pair's public key in hex and is verified with the same pair, which
  // gives a proof minted under delegate-spec-1.0.
  auto owner = *qorv::generate_keypair();
  delegate::GenesisRecord genesis;
  genesis.block.public_key_hex = qorv::to_hex(crypto::ByteView(owner.public_key));
  genesis.spec_version = "delegate-spec-1.0";
  auto proof = delegate::verify_genesis(genesis, owner);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(check_proof_spec_version(*proof, "delegate-spec-1.0"));
  // The same proof is now set against another declared version. The message must name the proof's
  // version first and the Delegate's second, so swapped arguments would show.
  EXPECT_EQ(check_proof_spec_version(*proof, "delegate-spec-2.0").error().message,
            "genesis-proof spec-version mismatch: the RehydrationProof was minted under spec version "
            "delegate-spec-1.0 but the Delegate declares spec version delegate-spec-2.0 -- the verified genesis does "
            "not authorise governing this Delegate, refused fail-closed");
}

}  // namespace
}  // namespace rudivir::governed_runtime

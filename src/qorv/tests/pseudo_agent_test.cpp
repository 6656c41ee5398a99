/*
 * Tests an agent that acts for a named human: it signs overrides and approvals with the human's
 * key and revokes the delegations that human issued. For the signed records, the tests rebuild the
 * exact signing text and show which members it covers and which it leaves out. The revocation test
 * builds a small delegation tree under a clock moved by hand and checks which entries end up
 * revoked.
 */
#include "qorv/pseudo_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "test_keys.h"

namespace rudivir::qorv {
namespace {

using testing::seeded;

constexpr core::Timestamp kAt{1'700'000'000, 250'000'000};  // 2023-11-14T22:13:20.250Z

// The chain's clock shares this time through the pointer, so assigning to `*t.now` moves time for
// a chain that already exists.
struct TestClock {
  std::shared_ptr<core::Timestamp> now = std::make_shared<core::Timestamp>(core::Timestamp{1'700'000'000, 0});
  Clock clock() const {
    return [now = now] { return *now; };
  }
};

// Each call makes a new agent with the same name and key, so calling it twice still stands for the
// same human.
PseudoAgent alice() {
  return PseudoAgent(HumanOrigin{"alice", "admin", std::nullopt, kAt}, std::make_shared<KeyPair>(seeded(4)));
}

TEST(PseudoAgentTest, OverrideSignsTheCanonicalTextOfItsSixMembers) {
  const PseudoAgent agent = alice();
  auto record = agent.override_block(ActionType::ToolCall, "caf\xc3\xa9 \"q\"", core::Timestamp{1'800'000'000, 0}, kAt);
  ASSERT_TRUE(record) << record.error().to_string();
  // The id is taken from the record itself, since the test does not choose it.
  const std::string id = record->override_id.hyphenated();
  const std::string expected = R"({"action":"override_block","authorized_at":"2023-11-14T22:13:20.250+00:00",)"
                               R"("authorized_by":"alice","capability":"tool_call","justification":"caf\u00e9 \"q\"",)"
                               R"("override_id":")" + id + R"("})";
  EXPECT_EQ(*override_signing_text(*record), expected);
  EXPECT_TRUE(verify_signature(record->signature, agent.verifying_key(), expected));
  // The expiry is advisory: another expiry leaves the signed text as it was.
  BlockOverride other = *record;
  other.expires_at.reset();
  EXPECT_EQ(*override_signing_text(other), expected);
  EXPECT_EQ(record->authorized_by, "alice");
}

TEST(PseudoAgentTest, ApprovalCoversTheAgentButNotTheHoldId) {
  const PseudoAgent agent = alice();
  auto first = agent.approve_escalation("agent-7", "read only", kAt);
  auto second = agent.approve_escalation("agent-7", "read only", kAt);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->hold_id, second->hold_id);
  // The hold ids differ but the signatures match, so the hold id lies outside the signed text and
  // the signature does not vouch for it.
  EXPECT_EQ(first->signature, second->signature);
  EXPECT_EQ(*approval_signing_text(*first),
            R"({"action":"approve_escalation","agent_id":"agent-7","approved_at":"2023-11-14T22:13:20.250+00:00",)"
            R"("approved_by":"alice","justification":"read only"})");
  auto other_agent = agent.approve_escalation("agent-8", "read only", kAt);
  EXPECT_NE(other_agent->signature, first->signature);
}

TEST(PseudoAgentTest, RevokesWhatTheHumanIssuedOnceEach) {
  TestClock t;
  DelegationChain chain(seeded(9), t.clock());
  auto issue = [&](std::string delegator, std::string delegate, std::optional<core::Uuid> parent,
                   std::optional<core::Timestamp> expires) {
    DelegationRequest q;
    q.delegator = std::move(delegator);
    q.delegate = std::move(delegate);
    q.capabilities = {ActionType::LlmCall};
    q.parent_delegation_id = parent;
    q.expires_at = expires;
    return chain.delegate_capabilities(q)->delegation_id;
  };
  const auto own = issue("alice", "alice", std::nullopt, std::nullopt);
  // Child of `own`, so two reasons apply to it: alice issued it, and its parent is revoked. It
  // must still be reported only once.
  const auto below = issue("alice", "bob", own, std::nullopt);
  // Issued by bob, yet revoked along with its parent `below`.
  const auto under_bob = issue("bob", "carol", below, std::nullopt);
  // Here alice only receives the delegation, so it must survive.
  const auto others = issue("dave", "alice", std::nullopt, std::nullopt);
  // Names are compared with regard to case: "Alice" is someone else.
  const auto case_differs = issue("Alice", "erin", std::nullopt, std::nullopt);
  const auto at_now = issue("alice", "frank", std::nullopt, core::Timestamp{1'700'000'010, 0});
  // Expired five seconds before the clock's new time, so it is skipped and stays unmarked.
  const auto expired = issue("alice", "gina", std::nullopt, core::Timestamp{1'700'000'005, 0});
  *t.now = core::Timestamp{1'700'000'010, 0};  // `at_now` expires this very instant: still active

  auto revoked = alice().revoke_all_delegations(chain);
  ASSERT_TRUE(revoked) << revoked.error().to_string();
  std::vector<core::Uuid> got = *revoked;
  // Both lists are sorted because the test does not rely on the order of revocation.
  std::sort(got.begin(), got.end());
  std::vector<core::Uuid> want{own, below, under_bob, at_now};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  for (const auto& id : {others, case_differs, expired}) EXPECT_FALSE(chain.delegations().at(id).revoked);
  // A second pass finds nothing, since entries already revoked are not reported again.
  EXPECT_TRUE(alice().revoke_all_delegations(chain)->empty());
}

}  // namespace
}  // namespace rudivir::qorv

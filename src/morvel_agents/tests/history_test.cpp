/*
 * Checks how a conversation history cuts long tool output and folds old turns into a summary, and
 * how subtasks are cleared by the context keys they declare. The history tests need no fixture.
 * The authorization tests build hooks from a GovernanceComponents that the test keeps, so the
 * audit trail and clearance records it reads or changes are the ones the hooks use. Several checks
 * look at the last audit record, so they must follow directly on the call that wrote it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "morvel_agents/history.h"

namespace rudivir::morvel_agents {
namespace {

TEST(ConversationHistory, ToolResultsAreCutOnACharacterBoundary) {
  ConversationHistory h;
  h.add_turn(HistoryRole::Tool, std::string(10001, 'x'));
  h.add_turn(HistoryRole::User, std::string(10001, 'x'));
  const HistoryTurn& tool = h.turns()[0];
  // 10000 bytes are kept and the 15-byte marker is added on top: 10000 + 15 = 10015. The estimate
  // is a quarter of that stored size, rounded down: 10015 / 4 = 2503.
  EXPECT_EQ(tool.content.size(), 10015u);
  EXPECT_TRUE(tool.content.ends_with("... [truncated]"));
  EXPECT_EQ(tool.token_estimate, 2503u);
  EXPECT_TRUE(tool.truncated);
  // A user turn of the same length is left whole.
  EXPECT_EQ(h.turns()[1].content.size(), 10001u);
  EXPECT_FALSE(h.turns()[1].truncated);

  // The third setting is the tool limit in bytes, here 4. In the text below é takes the fourth and
  // fifth byte, so a cut after 4 would split it; the cut moves back to 3 and leaves "abc".
  ConversationHistory small(HistoryConfig{50, 100000, 4, 2000});
  small.add_turn(HistoryRole::Tool, "abc\xc3\xa9z");  // the cut falls inside é
  EXPECT_EQ(small.turns()[0].content, "abc... [truncated]");
  small.add_turn(HistoryRole::Tool, "");
  // Empty output counts as zero tokens, with no minimum of one, and gains no marker.
  EXPECT_EQ(small.turns()[1].token_estimate, 0u);
  EXPECT_FALSE(small.turns()[1].truncated);
}

TEST(ConversationHistory, CompactionFoldsTheOldestTurns) {
  ConversationHistory h;
  for (int i = 0; i < 51; ++i) {
    std::string content = "t";
    content += std::to_string(i);
    // Only t0 is a system turn, which shows that this role does not protect the oldest turn from
    // being folded.
    h.add_turn(i == 0 ? HistoryRole::System : HistoryRole::Assistant, std::move(content));
  }
  EXPECT_TRUE(h.needs_compaction());
  h.compact();
  // 51 turns against a limit of 50 fold just one, the oldest.
  EXPECT_EQ(h.len(), 50u);
  EXPECT_EQ(h.summary(), "system: t0");
  EXPECT_FALSE(h.needs_compaction());
  h.add_turn(HistoryRole::User, "u1");
  h.add_turn(HistoryRole::Tool, "r1");
  h.compact();
  // 52 turns fold two more, and their lines are appended to the earlier summary instead of
  // replacing it. The text is 38 bytes long, so its estimate is 38 / 4 = 9.
  EXPECT_EQ(h.summary(), "system: t0\nassistant: t1\nassistant: t2");
  EXPECT_EQ(h.summary_token_estimate(), h.summary()->size() / 4);

  // The token limit is 1 and the 20-byte turn counts as 5, so compaction is asked for. A single
  // turn is within the 50 allowed, though, so compact() folds nothing and no summary appears.
  ConversationHistory tokens(HistoryConfig{50, 1, 10000, 2000});
  tokens.add_turn(HistoryRole::User, "more than four bytes");
  EXPECT_TRUE(tokens.needs_compaction());
  tokens.compact();
  EXPECT_EQ(tokens.len(), 1u);
  EXPECT_FALSE(tokens.summary());
}

TEST(ConversationHistory, RoleWords) {
  EXPECT_EQ(parse_history_role("Assistant").value(), HistoryRole::Assistant);
  EXPECT_EQ(parse_history_role("TOOL").value(), HistoryRole::Tool);
  // The error quotes the word in lower case, so "Bot" is reported as 'bot' too.
  EXPECT_EQ(parse_history_role("bot").error(), "unknown role: 'bot'");
  EXPECT_EQ(parse_history_role("Bot").error(), "unknown role: 'bot'");
}

GovernanceComponents components() {
  GovernanceComponents c;
  c.lifecycle = std::make_shared<AgentLifecycleManager>();
  c.lifecycle->set_agent_limit(50);
  c.accountability = std::make_shared<AccountabilityTracker>();
  c.clearance = std::make_shared<ClearanceEnforcer>();
  // Takes the same lifecycle object as the rest, so a cascade acts on the agents registered there.
  c.cascade = std::make_shared<CascadeManager>(c.lifecycle);
  c.bypass = std::make_shared<BypassManager>();
  c.vacancy = std::make_shared<VacancyManager>();
  c.dereliction = *DerelictionDetector::create();
  c.budget = std::make_shared<GovernanceBudgetTracker>(1.0);
  c.audit = std::make_shared<AuditTrail>();
  c.transport = std::make_shared<MessageTransport>();
  return c;
}

// Only the description and the declared keys vary. The members are filled by position, so a change
// to their order in Subtask has to be followed here.
Subtask with_keys(std::string description, std::vector<std::string> keys) {
  return Subtask{std::move(description), {}, 0.1, {}, std::move(keys)};
}

TEST(ContextAuthorization, PassesWithoutHooksAndAuditsAPass) {
  auto subtasks = std::vector<Subtask>{with_keys("a", {}), with_keys("b", {})};
  EXPECT_EQ(authorize_context_keys(nullptr, subtasks).value(), subtasks);

  GovernanceComponents c = components();
  auto hooks = GovernanceHooks::create(c).value();
  EXPECT_EQ(authorize_context_keys(hooks.get(), subtasks).value(), subtasks);
  auto records = c.audit->records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().event_type, AuditEventType::GovernanceDecision);
  // A call without keys passes, but the record says outright that no check ran, so the pass cannot
  // be read as an approval.
  EXPECT_EQ(records.back().action, "context authorization: NO key-level clearance check ran — zero declared keys");
  EXPECT_EQ(core::to_json(records.back().context),
            R"({"keys_checked":0,"orchestrator_id":")" + hooks->supervisor_agent_id.hyphenated() +
                R"(","subtasks":2,"subtasks_without_keys":2})");

  auto keyed = std::vector<Subtask>{with_keys("a", {"x", "y"}), with_keys("b", {})};
  ASSERT_TRUE(authorize_context_keys(hooks.get(), keyed));  // restricted holds restricted keys
  EXPECT_EQ(c.audit->records().back().action, "context authorization: every declared context key was authorized");
}

TEST(ContextAuthorization, FirstKeyAboveTheClearanceHalts) {
  GovernanceComponents c = components();
  // Without a classifier both keys count as restricted, which is above the public clearance given
  // here. Key "a" is met first and ends the check, so neither the error nor the record mentions
  // "b".
  auto hooks = GovernanceHooks::create(c, ClearanceLevel::Public).value();
  const std::string id = hooks->supervisor_agent_id.hyphenated();
  auto denied = authorize_context_keys(hooks.get(), {with_keys("first", {"a", "b"})});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "governance violation: clearance denied for context key 'a': orchestrator " + id +
                                          " holds public; context key 'a' is classified restricted");
  const AuditRecord last = c.audit->records().back();
  EXPECT_EQ(last.event_type, AuditEventType::ClearanceViolation);
  EXPECT_EQ(last.action, "clearance denied for context key: a");
  EXPECT_EQ(last.agent_id, hooks->supervisor_agent_id);
  EXPECT_EQ(core::to_json(last.context),
            R"({"detail":"orchestrator )" + id +
                R"( holds public; context key 'a' is classified restricted","halted":true,"key":"a","required":"restricted","subtask":"first"})");

  // No clearance record denies even a public key.
  auto classified = std::make_shared<GovernanceHooks>(*hooks);
  // This id has no clearance yet. The copied hooks still share the clearance enforcer in c, which
  // is why set_clearance below takes effect for them.
  classified->supervisor_agent_id = core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  // order.id matches no rule and takes the default level, public; customer.email matches
  // customer.* and is secret.
  classified->context_classifier = std::make_shared<const ContextClassifier>(
      ClearanceLevel::Public, std::vector<ContextClassifier::Rule>{{"customer.*", ClearanceLevel::Secret}});
  auto unknown = authorize_context_keys(classified.get(), {with_keys("s", {"order.id"})});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "governance violation: clearance denied for context key 'order.id': orchestrator "
            "67e55044-10b1-426f-9247-bb680e5fe0c8 has NO clearance record, so it is denied at every level; context "
            "key 'order.id' is classified public");

  c.clearance->set_clearance(classified->supervisor_agent_id, ClearanceLevel::Confidential);
  EXPECT_TRUE(authorize_context_keys(classified.get(), {with_keys("s", {"order.id"})}));
  // One key above the level denies the whole call, even after an earlier key has passed: the
  // holder has confidential, which covers order.id but not the secret customer.email.
  EXPECT_FALSE(authorize_context_keys(classified.get(), {with_keys("s", {"order.id", "customer.email"})}));
}

}  // namespace
}  // namespace rudivir::morvel_agents

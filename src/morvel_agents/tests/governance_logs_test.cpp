/*
 * Checks the two append-only logs of governance: the reasoning store, filled through an emitter,
 * and the audit trail, written to directly. Both keep records in the order they were added and can
 * filter them, by node in the one and by agent in the other. The tests cover how values are
 * normalised and worded on the way in, what the filters leave out, and whether the audit trail
 * loses anything when several threads append and read at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/json.h"
#include "morvel_agents/governance/audit_trail.h"
#include "morvel_agents/governance/reasoning.h"
#include "governance_clock.h"

namespace rudivir::morvel_agents {
namespace {

using governance_testing::uuid;

TEST(ReasoningStore, EmitsClampedRecordsAndSummarisesDecisions) {
  auto store = std::make_shared<ReasoningStore>();
  EXPECT_EQ(store->len(), 0u);
  EXPECT_TRUE(store->is_empty());
  EXPECT_TRUE(store->summary().empty());

  TraceEmitter emitter(store);
  // Confidence is given in basis points, where 10000 means 1.0. The 12000 passed here is clamped
  // to 10000 rather than rejected, and 2500 below reads back as 0.25.
  auto first = emitter.emit(OrchestrationDecision::decomposition(3), "three parts", {"one", "two"}, 12000, "n1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->confidence_bps, 10000);
  EXPECT_DOUBLE_EQ(first->confidence(), 1.0);
  EXPECT_EQ(first->id.version(), 4u);
  EXPECT_EQ(first->alternatives, (std::vector<std::string>{"one", "two"}));
  auto second = emitter.emit(OrchestrationDecision::design("parse CSV", true), "new", {}, 2500);
  EXPECT_DOUBLE_EQ(second->confidence(), 0.25);
  EXPECT_EQ(second->decision, "Design: novel agent-spec for \"parse CSV\"");
  // The flag picks the wording, "novel" for true and "matched" for false. This is also the second
  // record for n1, with one that has no node id in between.
  emitter.emit(OrchestrationDecision::design("x", false), "", {}, 0, "n1");
  emitter.emit(OrchestrationDecision::recomposition("retry", 2), "", {}, 0);
  emitter.emit(OrchestrationDecision::context_injection("semantic", 4), "", {}, 0);
  emitter.emit(OrchestrationDecision::escalation("halt"), "", {}, 0);

  // The lines follow the order of emission, one per record, and are built from the decision alone;
  // rationale and alternatives do not appear.
  EXPECT_EQ(store->summary(), (std::vector<std::string>{
                                  "Decomposition: split objective into 3 subtasks",
                                  "Design: novel agent-spec for \"parse CSV\"",
                                  "Design: matched agent-spec for \"x\"",
                                  "Recomposition: chose retry strategy (2 actions)",
                                  "ContextInjection: semantic selected 4 keys",
                                  "Escalation: action=halt",
                              }));
  auto for_node = store->records_for_node("n1");
  ASSERT_EQ(for_node.size(), 2u);
  EXPECT_EQ(for_node[0].id, first->id);
  EXPECT_TRUE(store->records_for_node("n9").empty());
  EXPECT_TRUE(store->records_for_node("").empty());  // records without a node id never match
}

TEST(AuditTrail, EventTypesRecordsAndAgentFilter) {
  // The order of this table matters: the position of a name must equal the numeric value of its
  // enum member, which the cast in the loop checks. A new event type needs its name in the same
  // place.
  const char* names[] = {"agent_spawned",       "agent_terminated",    "plan_created",      "plan_modified",
                         "cascade_triggered",   "bypass_approved",     "bypass_rejected",   "escalation_raised",
                         "clearance_violation", "dereliction_detected", "budget_warning",   "governance_decision"};
  for (std::size_t i = 0; i < 12; ++i) {
    auto parsed = parse_audit_event_type(names[i]);
    ASSERT_TRUE(parsed) << names[i];
    EXPECT_EQ(static_cast<std::size_t>(*parsed), i);
    EXPECT_EQ(audit_event_type_text(*parsed), names[i]);
  }
  EXPECT_EQ(parse_audit_event_type("bogus").error(), "unknown audit event type: 'bogus'");
  // Matching is case-sensitive.
  EXPECT_FALSE(parse_audit_event_type("Agent_Spawned"));

  governance_testing::ManualClock clock;
  AuditTrail trail(clock.clock());
  EXPECT_TRUE(trail.is_empty());
  const auto a = uuid(1), b = uuid(2);
  // Recorded before the clock moves, so its timestamp must stay one second behind the clock's
  // later reading.
  auto r1 = trail.record(AuditEventType::AgentSpawned, "spawn", a, std::nullopt, *core::read_json_value(R"({"n":1})"));
  clock.advance_secs(1);
  trail.record(AuditEventType::PlanCreated, "plan", std::nullopt, std::nullopt, core::Value());
  trail.record(AuditEventType::AgentTerminated, "end", b, uuid(9), core::Value());
  trail.record(AuditEventType::BudgetWarning, "warn", a, std::nullopt, core::Value());
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->timestamp.secs + 1, clock.now().secs);
  EXPECT_EQ(core::to_json(r1->context), R"({"n":1})");
  EXPECT_EQ(trail.len(), 4u);
  // The plan record has no agent and b's record has another, so two of the four remain, in the
  // order they were written.
  auto for_a = trail.records_for_agent(a);
  ASSERT_EQ(for_a.size(), 2u);
  EXPECT_EQ(for_a[0].action, "spawn");
  EXPECT_EQ(for_a[1].action, "warn");
  EXPECT_EQ(trail.records_for_agent(b).at(0).reasoning_trace_id, uuid(9));
}

TEST(AuditTrail, ConcurrentAppendsAreAllKeptAndReadsSeeWholeRecords) {
  AuditTrail trail;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Four threads append 250 records apiece, each thread under its own agent id, which lets the
      // end of the test check the total of 1000 as well as one thread's share.
      for (int i = 0; i < 250; ++i) {
        trail.record(AuditEventType::GovernanceDecision, std::to_string(t), uuid(static_cast<std::uint8_t>(t)),
                     std::nullopt, core::Value());
        // Reads happen at i = 0, 50, 100, 150 and 200, while other threads may be appending. A
        // failed assertion leaves only this thread's function, and the records it then skips make
        // the final count fail too.
        if (i % 50 == 0) {
          for (const auto& r : trail.records()) ASSERT_FALSE(r.action.empty());
        }
      }
    });
  // All threads must be joined before counting, and before the trail they hold by reference is
  // destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(trail.len(), 1000u);
  EXPECT_EQ(trail.records_for_agent(uuid(2)).size(), 250u);
}

}  // namespace
}  // namespace rudivir::morvel_agents

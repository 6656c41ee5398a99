/*
 * Builds a full set of governance components in memory and checks what is derived from them. The
 * hooks tests keep their own pointers to the components, change state through those and then read
 * it back through a snapshot, which works because the hooks share the components instead of
 * copying them. The remaining tests take one part at a time: pattern rules for context keys,
 * one-time reporting of orphans, and engine construction with its defaults, budget conversion and
 * wrapped errors. The vacancy test runs on a hand-moved clock, so its timestamp can be compared
 * exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "morvel_agents/governance/hooks.h"
#include "morvel_agents/zelk_engine.h"
#include "governance_clock.h"

namespace rudivir::morvel_agents {
namespace {

using governance_testing::uuid;

// The lifecycle manager has to exist before the cascade manager, which is built on it: a cascade
// then ends the same agents that a snapshot counts. The budget is in dollars, and the tests pass
// zero and negative amounts too.
GovernanceComponents components(double budget_usd) {
  GovernanceComponents c;
  c.lifecycle = std::make_shared<AgentLifecycleManager>();
  c.lifecycle->set_agent_limit(50);
  c.accountability = std::make_shared<AccountabilityTracker>();
  c.clearance = std::make_shared<ClearanceEnforcer>();
  c.cascade = std::make_shared<CascadeManager>(c.lifecycle);
  c.bypass = std::make_shared<BypassManager>();
  c.vacancy = std::make_shared<VacancyManager>();
  c.dereliction = *DerelictionDetector::create();
  c.budget = std::make_shared<GovernanceBudgetTracker>(budget_usd);
  c.audit = std::make_shared<AuditTrail>();
  c.transport = std::make_shared<MessageTransport>();
  return c;
}

TEST(GovernanceSnapshot, FreshFormAndNonFiniteFloats) {
  EXPECT_EQ(GovernanceSnapshot{}.serialize(),
            R"({"budget_remaining_pct":100.0,"budget_consumed_microdollars":0,"plan_progress_pct":0.0,)"
            R"("nodes_completed":0,"nodes_total":0,"held_actions_count":0,"active_agents_count":0,)"
            R"("cascade_events_count":0})");
  // JSON has no infinity or NaN, so both come out as null. The largest 64-bit count must keep all
  // its digits, which it would lose on a detour through a double.
  GovernanceSnapshot odd;
  odd.budget_remaining_pct = std::numeric_limits<double>::infinity();
  odd.plan_progress_pct = std::nan("");
  odd.nodes_total = UINT64_MAX;
  EXPECT_EQ(odd.serialize(),
            R"({"budget_remaining_pct":null,"budget_consumed_microdollars":0,"plan_progress_pct":null,)"
            R"("nodes_completed":0,"nodes_total":18446744073709551615,"held_actions_count":0,)"
            R"("active_agents_count":0,"cascade_events_count":0})");
}

TEST(GovernanceHooks, CreatedHooksCarryTheRunDefaultsAndSnapshotTheComponents) {
  auto c = components(10.0);
  // Creation also registers a freshly made supervisor id with the clearance enforcer, at the level
  // passed here, so the lookup through c.clearance below finds it.
  auto hooks = GovernanceHooks::create(c, ClearanceLevel::Secret);
  ASSERT_TRUE(hooks);
  const GovernanceHooks& h = **hooks;
  EXPECT_EQ(h.role_address, "D1-R1");
  EXPECT_EQ(h.hold_timeout, core::Duration::from_secs(300));
  EXPECT_EQ(h.clearance, ClearanceLevel::Secret);
  EXPECT_FALSE(h.on_node_entry);
  EXPECT_EQ(h.supervisor_agent_id.version(), 4u);
  EXPECT_EQ(c.clearance->get_clearance(h.supervisor_agent_id), ClearanceLevel::Secret);
  // With no rules supplied, an arbitrary key falls to Restricted, not to an open level.
  EXPECT_EQ(h.context_classifier->classify("anything"), ClearanceLevel::Restricted);
  EXPECT_EQ(h.lifecycle, c.lifecycle);
  EXPECT_EQ(h.audit, c.audit);

  // Zero of zero nodes must give a progress of 0 and not NaN; a NaN would also make this
  // comparison fail, since it never equals itself.
  auto fresh = h.snapshot(0, 0);
  EXPECT_EQ(fresh, GovernanceSnapshot{});

  // 2.5 of 10 dollars leaves 75 percent and is reported as 2,500,000 microdollars.
  ASSERT_TRUE(c.budget->record_consumption("financial", 2.5));
  auto a = *c.lifecycle->spawn_for_node("n1", "inline");
  // The third argument makes n2 a child of n1, which is how the cascade on n1 reaches it even
  // though it is waiting; n3 has no parent and stays out of it.
  auto b = *c.lifecycle->spawn_for_node("n2", "inline", a);
  ASSERT_TRUE(c.lifecycle->transition(b, LifecycleState::waiting()));
  ASSERT_TRUE(c.lifecycle->spawn_for_node("n3", "inline"));
  // The hold is placed before the cascade ends its agent and is still counted afterwards, so
  // ending an agent does not clear its held actions.
  ASSERT_TRUE(c.bypass->hold(a, "recover n1", h.hold_timeout));
  ASSERT_TRUE(c.cascade->trigger_cascade(a, CascadeTrigger::ManualOverride, "stop"));
  auto s = h.snapshot(1, 4);
  EXPECT_DOUBLE_EQ(s.budget_remaining_pct, 75.0);
  EXPECT_EQ(s.budget_consumed_microdollars, 2'500'000u);
  EXPECT_DOUBLE_EQ(s.plan_progress_pct, 25.0);
  EXPECT_EQ(s.nodes_completed, 1u);
  EXPECT_EQ(s.nodes_total, 4u);
  EXPECT_EQ(s.held_actions_count, 1u);
  EXPECT_EQ(s.active_agents_count, 1u);  // n3; n1 and n2 went with the cascade
  EXPECT_EQ(s.cascade_events_count, 1u);

  // A budget of zero or less has no meaningful percentage; the snapshot reports 0 remaining
  // instead of dividing by it.
  for (double budget : {0.0, -1.0}) {
    auto none = components(budget);
    EXPECT_EQ((*GovernanceHooks::create(none))->snapshot(0, 0).budget_remaining_pct, 0.0);
  }
  // Spending exactly the whole budget is still accepted by the tracker and leaves 0 percent.
  auto over = components(1.0);
  ASSERT_TRUE(over.budget->record_consumption("financial", 1.0));
  EXPECT_EQ((*GovernanceHooks::create(over))->snapshot(0, 0).budget_remaining_pct, 0.0);
}

TEST(ContextClassifier, FirstMatchingRuleOrTheDefault) {
  ContextClassifier empty(ClearanceLevel::Confidential);
  EXPECT_EQ(empty.classify("x"), ClearanceLevel::Confidential);
  // Rules are tried in order, so the catch-all has to stand last; placed first it would hide the
  // others. While it is there, the default level Public is never reached.
  ContextClassifier c(ClearanceLevel::Public, {{"pii_*_key", ClearanceLevel::Secret},
                                               {"exact", ClearanceLevel::Confidential},
                                               {"ab*ba", ClearanceLevel::TopSecret},
                                               {"*", ClearanceLevel::Restricted}});
  struct Case {
    const char* key;
    ClearanceLevel level;
  } cases[] = {
      {"pii_user_key", ClearanceLevel::Secret}, {"pii__key", ClearanceLevel::Secret},
      {"exact", ClearanceLevel::Confidential},  {"exactly", ClearanceLevel::Restricted},
      {"abba", ClearanceLevel::TopSecret},      {"aba", ClearanceLevel::Restricted},  // prefix and suffix overlap
      {"", ClearanceLevel::Restricted},
  };
  // A star may match nothing: "pii__key" is just "pii_" followed by "_key". The two ends may not
  // share characters, though: "ab*ba" needs at least four, so "aba" falls through to the
  // catch-all.
  for (const auto& k : cases) EXPECT_EQ(c.classify(k.key), k.level) << k.key;
  // Without a catch-all the same overlapping key ends at the default, which shows that the pattern
  // itself turned it down.
  ContextClassifier no_star(ClearanceLevel::Public, {{"ab*ba", ClearanceLevel::Secret}});
  EXPECT_EQ(no_star.classify("aba"), ClearanceLevel::Public);
}

TEST(VacancyManager, ReportsEachOrphanOnceAndRecordsActions) {
  governance_testing::ManualClock clock;
  VacancyManager v(clock.clock());
  const auto parent = uuid(1), a = uuid(2), b = uuid(3);
  // The pair for a appears twice in one call and is reported once; b is skipped because its flag
  // is false. The next call shows that the memory of a also lasts between calls.
  auto first = v.detect_orphans({{parent, a, true}, {parent, b, false}, {parent, a, true}});
  EXPECT_EQ(first, (std::vector<core::Uuid>{a}));
  EXPECT_TRUE(v.detect_orphans({{parent, a, true}}).empty());
  EXPECT_TRUE(v.is_known_orphan(a));
  EXPECT_FALSE(v.is_known_orphan(b));
  auto r = v.record_action(a, parent, OrphanType::ParentFailed, VacancyAction{VacancyAction::Kind::Reassigned, b});
  ASSERT_TRUE(r);
  // Equality holds because the manager reads the injected clock and nothing has advanced it since.
  EXPECT_EQ(r->timestamp, clock.now());
  EXPECT_EQ(vacancy_action_text(r->action), "reassigned");
  EXPECT_EQ(orphan_type_text(r->orphan_type), "parent_failed");
  EXPECT_EQ(v.records().size(), 1u);
}

TEST(ZelkEngine, ConfigurationAndConstruction) {
  zelk::RoleConfig lead;
  lead.id = "lead";
  lead.name = "Lead";
  // The department names its head by role id, and that id must be among the roles listed with it.
  zelk::OrgDefinition org{"o", "Org", {zelk::DepartmentConfig{"eng", "Engineering", "lead", {}, {lead}, {}}}};
  auto engine = ZelkEngine::create(org);
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ(engine->config.model, "");
  EXPECT_EQ(engine->config.budget_usd, 0.0);
  EXPECT_EQ(engine->config.max_agents, 50u);
  EXPECT_TRUE(engine->config.auto_hold_on_governance);
  EXPECT_EQ(engine->budget->total_allocated(), 0u);
  EXPECT_EQ(engine->task_counter->load(), 0u);
  EXPECT_EQ(engine->envelope_cache->size(), 0u);

  struct Case {
    double usd;
    std::uint64_t micros;
  } cases[] = {{2.5, 2'500'000}, {-1.0, 0}, {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), 0}};
  // Dollars become whole microdollars, 2.5 giving 2,500,000. Negative, NaN and infinite budgets
  // are turned into an allocation of 0 rather than an error, so a bad amount never grants
  // spending.
  for (const auto& c : cases) {
    auto e = ZelkEngine::with_config(engine->governance, ZelkEngineConfig{"m", c.usd, 5, false});
    EXPECT_EQ(e.budget->total_allocated(), c.micros) << c.usd;
    EXPECT_NE(e.bypass, engine->bypass);  // fresh state even over one governance engine
    EXPECT_EQ(e.governance, engine->governance);
  }

  // The head role "x" is not in the role list, which holds just "lead", so the governance engine
  // refuses the organisation.
  zelk::OrgDefinition bad{"o", "O", {zelk::DepartmentConfig{"d", "D", "x", {}, {lead}, {}}}};
  auto refused = ZelkEngine::create(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ExecutorError::Kind::EnvelopeAdapter);
  EXPECT_TRUE(refused.error().message().starts_with("envelope adapter error: governance engine creation failed: "))
      << refused.error().message();
  // Building the inner engine directly on the same input yields the expected tail, so the test
  // follows the inner wording and proves that the cause survives the wrapping.
  EXPECT_EQ(refused.error().message(),
            "envelope adapter error: governance engine creation failed: " +
                zelk::ZelkGovernanceEngine::create(bad).error().message());
}

}  // namespace
}  // namespace rudivir::morvel_agents

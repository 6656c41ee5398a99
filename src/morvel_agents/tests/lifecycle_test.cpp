/*
 * Checks the register of agents: when one may be spawned, which state changes are allowed, and how
 * ending one agent spreads to its descendants. Spawning is bounded by the number of active agents
 * and by one agent per node. A final state frees a place under the limit but not the node, and it
 * cannot be left again. The cascade manager works on the same lifecycle object that the test
 * reads, so its effects show up in the records and counts there.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "morvel_agents/governance/lifecycle.h"
#include "governance_clock.h"

namespace rudivir::morvel_agents {
namespace {

TEST(AgentLifecycle, LimitAndOneAgentPerNode) {
  AgentLifecycleManager m;
  m.set_agent_limit(2);
  auto a = m.spawn_for_node("n1", "inline");
  auto b = m.spawn_for_node("n2", "spec-b");
  ASSERT_TRUE(a && b);
  // The refused spawn does not claim n3, so the same node can be taken further down once a place
  // is free.
  auto c = m.spawn_for_node("n3", "spec-c");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "max agents exceeded: limit 2, currently active 2");
  ASSERT_TRUE(m.transition(*a, LifecycleState::completed()));
  ASSERT_TRUE(m.spawn_for_node("n3", "spec-c"));  // a final state frees a place

  m.set_agent_limit(std::nullopt);
  auto again = m.spawn_for_node("n1", "inline");  // n1's agent completed, the node stays taken
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "governance violation: node 'n1' already has an assigned agent");
  // The total covers n1, n2 and n3 including the completed agent; the two refused spawns added
  // nothing. The active count leaves out n1's agent.
  EXPECT_EQ(m.count_total(), 3u);
  EXPECT_EQ(m.count_active(), 2u);
  EXPECT_EQ(m.active_agents().size(), 2u);

  // Zero is a real limit that refuses a spawn even on a fresh node, unlike nullopt, which lifts
  // the limit.
  m.set_agent_limit(0);
  EXPECT_EQ(m.spawn_for_node("n9", "x").error().kind, ExecutorError::Kind::MaxAgentsExceeded);
}

TEST(AgentLifecycle, TransitionsStopAtTerminalStates) {
  governance_testing::ManualClock clock;
  AgentLifecycleManager m(clock.clock());
  auto a = *m.spawn_for_node("n1", "s");
  auto rec = *m.get_record(a);
  EXPECT_EQ(rec.state, LifecycleState::pending());
  EXPECT_EQ(rec.spawned_at, clock.now());
  EXPECT_FALSE(rec.ended_at);
  ASSERT_TRUE(m.transition(a, LifecycleState::running()));
  ASSERT_TRUE(m.transition(a, LifecycleState::pending()));  // back is allowed
  ASSERT_TRUE(m.transition(a, LifecycleState::waiting()));
  // Moves the clock so that the end time can be told from the spawn time.
  clock.advance_secs(3);
  ASSERT_TRUE(m.transition(a, LifecycleState::completed()));
  EXPECT_EQ(m.get_record(a)->ended_at, clock.now());
  auto stuck = m.transition(a, LifecycleState::running());
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(), "invalid state transition: agent " + a.hyphenated() +
                                         " is in terminal state Completed, cannot transition to Running");
  // Asking for the same final state again is refused too, not accepted as a no-op.
  EXPECT_EQ(m.transition(a, LifecycleState::completed()).error().kind, ExecutorError::Kind::InvalidTransition);
  const auto ghost = governance_testing::uuid(5);
  EXPECT_EQ(m.transition(ghost, LifecycleState::running()).error().message(),
            "agent instance not found: " + ghost.hyphenated());
  EXPECT_EQ(m.terminate(ghost, "x").error().kind, ExecutorError::Kind::AgentNotFound);
}

TEST(Cascade, TerminatesDescendantsBreadthFirstOnceAndLogsTheEvent) {
  auto m = std::make_shared<AgentLifecycleManager>();
  CascadeManager cascade(m);
  auto root = *m->spawn_for_node("root", "s");
  auto c1 = *m->spawn_for_node("c1", "s", root);
  auto c2 = *m->spawn_for_node("c2", "s", root);
  auto g1 = *m->spawn_for_node("g1", "s", c1);
  auto g2 = *m->spawn_for_node("g2", "s", c2);
  auto orphan = *m->spawn_for_node("o", "s", governance_testing::uuid(99));  // unknown parent, kept
  EXPECT_EQ(m->get_record(orphan)->parent_id, governance_testing::uuid(99));
  EXPECT_EQ(m->get_record(root)->children, (std::vector<core::Uuid>{c1, c2}));
  // c2 ends before the cascade while its child g2 still runs, so the walk has to go on through an
  // agent that is already final.
  ASSERT_TRUE(m->transition(c2, LifecycleState::failed("broke")));

  auto event = cascade.trigger_cascade(root, CascadeTrigger::DerelictionCritical, "silent");
  ASSERT_TRUE(event);
  // The order is level by level: root, its children c1 and c2, then g1 and g2. c2 is listed as
  // affected although its state stays as it was.
  EXPECT_EQ(event->affected_agents, (std::vector<core::Uuid>{root, c1, c2, g1, g2}));
  EXPECT_EQ(event->budget_reclaimed_microdollars, 0u);
  EXPECT_EQ(cascade_trigger_text(event->trigger), "dereliction_critical");
  EXPECT_EQ(m->get_record(root)->state, LifecycleState::terminated("silent"));
  const auto detail = "cascade: parent " + root.hyphenated() + " terminated: silent";
  EXPECT_EQ(m->get_record(c1)->state, LifecycleState::terminated(detail));
  EXPECT_EQ(m->get_record(g2)->state, LifecycleState::terminated(detail));  // grandchildren name the root
  EXPECT_EQ(m->get_record(c2)->state, LifecycleState::failed("broke"));    // already final
  // Of the six agents spawned, only the orphan outside root's tree is still active.
  EXPECT_EQ(m->count_active(), 1u);

  // Triggering on a finished agent succeeds and is logged as an event, but its state does not
  // change.
  auto leaf = cascade.trigger_cascade(g1, CascadeTrigger::ManualOverride, "again");
  EXPECT_EQ(leaf->affected_agents, (std::vector<core::Uuid>{g1}));
  EXPECT_EQ(m->get_record(g1)->state, LifecycleState::terminated(detail));  // terminal states stay

  const auto ghost = governance_testing::uuid(42);
  auto failed = cascade.trigger_cascade(ghost, CascadeTrigger::TrustRevocation, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cascade failed: failed to terminate agent " + ghost.hyphenated() +
                                          ": agent instance not found: " + ghost.hyphenated());
  // The two successful cascades are logged; the failed one is not.
  EXPECT_EQ(cascade.events().size(), 2u);
}

TEST(AgentLifecycle, ConcurrentSpawnsKeepTheCeilingAndTheNodeRule) {
  AgentLifecycleManager m;
  m.set_agent_limit(10);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // The 160 attempts share 12 node names: t = 1, i = 4 gives 24 % 12 = 0, so "n0". No agent ends,
  // so exactly 10 must succeed. More would break the limit, and fewer would mean a refusal while a
  // place and an unused node were left. t is captured by value because the loop changes it while
  // earlier threads run.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        if (m.spawn_for_node(fmt::format("n{}", (t * 20 + i) % 12), "s")) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(m.count_active(), 10u);
}

}  // namespace
}  // namespace rudivir::morvel_agents

/*
 * Checks the epsilon schedule and the two tabular agents, Q-learning and Sarsa, against
 * hand-computed numbers. An experience lists state, action, reward, next state, done flag, number
 * of next actions and an optional next action; update folds it into the value table and act then
 * picks from that table. Most cases use alpha 1 and gamma 1, so an updated value equals reward
 * plus bootstrap and the bootstrap can be read straight from the table. The last test compares the
 * agent's own scans with plain loops over the same table.
 */
#include "rl/tabular.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace rudivir::rl {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(EpsilonScheduleTest, LinearThenFlat) {
  // Start, end, decay length and current step. The value is read before the step moves, so the
  // first three are 1.0, 0.91 and 0.82.
  EpsilonSchedule s{1.0, 0.1, 10, 0};
  EXPECT_EQ(s.value_and_advance(), 1.0);
  EXPECT_EQ(s.value_and_advance(), 1.0 + 0.1 * (0.1 - 1.0));
  EXPECT_EQ(s.value_and_advance(), 1.0 + 0.2 * (0.1 - 1.0));
  // A decay length of 0 gives the end value at once, with no division by zero.
  EpsilonSchedule flat{0.5, 0.2, 0, 0};
  EXPECT_EQ(flat.value(), 0.2);
  // Step 20 of 10 is held at the end value; unclamped, the line would reach -1.0.
  EpsilonSchedule capped{1.0, 0.0, 10, 20};
  EXPECT_EQ(capped.value(), 0.0);
  capped.reset();
  EXPECT_EQ(capped.value(), 1.0);
}

TEST(TabularAgentTest, QLearningUpdates) {
  QLearning agent(0.5, 0.9, EpsilonSchedule{0.0, 0.0, 1, 0}, 1);
  const TabularExperience e{0, 1, 1.0, 2, false, 2, std::nullopt};
  agent.update(e);
  // 0 + 0.5 * (1.0 + 0.9 * 0 - 0) = 0.5; the second update gives 0.5 + 0.5 * (1.0 - 0.5) = 0.75.
  EXPECT_EQ(agent.q_value(0, 1), 0.5);
  agent.update(e);
  EXPECT_EQ(agent.q_value(0, 1), 0.75);
  // Reading the absent pairs of state 2 for the bootstrap adds no entries. The schedule stands at
  // 2 although act was never called: update advances it.
  EXPECT_EQ(agent.entries(), 1u);
  EXPECT_EQ(agent.schedule().step, 2u);
  // No actions and not done: the bootstrap is -inf.
  QLearning empty(0.5, 0.9, EpsilonSchedule{}, 1);
  empty.update(TabularExperience{0, 0, 0.0, 1, false, 0, std::nullopt});
  EXPECT_EQ(empty.q_value(0, 0), -kInf);
}

TEST(TabularAgentTest, BootstrapsOfBothRules) {
  auto seeded = [](auto& agent) {
    // Q(2, 0) = 0.4 and Q(2, 1) = 1.0 with alpha 1 and done steps.
    agent.update(TabularExperience{2, 0, 0.4, 0, true, 2, std::nullopt});
    agent.update(TabularExperience{2, 1, 1.0, 0, true, 2, std::nullopt});
  };
  QLearning q(1.0, 1.0, EpsilonSchedule{}, 1);
  seeded(q);
  q.update(TabularExperience{0, 0, 0.0, 2, false, 2, std::nullopt});
  // Q-learning takes the maximum over state 2, which is 1.0, while Sarsa below uses the named
  // action 0 and gets 0.4.
  EXPECT_EQ(q.q_value(0, 0), 1.0);
  Sarsa s(1.0, 1.0, EpsilonSchedule{}, 1);
  seeded(s);
  s.update(TabularExperience{0, 0, 0.0, 2, false, 2, 0});
  EXPECT_EQ(s.q_value(0, 0), 0.4);
  // With no next action given, Sarsa ends up with the value of Q(2, 0), not the maximum.
  s.update(TabularExperience{0, 1, 0.0, 2, false, 2, std::nullopt});
  EXPECT_EQ(s.q_value(0, 1), 0.4);
  // A done step ignores the next state.
  s.update(TabularExperience{0, 2, 0.25, 2, true, 2, 1});
  EXPECT_EQ(s.q_value(0, 2), 0.25);
  // The Q-learning maximum skips NaN.
  QLearning n(1.0, 1.0, EpsilonSchedule{}, 1);
  n.update(TabularExperience{5, 0, std::nan(""), 0, true, 1, std::nullopt});
  n.update(TabularExperience{5, 1, -3.0, 0, true, 1, std::nullopt});
  n.update(TabularExperience{0, 0, 0.0, 5, false, 2, std::nullopt});
  EXPECT_EQ(n.q_value(0, 0), -3.0);
}

TEST(TabularAgentTest, ActExploresOrExploits) {
  QLearning greedy(0.5, 0.9, EpsilonSchedule{0.0, 0.0, 1, 0}, 3);
  // With epsilon 0 and an empty table the four actions tie at 0.0, and the tie goes to the last,
  // 3.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(greedy.act(0, 4).value(), 3u);
  EXPECT_EQ(greedy.act(0, 0).error(), RlError::algorithm("act requires num_actions > 0"));
  // Epsilon stays at 1.0, so actions are drawn at random; equal seeds must give equal sequences.
  QLearning a(0.5, 0.9, EpsilonSchedule{1.0, 1.0, 1, 0}, 7);
  QLearning b(0.5, 0.9, EpsilonSchedule{1.0, 1.0, 1, 0}, 7);
  bool varied = false;
  std::uint64_t first = *a.act(0, 10);
  EXPECT_EQ(first, *b.act(0, 10));
  for (int i = 0; i < 50; ++i) {
    const std::uint64_t x = *a.act(0, 10);
    EXPECT_EQ(x, *b.act(0, 10));
    EXPECT_LT(x, 10u);
    varied = varied || x != first;
  }
  EXPECT_TRUE(varied);
}

// The sparse scans for huge action counts agree with the dense ones, NaN and missing
// pairs included, and answer at once for 2^64 - 1 actions.
TEST(TabularAgentTest, SparseScansMatchDenseScans) {
  std::mt19937_64 gen(5);
  const double choices[] = {0.0, 1.0, -1.0, 2.0, std::nan(""), 0.5};
  for (int round = 0; round < 300; ++round) {
    QLearning agent(1.0, 1.0, EpsilonSchedule{}, 1);
    // 65 to 104 actions with at most three entries, so missing pairs, which count as 0.0, are
    // present in every round and `dense` ends at 0.0 or above.
    const std::uint64_t n = 65 + gen() % 40;
    for (int k = 0; k < 3; ++k) {
      agent.update(TabularExperience{1, gen() % n, choices[gen() % 6], 0, true, n, std::nullopt});
    }
    EXPECT_EQ(agent.best_action(1, n), tabular_greedy_action(agent.table(), 1, n)) << round;
    // Bootstrap through an update from a fresh pair with alpha 1 and gamma 1.
    double dense = -kInf;
    for (std::uint64_t a = 0; a < n; ++a) {
      const double v = tabular_value(agent.table(), 1, a);
      if (!std::isnan(v) && v > dense) dense = v;
    }
    agent.update(TabularExperience{9, 0, 0.0, 1, false, n, std::nullopt});
    EXPECT_EQ(agent.q_value(9, 0), dense) << round;
  }
  QLearning big(1.0, 1.0, EpsilonSchedule{0.0, 0.0, 1, 0}, 1);
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // Nothing is stored, so the tie at 0.0 goes to the highest index; a loop over the actions would
  // not finish.
  EXPECT_EQ(big.best_action(0, huge), huge - 1);
  EXPECT_EQ(big.act(0, huge).value(), huge - 1);
  big.update(TabularExperience{0, 7, 2.0, 0, true, huge, std::nullopt});
  EXPECT_EQ(big.best_action(0, huge), 7u);
  big.update(TabularExperience{1, 0, 0.0, 0, false, huge, std::nullopt});
  // The bootstrap finds the single stored 2.0 of state 0 among the missing pairs.
  EXPECT_EQ(big.q_value(1, 0), 2.0);
}

}  // namespace
}  // namespace rudivir::rl

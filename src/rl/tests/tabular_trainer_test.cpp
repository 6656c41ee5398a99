/*
 * Runs the tabular trainer against real environments and a recording stub. The stub keeps the
 * seeds passed to reset, which shows how train derives one seed per episode, while the
 * environments show truncation, success counting and repeatability. Failures of an episode come
 * back as errors in the expected result rather than as statistics.
 */
#include "rl/tabular_trainer.h"

#include <gtest/gtest.h>

#include <vector>

#include "rl/cliff_walking.h"
#include "rl/frozen_lake.h"

namespace rudivir::rl {
namespace {

// Records the seeds it is reset with; ends every episode after `length` steps.
class RecordingEnvironment final : public Environment {
 public:
  explicit RecordingEnvironment(SpaceValue observation = SpaceValue::discrete(0)) : observation_(observation) {}
  std::expected<ResetResult, RlError> reset(std::optional<std::uint64_t> seed) override {
    seeds.push_back(seed);
    steps_ = 0;
    return ResetResult{observation_, {}};
  }
  std::expected<StepResult, RlError> step(const SpaceValue&) override {
    StepResult r;
    // Steps answer with a discrete observation whatever reset returned, so a refusal of a Box
    // comes from the reset observation.
    r.observation = SpaceValue::discrete(0);
    r.reward = 1.0;
    // The second step ends the episode, giving length 2 and a total reward of 2.0.
    r.terminated = ++steps_ >= 2;
    return r;
  }
  const Space& observation_space() const override { return space_; }
  const Space& action_space() const override { return space_; }
  std::optional<std::string> render() const override { return std::nullopt; }
  std::vector<std::optional<std::uint64_t>> seeds;

 private:
  SpaceValue observation_;
  Space space_ = Space::discrete(2);
  int steps_ = 0;
};

TEST(TabularTrainerTest, CliffWalkingWithoutLearningTruncates) {
  env::CliffWalking cliff;
  // Alpha 0 keeps the values at 0.0 and epsilon 0 rules out exploring, so the agent never learns a
  // way to the goal. The episode is cut at 500 steps of -1.0 and does not count as terminated.
  QLearning agent(0.0, 0.9, EpsilonSchedule{0.0, 0.0, 1, 0}, 1);
  auto stats = TabularTrainer::run_episode(cliff, agent, std::nullopt);
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (EpisodeStats{-500.0, 500, false}));
}

TEST(TabularTrainerTest, SeedsFollowTheEpisodeIndex) {
  RecordingEnvironment env;
  QLearning agent(0.5, 0.9, EpsilonSchedule{}, 1);
  // The episode index is added to the base seed with unsigned wraparound: max - 1, max, then 0.
  auto stats = TabularTrainer::train(env, agent, 3, std::numeric_limits<std::uint64_t>::max() - 1);
  ASSERT_TRUE(stats);
  EXPECT_EQ(env.seeds, (std::vector<std::optional<std::uint64_t>>{std::numeric_limits<std::uint64_t>::max() - 1,
                                                                   std::numeric_limits<std::uint64_t>::max(), 0}));
  EXPECT_EQ(stats->mean_length(), 2.0);
  EXPECT_EQ(stats->success_rate(), 1.0);
  // The stub appends on every reset, so the earlier seeds must go before the next comparison.
  env.seeds.clear();
  ASSERT_TRUE(TabularTrainer::train(env, agent, 2, std::nullopt));
  EXPECT_EQ(env.seeds, (std::vector<std::optional<std::uint64_t>>{std::nullopt, std::nullopt}));
  // With no episodes the averages are 0.0 instead of a division by zero.
  auto none = TabularTrainer::train(env, agent, 0, 1);
  EXPECT_TRUE(none->episodes.empty());
  EXPECT_EQ(none->mean_reward(), 0.0);
  EXPECT_EQ(none->success_rate(), 0.0);
}

TEST(TabularTrainerTest, RefusesNonDiscreteObservations) {
  RecordingEnvironment env(SpaceValue::box({1.0, 2.5}));
  Sarsa agent(0.5, 0.9, EpsilonSchedule{}, 1);
  auto stats = TabularTrainer::run_episode(env, agent, std::nullopt);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error(), RlError::environment("TabularTrainer requires Discrete observations, got Box([1.0, 2.5])"));
}

TEST(TabularTrainerTest, SameSeedsSameRunsAndHolesAreNoSuccess) {
  // Each call builds a fresh lake and agent, so no learned values or generator state pass from one
  // run to the next.
  auto run = [] {
    env::FrozenLake lake = env::FrozenLake::default_4x4(true);
    QLearning agent(0.5, 0.95, EpsilonSchedule{1.0, 0.05, 2000, 0}, 11);
    return *TabularTrainer::train(lake, agent, 300, 4);
  };
  const TrainingStats a = run();
  const TrainingStats b = run();
  EXPECT_EQ(a.episodes, b.episodes);
  for (const EpisodeStats& e : a.episodes) {
    if (e.terminated && e.total_reward == 0.0) {
      // Statistics of this episode alone: terminating with zero reward must give a rate of 0.0, so
      // success depends on reward as well as on termination.
      TrainingStats one{{e}};
      EXPECT_EQ(one.success_rate(), 0.0);
    }
  }
}

}  // namespace
}  // namespace rudivir::rl

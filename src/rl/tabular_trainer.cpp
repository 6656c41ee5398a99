/*
 * Plays whole episodes between an environment and a tabular agent and condenses them into
 * statistics. Training repeats the single-episode run and collects its results; the means are
 * computed on demand from that stored list. Within an episode the next action is chosen before the
 * agent is updated, and that same action is then executed, so the experience handed to the agent
 * names what really happens next. Errors from the environment or the agent are passed up unchanged
 * and end the run.
 */
#include "rl/tabular_trainer.h"

namespace rudivir::rl {
namespace {

// Both the reset and the steps go through here, so an observation of another kind becomes an error
// before the agent sees it.
std::expected<std::uint64_t, RlError> observed_state(const SpaceValue& observation) {
  if (const auto* d = std::get_if<SpaceValue::Discrete>(&observation.kind)) return d->index;
  return std::unexpected(
      RlError::environment("TabularTrainer requires Discrete observations, got " + observation.text()));
}

}  // namespace

double TrainingStats::mean_reward() const noexcept {
  if (episodes.empty()) return 0.0;
  double sum = 0.0;
  for (const EpisodeStats& e : episodes) sum += e.total_reward;
  return sum / static_cast<double>(episodes.size());
}

double TrainingStats::mean_length() const noexcept {
  if (episodes.empty()) return 0.0;
  std::uint64_t sum = 0;
  for (const EpisodeStats& e : episodes) sum += e.steps;
  // The sum stays an integer and the division is done in double: lengths 3 and 4 give 3.5, not 3.
  return static_cast<double>(sum) / static_cast<double>(episodes.size());
}

double TrainingStats::success_rate() const noexcept {
  if (episodes.empty()) return 0.0;
  std::size_t successes = 0;
  for (const EpisodeStats& e : episodes) successes += (e.terminated && e.total_reward > 0.0) ? 1 : 0;
  return static_cast<double>(successes) / static_cast<double>(episodes.size());
}

std::vector<double> TrainingStats::episode_rewards() const {
  std::vector<double> out;
  out.reserve(episodes.size());
  for (const EpisodeStats& e : episodes) out.push_back(e.total_reward);
  return out;
}

std::vector<std::uint64_t> TrainingStats::episode_lengths() const {
  std::vector<std::uint64_t> out;
  out.reserve(episodes.size());
  for (const EpisodeStats& e : episodes) out.push_back(e.steps);
  return out;
}

std::expected<EpisodeStats, RlError> TabularTrainer::run_episode(Environment& env, TabularAgent& agent,
                                                                 std::optional<std::uint64_t> seed) {
  // Checked before the reset, so an environment with an unsuitable action space is refused without
  // being changed.
  const auto* space = std::get_if<Space::Discrete>(&env.action_space().kind);
  if (space == nullptr) return std::unexpected(RlError::environment("TabularTrainer requires a Discrete action space"));
  const std::uint64_t n = space->n;
  auto reset = env.reset(seed);
  if (!reset) return std::unexpected(std::move(reset.error()));
  auto state = observed_state(reset->observation);
  if (!state) return std::unexpected(std::move(state.error()));
  std::uint64_t s = *state;
  auto first = agent.act(s, n);
  if (!first) return std::unexpected(std::move(first.error()));
  std::uint64_t a = *first;
  EpisodeStats stats;
  SpaceValue action = SpaceValue::discrete(a);
  for (;;) {
    // The value was built as Discrete and keeps that kind, so this get cannot throw; only the
    // index changes between steps.
    std::get<SpaceValue::Discrete>(action.kind).index = a;
    auto result = env.step(action);
    if (!result) return std::unexpected(std::move(result.error()));
    auto next = observed_state(result->observation);
    if (!next) return std::unexpected(std::move(next.error()));
    ++stats.steps;
    const bool done = result->terminated || result->truncated;
    // Stays empty after the last step, where no further action is taken.
    std::optional<std::uint64_t> next_action;
    if (!done) {
      auto chosen = agent.act(*next, n);
      if (!chosen) return std::unexpected(std::move(chosen.error()));
      next_action = *chosen;
    }
    // The next action is already fixed at this point, so this update cannot change it; its effect
    // shows from the following choice on.
    agent.update(TabularExperience{s, a, result->reward, *next, done, n, next_action});
    stats.total_reward += result->reward;
    if (done) {
      stats.terminated = result->terminated;
      return stats;
    }
    s = *next;
    // A finished episode has returned above, so next_action is set whenever this line is reached.
    a = *next_action;
  }
}

std::expected<TrainingStats, RlError> TabularTrainer::train(Environment& env, TabularAgent& agent,
                                                            std::uint64_t episodes,
                                                            std::optional<std::uint64_t> seed) {
  TrainingStats stats;
  for (std::uint64_t i = 0; i < episodes; ++i) {
    std::optional<std::uint64_t> episode_seed;
    // Seed 7 with three episodes resets with 7, 8 and 9; without a seed each reset gets none.
    if (seed) episode_seed = *seed + i;
    auto episode = run_episode(env, agent, episode_seed);
    if (!episode) return std::unexpected(std::move(episode.error()));
    stats.episodes.push_back(*episode);
  }
  return stats;
}

}  // namespace rudivir::rl

// The episode runner of the tabular agents: one episode, or a series of them with
// consecutive seeds, against any environment of Discrete observations and actions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "rl/environment.h"
#include "rl/rl_error.h"
#include "rl/tabular.h"

namespace rudivir::rl {

struct EpisodeStats {
  double total_reward = 0.0;
  std::uint64_t steps = 0;
  bool terminated = false;  // of the last step; false when the episode was truncated
  friend bool operator==(const EpisodeStats&, const EpisodeStats&) = default;
};

struct TrainingStats {
  std::vector<EpisodeStats> episodes;

  // All three are 0.0 without episodes.
  double mean_reward() const noexcept;
  double mean_length() const noexcept;
  // Episodes that terminated with a positive total reward.
  double success_rate() const noexcept;
  std::vector<double> episode_rewards() const;
  std::vector<std::uint64_t> episode_lengths() const;
};

struct TabularTrainer {
  // Resets with `seed`, then steps until a step terminates or truncates (the loop has
  // no limit of its own), updating the agent after every step.
  static std::expected<EpisodeStats, RlError> run_episode(Environment& env, TabularAgent& agent,
                                                          std::optional<std::uint64_t> seed);
  // Episode i resets with seed + i (wrapping) when a seed is given. The first error ends
  // the run; the agent keeps the updates made before it.
  static std::expected<TrainingStats, RlError> train(Environment& env, TabularAgent& agent, std::uint64_t episodes,
                                                     std::optional<std::uint64_t> seed);
};

}  // namespace rudivir::rl

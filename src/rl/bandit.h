// EpsilonGreedyBandit: a running mean reward per arm, pulled by an epsilon-greedy rule
// with ties going to the highest arm.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "rl/rl_error.h"
#include "rl/rl_random.h"

namespace rudivir::rl {

// The most arms a bandit takes: its two per-arm lists are allocated whole, from counts
// that a caller or a policy file supplies.
inline constexpr std::uint64_t kMaxBanditArms = std::uint64_t{1} << 24;

class EpsilonGreedyBandit {
 public:
  // Algorithm errors: "EpsilonGreedyBandit requires at least 1 arm", "EpsilonGreedyBandit
  // supports at most 16777216 arms, got N", "epsilon must be in [0, 1], got E" (NaN
  // included). Without a seed the generator is keyed from the entropy source.
  static std::expected<EpsilonGreedyBandit, RlError> create(std::uint64_t n_arms, double epsilon,
                                                            std::optional<std::uint64_t> seed);

  // A uniform arm with probability epsilon, else the greedy arm. Inline with update():
  // the training loop runs them once per timestep.
  std::uint64_t select_arm() {
    if (rng_.uniform01() < epsilon_) return rng_.below_u64(values_.size());
    return greedy_arm();
  }
  // The arm of the highest value, ties to the highest index; draws nothing.
  std::uint64_t greedy_arm() const noexcept {
    std::uint64_t best = 0;
    for (std::uint64_t i = 1; i < values_.size(); ++i) {
      if (!(values_[best] > values_[i])) best = i;
    }
    return best;
  }
  // Algorithm "arm index A out of range for N-armed bandit" for an arm beyond the list.
  std::expected<void, RlError> update(std::uint64_t arm, double reward) {
    if (arm >= values_.size()) return arm_error(arm);
    const auto i = static_cast<std::size_t>(arm);
    counts_[i] += 1;
    values_[i] += (reward - values_[i]) / static_cast<double>(counts_[i]);
    return {};
  }
  // The state `count` updates with reward `value` leave on a fresh arm, set at once.
  std::expected<void, RlError> restore_arm(std::uint64_t arm, std::uint64_t count, double value);

  std::uint64_t n_arms() const noexcept { return values_.size(); }
  double epsilon() const noexcept { return epsilon_; }
  const std::vector<double>& values() const noexcept { return values_; }
  const std::vector<std::uint64_t>& counts() const noexcept { return counts_; }

 private:
  EpsilonGreedyBandit(std::uint64_t n_arms, double epsilon, std::optional<std::uint64_t> seed);
  std::unexpected<RlError> arm_error(std::uint64_t arm) const;

  std::vector<double> values_;
  std::vector<std::uint64_t> counts_;
  double epsilon_;
  RlRng rng_;
};

}  // namespace rudivir::rl

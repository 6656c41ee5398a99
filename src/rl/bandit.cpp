#include "rl/bandit.h"

#include <cmath>
#include <limits>

#include "core/float_format.h"

namespace rudivir::rl {

EpsilonGreedyBandit::EpsilonGreedyBandit(std::uint64_t n_arms, double epsilon, std::optional<std::uint64_t> seed)
    : values_(static_cast<std::size_t>(n_arms), 0.0),
      counts_(static_cast<std::size_t>(n_arms), 0),
      epsilon_(epsilon),
      rng_(seed, kBanditRounds) {}

std::expected<EpsilonGreedyBandit, RlError> EpsilonGreedyBandit::create(std::uint64_t n_arms, double epsilon,
                                                                        std::optional<std::uint64_t> seed) {
  if (n_arms == 0) return std::unexpected(RlError::algorithm("EpsilonGreedyBandit requires at least 1 arm"));
  if (n_arms > kMaxBanditArms) {
    return std::unexpected(RlError::algorithm("EpsilonGreedyBandit supports at most " +
                                              std::to_string(kMaxBanditArms) + " arms, got " +
                                              std::to_string(n_arms)));
  }
  if (!(epsilon >= 0.0 && epsilon <= 1.0)) {
    return std::unexpected(RlError::algorithm("epsilon must be in [0, 1], got " + core::display_float(epsilon)));
  }
  return EpsilonGreedyBandit(n_arms, epsilon, seed);
}

std::unexpected<RlError> EpsilonGreedyBandit::arm_error(std::uint64_t arm) const {
  return std::unexpected(RlError::algorithm("arm index " + std::to_string(arm) + " out of range for " +
                                            std::to_string(values_.size()) + "-armed bandit"));
}

std::expected<void, RlError> EpsilonGreedyBandit::restore_arm(std::uint64_t arm, std::uint64_t count,
                                                              double value) {
  if (arm >= values_.size()) return arm_error(arm);
  if (count == 0) return {};
  const auto i = static_cast<std::size_t>(arm);
  counts_[i] = count;
  // The first update sets the value; later ones add (value - value) / k, which is 0 for
  // a finite value and NaN for an infinite one.
  values_[i] = (count >= 2 && std::isinf(value)) ? std::numeric_limits<double>::quiet_NaN() : value;
  return {};
}

}  // namespace rudivir::rl

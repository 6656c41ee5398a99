// CliffWalking: a deterministic 4 by 12 grid walked from the bottom-left corner to the
// bottom-right one along a cliff that sends the walker back to the start.
#pragma once

#include <cstdint>

#include "rl/environment.h"
#include "rl/rl_random.h"

namespace rudivir::rl::env {

class CliffWalking final : public Environment {
 public:
  static constexpr std::uint64_t kRows = 4;
  static constexpr std::uint64_t kCols = 12;
  static constexpr std::uint64_t kStart = 36;
  static constexpr std::uint64_t kGoal = 47;
  static constexpr std::uint64_t kStepLimit = 500;

  CliffWalking();

  std::expected<ResetResult, RlError> reset(std::optional<std::uint64_t> seed) override;
  std::expected<StepResult, RlError> step(const SpaceValue& action) override;
  const Space& observation_space() const override { return observation_space_; }
  const Space& action_space() const override { return action_space_; }
  std::optional<std::string> render() const override;

  std::uint64_t position() const noexcept { return position_; }
  std::uint64_t steps() const noexcept { return steps_; }

 private:
  Space observation_space_;
  Space action_space_;
  std::uint64_t position_ = kStart;
  std::uint64_t steps_ = 0;
  // Keyed like the other environments' generators; the walk itself never draws.
  RlRng rng_;
};

}  // namespace rudivir::rl::env

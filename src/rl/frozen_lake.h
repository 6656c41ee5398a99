// FrozenLake: a grid of frozen cells, holes and a goal, crossed from the start cell,
// optionally slippery (the move then goes sideways two times in three).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "rl/environment.h"
#include "rl/rl_random.h"

namespace rudivir::rl::env {

enum class LakeCell : std::uint8_t { Start, Frozen, Hole, Goal };

inline constexpr std::string_view kDefaultMap4x4[] = {"SFFF", "FHFH", "FFFH", "HFFG"};

class FrozenLake final : public Environment {
 public:
  // Parses the rows (S, F, H, G); any other letter fails with an Environment error
  // "unknown FrozenLake cell character: 'x' at row R, col C". The generator is keyed
  // from the entropy source.
  static std::expected<FrozenLake, RlError> create(std::span<const std::string_view> rows, bool slippery);
  static FrozenLake default_4x4(bool slippery);

  std::expected<ResetResult, RlError> reset(std::optional<std::uint64_t> seed) override;
  std::expected<StepResult, RlError> step(const SpaceValue& action) override;
  const Space& observation_space() const override { return observation_space_; }
  const Space& action_space() const override { return action_space_; }
  std::optional<std::string> render() const override;

  std::size_t position() const noexcept { return position_; }
  std::uint64_t steps() const noexcept { return steps_; }
  std::uint64_t max_steps() const noexcept { return max_steps_; }

 private:
  FrozenLake(std::vector<LakeCell> grid, std::size_t nrow, std::size_t ncol, std::size_t start, bool slippery);

  std::vector<LakeCell> grid_;
  Space observation_space_;
  Space action_space_;
  std::size_t nrow_ = 0;
  std::size_t ncol_ = 0;
  std::size_t start_ = 0;
  std::size_t position_ = 0;
  RlRng rng_;
  std::uint64_t steps_ = 0;
  std::uint64_t max_steps_ = 0;
  bool slippery_ = false;
};

}  // namespace rudivir::rl::env

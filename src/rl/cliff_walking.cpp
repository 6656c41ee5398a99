/*
 * Cells are numbered row by row, so one index serves as the position, the observation and the
 * cliff test. Reset puts the walker on the start cell and zeroes the step count; a step checks the
 * action, moves one cell, then settles reward and end flags from the cell reached.
 */
#include "rl/cliff_walking.h"

namespace rudivir::rl::env {
namespace {

// Cells 37 to 46: both comparisons are strict, so start 36 and goal 47 stay off the cliff.
bool is_cliff(std::uint64_t cell) { return cell > CliffWalking::kStart && cell < CliffWalking::kGoal; }

}  // namespace

CliffWalking::CliffWalking()
    : observation_space_(Space::discrete(kRows * kCols)),
      action_space_(Space::discrete(4)),
      rng_(RlRng::from_entropy(kCliffWalkingRounds)) {}

std::expected<ResetResult, RlError> CliffWalking::reset(std::optional<std::uint64_t> seed) {
  if (seed) rng_ = RlRng::from_seed(*seed, kCliffWalkingRounds);
  position_ = kStart;
  steps_ = 0;
  return ResetResult{SpaceValue::discrete(kStart), {}};
}

std::expected<StepResult, RlError> CliffWalking::step(const SpaceValue& action) {
  const auto* discrete = std::get_if<SpaceValue::Discrete>(&action.kind);
  if (discrete == nullptr) {
    return std::unexpected(RlError::environment("CliffWalking requires a Discrete action (0-3)"));
  }
  if (discrete->index >= 4) {
    return std::unexpected(
        RlError::environment("CliffWalking action must be 0-3, got " + std::to_string(discrete->index)));
  }
  // Refused actions have returned by now and cost no step.
  ++steps_;
  std::uint64_t row = position_ / kCols;
  std::uint64_t col = position_ % kCols;
  // Up, right, down, left; a move into a wall leaves the cell unchanged but still counts and costs
  // -1.
  switch (discrete->index) {
    case 0: row = row == 0 ? 0 : row - 1; break;
    case 1: col = col + 1 < kCols ? col + 1 : col; break;
    case 2: row = row + 1 < kRows ? row + 1 : row; break;
    default: col = col == 0 ? 0 : col - 1; break;
  }
  const std::uint64_t next = row * kCols + col;
  StepResult result;
  // Going right from 36 gives 37: reward -100, episode over, and the observation is 36, not the
  // cliff cell. The step count stays until reset.
  if (is_cliff(next)) {
    position_ = kStart;
    result.observation = SpaceValue::discrete(kStart);
    result.reward = -100.0;
    result.terminated = true;
    return result;
  }
  position_ = next;
  result.observation = SpaceValue::discrete(next);
  result.reward = -1.0;
  result.terminated = next == kGoal;
  // Reaching the goal on step 500 is a termination, not a truncation.
  result.truncated = steps_ >= kStepLimit && next != kGoal;
  return result;
}

std::optional<std::string> CliffWalking::render() const {
  std::string out;
  out.reserve(kRows * (kCols + 1));
  for (std::uint64_t at = 0; at < kRows * kCols; ++at) {
    if (at == position_) {
      out += 'X';
    } else if (at == kStart) {
      out += 'S';
    } else if (at == kGoal) {
      out += 'G';
    } else if (is_cliff(at)) {
      out += 'C';
    } else {
      out += '.';
    }
    if (at % kCols == kCols - 1) out += '\n';
  }
  return out;
}

}  // namespace rudivir::rl::env

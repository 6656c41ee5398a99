// The interface through which the trainer and the bandit lifecycle drive every
// environment, and the result of one step. Environments are not synchronised: a
// caller holds one exclusively for each operation (EnvHandle shares one).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/value.h"
#include "rl/rl_error.h"
#include "rl/space.h"

namespace rudivir::rl {

// Extra facts of a reset or a step, text to JSON value; empty for the grid worlds.
using InfoMap = core::ValueMap;

struct StepResult {
  SpaceValue observation;
  InfoMap info;
  double reward = 0.0;
  bool terminated = false;
  bool truncated = false;
};

struct ResetResult {
  SpaceValue observation;
  InfoMap info;
};

class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::expected<ResetResult, RlError> reset(std::optional<std::uint64_t> seed) = 0;
  virtual std::expected<StepResult, RlError> step(const SpaceValue& action) = 0;
  virtual const Space& observation_space() const = 0;
  virtual const Space& action_space() const = 0;
  // A text picture of the current state, when the environment draws one.
  virtual std::optional<std::string> render() const = 0;
};

}  // namespace rudivir::rl

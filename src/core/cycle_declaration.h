// CycleDeclaration: one declared cycle group as the workflow builder holds it: iteration
// cap, history to retain, time limits, termination condition and name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/shared_text.h"
#include "core/termination.h"

namespace rudivir::core {

// The label of a cycle group in messages.
using CycleGroupId = SharedText;

struct CycleDeclaration {
  std::vector<std::string> node_ids;
  std::optional<std::uint32_t> max_iterations;
  std::optional<std::uint32_t> history_lookback;
  std::optional<Duration> max_cycle_duration;
  std::optional<Duration> max_iteration_duration;
  std::optional<TerminationCondition> termination;
  std::optional<CycleGroupId> name;

  friend bool operator==(const CycleDeclaration&, const CycleDeclaration&) = default;
};

}  // namespace rudivir::core

// The level loop: admission, inputs, gates and skip rules for each level, and driving the
// level's node tasks. Internal to the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "core/execution_context.h"
#include "runtime/internal/level_state.h"
#include "runtime/internal/run_state.h"

namespace rudivir::runtime::internal {

// The level loop over `levels` within `scope`. `carried`, when given, hands the last level's
// state from one call to the next (a cycle's iterations), to be reused like within a call.
boost::asio::awaitable<std::expected<void, RuntimeError>> execute_levels(
    std::shared_ptr<RunState> run, const LevelScope& scope,
    const std::vector<std::vector<core::NodeIndex>>& levels,
    std::optional<core::CycleIterationContext> cycle, std::shared_ptr<LevelShared>* carried = nullptr);

}  // namespace rudivir::runtime::internal

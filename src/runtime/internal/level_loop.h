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

// The plain walk of a run whose every node is synchronous, without time limits or store steps,
// run to its end on this thread with no coroutine (its nodes one at a time, each inline, as the
// level loop runs them); nothing, having done nothing, for any other run, or when no node
// permit is free.
std::optional<std::expected<void, RuntimeError>> run_levels_inline(const std::shared_ptr<RunState>& run);

// Whether the plain walk can take a run of `workflow` under `config` (see run_levels_inline),
// its stores and a node permit aside; and whether the run's stores let it.
bool walks_inline(const core::Workflow& workflow, const RuntimeConfig& config);
bool stores_let_walk_inline(const RunState& run);
// The plain walk of a run that both of those let it take, with the one node permit its nodes
// run on already in the caller's hand.
std::expected<void, RuntimeError> walk_levels_inline(const std::shared_ptr<RunState>& run);

}  // namespace rudivir::runtime::internal

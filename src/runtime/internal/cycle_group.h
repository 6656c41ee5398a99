// One cycle group of a condensed walk: its iterations, their time budgets, the termination
// condition and the per-iteration checkpoints. Internal to the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "core/condensation.h"
#include "core/durability/checkpoint.h"
#include "runtime/internal/run_state.h"

namespace rudivir::runtime::internal {

// `after_group` is where a resumed walk continues once this group has ended on its condition.
boost::asio::awaitable<std::expected<void, RuntimeError>> run_cycle_group(
    std::shared_ptr<RunState> run, const core::CycleGroup& group,
    core::CheckpointCyclePosition after_group);

}  // namespace rudivir::runtime::internal

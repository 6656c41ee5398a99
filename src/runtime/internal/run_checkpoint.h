// The run's checkpoint, written from a snapshot of the run's shared maps. Internal to the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "core/durability/checkpoint.h"
#include "runtime/internal/run_state.h"

namespace rudivir::runtime::internal {

// Snapshots the run's shared maps one lock at a time and writes a record from them.
boost::asio::awaitable<void> checkpoint_run(std::shared_ptr<RunState> run, std::uint64_t current_level,
                                            std::optional<core::CheckpointCyclePosition> cycle_position);

}  // namespace rudivir::runtime::internal

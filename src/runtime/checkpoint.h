// Checkpoints of a run: assembling a WorkflowCheckpoint from a run's state, writing it to a
// checkpoint store without ever failing the run, and deciding whether a stored record may be
// resumed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/durability/checkpoint.h"
#include "core/durability/resume_refusal.h"
#include "core/value.h"
#include "core/workflow.h"
#include "runtime/runtime.h"

namespace rudivir::stores {
class CheckpointStore;
}

namespace rudivir::runtime {

// A record of the run from snapshots of its state; takes no lock and cannot fail. Pending
// ids are the workflow's node ids in level order without those that have a result.
core::WorkflowCheckpoint build_checkpoint(std::string run_id, std::string workflow_hash,
                                          const core::Workflow& workflow,
                                          std::map<std::string, core::ValueMap> results,
                                          const std::map<std::string, SkipReason, std::less<>>& skipped,
                                          const InertGates& inert_gates,
                                          core::ValueMap workflow_inputs, std::uint64_t current_level,
                                          std::optional<core::CheckpointCyclePosition> cycle_position);

// Saves the record; a failure is logged at warn and dropped. Without a store it does nothing.
boost::asio::awaitable<void> write_checkpoint(std::shared_ptr<stores::CheckpointStore> store,
                                              core::WorkflowCheckpoint checkpoint);

// Why the record may not be resumed for `workflow`, or none when it may.
std::optional<core::NotResumableReason> check_resumable(const core::Workflow& workflow,
                                                        const core::WorkflowCheckpoint& checkpoint);

// The fault text of a record written for another workflow definition (its workflow_hash is
// not the hash of the workflow being resumed), or none when the hashes match.
std::optional<std::string> workflow_hash_fault(std::string_view recorded_hash,
                                               std::string_view workflow_hash);

// Conversions between the runtime's skip and inert-gate records and the checkpoint's.
core::SkipReason to_checkpoint_skip(const SkipReason& reason);
SkipReason from_checkpoint_skip(const core::SkipReason& reason);

}  // namespace rudivir::runtime

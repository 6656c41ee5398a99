// Wires the workflow scheduler to a Runtime: a FireCallback that looks the schedule's workflow
// up by hash and runs it with the schedule's inputs, time limits and retry policy.
//
//   auto scheduler = WorkflowSchedulerBuilder()
//                        .on_fire(runtime_fire_callback(runtime, [&](std::string_view hash) {
//                          return registry.find_by_hash(hash);   // nullptr when unknown
//                        }))
//                        .build();
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/workflow.h"
#include "runtime/runtime.h"
#include "runtime/scheduler.h"

namespace rudivir::runtime {

// The workflow registered under a hash, or nullptr.
using WorkflowResolver = std::function<core::WorkflowHandle(std::string_view workflow_hash)>;

// How one fire ended: the run's id, or the last error's display text.
struct FireOutcome {
  std::string schedule_id;
  core::Timestamp fire_time;
  std::uint32_t attempts = 0;  // runs started (0 when the workflow was not found)
  std::expected<ExecutionResult, std::string> result;
};

using FireReport = std::function<void(const FireOutcome&)>;

// Each fire runs the workflow once, and again while the schedule's retry policy admits the
// failure, after the policy's delay. A hash with no workflow fails with "workflow not found
// for hash: {}". Failures are logged ("rudivir::scheduler", "scheduler.fire_failed"); `report`,
// when given, sees every outcome. Stopping the scheduler cancels a run or a retry wait.
FireCallback runtime_fire_callback(std::shared_ptr<Runtime> runtime, WorkflowResolver resolve,
                                   FireReport report = {});

}  // namespace rudivir::runtime

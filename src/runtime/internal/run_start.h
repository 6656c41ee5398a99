// Starting a run: the entries behind Runtime::execute and Runtime::resume (run id, limits,
// event forwarding, the checkpoint a resume starts from) and the run itself, from its
// admission to its terminal transition. Internal to the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/durability/checkpoint.h"
#include "runtime/runtime.h"

namespace rudivir::runtime::internal {

// Runs `workflow` on `inputs`, or from `resume_from` when given. `open_execute_span` wraps the
// run in an "execute" span (Runtime::execute).
boost::asio::awaitable<std::expected<ExecutionResult, RuntimeError>> execute_entry(
    std::shared_ptr<Runtime> runtime, std::shared_ptr<Runtime::Shared> shared,
    core::WorkflowHandle workflow, core::ValueMap inputs, ExecuteOpts opts,
    std::shared_ptr<const core::WorkflowCheckpoint> resume_from = nullptr,
    bool open_execute_span = false);

// execute_entry without a resume record: a run without a soft time limit takes its entry steps
// (span, run id, deadline, event forwarding) itself, with no entry coroutine around it.
boost::asio::awaitable<std::expected<ExecutionResult, RuntimeError>> start_run(
    std::shared_ptr<Runtime> runtime, std::shared_ptr<Runtime::Shared> shared,
    core::WorkflowHandle workflow, core::ValueMap inputs, ExecuteOpts opts, bool open_execute_span);

// Runtime::execute's run taken right here on the calling thread, with no coroutine or loop,
// when it can never have to wait (see Runtime::try_execute_here); otherwise nothing, with
// nothing done and `inputs` left as they were.
std::optional<std::expected<ExecutionResult, RuntimeError>> execute_here(
    const std::shared_ptr<Runtime>& runtime, const std::shared_ptr<Runtime::Shared>& shared,
    const core::WorkflowHandle& workflow, core::ValueMap& inputs);

// Loads the run's latest record, checks it, and runs the workflow from it.
boost::asio::awaitable<std::expected<ExecutionResult, RuntimeError>> resume_entry(
    std::shared_ptr<Runtime> runtime, std::shared_ptr<Runtime::Shared> shared,
    core::WorkflowHandle workflow, std::string run_id, ExecuteOpts opts);

}  // namespace rudivir::runtime::internal

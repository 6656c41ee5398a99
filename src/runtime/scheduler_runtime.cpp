/*
 * Turns a schedule's fire into workflow runs. The callback starts one coroutine per fire, which
 * resolves the workflow, runs it until it succeeds or the retry policy gives up, and hands the
 * outcome to a shared last step that logs a failure before reporting.
 */
#include "runtime/scheduler_runtime.h"

#include "core/async/sleep.h"
#include "core/log.h"

namespace rudivir::runtime {

namespace asio = boost::asio;
using core::LogLevel;

namespace {

constexpr std::string_view kTarget = "rudivir::scheduler";

void finish(const FireReport& report, FireOutcome& outcome) {
  if (!outcome.result) {
    RUDIVIR_LOG(LogLevel::Warn, kTarget, "scheduler.fire_failed", {"schedule_id", outcome.schedule_id},
                {"attempts", outcome.attempts}, {"error", outcome.result.error()});
  }
  if (report) report(outcome);
}

asio::awaitable<void> run_scheduled(std::shared_ptr<Runtime> runtime, WorkflowResolver resolve,
                                    FireReport report, ScheduleFire fire) {
  // The empty error is a placeholder that is replaced before finish is called.
  FireOutcome outcome{fire.schedule.schedule_id, fire.fire_time, 0,
                      std::unexpected(std::string())};
  core::WorkflowHandle workflow = resolve ? resolve(fire.schedule.workflow_hash) : nullptr;
  if (!workflow) {
    outcome.result =
        std::unexpected(SchedulerError::workflow_not_found(fire.schedule.workflow_hash).to_string());
    finish(report, outcome);
    co_return;
  }
  ExecuteOpts opts;
  opts.time_limit = fire.schedule.time_limit;
  opts.soft_time_limit = fire.schedule.soft_time_limit;
  while (true) {
    // Counted before the run, so after the first failure the policy is asked about attempt 1.
    ++outcome.attempts;
    auto running = runtime->execute_with_opts(workflow, fire.schedule.inputs, opts);
    auto ran = co_await std::move(running);
    if (ran) {
      outcome.result = std::move(*ran);
      break;
    }
    outcome.result = std::unexpected(ran.error().message());
    const auto& policy = fire.schedule.retry_policy;
    if (!policy || !policy->should_retry(outcome.attempts, outcome.result.error())) break;
    auto waiting = core::async::sleep_for(policy->delay_for(outcome.attempts).to_chrono());
    auto waited = co_await std::move(waiting);
    // The outcome keeps the last run's error and is still reported.
    if (!waited) break;  // the scheduler stopped
  }
  finish(report, outcome);
}

}  // namespace

FireCallback runtime_fire_callback(std::shared_ptr<Runtime> runtime, WorkflowResolver resolve,
                                   FireReport report) {
  return [runtime = std::move(runtime), resolve = std::move(resolve),
          report = std::move(report)](ScheduleFire fire) {
    // The coroutine takes its parameters by value, so its frame holds its own copies and does not
    // depend on this callback staying alive.
    return run_scheduled(runtime, resolve, report, std::move(fire));
  };
}

}  // namespace rudivir::runtime

/*
 * Keeps counts of runs, nodes and failures in relaxed atomics and passes each counted event on to
 * the process-wide metrics facade. A record call first raises the member counter and then the
 * facade counter of the matching name; the two workflow-end calls also add their duration to a
 * running total and to a histogram. The facade is shared by the process, while the members belong
 * to one RuntimeMetrics object. The Prometheus text is built from the members alone, so it never
 * reads the facade.
 */
#include "runtime/runtime_metrics.h"

#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "core/float_format.h"
#include "observability/metrics.h"

namespace rudivir::runtime {

namespace {

// The names serve both the facade calls and the rendered text, so changing one here renames the
// series in both places.
constexpr std::string_view kStarted = "rudivir_workflow_started_total";
constexpr std::string_view kCompleted = "rudivir_workflow_completed_total";
constexpr std::string_view kFailed = "rudivir_workflow_failed_total";
constexpr std::string_view kNodesExecuted = "rudivir_nodes_executed_total";
constexpr std::string_view kNodesFailed = "rudivir_nodes_failed_total";
// This total appears only in the rendered text; the facade gets the same durations through
// kDurationHistogram, whose name lacks the _total ending.
constexpr std::string_view kDuration = "rudivir_workflow_execution_duration_seconds_total";
constexpr std::string_view kAbandoned = "rudivir_workflow_abandoned_total";
constexpr std::string_view kPurgeFailed = "rudivir_checkpoint_purge_failed_total";
constexpr std::string_view kDlqFailed = "rudivir_dlq_push_failed_total";
constexpr std::string_view kDurationHistogram = "rudivir_workflow_execution_duration_seconds";

void facade_add(std::string_view name, std::uint64_t amount) noexcept {
  observability::global_counter_add(name, observability::Labels{}, amount);
}

// Counters saturate instead of wrapping.
void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) noexcept {
  // Relaxed order is enough because each counter stands alone and no other data is published
  // through it.
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  for (;;) {
    // The test subtracts from the maximum, which cannot underflow, instead of adding first, which
    // could wrap. With current at max - 1 and amount 5, current exceeds max - 5, so next becomes
    // max.
    const std::uint64_t next = current > std::numeric_limits<std::uint64_t>::max() - amount
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : current + amount;
    // A failed exchange, spurious or caused by another thread, reloads current, and the next round
    // recomputes the sum from it.
    if (counter.compare_exchange_weak(current, next, std::memory_order_relaxed)) return;
  }
}

void increment(std::atomic<std::uint64_t>& counter, std::string_view facade_name) noexcept {
  saturating_add(counter, 1);
  facade_add(facade_name, 1);
}

void record_duration(std::uint64_t duration_us) noexcept {
  // The histogram is skipped when no global registry is available; the member total has already
  // been updated by the callers.
  if (auto registry = observability::global_metrics()) {
    // Microseconds become seconds here: 1500000 is recorded as 1.5.
    registry->histogram_record(kDurationHistogram, observability::Labels{},
                               static_cast<double>(duration_us) / 1'000'000.0);
  }
}

void append_metric(std::string& out, std::string_view name, std::string_view help,
                   std::string_view value) {
  // The help text is an argument, not part of the format string, so braces in it would print as
  // they are.
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} counter\n{} {}\n", name, help,
                 name, name, value);
}

}  // namespace

RuntimeMetrics::RuntimeMetrics() {
  // Adding zero touches each series without changing a total that another instance has already
  // built up.
  for (std::string_view name : {kStarted, kCompleted, kFailed, kNodesExecuted, kNodesFailed,
                                kAbandoned, kPurgeFailed, kDlqFailed}) {
    facade_add(name, 0);
  }
}

void RuntimeMetrics::record_workflow_start() noexcept { increment(workflows_started_, kStarted); }

void RuntimeMetrics::record_workflow_complete(std::uint64_t duration_us) noexcept {
  saturating_add(workflows_completed_, 1);
  // The total stays in whole microseconds and is converted only when rendered, so repeated
  // additions lose no fractions.
  saturating_add(total_execution_us_, duration_us);
  facade_add(kCompleted, 1);
  record_duration(duration_us);
}

void RuntimeMetrics::record_workflow_failed(std::uint64_t duration_us) noexcept {
  saturating_add(workflows_failed_, 1);
  // Failed runs add to the same total as completed ones, so an average over it must divide by both
  // counts.
  saturating_add(total_execution_us_, duration_us);
  facade_add(kFailed, 1);
  record_duration(duration_us);
}

void RuntimeMetrics::record_node_executed() noexcept { increment(nodes_executed_, kNodesExecuted); }
void RuntimeMetrics::record_node_failed() noexcept { increment(nodes_failed_, kNodesFailed); }
void RuntimeMetrics::record_workflow_abandoned() noexcept {
  increment(workflows_abandoned_, kAbandoned);
}
void RuntimeMetrics::record_checkpoint_purge_failed() noexcept {
  increment(checkpoint_purge_failed_, kPurgeFailed);
}
void RuntimeMetrics::record_dlq_push_failed() noexcept { increment(dlq_push_failed_, kDlqFailed); }

// Each value is a separate relaxed load, so a run ending during the call may show in one line and
// not in another.
std::string render_runtime_metrics(const RuntimeMetrics& m) {
  std::string out;
  out.reserve(1024);
  append_metric(out, kStarted, "Total number of workflow executions started.",
                fmt::format("{}", m.workflows_started()));
  append_metric(out, kCompleted, "Total number of workflow executions completed successfully.",
                fmt::format("{}", m.workflows_completed()));
  append_metric(out, kFailed, "Total number of workflow executions that failed.",
                fmt::format("{}", m.workflows_failed()));
  append_metric(out, kNodesExecuted, "Total number of individual node executions that succeeded.",
                fmt::format("{}", m.nodes_executed()));
  append_metric(out, kNodesFailed, "Total number of individual node executions that failed.",
                fmt::format("{}", m.nodes_failed()));
  append_metric(out, kDuration, "Cumulative workflow execution time in seconds.",
                core::display_float(static_cast<double>(m.total_execution_us()) / 1'000'000.0));
  append_metric(out, kAbandoned,
                "Workflow runs that ended without a terminal record — a dropped run future or a "
                "node panic. Each one is a durable row stuck at Running.",
                fmt::format("{}", m.workflows_abandoned()));
  append_metric(out, kPurgeFailed,
                "Cancelled runs whose checkpoint payload could NOT be purged. Non-zero means a "
                "killed run's raw inputs and node outputs are still on disk, and resumable.",
                fmt::format("{}", m.checkpoint_purge_failed()));
  append_metric(out, kDlqFailed,
                "Dead-letter pushes that failed. Each one is an unrecoverable run that never "
                "reached the retry surface.",
                fmt::format("{}", m.dlq_push_failed()));
  return out;
}

}  // namespace rudivir::runtime

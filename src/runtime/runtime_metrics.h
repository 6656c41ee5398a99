// RuntimeMetrics: the runtime's lock-free counters (runs started, completed, failed and
// abandoned; failed purges and dead-letter pushes; nodes executed and failed; total run time),
// each increment mirrored to the process-wide metrics facade, and their Prometheus text.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace rudivir::runtime {

class RuntimeMetrics {
 public:
  // Registers the eight facade counters at zero so every series exists from the start.
  RuntimeMetrics();
  RuntimeMetrics(const RuntimeMetrics&) = delete;
  RuntimeMetrics& operator=(const RuntimeMetrics&) = delete;

  void record_workflow_start() noexcept;
  void record_workflow_complete(std::uint64_t duration_us) noexcept;
  void record_workflow_failed(std::uint64_t duration_us) noexcept;
  void record_node_executed() noexcept;
  void record_node_failed() noexcept;
  void record_workflow_abandoned() noexcept;
  void record_checkpoint_purge_failed() noexcept;
  void record_dlq_push_failed() noexcept;

  std::uint64_t workflows_started() const noexcept { return load(workflows_started_); }
  std::uint64_t workflows_completed() const noexcept { return load(workflows_completed_); }
  std::uint64_t workflows_failed() const noexcept { return load(workflows_failed_); }
  std::uint64_t workflows_abandoned() const noexcept { return load(workflows_abandoned_); }
  std::uint64_t checkpoint_purge_failed() const noexcept { return load(checkpoint_purge_failed_); }
  std::uint64_t dlq_push_failed() const noexcept { return load(dlq_push_failed_); }
  std::uint64_t nodes_executed() const noexcept { return load(nodes_executed_); }
  std::uint64_t nodes_failed() const noexcept { return load(nodes_failed_); }
  std::uint64_t total_execution_us() const noexcept { return load(total_execution_us_); }

 private:
  static std::uint64_t load(const std::atomic<std::uint64_t>& c) noexcept {
    return c.load(std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> workflows_started_{0};
  std::atomic<std::uint64_t> workflows_completed_{0};
  std::atomic<std::uint64_t> workflows_failed_{0};
  std::atomic<std::uint64_t> workflows_abandoned_{0};
  std::atomic<std::uint64_t> checkpoint_purge_failed_{0};
  std::atomic<std::uint64_t> dlq_push_failed_{0};
  std::atomic<std::uint64_t> nodes_executed_{0};
  std::atomic<std::uint64_t> nodes_failed_{0};
  std::atomic<std::uint64_t> total_execution_us_{0};
};

// The Prometheus text of the nine counters (HELP, TYPE and value lines each).
std::string render_runtime_metrics(const RuntimeMetrics& metrics);

}  // namespace rudivir::runtime

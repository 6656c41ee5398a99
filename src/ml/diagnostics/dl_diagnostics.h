// DlDiagnostics: what a neural-network trainer reports during one training run (a loss
// and learning rate per batch, a training and validation loss per epoch) and a short
// verdict report over it: gradient flow, dead neurons and the loss trend. Every batch,
// epoch and report call also appends one TraceEvent to the session's own event list, with
// the session's run id and agent id, so the session can be matched with the surrounding
// agent trace. Nothing is published elsewhere.
//
// One lock guards the records and events; record calls hold it across the append and the
// building of their event, so concurrent callers' records and events interleave in one
// order. report() computes on a snapshot, outside the lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/trace_event.h"

namespace rudivir::ml::diagnostics {

struct DlBatchRecord {
  std::uint64_t batch = 0;  // runs on across epochs
  std::uint64_t epoch = 0;  // epochs recorded before this batch
  double loss = 0.0;
  double lr = 0.0;  // NaN when not given
};

struct DlEpochRecord {
  std::uint64_t epoch = 0;
  double train_loss = 0.0;
  double val_loss = 0.0;  // NaN when not given
};

enum class FindingSeverity : std::uint8_t { Healthy, Warning, Critical, Unknown };
// "HEALTHY", "WARNING", "CRITICAL", "UNKNOWN".
std::string_view finding_severity_text(FindingSeverity severity) noexcept;

struct DiagnosticFinding {
  FindingSeverity severity = FindingSeverity::Unknown;
  std::string message;
};

struct DlReport {
  std::string run_id;
  DiagnosticFinding gradient_flow;
  DiagnosticFinding dead_neurons;
  DiagnosticFinding loss_trend;
  std::uint64_t batches = 0;
  std::uint64_t epochs = 0;
};

// The three construction checks, in order: "dead_neuron_threshold must be in (0, 1); got
// {}", "window must be >= 1; got {}", "run_id must be a non-empty string when provided".
struct DlDiagnosticsError {
  std::string message;
};

class DlDiagnostics {
 public:
  // Without a run id the session takes a fresh random UUID's 32 hexadecimal digits.
  static std::expected<std::shared_ptr<DlDiagnostics>, DlDiagnosticsError> create(
      std::string agent_id, std::optional<std::string> run_id, double dead_neuron_threshold, std::uint64_t window);

  void record_batch(double loss, std::optional<double> lr);
  // Without a training loss, the mean of the current epoch's finite batch losses (NaN
  // when there are none).
  void record_epoch(std::optional<double> train_loss, std::optional<double> val_loss);

  std::vector<DlBatchRecord> batches() const;
  std::vector<DlEpochRecord> epochs() const;
  std::vector<morvel::TraceEvent> events() const;
  std::size_t event_count() const;
  DlReport report();

  const std::string& run_id() const noexcept { return run_id_; }
  const std::string& agent_id() const noexcept { return agent_id_; }
  double dead_neuron_threshold() const noexcept { return dead_neuron_threshold_; }

  DlDiagnostics(std::string agent_id, std::string run_id, double dead_neuron_threshold, std::uint64_t window)
      : run_id_(std::move(run_id)),
        agent_id_(std::move(agent_id)),
        dead_neuron_threshold_(dead_neuron_threshold),
        window_(window) {}

 private:
  morvel::TraceEvent new_event(morvel::TraceEventType type) const;

  const std::string run_id_;
  const std::string agent_id_;
  const double dead_neuron_threshold_;
  const std::uint64_t window_;  // kept as configured; no computation reads it
  mutable std::mutex mutex_;
  std::vector<DlBatchRecord> batches_;
  std::vector<DlEpochRecord> epochs_;
  std::vector<morvel::TraceEvent> events_;
  std::uint64_t batch_counter_ = 0;
  std::uint64_t epoch_counter_ = 0;
};

// The loss-trend finding over the epoch records, in order.
DiagnosticFinding loss_trend_finding(const std::vector<DlEpochRecord>& epochs);

}  // namespace rudivir::ml::diagnostics

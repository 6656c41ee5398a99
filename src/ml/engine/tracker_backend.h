// TrackerBackend: the storage interface behind the experiment tracker, with its
// fourteen operations in their fixed order. Two stores implement it: in memory
// (in_memory_tracker.h) and one JSON file per run in a directory
// (local_tracker.h). Callers normally go through ExperimentTracker (tracker.h),
// which validates arguments first.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ml/engine/run_record.h"
#include "ml/core/error.h"
#include "ml/core/param_value.h"

namespace rudivir::ml {

// The wall clock of a store (the system real-time clock unless a test injects one).
using TrackerClock = std::function<core::Timestamp()>;

class TrackerBackend {
 public:
  virtual ~TrackerBackend() = default;

  virtual std::expected<std::string, MlError> start_run(std::string_view name) = 0;
  virtual std::expected<std::string, MlError> start_run_in_experiment(std::string_view experiment,
                                                                      std::string_view name) = 0;
  virtual std::expected<void, MlError> log_params(std::string_view run_id, const ParamMap& params) = 0;
  // The step is the number of entries the metric already holds.
  virtual std::expected<void, MlError> log_metric(std::string_view run_id, std::string_view key,
                                                  double value) = 0;
  virtual std::expected<void, MlError> log_metric_at_step(std::string_view run_id, std::string_view key,
                                                          std::uint64_t step, double value) = 0;
  // One clock reading for every entry; each metric gets its own automatic step.
  virtual std::expected<void, MlError> log_metrics(std::string_view run_id,
                                                   const std::map<std::string, double>& metrics) = 0;
  virtual std::expected<void, MlError> log_artifact(std::string_view run_id, std::string_view name,
                                                    std::string_view bytes) = 0;
  virtual std::expected<void, MlError> set_tag(std::string_view run_id, std::string_view key,
                                               std::string_view value) = 0;
  // The metric's entries in logging order; empty when the run never logged it.
  virtual std::expected<std::vector<MetricEntry>, MlError> get_metric_history(std::string_view run_id,
                                                                              std::string_view key) = 0;
  virtual std::expected<void, MlError> end_run(std::string_view run_id) = 0;
  virtual std::expected<void, MlError> fail_run(std::string_view run_id) = 0;
  virtual std::expected<void, MlError> kill_run(std::string_view run_id) = 0;
  virtual std::expected<RunRecord, MlError> get_run(std::string_view run_id) = 0;
  // Newest first; never fails.
  virtual std::vector<RunRecord> list_runs() = 0;
};

}  // namespace rudivir::ml

// ExperimentTracker: records training runs (parameters, metric series, tags,
// artifacts, status and times). It validates every call and forwards it to one
// store chosen at construction: in memory by default, or a directory of run
// files (LocalTrackerBackend). Refused calls change nothing.
//
//   ExperimentTracker tracker;  // in memory
//   auto run = tracker.start_run("trial-1", "baseline");
//   tracker.log_metric(*run, "loss", 0.5);
//   tracker.end_run(*run);
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ml/engine/tracker_backend.h"

namespace rudivir::ml {

class ExperimentTracker {
 public:
  // An in-memory store.
  ExperimentTracker();
  explicit ExperimentTracker(std::unique_ptr<TrackerBackend> backend);

  // With an experiment, an empty experiment name is refused first, then an
  // empty run name.
  std::expected<std::string, MlError> start_run(std::string_view name,
                                                std::optional<std::string_view> experiment = std::nullopt);
  std::expected<void, MlError> log_param(std::string_view run_id, std::string_view key, ParamValue value);
  std::expected<void, MlError> log_params(std::string_view run_id, const ParamMap& params);
  // The value must be finite. Without a step the step is the count of entries
  // the metric already holds.
  std::expected<void, MlError> log_metric(std::string_view run_id, std::string_view key, double value,
                                          std::optional<std::uint64_t> step = std::nullopt);
  // Values are not checked here (the directory store refuses to write a
  // non-finite one).
  std::expected<void, MlError> log_metrics(std::string_view run_id, const std::map<std::string, double>& metrics);
  // The name must not be empty, hold a NUL byte or "..", or begin with "/".
  std::expected<void, MlError> log_artifact(std::string_view run_id, std::string_view name, std::string_view bytes);
  std::expected<void, MlError> set_tag(std::string_view run_id, std::string_view key, std::string_view value);
  std::expected<void, MlError> end_run(std::string_view run_id);
  std::expected<void, MlError> fail_run(std::string_view run_id);
  std::expected<void, MlError> kill_run(std::string_view run_id);
  std::expected<RunRecord, MlError> get_run(std::string_view run_id);
  std::vector<RunRecord> list_runs();
  std::expected<std::vector<MetricEntry>, MlError> get_metric_history(std::string_view run_id, std::string_view key);
  // The run's metrics as an SVG line chart titled with the run's name.
  std::expected<std::string, MlError> plot_training_history(std::string_view run_id);

  TrackerBackend& backend() noexcept { return *backend_; }

 private:
  std::unique_ptr<TrackerBackend> backend_;
};

}  // namespace rudivir::ml

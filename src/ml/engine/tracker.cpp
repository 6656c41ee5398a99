/*
 * Checks the arguments of tracking calls and passes them on to one storage backend, which holds
 * the run data and supplies the run ids. Names, tag keys and single metric values are checked
 * here; whether a run exists is left to the backend, whose errors are returned unchanged. Plotting
 * fetches a run and gives its metrics to the chart renderer. No lock is taken here, so use from
 * several threads depends on the backend.
 */
#include "ml/engine/tracker.h"

#include <cmath>
#include <utility>

#include "ml/engine/in_memory_tracker.h"
#include "ml/engine/training_chart.h"

namespace rudivir::ml {

ExperimentTracker::ExperimentTracker() : backend_(std::make_unique<InMemoryTrackerBackend>()) {}

// Takes over ownership of the backend. It must not be null, because the methods dereference it
// without a check.
ExperimentTracker::ExperimentTracker(std::unique_ptr<TrackerBackend> backend) : backend_(std::move(backend)) {}

std::expected<std::string, MlError> ExperimentTracker::start_run(std::string_view name,
                                                                 std::optional<std::string_view> experiment) {
  // A missing experiment is fine, but one given as an empty string is refused. This check comes
  // before the name check, so its message wins when both are empty.
  if (experiment && experiment->empty()) {
    return std::unexpected(MlError::invalid_input("experiment name must not be empty"));
  }
  if (name.empty()) return std::unexpected(MlError::invalid_input("run name must not be empty"));
  // The backend takes the experiment first and the run name second, the reverse of this method.
  // Both are string views, so swapping them would still compile.
  if (experiment) return backend_->start_run_in_experiment(*experiment, name);
  return backend_->start_run(name);
}

std::expected<void, MlError> ExperimentTracker::log_param(std::string_view run_id, std::string_view key,
                                                          ParamValue value) {
  // A single parameter travels as a map of one entry, so backends need just one operation for
  // parameters. An empty key is let through, unlike in set_tag.
  ParamMap params;
  params.emplace(std::string(key), std::move(value));
  return backend_->log_params(run_id, params);
}

std::expected<void, MlError> ExperimentTracker::log_params(std::string_view run_id, const ParamMap& params) {
  return backend_->log_params(run_id, params);
}

std::expected<void, MlError> ExperimentTracker::log_metric(std::string_view run_id, std::string_view key,
                                                           double value, std::optional<std::uint64_t> step) {
  // Runs before the backend sees the run id, so NaN for an unknown run reports the value and not
  // the run.
  if (!std::isfinite(value)) return std::unexpected(non_finite_metric(value, key));
  // Tests whether a step was given, not its value, so an explicit step 0 is kept and not replaced
  // by the automatic one.
  if (step) return backend_->log_metric_at_step(run_id, key, *step, value);
  return backend_->log_metric(run_id, key, value);
}

std::expected<void, MlError> ExperimentTracker::log_metrics(std::string_view run_id,
                                                            const std::map<std::string, double>& metrics) {
  return backend_->log_metrics(run_id, metrics);
}

std::expected<void, MlError> ExperimentTracker::log_artifact(std::string_view run_id, std::string_view name,
                                                             std::string_view bytes) {
  if (name.empty()) return std::unexpected(MlError::invalid_input("artifact name must not be empty"));
  // ".." is matched anywhere, so "a..b" is refused along with "x/../y", while an inner slash as in
  // "plots/loss.svg" passes.
  if (name.find('\0') != std::string_view::npos || name.find("..") != std::string_view::npos ||
      name.starts_with('/')) {
    std::string message = "artifact name '";
    message += name;
    message += "' is invalid: must not contain null bytes, traversal '..', or leading '/'";
    return std::unexpected(MlError::invalid_input(std::move(message)));
  }
  return backend_->log_artifact(run_id, name, bytes);
}

std::expected<void, MlError> ExperimentTracker::set_tag(std::string_view run_id, std::string_view key,
                                                        std::string_view value) {
  if (key.empty()) return std::unexpected(MlError::invalid_input("tag key must not be empty"));
  return backend_->set_tag(run_id, key, value);
}

std::expected<void, MlError> ExperimentTracker::end_run(std::string_view run_id) { return backend_->end_run(run_id); }
std::expected<void, MlError> ExperimentTracker::fail_run(std::string_view run_id) {
  return backend_->fail_run(run_id);
}
std::expected<void, MlError> ExperimentTracker::kill_run(std::string_view run_id) {
  return backend_->kill_run(run_id);
}

std::expected<RunRecord, MlError> ExperimentTracker::get_run(std::string_view run_id) {
  return backend_->get_run(run_id);
}

std::vector<RunRecord> ExperimentTracker::list_runs() { return backend_->list_runs(); }

std::expected<std::vector<MetricEntry>, MlError> ExperimentTracker::get_metric_history(std::string_view run_id,
                                                                                       std::string_view key) {
  return backend_->get_metric_history(run_id, key);
}

std::expected<std::string, MlError> ExperimentTracker::plot_training_history(std::string_view run_id) {
  // The record is returned by value, so the chart shows the run as it was at this moment.
  auto run = backend_->get_run(run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->metrics.empty()) {
    std::string message = "run '";
    message += run_id;
    message += "' has no metrics to plot";
    return std::unexpected(MlError::invalid_input(std::move(message)));
  }
  return render_metrics_svg(run->name, run->metrics);
}

}  // namespace rudivir::ml

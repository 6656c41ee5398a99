// InMemoryTrackerBackend: the default tracker store. Runs live in an ordered map
// behind one mutex and are lost with the store; artifacts keep their name, size
// and time only, never their bytes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "ml/engine/tracker_backend.h"

namespace rudivir::ml {

namespace internal {
// Defined in the .cpp, which keeps the mutexes and map out of this header. A shared_ptr may
// destroy a type incomplete here, because its deleter is fixed where the object is made.
struct InMemoryRuns;
struct InMemoryCounter;
}  // namespace internal

class InMemoryTrackerBackend final : public TrackerBackend {
 public:
  InMemoryTrackerBackend();
  // Sets the source of start, end, metric and artifact times.
  explicit InMemoryTrackerBackend(TrackerClock clock);
  ~InMemoryTrackerBackend() override;

  std::expected<std::string, MlError> start_run(std::string_view name) override;
  std::expected<std::string, MlError> start_run_in_experiment(std::string_view experiment,
                                                              std::string_view name) override;
  std::expected<void, MlError> log_params(std::string_view run_id, const ParamMap& params) override;
  std::expected<void, MlError> log_metric(std::string_view run_id, std::string_view key, double value) override;
  // The step is stored as given, repeated or going backwards included.
  std::expected<void, MlError> log_metric_at_step(std::string_view run_id, std::string_view key,
                                                  std::uint64_t step, double value) override;
  std::expected<void, MlError> log_metrics(std::string_view run_id,
                                           const std::map<std::string, double>& metrics) override;
  std::expected<void, MlError> log_artifact(std::string_view run_id, std::string_view name,
                                            std::string_view bytes) override;
  std::expected<void, MlError> set_tag(std::string_view run_id, std::string_view key,
                                       std::string_view value) override;
  std::expected<std::vector<MetricEntry>, MlError> get_metric_history(std::string_view run_id,
                                                                      std::string_view key) override;
  // The three closing calls differ only in the status they pass to finish.
  std::expected<void, MlError> end_run(std::string_view run_id) override;
  std::expected<void, MlError> fail_run(std::string_view run_id) override;
  std::expected<void, MlError> kill_run(std::string_view run_id) override;
  std::expected<RunRecord, MlError> get_run(std::string_view run_id) override;
  // Returns copies, newest first; a store without runs gives an empty vector.
  std::vector<RunRecord> list_runs() override;

 private:
  // nullopt leaves the record's experiment unset, while an empty experiment name is stored as a
  // name.
  std::expected<std::string, MlError> start(std::optional<std::string_view> experiment, std::string_view name);
  // Its body is in the .cpp, so it can be used only from there.
  template <typename F>
  std::expected<std::invoke_result_t<F, RunRecord&>, MlError> with_run(std::string_view run_id, F&& change);
  std::expected<void, MlError> finish(std::string_view run_id, RunStatus status);

  // Called with a lock held, so a slow clock delays other callers. Starting a run reads it under
  // the counter's lock and the other calls under the map's, so two threads may be inside it at
  // once: a custom clock must allow that.
  TrackerClock clock_;
  // Both pointers are set by the constructor and used without a null check.
  std::shared_ptr<internal::InMemoryRuns> runs_;
  std::shared_ptr<internal::InMemoryCounter> counter_;
};

}  // namespace rudivir::ml

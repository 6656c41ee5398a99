/*
 * Keeps runs in memory under numbered ids and reports failures as error values. Starting a run
 * takes the counter's lock and then the map's; every other call that locks takes the map's lock
 * alone, so two calls cannot wait on each other in a circle. Apart from listing, each operation on
 * an existing run goes through with_run, which finds the record and applies a small function to it
 * under the lock. Reads come back as copies, so a caller never holds a reference into the map.
 */
#include "ml/engine/in_memory_tracker.h"

#include <utility>

#include "ml/engine/internal/poison_mutex.h"

namespace rudivir::ml {
namespace internal {

// The transparent std::less<> lets a string_view id be looked up without building a string.
struct InMemoryRuns {
  PoisonMutex mutex;
  std::map<std::string, RunRecord, std::less<>> runs;  // guarded by mutex
};

// Holds the last number given out. It is raised before use, so the first run gets 1.
struct InMemoryCounter {
  PoisonMutex mutex;
  std::uint64_t value = 0;  // guarded by mutex
};

}  // namespace internal

namespace {

// The error has the invalid-input kind, so only its message tells a poisoned lock from a bad
// argument.
MlError poisoned() {
  return MlError::invalid_input(std::string("tracker lock poisoned: ") + internal::kPoisonedLockDetail);
}

// The caller must hold the runs' lock. Entries stay in call order and steps are not compared: a
// single entry logged at explicit step 1 makes the next automatic step 1 as well.
void append_entry(MetricHistory& metrics, std::string_view key, std::optional<std::uint64_t> step, double value,
                  core::Timestamp now) {
  auto it = metrics.find(std::string(key));
  if (it == metrics.end()) it = metrics.emplace(std::string(key), std::vector<MetricEntry>{}).first;
  std::vector<MetricEntry>& entries = it->second;
  // The automatic step counts the entries: after explicit steps 10 and 20 it is 2.
  entries.push_back({step.value_or(entries.size()), value, now});
}

}  // namespace

InMemoryTrackerBackend::InMemoryTrackerBackend() : InMemoryTrackerBackend(TrackerClock(&core::Timestamp::now)) {}

// An empty clock is replaced by the real one here, so later calls use clock_ without testing it.
InMemoryTrackerBackend::InMemoryTrackerBackend(TrackerClock clock)
    : clock_(clock ? std::move(clock) : TrackerClock(&core::Timestamp::now)),
      runs_(std::make_shared<internal::InMemoryRuns>()),
      counter_(std::make_shared<internal::InMemoryCounter>()) {}

InMemoryTrackerBackend::~InMemoryTrackerBackend() = default;

std::expected<std::string, MlError> InMemoryTrackerBackend::start(std::optional<std::string_view> experiment,
                                                                  std::string_view name) {
  internal::PoisonGuard counter(counter_->mutex);
  if (counter.poisoned()) return std::unexpected(poisoned());
  // The number is used up even if the map's lock then proves poisoned, so ids may have gaps but do
  // not repeat.
  std::string run_id = format_run_id(++counter_->value);
  RunRecord record;
  record.run_id = run_id;
  record.name = std::string(name);
  if (experiment) record.experiment_name = std::string(*experiment);
  record.start_time = clock_();
  // The counter stays locked while the run is inserted, so the two never disagree.
  internal::PoisonGuard runs(runs_->mutex);
  if (runs.poisoned()) return std::unexpected(poisoned());
  runs_->runs.insert_or_assign(run_id, std::move(record));
  return run_id;
}

std::expected<std::string, MlError> InMemoryTrackerBackend::start_run(std::string_view name) {
  return start(std::nullopt, name);
}

std::expected<std::string, MlError> InMemoryTrackerBackend::start_run_in_experiment(std::string_view experiment,
                                                                                    std::string_view name) {
  return start(experiment, name);
}

// Both failures, a poisoned lock and an unknown id, return before `change` runs, so they leave the
// records as they were. `change` runs with the lock held and gets a reference that is good only
// for that time; whatever it returns must be a value of its own.
template <typename F>
std::expected<std::invoke_result_t<F, RunRecord&>, MlError> InMemoryTrackerBackend::with_run(
    std::string_view run_id, F&& change) {
  internal::PoisonGuard guard(runs_->mutex);
  if (guard.poisoned()) return std::unexpected(poisoned());
  auto it = runs_->runs.find(run_id);
  if (it == runs_->runs.end()) return std::unexpected(run_not_found(run_id));
  // A void result cannot be handed to the expected as a value, so that case calls first and then
  // returns an empty success.
  if constexpr (std::is_void_v<std::invoke_result_t<F, RunRecord&>>) {
    std::forward<F>(change)(it->second);
    return {};
  } else {
    return std::forward<F>(change)(it->second);
  }
}

std::expected<void, MlError> InMemoryTrackerBackend::log_params(std::string_view run_id, const ParamMap& params) {
  // Merges rather than replaces: with lr and epochs stored, logging lr alone overwrites lr and
  // leaves epochs.
  return with_run(run_id, [&](RunRecord& run) {
    for (const auto& [key, value] : params) run.params.insert_or_assign(key, value);
  });
}

std::expected<void, MlError> InMemoryTrackerBackend::log_metric(std::string_view run_id, std::string_view key,
                                                                double value) {
  // The clock is read inside the lock, so the times are taken in the order the entries are
  // appended.
  return with_run(run_id, [&](RunRecord& run) { append_entry(run.metrics, key, std::nullopt, value, clock_()); });
}

std::expected<void, MlError> InMemoryTrackerBackend::log_metric_at_step(std::string_view run_id,
                                                                        std::string_view key, std::uint64_t step,
                                                                        double value) {
  return with_run(run_id, [&](RunRecord& run) { append_entry(run.metrics, key, step, value, clock_()); });
}

std::expected<void, MlError> InMemoryTrackerBackend::log_metrics(std::string_view run_id,
                                                                 const std::map<std::string, double>& metrics) {
  return with_run(run_id, [&](RunRecord& run) {
    // One reading stamps the whole batch. Steps are still counted per key: a key with three
    // entries gets step 3 while a new key gets 0 in the same call.
    core::Timestamp now = clock_();
    for (const auto& [key, value] : metrics) append_entry(run.metrics, key, std::nullopt, value, now);
  });
}

std::expected<void, MlError> InMemoryTrackerBackend::log_artifact(std::string_view run_id, std::string_view name,
                                                                  std::string_view bytes) {
  return with_run(run_id, [&](RunRecord& run) {
    // Appends without looking for the name, so logging one name twice leaves two records.
    run.artifacts.push_back({std::string(name), clock_(), static_cast<std::uint64_t>(bytes.size())});
  });
}

std::expected<void, MlError> InMemoryTrackerBackend::set_tag(std::string_view run_id, std::string_view key,
                                                             std::string_view value) {
  return with_run(run_id, [&](RunRecord& run) { run.tags.insert_or_assign(std::string(key), std::string(value)); });
}

std::expected<std::vector<MetricEntry>, MlError> InMemoryTrackerBackend::get_metric_history(
    std::string_view run_id, std::string_view key) {
  return with_run(run_id, [&](RunRecord& run) {
    // An unknown key is an empty history, not an error; an unknown run still fails in with_run.
    auto it = run.metrics.find(std::string(key));
    return it == run.metrics.end() ? std::vector<MetricEntry>{} : it->second;
  });
}

// The present status is not checked: finishing a run again replaces both status and end time, so
// the last call wins.
std::expected<void, MlError> InMemoryTrackerBackend::finish(std::string_view run_id, RunStatus status) {
  return with_run(run_id, [&](RunRecord& run) {
    run.status = status;
    run.end_time = clock_();
  });
}

std::expected<void, MlError> InMemoryTrackerBackend::end_run(std::string_view run_id) {
  return finish(run_id, RunStatus::Completed);
}
std::expected<void, MlError> InMemoryTrackerBackend::fail_run(std::string_view run_id) {
  return finish(run_id, RunStatus::Failed);
}
std::expected<void, MlError> InMemoryTrackerBackend::kill_run(std::string_view run_id) {
  return finish(run_id, RunStatus::Killed);
}

std::expected<RunRecord, MlError> InMemoryTrackerBackend::get_run(std::string_view run_id) {
  // The lambda's deduced return type is a value, so the record is copied before the lock is
  // released.
  return with_run(run_id, [](RunRecord& run) { return run; });
}

std::vector<RunRecord> InMemoryTrackerBackend::list_runs() {
  std::vector<RunRecord> out;
  {
    // A poisoned map is read on regardless: listing never fails.
    internal::PoisonGuard guard(runs_->mutex);
    out.reserve(runs_->runs.size());
    for (const auto& [id, run] : runs_->runs) out.push_back(run);
  }
  // Sorts the copies after the lock is released, so writers do not wait for it.
  sort_newest_first(out);
  return out;
}

}  // namespace rudivir::ml

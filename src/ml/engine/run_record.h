// The records of the experiment tracker: run status, metric and artifact
// entries, the run record, and the small rules every tracker store shares
// (run ids, millisecond times, the newest-first order of runs).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.h"
#include "ml/core/error.h"
#include "ml/core/param_value.h"

namespace rudivir::ml {

enum class RunStatus : std::uint8_t { Running, Completed, Failed, Killed };

// "RUNNING", "COMPLETED", "FAILED", "KILLED".
std::string_view to_string(RunStatus status) noexcept;

struct MetricEntry {
  std::uint64_t step = 0;
  double value = 0.0;
  core::Timestamp timestamp;

  friend bool operator==(const MetricEntry&, const MetricEntry&) = default;
};

struct ArtifactEntry {
  std::string name;
  core::Timestamp timestamp;
  std::uint64_t size_bytes = 0;

  friend bool operator==(const ArtifactEntry&, const ArtifactEntry&) = default;
};

// One time series per metric name, keys ascending, entries in logging order.
using MetricHistory = std::map<std::string, std::vector<MetricEntry>>;

struct RunRecord {
  std::string run_id;
  std::string name;
  std::optional<std::string> experiment_name;
  ParamMap params;
  MetricHistory metrics;
  std::map<std::string, std::string> tags;
  std::vector<ArtifactEntry> artifacts;
  RunStatus status = RunStatus::Running;
  core::Timestamp start_time;
  std::optional<core::Timestamp> end_time;
};

// "run-{counter}".
std::string format_run_id(std::uint64_t counter);

// The number after a leading "run-" (an optional "+" accepted), or nothing when
// the id has another form or the number does not fit 64 bits.
std::optional<std::uint64_t> parse_run_number(std::string_view run_id) noexcept;

// Whole milliseconds since the Unix epoch, 0 for a time before it.
std::uint64_t to_unix_millis(core::Timestamp t) noexcept;
core::Timestamp from_unix_millis(std::uint64_t millis) noexcept;

// Newest first: later start time first, then the larger run number (0 for an id
// without one); a stable sort, so fully equal runs keep their order.
void sort_newest_first(std::vector<RunRecord>& runs);

// "run '{run_id}' not found".
MlError run_not_found(std::string_view run_id);

// "metric value must be finite, got {value} for '{key}'" (NaN, inf, -inf).
MlError non_finite_metric(double value, std::string_view key);

}  // namespace rudivir::ml

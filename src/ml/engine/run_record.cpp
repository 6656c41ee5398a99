/*
 * Converts run numbers to ids and back and timestamps to milliseconds and back, orders runs, and
 * builds the errors for a missing run and a non-finite metric. The sort leans on the id parser to
 * break ties between equal start times. No function keeps state between calls, so they can be used
 * in any order.
 */
#include "ml/engine/run_record.h"

#include <algorithm>
#include <charconv>

#include "core/float_format.h"

namespace rudivir::ml {

std::string_view to_string(RunStatus status) noexcept {
  switch (status) {
    case RunStatus::Running: return "RUNNING";
    case RunStatus::Completed: return "COMPLETED";
    case RunStatus::Failed: return "FAILED";
    case RunStatus::Killed: return "KILLED";
  }
  // Reached just by a value outside the enumerators, such as one made by a cast.
  return "RUNNING";
}

std::string format_run_id(std::uint64_t counter) { return "run-" + std::to_string(counter); }

std::optional<std::uint64_t> parse_run_number(std::string_view run_id) noexcept {
  constexpr std::string_view kPrefix = "run-";
  if (!run_id.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = run_id.substr(kPrefix.size());
  // from_chars accepts no plus sign, so one is dropped here: "run-+7" gives 7, "run-++7" gives
  // nothing.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The end check refuses trailing text such as "run-7a"; ec reports a number too large for 64
  // bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

std::uint64_t to_unix_millis(core::Timestamp t) noexcept {
  // A negative count would wrap to a huge unsigned number in the cast below.
  if (t.secs < 0) return 0;
  return static_cast<std::uint64_t>(t.secs) * 1000u + t.nanos / 1'000'000u;
}

core::Timestamp from_unix_millis(std::uint64_t millis) noexcept {
  return core::Timestamp{static_cast<std::int64_t>(millis / 1000u),
                         static_cast<std::uint32_t>(millis % 1000u) * 1'000'000u};
}

void sort_newest_first(std::vector<RunRecord>& runs) {
  std::stable_sort(runs.begin(), runs.end(), [](const RunRecord& a, const RunRecord& b) {
    if (a.start_time != b.start_time) return a.start_time > b.start_time;
    // Compared as numbers, so run-10 comes before run-9.
    return parse_run_number(a.run_id).value_or(0) > parse_run_number(b.run_id).value_or(0);
  });
}

MlError run_not_found(std::string_view run_id) {
  std::string message = "run '";
  message += run_id;
  message += "' not found";
  return MlError::invalid_input(std::move(message));
}

MlError non_finite_metric(double value, std::string_view key) {
  std::string message = "metric value must be finite, got ";
  core::append_display_float(message, value);
  message += " for '";
  message += key;
  message += "'";
  return MlError::invalid_input(std::move(message));
}

}  // namespace rudivir::ml

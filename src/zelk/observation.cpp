/*
 * Stores Evidence records through two sinks, one holding them in a vector and one appending them
 * as JSON lines to a file. The file sink writes each record with evidence_to_json and counts by
 * reading every non-empty line back with evidence_from_json, so a change to the field list below
 * also changes which stored lines still count. Sink failures come back as ObservationError values,
 * while a failed permission change is only logged.
 */
#include "zelk/observation.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/record.h"
#include "zelk/internal/jsonl_file.h"
#include "zelk/internal/zone_json.h"

template <>
struct rudivir::core::RecordTraits<rudivir::zelk::Evidence> {
  using T = rudivir::zelk::Evidence;
  static constexpr std::string_view name = "Evidence";
  static constexpr auto fields =
      std::make_tuple(field("schema", &T::schema), field("source", &T::source), field("timestamp", &T::timestamp),
                      field("gradient", &T::gradient), field("action", &T::action), field("payload", &T::payload));
};

namespace rudivir::zelk {

std::string evidence_to_json(const Evidence& evidence) { return core::record_to_json(evidence); }

std::expected<Evidence, core::JsonError> evidence_from_json(std::string_view text) {
  return core::record_from_json<Evidence>(text);
}

std::string ObservationError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("observation I/O error: {}", text);
    case Kind::Serialization: return fmt::format("observation JSON error: {}", text);
    // Schema leaves the switch for the final return, which also gives a text for a value outside
    // the enumerators.
    case Kind::Schema: break;
  }
  return fmt::format("observation schema violation: {}", text);
}

namespace {
// The timestamp and payload are not logged; they are found only in the stored record.
void log_emit(std::string_view event, const Evidence& e) {
  core::log_event(core::LogLevel::Info, "zelk.observation", event,
                  {{"schema", e.schema}, {"source", e.source}, {"gradient", zone_text(e.gradient)}, {"action", e.action}});
}
}  // namespace

std::expected<void, ObservationError> InMemoryObservationSink::emit(const Evidence& evidence) {
  log_emit("zelk.observation.emit", evidence);
  std::lock_guard lock(mutex_);
  records_.push_back(evidence);
  return {};
}

std::expected<std::size_t, ObservationError> InMemoryObservationSink::count() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

std::vector<Evidence> InMemoryObservationSink::records() const {
  // The copy is made under the lock, so the caller can walk it while other threads keep emitting.
  std::lock_guard lock(mutex_);
  return records_;
}

std::expected<void, ObservationError> FileObservationSink::emit(const Evidence& evidence) {
  // Serialising before taking the lock keeps the locked part down to the append and its log event.
  const std::string line = evidence_to_json(evidence);
  std::lock_guard lock(mutex_);
  if (auto ok = internal::append_jsonl(path_, line); !ok)
    return std::unexpected(ObservationError{ObservationError::Kind::Io, std::move(ok.error())});
  // Logged only once the append has succeeded, so a failed emit leaves no such event.
  log_emit("zelk.observation.emit.file", evidence);
  return {};
}

std::expected<std::size_t, ObservationError> FileObservationSink::count() const {
  std::size_t n = 0;
  bool torn = false;
  bool corrupt = false;
  auto read = internal::for_each_jsonl_line(path_, [&](std::string_view line) {
    // Blank lines are skipped before the torn check, so blanks after a torn last line do not turn
    // it into corruption.
    if (line.empty()) return true;
    // A bad line is only suspect until more content follows. Good, bad gives 1; good, bad, good is
    // a Schema error, not 2.
    if (torn) {
      corrupt = true;
      return false;
    }
    if (evidence_from_json(line)) {
      ++n;
    } else {
      torn = true;
    }
    return true;
  });
  if (!read) return std::unexpected(ObservationError{ObservationError::Kind::Io, std::move(read.error())});
  if (corrupt)
    return std::unexpected(ObservationError{
        ObservationError::Kind::Schema,
        fmt::format("corrupt evidence record in {} followed by more content — an unparseable line is tolerated ONLY "
                    "as a torn final line from a crash, so this is corruption or tampering and the sink refuses to "
                    "report a silently truncated count",
                    path_)});
  return n;
}

void tighten_observation_file_permissions(const std::string& path) {
  if (auto ok = internal::tighten_to_owner_only(path); !ok)
    core::log_event(core::LogLevel::Warn, "zelk.observation", "failed to tighten observation sink file permissions to 0o600",
                    {{"event", "chmod.failure"}, {"path", path}, {"error", ok.error()}});
}

}  // namespace rudivir::zelk

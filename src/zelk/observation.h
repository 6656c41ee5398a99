// Observation sinks: the append-only trail of governance Evidence records, one
// per decision of a recording agent, in a JSON-lines file (evidence.jsonl) or
// in memory.
//
// Evidence JSON: {"schema":..,"source":..,"timestamp":..,"gradient":"Flagged",
// "action":..,"payload":<any JSON, object keys ascending>}; every key required
// when read. A file sink's count tolerates an unparseable line only as the last
// non-empty line (a crash's torn append).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/value.h"
#include "zelk/verdict.h"

namespace rudivir::zelk {

inline constexpr std::string_view kVerdictEvidenceSchema = "zelk.governance.verdict.v1";

struct Evidence {
  std::string schema;
  std::string source;
  std::string timestamp;
  GradientZone gradient = GradientZone::Blocked;
  std::string action;
  core::Value payload;

  friend bool operator==(const Evidence&, const Evidence&) = default;
};

std::string evidence_to_json(const Evidence& evidence);
std::expected<Evidence, core::JsonError> evidence_from_json(std::string_view text);

struct ObservationError {
  enum class Kind : std::uint8_t { Io, Serialization, Schema };
  Kind kind = Kind::Io;
  std::string text;

  // "observation I/O error: ...", "observation JSON error: ...",
  // "observation schema violation: ...".
  std::string message() const;
};

class ObservationSink {
 public:
  virtual ~ObservationSink() = default;
  virtual std::expected<void, ObservationError> emit(const Evidence& evidence) = 0;
  virtual std::expected<std::size_t, ObservationError> count() const = 0;
};

class InMemoryObservationSink final : public ObservationSink {
 public:
  std::expected<void, ObservationError> emit(const Evidence& evidence) override;
  std::expected<std::size_t, ObservationError> count() const override;
  std::vector<Evidence> records() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Evidence> records_;
};

// Every emit reaches stable storage before it returns.
class FileObservationSink final : public ObservationSink {
 public:
  explicit FileObservationSink(std::string path) : path_(std::move(path)) {}
  std::expected<void, ObservationError> emit(const Evidence& evidence) override;
  std::expected<std::size_t, ObservationError> count() const override;
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
  std::mutex mutex_;
};

// chmod 0600; a failure is logged as a warning and otherwise ignored.
void tighten_observation_file_permissions(const std::string& path);

}  // namespace rudivir::zelk

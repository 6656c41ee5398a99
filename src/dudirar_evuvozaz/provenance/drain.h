// The artifact activation drain: a producer stages activations as JSON lines in `.jsonl`
// files; the drain copies each accepted line verbatim into the activation table for one
// tenant. Closed-vocabulary values are refused, never defaulted. A line already drained for
// the tenant (same file name, same line number) is skipped through the table's unique key,
// so a directory can be drained again, even by two drains at once. Bad files and lines are
// counted and logged; only a blank tenant or an unreadable directory fails the drain.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/error.h"

namespace rudivir::dudirar_evuvozaz::provenance {

struct ActivationDrainReport {
  std::uint64_t inserted = 0;
  std::uint64_t skipped_duplicates = 0;
  std::uint64_t files_processed = 0;
  std::uint64_t errored = 0;
  friend bool operator==(const ActivationDrainReport&, const ActivationDrainReport&) = default;
};

struct ActivationDrainError {
  enum class Kind : std::uint8_t {
    ReadDir,
    ReadFile,
    MalformedLine,
    UnrecognizedObservationTier,
    UnrecognizedArtifactType,
    UnrecognizedLifecycleMoment,
    Framework,
    Database,
  };
  Kind kind = Kind::ReadDir;
  std::string file;    // label
  std::uint64_t line = 0;
  std::string value;   // the refused vocabulary value
  std::string detail;  // I/O, JSON reader or database text
  std::optional<VuzuvozuError> framework;
  std::string display() const;
};

// One staged line. Keys not listed are ignored.
struct ActivationEventLine {
  std::string artifact_type;
  std::string artifact_id;
  std::string session_id;
  std::string timestamp;
  std::string lifecycle_moment;
  std::string observation_tier;
  std::optional<std::int64_t> activation_schema_version;
  std::optional<std::string> agent_id;
  std::optional<std::string> event_type;
  std::optional<std::string> producer;
};

// Exactly one JSON object, white space around it allowed.
std::expected<ActivationEventLine, core::JsonError> parse_activation_line(std::string_view text);

// Direct entries whose extension is exactly "jsonl", in ascending path order.
std::expected<std::vector<std::filesystem::path>, std::error_code> list_activation_files(
    const std::filesystem::path& dir);
// The last path component, or "<unknown>".
std::string activation_file_label(const std::filesystem::path& path);
// observation_tier, then artifact_type, then lifecycle_moment; the first refusal.
std::expected<void, ActivationDrainError> check_activation_vocabulary(const ActivationEventLine& line,
                                                                      std::string_view file, std::uint64_t number);

std::expected<ActivationDrainReport, ActivationDrainError> drain_artifact_activation_events(
    Vuzuvozu& engine, std::optional<std::string_view> tenant, std::string_view dir);

}  // namespace rudivir::dudirar_evuvozaz::provenance

// The record files of a trust project: the anchor record, the project manifest, the
// decision and milestone records, the posture levels and verdicts, and the generic
// reading and writing of record files (pretty JSON, keys in field order, no final
// line feed; readers skip unknown keys and refuse duplicates, missing required keys
// and trailing text).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "core/record_codecs.h"
#include "core/timestamp.h"
#include "core/value.h"
#include "qorv/lineage_records.h"
#include "trust_directory/error.h"
#include "trust_directory/store_io.h"

namespace rudivir::trust_directory {

enum class Verdict : std::uint8_t { AutoApproved, Flagged, Held, Blocked };
std::string_view verdict_name(Verdict v);

enum class TrustLevel : std::uint8_t { Untrusted, Restricted, Supervised, Autonomous, Full };
std::string_view trust_level_name(TrustLevel level);
// The manifest's `trust_posture`: the capitalised or the all-lower-case name; any
// other text, or none, is no posture.
std::optional<TrustLevel> trust_level_from_manifest(const std::optional<std::string>& text);

enum class ReviewRequirement : std::uint8_t { Quick, Standard, Full };
enum class ConfidentialityLevel : std::uint8_t { Public, Restricted, Confidential, Secret, TopSecret };

// The thirteen named decision types; any other text is a custom type standing for itself.
bool is_named_decision_type(std::string_view text);

struct AnchorRecord {
  std::string anchor_id;
  std::string anchor_type;
  std::optional<std::string> parent_anchor_id;
  std::string record_id;
  std::string record_hash;
  std::string signature;
  core::Timestamp created_at;
  friend bool operator==(const AnchorRecord&, const AnchorRecord&) = default;
};

inline constexpr std::string_view kAnchorPrefix = "anc-";
inline constexpr std::string_view kPostureAnchorPrefix = "anc-posture-";

// `prefix` + 12 hex of the hash of {"parent_anchor_id": parent or null, "record_hash": h}.
std::string derive_anchor_id(std::string_view prefix, std::string_view record_hash,
                             const std::optional<std::string>& parent);

struct ProjectManifest {
  std::string project_name;
  std::string author;
  core::Timestamp created_at;
  core::Timestamp updated_at;
  std::string version;
  std::uint64_t decision_count = 0;
  std::uint64_t milestone_count = 0;
  std::uint64_t anchor_count = 0;
  std::optional<std::string> last_anchor_id;
  std::optional<std::string> trust_posture;
  std::map<std::string, core::Value> metadata;

  static ProjectManifest create(std::string project_name, std::string author);
  friend bool operator==(const ProjectManifest&, const ProjectManifest&) = default;
};

struct DecisionRecord {
  std::string id;
  std::string decision;
  std::string rationale;
  std::string decision_type;
  std::optional<double> confidence;
  std::vector<std::string> alternatives;
  std::vector<std::string> risks;
  std::vector<std::string> related_decisions;
  std::vector<std::string> evidence;
  core::Timestamp created_at;
  ReviewRequirement review_requirement = ReviewRequirement::Standard;
  ConfidentialityLevel confidentiality = ConfidentialityLevel::Public;

  // Fills in `id` from the content hash.
  static DecisionRecord create(DecisionRecord fields);
  std::string content_hash() const;
  static std::expected<DecisionRecord, core::JsonError> from_json(std::string_view text);
};

struct MilestoneRecord {
  std::string id;
  std::string version;
  std::string description;
  std::optional<std::string> file_path;
  std::optional<std::string> file_hash;
  core::Timestamp created_at;

  static MilestoneRecord create(std::string version, std::string description, std::optional<std::string> file_path,
                                std::optional<std::string> file_hash, core::Timestamp created_at);
  std::string content_hash() const;
};

inline constexpr std::string_view kDecisionPrefix = "dec-";
inline constexpr std::string_view kMilestonePrefix = "ms-";

// The canonical hash of a record's compact JSON object with its "id" member removed.
std::string hash_without_id(const std::string& record_json);
// The content hash of a content-addressed record: everything but its id.
template <class T>
std::string content_hash_of(const T& record) {
  return hash_without_id(core::record_to_json(record));
}

// The record file text by the common rules.
template <class T>
std::string render_record(const T& record) {
  return core::record_to_json_pretty(record);
}

// Reads and parses a record file (Io for an unreadable file or a link, Serialization
// for a parse failure).
template <class T>
std::expected<T, TrustDirError> read_json_file(const fs::path& path) {
  auto bytes = read_file_nofollow(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto parsed = core::record_from_json<T>(*bytes);
  if (!parsed) return std::unexpected(TrustDirError::serialization(parsed.error()));
  return std::move(*parsed);
}

std::expected<core::Value, TrustDirError> read_json_value(const fs::path& path);
std::expected<core::Value, TrustDirError> read_json_value(const RecordDir& dir, const std::string& name);

template <class T>
Status write_json_file(const fs::path& path, const T& record) {
  return atomic_write(path, render_record(record));
}

// The genesis block as the JSON object of its file (signed by the authority).
core::Value genesis_to_json_value(const qorv::GenesisBlock& genesis);

}  // namespace rudivir::trust_directory

template <>
struct rudivir::core::EnumTraits<rudivir::trust_directory::ReviewRequirement> {
  using E = rudivir::trust_directory::ReviewRequirement;
  static constexpr std::string_view name = "ReviewRequirement";
  static constexpr std::array variants{std::pair{E::Quick, std::string_view("quick")},
                                       std::pair{E::Standard, std::string_view("standard")},
                                       std::pair{E::Full, std::string_view("full")}};
};

template <>
struct rudivir::core::EnumTraits<rudivir::trust_directory::ConfidentialityLevel> {
  using E = rudivir::trust_directory::ConfidentialityLevel;
  static constexpr std::string_view name = "ConfidentialityLevel";
  static constexpr std::array variants{
      std::pair{E::Public, std::string_view("Public")}, std::pair{E::Restricted, std::string_view("Restricted")},
      std::pair{E::Confidential, std::string_view("Confidential")}, std::pair{E::Secret, std::string_view("Secret")},
      std::pair{E::TopSecret, std::string_view("TopSecret")}};
};

template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::AnchorRecord> {
  using T = rudivir::trust_directory::AnchorRecord;
  static constexpr std::string_view name = "AnchorRecord";
  static constexpr auto fields = std::make_tuple(
      field("anchor_id", &T::anchor_id), field("anchor_type", &T::anchor_type),
      field_nullable("parent_anchor_id", &T::parent_anchor_id), field("record_id", &T::record_id),
      field("record_hash", &T::record_hash), field("signature", &T::signature),
      field_with<rudivir::core::Rfc3339Text>("created_at", &T::created_at));
};

template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::ProjectManifest> {
  using T = rudivir::trust_directory::ProjectManifest;
  static constexpr std::string_view name = "ProjectManifest";
  static constexpr auto fields = std::make_tuple(
      field("project_name", &T::project_name), field("author", &T::author),
      field_with<rudivir::core::Rfc3339Text>("created_at", &T::created_at),
      field_with<rudivir::core::Rfc3339Text>("updated_at", &T::updated_at), field("version", &T::version),
      field("decision_count", &T::decision_count), field("milestone_count", &T::milestone_count),
      field("anchor_count", &T::anchor_count), field_nullable("last_anchor_id", &T::last_anchor_id),
      field_nullable("trust_posture", &T::trust_posture), field("metadata", &T::metadata));
};

template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::DecisionRecord> {
  using T = rudivir::trust_directory::DecisionRecord;
  static constexpr std::string_view name = "DecisionRecord";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("decision", &T::decision), field("rationale", &T::rationale),
      field("decision_type", &T::decision_type), field_nullable("confidence", &T::confidence),
      field("alternatives", &T::alternatives), field("risks", &T::risks),
      field("related_decisions", &T::related_decisions), field("evidence", &T::evidence),
      field_with<rudivir::core::Rfc3339Text>("created_at", &T::created_at),
      field("review_requirement", &T::review_requirement), field("confidentiality", &T::confidentiality));
};

template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::MilestoneRecord> {
  using T = rudivir::trust_directory::MilestoneRecord;
  static constexpr std::string_view name = "MilestoneRecord";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("version", &T::version), field("description", &T::description),
                      field_nullable("file_path", &T::file_path), field_nullable("file_hash", &T::file_hash),
                      field_with<rudivir::core::Rfc3339Text>("created_at", &T::created_at));
};

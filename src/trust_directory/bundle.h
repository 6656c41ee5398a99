// The verification bundle: a self-contained export of a project's records (genesis,
// anchors, decisions up to a confidentiality level, milestones) with one SHA-256
// over them, read back only when that hash still matches, and a standalone HTML
// page whose script recomputes the hash in a browser. The hash is unkeyed and covers
// neither the manifest nor the public key; the anchors' own signatures are what a
// receiver checks against `public_key`.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/record_codecs.h"
#include "core/timestamp.h"
#include "core/value.h"
#include "trust_directory/error.h"
#include "trust_directory/records.h"

namespace rudivir::trust_directory {

class TrustProject;

struct VerificationBundle {
  ProjectManifest manifest;
  core::Value genesis;
  std::vector<core::Value> anchors;
  std::vector<core::Value> decisions;
  std::vector<core::Value> milestones;
  std::string public_key;
  std::string bundle_hash;
  core::Timestamp created_at;
  ConfidentialityLevel confidentiality_level = ConfidentialityLevel::Public;

  static std::expected<VerificationBundle, TrustDirError> create(const TrustProject& project,
                                                                 ConfidentialityLevel level);
  // Parses and re-checks the hash (BundleIntegrity on a mismatch).
  static std::expected<VerificationBundle, TrustDirError> from_json(std::string_view text);
  // True, or BundleIntegrity; never false.
  std::expected<bool, TrustDirError> verify() const;
  std::string to_json() const;
  std::expected<std::string, TrustDirError> create_html() const;
};

// SHA-256 (lowercase hex) of the compact JSON array [genesis, anchors..., decisions...,
// milestones...], object keys in byte order, non-ASCII text as raw UTF-8.
std::string compute_bundle_hash(const core::Value& genesis, const std::vector<core::Value>& anchors,
                                const std::vector<core::Value>& decisions, const std::vector<core::Value>& milestones);

// The JSON values of every ".json" file of a directory in byte order of their names;
// a missing directory gives none.
std::expected<std::vector<core::Value>, TrustDirError> read_json_records(const fs::path& dir);

// The bundle's record lists: read as any list of values; in pretty text, each record is
// rendered on a few threads and the pieces written in order, the same bytes the
// writer gives for one value after another. The lists are members of the top-level
// object, so their records start at depth 2.
struct BundleRecordsCodec {
  static core::JsonResult read(core::JsonReader& r, std::vector<core::Value>& out);
  static void write(core::JsonWriter& w, const std::vector<core::Value>& records);
};

}  // namespace rudivir::trust_directory

template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::VerificationBundle> {
  using T = rudivir::trust_directory::VerificationBundle;
  static constexpr std::string_view name = "VerificationBundle";
  static constexpr auto fields = std::make_tuple(
      field("manifest", &T::manifest), field("genesis", &T::genesis),
      field_with<rudivir::trust_directory::BundleRecordsCodec>("anchors", &T::anchors),
      field_with<rudivir::trust_directory::BundleRecordsCodec>("decisions", &T::decisions),
      field_with<rudivir::trust_directory::BundleRecordsCodec>("milestones", &T::milestones),
      field("public_key", &T::public_key),
      field("bundle_hash", &T::bundle_hash), field_with<rudivir::core::Rfc3339Text>("created_at", &T::created_at),
      field("confidentiality_level", &T::confidentiality_level));
};

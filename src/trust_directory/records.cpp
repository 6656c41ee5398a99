/*
 * Derives content-based ids for decision and milestone records, turns verdicts and posture levels
 * into text, and loads JSON values from disk. Each record's create function hashes the fields
 * without the id and joins a prefix to the result, so changing a hashed field's encoding changes
 * the ids of new records. The hashed bytes are written directly in sorted key order rather than
 * through the general serializer. File reads go through one helper that passes a read error on and
 * wraps a parse error as a serialization error.
 */
#include "trust_directory/records.h"

#include <array>
#include <type_traits>

#include "trust_directory/canonical.h"

namespace rudivir::trust_directory {
namespace {

// Indexed by the numeric value of TrustLevel, so the order must follow the enum declaration.
constexpr std::array<std::string_view, 5> kLevelNames = {"Untrusted", "Restricted", "Supervised", "Autonomous",
                                                         "Full"};
// Must stay parallel to kLevelNames, because the manifest lookup compares both tables at the same
// index.
constexpr std::array<std::string_view, 5> kLevelLowerNames = {"untrusted", "restricted", "supervised", "autonomous",
                                                              "full"};
constexpr std::array<std::string_view, 13> kDecisionTypes = {
    "architecture", "implementation", "testing",        "security",   "performance", "compliance", "process_change",
    "tooling_change", "dependency",   "api_design",     "data_model", "deployment",  "rollback"};

}  // namespace

// Expects the text of a JSON object, as content_hash_of supplies it; the parse result is used
// without a test.
std::string hash_without_id(const std::string& record_json) {
  core::Value value = *core::read_json_value(record_json);
  value.as_object()->remove("id");
  return canonical_hash(value);
}

std::string_view verdict_name(Verdict v) {
  // Indexed by the enum value, so a new verdict needs its name at the matching position.
  static constexpr std::array<std::string_view, 4> names = {"auto_approved", "flagged", "held", "blocked"};
  return names[static_cast<std::size_t>(v)];
}

std::string_view trust_level_name(TrustLevel level) { return kLevelNames[static_cast<std::size_t>(level)]; }

// The matching index becomes the enum value: "supervised" matches at index 2 and gives Supervised,
// while "SUPERVISED" matches neither table and gives nullopt.
std::optional<TrustLevel> trust_level_from_manifest(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (*text == kLevelNames[i] || *text == kLevelLowerNames[i]) return static_cast<TrustLevel>(i);
  }
  return std::nullopt;
}

bool is_named_decision_type(std::string_view text) {
  for (auto name : kDecisionTypes) {
    if (name == text) return true;
  }
  return false;
}

std::string derive_anchor_id(std::string_view prefix, std::string_view record_hash,
                             const std::optional<std::string>& parent) {
  core::ValueMap pre;
  // A missing parent is hashed as null rather than left out, and the same record under another
  // parent hashes different input.
  pre.insert("parent_anchor_id", parent ? core::Value(std::string_view(*parent)) : core::Value());
  pre.insert("record_hash", core::Value(record_hash));
  return derived_id(prefix, canonical_hash(core::Value(std::move(pre))));
}

ProjectManifest ProjectManifest::create(std::string project_name, std::string author) {
  ProjectManifest m;
  m.project_name = std::move(project_name);
  m.author = std::move(author);
  m.created_at = core::Timestamp::now();
  // Copied instead of reading the clock again, so a new manifest has two equal times.
  m.updated_at = m.created_at;
  m.version = "0.1.0";
  return m;
}

DecisionRecord DecisionRecord::create(DecisionRecord fields) {
  // An id passed in by the caller is discarded; content_hash does not read it either.
  fields.id.clear();
  fields.id = derived_id(kDecisionPrefix, fields.content_hash());
  return fields;
}

namespace {
// One member of a content pre-image, written with the field's own codec so that it has
// the bytes the record's JSON gives it.
template <class Codec = void, class M>
void put_member(core::JsonWriter& w, std::string_view key, const M& member) {
  w.key(key);
  // Without a codec the member's default JSON form is used. Timestamps name Rfc3339Text, as their
  // RecordTraits entries do, because both forms must give the same bytes.
  if constexpr (std::is_void_v<Codec>) {
    core::write_json_value(w, member);
  } else {
    Codec::write(w, member);
  }
}
// Keeps the key when the member is absent, so null and an empty string give different hash input.
void put_nullable(core::JsonWriter& w, std::string_view key, const std::optional<std::string>& member) {
  w.key(key);
  if (member) {
    w.string(*member);
  } else {
    w.null();
  }
}
}  // namespace

// The pre-images below are written straight from the fields, keys in byte order and no
// id: the bytes of reading the record's JSON back and canonicalising it, without the
// second write and the parse. Every field reads back as the value it was written from
// (the float form always has a '.' or an exponent, so a confidence stays a float).
std::string DecisionRecord::content_hash() const {
  std::string out;
  out.reserve(320 + decision.size() + rationale.size());
  core::JsonWriter w(out);
  w.begin_object();
  // The calls must stay in byte order of their keys: "confidence" precedes "confidentiality"
  // because 'c' sorts before 't' at the ninth letter. A new field belongs at its sorted place here
  // as well as in RecordTraits.
  put_member(w, "alternatives", alternatives);
  w.key("confidence");
  if (confidence) {
    w.f64(*confidence);
  } else {
    w.null();
  }
  put_member(w, "confidentiality", confidentiality);
  put_member<core::Rfc3339Text>(w, "created_at", created_at);
  put_member(w, "decision", decision);
  put_member(w, "decision_type", decision_type);
  put_member(w, "evidence", evidence);
  put_member(w, "rationale", rationale);
  put_member(w, "related_decisions", related_decisions);
  put_member(w, "review_requirement", review_requirement);
  put_member(w, "risks", risks);
  w.end_object();
  return hash_written_json(std::move(out));
}

std::expected<DecisionRecord, core::JsonError> DecisionRecord::from_json(std::string_view text) {
  return core::record_from_json<DecisionRecord>(text);
}

MilestoneRecord MilestoneRecord::create(std::string version, std::string description,
                                        std::optional<std::string> file_path, std::optional<std::string> file_hash,
                                        core::Timestamp created_at) {
  // The leading empty braces are the id, which can be filled only once the other fields are in
  // place to be hashed.
  MilestoneRecord m{{}, std::move(version), std::move(description), std::move(file_path), std::move(file_hash),
                    created_at};
  m.id = derived_id(kMilestonePrefix, m.content_hash());
  return m;
}

std::string MilestoneRecord::content_hash() const {
  std::string out;
  out.reserve(160 + description.size());
  core::JsonWriter w(out);
  w.begin_object();
  put_member<core::Rfc3339Text>(w, "created_at", created_at);
  put_member(w, "description", description);
  // The hash key precedes the path key because 'h' sorts before 'p', although the struct declares
  // them the other way round.
  put_nullable(w, "file_hash", file_hash);
  put_nullable(w, "file_path", file_path);
  put_member(w, "version", version);
  w.end_object();
  return hash_written_json(std::move(out));
}

namespace {
// Takes the whole read result, so the path and directory overloads share the same error handling.
std::expected<core::Value, TrustDirError> parse_value(const std::expected<std::string, TrustDirError>& bytes) {
  if (!bytes) return std::unexpected(bytes.error());
  auto parsed = core::read_json_value(*bytes);
  if (!parsed) return std::unexpected(TrustDirError::serialization(parsed.error()));
  return std::move(*parsed);
}
}  // namespace

std::expected<core::Value, TrustDirError> read_json_value(const fs::path& path) {
  return parse_value(read_file_nofollow(path));
}

std::expected<core::Value, TrustDirError> read_json_value(const RecordDir& dir, const std::string& name) {
  return parse_value(dir.read(name));
}

// Goes through the serialized text so that the value has the same members and number forms as the
// record's own JSON.
core::Value genesis_to_json_value(const qorv::GenesisBlock& genesis) {
  return *core::read_json_value(core::record_to_json(genesis));
}

}  // namespace rudivir::trust_directory

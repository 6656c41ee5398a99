#include "trust_directory/records.h"

#include <array>

#include "trust_directory/canonical.h"

namespace rudivir::trust_directory {
namespace {

constexpr std::array<std::string_view, 5> kLevelNames = {"Untrusted", "Restricted", "Supervised", "Autonomous",
                                                         "Full"};
constexpr std::array<std::string_view, 5> kLevelLowerNames = {"untrusted", "restricted", "supervised", "autonomous",
                                                              "full"};
constexpr std::array<std::string_view, 13> kDecisionTypes = {
    "architecture", "implementation", "testing",        "security",   "performance", "compliance", "process_change",
    "tooling_change", "dependency",   "api_design",     "data_model", "deployment",  "rollback"};

}  // namespace

std::string hash_without_id(const std::string& record_json) {
  core::Value value = *core::read_json_value(record_json);
  value.as_object()->remove("id");
  return canonical_hash(value);
}

std::string_view verdict_name(Verdict v) {
  static constexpr std::array<std::string_view, 4> names = {"auto_approved", "flagged", "held", "blocked"};
  return names[static_cast<std::size_t>(v)];
}

std::string_view trust_level_name(TrustLevel level) { return kLevelNames[static_cast<std::size_t>(level)]; }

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
  pre.insert("parent_anchor_id", parent ? core::Value(std::string_view(*parent)) : core::Value());
  pre.insert("record_hash", core::Value(record_hash));
  return derived_id(prefix, canonical_hash(core::Value(std::move(pre))));
}

ProjectManifest ProjectManifest::create(std::string project_name, std::string author) {
  ProjectManifest m;
  m.project_name = std::move(project_name);
  m.author = std::move(author);
  m.created_at = core::Timestamp::now();
  m.updated_at = m.created_at;
  m.version = "0.1.0";
  return m;
}

DecisionRecord DecisionRecord::create(DecisionRecord fields) {
  fields.id.clear();
  fields.id = derived_id(kDecisionPrefix, fields.content_hash());
  return fields;
}

std::string DecisionRecord::content_hash() const { return content_hash_of(*this); }

std::expected<DecisionRecord, core::JsonError> DecisionRecord::from_json(std::string_view text) {
  return core::record_from_json<DecisionRecord>(text);
}

MilestoneRecord MilestoneRecord::create(std::string version, std::string description,
                                        std::optional<std::string> file_path, std::optional<std::string> file_hash,
                                        core::Timestamp created_at) {
  MilestoneRecord m{{}, std::move(version), std::move(description), std::move(file_path), std::move(file_hash),
                    created_at};
  m.id = derived_id(kMilestonePrefix, m.content_hash());
  return m;
}

std::string MilestoneRecord::content_hash() const { return content_hash_of(*this); }

namespace {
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

core::Value genesis_to_json_value(const qorv::GenesisBlock& genesis) {
  return *core::read_json_value(core::record_to_json(genesis));
}

}  // namespace rudivir::trust_directory

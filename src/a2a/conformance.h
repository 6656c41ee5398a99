// The requirement registry of A2A 1.0 with its self-checked totals, and the
// conformance vector catalogue validated against it. Both are constant texts
// built into the module; every call reads them afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace rudivir::a2a {

extern const std::string_view REQUIREMENT_REGISTRY_JSON;
extern const std::string_view CONFORMANCE_VECTORS_JSON;

// The fixed values the catalogue's spec and provenance must carry.
inline constexpr std::string_view kSchemaCommit = "5614d0bce81e42beda0d6b9cd793df046b986619";
inline constexpr std::string_view kProbeSourcePath = "crates/rudivir-a2a/tests/common/probes/data_model.cpp";
inline constexpr std::string_view kProbeSourceSha256 =
    "f409d784e0b145961adf8104a1b0b9b9f20e8717f71399a94341c525ad5914f2";
inline constexpr std::string_view kProbeRequirement = "DM-SERIAL-004";

enum class RequirementLevel : std::uint8_t { Must, Should, May };

struct Requirement {
  std::string module;
  std::string id;
  RequirementLevel level = RequirementLevel::Must;
  std::string section;
  std::string title;
  std::vector<std::string> tags;
};

struct DeclaredTotals {
  std::uint64_t registry = 0, must = 0, should = 0, may = 0;
};
struct DeclaredScope {
  std::uint64_t total = 0, must = 0, should = 0, may = 0;
};

struct RequirementRegistry {
  std::map<std::string, Requirement> requirements;  // ascending byte order of ids
  DeclaredTotals totals;
  DeclaredScope jsonrpc_scope;
};

struct RegistryError {
  enum class Kind : std::uint8_t { Parse, DuplicateId, SelfCheck };
  Kind kind = Kind::Parse;
  std::string message;
};

// The built-in registry, or the first failure of reading and self-checking it.
std::expected<RequirementRegistry, RegistryError> load_requirement_registry();
// The same for another registry text.
std::expected<RequirementRegistry, RegistryError> load_requirement_registry_from(std::string_view text);

const Requirement* find_requirement(const RequirementRegistry& registry, std::string_view id);
// Ascending id order: all, or only those without a "grpc", "rest" or "not-automatable" tag.
std::vector<const Requirement*> requirements_in_scope(const RequirementRegistry& registry, bool jsonrpc_only);

enum class VectorErrorKind : std::uint8_t {
  Schema,
  Version,
  Empty,
  DuplicateCase,
  UnknownRequirement,
  RegistryUnavailable,
  Metadata,
};
// "SCHEMA", ..., "METADATA".
std::string_view vector_error_code(VectorErrorKind kind) noexcept;

struct VectorCatalogueError {
  VectorErrorKind kind = VectorErrorKind::Schema;
  std::string text;  // the detail, case id, requirement id or registry message; else empty
  std::string message() const;
  friend bool operator==(const VectorCatalogueError&, const VectorCatalogueError&) = default;
};

enum class ActionOperation : std::uint8_t { ValidateMessage, ValidateArtifact };
enum class ExpectedOutcome : std::uint8_t { Accepted, Rejected };

struct VectorAction {
  ActionOperation operation = ActionOperation::ValidateMessage;
  core::JsonText input;
  ExpectedOutcome expected = ExpectedOutcome::Accepted;
};
struct VectorCase {
  std::string case_id, requirement_id, section, family;
  std::vector<core::JsonText> preconditions, setup;
  std::vector<VectorAction> actions;
};
struct VectorSpec {
  std::string document_version, wire_version, schema_commit;
};
struct VectorProvenance {
  std::string source_path, source_sha256, probe;
};
struct VectorCoverage {
  std::vector<std::string> registry_requirement_ids, jsonrpc_requirement_ids, not_exported_requirement_ids;
  std::string observation;
};
struct VectorEnvelope {
  std::string schema_version;
  std::uint32_t catalogue_revision = 0;
  VectorSpec spec;
  VectorProvenance provenance;
  VectorCoverage coverage;
  std::vector<VectorCase> cases;
};

// The parsed catalogue, or the error of the first rule that fails.
std::expected<VectorEnvelope, VectorCatalogueError> validate_conformance_vectors(std::string_view text);
// Validation with the registry supplied by the caller (a seam for its failures).
std::expected<VectorEnvelope, VectorCatalogueError> validate_conformance_vectors(
    std::string_view text, const std::expected<RequirementRegistry, RegistryError>& registry);

// The 64 lower-case hexadecimal characters of the built-in catalogue's SHA-256.
std::expected<std::string, VectorCatalogueError> conformance_vectors_sha256();

}  // namespace rudivir::a2a

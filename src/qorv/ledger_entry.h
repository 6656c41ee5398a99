// Entries of the trust ledger: one link of a hash chain holding a piece of evidence, a
// signed trust block (an agent's posture and constraints) or a policy decision; with
// the trust block's parts and their JSON forms.
//
// Digests are always arrays of 32 integers. Readers skip keys they do not know. The
// content is an object with exactly one key, its tag: "Evidence" and "PolicyDecision"
// hold any JSON value unchanged (integers keep their full 64-bit range), "TrustBlock" a
// trust block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json_text.h"
#include "core/record.h"
#include "core/record_codecs.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "qorv/field_forms.h"
#include "qorv/reasoning_trace.h"
#include "qorv/record_enums.h"

namespace rudivir::qorv {

// What a trust block or a delegation allows, besides its resource budget.
struct ConstraintDimensions {
  // The permissions start false, so a default-constructed value grants none of them.
  bool allow_network = false;
  bool allow_filesystem = false;
  bool allow_code_execution = false;
  bool allow_state_mutation = false;
  bool allow_delegation = false;
  // envelope_from_legacy copies this as it stands, so 0 becomes a limit of 0 tokens and not the
  // absence of a limit.
  std::uint64_t max_context_tokens = 0;
  // Absent and empty compare unequal, though envelope_from_legacy adds no operation for either.
  // Comparison follows list order, so {a, b} differs from {b, a}.
  std::optional<std::vector<std::string>> allowed_tools;
  bool reasoning_required = false;
  friend bool operator==(const ConstraintDimensions&, const ConstraintDimensions&) = default;
};

struct ResourceLimits {
  std::uint64_t max_llm_calls = 0;
  std::uint64_t max_tool_calls = 0;
  std::uint64_t max_total_tokens = 0;
  // In seconds. envelope_from_legacy reads 0 as no duration limit, whereas a max_llm_calls of 0 is
  // carried over as a limit of 0.
  std::uint64_t max_execution_secs = 0;
  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

// Groups a level with the constraints, budgets and actions that go with it. A default value is
// Untrusted, with no permission, zero budgets and no capabilities.
struct TrustPosture {
  TrustPostureLevel level = TrustPostureLevel::Untrusted;
  ConstraintDimensions constraints;
  ResourceLimits resource_limits;
  std::vector<ActionType> capabilities;
  friend bool operator==(const TrustPosture&, const TrustPosture&) = default;
};

// A trusted timestamp obtained from an RFC 3161 authority.
struct Rfc3161Timestamp {
  std::vector<std::uint8_t> tsa_response;
  std::string tsa_url;
  bool verified = false;
  friend bool operator==(const Rfc3161Timestamp&, const Rfc3161Timestamp&) = default;
};

// The signature does not run over these members directly: trust_block_signed_bytes frames only
// payload_hash, so a changed member reaches the signature only through a recomputed digest.
struct TrustBlock {
  core::Uuid block_id;
  Hash32 parent_hash{};
  std::string agent_id;
  TrustPosture posture;
  // The block has its own level and constraints beside those inside posture. They are separate
  // members with separate JSON keys, and this struct does not keep the two pairs equal.
  TrustPostureLevel trust_level = TrustPostureLevel::Untrusted;
  ConstraintDimensions constraints;
  std::string issued_by;
  core::Timestamp issued_at;
  std::optional<core::Timestamp> expires_at;
  Hash32 payload_hash{};
  Signature64 signature{};
  std::optional<Rfc3161Timestamp> rfc3161_timestamp;
  std::optional<ReasoningTrace> reasoning_trace;
  std::optional<Hash32> reasoning_trace_hash;
  // reasoning_signed_bytes puts a trace's content hash under a tag of its own, so a signature made
  // over those bytes cannot stand in for the block's signature.
  std::optional<Signature64> reasoning_signature;
  std::optional<Hash32> posture_hash;
  friend bool operator==(const TrustBlock&, const TrustBlock&) = default;
};

// Has the same shape as PolicyDecisionContent but is a type of its own, because the variant's
// index is what selects the JSON tag on writing.
struct EvidenceContent {
  core::JsonText value;
  friend bool operator==(const EvidenceContent&, const EvidenceContent&) = default;
};
struct PolicyDecisionContent {
  core::JsonText value;
  friend bool operator==(const PolicyDecisionContent&, const PolicyDecisionContent&) = default;
};
using LedgerEntryContent = std::variant<EvidenceContent, TrustBlock, PolicyDecisionContent>;

// One link of the chain: prev_entry_hash refers back to the entry before, while entry_hash belongs
// to this one. Equality compares all members, so entries with equal content but different ids or
// times are unequal.
struct LedgerEntry {
  core::Uuid entry_id;
  std::uint64_t sequence = 0;
  std::optional<Hash32> prev_entry_hash;  // none for the first entry of a chain
  Hash32 entry_hash{};
  LedgerEntryContent content;
  core::Timestamp timestamp;
  friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

}  // namespace rudivir::qorv

// The tables from here on tie JSON keys to members. A specialization has to be declared before
// code that would instantiate the template for its type, so nested types come first: this one
// before TrustPosture, and that before TrustBlock.
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::ConstraintDimensions> {
  using T = rudivir::qorv::ConstraintDimensions;
  static constexpr std::string_view name = "ConstraintDimensions";
  // The quoted keys are the stored format: a member can be renamed freely, but a changed key no
  // longer matches existing text.
  static constexpr auto fields = std::make_tuple(
      field("allow_network", &T::allow_network), field("allow_filesystem", &T::allow_filesystem),
      field("allow_code_execution", &T::allow_code_execution), field("allow_state_mutation", &T::allow_state_mutation),
      field("allow_delegation", &T::allow_delegation), field("max_context_tokens", &T::max_context_tokens),
      field_nullable("allowed_tools", &T::allowed_tools), field_default("reasoning_required", &T::reasoning_required));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::ResourceLimits> {
  using T = rudivir::qorv::ResourceLimits;
  static constexpr std::string_view name = "ResourceLimits";
  static constexpr auto fields =
      std::make_tuple(field("max_llm_calls", &T::max_llm_calls), field("max_tool_calls", &T::max_tool_calls),
                      field("max_total_tokens", &T::max_total_tokens), field("max_execution_secs", &T::max_execution_secs));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::TrustPosture> {
  using T = rudivir::qorv::TrustPosture;
  static constexpr std::string_view name = "TrustPosture";
  static constexpr auto fields =
      std::make_tuple(field("level", &T::level), field("constraints", &T::constraints),
                      field("resource_limits", &T::resource_limits), field("capabilities", &T::capabilities));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::Rfc3161Timestamp> {
  using T = rudivir::qorv::Rfc3161Timestamp;
  static constexpr std::string_view name = "Rfc3161Timestamp";
  static constexpr auto fields = std::make_tuple(field("tsa_response", &T::tsa_response), field("tsa_url", &T::tsa_url),
                                                 field("verified", &T::verified));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::TrustBlock> {
  using T = rudivir::qorv::TrustBlock;
  using OptHash = rudivir::qorv::OptionalHash32;
  using OptSig = rudivir::qorv::OptionalSignature;
  static constexpr std::string_view name = "TrustBlock";
  // field_with names a codec where the member type alone does not settle the JSON form: digests go
  // out as arrays of integers, whereas the signature uses SignatureHex.
  static constexpr auto fields = std::make_tuple(
      field_with<rudivir::qorv::UuidText>("block_id", &T::block_id),
      field_with<rudivir::qorv::Hash32Array>("parent_hash", &T::parent_hash), field("agent_id", &T::agent_id),
      field("posture", &T::posture), field("trust_level", &T::trust_level), field("constraints", &T::constraints),
      field("issued_by", &T::issued_by), field_with<rudivir::qorv::DateTimeText>("issued_at", &T::issued_at),
      field_nullable_with<rudivir::qorv::OptionalDateTime>("expires_at", &T::expires_at),
      field_with<rudivir::qorv::Hash32Array>("payload_hash", &T::payload_hash),
      field_with<rudivir::qorv::SignatureHex>("signature", &T::signature),
      field_nullable("rfc3161_timestamp", &T::rfc3161_timestamp),
      field_default("reasoning_trace", &T::reasoning_trace),
      field_default_with<OptHash>("reasoning_trace_hash", &T::reasoning_trace_hash),
      field_default_with<OptSig>("reasoning_signature", &T::reasoning_signature),
      field_default_with<OptHash>("posture_hash", &T::posture_hash));
};

namespace rudivir::core {
// A field table needs fixed keys, but here the key depends on the alternative held, so the variant
// gets a hand-written codec. LedgerEntry's content field relies on it, hence its place ahead of
// that table.
template <>
struct JsonCodec<qorv::LedgerEntryContent> {
  static JsonResult read(JsonReader& r, qorv::LedgerEntryContent& out);
  static void write(JsonWriter& w, const qorv::LedgerEntryContent& v);
};
}  // namespace rudivir::core

template <>
struct rudivir::core::RecordTraits<rudivir::qorv::LedgerEntry> {
  using T = rudivir::qorv::LedgerEntry;
  static constexpr std::string_view name = "LedgerEntry";
  static constexpr auto fields = std::make_tuple(
      field_with<rudivir::qorv::UuidText>("entry_id", &T::entry_id), field("sequence", &T::sequence),
      field_nullable_with<rudivir::qorv::OptionalHash32>("prev_entry_hash", &T::prev_entry_hash),
      field_with<rudivir::qorv::Hash32Array>("entry_hash", &T::entry_hash), field("content", &T::content),
      field_with<rudivir::qorv::DateTimeText>("timestamp", &T::timestamp));
};

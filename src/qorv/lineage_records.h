// The signed records of a trust lineage: the genesis record of an organisation, the
// delegation records that hand capabilities down, the capability attestations, the
// audit anchors with their events, and the lineage chain that holds them all, with
// their JSON forms.
//
// Readers skip keys they do not know (the audit event refuses them). Records whose form
// carries `alg_id` accept only the active signing algorithm token. In the array form a
// delegation record needs its first twelve values, the others all of theirs (an audit
// anchor's three optional hashes may be left out when the last two values are given).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/record.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "qorv/constraint_envelope.h"
#include "qorv/field_forms.h"
#include "qorv/ledger_entry.h"
#include "qorv/multi_sig.h"
#include "qorv/reasoning_trace.h"
#include "qorv/record_enums.h"

namespace rudivir::qorv {

// An `alg_id` text: a string, not empty ("alg_id must be a non-empty string, got empty
// string"), naming the active algorithm ("unsupported-algorithm: ...").
struct AlgorithmToken {
  // Fills `out` before the checks, so after an error it may hold the refused text and must not be
  // used.
  static core::JsonResult read(core::JsonReader& r, std::string& out);
  // Writes the text as it stands; the token is checked on reading only.
  static void write(core::JsonWriter& w, const std::string& v) { w.string(v); }
};

// A set of dimension names: repeats dropped, written in dimension order.
struct DimensionNameSet {
  static core::JsonResult read(core::JsonReader& r, std::set<DimensionName>& out);
  static void write(core::JsonWriter& w, const std::set<DimensionName>& v);
};

// A hand-down of capabilities from delegator to delegate. Member order here serves memory layout;
// the order of the JSON array form comes from the RecordTraits table below, so the two may differ
// and must be changed separately.
struct DelegationRecord {
  core::Uuid delegation_id;
  // The two members a cascade revocation reads of every record, next to the id: a walk
  // over a large chain then touches one cache line per record.
  bool revoked = false;
  // Empty when the record names no parent.
  std::optional<core::Uuid> parent_delegation_id;
  std::string delegator;
  std::string delegate;
  std::vector<ActionType> capabilities;  // order and repeats kept
  ConstraintDimensions constraints;
  ResourceLimits resource_limits;
  DelegationScope scope;
  core::Timestamp created_at;
  std::optional<core::Timestamp> expires_at;
  // The braces zero the bytes, so a record that was never signed still has a defined value to
  // compare.
  Signature64 signature{};
  std::optional<Hash32> delegator_public_key;
  // The trace, its hash and its signature are separate optionals, and nothing in this type forces
  // them to be present together. Code that needs more than one must test each.
  std::optional<ReasoningTrace> reasoning_trace;
  std::optional<Hash32> reasoning_trace_hash;
  std::optional<Signature64> reasoning_signature;
  std::optional<MultiSigPolicy> multi_sig_policy;
  std::optional<MultiSigBundle> multi_sig_bundle;
  // An absent set and a present but empty one are different values, and equality tells them apart.
  std::optional<std::set<DimensionName>> dimension_scope;
  // A record built without setting this counts as the legacy version, so code that signs in a
  // newer form must set it.
  SigningPayloadVersion signing_payload_version = SigningPayloadVersion::V1Legacy;
  friend bool operator==(const DelegationRecord&, const DelegationRecord&) = default;
};

struct AuditEvent {
  std::string event_id;
  core::Timestamp timestamp;
  // The member mint_lineage compares with the lineage's agent id to decide whether an anchor
  // belongs.
  std::string actor;
  std::string action;
  std::string resource;
  // Starts as Unknown, so an event whose outcome was never set does not pass for a result.
  AuditEventOutcome outcome = AuditEventOutcome::Unknown;
  std::optional<std::string> prev_hash;
  std::optional<std::string> parent_anchor_id;
  // Compared as a plain double by the defaulted equality, so an event holding a NaN is not equal
  // even to itself.
  std::optional<double> duration_ms;
  // The map keeps keys sorted, whatever order they were inserted in. Values stay JSON text and are
  // not decoded into types.
  std::map<std::string, core::JsonText> metadata;
  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// An audit event together with the key and signature that vouch for it. The event is held by
// value, so an anchor can be checked without looking anything up.
struct AuditAnchor {
  std::string alg_id;
  AuditEvent event;
  std::optional<std::string> reasoning_trace_hash;
  std::optional<std::string> subject_hash;
  std::optional<std::string> schema_version;
  // Held as text, unlike the delegation's Hash32 key, so reading accepts a string that is no valid
  // key; verify_anchor deals with the key.
  std::string signer_public_key;
  Signature64 signature{};
  friend bool operator==(const AuditAnchor&, const AuditAnchor&) = default;
};

// Says which capabilities an agent holds, under which constraints and for what period. It carries
// its signer's key, so verify_attestation needs nothing but the record.
struct CapabilityAttestation {
  std::string alg_id;
  std::string agent_id;
  // Texts, not ActionType values, so a name the enum lacks can still be held and compared. Minting
  // fills them through action_type_text.
  std::vector<std::string> capabilities;
  std::map<std::string, core::JsonText> constraints;  // values kept as given
  std::string issuer;
  // The type does not enforce that the start comes before the end; validity_window yields a
  // reversed pair for negative day counts.
  core::Timestamp valid_from;
  core::Timestamp valid_until;
  std::string signer_public_key;
  Signature64 signature{};
  friend bool operator==(const CapabilityAttestation&, const CapabilityAttestation&) = default;
};

// Holds the six members of GenesisBlock in the same order, with alg_id in front and the signer's
// key and signature behind. genesis_from_chain_genesis builds one from a block, so a member added
// to one type usually concerns the other.
struct GenesisRecord {
  std::string alg_id;
  std::string org_id;
  std::string public_key_hex;  // not checked when read
  core::Timestamp created_at;
  std::vector<ActionType> capabilities;
  ConstraintDimensions constraints;
  std::map<std::string, std::string> metadata;
  // Verification demands a self-signed genesis, so this key has to agree with public_key_hex.
  std::string signer_public_key;
  Signature64 signature{};
  friend bool operator==(const GenesisRecord&, const GenesisRecord&) = default;
};

// The root block of an organisation's trust chain (record form; all six members are
// always written).
struct GenesisBlock {
  std::string org_id;
  std::string public_key_hex;
  core::Timestamp created_at;
  std::vector<ActionType> capabilities;
  ConstraintDimensions constraints;
  std::map<std::string, std::string> metadata;
  friend bool operator==(const GenesisBlock&, const GenesisBlock&) = default;
};

// Gathers what a relying party needs about one agent. The genesis belongs to the organisation,
// while delegations are tied to agent_id by delegate, attestations by their own agent_id and
// anchors by the event's actor. The struct enforces none of these ties: mint_lineage applies them
// when building and verify_all checks them again.
struct TrustLineageChain {
  std::string alg_id;
  std::string agent_id;
  GenesisRecord genesis;
  // Kept in the order the caller gave; equality depends on that order too.
  std::vector<DelegationRecord> delegations;
  ConstraintEnvelope envelope;
  // Minting puts exactly one here, but the form allows several or none.
  std::vector<CapabilityAttestation> attestations;
  std::vector<AuditAnchor> audit_anchors;
  friend bool operator==(const TrustLineageChain&, const TrustLineageChain&) = default;
};

}  // namespace rudivir::qorv

// Specialised by its qualified name after the qorv namespace closes, because a specialisation must
// be declared in a namespace that encloses the template.
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::DelegationRecord> {
  using T = rudivir::qorv::DelegationRecord;
  static constexpr std::string_view name = "DelegationRecord";
  // The order of this tuple fixes positions in the array form. The first twelve entries, up to
  // parent_delegation_id, are the required ones, and the eight after them use default forms.
  // Inserting or moving an entry would shift the meaning of existing arrays.
  static constexpr auto fields = std::make_tuple(
      field_with<rudivir::qorv::UuidText>("delegation_id", &T::delegation_id), field("delegator", &T::delegator),
      field("delegate", &T::delegate), field("capabilities", &T::capabilities), field("constraints", &T::constraints),
      field("resource_limits", &T::resource_limits), field("scope", &T::scope),
      field_with<rudivir::qorv::DateTimeText>("created_at", &T::created_at),
      field_nullable_with<rudivir::qorv::OptionalDateTime>("expires_at", &T::expires_at),
      field("revoked", &T::revoked), field_with<rudivir::qorv::SignatureHex>("signature", &T::signature),
      field_nullable_with<NullOr<rudivir::qorv::UuidText>>("parent_delegation_id", &T::parent_delegation_id),
      field_default_with<rudivir::qorv::OptionalHash32>("delegator_public_key", &T::delegator_public_key),
      field_default("reasoning_trace", &T::reasoning_trace),
      field_default_with<rudivir::qorv::OptionalHash32>("reasoning_trace_hash", &T::reasoning_trace_hash),
      field_default_with<rudivir::qorv::OptionalSignature>("reasoning_signature", &T::reasoning_signature),
      field_default("multi_sig_policy", &T::multi_sig_policy), field_default("multi_sig_bundle", &T::multi_sig_bundle),
      field_default_with<NullOr<rudivir::qorv::DimensionNameSet>>("dimension_scope", &T::dimension_scope),
      field_default("signing_payload_version", &T::signing_payload_version));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::AuditEvent> {
  using T = rudivir::qorv::AuditEvent;
  static constexpr std::string_view name = "AuditEvent";
  // The record has no place for an unknown key, so skipping it would lose part of an event
  // unnoticed; refusing makes the loss an error.
  static constexpr bool deny_unknown_fields = true;
  // Only metadata has a default form. The members prev_hash, parent_anchor_id and duration_ms are
  // optional in value but are declared as plain fields.
  static constexpr auto fields = std::make_tuple(
      field("event_id", &T::event_id), field_with<rudivir::qorv::DateTimeText>("timestamp", &T::timestamp),
      field("actor", &T::actor), field("action", &T::action), field("resource", &T::resource),
      field("outcome", &T::outcome), field("prev_hash", &T::prev_hash),
      field("parent_anchor_id", &T::parent_anchor_id), field("duration_ms", &T::duration_ms),
      field_default("metadata", &T::metadata));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::AuditAnchor> {
  using T = rudivir::qorv::AuditAnchor;
  static constexpr std::string_view name = "AuditAnchor";
  // The three optional hashes stand before the two closing required values, so a shortened array
  // cannot be read by position alone. The first of them uses a different helper from the other
  // two, so the entries are not interchangeable.
  static constexpr auto fields = std::make_tuple(
      field_with<rudivir::qorv::AlgorithmToken>("alg_id", &T::alg_id), field("event", &T::event),
      field_default_nullable("reasoning_trace_hash", &T::reasoning_trace_hash),
      field_default("subject_hash", &T::subject_hash),
      field_default("schema_version", &T::schema_version), field("signer_public_key", &T::signer_public_key),
      field_with<rudivir::qorv::SignatureHex>("signature", &T::signature));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::CapabilityAttestation> {
  using T = rudivir::qorv::CapabilityAttestation;
  static constexpr std::string_view name = "CapabilityAttestation";
  // A record that names another algorithm already fails here on reading, before any signature is
  // looked at.
  static constexpr auto fields = std::make_tuple(
      field_with<rudivir::qorv::AlgorithmToken>("alg_id", &T::alg_id), field("agent_id", &T::agent_id),
      field("capabilities", &T::capabilities), field("constraints", &T::constraints), field("issuer", &T::issuer),
      field_with<rudivir::qorv::DateTimeText>("valid_from", &T::valid_from),
      field_with<rudivir::qorv::DateTimeText>("valid_until", &T::valid_until),
      field("signer_public_key", &T::signer_public_key),
      field_with<rudivir::qorv::SignatureHex>("signature", &T::signature));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::GenesisRecord> {
  using T = rudivir::qorv::GenesisRecord;
  static constexpr std::string_view name = "GenesisRecord";
  // The entry for public_key_hex is a plain string field, so a malformed key gets through reading
  // and has to be caught by verify_genesis_record.
  static constexpr auto fields = std::make_tuple(
      field_with<rudivir::qorv::AlgorithmToken>("alg_id", &T::alg_id), field("org_id", &T::org_id),
      field("public_key_hex", &T::public_key_hex),
      field_with<rudivir::qorv::DateTimeText>("created_at", &T::created_at), field("capabilities", &T::capabilities),
      field("constraints", &T::constraints), field("metadata", &T::metadata),
      field("signer_public_key", &T::signer_public_key),
      field_with<rudivir::qorv::SignatureHex>("signature", &T::signature));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::GenesisBlock> {
  using T = rudivir::qorv::GenesisBlock;
  static constexpr std::string_view name = "GenesisBlock";
  // A block has no alg_id and no signature of its own; genesis_from_chain_genesis adds both when
  // it makes the record.
  static constexpr auto fields = std::make_tuple(
      field("org_id", &T::org_id), field("public_key_hex", &T::public_key_hex),
      field_with<rudivir::qorv::DateTimeText>("created_at", &T::created_at), field("capabilities", &T::capabilities),
      field("constraints", &T::constraints), field("metadata", &T::metadata));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::TrustLineageChain> {
  using T = rudivir::qorv::TrustLineageChain;
  static constexpr std::string_view name = "TrustLineageChain";
  // Nested records are read through their own tables, so an inactive algorithm in the genesis, an
  // attestation or an anchor fails the whole lineage, even when the outer alg_id is good.
  // Delegations carry no alg_id, so that check does not reach them.
  static constexpr auto fields = std::make_tuple(
      field_with<rudivir::qorv::AlgorithmToken>("alg_id", &T::alg_id), field("agent_id", &T::agent_id),
      field("genesis", &T::genesis), field("delegations", &T::delegations), field("envelope", &T::envelope),
      field("attestations", &T::attestations), field("audit_anchors", &T::audit_anchors));
};

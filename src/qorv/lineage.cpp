/*
 * Signs and verifies the records of an agent's trust lineage and works out the constraint envelope
 * that results from it. Each record type has one function that writes its fields as canonical
 * JSON; minting signs those bytes and verification rebuilds them from the record, so the two sides
 * cannot drift apart. verify_all checks the genesis record and then the children, while
 * effective_constraints checks the genesis record and attestations before it narrows the lineage's
 * envelope by each active delegation. Failures are returned as QorvError, and the order of the
 * checks decides which one a caller sees.
 */
#include "qorv/lineage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/json_writer.h"
#include "core/record.h"
#include "crypto/hex.h"
#include "qorv/canonical.h"
#include "qorv/delegation.h"
#include "qorv/envelope_ops.h"
#include "qorv/parallel_checks.h"

namespace rudivir::qorv {
namespace {

// These texts end up inside signed bytes. Another zone or fraction form for the same instant would
// change the bytes, and existing signatures would stop verifying.
std::string plus_zero_time(core::Timestamp t) {
  return core::format_rfc3339(t, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

QorvError sv(std::string text) { return QorvError::signature_verification(std::move(text)); }

// The writer's output is parsed again because canonicalize works on a JsonText; text that does not
// parse comes back as a serialization error.
std::expected<std::string, QorvError> canonical_of(const std::string& json) {
  auto value = core::JsonText::parse(json);
  if (!value) return std::unexpected(QorvError::serialization(value.error().to_string()));
  return canonicalize(*value);
}

// The signing pre-image every alg_id record shares: its own fields framed by
// alg_id and signer_public_key, canonicalized.
template <class Record, class Fields>
std::expected<std::string, QorvError> signing_preimage(const Record& r, Fields&& fields) {
  // The signature itself is left out, since it cannot cover itself. The callback runs while the
  // object is open, so it must write complete key and value pairs and leave the object for this
  // function to close.
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("alg_id");
  w.string(r.alg_id);
  fields(w);
  w.key("signer_public_key");
  w.string(r.signer_public_key);
  w.end_object();
  return canonical_of(out);
}

// The steps every alg_id record shares, around its own signing bytes.
template <class Record>
std::expected<void, QorvError> verify_signed(const Record& record, const std::string& signer_hex,
                                             const std::expected<std::string, QorvError>& bytes) {
  auto form = json_form(record);
  if (!form) return std::unexpected(std::move(form.error()));
  // The limits apply to the whole record, signature included, and are checked before any key or
  // signature work is done.
  if (auto ok = check_digest_limits(*form); !ok) return ok;
  auto key = public_key_from_hex(signer_hex);
  if (!key) return std::unexpected(std::move(key.error()));
  // A key that is no curve point is reported before a later failure. Decoding it costs a
  // tenth of the verification, and a signature that verifies proves that it decodes, so
  // the decoding runs only on the way to a refusal.
  auto refused = [&](QorvError error) -> std::expected<void, QorvError> {
    if (auto decoded = verifying_key_from_bytes(*key); !decoded)
      return std::unexpected(sv("invalid signer key: signature error: " + decoded.error()));
    return std::unexpected(std::move(error));
  };
  // The signing bytes were built before this call, but a failure in them is held back until the
  // limits and the key's hex form have been checked, so those errors win. A key that is no curve
  // point wins over it too, through refused.
  if (!bytes) return refused(bytes.error());
  if (auto ok = verify_signature(record.signature, *key, *bytes); !ok) return refused(std::move(ok.error()));
  return {};
}

// The genesis record says nothing about the agent and is not counted.
std::uint64_t agent_scoped_children(const TrustLineageChain& l) {
  return l.attestations.size() + l.delegations.size() + l.audit_anchors.size();
}

// The attestation's own signature is checked before its ties to the lineage, so a forged one is
// reported as such. Agent ids and keys are compared as text, which makes the hex case of the keys
// matter.
std::expected<void, QorvError> verify_attestation_child(const TrustLineageChain& l, const CapabilityAttestation& a) {
  if (auto ok = verify_attestation(a); !ok) return ok;
  if (a.agent_id != l.agent_id)
    return std::unexpected(sv(fmt::format(
        "cross-agent isolation violation: capability attestation for agent '{}' does not belong to lineage agent "
        "'{}'",
        a.agent_id, l.agent_id)));
  // A stranger's key could otherwise attest capabilities inside this organisation's lineage.
  if (a.signer_public_key != l.genesis.public_key_hex)
    return std::unexpected(
        sv(fmt::format("capability attestation for agent '{}' is not signed by the lineage genesis key", a.agent_id)));
  return {};
}

// A delegation belongs to the lineage of the agent that receives it, so the delegate is compared
// and not the one who delegates.
std::expected<void, QorvError> verify_delegation_child(const TrustLineageChain& l, const DelegationRecord& d) {
  if (auto ok = verify_delegation_record(d); !ok) return ok;
  if (d.delegate != l.agent_id)
    return std::unexpected(sv(fmt::format(
        "cross-agent isolation violation: delegation delegate '{}' does not belong to lineage agent '{}'", d.delegate,
        l.agent_id)));
  return {};
}

// An anchor has no agent field of its own in this check; the actor of its event is what ties it to
// the lineage.
std::expected<void, QorvError> verify_anchor_child(const TrustLineageChain& l, const AuditAnchor& a) {
  if (auto ok = verify_anchor(a); !ok) return ok;
  if (a.event.actor != l.agent_id)
    return std::unexpected(sv(fmt::format(
        "cross-agent isolation violation: audit anchor actor '{}' does not belong to lineage agent '{}'",
        a.event.actor, l.agent_id)));
  return {};
}

// Covers the attestations alone, for effective_constraints; verify_all reaches them through
// verify_child instead.
std::expected<void, QorvError> verify_attestations(const TrustLineageChain& l) {
  for (const auto& a : l.attestations) {
    if (auto ok = verify_attestation_child(l, a); !ok) return ok;
  }
  return {};
}

// Child i in walk order: the attestations, then the delegations, then the anchors.
std::expected<void, QorvError> verify_child(const TrustLineageChain& l, std::size_t i) {
  if (i < l.attestations.size()) return verify_attestation_child(l, l.attestations[i]);
  // The index is rebased for each list. With 2 attestations and 1 delegation, index 4 becomes 2,
  // is past the delegations, and ends at audit_anchors[1]. The caller must keep i below
  // agent_scoped_children, as the last list is indexed without a check.
  i -= l.attestations.size();
  if (i < l.delegations.size()) return verify_delegation_child(l, l.delegations[i]);
  return verify_anchor_child(l, l.audit_anchors[i - l.delegations.size()]);
}

}  // namespace

// The key set below is part of what is signed: adding, dropping or renaming one invalidates the
// signatures of existing genesis records.
std::expected<std::string, QorvError> genesis_signing_payload(const GenesisRecord& r) {
  return signing_preimage(r, [&](core::JsonWriter& w) {
    w.key("org_id");
    w.string(r.org_id);
    w.key("public_key_hex");
    w.string(r.public_key_hex);
    w.key("created_at");
    w.string(plus_zero_time(r.created_at));
    w.key("capabilities");
    core::JsonCodec<std::vector<ActionType>>::write(w, r.capabilities);
    w.key("constraints");
    core::write_record(w, r.constraints);
    // A std::map is written in key order, so the order in which entries were inserted does not
    // reach the signed text.
    w.key("metadata");
    core::JsonCodec<std::map<std::string, std::string>>::write(w, r.metadata);
  });
}

std::expected<std::string, QorvError> attestation_signing_bytes(const CapabilityAttestation& r) {
  return signing_preimage(r, [&](core::JsonWriter& w) {
    w.key("agent_id");
    w.string(r.agent_id);
    w.key("capabilities");
    core::JsonCodec<std::vector<std::string>>::write(w, r.capabilities);
    w.key("constraints");
    // The constraint values are arbitrary JSON held as JsonText, so they have no field table and
    // go through the map codec.
    core::JsonCodec<std::map<std::string, core::JsonText>>::write(w, r.constraints);
    w.key("issuer");
    w.string(r.issuer);
    w.key("valid_from");
    w.string(plus_zero_time(r.valid_from));
    w.key("valid_until");
    w.string(plus_zero_time(r.valid_until));
  });
}

std::expected<std::string, QorvError> anchor_signing_bytes(const AuditAnchor& r) {
  return signing_preimage(r, [&](core::JsonWriter& w) {
    w.key("event");
    core::write_record(w, r.event);
    // An absent trace hash is signed as an explicit null, while an absent subject_hash below
    // leaves out its key altogether. The two forms give different bytes, so neither may be
    // switched to the other without breaking existing signatures.
    w.key("reasoning_trace_hash");
    if (r.reasoning_trace_hash) {
      w.string(*r.reasoning_trace_hash);
    } else {
      w.null();
    }
    if (r.subject_hash) {
      w.key("subject_hash");
      w.string(*r.subject_hash);
    }
  });
}

std::expected<void, QorvError> verify_genesis_record(const GenesisRecord& r) {
  if (auto ok = require_active_algorithm(r.alg_id); !ok) return ok;
  // Once this passes, the signer key and the owner key are the same text, so verifying against
  // either is the same. Equality is textual: one key written in upper and in lower case hex is
  // refused.
  if (r.public_key_hex != r.signer_public_key)
    return std::unexpected(sv(
        "genesis signer public key does not match chain-owner public key (genesis must be self-signed by the chain "
        "owner)"));
  return verify_signed(r, r.signer_public_key, genesis_signing_payload(r));
}

std::expected<void, QorvError> verify_attestation(const CapabilityAttestation& r) {
  // Comes first so that an inactive alg_id is reported as an algorithm error and not as a failed
  // signature.
  if (auto ok = require_active_algorithm(r.alg_id); !ok) return ok;
  return verify_signed(r, r.signer_public_key, attestation_signing_bytes(r));
}

std::expected<void, QorvError> verify_anchor(const AuditAnchor& r) {
  if (auto ok = require_active_algorithm(r.alg_id); !ok) return ok;
  return verify_signed(r, r.signer_public_key, anchor_signing_bytes(r));
}

namespace {

// Signs a finished record over its own signing bytes.
template <class Record, class Bytes>
std::expected<Record, QorvError> signed_record(Record r, const KeyPair& keys, Bytes&& bytes_of) {
  // Every field that bytes_of reads must be set by now, signer_public_key and alg_id included;
  // changing one after this leaves a signature that no longer verifies.
  auto bytes = bytes_of(r);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto signature = sign(keys, *bytes);
  if (!signature) return std::unexpected(std::move(signature.error()));
  r.signature = *signature;
  return r;
}

// A new version-1.0 envelope issued now, with a fresh id.
std::expected<ConstraintEnvelope, QorvError> fresh_envelope(core::Timestamp now) {
  auto id = new_record_id();
  if (!id) return std::unexpected(std::move(id.error()));
  ConstraintEnvelope e;
  e.envelope_id = *id;
  e.version = "1.0";
  e.issued_at = now;
  return e;
}

}  // namespace

// The root must be the chain owner's key pair. The owner key is copied from the block while the
// signer key is derived from root, so with a different root this still returns a signed record,
// but verify_genesis_record refuses it.
std::expected<GenesisRecord, QorvError> genesis_from_chain_genesis(const GenesisBlock& block, const KeyPair& root,
                                                                   std::string_view alg_id) {
  GenesisRecord r;
  r.alg_id = std::string(alg_id);
  r.org_id = block.org_id;
  r.public_key_hex = block.public_key_hex;
  r.created_at = block.created_at;
  r.capabilities = block.capabilities;
  r.constraints = block.constraints;
  r.metadata = block.metadata;
  r.signer_public_key = to_hex(root.public_key);
  return signed_record(std::move(r), root, genesis_signing_payload);
}

// The alg_id is stored as given, so it has to be the active token for verify_anchor to accept the
// result.
std::expected<AuditAnchor, QorvError> mint_audit_anchor(const AuditEvent& event, const KeyPair& keys,
                                                        std::string_view alg_id) {
  AuditAnchor a;
  a.alg_id = std::string(alg_id);
  a.event = event;
  a.signer_public_key = to_hex(keys.public_key);
  return signed_record(std::move(a), keys, anchor_signing_bytes);
}

// The signature members are stripped from the JSON form, so an envelope gives the same bytes
// before and after signing. It also means that signed_by and signed_at are not covered by the
// signature.
std::expected<std::string, QorvError> envelope_signing_bytes(const ConstraintEnvelope& envelope) {
  auto form = json_form(envelope);
  if (!form) return std::unexpected(std::move(form.error()));
  return qorv::envelope_signed_bytes(*form);
}

std::expected<void, QorvError> verify_envelope_signature(const ConstraintEnvelope& envelope, const Hash32& key) {
  auto form = json_form(envelope);
  if (!form) return std::unexpected(std::move(form.error()));
  if (auto ok = check_digest_limits(*form); !ok) return ok;
  if (!envelope.signature) return std::unexpected(sv("constraint envelope carries no signature; enforcement fails closed"));
  // The signature has a variable length here but is copied into a fixed 64-byte array, so the size
  // must be settled before the copy.
  if (envelope.signature->size() != 64) return std::unexpected(sv("constraint envelope signature is not 64 bytes"));
  Signature64 signature;
  std::copy(envelope.signature->begin(), envelope.signature->end(), signature.begin());
  auto bytes = envelope_signed_bytes(*form);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return verify_signature(signature, key, *bytes);
}

// Combines two envelopes into a new one with a fresh id. Expiry, thresholds and posture ceiling
// take the tighter side, or the only side that has one. The arguments are not interchangeable:
// version and subject come from a. The inputs' signatures are not carried over.
std::expected<ConstraintEnvelope, QorvError> intersect_envelopes(const ConstraintEnvelope& a,
                                                                 const ConstraintEnvelope& b, core::Timestamp now) {
  auto dimensions = intersect_dimensions(a.dimensions, b.dimensions);
  if (!dimensions) return std::unexpected(std::move(dimensions.error()));
  ConstraintEnvelope out;
  auto id = new_record_id();
  if (!id) return std::unexpected(std::move(id.error()));
  out.envelope_id = *id;
  out.version = a.version;
  out.issued_at = now;
  // The earlier expiry wins. If just one side expires, its time is used, and if neither does, the
  // result has no expiry.
  if (a.expires_at && b.expires_at) {
    out.expires_at = std::min(*a.expires_at, *b.expires_at);
  } else {
    out.expires_at = a.expires_at ? a.expires_at : b.expires_at;
  }
  // The issuer text records the lineage of the merge and grows with each one: "root" and
  // "qorv-sdk-migration" are joined by the intersection sign U+2229.
  out.issuer = a.issuer + "\u2229" + b.issuer;
  out.subject = a.subject;
  out.dimensions = std::move(*dimensions);
  if (a.gradient_thresholds && b.gradient_thresholds) {
    const auto &ga = *a.gradient_thresholds, &gb = *b.gradient_thresholds;
    // fmin and fmax take the other operand when one is NaN.
    GradientThresholds g{std::fmin(ga.auto_approve, gb.auto_approve), std::fmin(ga.flag, gb.flag),
                         std::fmin(ga.hold, gb.hold), std::nullopt};
    // Confidence goes the other way from the three limits above: the larger value is the stricter
    // one. Confidences of 0.6 and 0.9 give 0.9, while auto_approve values of 0.8 and 0.5 give 0.5.
    if (ga.confidence_threshold && gb.confidence_threshold) {
      g.confidence_threshold = std::fmax(*ga.confidence_threshold, *gb.confidence_threshold);
    } else {
      g.confidence_threshold = ga.confidence_threshold ? ga.confidence_threshold : gb.confidence_threshold;
    }
    out.gradient_thresholds = g;
  } else {
    out.gradient_thresholds = a.gradient_thresholds ? a.gradient_thresholds : b.gradient_thresholds;
  }
  // Runs even when the thresholds were copied from one side only, so invalid input thresholds fail
  // here and are not passed on.
  if (out.gradient_thresholds)
    if (auto ok = validate_gradient_thresholds(*out.gradient_thresholds); !ok) return std::unexpected(ok.error());
  // Relies on the ordering of the posture values: the smaller one counts as the lower ceiling.
  if (a.posture_ceiling && b.posture_ceiling) {
    out.posture_ceiling = std::min(*a.posture_ceiling, *b.posture_ceiling);
  } else {
    out.posture_ceiling = a.posture_ceiling ? a.posture_ceiling : b.posture_ceiling;
  }
  return out;
}

std::expected<ConstraintEnvelope, QorvError> unconstrained_envelope(const Subject& subject, core::Timestamp now) {
  auto fresh = fresh_envelope(now);
  if (!fresh) return fresh;
  // This refers to the value inside fresh, so the edits made through it are part of what is
  // returned.
  ConstraintEnvelope& e = *fresh;
  e.issuer = "unconstrained";
  e.subject = subject;
  return fresh;
}

// Translates the older flags and budgets into an envelope so that a delegation can be intersected
// with the lineage's envelope. The fixed issuer and subject mark the result as a translation.
std::expected<ConstraintEnvelope, QorvError> envelope_from_legacy(const ConstraintDimensions& c,
                                                                  const ResourceLimits& limits, core::Timestamp now) {
  auto fresh = fresh_envelope(now);
  if (!fresh) return fresh;
  ConstraintEnvelope& e = *fresh;
  e.issuer = "qorv-sdk-migration";
  e.subject = Subject{SubjectType::Agent, "legacy-migration", std::nullopt};
  e.context = "Migrated from legacy ConstraintDimensions + ResourceLimits";
  e.dimensions.financial = FinancialConstraints{};
  OperationalConstraints op;
  // Flags that are on become operation names; those that are off add nothing. Network and
  // delegation on, with the tools "network" and "grep", give network, delegation, grep, because a
  // tool already in the list is not added again.
  const std::pair<bool, const char*> flags[] = {{c.allow_network, "network"},
                                                {c.allow_filesystem, "filesystem"},
                                                {c.allow_code_execution, "code_execution"},
                                                {c.allow_state_mutation, "state_mutation"},
                                                {c.allow_delegation, "delegation"}};
  for (const auto& [on, name] : flags)
    if (on) op.allowed_operations.emplace_back(name);
  if (c.allowed_tools)
    for (const auto& tool : *c.allowed_tools)
      if (std::find(op.allowed_operations.begin(), op.allowed_operations.end(), tool) == op.allowed_operations.end())
        op.allowed_operations.push_back(tool);
  // The counts are copied as they are, so a 0 stays a limit of 0.
  op.resource_limits = {{"context_tokens", c.max_context_tokens},
                        {"llm_calls", limits.max_llm_calls},
                        {"tool_calls", limits.max_tool_calls}};
  e.dimensions.operational = std::move(op);
  TemporalConstraints temporal;
  // Unlike the counts above, 0 seconds means no limit and leaves the duration unset; 3600 becomes
  // a maximum of 3600 seconds.
  if (limits.max_execution_secs != 0) temporal.max_duration_seconds = limits.max_execution_secs;
  e.dimensions.temporal = std::move(temporal);
  DataAccessConstraints data;
  // The older structures have no field for data classes, so the translation grants public data
  // only.
  data.data_classifications = {DataClassification::Public};
  e.dimensions.data_access = std::move(data);
  return fresh;
}

// Verifies the genesis record and then each child, stopping at the first error in walk order. A
// lineage without children still succeeds, so the caller has to look at the returned values to
// tell that case apart.
std::expected<LineageVerification, QorvError> verify_all(const TrustLineageChain& l) {
  if (auto ok = require_active_algorithm(l.alg_id); !ok) return std::unexpected(ok.error());
  const std::uint64_t count = agent_scoped_children(l);
  // The size is bounded before any signature is checked, so an oversized lineage costs no
  // cryptographic work.
  if (count > kMaxLineageEntries)
    return std::unexpected(QorvError::resource_limit_exceeded("lineage_entry_count", kMaxLineageEntries, count));
  if (auto ok = verify_genesis_record(l.genesis); !ok) return std::unexpected(ok.error());
  // Long lineages have their children checked on a few threads; the results are read in
  // walk order, so the error reported is the one a sequential walk meets first.
  if (count >= kParallelCheckMinItems) {
    // Several calls may run at once, so verify_child must go on only reading the lineage.
    auto checked = check_in_parallel(
        static_cast<std::size_t>(count), [&](std::size_t i) { return verify_child(l, i); },
        "verifying a lineage child");
    for (auto& result : checked) {
      if (!result) return std::unexpected(std::move(result).error());
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      if (auto ok = verify_child(l, i); !ok) return std::unexpected(ok.error());
    }
  }
  // Two attestations and one delegation give 3 and false; a lineage with a genesis record alone
  // gives 0 and true.
  return LineageVerification{count, count == 0};
}

// Looks only at the number of children and checks no signature, so "verified" is meaningful only
// for a lineage that has already passed verify_all.
std::string_view verification_basis(const TrustLineageChain& l) noexcept {
  return agent_scoped_children(l) == 0 ? "not_determined" : "verified";
}

std::expected<ConstraintEnvelope, QorvError> effective_constraints(const TrustLineageChain& l, const Clock& clock) {
  // The genesis record goes first because the later checks lean on its keys: attestations must be
  // signed by its owner key, and a signed envelope is verified with its signer key.
  if (auto ok = verify_genesis_record(l.genesis); !ok) return std::unexpected(ok.error());
  if (auto ok = verify_attestations(l); !ok) return std::unexpected(ok.error());
  if (l.envelope.signature) {
    auto key_bytes = public_key_from_hex(l.genesis.signer_public_key);
    if (!key_bytes) return std::unexpected(std::move(key_bytes.error()));
    auto key = verifying_key_from_bytes(*key_bytes);
    if (!key) return std::unexpected(sv("invalid genesis authority key: signature error: " + key.error()));
    if (auto ok = verify_envelope_signature(l.envelope, *key); !ok) return std::unexpected(ok.error());
  }
  if (agent_scoped_children(l) == 0)
    return std::unexpected(sv(
        "lineage verification is NOT DETERMINED: the chain carries zero agent-scoped children (no capability "
        "attestation, no delegation, no audit anchor), so re-verification established nothing about this agent "
        "\u2014 an empty basis is not a pass"));
  // Starts from the lineage's own envelope, which is returned unchanged, id and signature
  // included, when no delegation is active.
  ConstraintEnvelope acc = l.envelope;
  // The clock is read once, so that all delegations are judged, and all derived envelopes issued,
  // at the same instant.
  const core::Timestamp now = clock();
  for (const auto& d : l.delegations) {
    // The expiry instant itself still counts as active: a delegation that expires at 12:00:00
    // applies at exactly 12:00:00 and is skipped from the next tick on.
    const bool active = !d.revoked && (!d.expires_at || !(now > *d.expires_at));
    if (!active) continue;
    // Tested only after the activity check, so a revoked or expired legacy delegation is skipped
    // and does not fail the call.
    if (d.signing_payload_version == SigningPayloadVersion::V1Legacy)
      return std::unexpected(sv(
          "effective_constraints: active delegation carries legacy signing-payload version (V1Legacy) whose "
          "constraints/resource_limits/scope are not signature-covered; re-sign as V2Complete required"));
    auto migrated = envelope_from_legacy(d.constraints, d.resource_limits, now);
    if (!migrated) return std::unexpected(std::move(migrated.error()));
    auto narrowed = intersect_envelopes(acc, *migrated, now);
    if (!narrowed) return std::unexpected(std::move(narrowed.error()));
    // The narrowed envelope is the input for the next delegation, so limits only accumulate, and
    // the issuer text gains one part per active delegation.
    acc = std::move(*narrowed);
  }
  return acc;
}

// Writes the record as plain JSON with the keys in this order. The text is neither canonicalized
// nor signed here, so it is not interchangeable with the signing payloads above.
std::string delegate_genesis_text(const DelegateGenesisRecord& r) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("block");
  core::write_record(w, r.block);
  w.key("spec_version");
  w.string(r.spec_version);
  w.key("capabilities");
  core::JsonCodec<std::vector<std::string>>::write(w, r.capabilities);
  w.end_object();
  return out;
}

}  // namespace rudivir::qorv

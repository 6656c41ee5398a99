/*
 * Turns an agent's live grant into signed records. Both minting calls get the grant from
 * lineage_mint_precondition as an issuer and a posture, and hand it to attest, which builds and
 * signs the attestation. mint_lineage also signs a genesis record, builds an envelope and sorts
 * out records of other agents, then puts the lineage together once every step has succeeded.
 * Errors are passed up as they come, so a caller gets a whole result or none.
 */
#include "qorv/lineage_mint.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/json_text.h"
#include "core/json_writer.h"
#include "qorv/keys.h"
#include "qorv/lineage.h"
#include "qorv/tightening.h"
#include "trust_sign/algorithm_id.h"

namespace rudivir::qorv {
namespace {

// The two words are complete JSON literals, so they need no writer.
core::JsonText flag(bool value) { return core::JsonText::from_normalised(value ? "true" : "false"); }
// Plain decimal digits are a valid JSON number, and zero gives "0".
core::JsonText count(std::uint64_t value) { return core::JsonText::from_normalised(std::to_string(value)); }

// The grant's dimensions and limits as the attestation's constraint map (sorted by the
// map); allowed_tools only where the grant restricts tools.
std::map<std::string, core::JsonText> constraint_map(const TrustPosture& posture) {
  const ConstraintDimensions& c = posture.constraints;
  const ResourceLimits& r = posture.resource_limits;
  std::map<std::string, core::JsonText> out;
  out.emplace("allow_network", flag(c.allow_network));
  out.emplace("allow_filesystem", flag(c.allow_filesystem));
  out.emplace("allow_code_execution", flag(c.allow_code_execution));
  out.emplace("allow_state_mutation", flag(c.allow_state_mutation));
  out.emplace("allow_delegation", flag(c.allow_delegation));
  out.emplace("reasoning_required", flag(c.reasoning_required));
  out.emplace("max_context_tokens", count(c.max_context_tokens));
  out.emplace("max_llm_calls", count(r.max_llm_calls));
  out.emplace("max_tool_calls", count(r.max_tool_calls));
  out.emplace("max_total_tokens", count(r.max_total_tokens));
  // An absent list leaves the key out, while a present but empty list is written as []. The two
  // must stay distinct: the first restricts no tool, the second names none.
  if (c.allowed_tools) {
    std::string list;
    core::JsonWriter w(list);
    w.begin_array();
    for (const std::string& tool : *c.allowed_tools) w.string(tool);
    w.end_array();
    out.emplace("allowed_tools", core::JsonText::from_normalised(std::move(list)));
  }
  return out;
}

// Checks neither the grant nor the window, so callers must pass the issuer and posture that
// lineage_mint_precondition returned.
std::expected<CapabilityAttestation, QorvError> attest(const TrustChain& chain, std::string_view agent_id,
                                                       const std::string& issuer, const TrustPosture& posture,
                                                       const ValidityWindow& window) {
  CapabilityAttestation a;
  a.alg_id = std::string(trust_sign::kActiveAlgorithm);
  a.agent_id = std::string(agent_id);
  // Capabilities keep the posture's order, and their texts go into the record in place of the enum
  // values.
  for (ActionType type : posture.capabilities) a.capabilities.emplace_back(action_type_text(type));
  a.constraints = constraint_map(posture);
  a.issuer = issuer;
  a.valid_from = window.valid_from;
  a.valid_until = window.valid_until;
  a.signer_public_key = to_hex(crypto::ByteView(chain.keys.public_key));
  // The members are filled in before the signing bytes are built; changing a signed member
  // afterwards would leave a signature that no longer matches.
  auto bytes = attestation_signing_bytes(a);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto signature = sign(chain.keys, *bytes);
  if (!signature) return std::unexpected(std::move(signature.error()));
  a.signature = *signature;
  return a;
}

// Uses the signature verification error kind, though the mismatch is found by comparing names. A
// delegation to bob in alice's lineage reads "delegation delegate 'bob' does not belong to lineage
// agent 'alice'".
QorvError isolation(std::string what, const std::string& whose, std::string_view agent_id) {
  return QorvError::signature_verification(fmt::format(
      "cross-agent isolation violation: {} '{}' does not belong to lineage agent '{}'", what, whose, agent_id));
}

// Keeps the records that belong to the agent, or refuses at the first that does not.
template <class Record, class Owner>
std::expected<void, QorvError> isolate(std::vector<Record>& records, std::string_view agent_id, ForeignRecords foreign,
                                       const char* what, Owner owner) {
  // Dropping cannot fail: owners a, b, a with agent a leave the two a records in their order.
  // Refusing changes nothing and reports b.
  if (foreign == ForeignRecords::Drop) {
    std::erase_if(records, [&](const Record& r) { return owner(r) != agent_id; });
    return {};
  }
  for (const Record& r : records) {
    if (owner(r) != agent_id) return std::unexpected(isolation(what, owner(r), agent_id));
  }
  return {};
}

}  // namespace

std::optional<ValidityWindow> validity_window(core::Timestamp now, std::int64_t valid_days) {
  // Both bounds are whole seconds and inclusive: the first second of year 0000, and the second
  // just before year 10000 begins.
  static const std::int64_t earliest = core::days_from_civil(0, 1, 1) * 86400;
  static const std::int64_t latest = core::days_from_civil(10000, 1, 1) * 86400 - 1;
  std::int64_t span = 0;
  std::int64_t end = 0;
  // The addition runs only if the multiplication fitted, so span is valid when used. For 30 days,
  // span is 2,592,000 seconds.
  if (__builtin_mul_overflow(valid_days, std::int64_t{86400}, &span) || __builtin_add_overflow(now.secs, span, &end)) {
    return std::nullopt;
  }
  if (end < earliest || end > latest) return std::nullopt;
  // Whole days leave the nanoseconds as they were. A negative day count gives an end before the
  // start.
  return ValidityWindow{now, core::Timestamp{end, now.nanos}};
}

std::expected<CapabilityAttestation, QorvError> mint_capability_attestation(const TrustChain& chain,
                                                                            std::string_view agent_id,
                                                                            const ValidityWindow& window) {
  // The window's start, not a clock reading, is the time handed to the precondition.
  auto grant = lineage_mint_precondition(chain, agent_id, window.valid_from);
  if (!grant) return std::unexpected(std::move(grant.error()));
  return attest(chain, agent_id, grant->first, grant->second, window);
}

std::expected<TrustLineageChain, QorvError> mint_lineage(const TrustChain& chain, std::string_view agent_id,
                                                         std::vector<DelegationRecord> delegations,
                                                         std::vector<AuditAnchor> audit_anchors,
                                                         const ValidityWindow& window, ForeignRecords foreign) {
  auto grant = lineage_mint_precondition(chain, agent_id, window.valid_from);
  if (!grant) return std::unexpected(std::move(grant.error()));
  // Must stay after the precondition, because chain.genesis is dereferenced here without a test of
  // its own. The key pair is the one attest signs with, which fits verify_all's rule that
  // attestations carry the genesis key's signature.
  auto genesis = genesis_from_chain_genesis(*chain.genesis, chain.keys, trust_sign::kActiveAlgorithm);
  if (!genesis) return std::unexpected(std::move(genesis.error()));
  auto attestation = attest(chain, agent_id, grant->first, grant->second, window);
  if (!attestation) return std::unexpected(std::move(attestation.error()));
  // The envelope stays unsigned; effective_constraints checks an envelope signature only when
  // there is one.
  auto envelope = envelope_from_legacy(grant->second.constraints, grant->second.resource_limits, window.valid_from);
  if (!envelope) return std::unexpected(std::move(envelope.error()));

  // Ownership goes by the delegate, so a delegation the agent itself handed to someone else counts
  // as foreign. This runs before the anchor check, which fixes the error reported when both lists
  // hold foreign records.
  if (auto ok = isolate(delegations, agent_id, foreign, "delegation delegate",
                        [](const DelegationRecord& d) -> const std::string& { return d.delegate; });
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The attestation was minted for this agent, so it always belongs.
  if (auto ok = isolate(audit_anchors, agent_id, foreign, "audit anchor actor",
                        [](const AuditAnchor& a) -> const std::string& { return a.event.actor; });
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  // Nothing below can return an error, so the parts can be moved out of their results.
  TrustLineageChain lineage;
  lineage.alg_id = std::string(trust_sign::kActiveAlgorithm);
  lineage.agent_id = std::string(agent_id);
  lineage.genesis = std::move(*genesis);
  lineage.delegations = std::move(delegations);
  lineage.envelope = std::move(*envelope);
  lineage.attestations.push_back(std::move(*attestation));
  lineage.audit_anchors = std::move(audit_anchors);
  return lineage;
}

}  // namespace rudivir::qorv

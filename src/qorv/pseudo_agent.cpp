/*
 * Issues signed block overrides and escalation approvals in the name of one human identity, and
 * revokes the delegations issued under that identity. For a record, the fields to be signed go in
 * first, a signing text is built from them as canonical JSON, the key pair signs that text, and
 * the signature is stored in the record. A failure at any step returns its error in place of a
 * record. Revocation signs nothing here and works directly on the caller's chain.
 */
#include "qorv/pseudo_agent.h"

#include <initializer_list>
#include <utility>

#include "core/json_text.h"
#include "core/json_writer.h"
#include "qorv/canonical.h"
#include "qorv/tightening.h"

namespace rudivir::qorv {
namespace {

// This format is part of the signed text: another fraction or zone style could give other bytes
// for the same moment, and signatures made earlier would then no longer match.
std::string utc_text(core::Timestamp t) {
  return core::format_rfc3339(t, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

// The canonical text of a flat object of strings.
std::expected<std::string, QorvError> canonical_strings(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  for (const auto& [key, value] : members) {
    w.key(key);
    w.string(value);
  }
  w.end_object();
  // canonicalize is given a parsed value, so the text just written is parsed back; a parse failure
  // becomes a serialization error.
  auto value = core::JsonText::parse(out);
  if (!value) return std::unexpected(QorvError::serialization(value.error().to_string()));
  return canonicalize(*value);
}

}  // namespace

std::expected<std::string, QorvError> override_signing_text(const BlockOverride& record) {
  const std::string id = record.override_id.hyphenated();
  const std::string at = utc_text(record.authorized_at);
  // The action member keeps the two kinds of record apart: an approval carries approve_escalation,
  // so its text cannot equal an override's.
  return canonical_strings({{"action", "override_block"},
                            {"override_id", id},
                            {"capability", action_type_text(record.capability)},
                            {"authorized_by", record.authorized_by},
                            {"authorized_at", at},
                            {"justification", record.justification}});
}

std::expected<std::string, QorvError> approval_signing_text(const EscalationApproval& record) {
  const std::string at = utc_text(record.approved_at);
  return canonical_strings({{"action", "approve_escalation"},
                            {"agent_id", record.agent_id},
                            {"approved_by", record.approved_by},
                            {"approved_at", at},
                            {"justification", record.justification}});
}

std::expected<std::vector<core::Uuid>, QorvError> revoke_delegations_issued_by(DelegationChain& chain,
                                                                               std::string_view delegator) {
  // Ids are collected before anything is revoked, so revoke does not run during a walk over the
  // same delegations.
  std::vector<core::Uuid> selected;
  for (const auto& [id, record] : chain.delegations()) {
    if (record.delegator == delegator && chain.is_active(record)) selected.push_back(id);
  }
  std::vector<core::Uuid> out;
  for (const core::Uuid& id : selected) {
    // An earlier cascade of this call may have revoked it already.
    auto found = chain.delegations().find(id);
    if (found == chain.delegations().end() || !chain.is_active(found->second)) continue;
    auto revoked = chain.revoke(id);
    if (!revoked) return std::unexpected(std::move(revoked.error()));
    // If X and Y are both selected and revoking X also revokes Y, Y arrives here with X's result
    // and is skipped at its own turn, so it is not listed twice.
    out.insert(out.end(), revoked->begin(), revoked->end());
  }
  return out;
}

// keys must not be null: both signing methods dereference it untested.
PseudoAgent::PseudoAgent(HumanOrigin origin, std::shared_ptr<const KeyPair> keys)
    : origin_(std::move(origin)), keys_(std::move(keys)) {}

std::expected<BlockOverride, QorvError> PseudoAgent::override_block(ActionType capability, std::string justification,
                                                                    std::optional<core::Timestamp> expires_at,
                                                                    core::Timestamp now) const {
  // The id is drawn before signing because the signing text contains it.
  auto id = new_record_id();
  if (!id) return std::unexpected(id.error());
  BlockOverride record;
  record.override_id = *id;
  record.capability = capability;
  record.authorized_by = origin_.identity;
  record.authorized_at = now;
  record.justification = std::move(justification);
  record.expires_at = expires_at;
  // Reads the fields set above, so changing the id, capability, identity, time or justification
  // afterwards would leave a signature that no longer matches.
  auto text = override_signing_text(record);
  if (!text) return std::unexpected(text.error());
  auto signature = sign(*keys_, *text);
  if (!signature) return std::unexpected(signature.error());
  record.signature = *signature;
  return record;
}

std::expected<EscalationApproval, QorvError> PseudoAgent::approve_escalation(std::string agent_id,
                                                                            std::string justification,
                                                                            core::Timestamp now) const {
  EscalationApproval record;
  record.agent_id = std::move(agent_id);
  record.approved_by = origin_.identity;
  record.approved_at = now;
  record.justification = std::move(justification);
  auto text = approval_signing_text(record);
  if (!text) return std::unexpected(text.error());
  auto signature = sign(*keys_, *text);
  if (!signature) return std::unexpected(signature.error());
  record.signature = *signature;
  auto id = new_record_id();
  if (!id) return std::unexpected(id.error());
  record.hold_id = *id;
  return record;
}

std::expected<std::vector<core::Uuid>, QorvError> PseudoAgent::revoke_all_delegations(DelegationChain& chain) const {
  // Selection goes by exact match with the identity text; the key pair plays no part.
  return revoke_delegations_issued_by(chain, origin_.identity);
}

}  // namespace rudivir::qorv

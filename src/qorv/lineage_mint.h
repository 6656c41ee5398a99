// Signed records minted from an agent's live grant on a trust chain, for relying parties
// that never see the chain: one capability attestation, or the agent's whole lineage
// (genesis, the caller's delegations and anchors for the agent, the grant's envelope and
// the attestation). Nothing is signed before the chain verified and the grant is live.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.h"
#include "qorv/lineage_records.h"
#include "qorv/qorv_error.h"
#include "qorv/trust_chain.h"

namespace rudivir::qorv {

struct ValidityWindow {
  core::Timestamp valid_from;
  core::Timestamp valid_until;
};

// `now` plus `valid_days` days (negative and zero allowed); none when the end would
// leave the years 0000 to 9999 that the records' time texts hold.
std::optional<ValidityWindow> validity_window(core::Timestamp now, std::int64_t valid_days);

// The attestation of the agent's live grant, signed with the chain key: ValueError-style
// engine errors (InvalidGenesis, the chain's verification error, ChainIntegrity for a
// missing or expired grant).
std::expected<CapabilityAttestation, QorvError> mint_capability_attestation(const TrustChain& chain,
                                                                            std::string_view agent_id,
                                                                            const ValidityWindow& window);

// Cross-agent records either refused (the first foreign one, delegations first) or
// dropped.
enum class ForeignRecords : std::uint8_t { Refuse, Drop };

std::expected<TrustLineageChain, QorvError> mint_lineage(const TrustChain& chain, std::string_view agent_id,
                                                         std::vector<DelegationRecord> delegations,
                                                         std::vector<AuditAnchor> audit_anchors,
                                                         const ValidityWindow& window, ForeignRecords foreign);

}  // namespace rudivir::qorv

// An organisation's trust chain: a signed genesis, an append-only list of signed trust
// blocks granting agents their postures, and a head commitment that pins the tip so a
// truncated or rolled-back copy is detected. Also the default postures per level and the
// verdict on whether an agent may act given its level and resource usage.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/timestamp.h"
#include "core/uuid.h"
#include "qorv/clock.h"
#include "qorv/field_forms.h"
#include "qorv/keys.h"
#include "qorv/ledger_entry.h"
#include "qorv/lineage_records.h"
#include "qorv/qorv_error.h"

namespace rudivir::qorv {

inline constexpr std::uint64_t kMaxChainBlocks = 10'000'000;
inline constexpr std::uint64_t kUnlimited = UINT64_MAX;

struct TrustChain {
  KeyPair keys;
  std::optional<GenesisBlock> genesis;
  std::optional<Hash32> genesis_hash;
  std::optional<Signature64> genesis_signature;
  std::vector<TrustBlock> blocks;
  std::optional<Signature64> head_commitment;
};

// SHA-256 of the head pre-image over `block_count` and the tip hash.
Hash32 chain_head_digest(std::uint64_t block_count, const Hash32& tip);

// Hashes and signs the genesis and writes the zero-block head commitment. InvalidGenesis
// "no genesis block set" without a genesis; the chain is consumed either way.
std::expected<TrustChain, QorvError> sign_genesis(TrustChain chain);

// The lowest level that may hold `type`, 1 to 4.
std::uint8_t minimum_trust_level(ActionType type) noexcept;
// The kinds a level may hold, in code order; levels above 4 hold all ten.
std::vector<ActionType> permitted_kinds_for_level(std::uint8_t level);
TrustPosture posture_for_level(TrustPostureLevel level);

// SHA-256 of the canonical {"expires_at", "posture"} object.
std::expected<Hash32, QorvError> posture_hash(const TrustPosture& posture,
                                              const std::optional<core::Timestamp>& expires_at);
// Canonical pre-image texts of a block; the v2 one needs the posture hash
// (ChainIntegrity "v2 pre-image requires a posture attestation").
std::expected<std::string, QorvError> trust_block_v2_preimage(const TrustBlock& block);
std::expected<std::string, QorvError> trust_block_legacy_preimage(const TrustBlock& block);

// Appends a block granting `posture` to `agent_id` and moves the head commitment; on
// error the chain is unchanged. EmptyChain "chain is empty" before the genesis is signed.
std::expected<TrustBlock, QorvError> issue_trust(TrustChain& chain, std::string agent_id, TrustPosture posture,
                                                 ConstraintDimensions constraints,
                                                 std::optional<core::Timestamp> expires_at,
                                                 const Clock& clock = system_clock());

struct VerificationConfig {
  double flag_threshold = 0.80;
  double hold_threshold = 0.95;
};

struct ResourceUsage {
  std::uint64_t llm_calls = 0;
  std::uint64_t tool_calls = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t execution_secs = 0;
};

struct VerificationVerdict {
  enum class Kind : std::uint8_t { AutoApproved, Flagged, Held, Blocked };
  Kind kind = Kind::Blocked;
  ActionType action = ActionType::LlmCall;
  std::string reason;
  double utilization = 0.0;            // flagged only
  std::optional<core::Uuid> hold_id;   // held only
};

std::expected<VerificationVerdict, QorvError> verify_against_posture(const VerificationConfig& config,
                                                                     ActionType action, std::uint8_t current_level,
                                                                     const ResourceUsage& usage,
                                                                     const ResourceLimits& limits);

// Genesis, every block and the head commitment, all against the chain's own key.
std::expected<void, QorvError> verify_chain(const TrustChain& chain);
std::expected<void, QorvError> verify_blocks(const GenesisBlock& genesis, const Hash32& genesis_hash,
                                             const Signature64& genesis_signature,
                                             const std::vector<TrustBlock>& blocks, const Hash32& public_key);
std::expected<void, QorvError> verify_trust_block(const TrustBlock& block, const Hash32& public_key);
std::expected<void, QorvError> verify_head_commitment(const TrustChain& chain);

// The agent's newest grant's posture once the chain verifies; none when the agent has no
// block or its newest block has expired at `now` (older grants never count).
std::expected<std::optional<TrustPosture>, QorvError> verify_head(const TrustChain& chain, std::string_view agent_id,
                                                                  core::Timestamp now);

// The issuer and the agent's valid posture, required before a signed lineage record is
// made from the chain.
std::expected<std::pair<std::string, TrustPosture>, QorvError> lineage_mint_precondition(const TrustChain& chain,
                                                                                        std::string_view agent_id,
                                                                                        core::Timestamp now);

}  // namespace rudivir::qorv

// Attested usage roll-ups: one tenant's totals of one period window condensed into a
// canonical audit-anchor hash and signed with the caller's Ed25519 key as a signed
// artifact (algorithm "qorv-v1", payload = the hash text in lower-case hex). A biller
// holding the public key recomputes the hash from the totals and checks the signature.
// Pure and synchronous.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.h"
#include "crypto/ed25519.h"
#include "metering/engine.h"
#include "metering/errors.h"
#include "metering/usage_event.h"
#include "trust_sign/signed_artifact.h"

namespace rudivir::metering {

// The algorithm identifier of every roll-up attestation.
inline constexpr std::string_view kRollupAlgorithm = "qorv-v1";

// 64 lower-case hexadecimal characters; the order of `totals` does not matter, a repeated
// meter keeps its later row (but counts in the number of rows).
std::expected<std::string, MeteringError> rollup_canonical_hash(std::string_view tenant,
                                                                const PeriodBucket& period,
                                                                std::span<const MeterTotal> totals);

class AttestedRollup {
 public:
  // A roll-up as stored (read back for verification); nothing is checked here.
  AttestedRollup(std::string tenant, PeriodBucket period, std::vector<MeterTotal> totals,
                 std::string canonical_hash, trust_sign::SignedArtifact artifact);

  // Hashes the totals (sorted by meter name) and signs the hash under `key_id` at
  // `signed_at`. A failure to hash or sign is an Attestation error; no unsigned roll-up
  // is ever made.
  static std::expected<AttestedRollup, MeteringError> sign(
      std::string tenant, PeriodBucket period, std::vector<MeterTotal> totals,
      const crypto::Ed25519KeyPair& key_pair, std::string key_id,
      core::Timestamp signed_at = core::Timestamp::now());

  // The engine's roll-up of the tenant in the bucket that holds `instant` (bucketed with
  // the engine's granularity), signed now.
  static std::expected<AttestedRollup, MeteringError> attest(const MeteringEngine& engine,
                                                             std::string_view tenant,
                                                             Timestamp instant,
                                                             const crypto::Ed25519KeyPair& key_pair,
                                                             std::string key_id);

  // Fail-closed check, stopping at the first failure: the totals recompute to the stored
  // hash, the signed payload is that hash in hex, and the artifact verifies under
  // `public_key` with the algorithm "qorv-v1". Never changes the roll-up.
  std::expected<void, MeteringError> verify(const crypto::Ed25519PublicKey& public_key) const;

  const std::string& tenant() const noexcept { return tenant_; }
  const PeriodBucket& period() const noexcept { return period_; }
  const std::vector<MeterTotal>& totals() const noexcept { return totals_; }
  const std::string& canonical_hash() const noexcept { return canonical_hash_; }
  const trust_sign::SignedArtifact& artifact() const noexcept { return artifact_; }

 private:
  std::string tenant_;
  PeriodBucket period_;
  std::vector<MeterTotal> totals_;
  std::string canonical_hash_;
  trust_sign::SignedArtifact artifact_;
};

}  // namespace rudivir::metering

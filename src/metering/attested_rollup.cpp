/*
 * Turns a tenant's meter totals for one period into a canonical hash and signs it, so that a later
 * change to the hashed data can be detected. Signing sorts the rows, hashes them and signs the hex
 * form of the hash; attesting first fetches the rows from the engine. Verifying derives the hash
 * again from the stored fields. Both sides share rollup_canonical_hash, so a change to its
 * constants or text formats makes rollups signed earlier fail to verify.
 */
#include "metering/attested_rollup.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "audit_anchor/anchor.h"
#include "core/value.h"
#include "crypto/hex.h"

namespace rudivir::metering {

std::expected<std::string, MeteringError> rollup_canonical_hash(std::string_view tenant,
                                                                const PeriodBucket& period,
                                                                std::span<const MeterTotal> totals) {
  auto start = window_start(period);
  if (!start) return std::unexpected(MeteringError::attestation("period bucket has no valid window start"));

  audit_anchor::ConformanceVectorInput input;
  input.anchor_id = std::string(tenant);
  // A fixed sequence and the genesis hash make each rollup stand alone: its hash depends on no
  // earlier rollup, and the same input gives the same hash.
  input.sequence = 0;
  input.previous_hash = std::string(audit_anchor::kGenesisPreviousHash);
  input.agent_id = "rudivir-metering";
  input.action = "ROLLUP";
  input.verification_level = "USAGE_ROLLUP";
  input.envelope_id = period.label;
  // Counts rows, so three rows give "meters=3". An empty rollup is still hashed, as "meters=0" and
  // with no metadata set.
  input.result = fmt::format("meters={}", totals.size());
  input.timestamp = audit_anchor::canonical_anchor_timestamp(*start);
  if (!totals.empty()) {
    core::ValueMap meters;  // key order; a later row of the same meter replaces the earlier
    // Each meter maps to "quantity:unit": 12 with unit "GB" becomes "12:GB", and 12 without a unit
    // "12:".
    for (const MeterTotal& row : totals)
      meters.insert(row.meter,
                    core::Value(fmt::format("{}:{}", row.quantity, row.unit.value_or(""))));
    input.metadata = core::JsonText::of(core::Value(std::move(meters)));
  }
  auto preimage = audit_anchor::canonical_anchor_preimage("rudivir-metering:usage-rollup", input);
  if (!preimage)
    return std::unexpected(MeteringError::attestation(
        "canonical hash derivation failed: " + preimage.error().to_string()));
  return audit_anchor::sha256_hex(*preimage);
}

AttestedRollup::AttestedRollup(std::string tenant, PeriodBucket period,
                               std::vector<MeterTotal> totals, std::string canonical_hash,
                               trust_sign::SignedArtifact artifact)
    : tenant_(std::move(tenant)),
      period_(std::move(period)),
      totals_(std::move(totals)),
      canonical_hash_(std::move(canonical_hash)),
      artifact_(std::move(artifact)) {}

std::expected<AttestedRollup, MeteringError> AttestedRollup::sign(
    std::string tenant, PeriodBucket period, std::vector<MeterTotal> totals,
    const crypto::Ed25519KeyPair& key_pair, std::string key_id, core::Timestamp signed_at) {
  // The sort has to be stable: rows of one meter keep their given order, and the last of them is
  // the one whose quantity enters the hash.
  std::stable_sort(totals.begin(), totals.end(),
                   [](const MeterTotal& a, const MeterTotal& b) { return a.meter < b.meter; });
  auto hash = rollup_canonical_hash(tenant, period, totals);
  if (!hash) return std::unexpected(std::move(hash.error()));
  // `signed_at` goes to the artifact only, so signing the same rollup at two instants gives the
  // same payload.
  auto artifact = trust_sign::SignedArtifact::sign_at(crypto::hex_encode(*hash), key_pair,
                                                      kRollupAlgorithm, std::move(key_id), signed_at);
  if (!artifact) return std::unexpected(MeteringError::attestation(artifact.error().to_string()));
  return AttestedRollup(std::move(tenant), std::move(period), std::move(totals),
                        std::move(*hash), std::move(*artifact));
}

std::expected<AttestedRollup, MeteringError> AttestedRollup::attest(
    const MeteringEngine& engine, std::string_view tenant, Timestamp instant,
    const crypto::Ed25519KeyPair& key_pair, std::string key_id) {
  // Taking the engine's own granularity makes the signed period the same bucket that the totals
  // are asked for.
  PeriodBucket bucket = PeriodBucket::of(instant, engine.granularity());
  std::vector<MeterTotal> totals = engine.rollup(tenant, bucket);
  return sign(std::string(tenant), std::move(bucket), std::move(totals), key_pair, std::move(key_id));
}

std::expected<void, MeteringError> AttestedRollup::verify(
    const crypto::Ed25519PublicKey& public_key) const {
  auto recomputed = rollup_canonical_hash(tenant_, period_, totals_);
  if (!recomputed) return std::unexpected(std::move(recomputed.error()));
  if (*recomputed != canonical_hash_)
    return std::unexpected(
        MeteringError::attestation("rollup data does not match its canonical hash (tamper)"));
  // The signature covers only the artifact's payload. This comparison ties that payload to the
  // rows held here; without it, a valid signature over another rollup's hash would pass.
  if (crypto::hex_encode(*recomputed) != artifact_.payload)
    return std::unexpected(
        MeteringError::attestation("signed payload does not match the rollup canonical hash"));
  if (auto ok = artifact_.verify(public_key, kRollupAlgorithm); !ok)
    return std::unexpected(MeteringError::attestation(ok.error().to_string()));
  return {};
}

}  // namespace rudivir::metering

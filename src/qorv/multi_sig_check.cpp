/*
 * Collects co-signers' signatures over one payload and counts them against a policy. A bundle
 * starts with only the payload's SHA-256; adding and validating both recompute that hash and
 * refuse a different payload before any signature work. Signing and verifying both go through
 * multisig_signed_bytes, and must keep using the same bytes or no signature would verify.
 */
#include "qorv/multi_sig_check.h"

#include <algorithm>
#include <set>
#include <string>

#include "crypto/sha.h"
#include "qorv/parallel_checks.h"
#include "trust_sign/signature.h"

namespace rudivir::qorv {
namespace {

// Must match the prefix make_multi_sig_policy puts before its reasons, since new_multi_sig_policy
// cuts off that many characters without looking at them.
constexpr std::string_view kPrefix = "multi-sig error: ";

QorvError payload_mismatch() { return QorvError::multi_sig("payload hash does not match expected value"); }

}  // namespace

std::expected<MultiSigPolicy, QorvError> new_multi_sig_policy(std::uint64_t threshold, std::vector<Hash32> signers) {
  auto policy = make_multi_sig_policy(threshold, std::move(signers));
  if (!policy) return std::unexpected(QorvError::multi_sig(policy.error().substr(kPrefix.size())));
  return std::move(*policy);
}

MultiSigBundle new_multi_sig_bundle(crypto::ByteView payload) {
  MultiSigBundle bundle;
  bundle.payload_hash = crypto::sha256(payload);
  return bundle;
}

std::expected<void, QorvError> add_multi_sig_signature(MultiSigBundle& bundle, const KeyPair& keys,
                                                       crypto::ByteView payload) {
  if (crypto::sha256(payload) != bundle.payload_hash) return std::unexpected(payload_mismatch());
  for (const auto& entry : bundle.signatures)
    if (entry.signer_public_key == keys.public_key)
      return std::unexpected(QorvError::multi_sig("duplicate signature from same signer"));
  auto signature = sign(keys, multisig_signed_bytes(payload));
  if (!signature) return std::unexpected(std::move(signature.error()));
  bundle.signatures.push_back(MultiSigEntry{keys.public_key, *signature});
  return {};
}

std::expected<MultiSigResult, QorvError> validate_multi_sig(const MultiSigPolicy& policy,
                                                            const MultiSigBundle& bundle, crypto::ByteView payload) {
  if (crypto::sha256(payload) != bundle.payload_hash) return std::unexpected(payload_mismatch());
  const std::string message = multisig_signed_bytes(payload);
  const std::set<Hash32> authorized(policy.authorized_signers.begin(), policy.authorized_signers.end());
  std::set<Hash32> seen;
  // Points into bundle.signatures, which therefore must stay unchanged until verification ends.
  std::vector<const MultiSigEntry*> counted;
  for (const auto& entry : bundle.signatures) {
    if (!authorized.contains(entry.signer_public_key)) continue;
    if (!seen.insert(entry.signer_public_key).second) continue;  // only a signer's first entry counts
    counted.push_back(&entry);
  }
  MultiSigResult result;
  // Only reads the data it captures, so pool threads can run it at the same time for different
  // entries.
  auto verify = [&](std::size_t i) -> std::expected<void, QorvError> {
    const MultiSigEntry& entry = *counted[i];
    if (!trust_sign::verify_signature(entry.signature, entry.signer_public_key, crypto::as_bytes(message)))
      return std::unexpected(QorvError::multi_sig("invalid signature"));
    return {};
  };
  // A policy accepted by make_multi_sig_policy has at most 32 distinct keys, so for it this branch
  // needs all 32 to have an entry.
  if (counted.size() >= kParallelSignatureCheckMinItems) {
    for (const auto& verified : check_in_parallel(counted.size(), verify, "verifying multi-signature entries"))
      if (verified) ++result.valid_signatures;
  } else {
    for (std::size_t i = 0; i < counted.size(); ++i)
      if (verify(i)) ++result.valid_signatures;
  }
  // Missing means no entry at all: with signers A, B, C, threshold 2, a valid A and an invalid B,
  // only C is listed, one signature is valid and the threshold is not met.
  for (const auto& key : policy.authorized_signers)
    if (!seen.contains(key)) result.missing_signers.push_back(key);
  result.threshold_met = result.valid_signatures >= policy.threshold;
  return result;
}

}  // namespace rudivir::qorv

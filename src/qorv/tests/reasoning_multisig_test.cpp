/*
 * Exercises the rules for building, hashing and signing reasoning traces, and for collecting and
 * counting signatures against a multi-signer policy. Keys come from seeds, and traces and bundles
 * are built through the public functions before a test alters them. Both signature tests pair
 * tagged signatures that count with a plain one over the bare content that must not, which pins
 * the tag as part of what is signed. Bundles accept signers the policy does not know; validation
 * is where the two are compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/sha.h"
#include "qorv/multi_sig_check.h"
#include "qorv/reasoning.h"

#include "test_keys.h"

namespace rudivir::qorv {
namespace {

using testing::seeded;

// Leaving confidence out is itself a case: nullopt makes the builder use its default, checked
// below as 5000 basis points. The fixed timestamp makes two calls with the same text give equal
// traces, which the hash test depends on.
ReasoningTraceArgs args(std::string decision, std::string rationale, std::optional<double> confidence = std::nullopt) {
  ReasoningTraceArgs a;
  a.decision = std::move(decision);
  a.rationale = std::move(rationale);
  a.confidence = confidence;
  a.timestamp = core::Timestamp{1'700'000'000, 0};
  return a;
}

std::string outcome(const std::expected<ReasoningTrace, QorvError>& r) { return r ? "ok" : r.error().to_string(); }

TEST(ReasoningTraceTest, ConstructionRules) {
  const std::string p = "invalid reasoning trace: ";
  struct Case {
    ReasoningTraceArgs in;
    std::string result;
  };
  auto with_alternatives = [](std::size_t n) {
    auto a = args("d", "r");
    a.alternatives.assign(n, "x");
    return a;
  };
  auto with_evidence = [](std::size_t n) {
    auto a = args("d", "r");
    a.evidence.assign(n, EvidenceReference{"doc", "ref", std::nullopt});
    return a;
  };
  // The last accepted value sits next to the first refused one, as with 50 and 51 alternatives. An
  // empty decision and rationale together report the decision, so that check runs first. NaN has
  // its own case because it compares false with both bounds.
  const std::vector<Case> cases{
      {args("", ""), p + "decision must not be empty"},
      {args("d", ""), p + "rationale must not be empty"},
      {args("d", "r", 1.0), "ok"},
      {args("d", "r", 1.0000001), p + "confidence 1.0000001 out of range; must be in [0.0, 1.0]"},
      {args("d", "r", -0.1), p + "confidence -0.1 out of range; must be in [0.0, 1.0]"},
      {args("d", "r", std::nan("")), p + "confidence NaN out of range; must be in [0.0, 1.0]"},
      {with_alternatives(50), "ok"},
      {with_alternatives(51), p + "too many alternatives: 51 (max 50)"},
      {with_evidence(100), "ok"},
      {with_evidence(101), p + "too many evidence references: 101 (max 100)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(make_reasoning_trace(c.in)), c.result) << c.result;

  EXPECT_EQ(make_reasoning_trace(args("d", "r"))->confidence_bps, 5000);
  // 0.12345 scales to about 1234.5 and must come out as 1235, so truncating the product would fail
  // here.
  EXPECT_EQ(make_reasoning_trace(args("d", "r", 0.12345))->confidence_bps, 1235);
  EXPECT_EQ(make_reasoning_trace(args("d", "r"))->confidentiality, ConfidentialityLevel::Restricted);

  // The size limit is on the whitespace-free form: find the rationale length that lands on 10,240 bytes.
  auto base = *make_reasoning_trace(args("d", "r"));
  // The measured size already holds one letter of rationale, hence the plus one: if it were 140
  // bytes, 10101 letters would give 139 + 10101 = 10240. The letter r needs no JSON escape, so
  // each one adds exactly one byte.
  const std::size_t size_with_one = core::record_to_json(base).size();
  auto sized = args("d", std::string(10'240 - size_with_one + 1, 'r'));
  EXPECT_EQ(outcome(make_reasoning_trace(sized)), "ok");
  sized.rationale += 'r';
  EXPECT_EQ(outcome(make_reasoning_trace(sized)), p + "serialized size 10241 bytes exceeds 10KB limit");
}

TEST(ReasoningTraceTest, HashAndSignature) {
  auto a = *make_reasoning_trace(args("grant", "needed"));
  auto b = *make_reasoning_trace(args("grant", "needed"));
  EXPECT_EQ(*reasoning_content_hash(a), *reasoning_content_hash(b));
  b.timestamp.nanos = 1;
  EXPECT_NE(*reasoning_content_hash(a), *reasoning_content_hash(b));

  const KeyPair keys = seeded(4);
  auto sig = *sign_reasoning_trace(a, keys);
  EXPECT_TRUE(verify_reasoning_trace(a, keys.public_key, sig));
  EXPECT_FALSE(verify_reasoning_trace(b, keys.public_key, sig));
  // The signature covers the tag: a bare signature over the hash does not verify.
  auto bare = *sign(keys, crypto::ByteView(*reasoning_content_hash(a)));
  EXPECT_FALSE(verify_reasoning_trace(a, keys.public_key, bare));
}

TEST(MultiSigTest, PolicyBundleAndCounting) {
  const KeyPair a = seeded(1), b = seeded(2), c = seeded(3), stranger = seeded(4);
  const std::string m = "multi-sig error: ";
  auto policy_error = [](std::uint64_t threshold, std::size_t n) {
    std::vector<Hash32> keys(n);
    // Writing the index into the first byte makes the keys distinct, so the duplicate check stays
    // out of the way of the count and threshold cases.
    for (std::size_t i = 0; i < n; ++i) keys[i][0] = static_cast<std::uint8_t>(i), keys[i][1] = 1;
    auto p = new_multi_sig_policy(threshold, keys);
    return p ? std::string("ok") : p.error().to_string();
  };
  EXPECT_EQ(policy_error(1, 33), m + "too many signers: 33 (max 32)");
  EXPECT_EQ(policy_error(1, 32), "ok");
  EXPECT_EQ(policy_error(3, 2), m + "threshold 3 exceeds number of signers 2");
  // A zero threshold and 40 signers break two rules at once; the threshold is reported, so it is
  // checked before the count.
  EXPECT_EQ(policy_error(0, 40), m + "threshold must be at least 1");
  EXPECT_EQ(new_multi_sig_policy(1, {a.public_key, a.public_key}).error().to_string(), m + "duplicate signer in policy");

  const auto policy = *new_multi_sig_policy(2, {a.public_key, b.public_key, c.public_key});
  const std::string payload = "grant";
  auto bundle = new_multi_sig_bundle(crypto::as_bytes(payload));
  ASSERT_TRUE(add_multi_sig_signature(bundle, a, crypto::as_bytes(payload)));
  ASSERT_TRUE(add_multi_sig_signature(bundle, stranger, crypto::as_bytes(payload)));
  ASSERT_TRUE(add_multi_sig_signature(bundle, c, crypto::as_bytes(payload)));
  EXPECT_EQ(add_multi_sig_signature(bundle, a, crypto::as_bytes(payload)).error().to_string(),
            m + "duplicate signature from same signer");
  EXPECT_EQ(add_multi_sig_signature(bundle, b, crypto::as_bytes(std::string("other"))).error().to_string(),
            m + "payload hash does not match expected value");
  // Both refused calls above leave the bundle unchanged, so it still holds a, the stranger and c.
  EXPECT_EQ(bundle.signatures.size(), 3u);

  auto result = *validate_multi_sig(policy, bundle, crypto::as_bytes(payload));
  // The stranger's signature is stored but not counted: a and c give 2, which meets the threshold
  // of 2, and b is listed as missing.
  EXPECT_EQ(result.valid_signatures, 2u);
  EXPECT_TRUE(result.threshold_met);
  EXPECT_EQ(result.missing_signers, std::vector<Hash32>{b.public_key});
  EXPECT_EQ(validate_multi_sig(policy, bundle, crypto::as_bytes(std::string("x"))).error().to_string(),
            m + "payload hash does not match expected value");

  // Only a signer's first entry counts: a corrupt first entry for a signer hides a valid second one.
  MultiSigBundle stored = new_multi_sig_bundle(crypto::as_bytes(payload));
  ASSERT_TRUE(add_multi_sig_signature(stored, b, crypto::as_bytes(payload)));
  MultiSigEntry corrupt = stored.signatures[0];
  corrupt.signature[5] ^= 1;
  stored.signatures.insert(stored.signatures.begin(), corrupt);
  result = *validate_multi_sig(policy, stored, crypto::as_bytes(payload));
  EXPECT_EQ(result.valid_signatures, 0u);
  // b is not missing, since it does have an entry, though a bad one. The comparison also fixes the
  // order as a before c.
  EXPECT_EQ(result.missing_signers, (std::vector<Hash32>{a.public_key, c.public_key}));

  // A signature over the payload without the tag does not count.
  MultiSigBundle untagged = new_multi_sig_bundle(crypto::as_bytes(payload));
  untagged.signatures.push_back({a.public_key, *sign(a, payload)});
  EXPECT_EQ(validate_multi_sig(policy, untagged, crypto::as_bytes(payload))->valid_signatures, 0u);
}

}  // namespace
}  // namespace rudivir::qorv

/*
 * Exercises signing and verification end to end with keys derived from fixed seeds. One test pins
 * the bytes that get signed and ties the stored signature to them. The other signs one good
 * artifact, damages a fresh copy for each case and checks which error verify reports first. Both
 * rely on the fixture's keys, which SetUp fills before each test.
 */
#include "trust_sign/signed_artifact.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/ed25519.h"
#include "crypto/hex.h"

namespace rudivir::trust_sign {
namespace {

class SignedArtifactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = crypto::ed25519_from_seed(crypto::Ed25519Seed{1, 2, 3});
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with unset keys.
    ASSERT_TRUE(k);
    keys_ = *k;
    auto other = crypto::ed25519_from_seed(crypto::Ed25519Seed{9});
    ASSERT_TRUE(other);
    other_ = other->public_key;
  }
  crypto::Ed25519KeyPair keys_;
  // A valid key that did not sign anything here; a good artifact must fail under it.
  crypto::Ed25519PublicKey other_{};
  // 2025-01-02T03:04:05Z
  core::Timestamp at_{1735787045, 0};
};

TEST_F(SignedArtifactTest, SigningBytesAreTheCanonicalFiveMembers) {
  SignedArtifact a{.alg_id = "qorv-v1", .key_id = "k1", .timestamp = at_, .payload = R"({"a":1})"};
  EXPECT_EQ(*a.signing_bytes(),
            R"({"alg_id":"qorv-v1","key_id":"k1","payload":"{\"a\":1}",)"
            R"("timestamp":"2025-01-02T03:04:05.000000000Z","version":1})");
  a.timestamp.nanos = 1;
  EXPECT_NE(a.signing_bytes()->find(R"("timestamp":"2025-01-02T03:04:05.000000001Z")"),
            std::string::npos);

  auto signed_artifact = SignedArtifact::sign_at(R"({"a":1})", keys_, "qorv-v1", "k1", at_);
  ASSERT_TRUE(signed_artifact) << signed_artifact.error().to_string();
  // Ed25519 signatures are deterministic, so signing the same bytes again must give the same 64
  // bytes, which are 128 hex characters.
  auto sig = crypto::ed25519_sign(keys_.seed, *signed_artifact->signing_bytes());
  EXPECT_EQ(signed_artifact->signature, crypto::hex_encode(*sig));
  EXPECT_EQ(signed_artifact->signature.size(), 128u);

  auto reserved = SignedArtifact::sign_at("p", keys_, "qorv-v1.1", "k1", at_);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().kind, SignedArtifactError::Kind::Algorithm);
}

TEST_F(SignedArtifactTest, VerificationStopsAtTheFirstFailedCheck) {
  auto good = SignedArtifact::sign("payload text", keys_, "qorv-v1", "billing-key");
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->verify(keys_.public_key));
  EXPECT_TRUE(good->verify(keys_.public_key, "qorv-v1"));

  const std::string kEquation =
      "signature verification failed: signature error: Verification equation was not satisfied";
  struct Case {
    const char* name;
    void (*tamper)(SignedArtifact&);
    std::string message;
  };
  // The version case also sets a reserved token, so getting the version text proves that the
  // version is checked before the algorithm. The huge payload is one byte over the string limit
  // and also breaks the signature, yet the limit error must win.
  const Case cases[] = {
      {"version", [](SignedArtifact& a) { a.version = 2; a.alg_id = "qorv-v1.1"; },
       "signed artifact version 2 is not supported (expected 1)"},
      {"reserved token", [](SignedArtifact& a) { a.alg_id = "qorv-v1.1"; },
       R"(unsupported-algorithm: "qorv-v1.1" is reserved; active tokens are ["qorv-v1"])"},
      {"empty token", [](SignedArtifact& a) { a.alg_id.clear(); },
       R"(unsupported-algorithm: "" is unregistered; active tokens are ["qorv-v1"])"},
      {"payload", [](SignedArtifact& a) { a.payload[0] = 'P'; }, kEquation},
      {"key id", [](SignedArtifact& a) { a.key_id = "other"; }, kEquation},
      {"timestamp", [](SignedArtifact& a) { a.timestamp.nanos ^= 1; }, kEquation},
      {"short signature", [](SignedArtifact& a) { a.signature.resize(126); },
       "signature has invalid shape: expected 128 hex chars, got 126"},
      {"huge payload", [](SignedArtifact& a) { a.payload.assign(10'000'001, 'x'); },
       "resource-limit-exceeded: digest_string_bytes"},
  };
  for (const auto& c : cases) {
    SignedArtifact a = *good;
    c.tamper(a);
    auto r = a.verify(keys_.public_key, "qorv-v1");
    ASSERT_FALSE(r) << c.name;
    // Only the start of the text is compared, which lets the huge payload case leave out the limit
    // and used figures.
    EXPECT_TRUE(r.error().to_string().starts_with(c.message)) << c.name << ": " << r.error().to_string();
  }

  // The artifact itself is untouched and its token is active, so only the caller's expectation can
  // cause this refusal.
  auto mismatch = good->verify(keys_.public_key, "qorv-v2");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "algorithm mismatch: artifact claims qorv-v1, caller expects qorv-v2");
  auto other_key = good->verify(other_, "qorv-v1");
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().to_string(), kEquation);
}

}  // namespace
}  // namespace rudivir::trust_sign

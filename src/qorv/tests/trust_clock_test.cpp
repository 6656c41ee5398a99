/*
 * Checks signed time tokens: one clock mints them, and they verify once, within a freshness window
 * around the verifier's own time. The tests share a settable time with the clock under test, so
 * they can move it between mint and verify. A token is used up only by a successful verification;
 * several cases verify a refused token, or the original of a tampered one, again to prove it.
 */
#include "qorv/trust_clock.h"

#include <gtest/gtest.h>

#include <memory>

#include "test_keys.h"

namespace rudivir::qorv {
namespace {

// The function from clock() shares ownership of the instant, so writing through now changes the
// time that an already built TrustClock reads.
struct SettableClock {
  std::shared_ptr<core::Timestamp> now = std::make_shared<core::Timestamp>(core::Timestamp{1'735'787'045, 0});
  Clock clock() const {
    return [n = now] { return *n; };
  }
};

const std::string kPrefix = "trust-clock token unverifiable: ";

TEST(TrustClockTest, MintVerifyOnce) {
  SettableClock t;
  auto clock = TrustClock::signer(testing::seeded(4), std::chrono::seconds(300), t.clock());
  auto token = clock.mint();
  ASSERT_TRUE(token);
  EXPECT_EQ(*trust_clock_preimage(token->instant, token->nonce),
            R"({"instant":"2025-01-02T03:04:05.000000000Z","nonce":")" + to_hex(token->nonce) + "\"}");
  EXPECT_TRUE(verify_signature(token->signature, testing::seeded(4).public_key,
                               *trust_clock_preimage(token->instant, token->nonce)));
  EXPECT_EQ(*clock.verify(*token), token->instant);
  EXPECT_EQ(clock.verify(*token).error().to_string(), kPrefix + "nonce freshness check failed: nonce replay detected");

  auto verifier = TrustClock::verifier(testing::seeded(4).public_key, std::chrono::seconds(300), t.clock());
  EXPECT_EQ(verifier.mint().error().to_string(), kPrefix + "verifier-only clock cannot mint a token");
  // A new token is minted here because a verifier holding only the public key must accept what the
  // signer produces.
  EXPECT_TRUE(verifier.verify(*clock.mint()));
}

TEST(TrustClockTest, FreshnessWindowBothWays) {
  SettableClock t;
  auto clock = TrustClock::signer(testing::seeded(4), std::chrono::seconds(300), t.clock());
  struct Case {
    std::int64_t secs;
    std::int64_t nanos;  // offset of now from the instant
    std::string error;   // empty: verifies
  };
  // The window includes its edges: exactly 300 seconds passes in both directions. One nanosecond
  // more is stale although the message still says 300s, because the printed age drops the
  // fraction.
  const Case cases[] = {
      {300, 0, ""},
      {300, 1, "token instant is stale: age 300s exceeds max 300s"},
      {300, 500'000'000, "token instant is stale: age 300s exceeds max 300s"},
      {-300, 0, ""},
      {-301, 0, "token instant is in the future: 301s ahead of now"},
      {-310, -700'000'000, "token instant is in the future: 310s ahead of now"},
  };
  for (const auto& c : cases) {
    *t.now = core::Timestamp{1'735'787'045, 0};
    auto token = clock.mint();
    ASSERT_TRUE(token);
    // Adding in nanoseconds lets a negative offset borrow from the seconds: -310 s and
    // -700'000'000 ns give second 1'735'786'734 with 300'000'000 ns.
    std::int64_t total = (1'735'787'045 + c.secs) * 1'000'000'000 + c.nanos;
    *t.now = core::Timestamp{total / 1'000'000'000, static_cast<std::uint32_t>(total % 1'000'000'000)};
    auto r = clock.verify(*token);
    EXPECT_EQ(r ? "" : r.error().to_string(), c.error.empty() ? "" : kPrefix + c.error) << c.secs << " " << c.nanos;
    if (!c.error.empty()) {
      // A refused token does not use up its nonce.
      *t.now = token->instant;
      EXPECT_TRUE(clock.verify(*token));
    }
  }
}

TEST(TrustClockTest, TamperedTokenFailsSignatureWithoutConsumingNonce) {
  SettableClock t;
  auto clock = TrustClock::signer(testing::seeded(4), std::chrono::seconds(5), t.clock());
  auto token = *clock.mint();
  auto bad_nonce = token;
  bad_nonce.nonce[0] ^= 1;
  auto bad_instant = token;
  // One nanosecond stays well inside the five-second window, so only the signature can refuse this
  // token.
  bad_instant.instant.nanos += 1;
  for (const auto& bad : {bad_nonce, bad_instant}) {
    auto r = clock.verify(bad);
    ASSERT_FALSE(r);
    // 23 is the length of "signature check failed:"; the detail after it is not compared.
    EXPECT_EQ(r.error().to_string().substr(0, kPrefix.size() + 23), kPrefix + "signature check failed:");
  }
  EXPECT_TRUE(clock.verify(token));
}

}  // namespace
}  // namespace rudivir::qorv

/*
 * Pins down the exact text behind a roll-up's hash, then the signed form and the way verification
 * fails. The fixture derives two key pairs from fixed seeds, one to sign with and one whose public
 * key must be refused. The failure cases rebuild a signed roll-up with one part exchanged and
 * compare error texts, which show the check that stopped it. The last test runs the whole path
 * from recorded events to a verified attestation.
 */
#include "metering/attested_rollup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "crypto/hex.h"
#include "crypto/sha.h"
#include "metering/dedup_store.h"

namespace rudivir::metering {
namespace {

using namespace std::chrono_literals;

// Half past ten UTC lies inside the window of `kHour`; 20 minutes more stays in it, one hour more
// leaves it.
const Timestamp kAt1030 = std::chrono::sys_days{std::chrono::year{2026} / 1 / 15} + 10h + 30min;
const PeriodBucket kHour{"2026-01-15T10", MeteringGranularity::Hour};
const std::string kZeros(64, '0');

MeterTotal total(std::string meter, std::int64_t quantity, std::optional<std::string> unit) {
  return MeterTotal{std::move(meter), quantity, std::move(unit)};
}

class AttestedRollupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = crypto::ed25519_from_seed(crypto::Ed25519Seed{42});
    auto o = crypto::ed25519_from_seed(crypto::Ed25519Seed{43});
    // A fatal failure in SetUp keeps the test body from running without keys.
    ASSERT_TRUE(k && o);
    keys_ = *k;
    other_ = o->public_key;
  }

  AttestedRollup signed_rollup(std::vector<MeterTotal> totals) {
    auto r = AttestedRollup::sign("tenant-acme", kHour, std::move(totals), keys_, "billing-2026");
    // EXPECT is used because the ASSERT macros need a function that returns void.
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return std::move(*r);
  }

  // Exchanges the totals but keeps the artifact; without a `hash` the stored hash stays as well,
  // so the totals alone disagree.
  static AttestedRollup with_totals(const AttestedRollup& r, std::vector<MeterTotal> totals,
                                    std::optional<std::string> hash = std::nullopt) {
    return AttestedRollup(r.tenant(), r.period(), std::move(totals),
                          hash.value_or(r.canonical_hash()), r.artifact());
  }

  crypto::Ed25519KeyPair keys_;
  crypto::Ed25519PublicKey other_{};
};

TEST_F(AttestedRollupTest, HashIsTheAnchorOfTheRollupSlots) {
  auto hash = rollup_canonical_hash("tenant-acme", kHour, std::vector{total("llm.tokens", 1500, "tokens")});
  ASSERT_TRUE(hash);
  // The expected value is written out as the text that is hashed: one row gives "meters=1", the
  // label "2026-01-15T10" gives the window start 10:00:00, and each meter maps to its quantity and
  // unit joined by a colon.
  EXPECT_EQ(*hash, crypto::sha256_hex("tenant-acme:0:" + kZeros +
                                      ":rudivir-metering:ROLLUP:USAGE_ROLLUP:2026-01-15T10:meters=1:"
                                      "2026-01-15T10:00:00.000000+00:00:"
                                      R"({"llm.tokens":"1500:tokens"})"));

  auto empty = rollup_canonical_hash("tenant-acme", kHour, {});
  ASSERT_TRUE(empty);
  // With no rows the text ends at the window start: the JSON object is left out together with its
  // colon, rather than written as "{}".
  EXPECT_EQ(*empty, crypto::sha256_hex("tenant-acme:0:" + kZeros +
                                       ":rudivir-metering:ROLLUP:USAGE_ROLLUP:2026-01-15T10:meters=0:"
                                       "2026-01-15T10:00:00.000000+00:00"));

  // Negative totals keep their sign, an absent unit leaves the text after the colon empty.
  auto day = rollup_canonical_hash("t", PeriodBucket{"2026-01-15", MeteringGranularity::Day},
                                   std::vector{total("b", -3, std::nullopt), total("a", 7, "u")});
  ASSERT_TRUE(day);
  // The rows went in as b, a and appear as a, b; a day label puts the window start at midnight.
  EXPECT_EQ(*day, crypto::sha256_hex("t:0:" + kZeros +
                                     ":rudivir-metering:ROLLUP:USAGE_ROLLUP:2026-01-15:meters=2:"
                                     "2026-01-15T00:00:00.000000+00:00:"
                                     R"({"a":"7:u","b":"-3:"})"));
}

TEST_F(AttestedRollupTest, RowOrderDoesNotCountButRowNumberDoes) {
  std::vector<MeterTotal> rows{total("a", 1, "u"), total("b", 2, "u")};
  std::vector<MeterTotal> reversed{rows[1], rows[0]};
  // The repeated rows reduce to a = 1 and b = 2, just like `rows`, so only the count, 3 against 2,
  // can set the hashes apart.
  std::vector<MeterTotal> repeated{total("a", 9, "u"), rows[0], rows[1]};
  EXPECT_EQ(*rollup_canonical_hash("t", kHour, rows), *rollup_canonical_hash("t", kHour, reversed));
  // The later row of a repeated meter wins, but the row count is part of the hash.
  EXPECT_NE(*rollup_canonical_hash("t", kHour, rows), *rollup_canonical_hash("t", kHour, repeated));
  // Hours run from 00 to 23, so "T24" yields no window start and an error comes back instead of a
  // hash.
  auto bad = rollup_canonical_hash("t", PeriodBucket{"2026-01-15T24", MeteringGranularity::Hour}, rows);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, MeteringError::Kind::Attestation);
  EXPECT_EQ(bad.error().to_string(), "metering attestation failure: period bucket has no valid window start");
}

TEST_F(AttestedRollupTest, SignedRollupVerifiesAndCarriesTheHashAsHexPayload) {
  auto r = signed_rollup({total("z.calls", 3, "calls"), total("llm.tokens", 1500, "tokens")});
  EXPECT_EQ(r.totals().front().meter, "llm.tokens");  // sorted by meter name
  EXPECT_EQ(r.canonical_hash().size(), 64u);
  // The payload encodes the characters of the hash text, not the digest bytes, so 64 characters
  // become 128 hex digits.
  EXPECT_EQ(r.artifact().payload, crypto::hex_encode(r.canonical_hash()));
  EXPECT_EQ(r.artifact().payload.size(), 128u);
  EXPECT_EQ(r.artifact().alg_id, "qorv-v1");
  EXPECT_EQ(r.artifact().key_id, "billing-2026");
  EXPECT_TRUE(r.verify(keys_.public_key));
}

TEST_F(AttestedRollupTest, VerificationFailsClosed) {
  auto r = signed_rollup({total("llm.tokens", 1500, "tokens"), total("api.calls", 2, "calls")});
  // The two texts belong to different checks, so matching them in full shows which one refused the
  // roll-up.
  const std::string kTamper = "metering attestation failure: rollup data does not match its canonical hash (tamper)";
  const std::string kPayload = "metering attestation failure: signed payload does not match the rollup canonical hash";

  struct Case {
    const char* name;
    std::vector<MeterTotal> totals;
  };
  // Each case alters one thing: 1500 becomes 1501, "calls" becomes "call", "api.calls" becomes
  // "api.call", or one of the two rows is missing. The stored hash stays, so the recomputed one
  // differs.
  const Case tampered[] = {
      {"total", {total("api.calls", 2, "calls"), total("llm.tokens", 1501, "tokens")}},
      {"unit", {total("api.calls", 2, "call"), total("llm.tokens", 1500, "tokens")}},
      {"meter", {total("api.call", 2, "calls"), total("llm.tokens", 1500, "tokens")}},
      {"dropped row", {total("llm.tokens", 1500, "tokens")}},
  };
  for (const auto& c : tampered) {
    auto copy = with_totals(r, c.totals);
    auto v = copy.verify(keys_.public_key);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().to_string(), kTamper) << c.name;
  }

  // Totals and stored hash replaced consistently, the old artifact kept.
  std::vector<MeterTotal> forged{total("llm.tokens", 1, "tokens")};
  // The recomputed hash now agrees with the stored one, which gets past the first check; the
  // payload still encodes the hash of the old totals.
  auto forged_hash = *rollup_canonical_hash(r.tenant(), r.period(), forged);
  auto v = with_totals(r, forged, forged_hash).verify(keys_.public_key);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), kPayload);

  // A validly signed artifact whose payload is the bare hash, not its hex form.
  auto bare = trust_sign::SignedArtifact::sign(r.canonical_hash(), keys_, "qorv-v1", "billing-2026");
  ASSERT_TRUE(bare);
  v = AttestedRollup(r.tenant(), r.period(), r.totals(), r.canonical_hash(), *bare).verify(keys_.public_key);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), kPayload);

  // Another signer's key fails in the signature check with the trust protocol's text.
  v = r.verify(other_);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(),
            "metering attestation failure: signature verification failed: signature error: "
            "Verification equation was not satisfied");

  // A label that no longer parses fails before any comparison.
  AttestedRollup bad_period(r.tenant(), PeriodBucket{"2026-01-15T24", MeteringGranularity::Hour},
                            r.totals(), r.canonical_hash(), r.artifact());
  // The totals cannot be hashed without a window start, so the error is that of the hashing step
  // and not the tamper text.
  v = bad_period.verify(keys_.public_key);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), "metering attestation failure: period bucket has no valid window start");

  // An artifact under another algorithm token is refused even with a good signature.
  auto artifact = r.artifact();
  // Only the copy's token changes; totals, hash and payload still match, so verification gets as
  // far as the artifact.
  artifact.alg_id = "qorv-v2";
  v = AttestedRollup(r.tenant(), r.period(), r.totals(), r.canonical_hash(), artifact).verify(keys_.public_key);
  ASSERT_FALSE(v);
  // A substring is enough here, because the reason arrives wrapped in the outer attestation text.
  EXPECT_NE(v.error().to_string().find("unsupported-algorithm: \"qorv-v2\" is reserved-unregistered"),
            std::string::npos);

  // Nothing of the record changed through the failed checks.
  EXPECT_TRUE(r.verify(keys_.public_key));
}

TEST_F(AttestedRollupTest, AttestsTheEnginesRollupOfTheInstantsBucket) {
  MeteringEngine engine(InMemoryDedupStore::create());
  for (const auto& [id, meter, qty] : {std::tuple{"e1", "llm.tokens", 1000}, std::tuple{"e2", "llm.tokens", 500},
                                       std::tuple{"e3", "api.calls", 1}}) {
    // `meter` is a character pointer, so the string_view makes this a comparison of text and not
    // of addresses.
    auto event = UsageEvent::create("tenant-acme", id, meter, qty, meter == std::string_view("api.calls") ? "calls" : "tokens", kAt1030);
    ASSERT_TRUE(event);
    ASSERT_TRUE(engine.record(*event));
  }
  // Same meter and hour under another tenant: if the roll-up let it in, the totals below would
  // hold a further llm.tokens row of 7.
  auto other_tenant = UsageEvent::create("tenant-other", "e9", "llm.tokens", 7, "tokens", kAt1030);
  ASSERT_TRUE(engine.record(*other_tenant));

  // 10:50 falls into the same hour as the events at 10:30, so the instant need not equal an
  // event's time.
  auto r = AttestedRollup::attest(engine, "tenant-acme", kAt1030 + 20min, keys_, "billing-2026");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->period(), kHour);
  // The events e1 and e2 share a meter and add up to 1000 + 500 = 1500; the rows come sorted,
  // api.calls first.
  EXPECT_EQ(r->totals(), (std::vector{total("api.calls", 1, "calls"), total("llm.tokens", 1500, "tokens")}));
  EXPECT_TRUE(r->verify(keys_.public_key));

  // The next hour has nothing counted: an empty roll-up is attested too.
  auto empty = AttestedRollup::attest(engine, "tenant-acme", kAt1030 + 1h, keys_, "billing-2026");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->totals().empty());
  EXPECT_TRUE(empty->verify(keys_.public_key));
}

}  // namespace
}  // namespace rudivir::metering

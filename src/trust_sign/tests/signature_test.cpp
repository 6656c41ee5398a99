#include "trust_sign/signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "crypto/ed25519.h"
#include "crypto/hex.h"

namespace rudivir::trust_sign {
namespace {

TEST(Signature, HexFormAndStrictVerification) {
  EXPECT_EQ(signature_from_hex(std::string(126, 'a')).error(), "expected 128 hex chars, got 126");
  EXPECT_EQ(signature_from_hex(std::string(129, 'a')).error(), "expected 128 hex chars, got 129");
  std::string bad(128, '0');
  bad[6] = 'g';
  EXPECT_EQ(signature_from_hex(bad).error(), "invalid hex at position 6: invalid digit found in string");
  std::string lower(128, 'a'), upper(128, 'A');
  EXPECT_EQ(signature_from_hex(lower), signature_from_hex(upper));

  auto keys = crypto::ed25519_from_seed(crypto::Ed25519Seed{7});
  ASSERT_TRUE(keys);
  auto sig = crypto::ed25519_sign(keys->seed, "message");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verify_signature(*sig, keys->public_key, crypto::as_bytes("message")));
  EXPECT_EQ(verify_signature(*sig, keys->public_key, crypto::as_bytes("messagf")).error(),
            "signature error: Verification equation was not satisfied");

  // S replaced by the group order: refused before any curve arithmetic.
  auto high = *sig;
  const auto order = crypto::hex_decode(
      "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  std::copy(order->begin(), order->end(), high.begin() + 32);
  EXPECT_EQ(verify_signature(high, keys->public_key, crypto::as_bytes("message")).error(),
            "signature error: Cannot use scalar with high-bit set");

  // The identity point as the key, or as R, never verifies.
  crypto::Ed25519PublicKey identity{1};
  EXPECT_EQ(verify_signature(*sig, identity, crypto::as_bytes("message")).error(),
            "signature error: Verification equation was not satisfied");
  auto small_r = *sig;
  std::fill(small_r.begin(), small_r.begin() + 32, 0);
  small_r[0] = 1;
  EXPECT_EQ(verify_signature(small_r, keys->public_key, crypto::as_bytes("message")).error(),
            "signature error: Verification equation was not satisfied");
}

// A key with a component of order 2 ([a]B plus the point with y = -1) and a signature
// whose R is the identity with S = h a: [S]B - [h]A' is the identity, so the plain
// cofactorless equation holds (OpenSSL and the crypto wrapper accept it) and only the
// small-order screen on R stops it. R encodings that are no canonical point, or no point,
// fail the equation itself, with the same text.
TEST(Signature, SmallOrderAndMalformedRAreRefusedWithTheEquationText) {
  crypto::Ed25519PublicKey key{};
  crypto::Ed25519Signature sig{};
  ASSERT_TRUE(crypto::hex_decode_into("f0e7dbc7a55f38a49b0487329fd05e266e02140894ec3a7128fd1537ca1609e7", key));
  ASSERT_TRUE(crypto::hex_decode_into(
      "0100000000000000000000000000000000000000000000000000000000000000"
      "58d7a96da791a376b9cf35ae664679df087b261a486a5097f2b3184969f3c50c",
      sig));
  const auto message = crypto::as_bytes(std::string_view("message"));
  ASSERT_TRUE(crypto::ed25519_verify(key, message, sig));
  const std::string equation = "signature error: Verification equation was not satisfied";
  auto screened = verify_signature(sig, key, message);
  ASSERT_FALSE(screened);
  EXPECT_EQ(screened.error(), equation);

  for (std::string_view r : {
           "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // the identity as y = p + 1
           "0100000000000000000000000000000000000000000000000000000000000080",  // x = 0 with the sign bit
           "0200000000000000000000000000000000000000000000000000000000000000",  // no point
       }) {
    auto bad = sig;
    ASSERT_TRUE(crypto::hex_decode_into(r, std::span<std::uint8_t>(bad.data(), 32)));
    auto refused = verify_signature(bad, key, message);
    ASSERT_FALSE(refused) << r;
    EXPECT_EQ(refused.error(), equation) << r;
  }
}

// The first failing check names the reason: a key that is no point (off the curve, not
// canonical, x = 0 with the sign bit set) before S, S before R, the key's order and the
// equation.
TEST(Signature, ReasonsComeInTheirOrder) {
  auto keys = crypto::ed25519_from_seed(crypto::Ed25519Seed{9});
  ASSERT_TRUE(keys);
  const auto message = crypto::as_bytes(std::string_view("message"));
  auto good = crypto::ed25519_sign(keys->seed, message);
  ASSERT_TRUE(good);
  const std::string_view order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  const std::string_view identity = "0100000000000000000000000000000000000000000000000000000000000000";
  const std::string own_key = crypto::hex_encode(keys->public_key);
  struct Case {
    std::string_view key, r, s, reason;  // empty: as signed
  };
  const std::string_view decompress = "Cannot decompress Edwards point";
  const std::string_view scalar = "Cannot use scalar with high-bit set";
  const std::string_view equation = "Verification equation was not satisfied";
  const Case cases[] = {
      {"0200000000000000000000000000000000000000000000000000000000000000", "", order, decompress},
      {"0200000000000000000000000000000000000000000000000000000000000000", identity, "", decompress},
      {"0200000000000000000000000000000000000000000000000000000000000000", "", "", decompress},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "", "", decompress},
      {"0100000000000000000000000000000000000000000000000000000000000080", "", "", decompress},
      {identity, "", order, scalar},
      {identity, identity, "", equation},
      {identity, "", "", equation},
      {own_key, identity, order, scalar},
      {own_key, identity, "", equation},
  };
  for (const Case& c : cases) {
    crypto::Ed25519PublicKey key{};
    ASSERT_TRUE(crypto::hex_decode_into(c.key, key)) << c.key;
    auto sig = *good;
    if (!c.r.empty()) {
      ASSERT_TRUE(crypto::hex_decode_into(c.r, std::span<std::uint8_t>(sig.data(), 32)));
    }
    if (!c.s.empty()) {
      ASSERT_TRUE(crypto::hex_decode_into(c.s, std::span<std::uint8_t>(sig.data() + 32, 32)));
    }
    auto refused = verify_signature(sig, key, message);
    ASSERT_FALSE(refused) << c.key << " " << c.r << " " << c.s;
    EXPECT_EQ(refused.error(), "signature error: " + std::string(c.reason)) << c.key << " " << c.r << " " << c.s;
  }
}

}  // namespace
}  // namespace rudivir::trust_sign

#include "trust_sign/signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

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

}  // namespace
}  // namespace rudivir::trust_sign

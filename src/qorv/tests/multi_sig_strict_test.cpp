// Multi-signature validation uses the strict Ed25519 checks: a key of small order and a
// signature whose scalar is not reduced count for nothing, even where the plain equation
// would hold.
#include <gtest/gtest.h>

#include <string>

#include "qorv/multi_sig_check.h"

#include "test_keys.h"

namespace rudivir::qorv {
namespace {

using testing::seeded;

// The group order L, little-endian.
constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

TEST(MultiSigStrict, SmallOrderKeysAndUnreducedScalarsCountNothing) {
  const KeyPair a = seeded(7);
  const std::string payload = "approve";
  // The neutral point as key, with R the neutral point and S = 0: [S]B - [h]A = R for any h.
  Hash32 identity{};
  identity[0] = 1;
  const auto policy = *new_multi_sig_policy(1, {identity, a.public_key});
  MultiSigBundle forged = new_multi_sig_bundle(crypto::as_bytes(payload));
  MultiSigEntry trivial;
  trivial.signer_public_key = identity;
  trivial.signature[0] = 1;
  forged.signatures.push_back(trivial);
  auto result = *validate_multi_sig(policy, forged, crypto::as_bytes(payload));
  EXPECT_EQ(result.valid_signatures, 0u);
  EXPECT_FALSE(result.threshold_met);
  EXPECT_EQ(result.missing_signers, std::vector<Hash32>{a.public_key});  // present, but not valid

  // A real signature whose S has L added: the same value mod L, not canonical.
  MultiSigBundle stretched = new_multi_sig_bundle(crypto::as_bytes(payload));
  ASSERT_TRUE(add_multi_sig_signature(stretched, a, crypto::as_bytes(payload)));
  EXPECT_EQ(validate_multi_sig(policy, stretched, crypto::as_bytes(payload))->valid_signatures, 1u);
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = stretched.signatures[0].signature[32 + i] + kOrder[i] + carry;
    stretched.signatures[0].signature[32 + i] = static_cast<std::uint8_t>(sum & 0xFF);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(validate_multi_sig(policy, stretched, crypto::as_bytes(payload))->valid_signatures, 0u);
}

}  // namespace
}  // namespace rudivir::qorv

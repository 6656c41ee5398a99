/*
 * Pins the exact bytes that qorv signs and the exact text of its errors, first against constants
 * and then against outside Ed25519 implementations. Keys come from fixed seeds through
 * keypair_from_seed, so each run repeats the same signatures, and pre-images are compared byte by
 * byte because a shifted tag or separator would change what a signature covers. The last test
 * sends seeds, signatures and messages as hex to the Python peers in one JSON request and compares
 * both directions with the local results.
 */
#include "qorv/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hex.h"
#include "crypto/sha.h"
#include "ed25519_peer.h"
#include "trust_sign/signature.h"

namespace rudivir::qorv {
namespace {

std::string hex(std::string_view bytes) { return crypto::hex_encode(bytes); }
std::string hex(crypto::ByteView bytes) { return crypto::hex_encode(bytes); }

// The first byte is written after the fill, so filled(2) is 02 followed by 31 zeros and filled(7,
// 7) is 32 bytes of 07.
Hash32 filled(std::uint8_t first, std::uint8_t rest = 0) {
  Hash32 h;
  h.fill(rest);
  h[0] = first;
  return h;
}

// Folding success into "ok" lets one string comparison cover both outcomes and print the real
// error on a mismatch.
std::string verify_text(const Signature64& sig, const Hash32& key, std::string_view msg) {
  auto ok = verify_signature(sig, key, msg);
  return ok ? "ok" : ok.error().to_string();
}

TEST(KeysTest, StrictVerification) {
  auto keys = keypair_from_seed(filled(7, 7));
  ASSERT_TRUE(keys);
  auto sig = sign(*keys, "message");
  ASSERT_TRUE(sig);
  const std::string equation = "signature verification failed: signature error: Verification equation was not satisfied";
  EXPECT_EQ(verify_text(*sig, keys->public_key, "message"), "ok");
  EXPECT_EQ(verify_text(*sig, keys->public_key, "messagf"), equation);

  // S at the group order L: a non-strict check would reduce it.
  Signature64 high = *sig;
  // Little-endian hex, so the trailing "10" is the most significant byte.
  const std::string order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  // A signature is R in bytes 0 to 31 and S in bytes 32 to 63; only S is replaced here. For i = 0
  // the pair "ed" becomes 0xed in high[32].
  for (std::size_t i = 0; i < 32; ++i) high[32 + i] = static_cast<std::uint8_t>(std::stoi(order.substr(2 * i, 2), nullptr, 16));
  EXPECT_EQ(verify_text(high, keys->public_key, "message"),
            "signature verification failed: signature error: Cannot use scalar with high-bit set");

  // The identity forgery: key and signature both 01 then zeros verify for any message
  // under a cofactored check.
  Signature64 forged{};
  forged[0] = 1;
  EXPECT_EQ(verify_text(forged, filled(1), "anything"), equation);
  EXPECT_EQ(verify_text(forged, filled(1), "something else"), equation);
  // 02 then zeros is no curve point.
  EXPECT_EQ(verify_text(*sig, filled(2), "message"),
            "signature verification failed: signature error: Cannot decompress Edwards point");
  // The key parser returns the bare reason; the longer prefix seen above is added on the
  // verify_signature path.
  EXPECT_EQ(verifying_key_from_bytes(filled(2)).error(), "Cannot decompress Edwards point");
  EXPECT_TRUE(verifying_key_from_bytes(keys->public_key));
}

TEST(KeysTest, HexForms) {
  const std::uint8_t bytes[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "00abff");
  EXPECT_EQ(to_hex({}), "");
  // "abc" is both odd in length and too short, and the hex error wins. "abcd" decodes cleanly to
  // two bytes, so only that one reaches the length check.
  EXPECT_EQ(public_key_from_hex("abc").error().to_string(),
            "signature verification failed: invalid public key hex: Odd number of digits");
  EXPECT_EQ(public_key_from_hex("zz").error().to_string(),
            "signature verification failed: invalid public key hex: Invalid character 'z' at position 0");
  EXPECT_EQ(public_key_from_hex("abcd").error().to_string(),
            "signature verification failed: public key must be 32 bytes");
  EXPECT_EQ(*public_key_from_hex(std::string(64, 'A')), *public_key_from_hex(std::string(64, 'a')));

  EXPECT_EQ(algorithm_canonical_bytes("qorv-v1"), R"({"alg_id":"qorv-v1"})");
  EXPECT_EQ(algorithm_canonical_bytes("qorv-v1").size(), 20u);
  EXPECT_TRUE(require_active_algorithm("qorv-v1"));
  // Tokens match case-sensitively, so the uppercase form is unregistered, while "qorv-v1.1" below
  // is known but reserved. Both are refused, with different words.
  EXPECT_EQ(require_active_algorithm("QORV-V1").error().to_string(),
            "unsupported-algorithm: \"QORV-V1\" is unregistered; active tokens are [\"qorv-v1\"]");
  EXPECT_EQ(require_active_algorithm("qorv-v1.1").error().to_string(),
            "unsupported-algorithm: \"qorv-v1.1\" is reserved; active tokens are [\"qorv-v1\"]");
}

TEST(KeysTest, TaggedPreimages) {
  const Hash32 genesis = filled(0xaa, 0x11);
  // The size is 23 tag bytes, 8 height bytes and 32 hash bytes, 63 in all.
  const std::string empty_head = chain_head_preimage(0, genesis);
  ASSERT_EQ(empty_head.size(), 63u);
  EXPECT_EQ(empty_head, std::string("QORV-WRABCHAIN-HEAD-v1:") + std::string(8, '\0') +
                            std::string(reinterpret_cast<const char*>(genesis.data()), 32));
  // Offset 23 skips the tag. The height is big-endian at a fixed width, so 1 ends in 01 and the
  // next value keeps its digits in reading order.
  EXPECT_EQ(hex(std::string_view(chain_head_preimage(1, genesis)).substr(23, 8)), "0000000000000001");
  EXPECT_EQ(hex(std::string_view(chain_head_preimage(0x0102030405060708, genesis)).substr(23, 8)),
            "0102030405060708");

  const std::string block = trust_block_signed_bytes(genesis);
  EXPECT_EQ(block.size(), 55u);
  // The NUL is appended as a character because a literal converted to std::string would stop at
  // it. Tag and NUL take 23 bytes, and the hash brings the total to 55.
  EXPECT_EQ(block.substr(0, 23), std::string("QORV-TRUSTBLOCK-SIG-v2") + '\0');
  EXPECT_EQ(reasoning_signed_bytes(genesis).size(), 50u);
  EXPECT_EQ(reasoning_signed_bytes(genesis).substr(0, 18), "QORV-REASONING-v1:");
  const std::uint8_t payload[] = {'p'};
  EXPECT_EQ(multisig_signed_bytes(payload), "QORV-MULTISIG-v1:p");
  EXPECT_EQ(generic_signed_bytes(payload), std::string("QORV-GENERIC-SIG-v1") + '\0' + "p");

  auto envelope = core::JsonText::parse(R"({"signature":"ab","signed_at":"t","signed_by":"k","id":"e1"})");
  // The three signature fields are left out of the pre-image, so filling them in after signing
  // does not change the signed bytes.
  EXPECT_EQ(*envelope_signed_bytes(*envelope), R"(QORV-CONSTRAINT-ENVELOPE-v1:{"id":"e1"})");

  // A generic signature over 32 bytes does not verify as the bare 32 bytes a legacy block
  // signs, and a protocol signature does not verify on the generic surface.
  auto keys = keypair_from_seed(filled(3, 3));
  auto generic = sign_generic(*keys, genesis);
  EXPECT_TRUE(verify_generic(*generic, keys->public_key, genesis));
  EXPECT_FALSE(verify_signature(*generic, keys->public_key, genesis));
  auto bare = sign(*keys, crypto::ByteView(genesis));
  EXPECT_FALSE(verify_generic(*bare, keys->public_key, genesis));
}

// Signatures made here verify under PyNaCl and python3-cryptography and theirs here,
// over the exact pre-images; the identity forgery is refused here though
// python3-cryptography takes it.
TEST(KeysTest, InteropWithPythonPeers) {
  struct Item {
    Hash32 seed;
    std::string message;
  };
  // Holds the largest 64-bit unsigned integer, a float with a zero fraction and a non-ASCII
  // letter, values that JSON writers often render differently. The peers receive the finished
  // bytes, so only this side renders them.
  auto canonical_block = core::JsonText::parse(R"({"max":18446744073709551615,"n":1.0,"who":"\u00c4"})");
  const std::vector<Item> items{
      {filled(1, 9), chain_head_preimage(3, filled(4))},
      {filled(2, 8), trust_block_signed_bytes(filled(5))},
      {filled(3, 7), generic_signed_bytes(crypto::as_bytes("hello"))},
      {filled(4, 6), *envelope_signed_bytes(*canonical_block)},
      {filled(5, 5), ""},
  };
  std::string sign_req, verify_req;
  std::vector<Signature64> ours;
  for (const auto& item : items) {
    auto keys = keypair_from_seed(item.seed);
    ours.push_back(*sign(*keys, item.message));
    // sign_req is tested before anything is appended in this round, so the first item gets no
    // comma, and one test serves both lists because they grow together.
    if (!sign_req.empty()) sign_req += ',', verify_req += ',';
    sign_req += "[\"" + hex(item.seed) + "\",\"" + hex(item.message) + "\"]";
    verify_req += "[\"" + hex(keys->public_key) + "\",\"" + hex(ours.back()) + "\",\"" + hex(item.message) + "\"]";
  }
  Signature64 forged{};
  forged[0] = 1;
  // The forgery goes last, so its verdict sits at index items.size() and the other verdicts keep
  // the index of their item.
  verify_req += ",[\"" + hex(filled(1)) + "\",\"" + hex(forged) + "\",\"" + hex(std::string_view("x")) + "\"]";

  const core::Value answer = testing::run_ed25519_peer("{\"sign\":[" + sign_req + "],\"verify\":[" + verify_req + "]}");
  const auto* object = answer.as_object();
  ASSERT_NE(object, nullptr);
  const auto& theirs = *object->get("sign")->as_array();
  const auto& verdicts = *object->get("verify")->as_array();
  ASSERT_EQ(theirs.size(), items.size());
  ASSERT_EQ(verdicts.size(), items.size() + 1);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Ed25519 signing is deterministic, so the peer's signature must equal ours byte for byte, not
    // merely verify.
    EXPECT_EQ(std::string(*theirs[i].as_str()), hex(ours[i])) << i;
    auto keys = keypair_from_seed(items[i].seed);
    auto sig = *trust_sign::signature_from_hex(*theirs[i].as_str());
    EXPECT_EQ(verify_text(sig, keys->public_key, items[i].message), "ok");
    // Each verdict is a pair with PyNaCl first and python3-cryptography second, the order the
    // forgery's [false,true] below depends on.
    EXPECT_EQ(core::to_json(verdicts[i]), "[true,true]") << i;
  }
  // python3-cryptography takes the forgery; PyNaCl and this side do not.
  EXPECT_EQ(core::to_json(verdicts[items.size()]), "[false,true]");
  EXPECT_FALSE(verify_signature(forged, filled(1), "x"));
}

}  // namespace
}  // namespace rudivir::qorv

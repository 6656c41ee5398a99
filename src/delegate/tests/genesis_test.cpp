/*
 * Builds a rooted genesis record from a fresh key pair and checks it against that pair, then
 * against another that must be refused. It also pins parts of the JSON and debug forms.
 */
#include <gtest/gtest.h>

#include "core/record.h"
#include "delegate/genesis.h"

namespace rudivir::delegate {
namespace {

TEST(RootedGenesis, VerifiesWithItsOwnerAndWritesClosedConstraints) {
  auto owner = qorv::generate_keypair();
  auto other = qorv::generate_keypair();
  ASSERT_TRUE(owner && other);
  GenesisRecord g = rooted_genesis(*owner, "delegate-spec-1.0", core::Timestamp{1'700'000'000, 0});
  auto proof = verify_genesis(g, *owner);
  ASSERT_TRUE(proof) << proof.error().message();
  EXPECT_EQ(proof->verified_genesis_owner(), g.block.public_key_hex);
  EXPECT_FALSE(verify_genesis(g, *other));
  const std::string json = core::record_to_json(g);
  // Empty and false constraint members are written out, not dropped.
  EXPECT_NE(json.find(R"("allowed_tools":[],"reasoning_required":false)"), std::string::npos) << json;
  // The first 63 characters stop inside org_id, so the rest of that id is left unpinned.
  EXPECT_EQ(genesis_debug_text(g).substr(0, 63),
            R"(GenesisRecord { block: GenesisBlock { org_id: "org-delegate-spi)");
  EXPECT_NE(genesis_debug_text(g).find("created_at: 2023-11-14T22:13:20Z, capabilities: [LlmCall]"), std::string::npos);
}

}  // namespace
}  // namespace rudivir::delegate

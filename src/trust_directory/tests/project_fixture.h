// A fresh trust project in a temporary directory for the project tests.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

#include "crypto/hex.h"
#include "trust_directory/project.h"

namespace rudivir::trust_directory {

// Returns the bytes unchanged, with no newline handling. A file that can't be opened gives an
// empty string, not an error.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct ProjectFixture : ::testing::Test {
  fs::path base;
  // Only the parent directory is made in SetUp, because creating a project fails when its target
  // already exists.
  fs::path dir;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "trustdir-proj-XXXXXX").string();
    base = ::mkdtemp(tmpl.data());
    dir = base / "proj";
  }
  void TearDown() override { fs::remove_all(base); }

  // Reads the key from disk, so the project must have been created first.
  crypto::Ed25519PublicKey authority_pub() {
    auto bytes = *crypto::hex_decode(slurp(dir / "keys/authority.pub"));
    crypto::Ed25519PublicKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
  }
  // The returned handle can sign at once. No private key file is left in the project, so a further
  // handle needs the key exported from this one.
  TrustProject create(std::optional<ConstraintEnvelope> envelope = std::nullopt) {
    auto p = TrustProject::create(dir, "demo", "ann", envelope);
    EXPECT_TRUE(p) << p.error().to_string();
    return std::move(*p);
  }
  // Loaded and armed with the created key inside an exact trust root.
  TrustProject load_armed(const std::string& key_hex, const TrustRoot& root) {
    auto p = TrustProject::load(dir, AuthorityKeySource::of_key(authority_pub()));
    EXPECT_TRUE(p) << p.error().to_string();
    auto bound = p->set_operational_key_hex(key_hex, &root);
    EXPECT_TRUE(bound) << bound.error().to_string();
    return std::move(*p);
  }
  // The number goes into the text, so decisions with different numbers differ in content even when
  // the clock gives them the same time.
  DecisionRecord decision(int n) {
    DecisionRecord d;
    d.decision = "decision " + std::to_string(n);
    d.rationale = "because";
    d.decision_type = "architecture";
    d.created_at = core::Timestamp::now();
    return DecisionRecord::create(d);
  }
};

}  // namespace rudivir::trust_directory

/*
 * Checks that Ed25519 signatures over genesis blocks and constraint envelopes hold for the signed
 * values and fail once those values change. It also checks how an authority key is read from the
 * environment and how a half-replaced envelope and signature pair settles. The fixture gives each
 * test a fresh key pair and temporary directory, so signatures are made and verified inside the
 * test and no signature bytes are pinned. Error texts are compared as prefixes where the tail
 * comes from a lower layer or holds a path.
 */
#include "trust_directory/signatures.h"

#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "crypto/hex.h"

namespace rudivir::trust_directory {
namespace {

struct SigFixture : ::testing::Test {
  fs::path dir;
  crypto::Ed25519KeyPair authority = *crypto::ed25519_generate();
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "trustdir-sig-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX part in place, so it needs the writable buffer of a
    // std::string, not a literal.
    dir = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(SigFixture, GenesisSignatureCoversValuesNotLayout) {
  qorv::GenesisBlock g;
  g.org_id = "demo";
  g.public_key_hex = std::string(64, 'a');
  g.metadata = {{"k", "v"}};
  const std::string sig = *sign_genesis_authority(authority, g);
  ASSERT_EQ(sig.size(), 128u);
  // A signature read from a text file may end in a line break; the verifier has to accept 129
  // characters here, the last being that break.
  std::string with_line_end = sig;
  with_line_end.push_back('\n');
  EXPECT_TRUE(verify_genesis_authority(g, authority.public_key, with_line_end));
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_genesis_authority(g, authority.public_key, upper));

  // Dropping one digit must give the length error, with the count received, and not a failed
  // verification.
  auto short_sig = verify_genesis_authority(g, authority.public_key, sig.substr(0, 127));
  ASSERT_FALSE(short_sig);
  EXPECT_EQ(short_sig.error().to_string(),
            "QORV error: genesis authority signature is malformed: expected 128 hex chars, got 127");
  qorv::GenesisBlock changed = g;
  // The value goes from "v" to "w" at the same length, so the failure can come from nothing but
  // the metadata content.
  changed.metadata.at("k").assign(1, 'w');
  auto bad = verify_genesis_authority(changed, authority.public_key, sig);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with(
      "QORV error: genesis authority signature verification failed (store tamper?): signature error: "));
}

TEST_F(SigFixture, EnvelopeSignatureIgnoresSignerFields) {
  ConstraintEnvelope e;
  e.operational.blocked_actions = {"x"};
  const std::string sig = *sign_envelope(authority, e);
  // Signer name and time are filled in after signing, so they have to stay outside the signed
  // bytes; a change to a constraint, as in the second copy, must break the signature.
  ConstraintEnvelope signer = e;
  signer.signed_by = "someone";
  signer.signed_at = core::Timestamp::now();
  EXPECT_TRUE(verify_envelope_signature(signer, authority.public_key, sig));
  ConstraintEnvelope dimension = e;
  dimension.operational.blocked_actions.push_back("y");
  EXPECT_FALSE(verify_envelope_signature(dimension, authority.public_key, sig));
  auto missing = read_signature_file(dir / "absent.sig", "constraint envelope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("QORV error: constraint envelope signature missing at "));
}

TEST_F(SigFixture, AuthorityKeyFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* error;  // nullptr: no error
    bool key;
  };
  const std::string good = crypto::hex_encode(authority.public_key);
  // Unset and blank both mean "no key configured" and succeed without a key. A value that is
  // present but wrong is an error: "abcd" is valid hex yet decodes to 2 bytes instead of 32.
  const Case cases[] = {
      {nullptr, nullptr, false},
      {"   ", nullptr, false},
      {"zz", "QORV error: authority public key is not valid hex: ", false},
      {"abcd", "QORV error: authority public key has wrong length: expected 32 bytes, got 2", false},
      {good.c_str(), nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    if (c.value) {
      ::setenv("TRUSTDIR_TEST_AUTHORITY", c.value, 1);
    } else {
      ::unsetenv("TRUSTDIR_TEST_AUTHORITY");
    }
    auto key = resolve_authority_key(AuthorityKeySource::from_env("TRUSTDIR_TEST_AUTHORITY"));
    if (c.error) {
      ASSERT_FALSE(key);
      EXPECT_TRUE(key.error().to_string().starts_with(c.error)) << key.error().to_string();
    } else {
      ASSERT_TRUE(key);
      // Two layers are checked: the outer result tells success from error, the inner optional
      // tells a configured key from an absent one.
      EXPECT_EQ(key->has_value(), c.key);
    }
  }
  ::unsetenv("TRUSTDIR_TEST_AUTHORITY");
}

TEST_F(SigFixture, InterruptedEnvelopePairsSettleOnRecovery) {
  const fs::path env = dir / "constraint-envelope.json";
  const fs::path sig = dir / "constraint-envelope.sig";
  ConstraintEnvelope old_env, new_env;
  new_env.operational.blocked_actions = {"deploy"};
  const std::string old_sig = *sign_envelope(authority, old_env);
  const std::string new_sig = *sign_envelope(authority, new_env);
  fs::path env_pending = env, sig_pending = sig;
  // += extends the file name itself, giving "constraint-envelope.json.pending"; /= would name a
  // child of the file.
  env_pending += ".pending";
  sig_pending += ".pending";
  struct Case {
    const char* name;
    bool env_pending, sig_pending;
    std::string sig_on_disk;
    std::string expected_env;
  };
  // The signature on disk decides. If it verifies the pending envelope, the signature was already
  // renamed and the envelope follows; otherwise the old envelope stays, even when both pending
  // copies would match each other.
  const Case cases[] = {
      {"first pending only, old signature", true, false, old_sig, old_env.to_json()},
      {"both pending", true, true, old_sig, old_env.to_json()},
      {"second renamed, valid", true, false, new_sig, new_env.to_json()},
      {"second renamed, forged", true, false, std::string(128, '0'), old_env.to_json()},
      {"stray second pending", false, true, old_sig, old_env.to_json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both targets are rewritten per case because recovery may have replaced the envelope in the
    // case before.
    ASSERT_TRUE(atomic_write(env, old_env.to_json()));
    ASSERT_TRUE(atomic_write(sig, c.sig_on_disk));
    if (c.env_pending) {
      ASSERT_TRUE(atomic_write(env_pending, new_env.to_json()));
    }
    if (c.sig_pending) {
      ASSERT_TRUE(atomic_write(sig_pending, new_sig));
    }
    ASSERT_TRUE(recover_pending_pair(env, sig, authority.public_key));
    EXPECT_EQ(*read_file_nofollow(env), c.expected_env);
    // Whichever way a case settles, no pending copy may remain, or a later recovery would judge it
    // again.
    EXPECT_FALSE(fs::exists(env_pending));
    EXPECT_FALSE(fs::exists(sig_pending));
  }
}

}  // namespace
}  // namespace rudivir::trust_directory

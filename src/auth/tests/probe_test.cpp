// The provider slot is filled once per process, so every case runs in a fresh child
// process (threadsafe death-test style re-executes the binary for the one case).
#include "auth/probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "auth/jwt.h"
#include "jose/jws.h"

namespace rudivir::auth {
namespace {

namespace jose = crypto::jose;

// The tests paste this into a regular expression, so a new wording must contain no regex operators
// or must escape them.
constexpr const char* kWarning = "rudivir-auth: another JWT crypto provider already holds the process default";

// Providers another component might have installed.
class RefusingSigner final : public jose::CryptoProvider {
 public:
  // Signing fails while verify accepts everything, so an error the probe reports with this
  // provider can only come from the signing step.
  std::expected<std::vector<std::uint8_t>, jose::JoseError> sign(Algorithm, const jose::SigningKey&,
                                                                 std::string_view) const override {
    return std::unexpected(jose::JoseError{jose::JoseError::Kind::Crypto, "no signer"});
  }
  std::expected<void, jose::JoseError> verify(Algorithm, const jose::VerifyingKey&, std::string_view,
                                              crypto::ByteView) const override {
    return {};
  }
};
// Signs through the built-in provider, so a real token exists and the failure comes from verify
// alone.
class RejectingVerifier final : public jose::CryptoProvider {
 public:
  std::expected<std::vector<std::uint8_t>, jose::JoseError> sign(Algorithm a, const jose::SigningKey& k,
                                                                 std::string_view in) const override {
    return jose::builtin_crypto_provider().sign(a, k, in);
  }
  std::expected<void, jose::JoseError> verify(Algorithm, const jose::VerifyingKey&, std::string_view,
                                              crypto::ByteView) const override {
    return std::unexpected(jose::JoseError{jose::JoseError::Kind::InvalidSignature, "invalid signature"});
  }
};
// Throws from both methods where the interface reports errors through std::expected, so the probe
// has to turn an exception into its own error result.
class Throwing final : public jose::CryptoProvider {
 public:
  std::expected<std::vector<std::uint8_t>, jose::JoseError> sign(Algorithm, const jose::SigningKey&,
                                                                 std::string_view) const override {
    throw std::runtime_error("boom");
  }
  std::expected<void, jose::JoseError> verify(Algorithm, const jose::VerifyingKey&, std::string_view,
                                              crypto::ByteView) const override {
    throw std::runtime_error("boom");
  }
};

// Runs the probe and exits 0 on success, 1 on failure after printing the message.
[[noreturn]] void probe_and_exit() {
  auto r = probe_crypto_provider();
  // EXPECT_EXIT matches its pattern against the child's standard error, so the message must go
  // there to be checked.
  if (!r) std::cerr << "probe error: " << r.error().message << "\n";
  std::exit(r ? 0 : 1);
}

class ProviderProbe : public ::testing::Test {
 protected:
  // GoogleTest restores its flags after each test, so the style is set again before every case.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProviderProbe, FreshProcessInstallsSilentlyThenWarnsOnTheSecondCall) {
  // First call: nothing on standard error (the regex refuses any output).
  EXPECT_EXIT(probe_and_exit(), ::testing::ExitedWithCode(0), "^$");
  // The first call fills the slot; its failure exits 2, apart from the 1 of probe_and_exit. The
  // second call finds the slot taken and must still succeed, with the warning as the single line
  // on standard error.
  EXPECT_EXIT(
      {
        if (!probe_crypto_provider()) std::exit(2);
        probe_and_exit();
      },
      ::testing::ExitedWithCode(0), std::string("^") + kWarning + "[^\n]*\n$");
}

TEST_F(ProviderProbe, TokenUseBeforeStartStillStarts) {
  // Creating a token already fills the slot, so the probe that follows warns yet exits 0; status 2
  // means the token could not be made.
  EXPECT_EXIT(
      {
        JwtConfig config = JwtConfig::create(std::string(32, 'k'));
        if (!config.create_token(JwtClaims::create("a"))) std::exit(2);
        probe_and_exit();
      },
      ::testing::ExitedWithCode(0), kWarning);
}

// In the last case create_token must succeed, since RejectingVerifier signs with the built-in
// provider, and validate_token must then refuse that same token; a built-in verifier would accept
// it and the child would exit 1.
TEST_F(ProviderProbe, BrokenProvidersAreReported) {
  // Static storage keeps the providers alive for as long as the child's slot may refer to them.
  static const RefusingSigner refusing;
  static const RejectingVerifier rejecting;
  static const Throwing throwing;
  EXPECT_EXIT(
      {
        jose::offer_crypto_provider(refusing);
        probe_and_exit();
      },
      ::testing::ExitedWithCode(1), "probe error: provider could not sign a probe token: no signer");
  EXPECT_EXIT(
      {
        jose::offer_crypto_provider(rejecting);
        probe_and_exit();
      },
      ::testing::ExitedWithCode(1), "probe error: provider could not verify a probe token: invalid signature");
  EXPECT_EXIT(
      {
        jose::offer_crypto_provider(throwing);
        probe_and_exit();
      },
      ::testing::ExitedWithCode(1), "probe error: the installed provider panicked during a sign/verify round trip");
  // Token operations use the provider in the slot too, not a private built-in one.
  EXPECT_EXIT(
      {
        jose::offer_crypto_provider(rejecting);
        JwtConfig config = JwtConfig::create(std::string(32, 'k'));
        auto token = config.create_token(JwtClaims::create("a"));
        std::exit(token && !config.validate_token(*token) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rudivir::auth

/*
 * Installs the built-in JWT crypto provider if the process-wide slot is free, and otherwise tests
 * the provider already there. The test signs a small HS256 token, verifies it with the same key
 * and then checks the claims that come back. Each failure, a thrown exception included, comes back
 * as a CryptoProviderError whose text names the step that failed.
 */
#include "auth/probe.h"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "auth/jwt.h"
#include "core/json.h"
#include "core/value.h"
#include "jose/jws.h"
#include "crypto/wipe.h"

namespace rudivir::auth {
namespace {

namespace jose = crypto::jose;

// A fixed key used for nothing but the round trip below; it guards nothing.
constexpr std::string_view kProbeKey = "rudivir-jwt-provider-probe-key!!";
// HMAC secrets under 32 bytes never sign or verify, so a shorter key would fail the probe whatever
// the provider.
static_assert(kProbeKey.size() == 32);

std::expected<void, CryptoProviderError> round_trip(const jose::CryptoProvider& provider) {
  std::string token;
  {
    // The block ends this copy of the key, and its signer, before verification makes its own.
    crypto::SecretBuffer key(kProbeKey);
    auto signed_token = jose::sign_compact(provider, Algorithm::HS256, jose::SigningKey::hmac({key.data(), key.size()}),
                                           jose::jwt_header_json(Algorithm::HS256),
                                           fmt::format(R"({{"sub":"startup-probe","exp":{}}})", PROBE_EXP));
    if (!signed_token) {
      return std::unexpected(CryptoProviderError{"provider could not sign a probe token: " + signed_token.error().message});
    }
    token = std::move(*signed_token);
  }
  crypto::SecretBuffer key(kProbeKey);
  auto payload = jose::verify_compact(provider, token, Algorithm::HS256, jose::VerifyingKey::hmac({key.data(), key.size()}));
  auto refuse = [](std::string why) {
    return std::unexpected(CryptoProviderError{"provider could not verify a probe token: " + why});
  };
  if (!payload) return refuse(payload.error().message);
  // The facility's default checks: the claims read as {sub, exp}, exp present and current.
  auto map = core::read_json_value_map(*payload);
  if (!map) return refuse("invalid claims: " + map.error().to_string());
  const core::Value* sub = map->get("sub");
  const core::Value* exp = map->get("exp");
  if (sub == nullptr || !sub->is_string()) return refuse("invalid claims: missing field `sub`");
  if (exp == nullptr) return refuse("missing required claim: exp");
  auto exp_value = exp->as_integer();
  if (!exp_value || *exp_value < 0) return refuse("invalid claims: exp must be a non-negative integer");
  // Allows 60 seconds of leeway: an exp of 1000 still passes at 1060 and is refused at 1061.
  // Adding to exp, not subtracting from the clock, avoids unsigned underflow.
  if (static_cast<std::uint64_t>(*exp_value) + 60 < unix_now()) return refuse("expired signature");
  return {};
}

}  // namespace

std::expected<void, CryptoProviderError> probe_crypto_provider() {
  if (jose::offer_crypto_provider(jose::builtin_crypto_provider())) return {};
  // Written before the round trip: a provider that ends the process leaves this line.
  std::fputs(
      "rudivir-auth: another JWT crypto provider already holds the process default; probing whether it can verify "
      "a token. If the process dies during this check, the provider in the slot is the JWT facility's panicking "
      "not-installed fallback; see rudivir_auth::jwt::CryptoProviderError.\n",
      stderr);
  std::fflush(stderr);
  const jose::CryptoProvider* provider = jose::installed_crypto_provider();
  // Only exceptions are turned into an error here; a provider that aborts is explained solely by
  // the line flushed above.
  try {
    return round_trip(*provider);
  } catch (...) {
    return std::unexpected(CryptoProviderError{"the installed provider panicked during a sign/verify round trip"});
  }
}

}  // namespace rudivir::auth

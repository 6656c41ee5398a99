// The start-up check of the JWT crypto provider: a provider put in the process-wide slot
// by someone else may be unusable, and that should show at start, not on the first token.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace rudivir::auth {

struct CryptoProviderError {
  std::string message;
  const std::string& to_string() const noexcept { return message; }
};

// The probe token's expiry: 2100-01-01T00:00:00Z.
inline constexpr std::uint64_t PROBE_EXP = 4102444800;

// Fills an empty slot with the built-in provider (success, nothing written). A slot filled
// earlier gets one warning line on standard error and a sign-and-verify round trip.
std::expected<void, CryptoProviderError> probe_crypto_provider();

}  // namespace rudivir::auth

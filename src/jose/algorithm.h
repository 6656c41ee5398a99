// JWS signature algorithms (RFC 7518) by their five-character names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rudivir::crypto::jose {

enum class Algorithm : std::uint8_t { HS256, HS384, HS512, ES256, ES384, RS256, RS384, RS512, PS256, PS384, PS512, EdDSA };

// algorithm_from_name searches this list, so a new enumerator must be added here as well as to the
// switch in algorithm_name, or its name will not be recognised.
inline constexpr Algorithm kAllAlgorithms[] = {
    Algorithm::HS256, Algorithm::HS384, Algorithm::HS512, Algorithm::ES256, Algorithm::ES384, Algorithm::RS256,
    Algorithm::RS384, Algorithm::RS512, Algorithm::PS256, Algorithm::PS384, Algorithm::PS512, Algorithm::EdDSA};

std::string_view algorithm_name(Algorithm algorithm) noexcept;
std::optional<Algorithm> algorithm_from_name(std::string_view name) noexcept;

// The three predicates do not overlap, and EdDSA belongs to none of them, so code that branches on
// them must handle it separately.
constexpr bool is_hmac(Algorithm a) noexcept {
  return a == Algorithm::HS256 || a == Algorithm::HS384 || a == Algorithm::HS512;
}
constexpr bool is_ecdsa(Algorithm a) noexcept { return a == Algorithm::ES256 || a == Algorithm::ES384; }
// Covers both the RS and the PS names, which use the same kind of key.
constexpr bool is_rsa(Algorithm a) noexcept {
  return a == Algorithm::RS256 || a == Algorithm::RS384 || a == Algorithm::RS512 || a == Algorithm::PS256 ||
         a == Algorithm::PS384 || a == Algorithm::PS512;
}

}  // namespace rudivir::crypto::jose

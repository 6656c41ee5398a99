/*
 * Maps algorithms to their names with a switch and back by searching kAllAlgorithms through that
 * same switch, so each spelling is written once.
 */
#include "jose/algorithm.h"

namespace rudivir::crypto::jose {

std::string_view algorithm_name(Algorithm algorithm) noexcept {
  switch (algorithm) {
    case Algorithm::HS256: return "HS256";
    case Algorithm::HS384: return "HS384";
    case Algorithm::HS512: return "HS512";
    case Algorithm::ES256: return "ES256";
    case Algorithm::ES384: return "ES384";
    case Algorithm::RS256: return "RS256";
    case Algorithm::RS384: return "RS384";
    case Algorithm::RS512: return "RS512";
    case Algorithm::PS256: return "PS256";
    case Algorithm::PS384: return "PS384";
    case Algorithm::PS512: return "PS512";
    case Algorithm::EdDSA: return "EdDSA";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

// The match is exact and case-sensitive: "hs256" gives nullopt.
std::optional<Algorithm> algorithm_from_name(std::string_view name) noexcept {
  for (Algorithm a : kAllAlgorithms) {
    if (algorithm_name(a) == name) return a;
  }
  return std::nullopt;
}

}  // namespace rudivir::crypto::jose

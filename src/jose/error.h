// The error of the JOSE layer: a kind and its description.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rudivir::crypto::jose {

struct JoseError {
  enum class Kind : std::uint8_t {
    InvalidToken,      // not three base64url segments joined by dots
    InvalidHeader,     // the header segment is not a JOSE header object
    InvalidAlgorithm,  // the header names another algorithm than the one expected
    InvalidSignature,  // the signature does not verify
    InvalidKey,        // the key does not fit the algorithm
    InvalidClaims,     // the claims segment cannot be read
    MissingClaim,      // a required claim is absent
    Expired,           // exp lies in the past beyond the leeway
    NotYetValid,       // nbf lies in the future beyond the leeway
    InvalidIssuer,
    InvalidAudience,
    InvalidJwk,        // a JSON Web Key or key set that cannot be read
    Crypto,            // the back-end failed
  };

  Kind kind;
  std::string message;

  const std::string& to_string() const noexcept { return message; }
  friend bool operator==(const JoseError&, const JoseError&) = default;
};

}  // namespace rudivir::crypto::jose

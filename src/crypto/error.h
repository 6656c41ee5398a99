// The error value of the crypto wrapper.
#pragma once

#include <string>
#include <string_view>

namespace rudivir::crypto {

struct CryptoError {
  enum class Kind {
    InvalidHex,        // text that is not an even-length run of hexadecimal digits
    InvalidLength,     // a key, seed, signature or buffer of the wrong size
    InvalidPublicKey,  // bytes that are not a usable Ed25519 public key
    BadSignature,      // a well-formed signature that does not verify
    Backend,           // OpenSSL itself failed (out of memory, missing algorithm, no entropy)
    AuthenticationFailed,  // an authenticated ciphertext whose tag does not verify
    InvalidEncoding,   // a hash string or similar text that does not have its format
    LimitExceeded,     // cost parameters above what this process accepts
  };

  Kind kind;
  std::string message;

  const std::string& to_string() const noexcept { return message; }
};

}  // namespace rudivir::crypto

// X.509 certificates read from PEM: the subject public key and the validity period, as a
// pinned trust anchor needs them (no chain building, no extension processing).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "crypto/error.h"
#include "crypto/pkey.h"

namespace rudivir::crypto {

struct Certificate {
  PublicKey public_key;
  // Unix seconds, both ends inclusive.
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  // The subject public key algorithm is rsaEncryption / id-ecPublicKey.
  bool rsa_key = false;
  bool ec_key = false;
};

// The first PEM block of the text, parsed as a DER certificate (any label is tried).
std::expected<Certificate, CryptoError> read_certificate_pem(std::string_view pem);

}  // namespace rudivir::crypto

// OpenSSL's own Ed25519 verification, kept as the reference the verifier here is checked
// against: no key checks, just OpenSSL's verdict.
#pragma once

#include "crypto/bytes.h"

namespace rudivir::crypto::internal {

bool openssl_ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace rudivir::crypto::internal

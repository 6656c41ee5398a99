// OpenSSL's own Ed25519 verification: no key checks, just the cofactorless equation. It
// decides the signatures whose R has small order, which libsodium refuses outright, and
// is the reference the verifier's tests compare against.
#pragma once

#include "crypto/bytes.h"

namespace rudivir::crypto::internal {

bool openssl_ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace rudivir::crypto::internal

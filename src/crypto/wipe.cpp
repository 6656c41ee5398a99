/*
 * Overwrites memory through OPENSSL_cleanse, leaving null or empty ranges alone.
 */
#include "crypto/wipe.h"

#include <openssl/crypto.h>

namespace rudivir::crypto {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace rudivir::crypto

/*
 * Computes SHA-1 and HMAC-SHA-1 in one call each, sharing an algorithm object fetched on first
 * use, and throws std::bad_alloc if OpenSSL fails or reports a length other than 20 bytes.
 */
#include "crypto/sha1.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <new>

namespace rudivir::crypto {
namespace {

const EVP_MD* sha1_md() {
  // Fetched once: implicit fetching on every call is the slow part of OpenSSL 3.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (md == nullptr) throw std::bad_alloc();
  return md;
}

// Gives OpenSSL a non-null pointer when a view is empty; the length passed is still 0, so this
// byte is not hashed.
const unsigned char kEmpty[1] = {0};

}  // namespace

Sha1Digest sha1(ByteView data) {
  Sha1Digest out;
  unsigned int len = 0;
  if (EVP_Digest(data.empty() ? kEmpty : data.data(), data.size(), out.data(), &len, sha1_md(),
                 nullptr) != 1 ||
      len != out.size()) {
    throw std::bad_alloc();
  }
  return out;
}

Sha1Digest hmac_sha1(ByteView key, ByteView data) {
  Sha1Digest out;
  unsigned int len = 0;
  if (HMAC(sha1_md(), key.empty() ? kEmpty : key.data(), static_cast<int>(key.size()),
           data.empty() ? kEmpty : data.data(), data.size(), out.data(), &len) == nullptr ||
      len != out.size()) {
    throw std::bad_alloc();
  }
  return out;
}

}  // namespace rudivir::crypto

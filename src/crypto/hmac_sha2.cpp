#include "crypto/hmac_sha2.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <new>

namespace rudivir::crypto {
namespace {

const EVP_MD* md_of(Sha2 hash) {
  // Fetched once: implicit fetching on every call is the slow part of OpenSSL 3.
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  const EVP_MD* md = hash == Sha2::Sha256 ? sha256 : hash == Sha2::Sha384 ? sha384 : sha512;
  if (md == nullptr) throw std::bad_alloc();
  return md;
}

}  // namespace

Sha2Mac hmac_sha2(Sha2 hash, ByteView key, ByteView data) {
  static const unsigned char kEmpty[1] = {0};
  Sha2Mac out;
  unsigned int len = 0;
  if (HMAC(md_of(hash), key.empty() ? kEmpty : key.data(), static_cast<int>(key.size()),
           data.empty() ? kEmpty : data.data(), data.size(), out.bytes.data(), &len) == nullptr) {
    throw std::bad_alloc();
  }
  out.size = len;
  return out;
}

}  // namespace rudivir::crypto

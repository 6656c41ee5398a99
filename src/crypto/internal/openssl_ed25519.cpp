/*
 * Checks one Ed25519 signature through OpenSSL and returns false for every failure alike, be it an
 * unusable key, a failed allocation or a signature that does not match.
 */
#include "crypto/internal/openssl_ed25519.h"

#include <openssl/evp.h>

#include <memory>

#include "crypto/internal/openssl.h"

namespace rudivir::crypto::internal {

bool openssl_ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The order matters: key and ctx are tested before use. No digest is named, since Ed25519 does
  // its own hashing.
  const bool ok = key && ctx &&
                  EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                          nullptr) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  if (!ok) openssl_error_text();  // leave no error queue behind
  return ok;
}

}  // namespace rudivir::crypto::internal

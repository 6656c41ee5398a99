#include "crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <memory>
#include <new>

#include "crypto/internal/openssl.h"

namespace rudivir::crypto {

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(
      EVP_MAC_CTX_new(internal::hmac_mac()), &EVP_MAC_CTX_free);
  if (!ctx) throw std::bad_alloc();
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL refuses a null key pointer even for an empty key.
  static const unsigned char kEmpty[1] = {0};
  const unsigned char* key_data = key.empty() ? kEmpty : key.data();
  Sha256Digest out;
  size_t out_len = 0;
  if (EVP_MAC_init(ctx.get(), key_data, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &out_len, out.size()) != 1 || out_len != out.size()) {
    throw std::bad_alloc();
  }
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace rudivir::crypto

#include "crypto/siphash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <new>

#include "crypto/internal/openssl.h"

namespace rudivir::crypto {

std::uint64_t siphash(const SipHashKey& key, ByteView data, unsigned c_rounds,
                      unsigned d_rounds) {
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(
      EVP_MAC_CTX_new(internal::siphash_mac()), &EVP_MAC_CTX_free);
  if (!ctx) throw std::bad_alloc();
  size_t size = 8;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  unsigned char tag[8];
  size_t tag_len = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), tag, &tag_len, sizeof tag) != 1 || tag_len != sizeof tag) {
    throw std::bad_alloc();
  }
  std::uint64_t out = 0;
  for (int i = 7; i >= 0; --i) out = (out << 8) | tag[i];
  return out;
}

std::uint64_t siphash13(const SipHashKey& key, ByteView data) {
  return siphash(key, data, 1, 3);
}

}  // namespace rudivir::crypto

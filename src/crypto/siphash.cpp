#include "crypto/siphash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <new>
#include <utility>

#include "crypto/internal/openssl.h"

namespace rudivir::crypto {

namespace {

// One context per thread and round counts, re-keyed for each call: a hash table's keys
// are hashed on every lookup, and making and freeing a context each time costs more than
// the hash itself.
struct CachedContext {
  EVP_MAC_CTX* ctx = nullptr;
  unsigned c_rounds = 0;
  unsigned d_rounds = 0;
  size_t size = 0;
  ~CachedContext() { EVP_MAC_CTX_free(ctx); }
};

EVP_MAC_CTX* context_for(const SipHashKey& key, unsigned c_rounds, unsigned d_rounds, size_t size = 8) {
  // One context per tag size, so tables hashing with either never re-make it.
  thread_local CachedContext cached_by_size[2];
  CachedContext& cached = cached_by_size[size == 16 ? 1 : 0];
  if (cached.ctx != nullptr && cached.c_rounds == c_rounds && cached.d_rounds == d_rounds &&
      cached.size == size) {
    if (EVP_MAC_init(cached.ctx, key.data(), key.size(), nullptr) == 1) return cached.ctx;
  }
  EVP_MAC_CTX_free(cached.ctx);
  cached.ctx = EVP_MAC_CTX_new(internal::siphash_mac());
  if (cached.ctx == nullptr) throw std::bad_alloc();
  cached.c_rounds = c_rounds;
  cached.d_rounds = d_rounds;
  cached.size = size;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(cached.ctx, key.data(), key.size(), params) != 1) {
    EVP_MAC_CTX_free(std::exchange(cached.ctx, nullptr));
    throw std::bad_alloc();
  }
  return cached.ctx;
}

}  // namespace

std::uint64_t siphash(const SipHashKey& key, ByteView data, unsigned c_rounds,
                      unsigned d_rounds) {
  EVP_MAC_CTX* ctx = context_for(key, c_rounds, d_rounds);
  unsigned char tag[8];
  size_t tag_len = 0;
  if (EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx, tag, &tag_len, sizeof tag) != 1 || tag_len != sizeof tag) {
    throw std::bad_alloc();
  }
  std::uint64_t out = 0;
  for (int i = 7; i >= 0; --i) out = (out << 8) | tag[i];
  return out;
}

std::uint64_t siphash13(const SipHashKey& key, ByteView data) {
  return siphash(key, data, 1, 3);
}

std::array<std::uint8_t, 16> siphash13_128(const SipHashKey& key, ByteView data) {
  EVP_MAC_CTX* ctx = context_for(key, 1, 3, 16);
  std::array<std::uint8_t, 16> tag{};
  size_t tag_len = 0;
  if (EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx, tag.data(), &tag_len, tag.size()) != 1 || tag_len != tag.size()) {
    throw std::bad_alloc();
  }
  return tag;
}

}  // namespace rudivir::crypto

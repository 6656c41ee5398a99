// SHA256_Init and its siblings are deprecated in OpenSSL 3 in favour of EVP contexts, which
// cannot be copied without an allocation; the keyed HMAC below copies states per MAC.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "crypto/internal/openssl.h"

namespace rudivir::crypto {

namespace {

using MacCtx = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

MacCtx keyed_context(ByteView key) {
  MacCtx ctx(EVP_MAC_CTX_new(internal::hmac_mac()), &EVP_MAC_CTX_free);
  if (!ctx) throw std::bad_alloc();
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL refuses a null key pointer even for an empty key.
  static const unsigned char kEmpty[1] = {0};
  const unsigned char* key_data = key.empty() ? kEmpty : key.data();
  if (EVP_MAC_init(ctx.get(), key_data, key.size(), params) != 1) throw std::bad_alloc();
  return ctx;
}

Sha256Digest finish(EVP_MAC_CTX* ctx, ByteView data) {
  Sha256Digest out;
  size_t out_len = 0;
  if (EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &out_len, out.size()) != 1 || out_len != out.size()) {
    throw std::bad_alloc();
  }
  return out;
}

}  // namespace

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  MacCtx ctx = keyed_context(key);
  return finish(ctx.get(), data);
}

// The key is folded, once, into the SHA-256 states after its inner and outer pads (RFC 2104);
// each MAC starts from copies of them. OpenSSL's SHA256_CTX is a plain structure, so a copy is
// a memcpy: its provider contexts would cost an allocation and a free per copy, twice per MAC.
// Both states are only read, so concurrent MACs share them without a lock.
struct HmacSha256Key::State {
  SHA256_CTX inner;
  SHA256_CTX outer;

  ~State() {
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
  }
};

namespace {

constexpr std::size_t kShaBlock = 64;

// The state after hashing the key, padded to the block, with every byte xor-ed with `pad`.
void start_padded(SHA256_CTX& ctx, const unsigned char (&block)[kShaBlock], unsigned char pad) {
  unsigned char padded[kShaBlock];
  for (std::size_t i = 0; i < kShaBlock; ++i) padded[i] = static_cast<unsigned char>(block[i] ^ pad);
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, padded, sizeof padded) != 1) throw std::bad_alloc();
  OPENSSL_cleanse(padded, sizeof padded);
}

}  // namespace

HmacSha256Key::HmacSha256Key(ByteView key) : state_(std::make_unique<State>()) {
  unsigned char block[kShaBlock] = {};
  if (key.size() > kShaBlock) {
    // Longer keys are hashed first, as HMAC defines.
    const Sha256Digest folded = sha256(key);
    std::memcpy(block, folded.data(), folded.size());
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  start_padded(state_->inner, block, 0x36);
  start_padded(state_->outer, block, 0x5c);
  OPENSSL_cleanse(block, sizeof block);
}

HmacSha256Key::~HmacSha256Key() = default;

Sha256Digest HmacSha256Key::mac(ByteView data) const {
  Sha256Digest inner_digest;
  Sha256Digest out;
  SHA256_CTX ctx = state_->inner;
  const bool ok = SHA256_Update(&ctx, data.data(), data.size()) == 1 &&
                  SHA256_Final(inner_digest.data(), &ctx) == 1;
  ctx = state_->outer;
  const bool done = ok && SHA256_Update(&ctx, inner_digest.data(), inner_digest.size()) == 1 &&
                    SHA256_Final(out.data(), &ctx) == 1;
  OPENSSL_cleanse(&ctx, sizeof ctx);
  if (!done) throw std::bad_alloc();
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace rudivir::crypto

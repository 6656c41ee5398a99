#include "crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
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

struct HmacSha256Key::State {
  MacCtx keyed;
  std::uint64_t id;  // never reused, unlike the key's address
};

namespace {

std::atomic<std::uint64_t> next_key_id{1};

// Each thread keeps a copy of the last key it used; restarting a keyed context costs a
// state copy, while copying the context costs several allocations.
struct ThreadCopy {
  std::uint64_t id = 0;
  MacCtx ctx{nullptr, &EVP_MAC_CTX_free};
};
thread_local ThreadCopy thread_copy;

}  // namespace

HmacSha256Key::HmacSha256Key(ByteView key) : state_(new State{keyed_context(key), next_key_id.fetch_add(1)}) {}
HmacSha256Key::~HmacSha256Key() = default;

Sha256Digest HmacSha256Key::mac(ByteView data) const {
  // The keyed context is only read (copied), so concurrent MACs share it.
  ThreadCopy& copy = thread_copy;
  if (copy.id == state_->id && copy.ctx) {
    // A null key restarts from the keyed state.
    if (EVP_MAC_init(copy.ctx.get(), nullptr, 0, nullptr) != 1) throw std::bad_alloc();
  } else {
    copy.id = 0;
    copy.ctx.reset(EVP_MAC_CTX_dup(state_->keyed.get()));
    if (!copy.ctx) throw std::bad_alloc();
    copy.id = state_->id;
  }
  return finish(copy.ctx.get(), data);
}

bool constant_time_equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace rudivir::crypto

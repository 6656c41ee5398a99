#include "crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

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

// The keyed context, and restarted copies of it left by earlier MACs: restarting a keyed copy
// costs a state copy, while copying the keyed context costs several allocations. The copies
// belong to the key, so many keys used in turn on one thread (one per node of a workflow) each
// keep their own instead of evicting one another.
struct HmacSha256Key::State {
  static constexpr std::size_t kMaxSpare = 32;  // about the threads that may MAC at once

  MacCtx keyed;
  std::mutex mu;
  std::vector<MacCtx> spare;

  MacCtx take() {
    {
      std::lock_guard lock(mu);
      if (!spare.empty()) {
        MacCtx ctx = std::move(spare.back());
        spare.pop_back();
        return ctx;
      }
    }
    MacCtx ctx(EVP_MAC_CTX_dup(keyed.get()), &EVP_MAC_CTX_free);
    if (!ctx) throw std::bad_alloc();
    return ctx;
  }

  void give_back(MacCtx ctx) noexcept {
    std::lock_guard lock(mu);
    if (spare.size() < kMaxSpare) spare.push_back(std::move(ctx));
  }
};

HmacSha256Key::HmacSha256Key(ByteView key) : state_(new State{keyed_context(key), {}, {}}) {}
HmacSha256Key::~HmacSha256Key() = default;

Sha256Digest HmacSha256Key::mac(ByteView data) const {
  // The keyed context is only read (copied), so concurrent MACs share it.
  MacCtx ctx = state_->take();
  // A null key restarts from the keyed state (a fresh copy holds it already).
  if (EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) != 1) throw std::bad_alloc();
  Sha256Digest out = finish(ctx.get(), data);
  state_->give_back(std::move(ctx));
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace rudivir::crypto

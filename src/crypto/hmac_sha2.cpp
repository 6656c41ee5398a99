#include "crypto/hmac_sha2.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <new>

namespace rudivir::crypto {
namespace {

using MacCtx = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// One keyless context per hash, set up once and only read afterwards: each call works on
// a copy of it. OpenSSL's one-shot HMAC fetches the algorithm and builds a context on every
// call, which costs three times the MAC of a short message.
MacCtx make_template(const char* digest) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  MacCtx ctx(mac ? EVP_MAC_CTX_new(mac) : nullptr, &EVP_MAC_CTX_free);
  EVP_MAC_free(mac);  // the context keeps its own reference
  if (!ctx) return ctx;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) ctx.reset();
  return ctx;
}

const EVP_MAC_CTX& template_of(Sha2 hash) {
  static const MacCtx sha256 = make_template("SHA256");
  static const MacCtx sha384 = make_template("SHA384");
  static const MacCtx sha512 = make_template("SHA512");
  const MacCtx& ctx = hash == Sha2::Sha256 ? sha256 : hash == Sha2::Sha384 ? sha384 : sha512;
  if (!ctx) throw std::bad_alloc();
  return *ctx;
}

}  // namespace

Sha2Mac hmac_sha2(Sha2 hash, ByteView key, ByteView data) {
  // OpenSSL refuses a null key pointer even for an empty key.
  static const unsigned char kEmpty[1] = {0};
  MacCtx ctx(EVP_MAC_CTX_dup(&template_of(hash)), &EVP_MAC_CTX_free);
  Sha2Mac out;
  // The copy holds the key; freeing it cleanses it.
  if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? kEmpty : key.data(), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), data.empty() ? kEmpty : data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.bytes.data(), &out.size, out.bytes.size()) != 1) {
    throw std::bad_alloc();
  }
  return out;
}

}  // namespace rudivir::crypto

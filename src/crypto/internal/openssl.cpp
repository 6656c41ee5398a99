/*
 * Hands out OpenSSL algorithm objects, each fetched on the first call of its function and kept for
 * the life of the process, and turns queued errors into text. A failed fetch throws before the
 * static is set, so the next call tries again.
 */
#include "crypto/internal/openssl.h"

#include <openssl/err.h>

#include <new>

namespace rudivir::crypto::internal {
namespace {

template <typename Fetched>
Fetched* require(Fetched* fetched) {
  // The default provider always has these algorithms; missing means OpenSSL is unusable.
  if (fetched == nullptr) throw std::bad_alloc();
  return fetched;
}

}  // namespace

const EVP_MD* sha256_md() {
  static EVP_MD* md = require(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return md;
}

const EVP_MD* sha512_md() {
  static EVP_MD* md = require(EVP_MD_fetch(nullptr, "SHA512", nullptr));
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = require(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return mac;
}

EVP_MAC* siphash_mac() {
  static EVP_MAC* mac = require(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  return mac;
}

std::string openssl_error_text() {
  // This takes the oldest queued entry; the rest are dropped so that later calls don't pick them
  // up.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace rudivir::crypto::internal

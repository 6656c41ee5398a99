/*
 * Computes SHA-2 digests through OpenSSL, either in one call or through a context that takes input
 * piece by piece. The one-shot functions share a helper that writes straight into a fixed-size
 * array. DigestState owns its context, and both construction and finish end in reset, so update
 * can follow either. OpenSSL failures become std::bad_alloc.
 */
#include "crypto/sha.h"

#include <new>
#include <utility>

#include "crypto/hex.h"
#include "crypto/internal/openssl.h"

namespace rudivir::crypto {
namespace {

void digest(const EVP_MD* md, ByteView data, unsigned char* out) {
  // No output length is passed or checked, so out must have room for md's whole digest.
  if (EVP_Digest(data.data(), data.size(), out, nullptr, md, nullptr) != 1) {
    throw std::bad_alloc();
  }
}

}  // namespace

Sha256Digest sha256(ByteView data) {
  Sha256Digest out;
  digest(internal::sha256_md(), data, out.data());
  return out;
}

Sha384Digest sha384(ByteView data) {
  Sha384Digest out;
  digest(EVP_sha384(), data, out.data());
  return out;
}

Sha512Digest sha512(ByteView data) {
  Sha512Digest out;
  digest(internal::sha512_md(), data, out.data());
  return out;
}

std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }

namespace internal {

DigestState::DigestState(Algorithm algorithm) : algorithm_(algorithm), ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  reset();
}

DigestState::~DigestState() { EVP_MD_CTX_free(ctx_); }

// Leaves other with a null context, so the two destructors do not free the same one.
DigestState::DigestState(DigestState&& other) noexcept
    : algorithm_(other.algorithm_), ctx_(std::exchange(other.ctx_, nullptr)) {}

DigestState& DigestState::operator=(DigestState&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    algorithm_ = other.algorithm_;
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void DigestState::reset() {
  const EVP_MD* md = algorithm_ == Algorithm::Sha256 ? sha256_md() : sha512_md();
  if (EVP_DigestInit_ex2(ctx_, md, nullptr) != 1) throw std::bad_alloc();
}

void DigestState::update(ByteView data) {
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) throw std::bad_alloc();
}

void DigestState::finish(std::uint8_t* out) {
  if (EVP_DigestFinal_ex(ctx_, out, nullptr) != 1) throw std::bad_alloc();
  reset();
}

void DigestState::copy_from(const DigestState& other) {
  // Copying first means a failed copy throws with algorithm_ unchanged; after success the next
  // reset picks the matching algorithm.
  if (EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) throw std::bad_alloc();
  algorithm_ = other.algorithm_;
}

}  // namespace internal
}  // namespace rudivir::crypto

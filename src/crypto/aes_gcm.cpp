/*
 * Seals and opens byte strings with AES-256 in GCM mode through OpenSSL's EVP interface. Both
 * public functions check the key and nonce sizes, let start() build a context that has already
 * absorbed the additional data, push the text through feed() and finish with the tag. Encryption
 * reads the tag out after the final call, while decryption must hand the expected tag in before
 * it, because that call does the comparison. Failures come back as CryptoError values, except
 * failed allocations, which throw.
 */
#include "crypto/aes_gcm.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

#include "crypto/internal/openssl.h"
#include "crypto/wipe.h"

namespace rudivir::crypto {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CryptoError backend(const char* what) {
  return CryptoError{CryptoError::Kind::Backend,
                     std::string(what) + ": " + internal::openssl_error_text()};
}

// start() passes the key and nonce to OpenSSL as bare pointers, so this check must come first to
// keep OpenSSL from reading past a short buffer.
std::expected<void, CryptoError> check_sizes(ByteView key, ByteView nonce) {
  if (key.size() != kAes256KeySize) {
    return std::unexpected(
        CryptoError{CryptoError::Kind::InvalidLength, "AES-256 key must be 32 bytes"});
  }
  if (nonce.size() != kGcmNonceSize) {
    return std::unexpected(
        CryptoError{CryptoError::Kind::InvalidLength, "GCM nonce must be 12 bytes"});
  }
  return {};
}

// OpenSSL takes int lengths; larger inputs are fed in pieces.
bool feed(EVP_CIPHER_CTX* ctx, std::uint8_t* out, ByteView in, bool aad_only) {
  std::size_t done = 0;
  while (done < in.size()) {
    const int piece = static_cast<int>(std::min<std::size_t>(in.size() - done, INT_MAX / 2));
    int written = 0;
    // A null output pointer marks the bytes as additional data, authenticated but not encrypted.
    // For text, GCM yields one output byte per input byte, so the same offset serves both buffers.
    const int ok = aad_only ? EVP_CipherUpdate(ctx, nullptr, &written, in.data() + done, piece)
                            : EVP_CipherUpdate(ctx, out + done, &written, in.data() + done, piece);
    if (ok != 1) return false;
    done += static_cast<std::size_t>(piece);
  }
  return true;
}

std::expected<CipherCtx, CryptoError> start(ByteView key, ByteView nonce, ByteView aad,
                                            int encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::bad_alloc();
  // The cipher must be chosen before the nonce length can be set, and that length must be in place
  // before the nonce is loaded, hence two init calls around the ctrl.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1) {
    return std::unexpected(backend("AES-256-GCM setup failed"));
  }
  // GCM takes all additional data before any text.
  if (!feed(ctx.get(), nullptr, aad, true)) {
    return std::unexpected(backend("AES-256-GCM additional data failed"));
  }
  return ctx;
}

}  // namespace

// The nonce must not repeat under the same key, or GCM loses both secrecy and authentication;
// nothing here can detect a repeat.
std::expected<std::vector<std::uint8_t>, CryptoError> aes256_gcm_encrypt(ByteView key,
                                                                        ByteView nonce,
                                                                        ByteView aad,
                                                                        ByteView plaintext) {
  if (auto sizes = check_sizes(key, nonce); !sizes) return std::unexpected(sizes.error());
  auto ctx = start(key, nonce, aad, 1);
  if (!ctx) return std::unexpected(ctx.error());
  std::vector<std::uint8_t> out(plaintext.size() + kGcmTagSize);
  int tail = 0;
  // The tag exists only after the final call, which adds no bytes in GCM. 100 bytes of plaintext
  // fill offsets 0 to 99 and the tag takes 100 to 115.
  if (!feed(ctx->get(), out.data(), plaintext, false) ||
      EVP_CipherFinal_ex(ctx->get(), out.data() + plaintext.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          out.data() + plaintext.size()) != 1) {
    return std::unexpected(backend("AES-256-GCM encryption failed"));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> aes256_gcm_decrypt(ByteView key,
                                                                        ByteView nonce,
                                                                        ByteView aad,
                                                                        ByteView sealed) {
  if (auto sizes = check_sizes(key, nonce); !sizes) return std::unexpected(sizes.error());
  // Keeps the subtraction below from wrapping. Exactly 16 bytes is valid input: a tag over an
  // empty plaintext.
  if (sealed.size() < kGcmTagSize) {
    return std::unexpected(CryptoError{CryptoError::Kind::AuthenticationFailed,
                                       "ciphertext is shorter than the authentication tag"});
  }
  const std::size_t body = sealed.size() - kGcmTagSize;
  auto ctx = start(key, nonce, aad, 0);
  if (!ctx) return std::unexpected(ctx.error());
  std::vector<std::uint8_t> out(body);
  // OpenSSL takes the expected tag through a non-const pointer but does not write it.
  std::uint8_t tag[kGcmTagSize];
  std::copy_n(sealed.data() + body, kGcmTagSize, tag);
  if (!feed(ctx->get(), out.data(), sealed.first(body), false) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) !=
          1) {
    return std::unexpected(backend("AES-256-GCM decryption failed"));
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx->get(), out.data() + body, &tail) != 1) {
    // feed() has already written plaintext that the tag did not confirm, so it is erased before
    // the buffer is freed.
    secure_wipe(out.data(), out.size());
    return std::unexpected(
        CryptoError{CryptoError::Kind::AuthenticationFailed, "authentication tag mismatch"});
  }
  return out;
}

}  // namespace rudivir::crypto

/*
 * Encrypts and decrypts whole buffers with ChaCha20-Poly1305 through OpenSSL's EVP interface. Both
 * directions get their context from start, and what seal returns is the layout open expects:
 * ciphertext, then tag. The nonce is not part of that output, so the caller must keep it for
 * opening and must not use it twice under one key.
 */
#include "crypto/aead.h"

#include <openssl/evp.h>

#include <memory>

namespace rudivir::crypto {

namespace {

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::expected<Ctx, CryptoError> start(ByteView key, ByteView nonce, bool encrypt) {
  // OpenSSL gets bare pointers below and reads fixed lengths from them, so the sizes must be
  // checked first.
  if (key.size() != 32 || nonce.size() != 12) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidLength, "ChaCha20-Poly1305 needs a 32-byte key and a 12-byte nonce"});
  }
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1) {
    return std::unexpected(CryptoError{CryptoError::Kind::Backend, "ChaCha20-Poly1305 unavailable"});
  }
  return ctx;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CryptoError> chacha20poly1305_seal(ByteView key, ByteView nonce,
                                                                            ByteView plaintext) {
  auto ctx = start(key, nonce, true);
  if (!ctx) return std::unexpected(ctx.error());
  // The cipher adds no padding: 100 bytes of plaintext give 116 bytes of output.
  std::vector<std::uint8_t> out(plaintext.size() + kChaChaPolyTagSize);
  int len = 0;
  int tail = 0;
  // Empty plaintext skips the update and leaves len at 0, but the final call must still run,
  // because the tag can be fetched only after it.
  if ((!plaintext.empty() &&
       EVP_EncryptUpdate(ctx->get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx->get(), out.data() + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_GET_TAG, kChaChaPolyTagSize, out.data() + plaintext.size()) != 1) {
    return std::unexpected(CryptoError{CryptoError::Kind::Backend, "ChaCha20-Poly1305 encryption failed"});
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> chacha20poly1305_open(ByteView key, ByteView nonce,
                                                                            ByteView sealed) {
  // Without this check the unsigned subtraction below would wrap. Exactly 16 bytes is valid and
  // means an empty message.
  if (sealed.size() < kChaChaPolyTagSize) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidLength, "ciphertext shorter than its tag"});
  }
  auto ctx = start(key, nonce, false);
  if (!ctx) return std::unexpected(ctx.error());
  const std::size_t body = sealed.size() - kChaChaPolyTagSize;
  std::vector<std::uint8_t> out(body);
  int len = 0;
  int tail = 0;
  // This fills out with plaintext that is not yet authenticated, so out must not be returned
  // before the final call succeeds.
  if (body > 0 && EVP_DecryptUpdate(ctx->get(), out.data(), &len, sealed.data(), static_cast<int>(body)) != 1) {
    return std::unexpected(CryptoError{CryptoError::Kind::Backend, "ChaCha20-Poly1305 decryption failed"});
  }
  // The expected tag must be set before the final call, which compares it. The const_cast is there
  // because the control call takes a non-const pointer.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_SET_TAG, kChaChaPolyTagSize,
                          const_cast<std::uint8_t*>(sealed.data() + body)) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), out.data() + len, &tail) != 1) {
    return std::unexpected(CryptoError{CryptoError::Kind::BadSignature, "authentication tag mismatch"});
  }
  return out;
}

}  // namespace rudivir::crypto

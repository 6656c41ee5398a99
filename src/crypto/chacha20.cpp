/*
 * Produces raw ChaCha20 key stream by encrypting zero bytes with OpenSSL, since XOR with zero
 * leaves the key stream itself. The sizes are checked first, as OpenSSL receives the key and IV
 * without lengths.
 */
#include "crypto/chacha20.h"

#include <openssl/evp.h>

#include <array>
#include <limits>
#include <memory>

namespace rudivir::crypto {

std::expected<std::vector<std::uint8_t>, CryptoError> chacha20_keystream(ByteView key, ByteView nonce,
                                                                         std::uint32_t counter, std::size_t length) {
  if (key.size() != 32 || nonce.size() != 12)
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidLength, "ChaCha20 needs a 32-byte key and a 12-byte nonce"});
  // The update call below takes its length as an int.
  if (length > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidLength, "ChaCha20 key stream too long"});
  // OpenSSL's IV is the little-endian counter followed by the nonce.
  std::array<std::uint8_t, 16> iv{};
  // Counter 1 gives 01 00 00 00, then the nonce fills bytes 4 to 15.
  for (std::size_t b = 0; b < 4; ++b) iv[b] = static_cast<std::uint8_t>(counter >> (8 * b));
  for (std::size_t b = 0; b < 12; ++b) iv[4 + b] = nonce[b];
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::vector<std::uint8_t> out(length, 0);
  int written = 0;
  // Encrypts the zeroed buffer in place; a zero length skips the update and returns an empty
  // vector.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv.data()) != 1 ||
      (length > 0 && EVP_EncryptUpdate(ctx.get(), out.data(), &written, out.data(), static_cast<int>(length)) != 1)) {
    return std::unexpected(CryptoError{CryptoError::Kind::Backend, "ChaCha20 unavailable"});
  }
  return out;
}

}  // namespace rudivir::crypto

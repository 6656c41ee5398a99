#include "crypto/random.h"

#include <openssl/rand.h>

#include <climits>

#include "crypto/internal/openssl.h"

namespace rudivir::crypto {

std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out) {
  std::uint8_t* data = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    int chunk = left > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    if (RAND_bytes(data, chunk) != 1) {
      return std::unexpected(CryptoError{CryptoError::Kind::Backend,
                                         "random generator failed: " +
                                             internal::openssl_error_text()});
    }
    data += chunk;
    left -= static_cast<std::size_t>(chunk);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, CryptoError> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  if (auto ok = random_bytes(std::span<std::uint8_t>(out)); !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

}  // namespace rudivir::crypto

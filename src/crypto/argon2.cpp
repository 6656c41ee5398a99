/*
 * Computes a raw Argon2 hash by translating the parameters into one libargon2 call. The variant
 * and version are settled first, the output buffer is sized from the parameters, and libargon2
 * itself judges the remaining settings.
 */
#include "crypto/argon2.h"

#include <argon2.h>

#include <string>

namespace rudivir::crypto {

std::expected<std::vector<std::uint8_t>, CryptoError> argon2_hash(const Argon2Params& params,
                                                                 ByteView password,
                                                                 ByteView salt) {
  argon2_type type = Argon2_id;
  switch (params.variant) {
    case Argon2Variant::Argon2d:
      type = Argon2_d;
      break;
    case Argon2Variant::Argon2i:
      type = Argon2_i;
      break;
    case Argon2Variant::Argon2id:
      type = Argon2_id;
      break;
  }
  if (params.version != ARGON2_VERSION_10 && params.version != ARGON2_VERSION_13) {
    return std::unexpected(
        CryptoError{CryptoError::Kind::InvalidEncoding,
                    "unsupported Argon2 version " + std::to_string(params.version)});
  }
  std::vector<std::uint8_t> out(params.output_len);
  // libargon2 refuses null pointers even for empty inputs.
  static const std::uint8_t kEmpty[1] = {0};
  // This reaches libargon2's function, not a recursion: `type` has a global enum type, so
  // argument-dependent lookup also finds the global argon2_hash, and only that one takes 13
  // arguments. Passes go before memory, and the null, 0 pair asks for no encoded string.
  const int rc = argon2_hash(params.passes, params.memory_kib, params.parallelism,
                             password.empty() ? kEmpty : password.data(), password.size(),
                             salt.empty() ? kEmpty : salt.data(), salt.size(),
                             out.empty() ? nullptr : out.data(), out.size(), nullptr, 0, type,
                             params.version);
  if (rc != ARGON2_OK) {
    // Running out of memory says nothing about the caller's settings, so it alone maps to Backend.
    const auto kind = rc == ARGON2_MEMORY_ALLOCATION_ERROR ? CryptoError::Kind::Backend
                                                            : CryptoError::Kind::InvalidLength;
    return std::unexpected(CryptoError{kind, argon2_error_message(rc)});
  }
  return out;
}

}  // namespace rudivir::crypto

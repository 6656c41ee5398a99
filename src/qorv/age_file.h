// The age v1 file format with one passphrase (scrypt) recipient: encrypting bytes to a
// passphrase and decrypting them back. Damaged, truncated or wrongly keyed files fail.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"

namespace rudivir::qorv {

inline constexpr unsigned kAgeScryptLogN = 18;
// Files asking for more work than this are refused rather than ground through.
inline constexpr unsigned kAgeMaxScryptLogN = 22;

struct AgeError {
  enum class Stage : std::uint8_t {
    Encrypt,  // building the file
    Header,   // the header cannot be parsed
    Decrypt,  // wrong passphrase, no passphrase stanza, or a header that fails its MAC
    Read,     // damaged or truncated payload
  };
  Stage stage;
  std::string message;
};

std::expected<std::vector<std::uint8_t>, AgeError> age_encrypt(crypto::ByteView plaintext, std::string_view passphrase,
                                                               unsigned log_n = kAgeScryptLogN);
// A file whose scrypt work factor passes `max_log_n` fails ("scrypt work factor is too
// large") before any work is done.
std::expected<std::vector<std::uint8_t>, AgeError> age_decrypt(crypto::ByteView file, std::string_view passphrase,
                                                               unsigned max_log_n = kAgeMaxScryptLogN);

}  // namespace rudivir::qorv

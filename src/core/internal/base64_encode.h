// The base64 encoding loop and decoding table, shared by standard base64 and base64url.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace rudivir::core::internal {

// Appends `in` encoded with the 64-character `alphabet`; `pad` fills the last group with "=".
void append_base64_alphabet(std::string& out, std::span<const std::uint8_t> in, const char* alphabet, bool pad);

// Character -> 6-bit value for the alphabet, -1 outside it.
constexpr std::array<std::int8_t, 256> base64_decode_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

}  // namespace rudivir::core::internal

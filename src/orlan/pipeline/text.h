// Small text checks the pipeline's layers share.
#pragma once

#include <string>
#include <string_view>

namespace rudivir::orlan::pipeline {

// Tab and visible ASCII only: the header values the layers accept as they are.
inline bool plain_ascii(std::string_view v) noexcept {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// One percent-decoding pass ("%" and two hexadecimal digits become that byte); the input
// itself when the result is not UTF-8.
std::string percent_decode_once(std::string_view path);

// A character below U+0020, in U+007F..U+009F, U+2028 or U+2029; ill-formed bytes are none.
bool has_control_character(std::string_view text) noexcept;

}  // namespace rudivir::orlan::pipeline

// Hexadecimal text of bytes: lowercase on output; input must be an even number of
// hexadecimal digits (either case) and nothing else.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/error.h"

namespace rudivir::crypto {

std::string hex_encode(ByteView bytes);
inline std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

std::expected<std::vector<std::uint8_t>, CryptoError> hex_decode(std::string_view text);

// Decodes into `out`, which must be exactly half as long as the text.
std::expected<void, CryptoError> hex_decode_into(std::string_view text,
                                                 std::span<std::uint8_t> out);

}  // namespace rudivir::crypto

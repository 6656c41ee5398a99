// Safe handling of credentials that arrive inside URLs: a check that refuses a
// credential holding a NUL byte (literal or "%00"), which code stopping at the
// first NUL would silently cut short, and a form decoder for one URL component
// that refuses a decoded NUL or invalid UTF-8. Neither logs nor puts the text
// it refuses into its error.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace rudivir::core {

// Carries no data: callers word their own message or treat the component as absent.
enum class CredentialDecodeError {
  InvalidUtf8,  // the decoded bytes are not valid UTF-8
  NulByte,      // the decoded bytes contain a zero byte
};

// True when the raw (undecoded) text holds a zero byte or the three characters "%00".
bool contains_nul_or_encoded_nul(std::string_view raw) noexcept;

// Form-decodes one raw URL component: "+" is a space, "%XX" (either case) its byte, and
// a "%" not followed by two hexadecimal digits stays literal.
std::expected<std::string, CredentialDecodeError> decode_url_component(std::string_view raw);

}  // namespace rudivir::core

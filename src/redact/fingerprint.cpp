#include "redact/fingerprint.h"

#include <blake2.h>

#include <array>
#include <cstdint>

#include "crypto/hex.h"
#include "utf8/utf8.h"

namespace rudivir::redact {
namespace {

constexpr std::size_t kDigestBytes = 4;

// Code points never shown in a log line: they break lines, or reorder the text
// a reader sees.
bool is_hidden_code_point(std::uint32_t cp) noexcept {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::string short_log_fingerprint(std::string_view bytes) {
  if (bytes.empty()) return "00000000";
  std::array<std::uint8_t, kDigestBytes> digest{};
  // Keyless BLAKE2b with a 4-byte digest length parameter (not a truncation).
  blake2b(digest.data(), bytes.data(), nullptr, digest.size(), bytes.size(), 0);
  return crypto::hex_encode(crypto::ByteView(digest.data(), digest.size()));
}

bool shown_unchanged_in_log(std::string_view value) noexcept {
  if (value.size() > kMaxShownValueBytes) return false;
  for (std::size_t i = 0; i < value.size();) {
    char32_t cp;
    const std::size_t n = utf8::decode(value, i, cp);
    // Bytes that are not UTF-8 would reach the log raw; never show them.
    if (n == 0 || is_hidden_code_point(cp)) return false;
    i += n;
  }
  return true;
}

void fingerprint_for_log(std::string_view value, std::string& sink) {
  if (shown_unchanged_in_log(value)) {
    sink.append(value);
    return;
  }
  sink.append("<unsafe:len=");
  sink.append(std::to_string(value.size()));
  sink.append("+fp=");
  sink.append(short_log_fingerprint(value));
  sink.push_back('>');
}

std::string fingerprint_for_log(std::string_view value) {
  std::string out;
  fingerprint_for_log(value, out);
  return out;
}

}  // namespace rudivir::redact

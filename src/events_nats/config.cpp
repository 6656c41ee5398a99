#include "events_nats/config.h"

#include <fmt/format.h>

#include "core/credential_decode.h"
#include "url/url.h"

namespace rudivir::events_nats {

namespace {

using events::EventBusError;

// Length of the Unicode White_Space character encoded at the start of `s`, or 0.
std::size_t white_space_prefix(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;  // NEL, NO-BREAK SPACE
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 &&
        (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {  // U+2000-200A, 2028, 2029, 202F
      return b2 >= 0x80 ? 3 : 0;
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the White_Space character that ends `s`, or 0.
std::size_t white_space_suffix(std::string_view s) noexcept {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    // A tail that starts inside a multi-byte sequence is not a character of its own.
    if (len > 1 && (static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) continue;
    if (white_space_prefix(tail) == len) return len;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view s) noexcept {
  for (std::size_t n; (n = white_space_prefix(s)) != 0;) s.remove_prefix(n);
  for (std::size_t n; (n = white_space_suffix(s)) != 0;) s.remove_suffix(n);
  return s;
}

// The parsed URL keeps no difference between "user:@host" and "user@host"; the raw
// authority does, and an empty password still counts as one.
bool raw_userinfo_has_password(std::string_view segment) noexcept {
  const std::size_t scheme_end = segment.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view rest = segment.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#\\"));
  const std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return false;
  return rest.substr(0, at).find(':') != std::string_view::npos;
}

EventBusError unavailable(std::string message) {
  return EventBusError::backend_unavailable(std::move(message));
}

}  // namespace

std::expected<ParsedNatsUrl, EventBusError> parse_nats_url(std::string_view text,
                                                           bool require_tls) {
  if (text.empty()) return std::unexpected(unavailable("NATS connection string is empty"));
  ParsedNatsUrl parsed;
  parsed.require_tls = require_tls;
  std::size_t index = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view segment = trim_white_space(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                           : comma - start));
    auto url = url::parse(segment);
    if (!url) {
      return std::unexpected(unavailable(fmt::format(
          "NATS connection string segment {} is not a valid URL: {}", index, url.error().name())));
    }
    if (!url->host || url->host->kind == url::HostKind::Empty) {
      return std::unexpected(unavailable(fmt::format(
          "NATS connection string segment {} has scheme {} but no host", index, url->scheme)));
    }
    const std::string& scheme = url->scheme;
    if (scheme != "nats" && scheme != "tls" && scheme != "ws" && scheme != "wss") {
      return std::unexpected(unavailable(
          fmt::format("NATS connection string segment {} has unsupported scheme {}; expected "
                      "one of: nats, tls, ws, wss",
                      index, scheme)));
    }
    if (scheme == "tls" || scheme == "wss") parsed.require_tls = true;
    if (index == 0) {
      if (!url->username.empty()) parsed.user = url->username;
      if (!url->password.empty() || raw_userinfo_has_password(segment)) {
        if (core::contains_nul_or_encoded_nul(url->password)) {
          return std::unexpected(
              unavailable("NATS password contains a NUL byte (literal or %00) after "
                          "percent-decoding; rejected to prevent credential truncation"));
        }
        parsed.password = url->password;
      }
    }
    parsed.servers.push_back(
        fmt::format("{}:{}", url->host->serialize(), url->port.value_or(kDefaultNatsPort)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
    ++index;
  }
  return parsed;
}

}  // namespace rudivir::events_nats

/*
 * Turns a connection string into a server list, credentials and a TLS flag. One loop walks the
 * comma-separated segments, and each must pass URL, host and scheme checks before its server is
 * added; the first failure discards everything gathered so far. Credentials come from the first
 * segment alone, while TLS demanded by one segment applies to the whole result.
 */
#include "events_nats/config.h"

#include <fmt/format.h>

#include "core/credential_decode.h"
#include "url/url.h"
#include "utf8/utf8.h"

namespace rudivir::events_nats {

namespace {

using events::EventBusError;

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
    const std::string_view segment = utf8::trim_white_space(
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
    // Only ever raises the flag: a nats segment does not undo the caller's true or an earlier tls.
    if (scheme == "tls" || scheme == "wss") parsed.require_tls = true;
    // Credentials in later segments are ignored without an error.
    if (index == 0) {
      if (!url->username.empty()) parsed.user = url->username;
      // "user:@host" sets an empty password, while "user@host" leaves it unset.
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

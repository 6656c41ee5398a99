/*
 * Checks configured addresses and origins by their text alone; no name is resolved and no socket
 * is opened. The bind address and origin checks both begin with the same tests for empty,
 * NUL-holding and overlong input, then split the text into parts and test these in a fixed order.
 * The first failed test supplies the message, so the order of the tests decides what the user
 * reads. Nothing is kept between calls.
 */
#include "orlan/address_checks.h"

#include <cstdint>

#include <fmt/format.h>

#include "core/debug_text.h"

namespace rudivir::orlan {
namespace {

constexpr std::size_t kMaxInput = 1024;
constexpr std::size_t kMaxHost = 253;

// Must run before the other tests, because callers go on to use front(), which needs a non-empty
// text. NUL is looked for before length, so a text with both faults is reported for the NUL.
// Exactly 1024 bytes pass.
std::expected<void, std::string> prologue(std::string_view field, std::string_view text) {
  if (text.empty()) return std::unexpected(fmt::format("{}: must not be empty", field));
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(fmt::format("{}: input contains NUL byte (rejected)", field));
  }
  if (text.size() > kMaxInput) {
    return std::unexpected(fmt::format("{}: input exceeds {}-char limit (len={})", field, kMaxInput, text.size()));
  }
  return {};
}

std::string scheme_refused(std::string_view scheme) {
  std::string out = "origin: scheme ";
  core::append_debug_str(out, scheme);
  out += " is not allowed (only http/https)";
  return out;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<void, std::string> check_bind_address(std::string_view addr) {
  if (auto p = prologue("bind address", addr); !p) return p;
  std::string_view host;
  std::string_view port;
  if (addr.front() == '[') {
    // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 bytes from index 1,
    // "::1", and the port starts at index 6. "[::1]" ends at the bracket and is refused for its
    // missing port.
    std::size_t close = addr.find(']', 1);
    if (close == std::string_view::npos) return std::unexpected("bind address: IPv6 literal missing closing ']'");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::unexpected("bind address: IPv6 literal missing ':port' suffix");
    }
    host = addr.substr(1, close - 1);
    if (host.empty()) return std::unexpected("bind address: host portion is empty");
    port = addr.substr(close + 2);
  } else {
    // Splitting at the last colon turns "::1:8080" into host "::1" and port "8080". The colon left
    // in the host shows that an IPv6 address was written without brackets.
    std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("bind address: missing ':port' separator");
    host = addr.substr(0, colon);
    if (!host.empty() && host.find(':') != std::string_view::npos) {
      return std::unexpected("bind address: unbracketed IPv6 literals are ambiguous; use '[ipv6]:port' form");
    }
    if (host.empty()) return std::unexpected("bind address: host portion is empty");
    port = addr.substr(colon + 1);
  }
  if (host.size() > kMaxHost) {
    return std::unexpected(
        fmt::format("bind address: host exceeds DNS limit of {} chars (len={})", kMaxHost, host.size()));
  }
  if (host.find('%') != std::string_view::npos) {
    return std::unexpected("bind address: IPv6 zone-ids ('%scope') are not supported");
  }
  std::string_view digits = port;
  // One plus sign is dropped, so "+80" means 80. A lone "+" leaves no digits and "++80" leaves a
  // non-digit, and both are refused as invalid.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  bool valid = !digits.empty();
  for (char c : digits) {
    if (!is_ascii_digit(c)) {
      valid = false;
      break;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Stopping here keeps value from overflowing on a long run of digits. It also picks the
    // message: 70000 gets through the loop and is reported as above 65535, while 5000000000 is
    // reported as not a valid integer.
    if (value > UINT32_MAX) {
      valid = false;
      break;
    }
  }
  if (!valid) return std::unexpected("bind address: port is not a valid u16 integer");
  if (value == 0) return std::unexpected("bind address: port 0 is out of range (must be 1..=65535)");
  if (value > 65535) return std::unexpected(fmt::format("bind address: port {} exceeds u16 max of 65535", value));
  return {};
}

std::expected<void, std::string> check_origin(std::string_view origin) {
  if (auto p = prologue("origin", origin); !p) return p;
  if (origin == "*") return {};
  std::size_t sep = origin.find("://");
  if (sep != std::string_view::npos) {
    std::string_view scheme = origin.substr(0, sep);
    // The comparison is exact, so an upper-case "HTTP" is refused as well.
    if (scheme != "http" && scheme != "https") return std::unexpected(scheme_refused(scheme));
    std::string_view rest = origin.substr(sep + 3);
    // When no slash follows, find gives npos and substr takes the whole rest. From
    // "localhost:3000/app" the authority is "localhost:3000" and the host "localhost".
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.empty()) return std::unexpected("origin: host portion is empty");
    std::string_view host = authority.substr(0, authority.find(':'));
    if (host.size() > kMaxHost) return std::unexpected(fmt::format("origin: host exceeds DNS limit of {} chars", kMaxHost));
    return {};
  }
  std::size_t colon = origin.find(':');
  // Without "://" the origin is refused either way; this part only chooses the message.
  // "localhost:3000" looks like a scheme and is told that "localhost" is not allowed, while
  // "example.com", or a text starting with a digit, gets the general message.
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(origin.front())) {
    std::string_view scheme = origin.substr(0, colon);
    bool shaped = true;
    for (char c : scheme) {
      if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) shaped = false;
    }
    if (shaped) return std::unexpected(scheme_refused(scheme));
  }
  return std::unexpected("origin: must be 'http://...' or 'https://...' (or '*')");
}

std::expected<void, std::string> check_allowed_origins(std::span<const std::string> origins) {
  for (const std::string& origin : origins) {
    if (auto r = check_origin(origin); !r) return r;
  }
  return {};
}

}  // namespace rudivir::orlan

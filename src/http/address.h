// IP addresses as the HTTP client sees them, and the DNS hooks a caller can
// install: a resolver (name -> addresses) and a filter for literal addresses.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/error.h"

struct sockaddr;

namespace rudivir::http {

// An IPv4 (bytes 0..3) or IPv6 address, network byte order.
struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept;
  // Strict literal text: dotted-decimal IPv4 or IPv6 (brackets allowed, no zone).
  static std::optional<IpAddr> parse(std::string_view text);
  static std::optional<IpAddr> from_sockaddr(const ::sockaddr* address) noexcept;

  // Dotted decimal, or RFC 5952 IPv6 without brackets.
  std::string to_string() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// Resolves a host name (never an address literal) to the addresses the client
// may connect to, in preference order. An empty answer is treated as a failure.
using Resolver = std::function<std::expected<std::vector<IpAddr>, ResolveError>(std::string_view host)>;

// Judges an address literal written in a URL (after normalisation):
// nothing to admit it, or the reason for refusing it.
using AddressFilter = std::function<std::optional<std::string>(const IpAddr& address)>;

// The system resolver (getaddrinfo), both address families, duplicates removed.
std::expected<std::vector<IpAddr>, ResolveError> system_resolve(std::string_view host);

}  // namespace rudivir::http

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

enum class IpKind : std::uint8_t { V4, V6 };

// An IPv4 or IPv6 address: the one address type of the HTTP client and the
// outbound address guard. Bytes in network order, byte 0 first; for IPv4 only
// bytes[0..3] are used and the rest stay zero.
struct IpAddr {
  IpKind kind = IpKind::V4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept;
  static IpAddr v4(std::uint32_t host_order) noexcept;
  static IpAddr v6(const std::array<std::uint8_t, 16>& bytes) noexcept;
  // Strict literal text: dotted-decimal IPv4 or IPv6 (brackets allowed, no zone).
  static std::optional<IpAddr> parse(std::string_view text);
  // From an AF_INET or AF_INET6 socket address; nothing for other families.
  static std::optional<IpAddr> from_sockaddr(const ::sockaddr* address) noexcept;

  bool is_v4() const noexcept { return kind == IpKind::V4; }
  bool is_v6() const noexcept { return kind == IpKind::V6; }
  // Dotted decimal, or IPv6 as a WHATWG URL serialises it: lower-case hex
  // pieces, the first longest run of two or more zero pieces as "::", never a
  // dotted tail ("::ffff:102:304"); no brackets.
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

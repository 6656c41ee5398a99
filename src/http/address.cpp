/*
 * Converts IP addresses between text, socket structures and one byte array in network order, and
 * resolves host names through the system into that same form. Because IPv4 leaves the unused bytes
 * zero, equal addresses compare equal whichever way they were built, which the resolver relies on
 * to drop duplicates.
 */
#include "http/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "url/url.h"

namespace rudivir::http {

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
  IpAddr out;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

// The highest byte comes first: 0x7F000001 gives 127.0.0.1.
IpAddr IpAddr::v4(std::uint32_t host_order) noexcept {
  return v4(static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
            static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order));
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& bytes) noexcept {
  IpAddr out;
  out.kind = IpKind::V6;
  out.bytes = bytes;
  return out;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // Brackets are removed only as a pair, so "[::1]" is read as "::1" while "[::1" keeps its
  // bracket and fails to parse.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // The limit matches the buffer, which has one byte more for the terminator that inet_pton needs.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddr out;
  // inet_pton's IPv4 form is strict dotted decimal (no hex, octal or short forms).
  if (inet_pton(AF_INET, buffer, out.bytes.data()) == 1) return out;
  if (inet_pton(AF_INET6, buffer, out.bytes.data()) == 1) {
    out.kind = IpKind::V6;
    return out;
  }
  return std::nullopt;
}

std::optional<IpAddr> IpAddr::from_sockaddr(const ::sockaddr* address) noexcept {
  if (address == nullptr) return std::nullopt;
  IpAddr out;
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    // Copied out instead of cast, which avoids alignment and aliasing trouble. The caller's
    // storage must hold the full structure for its family.
    std::memcpy(&in, address, sizeof in);
    std::memcpy(out.bytes.data(), &in.sin_addr, 4);
    return out;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    std::memcpy(out.bytes.data(), &in6.sin6_addr, 16);
    out.kind = IpKind::V6;
    return out;
  }
  return std::nullopt;
}

std::string IpAddr::to_string() const {
  if (kind == IpKind::V4) {
    // Each byte is widened to unsigned before shifting; as a plain int, a first byte of 128 or
    // more would be shifted into the sign bit.
    return url::serialize_ipv4((std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                               (std::uint32_t{bytes[2]} << 8) | bytes[3]);
  }
  std::array<std::uint16_t, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) {
    // Two bytes make one piece, high byte first: 0x20 and 0x01 become 0x2001.
    pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  return url::serialize_ipv6(pieces);
}

std::expected<std::vector<IpAddr>, ResolveError> system_resolve(std::string_view host) {
  // getaddrinfo needs a terminated string, which a view does not promise.
  std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // No AI_ADDRCONFIG: it hides loopback answers on hosts with only loopback interfaces.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int rc = ::getaddrinfo(name.c_str(), "0", &hints, &result);
  if (rc != 0) {
    ResolveErrorKind kind = (rc == EAI_NONAME || rc == EAI_NODATA) ? ResolveErrorKind::NotFound
                                                                   : ResolveErrorKind::Other;
    return std::unexpected(ResolveError{kind, gai_strerror(rc)});
  }
  std::vector<IpAddr> out;
  for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
    if (auto ip = IpAddr::from_sockaddr(it->ai_addr)) {
      // The linear search keeps the first occurrence, so the system's order of preference
      // survives.
      if (std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
  }
  ::freeaddrinfo(result);
  return out;
}

}  // namespace rudivir::http

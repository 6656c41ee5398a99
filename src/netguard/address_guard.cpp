/*
 * Turns host texts and addresses into answers on whether they may be reached. Host text goes
 * through classify, which yields an address, a normalised name or an unparseable mark. Addresses
 * go to is_private_ip, which also unwraps IPv4 addresses carried inside IPv6 forms, and the policy
 * functions then decide which private ones to let through. parse_cidr and FirstHop::create
 * validate ranges up front, so that later matching can rely on canonical networks.
 */
#include "netguard/address_guard.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "url/url.h"

namespace rudivir::netguard {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Dotted decimal, exactly four parts of 1 to 3 digits, 0 to 255, no leading zero.
std::optional<IpAddress> parse_strict_ipv4(std::string_view text) noexcept {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    // Stopping at three digits caps value at 999, so it cannot overflow. A fourth digit is then
    // met where a dot or the end is due, and the text is refused.
    while (i < text.size() && is_digit(text[i]) && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t length = i - start;
    if (length == 0 || value > 255 || (length > 1 && text[start] == '0')) return std::nullopt;
    bytes[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  // Four parts must use up the whole text: 1.2.3.4.5 leaves the loop with .5 unread and is
  // refused.
  if (i != text.size()) return std::nullopt;
  return IpAddress::v4(bytes[0], bytes[1], bytes[2], bytes[3]);
}

// The standard IPv6 text form: hexadecimal groups, at most one "::", an
// optional dotted IPv4 tail; no brackets, no zone.
std::optional<IpAddress> parse_strict_ipv6(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  // The character check runs before brackets are added, so a bracket or a zone such as %eth0 in
  // the input stops here and does not reach the URL parser.
  for (char c : text) {
    const bool ok = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string bracketed;
  bracketed.reserve(text.size() + 2);
  // The URL parser reads a host as IPv6 only inside brackets, so a pair is put around the bare
  // text.
  bracketed.push_back('[');
  bracketed.append(text);
  bracketed.push_back(']');
  auto host = url::parse_host(bracketed, true);
  if (!host || host->kind != url::HostKind::IPv6) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    // Each 16-bit group is split high byte first: 0xfe80 becomes the bytes 0xfe and 0x80, the
    // order in which the prefix tests below index them.
    bytes[2 * i] = static_cast<std::uint8_t>(host->ipv6[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(host->ipv6[i] & 0xff);
  }
  return IpAddress::v6(bytes);
}

std::string_view strip_brackets(std::string_view text) noexcept {
  while (!text.empty() && text.front() == '[') text.remove_prefix(1);
  while (!text.empty() && text.back() == ']') text.remove_suffix(1);
  return text;
}

// A host text is either an address or a name; names are kept in the form a
// WHATWG URL gives them (lower-case ASCII, IDNA applied) when they have one.
// Text that is neither (a URL would refuse it) is unparseable: nothing can say
// where it leads, so it is never judged public.
struct ClassifiedHost {
  std::optional<IpAddress> address;
  std::string name;
  bool unparseable = false;
};

// Tries the address reading first, so name stays empty when address is set. Otherwise the URL
// parser must call the text a domain; a failed parse or another kind sets unparseable and keeps
// the raw text in name. Callers therefore test address and unparseable before they trust name.
ClassifiedHost classify(std::string_view host) {
  ClassifiedHost result;
  result.address = parse_host_ip(host);
  if (result.address) return result;
  auto parsed = url::parse_host(strip_brackets(host), true);
  if (parsed && parsed->kind == url::HostKind::Domain) {
    result.name = std::move(parsed->name);
  } else {
    result.name.assign(host);
    result.unparseable = true;
  }
  return result;
}

bool ipv4_private(const std::uint8_t* b, bool allow_loopback) noexcept {
  const std::uint8_t a = b[0];
  if (allow_loopback && a == 127) return false;
  return a == 0 || a == 10 || (a == 100 && (b[1] & 0xc0) == 64) || a == 127 || (a == 169 && b[1] == 254) ||
         (a == 172 && (b[1] & 0xf0) == 16) || (a == 192 && b[1] == 0 && b[2] == 0) ||
         (a == 192 && b[1] == 168) || (a == 198 && (b[1] & 0xfe) == 18) || (a & 0xf0) == 224 ||
         (a & 0xf0) == 240;  // reserved 240.0.0.0/4, the broadcast address included
}

bool all_zero(const std::uint8_t* b, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

bool is_v4_mapped(const std::array<std::uint8_t, 16>& b) noexcept {
  return all_zero(b.data(), 10) && b[10] == 0xff && b[11] == 0xff;
}

bool is_v6_loopback(const std::array<std::uint8_t, 16>& b) noexcept {
  return all_zero(b.data(), 15) && b[15] == 1;
}

bool is_metadata_prefix(const std::array<std::uint8_t, 16>& b) noexcept {
  // fd00:ec2::/32, fd00:c1::/32, fd00:a9fe::/32, fd20:ce::/32
  return (b[0] == 0xfd && b[1] == 0x00 && b[2] == 0x0e && b[3] == 0xc2) ||
         (b[0] == 0xfd && b[1] == 0x00 && b[2] == 0x00 && b[3] == 0xc1) ||
         (b[0] == 0xfd && b[1] == 0x00 && b[2] == 0xa9 && b[3] == 0xfe) ||
         (b[0] == 0xfd && b[1] == 0x20 && b[2] == 0x00 && b[3] == 0xce);
}

// Judges IPv4-carrying forms by the address inside, so 2002:a00:1:: is private because it holds
// 10.0.0.1. The loopback allowance reaches only ::1 and mapped addresses; the other forms pass
// false, so 64:ff9b::7f00:1 stays private even when loopback is allowed.
bool ipv6_private(const std::array<std::uint8_t, 16>& b, bool allow_loopback) noexcept {
  if (is_v4_mapped(b)) return ipv4_private(&b[12], allow_loopback);
  // Has to come before the final return, whose ::/96 test takes in ::1.
  if (allow_loopback && is_v6_loopback(b)) return false;
  // NAT64 well-known prefix 64:ff9b::/96.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && all_zero(&b[4], 8)) {
    return ipv4_private(&b[12], false);
  }
  // NAT64 local-use prefix 64:ff9b:1::/48, with the IPv4 address at any of
  // the RFC 6052 positions (byte 8 is never part of it).
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0x00 && b[5] == 0x01) {
    const std::array<std::array<std::uint8_t, 4>, 4> candidates{{
        {b[6], b[7], b[9], b[10]},
        {b[7], b[9], b[10], b[11]},
        {b[9], b[10], b[11], b[12]},
        {b[12], b[13], b[14], b[15]},
    }};
    bool any_counts = false;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto& c = candidates[i];
      const bool counts = i == 3 ? !all_zero(c.data(), 4) : c[0] != 0;
      if (!counts) continue;
      any_counts = true;
      if (ipv4_private(c.data(), false)) return true;
    }
    // When no layout holds an address to judge, the answer falls on the private side.
    return !any_counts;
  }
  // IPv4-translated ::ffff:0:0:0/96.
  if (all_zero(b.data(), 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) {
    return ipv4_private(&b[12], false);
  }
  // 6to4 2002::/16.
  if (b[0] == 0x20 && b[1] == 0x02) return ipv4_private(&b[2], false);
  // Teredo 2001::/32: server address, and the client address stored inverted.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) {
    // Stored bytes f5 ff ff fe invert to 10.0.0.1. The casts bring each result back to one byte,
    // because ~ works on a promoted int.
    const std::array<std::uint8_t, 4> client{static_cast<std::uint8_t>(~b[12]), static_cast<std::uint8_t>(~b[13]),
                                             static_cast<std::uint8_t>(~b[14]), static_cast<std::uint8_t>(~b[15])};
    return ipv4_private(&b[4], false) || ipv4_private(client.data(), false);
  }
  // ::/96, unique local fc00::/7, link-local fe80::/10, the deprecated site-local
  // fec0::/10 (still routed inside some networks), multicast.
  return all_zero(b.data(), 12) || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0x80) == 0x80) ||
         b[0] == 0xff;
}

bool admits_loopback(PrivateAddressPolicy policy) noexcept {
  return policy == PrivateAddressPolicy::AllowLoopback ||
         policy == PrivateAddressPolicy::AllowInternalUnicastAndLoopback;
}

bool admits_internal_unicast(PrivateAddressPolicy policy) noexcept {
  return policy == PrivateAddressPolicy::AllowInternalUnicast ||
         policy == PrivateAddressPolicy::AllowInternalUnicastAndLoopback;
}

// The IPv4 blocks that an internal-unicast policy opens. They are a subset of what ipv4_private
// reports: link-local, shared and reserved space stay out, so ip_admitted_by_policy refuses those
// under every policy.
bool ipv4_internal_unicast(const std::uint8_t* b) noexcept {
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool prefix_matches(const std::uint8_t* address, const std::uint8_t* network, unsigned prefix) noexcept {
  const unsigned whole = prefix / 8;
  if (std::memcmp(address, network, whole) != 0) return false;
  const unsigned rest = prefix % 8;
  // Returning here also keeps a /128 from reading address[16], one past the end of the array.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address[whole] & mask) == network[whole];
}

}  // namespace

std::string_view policy_name(PrivateAddressPolicy policy) noexcept {
  switch (policy) {
    case PrivateAddressPolicy::RefusePrivate: return "RefusePrivate";
    case PrivateAddressPolicy::AllowLoopback: return "AllowLoopback";
    case PrivateAddressPolicy::AllowInternalUnicast: return "AllowInternalUnicast";
    case PrivateAddressPolicy::AllowInternalUnicastAndLoopback: return "AllowInternalUnicastAndLoopback";
  }
  // Reached only by a value outside the enum, which prints as the strictest policy.
  return "RefusePrivate";
}

std::optional<PrivateAddressPolicy> policy_from_name(std::string_view name) noexcept {
  // A new enumerator has to be added to this list as well as to policy_name, or its name would
  // print but could not be read back.
  for (auto policy : {PrivateAddressPolicy::RefusePrivate, PrivateAddressPolicy::AllowLoopback,
                      PrivateAddressPolicy::AllowInternalUnicast,
                      PrivateAddressPolicy::AllowInternalUnicastAndLoopback}) {
    if (policy_name(policy) == name) return policy;
  }
  return std::nullopt;
}

IpAddress Cidr::network_address() const noexcept {
  IpAddress address;
  address.kind = kind;
  address.bytes = network;
  return address;
}

IpAddress Cidr::last_address() const noexcept {
  IpAddress address = network_address();
  const unsigned bits = kind == IpKind::V4 ? 32 : 128;
  for (unsigned bit = prefix_len; bit < bits; ++bit) {
    address.bytes[bit / 8] = static_cast<std::uint8_t>(address.bytes[bit / 8] | (0x80 >> (bit % 8)));
  }
  return address;
}

bool Cidr::contains(const IpAddress& address) const noexcept {
  // The kinds have to agree, so a mapped IPv6 address does not match an IPv4 range here;
  // first_hop_admits_ip unwraps it beforehand.
  return address.kind == kind && prefix_matches(address.bytes.data(), network.data(), prefix_len);
}

std::string Cidr::to_string() const { return network_address().to_string() + "/" + std::to_string(prefix_len); }

std::string FirstHopError::message() const {
  switch (kind) {
    case Kind::MalformedCidr:
      return "malformed CIDR " + text + ": expected <address>/<prefix>";
    case Kind::PrefixTooLong:
      return "CIDR " + text + ": prefix longer than the address";
    case Kind::HostBitsSet:
      return "CIDR " + text + ": bits are set below the prefix; write the network address";
    case Kind::MappedNetwork:
      return "CIDR " + text + ": an IPv4-mapped IPv6 network; write it as an IPv4 CIDR";
    case Kind::EmptySet:
      return "empty first-hop CIDR set: it would admit no internal destination; omit it, or use RefusePrivate";
    case Kind::PublicCidr:
      return "CIDR " + text + " is public: public destinations are never refused, so it narrows nothing";
    case Kind::NotAdmitted:
      return "CIDR " + text + " is not admitted by first-hop policy " + std::string(policy_name(policy)) +
             " at both ends; the set can only narrow what the policy admits";
  }
  return text;
}

std::optional<IpAddress> parse_host_ip(std::string_view host) {
  std::string_view text = host;
  // One trailing dot is dropped so that 127.0.0.1. is still read as an address.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  text = strip_brackets(text);
  if (auto v4 = parse_strict_ipv4(text)) return v4;
  if (text.find(':') != std::string_view::npos) return parse_strict_ipv6(text);
  // Any other IPv4 form that a WHATWG URL reads as an address (0x7f.1,
  // 2130706433, 0177.0.0.1, full-width digits, percent-encoding) is the
  // address an HTTP client would connect to, so it is judged as one.
  const std::string_view whole = strip_brackets(host);
  if (whole.empty()) return std::nullopt;
  auto parsed = url::parse_host(whole, true);
  if (parsed && parsed->kind == url::HostKind::IPv4) return IpAddress::v4(parsed->ipv4);
  return std::nullopt;
}

bool is_internal_hostname(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  constexpr std::string_view kLocal = "localhost";
  // The leading dot lets a.localhost match and keeps notlocalhost out.
  constexpr std::string_view kSuffix = ".localhost";
  return lower == kLocal || lower.ends_with(kSuffix);
}

bool is_private_ip(const IpAddress& address, bool allow_loopback) noexcept {
  if (address.is_v4()) return ipv4_private(address.bytes.data(), allow_loopback);
  return ipv6_private(address.bytes, allow_loopback);
}

bool is_private_host(std::string_view host) {
  const ClassifiedHost h = classify(host);
  if (h.address) return is_private_ip(*h.address, false);
  return h.unparseable || is_internal_hostname(h.name);
}

bool is_loopback_host(std::string_view host) {
  const ClassifiedHost h = classify(host);
  if (!h.address) return !h.unparseable && is_internal_hostname(h.name);
  const IpAddress& a = *h.address;
  if (a.is_v4()) return a.bytes[0] == 127;
  return (is_v4_mapped(a.bytes) && a.bytes[12] == 127) || is_v6_loopback(a.bytes);
}

bool is_private_ip_literal(std::string_view host) {
  auto address = parse_host_ip(host);
  return address && is_private_ip(*address, true);
}

bool ip_admitted_by_policy(PrivateAddressPolicy policy, const IpAddress& address) noexcept {
  if (!is_private_ip(address, false)) return true;
  const std::uint8_t* v4 = nullptr;
  if (address.is_v4()) {
    v4 = address.bytes.data();
  } else if (is_v4_mapped(address.bytes)) {
    v4 = &address.bytes[12];
  }
  if (v4 != nullptr) {
    if (v4[0] == 127) return admits_loopback(policy);
    if (ipv4_internal_unicast(v4)) return admits_internal_unicast(policy);
    return false;
  }
  if (is_v6_loopback(address.bytes)) return admits_loopback(policy);
  // Of fc00::/7 only the fd half is opened, less the metadata prefixes: fd12::1 can be admitted,
  // fc00::1 and fd00:ec2::254 cannot.
  if (address.bytes[0] == 0xfd && !is_metadata_prefix(address.bytes)) return admits_internal_unicast(policy);
  return false;
}

bool host_admitted_by_policy(PrivateAddressPolicy policy, std::string_view host) {
  const ClassifiedHost h = classify(host);
  if (h.address) return ip_admitted_by_policy(policy, *h.address);
  if (h.unparseable) return false;
  if (!is_internal_hostname(h.name)) return true;
  return admits_loopback(policy);
}

bool ip_refused_under_every_policy(const IpAddress& address) noexcept {
  const std::uint8_t* v4 = nullptr;
  const auto& b = address.bytes;
  if (address.is_v4()) {
    v4 = b.data();
  } else if (is_v4_mapped(b) ||
             (all_zero(b.data(), 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) ||
             (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && all_zero(&b[4], 8))) {
    v4 = &b[12];  // mapped, translated or NAT64: the IPv4 address is what is reached
  }
  if (v4 != nullptr) {
    // Link-local (cloud metadata at 169.254.169.254) and shared CGNAT space
    // (metadata at 100.100.100.200 on some clouds).
    return (v4[0] == 169 && v4[1] == 254) || (v4[0] == 100 && (v4[1] & 0xc0) == 64);
  }
  return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || is_metadata_prefix(b);
}

std::expected<Cidr, FirstHopError> parse_cidr(std::string_view text) {
  auto error = [&](FirstHopError::Kind kind) {
    return std::unexpected(FirstHopError{kind, std::string(text), PrivateAddressPolicy::RefusePrivate});
  };
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return error(FirstHopError::Kind::MalformedCidr);
  const std::string_view address_text = text.substr(0, slash);
  const std::string_view prefix_text = text.substr(slash + 1);
  // Only the strict parsers are used, so 0x7f.1/8 or a bracketed IPv6 range is malformed, although
  // parse_host_ip accepts such host texts.
  std::optional<IpAddress> address = parse_strict_ipv4(address_text);
  if (!address) address = parse_strict_ipv6(address_text);
  if (!address) return error(FirstHopError::Kind::MalformedCidr);
  if (prefix_text.empty()) return error(FirstHopError::Kind::MalformedCidr);
  unsigned prefix = 0;
  for (char c : prefix_text) {
    if (!is_digit(c)) return error(FirstHopError::Kind::MalformedCidr);
    // Clamping at each step keeps a long run of digits from wrapping round to a small, valid
    // prefix, and still leaves it above 255 for the check below.
    prefix = std::min(prefix * 10 + static_cast<unsigned>(c - '0'), 1000u);
  }
  if (prefix > 255) return error(FirstHopError::Kind::PrefixTooLong);
  // first_hop_admits_ip turns mapped addresses into IPv4 before matching, so a mapped range could
  // never match anything there.
  if (address->is_v6() && is_v4_mapped(address->bytes)) return error(FirstHopError::Kind::MappedNetwork);
  if (prefix > (address->is_v4() ? 32u : 128u)) return error(FirstHopError::Kind::PrefixTooLong);
  Cidr cidr;
  cidr.kind = address->kind;
  cidr.network = address->bytes;
  cidr.prefix_len = static_cast<std::uint8_t>(prefix);
  const unsigned bits = address->is_v4() ? 32 : 128;
  for (unsigned bit = prefix; bit < bits; ++bit) {
    if (address->bytes[bit / 8] & (0x80 >> (bit % 8))) return error(FirstHopError::Kind::HostBitsSet);
  }
  return cidr;
}

std::expected<FirstHop, FirstHopError> FirstHop::create(PrivateAddressPolicy policy,
                                                        std::span<const std::string_view> texts) {
  std::vector<Cidr> cidrs;
  cidrs.reserve(texts.size());
  for (std::string_view text : texts) {
    auto cidr = parse_cidr(text);
    if (!cidr) return std::unexpected(std::move(cidr.error()));
    cidrs.push_back(*cidr);
  }
  if (cidrs.empty()) {
    return std::unexpected(FirstHopError{FirstHopError::Kind::EmptySet, {}, policy});
  }
  for (const Cidr& cidr : cidrs) {
    const IpAddress first = cidr.network_address();
    const IpAddress last = cidr.last_address();
    const bool first_private = is_private_ip(first, false);
    const bool last_private = is_private_ip(last, false);
    if (!first_private && !last_private) {
      return std::unexpected(FirstHopError{FirstHopError::Kind::PublicCidr, cidr.to_string(), policy});
    }
    // Both ends must be private as well as admitted, because ip_admitted_by_policy says true for
    // public addresses and would let a half-public range through.
    if (!(first_private && last_private && ip_admitted_by_policy(policy, first) &&
          ip_admitted_by_policy(policy, last))) {
      return std::unexpected(FirstHopError{FirstHopError::Kind::NotAdmitted, cidr.to_string(), policy});
    }
  }
  return FirstHop(policy, std::make_shared<const std::vector<Cidr>>(std::move(cidrs)));
}

std::expected<FirstHop, FirstHopError> FirstHop::create(PrivateAddressPolicy policy,
                                                        std::span<const std::string> texts) {
  // The views borrow from texts and are needed only during this call, as ranges and errors hold
  // their own copies.
  std::vector<std::string_view> views(texts.begin(), texts.end());
  return create(policy, std::span<const std::string_view>(views));
}

std::expected<FirstHop, FirstHopError> FirstHop::create(PrivateAddressPolicy policy,
                                                        std::initializer_list<std::string_view> texts) {
  return create(policy, std::span<const std::string_view>(texts.begin(), texts.size()));
}

// For a private address this consults the ranges and not the policy, so callers check the policy
// first: a range such as fd00::/8 contains fd00:ec2::/32, which no policy admits.
bool first_hop_admits_ip(const FirstHop& first_hop, const IpAddress& address) noexcept {
  if (!is_private_ip(address, false)) return true;
  IpAddress probe = address;
  if (address.is_v6() && is_v4_mapped(address.bytes)) {
    probe = IpAddress::v4(address.bytes[12], address.bytes[13], address.bytes[14], address.bytes[15]);
  }
  for (const Cidr& cidr : first_hop.cidrs()) {
    if (cidr.contains(probe)) return true;
  }
  return false;
}

bool first_hop_admits_host(const FirstHop& first_hop, std::string_view host) {
  if (!host_admitted_by_policy(first_hop.policy(), host)) return false;
  auto address = parse_host_ip(host);
  // A name passes on the policy alone, since it has no address yet to compare with the ranges.
  if (!address) return true;
  return first_hop_admits_ip(first_hop, *address);
}

bool names_cloud_metadata(std::string_view url) noexcept {
  std::string lower(url);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The search runs over the whole text, so a marker in the path or query counts just like one in
  // the host.
  for (std::string_view marker : kCloudMetadataMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace rudivir::netguard

// Outbound address guard: classifies IP addresses and host names as private or
// public, admits or refuses private destinations under a PrivateAddressPolicy,
// parses network ranges (address/prefix) and narrows a policy to an explicit set
// of internal networks for the first hop of a request (FirstHop).
//
// Every function is pure. Host texts are taken as written in a URL's host part
// (IPv6 with or without brackets) and are judged after WHATWG host
// normalisation, so "0x7f.1", "2130706433" and full-width digits are the
// addresses a browser or HTTP client would connect to, not names.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/address.h"

namespace rudivir::netguard {

// Which private destinations a caller may still reach.
enum class PrivateAddressPolicy : std::uint8_t {
  RefusePrivate = 0,
  AllowLoopback = 1,
  AllowInternalUnicast = 2,
  AllowInternalUnicastAndLoopback = 3,
};

// "RefusePrivate", "AllowLoopback", ...: the text messages print a policy by.
std::string_view policy_name(PrivateAddressPolicy policy) noexcept;
// The inverse of policy_name (exact, case-sensitive).
std::optional<PrivateAddressPolicy> policy_from_name(std::string_view name) noexcept;

// The address type shared with the HTTP client.
using IpKind = http::IpKind;
using IpAddress = http::IpAddr;

// One network range; no address bit at or after prefix_len is set.
struct Cidr {
  IpKind kind = IpKind::V4;
  std::array<std::uint8_t, 16> network{};
  std::uint8_t prefix_len = 0;

  IpAddress network_address() const noexcept;
  // The network address with every bit after the prefix set.
  IpAddress last_address() const noexcept;
  // True when `address` (of the same kind) lies in the range.
  bool contains(const IpAddress& address) const noexcept;
  // "10.0.0.0/8", "fd00::/8".
  std::string to_string() const;

  friend bool operator==(const Cidr&, const Cidr&) = default;
};

struct FirstHopError {
  enum class Kind : std::uint8_t {
    MalformedCidr,
    PrefixTooLong,
    HostBitsSet,
    MappedNetwork,
    EmptySet,
    PublicCidr,
    NotAdmitted,
  };
  Kind kind;
  // The caller's text for the first four kinds; the network in canonical form
  // for PublicCidr and NotAdmitted; empty for EmptySet.
  std::string text;
  // Meaningful for NotAdmitted only.
  PrivateAddressPolicy policy = PrivateAddressPolicy::RefusePrivate;

  std::string message() const;
};

// A policy narrowed to a non-empty set of internal networks. Immutable; copies
// share the network list.
class FirstHop {
 public:
  static std::expected<FirstHop, FirstHopError> create(PrivateAddressPolicy policy,
                                                       std::span<const std::string_view> cidrs);
  static std::expected<FirstHop, FirstHopError> create(PrivateAddressPolicy policy,
                                                       std::span<const std::string> cidrs);
  static std::expected<FirstHop, FirstHopError> create(PrivateAddressPolicy policy,
                                                       std::initializer_list<std::string_view> cidrs);

  PrivateAddressPolicy policy() const noexcept { return policy_; }
  const std::vector<Cidr>& cidrs() const noexcept { return *cidrs_; }
  const std::shared_ptr<const std::vector<Cidr>>& shared_cidrs() const noexcept { return cidrs_; }

 private:
  FirstHop(PrivateAddressPolicy policy, std::shared_ptr<const std::vector<Cidr>> cidrs)
      : policy_(policy), cidrs_(std::move(cidrs)) {}

  PrivateAddressPolicy policy_;
  std::shared_ptr<const std::vector<Cidr>> cidrs_;
};

// The address a host text denotes, or nothing when it is a name.
std::optional<IpAddress> parse_host_ip(std::string_view host);
// True for local-only names: "localhost" and "*.localhost" (ASCII case-insensitive,
// one trailing dot ignored).
bool is_internal_hostname(std::string_view name);
bool is_private_ip(const IpAddress& address, bool allow_loopback) noexcept;
// Address: is_private_ip without the loopback allowance; name: is_internal_hostname;
// text that is neither (no URL would accept it): true.
bool is_private_host(std::string_view host);
bool is_loopback_host(std::string_view host);
// Address: is_private_ip with the loopback allowance; name: false.
bool is_private_ip_literal(std::string_view host);

// Substrings that mark a cloud-metadata endpoint anywhere in a URL (checked on an ASCII
// lower-cased copy, before parsing): two metadata host names, one provider's metadata
// address and the IPv4-mapped IPv6 prefix of link-local addresses.
inline constexpr std::string_view kCloudMetadataMarkers[] = {"metadata.google.internal", "metadata.internal",
                                                              "100.100.100.200", "[::ffff:a9fe"};

bool ip_admitted_by_policy(PrivateAddressPolicy policy, const IpAddress& address) noexcept;
// Link-local, shared CGNAT space and the cloud-metadata prefixes (also inside an
// IPv4-mapped, IPv4-translated or NAT64 address): refused by every policy and by
// the trusted client, which otherwise reaches private addresses.
bool ip_refused_under_every_policy(const IpAddress& address) noexcept;
// Names other than internal ones are admitted: they are judged on their
// resolved addresses by the guarded resolver. Unparseable text is refused.
bool host_admitted_by_policy(PrivateAddressPolicy policy, std::string_view host);

// True when the URL text, lower-cased, holds one of the cloud-metadata markers.
bool names_cloud_metadata(std::string_view url) noexcept;

std::expected<Cidr, FirstHopError> parse_cidr(std::string_view text);

bool first_hop_admits_ip(const FirstHop& first_hop, const IpAddress& address) noexcept;
bool first_hop_admits_host(const FirstHop& first_hop, std::string_view host);

}  // namespace rudivir::netguard

#include "netguard/address_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>

namespace rudivir::netguard {
namespace {

using P = PrivateAddressPolicy;

// EXPECT and not ASSERT, because a fatal assertion needs a function returning void. Text that does
// not parse marks the test failed and yields a default IpAddress, so an empty optional is not
// dereferenced.
IpAddress ip(std::string_view text) {
  auto address = parse_host_ip(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(IpAddress{});
}

TEST(ParseHostIp, AddressesAndNames) {
  struct Case {
    const char* host;
    const char* address;  // nullptr: a name
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"10.0.0.1.", "10.0.0.1"},
      {"[::1]", "::1"},
      {"[[::1]]", "::1"},
      {"::1.", "::1"},
      {"[::1", "::1"},
      {"::ffff:127.0.0.1", "::ffff:7f00:1"},
      {"[2001:DB8:0:0:0:0:0:1]", "2001:db8::1"},
      {"64:ff9b::10.0.0.1", "64:ff9b::a00:1"},
      // Any form a WHATWG URL reads as an IPv4 address is that address.
      {"0x7f.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"2130706433.", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"010.0.0.1", "8.0.0.1"},
      {"0xA9.0xFE.0xA9.0xFE", "169.254.169.254"},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1", "127.0.0.1"},  // full-width 127
      {"%31%32%37.0.0.1", "127.0.0.1"},
      {"0x", "0.0.0.0"},
      // Names: more than one trailing dot, zones, out-of-range forms, plain names.
      {"127.0.0.1..", nullptr},
      {"fe80::1%en0", nullptr},
      {"[fe80::1%25en0]", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3.4.5", nullptr},
      {"example.com", nullptr},
      {"localhost", nullptr},
      {"", nullptr},
      {"1::2::3", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto address = parse_host_ip(c.host);
    if (c.address == nullptr) {
      // The streamed message is evaluated only when the expectation fails, that is when an address
      // exists, so a passing row does not dereference the empty optional.
      EXPECT_FALSE(address.has_value()) << address->to_string();
    } else {
      // Fatal, because the next line dereferences the optional. A failure here also ends the test,
      // so the rows after it are not run.
      ASSERT_TRUE(address.has_value());
      EXPECT_EQ(address->to_string(), c.address);
    }
  }
}

// The match ignores case, accepts one trailing dot and works on whole labels. A plain suffix test
// would take notlocalhost for an internal name, and a prefix test would take localhost.example.
TEST(InternalHostname, LocalhostAndItsSubdomainsOnly) {
  EXPECT_TRUE(is_internal_hostname("localhost"));
  EXPECT_TRUE(is_internal_hostname("LOCALHOST."));
  EXPECT_TRUE(is_internal_hostname("a.localhost"));
  EXPECT_TRUE(is_internal_hostname("A.B.LocalHost"));
  EXPECT_FALSE(is_internal_hostname("localhost.."));
  EXPECT_FALSE(is_internal_hostname("localhost.localdomain"));
  EXPECT_FALSE(is_internal_hostname("notlocalhost"));
  EXPECT_FALSE(is_internal_hostname("localhost.example"));
  EXPECT_FALSE(is_internal_hostname(""));
}

TEST(IsPrivateIp, EveryAddressClass) {
  struct Case {
    const char* address;
    bool private_strict;         // without the loopback allowance
    bool private_with_loopback;  // with it
  };
  const Case cases[] = {
      // IPv4 ranges, with their first and last addresses where the edge matters.
      {"0.0.0.0", true, true},
      {"0.255.255.255", true, true},
      {"10.0.0.0", true, true},
      {"10.255.255.255", true, true},
      {"11.0.0.0", false, false},
      {"100.63.255.255", false, false},
      {"100.64.0.1", true, true},
      {"100.127.255.255", true, true},
      {"100.128.0.0", false, false},
      {"127.0.0.1", true, false},
      {"127.255.255.255", true, false},
      {"169.254.169.254", true, true},
      {"169.255.0.1", false, false},
      {"172.15.255.255", false, false},
      {"172.16.0.1", true, true},
      {"172.31.255.255", true, true},
      {"172.32.0.0", false, false},
      {"192.0.0.255", true, true},
      {"192.0.1.0", false, false},
      {"192.0.2.1", false, false},
      {"192.168.1.1", true, true},
      {"198.17.255.255", false, false},
      {"198.18.0.0", true, true},
      {"198.19.255.255", true, true},
      {"198.20.0.0", false, false},
      {"224.0.0.1", true, true},
      {"239.255.255.255", true, true},
      {"240.0.0.1", true, true},  // reserved 240.0.0.0/4
      {"255.255.255.254", true, true},
      {"255.255.255.255", true, true},
      {"8.8.8.8", false, false},
      // IPv4-mapped: the IPv4 rule, with the allowance.
      {"::ffff:127.0.0.1", true, false},
      {"::ffff:10.0.0.1", true, true},
      {"::ffff:8.8.8.8", false, false},
      // Loopback, unspecified and the first-96-bits-zero range.
      {"::1", true, false},
      {"::", true, true},
      {"::2", true, true},
      {"::8.8.8.8", true, true},
      // NAT64 well-known prefix: the IPv4 rule without the allowance.
      {"64:ff9b::127.0.0.1", true, true},
      {"64:ff9b::10.0.0.1", true, true},
      {"64:ff9b::8.8.8.8", false, false},
      // NAT64 local-use prefix: every counting candidate.
      {"64:ff9b:1::", true, true},
      {"64:ff9b:1:808:8:800::", false, false},
      {"64:ff9b:1:0:a:0:1::", true, true},
      {"64:ff9b:1:a00:1::", true, true},
      {"64:ff9b:1::8.8.8.8", false, false},
      {"64:ff9b:1::10.0.0.1", true, true},
      // IPv4-translated.
      {"::ffff:0:10.0.0.1", true, true},
      {"::ffff:0:8.8.8.8", false, false},
      // 6to4 and Teredo.
      {"2002:c0a8:101::1", true, true},
      {"2002:808:808::1", false, false},
      {"2001:0:a00:1::f5ff:fffe", true, true},
      {"2001:0:808:808::f5ff:fffe", true, true},  // client 10.0.0.1, inverted
      {"2001:0:808:808::f7f7:f7f7", false, false},
      // Unique local, link-local, multicast; site-local and fe00::/9 are public.
      {"fc00::1", true, true},
      {"fd00::1", true, true},
      {"fd00:ec2::254", true, true},
      {"fe80::1", true, true},
      {"febf::1", true, true},
      {"fec0::1", true, true},  // site-local, deprecated but routed
      {"fe00::1", false, false},
      {"ff02::1", true, true},
      {"2606:4700::1111", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // When a row does not parse, ip() reports it and the two checks below run on a default
    // address, so their failures for that row say nothing about the classification.
    const IpAddress address = ip(c.address);
    EXPECT_EQ(is_private_ip(address, false), c.private_strict);
    EXPECT_EQ(is_private_ip(address, true), c.private_with_loopback);
  }
}

// Runs three checks on the same text because their answers overlap without being equal. Loopback
// implies private here, but not the reverse: fe80::1%en0 cannot be parsed and counts as private,
// yet it is neither loopback nor a literal.
TEST(HostChecks, PrivateLoopbackAndLiteral) {
  struct Case {
    const char* host;
    bool is_private;
    bool loopback;
    bool private_literal;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true, false},
      {"[::1]", true, true, false},
      {"::ffff:127.0.0.2", true, true, false},
      {"64:ff9b::127.0.0.1", true, false, true},
      {"localhost", true, true, false},
      {"LOCALHOST.", true, true, false},
      {"a.localhost", true, true, false},
      {"localhost.localdomain", false, false, false},
      {"10.0.0.1", true, false, true},
      {"8.8.8.8", false, false, false},
      {"example.com", false, false, false},
      {"127.0.0.1..", false, false, false},  // a name (a URL keeps it): its answers are judged
      {"fe80::1%en0", true, false, false},  // unparseable: never public
      {"exa mple.com", true, false, false},
      // Judged after WHATWG normalisation.
      {"0x7f.1", true, true, false},
      {"2130706433", true, true, false},
      {"0xa9fea9fe", true, false, true},
      {"\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94",
       true, true, false},  // full-width "localhost"
      {"010.0.0.1", false, false, false},  // octal: 8.0.0.1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_private_host(c.host), c.is_private);
    EXPECT_EQ(is_loopback_host(c.host), c.loopback);
    EXPECT_EQ(is_private_ip_literal(c.host), c.private_literal);
  }
}

// A literal is judged twice, through the host check and through the address check, so the two
// entry points cannot drift apart in these rows. Names and unparseable text go through the host
// check alone.
TEST(PolicyAdmission, EveryClassUnderEveryPolicy) {
  // Columns: RefusePrivate, AllowLoopback, AllowInternalUnicast,
  // AllowInternalUnicastAndLoopback; 'y' admitted, '.' refused.
  struct Case {
    const char* host;
    const char* verdicts;
  };
  const Case cases[] = {
      // Public destinations pass everywhere.
      {"8.8.8.8", "yyyy"},
      {"2606:4700::1111", "yyyy"},
      {"example.com", "yyyy"},
      {"192.0.2.1", "yyyy"},
      // Loopback set.
      {"127.0.0.1", ".y.y"},
      {"127.9.9.9", ".y.y"},
      {"::1", ".y.y"},
      {"[::1]", ".y.y"},
      {"::ffff:127.0.0.1", ".y.y"},
      {"localhost", ".y.y"},
      {"a.localhost.", ".y.y"},
      {"0x7f.1", ".y.y"},
      {"2130706433", ".y.y"},
      // Internal-unicast set.
      {"10.1.2.3", "..yy"},
      {"172.16.0.1", "..yy"},
      {"192.168.0.1", "..yy"},
      {"::ffff:192.168.0.1", "..yy"},
      {"fd00::1", "..yy"},
      {"0xa.1", "..yy"},
      // Refused under every policy.
      {"0.0.0.0", "...."},
      {"::", "...."},
      {"100.64.0.1", "...."},
      {"169.254.169.254", "...."},
      {"169.254.0.1", "...."},
      {"0xa9fea9fe", "...."},
      {"192.0.0.1", "...."},
      {"198.18.0.1", "...."},
      {"224.0.0.1", "...."},
      {"255.255.255.255", "...."},
      {"::ffff:169.254.169.254", "...."},
      {"fc00::1", "...."},
      {"fe80::1", "...."},
      {"ff02::1", "...."},
      {"::8.8.8.8", "...."},
      {"::127.0.0.1", "...."},
      {"fd00:ec2::254", "...."},
      {"fd00:c1::1", "...."},
      {"fd00:a9fe::1", "...."},
      {"fd20:ce::1", "...."},
      {"64:ff9b::127.0.0.1", "...."},
      {"64:ff9b::10.0.0.1", "...."},
      {"64:ff9b:1::", "...."},
      {"::ffff:0:10.0.0.1", "...."},
      {"2002:7f00:1::1", "...."},
      {"2002:c0a8:101::1", "...."},
      {"2001:0:a00:1::f5ff:fffe", "...."},
      {"fec0::1", "...."},
      {"feff::1", "...."},
      {"240.0.0.1", "...."},
      // Text no URL accepts says nothing of where it leads.
      {"exa mple.com", "...."},
      {"fe80::1%en0", "...."},
  };
  // The order has to match the letters in `verdicts`, since index i picks from both. A fifth
  // policy needs a fifth letter in each row and a larger loop bound.
  const P policies[] = {P::RefusePrivate, P::AllowLoopback, P::AllowInternalUnicast,
                        P::AllowInternalUnicastAndLoopback};
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(std::string(c.host) + " under " + std::string(policy_name(policies[i])));
      const bool expected = c.verdicts[i] == 'y';
      EXPECT_EQ(host_admitted_by_policy(policies[i], c.host), expected);
      // Empty for names and for text no URL accepts, which have no address to judge. Odd spellings
      // such as 0xa.1 do parse, so they reach the second check too.
      if (auto address = parse_host_ip(c.host)) {
        EXPECT_EQ(ip_admitted_by_policy(policies[i], *address), expected);
      }
    }
  }
}

// The implication runs one way. A true answer means the four policies refuse the address, but
// false does not promise admission: fec0::1 is false here, and the table above shows it refused in
// all four columns.
TEST(PolicyAdmission, RefusedUnderEveryPolicyWhateverTheForm) {
  struct Case {
    const char* address;
    bool refused;
  };
  const Case cases[] = {
      {"169.254.169.254", true},  {"169.254.0.1", true},          {"100.64.0.1", true},
      {"100.100.100.200", true},  {"100.127.255.255", true},      {"::ffff:169.254.169.254", true},
      {"::ffff:0:a9fe:a9fe", true}, {"64:ff9b::a9fe:a9fe", true},   {"fe80::1", true},
      {"febf::1", true},          {"fd00:ec2::254", true},        {"fd20:ce::1", true},
      {"127.0.0.1", false},       {"10.0.0.1", false},            {"100.63.255.255", false},
      {"100.128.0.0", false},     {"::1", false},                 {"fd00::1", false},
      {"fec0::1", false},         {"8.8.8.8", false},             {"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto address = parse_host_ip(c.address);
    ASSERT_TRUE(address);
    EXPECT_EQ(ip_refused_under_every_policy(*address), c.refused);
    if (c.refused) {
      // Ties the policy-free check to the per-policy one, so an address added to the first set
      // while some policy still admits it fails here.
      for (auto policy : {P::RefusePrivate, P::AllowLoopback, P::AllowInternalUnicast,
                          P::AllowInternalUnicastAndLoopback}) {
        EXPECT_FALSE(ip_admitted_by_policy(policy, *address));
      }
    }
  }
}

// Converts each policy to its name and back, so a name changed on one side of the pair is caught.
TEST(PolicyNames, RoundTrip) {
  for (auto policy : {P::RefusePrivate, P::AllowLoopback, P::AllowInternalUnicast,
                      P::AllowInternalUnicastAndLoopback}) {
    EXPECT_EQ(policy_from_name(policy_name(policy)), policy);
  }
  EXPECT_EQ(policy_name(P::AllowInternalUnicastAndLoopback), "AllowInternalUnicastAndLoopback");
  // Lookup is case-sensitive, and an unknown name gives nullopt, not a default policy.
  EXPECT_EQ(policy_from_name("refuseprivate"), std::nullopt);
  // Pins the numeric value, so placing a new enumerator ahead of this one fails here even though
  // the names still round-trip.
  EXPECT_EQ(static_cast<int>(P::AllowInternalUnicast), 2);
}

TEST(ParseCidr, FormsAndErrors) {
  using K = FirstHopError::Kind;
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: fails with `kind`
    // Compared on failing rows alone. A row with a canonical text still has to name a kind, but
    // its value has no effect.
    K kind;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", K::MalformedCidr},
      {"10.0.0.0/08", "10.0.0.0/8", K::MalformedCidr},
      {"0.0.0.0/0", "0.0.0.0/0", K::MalformedCidr},
      {"10.1.2.3/32", "10.1.2.3/32", K::MalformedCidr},
      {"FD00:0::/8", "fd00::/8", K::MalformedCidr},
      {"fd00:1::/32", "fd00:1::/32", K::MalformedCidr},
      {"::/0", "::/0", K::MalformedCidr},
      {"10.0.0.0", nullptr, K::MalformedCidr},
      {"10.0.0.0/", nullptr, K::MalformedCidr},
      {"10.0.0.0/+8", nullptr, K::MalformedCidr},
      {"10.0.0.0/8 ", nullptr, K::MalformedCidr},
      {" 10.0.0.0/8", nullptr, K::MalformedCidr},
      {"[fd00::]/8", nullptr, K::MalformedCidr},
      {"010.0.0.0/8", nullptr, K::MalformedCidr},
      {"0xa.0.0.0/8", nullptr, K::MalformedCidr},
      {"10.0.0.0./8", nullptr, K::MalformedCidr},
      {"/8", nullptr, K::MalformedCidr},
      {"fe80::%en0/64", nullptr, K::MalformedCidr},
      {"10.0.0.0/33", nullptr, K::PrefixTooLong},
      {"10.0.0.0/300", nullptr, K::PrefixTooLong},
      {"fd00::/129", nullptr, K::PrefixTooLong},
      {"10.0.0.1/8", nullptr, K::HostBitsSet},
      {"1.2.3.4/0", nullptr, K::HostBitsSet},
      {"fd00::1/8", nullptr, K::HostBitsSet},
      {"::ffff:10.0.0.0/104", nullptr, K::MappedNetwork},
      {"::ffff:10.0.0.0/200", nullptr, K::MappedNetwork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cidr = parse_cidr(c.text);
    if (c.canonical != nullptr) {
      ASSERT_TRUE(cidr.has_value()) << cidr.error().message();
      EXPECT_EQ(cidr->to_string(), c.canonical);
    } else {
      ASSERT_FALSE(cidr.has_value()) << cidr->to_string();
      EXPECT_EQ(cidr.error().kind, c.kind);
      // The error carries the input exactly as given, blanks included, and not a canonical form,
      // so the user can find the text in their configuration.
      EXPECT_EQ(cidr.error().text, c.text);
    }
  }
  EXPECT_EQ(parse_cidr("10.0.0.0").error().message(), "malformed CIDR 10.0.0.0: expected <address>/<prefix>");
  EXPECT_EQ(parse_cidr("10.0.0.0/33").error().message(), "CIDR 10.0.0.0/33: prefix longer than the address");
  EXPECT_EQ(parse_cidr("10.0.0.1/8").error().message(),
            "CIDR 10.0.0.1/8: bits are set below the prefix; write the network address");
  EXPECT_EQ(parse_cidr("::ffff:10.0.0.0/104").error().message(),
            "CIDR ::ffff:10.0.0.0/104: an IPv4-mapped IPv6 network; write it as an IPv4 CIDR");
}

// A range is judged by its first and last address. It must be internal and admitted by the policy
// at both ends, because a set can narrow a policy but not widen it.
TEST(FirstHopCreate, ValidatesBothEndsAgainstThePolicy) {
  EXPECT_TRUE(FirstHop::create(P::AllowInternalUnicast, {"10.0.0.0/8"}).has_value());
  // Accepted although metadata prefixes such as fd00:ec2:: lie inside it, since just the ends are
  // looked at. Those addresses are refused later, when a host is judged.
  EXPECT_TRUE(FirstHop::create(P::AllowInternalUnicast, {"fd00::/8"}).has_value());
  EXPECT_TRUE(FirstHop::create(P::AllowLoopback, {"127.0.0.0/8", "::1/128"}).has_value());

  struct Case {
    P policy;
    std::vector<std::string_view> cidrs;
    const char* message;
  };
  const Case cases[] = {
      {P::AllowInternalUnicast, {"8.8.8.0/24"},
       "CIDR 8.8.8.0/24 is public: public destinations are never refused, so it narrows nothing"},
      {P::AllowInternalUnicast, {"127.0.0.0/8"},
       "CIDR 127.0.0.0/8 is not admitted by first-hop policy AllowInternalUnicast at both ends; the set can "
       "only narrow what the policy admits"},
      {P::AllowInternalUnicast, {"169.254.0.0/16"},
       "CIDR 169.254.0.0/16 is not admitted by first-hop policy AllowInternalUnicast at both ends; the set can "
       "only narrow what the policy admits"},
      {P::RefusePrivate, {"10.0.0.0/8"},
       "CIDR 10.0.0.0/8 is not admitted by first-hop policy RefusePrivate at both ends; the set can only "
       "narrow what the policy admits"},
      {P::AllowInternalUnicast, {"10.0.0.0/7"},
       "CIDR 10.0.0.0/7 is not admitted by first-hop policy AllowInternalUnicast at both ends; the set can "
       "only narrow what the policy admits"},
      {P::AllowInternalUnicastAndLoopback, {"0.0.0.0/0"},
       "CIDR 0.0.0.0/0 is not admitted by first-hop policy AllowInternalUnicastAndLoopback at both ends; the "
       "set can only narrow what the policy admits"},
      {P::AllowInternalUnicast, {},
       "empty first-hop CIDR set: it would admit no internal destination; omit it, or use RefusePrivate"},
      // The first parse failure wins, before any range is judged.
      {P::AllowInternalUnicast, {"8.8.8.0/24", "bad"}, "malformed CIDR bad: expected <address>/<prefix>"},
      // The first failing range is the one reported.
      {P::AllowInternalUnicast, {"10.0.0.0/8", "fc00::/8", "8.8.8.0/24"},
       "CIDR fc00::/8 is not admitted by first-hop policy AllowInternalUnicast at both ends; the set can only "
       "narrow what the policy admits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto first_hop = FirstHop::create(c.policy, std::span<const std::string_view>(c.cidrs));
    ASSERT_FALSE(first_hop.has_value());
    EXPECT_EQ(first_hop.error().message(), c.message);
  }
  // A set with no ranges is an error and does not mean "no restriction"; a caller who wants none
  // leaves the first hop out.
  auto empty = FirstHop::create(P::AllowInternalUnicast, std::span<const std::string_view>());
  EXPECT_EQ(empty.error().kind, FirstHopError::Kind::EmptySet);
}

TEST(FirstHopCreate, KeepsOrderAndSharesTheList) {
  const std::vector<std::string> texts{"fd00:1::/32", "10.1.0.0/16"};
  auto first_hop = FirstHop::create(P::AllowInternalUnicast, std::span<const std::string>(texts));
  ASSERT_TRUE(first_hop.has_value());
  ASSERT_EQ(first_hop->cidrs().size(), 2u);
  EXPECT_EQ(first_hop->cidrs()[0].to_string(), "fd00:1::/32");
  EXPECT_EQ(first_hop->cidrs()[1].to_string(), "10.1.0.0/16");
  // Copying a FirstHop shares the list, so both copies point at the same object. The copy has to
  // stay alive for the count below.
  const FirstHop copy = *first_hop;
  EXPECT_EQ(copy.shared_cidrs().get(), first_hop->shared_cidrs().get());
  // The two owners are first_hop and copy. shared_cidrs() must therefore return a reference, since
  // a by-value result would raise the count to 3 while it is read.
  EXPECT_EQ(first_hop->shared_cidrs().use_count(), 2);
}

TEST(FirstHopAdmits, NarrowsToTheListedNetworks) {
  auto first_hop = FirstHop::create(P::AllowInternalUnicast, {"10.1.0.0/16", "fd00:1::/32"});
  ASSERT_TRUE(first_hop.has_value());
  struct Case {
    const char* host;
    bool admitted;
  };
  const Case cases[] = {
      {"10.1.2.3", true},
      {"10.1.255.255", true},
      {"::ffff:10.1.0.5", true},
      {"fd00:1::1", true},
      {"8.8.8.8", true},
      {"example.com", true},
      {"10.2.0.1", false},
      {"10.0.255.255", false},
      {"fd00::1", false},
      {"localhost", false},
      {"127.0.0.1", false},
      {"169.254.169.254", false},
      {"0xa.0x1.0.1", true},  // 10.1.0.1 written as a browser would accept it
      {"0xa.0x2.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(first_hop_admits_host(*first_hop, c.host), c.admitted);
  }
  // The address check alone does not consult the policy.
  EXPECT_TRUE(first_hop_admits_ip(*first_hop, ip("10.1.0.1")));
  EXPECT_FALSE(first_hop_admits_ip(*first_hop, ip("10.2.0.1")));
  // Outside both listed networks, yet admitted, because the list does not apply to public
  // addresses.
  EXPECT_TRUE(first_hop_admits_ip(*first_hop, ip("1.1.1.1")));
}

// Creation accepts fd00::/8, so membership in the range cannot be enough. fd00:ec2::254 and
// fd20:ce::1 both begin with fd and lie inside it, and it is the policy check that refuses them.
TEST(FirstHopAdmits, MetadataPrefixesStayRefusedInsideAWideRange) {
  auto first_hop = FirstHop::create(P::AllowInternalUnicast, {"fd00::/8"});
  ASSERT_TRUE(first_hop.has_value());
  EXPECT_TRUE(first_hop_admits_host(*first_hop, "fd00::1"));
  EXPECT_TRUE(first_hop_admits_host(*first_hop, "[fd00::1]"));
  EXPECT_FALSE(first_hop_admits_host(*first_hop, "fd00:ec2::254"));
  EXPECT_FALSE(first_hop_admits_host(*first_hop, "[fd20:ce::1]"));
}

TEST(IpAddress, FromSocketAddress) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // inet_pton returns 1 on success and writes the bytes in network order, the order in which
  // from_sockaddr has to read them.
  ASSERT_EQ(inet_pton(AF_INET, "192.168.7.9", &in.sin_addr), 1);
  auto v4 = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&in));
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->to_string(), "192.168.7.9");
  EXPECT_EQ(*v4, IpAddress::v4(192, 168, 7, 9));

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "fd00:ec2::254", &in6.sin6_addr), 1);
  auto v6 = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&in6));
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->to_string(), "fd00:ec2::254");
  // An address taken from a socket goes through the same policy check as parsed text, so a
  // metadata address is refused by this route too.
  EXPECT_FALSE(ip_admitted_by_policy(P::AllowInternalUnicastAndLoopback, *v6));

  // A family other than IPv4 or IPv6 gives nullopt, as does a null pointer, so a caller can pass
  // either without testing first.
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(IpAddress::from_sockaddr(&other).has_value());
  EXPECT_FALSE(IpAddress::from_sockaddr(nullptr).has_value());
}

}  // namespace
}  // namespace rudivir::netguard

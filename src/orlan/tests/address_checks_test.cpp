// The listening-address and origin checks: what passes, and the first fault's message.
#include "orlan/address_checks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rudivir::orlan {
namespace {

struct Case {
  std::string text;
  std::string refusal;  // empty: accepted
};

// Takes the check as a plain function pointer, so address and origin tables share one loop. A
// wrongly accepted input ends the loop through the fatal assertion, because reading the error of a
// successful result would be undefined; later cases then do not run.
void expect_cases(std::expected<void, std::string> (*check)(std::string_view), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Some inputs are over a thousand characters long, so the trace shows only their first 40.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = check(c.text);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.refusal);
    }
  }
}

TEST(AddressChecks, BindAddresses) {
  // The long zero-padded port is 1012 characters in total, so it stays under the 1024 limit and
  // still reads as 80. The NUL case states its length of 13, as the literal would otherwise end
  // before that byte. 1019 letters plus six characters make 1025, one too many. 4294967295 still
  // fits 32 bits and is reported as too large for a port, while 4294967296 is no longer read as a
  // number.
  const std::vector<Case> cases = {
      {"0.0.0.0:3000", ""},
      {"[::1]:8080", ""},
      {"127.0.0.1:+80", ""},
      {"127.0.0.1:" + std::string(1000, '0') + "80", ""},
      {std::string(253, 'h') + ":1", ""},
      {"", "bind address: must not be empty"},
      {std::string("127.0.0.1:80\0", 13), "bind address: input contains NUL byte (rejected)"},
      {std::string(1019, 'a') + ":65535", "bind address: input exceeds 1024-char limit (len=1025)"},
      {"::1:8080", "bind address: unbracketed IPv6 literals are ambiguous; use '[ipv6]:port' form"},
      {"[::1", "bind address: IPv6 literal missing closing ']'"},
      {"[::1]8080", "bind address: IPv6 literal missing ':port' suffix"},
      {":80", "bind address: host portion is empty"},
      {"localhost", "bind address: missing ':port' separator"},
      {std::string(254, 'h') + ":1", "bind address: host exceeds DNS limit of 253 chars (len=254)"},
      {"[fe80::1%eth0]:80", "bind address: IPv6 zone-ids ('%scope') are not supported"},
      {"127.0.0.1:0", "bind address: port 0 is out of range (must be 1..=65535)"},
      {"127.0.0.1:4294967295", "bind address: port 4294967295 exceeds u16 max of 65535"},
      {"127.0.0.1:4294967296", "bind address: port is not a valid u16 integer"},
      {"127.0.0.1:-1", "bind address: port is not a valid u16 integer"},
  };
  expect_cases(check_bind_address, cases);
}

TEST(AddressChecks, OriginsInOrderFirstRefusalWins) {
  const std::vector<Case> cases = {
      {"*", ""},
      {"https://app.example", ""},
      {"http://localhost:3000/path", ""},
      {"https://", "origin: host portion is empty"},
      {"ftp://files.example", "origin: scheme \"ftp\" is not allowed (only http/https)"},
      {"javascript:alert(1)", "origin: scheme \"javascript\" is not allowed (only http/https)"},
      {"app.example", "origin: must be 'http://...' or 'https://...' (or '*')"},
      {"https://" + std::string(254, 'h'), "origin: host exceeds DNS limit of 253 chars"},
  };
  expect_cases(check_origin, cases);
  // An empty list has nothing to refuse and passes.
  EXPECT_TRUE(check_allowed_origins({}));
  // Two entries are bad in different ways: the last would complain about the missing scheme.
  // Getting the ftp message shows that the scan stops at the first refusal.
  const std::vector<std::string> origins = {"https://ok.example", "ftp://x", "nope"};
  EXPECT_EQ(check_allowed_origins(origins).error(), "origin: scheme \"ftp\" is not allowed (only http/https)");
}

}  // namespace
}  // namespace rudivir::orlan

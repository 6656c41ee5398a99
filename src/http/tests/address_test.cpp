#include "http/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>

namespace rudivir::http {
namespace {

TEST(IpAddrTest, ParsesStrictLiteralsAndPrintsTheUrlForm) {
  struct Case {
    const char* text;
    const char* printed;  // nullptr: not an address literal
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"[::1]", "::1"},
      {"::ffff:1.2.3.4", "::ffff:102:304"},  // no dotted tail, as a URL prints it
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // one zero piece is not compressed
      {"0x7f.1", nullptr},
      {"127.1", nullptr},
      {"fe80::1%eth0", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = IpAddr::parse(c.text);
    if (c.printed == nullptr) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->to_string(), c.printed);
    EXPECT_EQ(IpAddr::parse(parsed->to_string()), parsed);  // the printed form reads back
  }
  EXPECT_TRUE(IpAddr::parse("10.0.0.1")->is_v4());
  EXPECT_EQ(IpAddr::parse("10.0.0.1"), IpAddr::v4(0x0a000001u));
  EXPECT_TRUE(IpAddr::parse("::")->is_v6());
}

TEST(IpAddrTest, FromSocketAddressKeepsTheFamily) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:10.0.0.1", &in6.sin6_addr), 1);
  auto six = IpAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&in6));
  ASSERT_TRUE(six);
  EXPECT_TRUE(six->is_v6());
  EXPECT_EQ(six->to_string(), "::ffff:a00:1");
  EXPECT_NE(*six, IpAddr::v4(10, 0, 0, 1));  // a mapped address is another address
}

}  // namespace
}  // namespace rudivir::http

#include "events_nats/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace rudivir::events_nats {
namespace {

struct GoodCase {
  const char* url;
  bool configured_tls;
  std::vector<std::string> servers;
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool require_tls;
};

TEST(ParseNatsUrl, AcceptedConnectionStrings) {
  const std::vector<GoodCase> cases = {
      {"nats://127.0.0.1:4222", false, {"127.0.0.1:4222"}, {}, {}, false},
      {"nats://a:4222,tls://b", false, {"a:4222", "b:4222"}, {}, {}, true},
      {"nats://a:1", true, {"a:1"}, {}, {}, true},
      {"nats://u:p@a:1,nats://x:y@b:2", false, {"a:1", "b:2"}, "u", "p", false},
      {"nats://u@a:1", false, {"a:1"}, "u", {}, false},
      {"nats://:secret@a:1", false, {"a:1"}, {}, "secret", false},
      {"nats://u:@a:1", false, {"a:1"}, "u", "", false},
      {"nats://[::1]", false, {"[::1]:4222"}, {}, {}, false},
      {"  nats://a:5 ,\u00a0nats://b:6\u3000", false, {"a:5", "b:6"}, {}, {}, false},
      {"wss://h:7", false, {"h:7"}, {}, {}, true},
      {"NATS://Host:9", false, {"Host:9"}, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_nats_url(c.url, c.configured_tls);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->servers, c.servers);
    EXPECT_EQ(parsed->user, c.user);
    EXPECT_EQ(parsed->password, c.password);
    EXPECT_EQ(parsed->require_tls, c.require_tls);
  }
}

TEST(ParseNatsUrl, RefusedConnectionStrings) {
  struct BadCase {
    const char* url;
    const char* message;
  };
  const std::vector<BadCase> cases = {
      {"", "backend unavailable: NATS connection string is empty"},
      {"http://a:1",
       "backend unavailable: NATS connection string segment 0 has unsupported scheme http; "
       "expected one of: nats, tls, ws, wss"},
      {"nats:a", "backend unavailable: NATS connection string segment 0 has scheme nats but no host"},
      {"nats://a:1,nats://b:2,,nats://c:3",
       "backend unavailable: NATS connection string segment 2 is not a valid URL: "
       "missing-scheme-non-relative-URL"},
      {"nats://u:p%00w@a:1",
       "backend unavailable: NATS password contains a NUL byte (literal or %00) after "
       "percent-decoding; rejected to prevent credential truncation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_nats_url(c.url, false);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), events::EventBusError::Kind::BackendUnavailable);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
  // A literal NUL is percent-encoded by the URL parser and refused the same way.
  auto literal = parse_nats_url(std::string("nats://u:p\0w@a:1", 17), false);
  ASSERT_FALSE(literal.has_value());
  EXPECT_NE(literal.error().message().find("NUL byte"), std::string::npos);
  // A later segment's password is never looked at.
  EXPECT_TRUE(parse_nats_url("nats://a:1,nats://u:p%00@b:2", false).has_value());
}

}  // namespace
}  // namespace rudivir::events_nats

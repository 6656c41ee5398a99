#include "mcp/server/support.h"

#include <gtest/gtest.h>

#include "mcp/tests/server_test_support.h"

namespace rudivir::mcp {
namespace {

using testing_support::json;

TEST(ServerSupportTest, MetricLabelsAndLoggingLevels) {
  const core::Value named = json(R"({"name":"search"})");
  const core::Value numbered = json(R"({"name":5})");
  struct Case {
    std::string_view method;
    const core::Value* params;
    bool failed;
    std::string_view label;
  };
  const Case cases[] = {
      {"tools/call", &named, false, "search"},   {"tools/call", &named, true, "tools/call"},
      {"tools/call", &numbered, false, "tools/call"}, {"tools/call", nullptr, false, "tools/call"},
      {"resources/unsubscribe", nullptr, true, "resources/unsubscribe"},
      {"server/discover", nullptr, false, "unknown"}, {"notifications/cancelled", nullptr, false, "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(mcp_metric_tool_label(c.method, c.params, c.failed), c.label) << c.method;
  EXPECT_EQ(parse_logging_level("debug"), 0);
  EXPECT_EQ(parse_logging_level("emergency"), 7);
  EXPECT_FALSE(parse_logging_level("Warning"));
  EXPECT_FALSE(parse_logging_level(""));
}

TEST(ServerSupportTest, CacheHintsAndVersions) {
  const CacheHints hints{5000, CacheScope::Private};
  EXPECT_EQ(apply_cache_hints(hints, *core::JsonText::parse(R"({"ttlMs":1,"tools":[]})")).text(),
            R"({"cacheScope":"private","tools":[],"ttlMs":5000})");
  EXPECT_EQ(apply_cache_hints(hints, *core::JsonText::parse("[1,2]")).text(), "[1,2]");
  EXPECT_EQ(apply_cache_hints(CacheHints{}, *core::JsonText::parse(R"({"a":1})")).text(), R"({"a":1})");

  EXPECT_EQ(negotiate_protocol_version(std::nullopt).version, "2025-11-25");
  EXPECT_EQ(negotiate_protocol_version("2024-11-05").version, "2024-11-05");
  auto offered = negotiate_protocol_version("2025-11-25 ");
  EXPECT_EQ(offered.version, "2025-11-25");
  EXPECT_TRUE(offered.unsupported);

  // A reserved-looking name marks the per-request form; the bare prefix of 23 bytes does not.
  EXPECT_EQ(per_request_meta(nullptr).kind, PerRequestMeta::Kind::Older);
  const core::Value short_name = json(R"({"_meta":{"io.modelcontextprotocol":1}})");
  EXPECT_EQ(per_request_meta(&short_name).kind, PerRequestMeta::Kind::Older);
  const core::Value other = json(R"({"_meta":{"io.modelcontextprotocol/x":1}})");
  auto malformed = per_request_meta(&other);
  EXPECT_EQ(malformed.kind, PerRequestMeta::Kind::Malformed);
  EXPECT_EQ(malformed.text, "io.modelcontextprotocol/protocolVersion");

  // Decoration keeps what the result already says.
  EXPECT_EQ(decorate_per_request_result("tools/list", *core::JsonText::parse(R"({"ttlMs":9,"tools":[]})")).text(),
            R"({"cacheScope":"private","resultType":"complete","tools":[],"ttlMs":9})");
  EXPECT_EQ(decorate_per_request_result("tools/list", *core::JsonText::parse(R"({"resultType":"partial"})")).text(),
            R"({"resultType":"partial"})");
  EXPECT_EQ(decorate_per_request_result("ping", *core::JsonText::parse("null")).text(), "null");
}

}  // namespace
}  // namespace rudivir::mcp

/*
 * Pins how query strings, cookies and headers are decoded, through ExtractContext and through free
 * lookup functions. Their rules for repeated and malformed input differ: the context keeps the
 * first of two equal query names and replaces a bad byte with U+FFFD, while query_param gives up
 * on such a value. A change to decoding they might share has to satisfy both.
 */
#include "orlan/extract.h"

#include <gtest/gtest.h>

namespace rudivir::orlan {
namespace {

TEST(ExtractTest, QueryParams) {
  struct Case {
    std::string uri;
    std::optional<std::string> query;
    StringMap params;
  } cases[] = {
      {"/items", std::nullopt, {}},
      {"/items?", "", {}},
      {"/i?a=1&a=2&b", "a=1&a=2&b", {{"a", "1"}, {"b", ""}}},
      {"/i?&&x=1&&", "&&x=1&&", {{"x", "1"}}},
      {"/i?=v", "=v", {{"", "v"}}},
      {"/i?first+word=caf%C3%A9&sum=1%2B2", std::nullopt, {{"first word", "café"}, {"sum", "1+2"}}},
      {"/i?p=%zz%4", std::nullopt, {{"p", "%zz%4"}}},
      {"/i?q=%FF", std::nullopt, {{"q", "\xEF\xBF\xBD"}}},
  };
  for (const Case& c : cases) {
    ExtractContext ctx("GET", c.uri, {});
    // A case that has a "?" but gives no query checks only the decoded map.
    if (c.query || c.uri.find('?') == std::string::npos) {
      EXPECT_EQ(ctx.query(), c.query) << c.uri;
    }
    EXPECT_EQ(ctx.query_params(), c.params) << c.uri;
    // Two calls must return the same object, so the map is built once and kept.
    EXPECT_EQ(&ctx.query_params(), &ctx.query_params());
  }
  EXPECT_EQ(parse_query("a=1&a=2", RepeatedName::LastWins).at("a"), "2");
}

TEST(ExtractTest, Cookies) {
  auto cookies = [](std::vector<std::string> values) {
    http::Headers h;
    for (auto& v : values) h.add("cookie", v);
    return ExtractContext("GET", "/", h).cookies();
  };
  EXPECT_EQ(cookies({"a=1; b = 2 ;c="}), (StringMap{{"a", "1"}, {"b", "2"}, {"c", ""}}));
  // The first value wins, across separate headers too.
  EXPECT_EQ(cookies({"a=1", "a=2; d=4"}), (StringMap{{"a", "1"}, {"d", "4"}}));
  // Pieces without "=" or without a name are dropped, and only the first "=" splits.
  EXPECT_EQ(cookies({"novalue; =x; k=v=w"}), (StringMap{{"k", "v=w"}}));
  EXPECT_EQ(cookies({"p=%41; q=\"quoted\""}), (StringMap{{"p", "%41"}, {"q", "\"quoted\""}}));
  EXPECT_EQ(cookies({"bad=\xC3\xA9", "ok=1"}), (StringMap{{"ok", "1"}}));
  EXPECT_TRUE(cookies({}).empty());
}

TEST(ExtractTest, HeaderAndQueryLookup) {
  http::Headers h;
  h.add("x-api-key", "k1");
  h.add("x-api-key", "k2");
  h.add("x-high", "caf\xC3\xA9");
  h.add("x-empty", "");
  EXPECT_EQ(header_value(h, "X-API-KEY"), "k1");
  // A value with non-ASCII bytes counts as absent, whereas an empty one is present.
  EXPECT_EQ(header_value(h, "x-high"), std::nullopt);
  EXPECT_EQ(header_value(h, "x-empty"), "");
  EXPECT_EQ(header_value(h, "bad name"), std::nullopt);
  EXPECT_EQ(header_value(h, "absent"), std::nullopt);

  EXPECT_EQ(query_param("/x?api_key=a%2Bb+c", "api_key"), "a+b c");
  EXPECT_EQ(query_param("/x?api_key&api_key=2", "api_key"), "2");  // a piece without "=" is skipped
  EXPECT_EQ(query_param("/x?api_key=%00&api_key=2", "api_key"), std::nullopt);  // a failed decode ends the walk
  EXPECT_EQ(query_param("/x?api_key=%FF", "api_key"), std::nullopt);
  EXPECT_EQ(query_param("/x?api%5Fkey=1", "api_key"), std::nullopt);  // raw names compare
  EXPECT_EQ(query_param("/x", "api_key"), std::nullopt);
}

}  // namespace
}  // namespace rudivir::orlan

// The HTTP nodes' shared pieces: authentication, header and query conversion, response
// reading and the retry back-off.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nodes/http/http_request_node.h"
#include "nodes/http/http_support.h"
#include "nodes/http/rate_limited_node.h"
#include "nodes/tests/json_fixture.h"

namespace rudivir::nodes {
namespace {

using core::Value;
using core::ValueMap;
using testing::json;
using testing::json_map;

TEST(HttpAuth, KindsAndHeaders) {
  EXPECT_EQ(parse_auth_kind("BEARER", std::nullopt)->kind, AuthKind::Kind::Bearer);
  EXPECT_EQ(parse_auth_kind("Basic", std::nullopt)->kind, AuthKind::Kind::Basic);
  EXPECT_EQ(parse_auth_kind("API-Key", "X-Key")->header_name, "X-Key");
  EXPECT_EQ(parse_auth_kind("Digest", std::nullopt).error().message(),
            "invalid input 'auth_type': expected one of: basic, bearer, api_key, got digest");
  EXPECT_EQ(parse_auth_kind("apikey", "").error().message(),
            "invalid input 'auth_header_name': expected non-empty header name for api_key auth, got empty or missing");

  struct Case {
    std::string_view credentials;
    std::string_view header;
  };
  const Case cases[] = {{"user:pa:ss", "Basic dXNlcjpwYTpzcw=="}, {"user", "Basic dXNlcjo="}, {"", "Basic Og=="}};
  for (const Case& c : cases) {
    http::Request request;
    apply_auth(request, AuthKind{AuthKind::Kind::Basic, {}}, c.credentials);
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers[0].value, c.header) << c.credentials;
  }
}

TEST(HttpHeaders, ConversionAndQueries) {
  auto headers = to_header_map(json_map(R"({"X-A": "1", "x-a": "2", "n": 5, "U": "caf\u00e9"})"));
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->size(), 2u);
  EXPECT_EQ((*headers)[0].name, "u");
  EXPECT_EQ((*headers)[1].name, "x-a");
  EXPECT_EQ((*headers)[1].value, "2");
  EXPECT_FALSE(to_header_map(json_map(R"({"x": "a\nb"})")));
  EXPECT_FALSE(to_header_map(json_map(R"({"a b": "x"})")));

  auto pairs = query_pairs(json_map(R"({"b": true, "a": 1.5, "c": null, "d": 1.0, "e": [1]})"));
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"a", "1.5"}, {"b", "true"}, {"d", "1"}}));
  EXPECT_EQ(append_query("http://h/p?x=1#f", {{"a b", "&="}}), "http://h/p?x=1&a+b=%26%3D#f");
  EXPECT_EQ(append_query("http://h/p", {{"k", "v"}}), "http://h/p?k=v");
}

TEST(HttpResponse, ReadsHeadersAndBody) {
  http::Response response;
  response.status = 200;
  response.headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Bin", "caf\xc3\xa9"},
                      {"Content-Type", "Application/JSON; charset=utf-8"}};
  response.body = R"({"big": 18446744073709551615, "neg": -5})";
  ReadResponse read = read_response(response);
  EXPECT_EQ(*read.headers.get("set-cookie"), Value("b=2"));
  EXPECT_FALSE(read.headers.contains("x-bin"));
  EXPECT_TRUE(read.body.object_unchecked().get("big")->is_float());
  EXPECT_EQ(*read.body.object_unchecked().get("neg"), Value(-5));

  response.body = "not json \xff";
  EXPECT_EQ(read_response(response).body, Value("not json \xEF\xBF\xBD"));
  response.headers = {{"Content-Type", "text/plain"}};
  response.body = "{}";
  EXPECT_EQ(read_response(response).body, Value("{}"));
}

TEST(HttpRetry, BackoffDelays) {
  struct Case {
    std::uint64_t base, attempt, want;
  };
  const Case cases[] = {
      {1000, 1, 900}, {1000, 2, 2200}, {1000, 3, 3600}, {0, 1, 1}, {0, 2, 1},
      {50000, 2, 66000}, {1, 100, 66000}, {UINT64_MAX, 1, 54000},
  };
  for (const Case& c : cases) EXPECT_EQ(retry_backoff_delay_ms(c.base, c.attempt), c.want) << c.base << "/" << c.attempt;
}

TEST(CellRate, BucketAdmitsBurstThenSpacesRequests) {
  CellRateBucket bucket(2.5, 2);  // three per second, a burst of two
  EXPECT_EQ(bucket.emission_interval(), 333'333'333u);
  const std::uint64_t t0 = 10'000'000'000;
  EXPECT_TRUE(bucket.try_admit(t0));
  EXPECT_TRUE(bucket.try_admit(t0));
  EXPECT_FALSE(bucket.try_admit(t0));
  EXPECT_TRUE(bucket.try_admit(t0 + 333'333'333));

  CellRateBucket zero_burst(0.5, 0);  // behaves as a burst of one, one per second
  EXPECT_EQ(zero_burst.emission_interval(), 1'000'000'000u);
  EXPECT_TRUE(zero_burst.try_admit(t0));
  EXPECT_FALSE(zero_burst.try_admit(t0 + 999'999'999));
  EXPECT_TRUE(zero_burst.try_admit(t0 + 1'000'000'000));
}

}  // namespace
}  // namespace rudivir::nodes

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "morvel/llm/auth/sigv4.h"
#include "test_support/run.h"

namespace rudivir::morvel::auth {
namespace {

using Clock = std::chrono::system_clock;

// 2024-01-02T03:04:05Z
const Clock::time_point kTime = Clock::time_point(std::chrono::seconds(1704164645));

std::string run_peer(const std::string& command, const std::string& input) {
  char path[] = "/tmp/rudivir-sigv4-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << input;
  std::string output;
  if (FILE* pipe = ::popen((command + " < " + path + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  std::remove(path);
  return output;
}

std::string header(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name == name) return h.value;
  }
  return {};
}

// "Signature=<hex>" of an authorization value; the signed-header list before it.
std::string signed_headers(const std::string& authorization) {
  auto start = authorization.find("SignedHeaders=");
  auto end = authorization.find(',', start);
  return authorization.substr(start + 14, end - start - 14);
}

struct OracleCase {
  std::string name;
  std::string method;
  std::string host;
  std::string path;
  std::string query;  // raw, as in the URL
  std::vector<std::pair<std::string, std::string>> query_decoded;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> session_token;
};

std::vector<OracleCase> oracle_cases() {
  return {
      {"invoke with a model id holding a colon", "POST", "bedrock-runtime.us-east-1.amazonaws.com",
       "/model/anthropic.claude-3-5-sonnet-20240620-v1%3A0/invoke", "", {},
       {{"content-type", "application/json"}, {"accept", "application/json"}},
       R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":64,"messages":[{"role":"user","content":"Hi"}]})",
       std::nullopt},
      {"session token and a query", "POST", "bedrock-runtime.eu-west-1.amazonaws.com",
       "/model/amazon.titan-embed-text-v2%3A0/invoke", "b=x%20y&a=1", {{"b", "x y"}, {"a", "1"}},
       {{"content-type", "application/json"}, {"X-Custom", "  spaced   value "}}, R"({"inputText":"hello"})",
       std::string("FwoGZXIvYXdzEJr//////////wEaDO+token/with=chars")},
      {"GET without a body and dot segments", "GET", "bedrock.us-west-2.amazonaws.com",
       "/foundation-models/./a/../b/", "", {}, {{"accept", "*/*"}}, "", std::nullopt},
  };
}

std::string spec_json(const OracleCase& c, bool smithy, std::int64_t time_ms) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("method");
  w.string(c.method);
  if (smithy) {
    w.key("hostname");
    w.string(c.host);
    w.key("path");
    w.string(c.path);
    w.key("query");
    w.begin_object();
    for (const auto& [k, v] : c.query_decoded) {
      w.key(k);
      w.string(v);
    }
    w.end_object();
    w.key("time_ms");
    w.i64(time_ms);
  } else {
    w.key("url");
    w.string("https://" + c.host + c.path + (c.query.empty() ? "" : "?" + c.query));
  }
  w.key("headers");
  w.begin_object();
  if (smithy) {
    w.key("host");
    w.string(c.host);
  }
  for (const auto& [k, v] : c.headers) {
    w.key(smithy ? std::string(k == "X-Custom" ? "x-custom" : k) : k);
    w.string(v);
  }
  w.end_object();
  w.key("body");
  w.string(c.body);
  w.key("region");
  w.string(c.host.substr(c.host.find('.') + 1, c.host.find(".amazonaws") - c.host.find('.') - 1));
  w.key("service");
  w.string("bedrock");
  w.key("access_key");
  w.string("AKIDEXAMPLE");
  w.key("secret_key");
  w.string("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  w.key("session_token");
  if (c.session_token) {
    w.string(*c.session_token);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

Clock::time_point parse_amz_date(const std::string& text) {
  std::tm tm{};
  ::strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  return Clock::from_time_t(::timegm(&tm));
}

TEST(SigV4Test, SignaturesEqualBotocoreAndSmithy) {
  const std::string peers = std::string(RUDIVIR_SOURCE_DIR) + "/src/morvel/tests/peers";
  const std::string tests_dir = std::string(RUDIVIR_SOURCE_DIR) + "/tests";
  for (const auto& c : oracle_cases()) {
    SCOPED_TRACE(c.name);
    const std::string region =
        c.host.substr(c.host.find('.') + 1, c.host.find(".amazonaws") - c.host.find('.') - 1);
    http::Request request{c.method, "https://" + c.host + c.path + (c.query.empty() ? "" : "?" + c.query), {}, c.body, {}};
    for (const auto& [k, v] : c.headers) request.headers.push_back({k, v});
    AwsCredentials credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.session_token);

    // botocore signs at its own clock: sign at the time it names.
    auto boto = core::read_json_value(run_peer("/usr/bin/python3 " + peers + "/sigv4_botocore.py", spec_json(c, false, 0)));
    ASSERT_TRUE(boto) << "botocore peer failed";
    const auto boto_date = std::string(*boto->as_object()->get("x-amz-date")->as_str());
    auto ours = sigv4_headers(request, region, "bedrock", credentials, parse_amz_date(boto_date));
    ASSERT_TRUE(ours);
    EXPECT_EQ(header(*ours, "x-amz-date"), boto_date);
    EXPECT_EQ(header(*ours, "authorization"), std::string(*boto->as_object()->get("authorization")->as_str()));

    auto smithy = core::read_json_value(run_peer("RUDIVIR_TESTS_DIR=" + tests_dir + " node " + peers + "/sigv4_smithy.mjs",
                                                 spec_json(c, true, 1704164645000)));
    ASSERT_TRUE(smithy) << "smithy peer failed";
    auto at_fixed = sigv4_headers(request, region, "bedrock", credentials, kTime);
    ASSERT_TRUE(at_fixed);
    EXPECT_EQ(header(*at_fixed, "x-amz-date"), "20240102T030405Z");
    EXPECT_EQ(header(*at_fixed, "authorization"), std::string(*smithy->as_object()->get("authorization")->as_str()));
    if (c.session_token) {
      EXPECT_EQ(header(*at_fixed, "x-amz-security-token"), *c.session_token);
    }
  }
}

TEST(SigV4Test, HeadersAddedSignedAndLeftOut) {
  AwsCredentials plain("AKID", "secret");
  AwsCredentials with_token("AKID", "secret", std::string("tok"));
  http::Request request{"POST", "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/invoke", {}, "{}", {}};
  request.headers = {{"content-type", "application/json"},
                     {"User-Agent", "rudivir"},
                     {"X-Amzn-Trace-Id", "Root=1"},
                     {"authorization", "old"},
                     {"transfer-encoding", "chunked"}};

  auto without = sigv4_headers(request, "us-east-1", "bedrock", plain, kTime);
  ASSERT_TRUE(without);
  ASSERT_EQ(without->size(), 2u);
  EXPECT_EQ((*without)[0].name, "x-amz-date");
  EXPECT_EQ((*without)[1].name, "authorization");
  EXPECT_EQ(signed_headers((*without)[1].value), "content-type;host;x-amz-date");
  EXPECT_TRUE((*without)[1].value.starts_with("AWS4-HMAC-SHA256 Credential=AKID/20240102/us-east-1/bedrock/aws4_request, "));

  auto with = sigv4_headers(request, "us-east-1", "bedrock", with_token, kTime);
  ASSERT_TRUE(with);
  ASSERT_EQ(with->size(), 3u);
  EXPECT_EQ((*with)[2], (http::Header{"x-amz-security-token", "tok"}));
  EXPECT_EQ(signed_headers((*with)[1].value), "content-type;host;x-amz-date;x-amz-security-token");

  // Another second, another date and signature; another body, another signature.
  auto later = sigv4_headers(request, "us-east-1", "bedrock", plain, kTime + std::chrono::seconds(1));
  EXPECT_NE(header(*later, "x-amz-date"), header(*without, "x-amz-date"));
  EXPECT_NE(header(*later, "authorization"), header(*without, "authorization"));
  http::Request other = request;
  other.body = "{} ";
  EXPECT_NE(header(*sigv4_headers(other, "us-east-1", "bedrock", plain, kTime), "authorization"),
            header(*without, "authorization"));
}

TEST(SigV4Test, RefusalsNameTheirFingerprint) {
  AwsCredentials credentials("AKID", "secret");
  struct Case {
    std::string name;
    http::Request request;
    std::string region;
    Clock::time_point time;
    std::string fingerprint;
  };
  const std::string url = "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/invoke";
  std::vector<Case> cases = {
      {"header value that would end the line", {"POST", url, {{"x-a", "v\r\nx-b: y"}}, "", {}}, "us-east-1", kTime,
       "stream-body"},
      {"header name that is no token", {"POST", url, {{"bad name", "v"}}, "", {}}, "us-east-1", kTime, "stream-body"},
      {"region that cannot form a scope", {"POST", url, {}, "", {}}, "us east", kTime, "sigv4-params"},
      {"time before the epoch", {"POST", url, {}, "", {}}, "us-east-1", Clock::time_point(std::chrono::seconds(-5)),
       "sigv4-params"},
      {"URL that does not parse", {"POST", "not a url", {}, "", {}}, "us-east-1", kTime, "signable-request"},
      {"header value that is not UTF-8", {"POST", url, {{"x-a", "\xff"}}, "", {}}, "us-east-1", kTime,
       "signable-request"},
  };
  for (const auto& c : cases) {
    auto result = sigv4_headers(c.request, c.region, "bedrock", credentials, c.time);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.fingerprint) << c.name;
  }
}

TEST(SigV4Test, StrategyAuthorizesInvalidatesAndLogs) {
  auto strategy = aws_sigv4_strategy("us-east-1", "bedrock", AwsCredentials("AKID", "secret", std::string("tok")),
                                     [] { return kTime; });
  EXPECT_EQ(strategy->name(), "aws_sigv4");
  EXPECT_FALSE(strategy->static_credential());
  core::ScopedLogCapture capture(core::LogLevel::Debug);
  http::Request request{"POST", "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/invoke",
                        {{"User-Agent", "rudivir"}}, "{}", {}};
  ASSERT_TRUE(test_support::run(strategy->authorize(request)));
  ASSERT_EQ(request.headers.size(), 4u);
  EXPECT_EQ(request.headers[0].name, "User-Agent");
  EXPECT_EQ(request.headers[3].name, "x-amz-security-token");

  auto invalidated = test_support::run(strategy->invalidate());
  ASSERT_FALSE(invalidated);
  EXPECT_EQ(invalidated.error().message(), "auth credential expired; refresh required");
  http::Request again{"POST", "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/invoke", {}, "{}", {}};
  EXPECT_TRUE(test_support::run(strategy->authorize(again)));

  http::Request broken{"POST", "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/invoke", {{"x", "a\nb"}}, "", {}};
  auto refused = test_support::run(strategy->authorize(broken));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "auth strategy 'aws_sigv4' rejected by upstream (fingerprint: stream-body)");
  EXPECT_EQ(broken.headers.size(), 1u);

  std::size_t applied = 0;
  for (const auto& event : capture.events()) {
    if (event.event != "llm.auth.sigv4.applied") continue;
    ++applied;
    EXPECT_EQ(event.target, "rudivir_morvel::llm::deployment::auth");
    ASSERT_EQ(event.fields.size(), 3u);
    EXPECT_EQ(event.fields[0].key, "auth_strategy_kind");
    EXPECT_EQ(event.field("auth_strategy_kind"), "aws_sigv4");
    EXPECT_EQ(event.field("region"), "us-east-1");
    EXPECT_EQ(event.field("service"), "bedrock");
  }
  EXPECT_EQ(applied, 2u);
}

}  // namespace
}  // namespace rudivir::morvel::auth

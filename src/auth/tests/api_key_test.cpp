#include "auth/api_key.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace rudivir::auth {
namespace {

using Headers = std::vector<std::pair<std::string_view, std::string_view>>;

std::string check(const ApiKeyConfig& config, Headers headers, std::string_view query = {}) {
  auto r = api_key_check(config, ApiKeyRequest{headers, query});
  if (r) return "ok:" + r->key_prefix;
  return std::to_string(r.error().status) + " " + std::string(r.error().code) + " " + std::string(r.error().error);
}

TEST(ApiKey, DigestsAndConstantTimeCheck) {
  ApiKeyConfig config = ApiKeyConfig::create({"alpha-key", "beta", "beta"});
  ASSERT_EQ(config.key_hashes.size(), 3u);  // duplicates kept
  EXPECT_EQ(config.key_hashes[1], config.key_hashes[2]);
  EXPECT_EQ(config.header_name, "X-API-Key");
  EXPECT_FALSE(config.query_param);
  // Known SHA-256 of "abc": the digest is the plain one, raw bytes.
  Sha256Bytes abc = sha256_digest("abc");
  EXPECT_EQ(abc[0], 0xba);
  EXPECT_EQ(abc[31], 0xad);
  EXPECT_TRUE(config.is_valid("alpha-key"));
  EXPECT_TRUE(config.is_valid("beta"));
  EXPECT_FALSE(config.is_valid("alpha-kez"));
  EXPECT_FALSE(config.is_valid(""));
  EXPECT_FALSE(ApiKeyConfig::create({}).is_valid(""));
  EXPECT_TRUE(ApiKeyConfig::create({""}).is_valid(""));
}

TEST(ApiKey, RequestCheck) {
  ApiKeyConfig none = ApiKeyConfig::create({});
  ApiKeyConfig keys = ApiKeyConfig::create({"abcdefghij", "short", "a b!", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"});
  keys.query_param = "api_key";
  struct Case {
    const char* name;
    const ApiKeyConfig* config;
    Headers headers;
    std::string_view query;
    std::string expected;
  };
  const Case cases[] = {
      {"empty list, no key", &none, {}, "", "401 MISSING_API_KEY missing API key"},
      {"empty list, a key", &none, {{"X-API-Key", "x"}}, "", "403 INVALID_API_KEY Forbidden"},
      {"header, ten bytes", &keys, {{"x-api-key", "abcdefghij"}}, "", "ok:abcdefgh"},
      {"header, five bytes", &keys, {{"X-API-Key", "short"}}, "", "ok:short"},
      {"empty header value", &keys, {{"X-API-Key", ""}}, "api_key=short", "403 INVALID_API_KEY Forbidden"},
      {"first header wins", &keys, {{"X-API-Key", "short"}, {"X-API-Key", "bad"}}, "", "ok:short"},
      {"non-ASCII header -> query", &keys, {{"X-API-Key", "sh\xc3\xa9"}}, "api_key=short", "ok:short"},
      {"control byte header", &keys, {{"X-API-Key", "a\nb"}}, "", "401 MISSING_API_KEY missing API key"},
      {"form decoding", &keys, {}, "x=1&api_key=a+b%21", "ok:a b!"},
      {"piece without =", &keys, {}, "api_key&api_key=short", "ok:short"},
      {"first piece wins", &keys, {}, "api_key=short&api_key=abcdefghij", "ok:short"},
      {"NUL ends the search", &keys, {}, "api_key=%00&api_key=short", "401 MISSING_API_KEY missing API key"},
      {"bad UTF-8 ends the search", &keys, {}, "api_key=%ff&api_key=short", "401 MISSING_API_KEY missing API key"},
      {"stray % kept", &keys, {}, "api_key=%zz", "403 INVALID_API_KEY Forbidden"},
      {"names are not decoded", &keys, {}, "api%5Fkey=short", "401 MISSING_API_KEY missing API key"},
      {"prefix keeps characters whole", &keys, {}, "api_key=%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9", "ok:\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(*c.config, c.headers, c.query), c.expected) << c.name;

  ApiKeyConfig bad_name = keys;
  bad_name.header_name = "X API Key";
  EXPECT_EQ(check(bad_name, {{"X API Key", "short"}}), "401 MISSING_API_KEY missing API key");
}

TEST(ApiKey, RefusedKeyIsLoggedWithoutTheKey) {
  core::ScopedLogCapture capture;
  ApiKeyConfig keys = ApiKeyConfig::create({"right"});
  EXPECT_EQ(check(keys, {{"X-API-Key", "wrong-secret-value"}}), "403 INVALID_API_KEY Forbidden");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "rudivir_orlan::auth::api_key");
  EXPECT_EQ(events[0].event, "API key validation failed");
  EXPECT_TRUE(events[0].fields.empty());
}

}  // namespace
}  // namespace rudivir::auth

// The guarded outbound client against a server on 127.0.0.1.
#include "orlan/outbound/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "../../http/tests/local_server.h"

namespace rudivir::orlan {
namespace {

using rudivir::http::testing::LocalServer;
using rudivir::http::testing::ServerReply;
using rudivir::http::testing::ServerRequest;
using netguard::PrivateAddressPolicy;

// Folds both outcomes of a call into one string, so a single comparison covers a reply ("status
// 404") as well as the rendered text of an error.
std::string outcome(const std::expected<HttpResponse, HttpClientError>& r) {
  return r ? "status " + std::to_string(r->status) : r.error().to_string();
}

TEST(GuardedHttpClientTest, TheUrlCheckRefusesBeforeConnecting) {
  GuardedHttpClient client;
  struct Case {
    const char* url;
    const char* result;
  };
  // The bracketed literal is an IPv4-mapped address: a9fe is 169.254, so it names the same host as
  // the dotted row below it. The mapped form reports the metadata message, the dotted form the
  // private-network one.
  const Case cases[] = {
      {"http://METADATA.google.internal/computeMetadata", "SSRF blocked: URL points to cloud metadata endpoint"},
      {"http://[::ffff:a9fe:a9fe]/", "SSRF blocked: URL points to cloud metadata endpoint"},
      {"http://169.254.169.254/latest/", "SSRF blocked: URL points to private/loopback network"},
      {"http://127.0.0.1:9/", "SSRF blocked: URL points to private/loopback network"},
      {"http://localhost/", "SSRF blocked: URL points to private/loopback network"},
      {"ftp://example.com/", "SSRF blocked: unsupported URL scheme 'ftp': only http and https are allowed"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(client.get(c.url)), c.result) << c.url;
  auto malformed = client.get("not a url");
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().to_string().starts_with("invalid URL: malformed URL: ")) << malformed.error().to_string();

  GuardedHttpClient loopback;
  // This policy admits loopback and still refuses link-local addresses such as 169.254.169.254. It
  // also gives the "GE T" request a permitted address, leaving the space in the method as the
  // cause of its refusal.
  loopback.with_first_hop_policy(PrivateAddressPolicy::AllowLoopback);
  EXPECT_EQ(outcome(loopback.get("http://169.254.169.254/")), "SSRF blocked: URL points to private/loopback network");
  EXPECT_EQ(outcome(loopback.request("GE T", "http://127.0.0.1:9/", std::nullopt, std::nullopt)),
            "invalid URL: invalid HTTP method: GE T");

  GuardedHttpClient listed;
  listed.with_allowed_hosts({"Example.COM"});
  EXPECT_TRUE(listed.check_url("https://example.com/x"));
  EXPECT_EQ(outcome(listed.get("https://other.example/")),
            "SSRF blocked: host 'other.example' is not in the allowed hosts list");
  GuardedHttpClient empty_list;
  // A list set to empty matches no host, which differs from a client on which no list was set.
  empty_list.with_allowed_hosts({});
  EXPECT_FALSE(empty_list.check_url("https://example.com/"));
}

TEST(GuardedHttpClientTest, AnswersOfEveryStatusAreResultsAndOnlyCleanHeadersAreKept) {
  LocalServer server([](const ServerRequest& r) {
    ServerReply reply;
    reply.status = r.path() == "/missing" ? 404 : 500;
    // The bytes after "caf" lie outside ASCII, so the client drops this header and keeps X-Plain.
    // X-Echo-Type returns the request's own content type, which lets the test see what post sent.
    reply.headers = {{"X-Plain", "ok"}, {"X-High", "caf\xc3\xa9"}, {"X-Echo-Type", r.header("content-type")}};
    reply.body = "bad \xff byte";
    return reply;
  });
  GuardedHttpClient client;
  client.with_first_hop_policy(PrivateAddressPolicy::AllowLoopback).with_max_retries(0);
  auto missing = client.get(server.url("/missing"));
  ASSERT_TRUE(missing) << outcome(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->headers.at("x-plain"), "ok");
  EXPECT_FALSE(missing->headers.contains("x-high"));
  // The byte 0xFF cannot occur in UTF-8, so it comes back as U+FFFD, the three bytes ef bf bd,
  // with the text on both sides kept.
  EXPECT_EQ(missing->body, "bad \xef\xbf\xbd byte");
  auto posted = client.post(server.url("/p"), "{}");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 500);
  EXPECT_EQ(posted->headers.at("x-echo-type"), "application/json");
}

TEST(GuardedHttpClientTest, TimeOutsOfIdempotentMethodsAreRetriedWithBackOff) {
  // The handler increments this while the test's thread is blocked inside the client call, hence
  // the atomic.
  std::atomic<int> attempts{0};
  LocalServer server([&](const ServerRequest&) {
    ++attempts;
    ServerReply reply;
    reply.delay = std::chrono::milliseconds(60000);  // never in time
    return reply;
  });
  GuardedHttpClient client;
  client.with_first_hop_policy(PrivateAddressPolicy::AllowLoopback).with_timeout(std::chrono::milliseconds(150));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(client.get(server.url("/slow"))), "request timed out");
  // The waits add up to 700 ms and four attempts of 150 ms to 600 ms, so about 1300 ms is
  // expected; the bound of 1200 leaves 100 ms of slack. The four attempts are the first one plus
  // three retries, the client's default.
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(attempts.load(), 4);
  // Three back-off waits (100, 200, 400 ms) beside four attempts of about 150 ms each.
  EXPECT_GE(took, std::chrono::milliseconds(1200));

  // Repeating a POST after a time-out could apply it twice, so the client gives up after one
  // attempt. The reset keeps the earlier GET attempts out of the count.
  attempts = 0;
  EXPECT_EQ(outcome(client.post(server.url("/slow"), "{}")), "request timed out");
  EXPECT_EQ(attempts.load(), 1);
}

TEST(GuardedHttpClientTest, RedirectsOffTheAllowListAreRefusedOnEveryHop) {
  LocalServer target([](const ServerRequest&) { return ServerReply{}; });
  LocalServer server([&](const ServerRequest&) {
    ServerReply reply;
    reply.status = 302;
    reply.headers = {{"Location", "http://localhost:" + std::to_string(target.port()) + "/"}};
    return reply;
  });
  GuardedHttpClient client;
  client.with_first_hop_policy(PrivateAddressPolicy::AllowLoopback).with_allowed_hosts({"127.0.0.1"});
  auto refused = client.get(server.url("/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpClientError::Kind::SsrfBlocked);
  EXPECT_NE(refused.error().message.find("redirect refused: "), std::string::npos) << refused.error().message;
}

// Stands in for DNS, so the proxy tests need no network. Names other than inside.example get the
// public address; parse is dereferenced unchecked because both literals are valid.
rudivir::http::Resolver lookup_table() {
  return [](std::string_view host) -> std::expected<std::vector<rudivir::http::IpAddr>, rudivir::http::ResolveError> {
    // "inside" names a loopback service; "service" a public one (a documentation address:
    // only the proxy is ever connected to).
    const char* address = host == "inside.example" ? "127.0.0.1" : "192.0.2.10";
    return std::vector<rudivir::http::IpAddr>{*rudivir::http::IpAddr::parse(address)};
  };
}

// Cleans up even when an ASSERT leaves the test early. The destructor unsets the variable and does
// not restore an earlier value; the name is kept as a bare pointer, so pass a string literal.
struct ScopedVariable {
  ScopedVariable(const char* n, const std::string& value) : name(n) { ::setenv(name, value.c_str(), 1); }
  ~ScopedVariable() { ::unsetenv(name); }
  const char* name;
};

TEST(GuardedHttpClientTest, AProxyIsNoWayAroundTheAddressGuard) {
  LocalServer proxy([](const ServerRequest& r) {
    ServerReply reply;
    // A plain http request sent to a proxy carries the absolute URL as its target, so echoing it
    // proves the route taken.
    reply.body = r.target;
    return reply;
  });
  GuardedHttpClient client;
  client.with_max_retries(0).with_lookup(lookup_table()).with_proxy(proxy.url("/"));
  // A public target goes to the proxy by name.
  auto answered = client.get("http://service.example/status?x=1");
  ASSERT_TRUE(answered) << outcome(answered);
  EXPECT_EQ(answered->body, "http://service.example/status?x=1");
  // A name that resolves to a private address is refused before the proxy hears of it.
  auto inside = client.get("http://inside.example/admin");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().kind, HttpClientError::Kind::SsrfBlocked) << outcome(inside);
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(GuardedHttpClientTest, ProxyVariablesAreReadOnlyWhenAskedFor) {
  LocalServer proxy([](const ServerRequest& r) {
    ServerReply reply;
    reply.body = "proxy " + r.target;
    return reply;
  });
  LocalServer direct([](const ServerRequest&) {
    ServerReply reply;
    reply.body = "direct";
    return reply;
  });
  const std::string direct_url = "http://inside.example:" + std::to_string(direct.port()) + "/";
  ScopedVariable http_proxy("HTTP_PROXY", proxy.url("/"));
  {
    // Not asked for: the variable is ignored and the guard meets the real destination.
    GuardedHttpClient client;
    client.with_max_retries(0).with_lookup(lookup_table()).with_first_hop_policy(PrivateAddressPolicy::AllowLoopback);
    auto answered = client.get(direct_url);
    ASSERT_TRUE(answered) << outcome(answered);
    EXPECT_EQ(answered->body, "direct");
  }
  EXPECT_EQ(proxy.request_count(), 0u);
  {
    // The space, the leading dot and the capitals must not stop this entry from matching
    // inside.example.
    ScopedVariable no_proxy("NO_PROXY", " other.test, .Inside.Example");
    GuardedHttpClient client;
    client.with_max_retries(0).with_lookup(lookup_table()).with_first_hop_policy(PrivateAddressPolicy::AllowLoopback);
    client.with_environment_proxies();
    auto answered = client.get(direct_url);  // listed in NO_PROXY: straight to the service
    ASSERT_TRUE(answered) << outcome(answered);
    EXPECT_EQ(answered->body, "direct");
    auto proxied = client.get("http://service.example/a");
    ASSERT_TRUE(proxied) << outcome(proxied);
    EXPECT_EQ(proxied->body, "proxy http://service.example/a");
  }
  EXPECT_EQ(proxy.request_count(), 1u);
}

}  // namespace
}  // namespace rudivir::orlan

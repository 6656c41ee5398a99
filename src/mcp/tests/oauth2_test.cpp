// The OAuth 2.1 client with PKCE: the authorization URL and its PKCE values, the endpoint
// checks, the state comparison, a real code flow against an authorization server (npm
// oidc-provider) with refresh, and the token endpoint's answers a stub scripts.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "mcp/auth/oauth2.h"
#include "mcp/tests/client_test_support.h"
#include "url/url.h"

namespace rudivir::mcp {
namespace {

using testing::HttpStub;
using testing::StubAnswer;

// Blocks the test thread until the coroutine has finished on the shared thread pool, then moves
// its result out. The void branch returns nothing, which lets the same helper drive cache_token
// and forget_token.
template <class T>
T run(boost::asio::awaitable<T> work) {
  auto done = core::async::block_on(core::async::ThreadPoolHost::shared(), std::move(work));
  EXPECT_TRUE(done);
  if constexpr (!std::is_void_v<T>) return std::move(*done);
}

// Flattens success to "ok" and failure to its message, so one string comparison covers both
// outcomes in the tables below.
std::string outcome(const std::expected<void, OAuth2Error>& got) { return got ? "ok" : got.error().message(); }

std::string query_param(std::string_view url, std::string_view key) {
  std::string_view rest = url.substr(url.find('?') + 1);
  while (!rest.empty()) {
    std::string_view pair = rest.substr(0, rest.find('&'));
    // The last pair has no '&' after it, so its size plus one would run past the end; the min
    // keeps remove_prefix within the view.
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return url::percent_decode(pair.substr(eq + 1), true);
  }
  return {};
}

// Checks the alphabet only: an empty string passes, and '=' padding is rejected. Callers check the
// length separately. The cast matters because isalnum is undefined for negative char values.
bool is_base64url(std::string_view text) {
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// The authorization endpoint already carries a query with an escaped space, so the URL test can
// show that both survive when parameters are appended. Scopes and client secret stay unset; tests
// that need them add them. The localhost flag is what lets a plain http loopback token endpoint
// through.
OAuth2Config config_for(std::string token_endpoint) {
  OAuth2Config config;
  config.client_id = "cid";
  config.token_endpoint = std::move(token_endpoint);
  config.authorization_endpoint = "https://auth.example.com/authorize?tenant=a%20b";
  config.redirect_uri = "http://localhost/cb";
  config.allow_insecure_localhost = true;
  return config;
}

// Builds two requests from one config, because freshness can only be seen by comparing them. The
// fixed head and tail of the URL are compared literally; the random values between them are
// checked by length, alphabet and their relation to the returned request.
TEST(OAuth2ClientTest, BuildsTheAuthorizationUrlWithPkceAndState) {
  OAuth2Config config = config_for("https://auth.example.com/token");
  config.scopes = {"read", "write"};
  auto first = build_authorization_request(config);
  auto second = build_authorization_request(config);
  ASSERT_TRUE(first && second);
  const std::string& url = first->authorization_url;
  // The literal stops at "state=" because what follows differs on every call. New parameters join
  // the existing query with '&' rather than a second '?'.
  EXPECT_TRUE(url.starts_with("https://auth.example.com/authorize?tenant=a%20b&response_type=code&client_id=cid"
                              "&redirect_uri=http%3A%2F%2Flocalhost%2Fcb&state="))
      << url;
  EXPECT_TRUE(url.ends_with("&code_challenge_method=S256&scope=read+write")) << url;
  for (const OAuth2AuthRequest* request : {&*first, &*second}) {
    // 43 characters is the unpadded base64url length of 32 bytes: 256 bits at 6 per character,
    // rounded up. It is also the shortest verifier PKCE permits.
    EXPECT_EQ(request->verifier.size(), 43u);
    EXPECT_EQ(request->state.size(), 43u);
    EXPECT_TRUE(is_base64url(request->verifier) && is_base64url(request->state));
    EXPECT_EQ(query_param(request->authorization_url, "state"), request->state);
    // The URL must carry the challenge of this very verifier, since the server repeats the
    // computation when the code is redeemed and compares the two.
    EXPECT_EQ(query_param(request->authorization_url, "code_challenge"), pkce_challenge(request->verifier));
  }
  EXPECT_NE(first->verifier, second->verifier);
  EXPECT_NE(first->state, second->state);
  // The state travels in the URL while the verifier must stay with the client until redemption, so
  // one value may not serve as both.
  EXPECT_NE(first->verifier, first->state);

  // Without scopes the parameter is left out altogether instead of being sent empty.
  config.scopes.clear();
  EXPECT_TRUE(build_authorization_request(config)->authorization_url.ends_with("&code_challenge_method=S256"));
  // The challenge of the published example verifier.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  // Each failing case starts again from the good config, so the one field changed is the only
  // possible cause of its error.
  OAuth2Config missing = config;
  missing.authorization_endpoint.reset();
  EXPECT_EQ(build_authorization_request(missing).error().message(), "missing required field: authorization_endpoint");
  missing = config;
  missing.redirect_uri.reset();
  EXPECT_EQ(build_authorization_request(missing).error().message(), "missing required field: redirect_uri");
  missing = config;
  missing.authorization_endpoint = "no scheme";
  EXPECT_EQ(build_authorization_request(missing).error().kind, OAuth2ErrorKind::InvalidEndpoint);
}

TEST(OAuth2ClientTest, ChecksEndpointsAndTheCallbackState) {
  const std::string insecure = "insecure endpoint scheme: HTTPS required (set allow_insecure_localhost=true for tests)";
  struct Case {
    std::string endpoint;
    bool allow_insecure_localhost;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://auth.example.com/token", false, "ok"},
      {"http://localhost:8080/token", false, insecure},
      {"http://localhost:8080/token", true, "ok"},
      {"http://127.9.9.9/token", true, "ok"},
      {"http://[::1]:9/token", true, "ok"},
      {"http://auth.example.com/token", true, insecure},
      {"http://10.0.0.1/token", true, insecure},
      {"ftp://auth.example.com/token", true, insecure},
      {"https://10.0.0.1/token", false, "invalid endpoint: MCP transport error: URL points to private network"},
      {"https://127.0.0.1/token", true, "invalid endpoint: MCP transport error: URL points to private network"},
      {"no scheme", false, "invalid endpoint: parse error: missing-scheme-non-relative-URL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(validate_oauth_endpoint(c.endpoint, c.allow_insecure_localhost)), c.expected) << c.endpoint;
  }
  // The token endpoint is checked when the client is created, so a config that breaks the rule
  // never yields a client.
  OAuth2Config config = config_for("http://localhost:1/token");
  config.allow_insecure_localhost = false;
  EXPECT_EQ(OAuth2Client::create(config).error().message(), insecure);

  // "abd" has the right length and differs in the last character; "abcd" has the right prefix but
  // is longer. Both must give the same message, so neither a prefix match nor equal length is
  // enough.
  EXPECT_EQ(outcome(verify_state("abc", "abc")), "ok");
  EXPECT_EQ(outcome(verify_state("abc", "abd")), "state parameter mismatch — possible CSRF / replay");
  EXPECT_EQ(outcome(verify_state("abc", "abcd")), "state parameter mismatch — possible CSRF / replay");
}

// Joins the four fields with spaces and writes "-" for an absent refresh token, so defaults filled
// in by the client become visible: a bare access token "at" reads as "at Bearer 3600 -".
std::string token_outcome(const std::expected<OAuth2Token, OAuth2Error>& got) {
  if (!got) return got.error().message();
  return fmt::format("{} {} {} {}", got->access_token, got->token_type, got->expires_in,
                     got->refresh_token.value_or("-"));
}

TEST(OAuth2ClientTest, ReadsTheTokenEndpointsAnswers) {
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  struct Case {
    StubAnswer answer;
    std::string expected;  // a prefix of the outcome
  };
  // An HTML body or a non-string "error" falls back to unknown_error. A missing token_type becomes
  // Bearer and a missing expires_in becomes 3600. The padded answer is valid JSON of about 1.1
  // million bytes, so only the 1048576-byte limit can reject it. The redirect is refused rather
  // than followed, which keeps the code and verifier from being posted to another address.
  const std::vector<Case> cases = {
      {StubAnswer{400, R"({"error":"invalid_grant","error_description":"code abc123 was used"})", json},
       "token endpoint rejected request: status=400 oauth_error=invalid_grant"},
      {StubAnswer{500, "<html><body>down</body></html>", {{"Content-Type", "text/html"}}},
       "token endpoint rejected request: status=500 oauth_error=unknown_error"},
      {StubAnswer{401, R"({"error":7})", json}, "token endpoint rejected request: status=401 oauth_error=unknown_error"},
      {StubAnswer{200, R"({"access_token":"at","unknown":1})", json}, "at Bearer 3600 -"},
      {StubAnswer{200, R"({"access_token":"at","token_type":"DPoP","expires_in":60,"refresh_token":"rt"})", json},
       "at DPoP 60 rt"},
      {StubAnswer{200, R"({"token_type":"Bearer"})", json}, "malformed token response: missing field `access_token`"},
      {StubAnswer{200, R"({"access_token":"at","x":")" + std::string(1'100'000, 'a') + "\"}", json},
       "malformed token response: token response exceeds 1048576 bytes"},
      {StubAnswer{200, R"({"access_token":"late"})", json, 3000}, "transport error: "},
      {StubAnswer{307, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}}, "transport error: redirect refused: "},
  };
  for (const Case& c : cases) {
    // A fresh stub with a single answer for each case keeps one case from consuming the answer of
    // another.
    HttpStub stub({c.answer});
    ASSERT_TRUE(stub.ready());
    auto client = OAuth2Client::create(config_for(stub.url("/token")));
    ASSERT_TRUE(client) << client.error().message();
    // Short enough that the "late" answer, whose body would otherwise be accepted, ends as a
    // transport error.
    client->set_token_request_timeout(std::chrono::milliseconds(500));
    const std::string got = token_outcome(run(client->redeem_authorization_code("code", "verifier")));
    // A prefix is compared because the transport errors go on with details that the table leaves
    // open.
    EXPECT_TRUE(got.starts_with(c.expected)) << got << "\nexpected: " << c.expected;
    // Only the first case contains this text. An error_description is free text from the server
    // and may echo the code, so it must not reach a message that could be logged.
    EXPECT_EQ(got.find("abc123"), std::string::npos) << "the description stays out of the message";
  }
}

TEST(OAuth2ClientTest, SendsItsFormPairsInOrder) {
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  // The stub's answers are used in the order of the requests. The first lifetime is the largest
  // 64-bit unsigned value, so adding it to the current time would wrap round to a moment in the
  // past; the expiry must stop at the maximum instead.
  HttpStub stub({StubAnswer{200, R"({"access_token":"a","expires_in":18446744073709551615})", json},
                 StubAnswer{200, R"({"access_token":"b"})", json}, StubAnswer{200, R"({"access_token":"c"})", json}});
  ASSERT_TRUE(stub.ready());
  OAuth2Config config = config_for(stub.url("/token"));
  config.scopes = {"read", "write"};
  // Sent raw, '&' and '=' would split the secret into extra form pairs; encoded, it arrives as
  // s%26%3Dcret.
  config.client_secret = "s&=cret";
  auto client = OAuth2Client::create(config);
  ASSERT_TRUE(client);
  auto first = run(client->redeem_authorization_code("c 1", "v"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->expires_at, std::numeric_limits<std::uint64_t>::max());
  // Read before the request, so it is a lower bound for the client's own clock reading. The second
  // answer has no expires_in, hence the default of 3600, and the upper bound leaves two seconds
  // for the request itself.
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto second = run(client->refresh_token("r/t"));
  ASSERT_TRUE(second);
  EXPECT_GE(second->expires_at, before + 3600);
  EXPECT_LE(second->expires_at, before + 3602);
  config.client_secret.reset();
  config.scopes.clear();
  // The temporary client lives until the end of the full expression, and run blocks inside it, so
  // the coroutine does not outlive the client it works on.
  ASSERT_TRUE(run(OAuth2Client::create(config)->refresh_token("r")));

  const core::Value log = stub.log();
  ASSERT_EQ(log.as_array()->size(), 3u);
  auto body = [&](std::size_t i) {
    return std::string((*log.as_array())[i].object_unchecked().get("body")->as_str().value_or(""));
  };
  // Redemption sends no scope although two are configured, while the refresh below does. The space
  // in "c 1" becomes '+', as form encoding requires.
  EXPECT_EQ(body(0),
            "grant_type=authorization_code&code=c+1&redirect_uri=http%3A%2F%2Flocalhost%2Fcb&client_id=cid"
            "&code_verifier=v&client_secret=s%26%3Dcret");
  EXPECT_EQ(body(1), "grant_type=refresh_token&refresh_token=r%2Ft&client_id=cid&scope=read+write&client_secret=s%26%3Dcret");
  // With neither secret nor scopes, both pairs disappear instead of going out with empty values.
  EXPECT_EQ(body(2), "grant_type=refresh_token&refresh_token=r&client_id=cid");
  const auto& headers = (*log.as_array())[0].object_unchecked().get("headers")->object_unchecked();
  EXPECT_EQ(headers.get("Content-Type")->as_str().value_or(""), "application/x-www-form-urlencoded");

  // Redeeming needs the redirect URI, and nothing is sent without it.
  config.redirect_uri.reset();
  // Creation succeeds without a redirect URI, since refreshing does not need one; the error comes
  // only from redeeming. The log still holding three requests shows that the check precedes any
  // sending.
  auto unconfigured = OAuth2Client::create(config);
  EXPECT_EQ(token_outcome(run(unconfigured->redeem_authorization_code("c", "v"))),
            "missing required field: redirect_uri");
  EXPECT_EQ(stub.log().as_array()->size(), 3u);
}

// A second store under the same key replaces the first. The last field is the expiry in Unix
// seconds, so 5 and 6 are long past: cached_token returns what is stored without judging its age,
// which is left to get_valid_token.
TEST(OAuth2ClientTest, KeepsTokensByKey) {
  auto client = OAuth2Client::create(config_for("https://auth.example.com/token"));
  ASSERT_TRUE(client);
  EXPECT_EQ(run(client->cached_token("k")), std::nullopt);
  run(client->cache_token("k", OAuth2Token{"one", "Bearer", 1, {}, {}, {}, 5}));
  run(client->cache_token("k", OAuth2Token{"two", "Bearer", 1, {}, {}, {}, 6}));
  EXPECT_EQ(run(client->cached_token("k"))->access_token, "two");
  run(client->forget_token("k"));
  EXPECT_EQ(run(client->cached_token("k")), std::nullopt);
}

// Whole seconds since the Unix epoch, the same unit as a token's expires_at.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(OAuth2ClientTest, ValidTokensRefreshNearExpiryAndRevocationReportsTheStatus) {
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  // Answers in the order used: a refresh, a refused refresh, an accepted revocation and a failed
  // one. A request from a step that should send none would shift every later answer, so keep this
  // list in step with the calls.
  HttpStub stub({StubAnswer{200, R"({"access_token":"fresh","expires_in":3600})", json},
                 StubAnswer{400, R"({"error":"invalid_grant"})", json}, StubAnswer{200, "", {}},
                 StubAnswer{503, "busy", {}}});
  ASSERT_TRUE(stub.ready());
  auto client = OAuth2Client::create(config_for(stub.url("/token")));
  ASSERT_TRUE(client);
  EXPECT_EQ(token_outcome(run(client->get_valid_token("k"))),
            "missing required field: cached token (call redeem_authorization_code first)");
  const std::uint64_t now = unix_now();
  run(client->cache_token("k", OAuth2Token{"live", "Bearer", 3600, "r1", {}, {}, now + 3600}));
  EXPECT_EQ(run(client->get_valid_token("k"))->access_token, "live");  // no request
  EXPECT_EQ(stub.log().as_array()->size(), 0u);

  // Expiring within the 60-second margin: refreshed, the old refresh token kept.
  run(client->cache_token("k", OAuth2Token{"old", "Bearer", 60, "r1", {}, {}, now + 60}));
  // An expiry of now + 60 leaves at most 60 seconds at the time of the call, so the refresh is
  // due. The stub's answer names no refresh token, which is why "r1" has to be carried over, and
  // the merged token must also replace the cached one.
  auto refreshed = run(client->get_valid_token("k"));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->access_token, "fresh");
  EXPECT_EQ(refreshed->refresh_token, "r1");
  EXPECT_EQ(run(client->cached_token("k"))->access_token, "fresh");

  // A refused refresh leaves the cache alone; no refresh token, no request.
  run(client->cache_token("k", OAuth2Token{"old", "Bearer", 0, "r1", {}, {}, 0}));
  EXPECT_EQ(token_outcome(run(client->get_valid_token("k"))),
            "token endpoint rejected request: status=400 oauth_error=invalid_grant");
  EXPECT_EQ(run(client->cached_token("k"))->access_token, "old");
  // A separate key with an expired token and no refresh token: the only way forward is a new
  // authorization, so the error names the missing field.
  run(client->cache_token("n", OAuth2Token{"old", "Bearer", 0, {}, {}, {}, 0}));
  EXPECT_EQ(token_outcome(run(client->get_valid_token("n"))),
            "missing required field: refresh_token (cached access_token expired and no refresh available)");

  // An empty 200 answer counts as success, so the body is not parsed as a token response.
  EXPECT_EQ(outcome(run(client->revoke_token(stub.url("/revoke"), "tok", "access_token"))), "ok");
  // Only the status reaches the message; the body "busy" does not.
  EXPECT_EQ(outcome(run(client->revoke_token(stub.url("/revoke"), "tok", "refresh_token"))),
            "token endpoint rejected request: revocation status 503");
  // The revocation endpoint is an argument rather than part of the config, so it is checked on
  // each call. This one is refused before sending, and the log below ends at four: two refreshes
  // and two revocations.
  EXPECT_EQ(outcome(run(client->revoke_token("http://auth.example.com/revoke", "tok", "x"))),
            "insecure endpoint scheme: HTTPS required (set allow_insecure_localhost=true for tests)");
  const core::Value log = stub.log();
  ASSERT_EQ(log.as_array()->size(), 4u);
  EXPECT_EQ(std::string((*log.as_array())[2].object_unchecked().get("body")->as_str().value_or("")),
            "token=tok&token_type_hint=access_token&client_id=cid");
}

// A browser stand-in: follows nothing by itself, keeps cookies by name.
class Browser {
 public:
  // Redirects are switched off in the HTTP client because follow_until must see each hop itself,
  // to collect cookies and to stop at the callback.
  Browser() : client_(*http::ClientBuilder().timeout(std::chrono::seconds(10)).no_redirects().build()) {}

  // Follows redirects until one points at `stop_prefix`, and returns that location.
  std::string follow_until(std::string url, std::string_view stop_prefix) {
    // The bound turns a redirect loop into a test failure instead of a hang.
    for (int hop = 0; hop < 10; ++hop) {
      http::Request request = http::Request::get(url);
      std::string cookie;
      // Sends the whole jar to every URL, as in "a=1; b=2". Domain, path and expiry are not
      // tracked, which is enough for a flow that stays with one provider.
      for (const auto& [name, value] : jar_) cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
      if (!cookie.empty()) request.headers.push_back({"Cookie", cookie});
      auto response = client_.send(request);
      if (!response) {
        ADD_FAILURE() << url << ": " << response.error().to_string();
        return {};
      }
      // Header names are case-insensitive. Only the text before the first ';' is kept, so "sid=x;
      // Path=/" stores x under sid, and a later cookie of that name overwrites it.
      for (const auto& h : response->headers) {
        if (strcasecmp(h.name.c_str(), "set-cookie") != 0) continue;
        const std::string pair = h.value.substr(0, h.value.find(';'));
        const std::size_t eq = pair.find('=');
        if (eq != std::string::npos) jar_[pair.substr(0, eq)] = pair.substr(eq + 1);
      }
      auto location = response->header("Location");
      if (!location) {
        ADD_FAILURE() << "no redirect from " << url << " (status " << response->status << "): " << response->body;
        return {};
      }
      auto base = url::parse(url);
      url = url::parse(*location, &*base)->href();
      // Tested before the next request, so the callback address is returned without being fetched
      // and nothing has to answer there.
      if (url.starts_with(stop_prefix)) return url;
    }
    ADD_FAILURE() << "too many redirects";
    return {};
  }

 private:
  http::Client client_;
  std::map<std::string, std::string> jar_;
};

// Goes through the authorization step twice, because the first code is spent on the wrong verifier
// and the second is needed for the successful redemption, the refresh and the replay. Skipped when
// the npm package is not installed.
TEST(OAuth2ClientTest, RunsTheCodeFlowAgainstAnAuthorizationServer) {
  if (!testing::node_package_ready("oidc-provider")) GTEST_SKIP() << "the oidc-provider test peer is missing";
  testing::PeerProcess provider("RUDIVIR_TESTS_DIR=" + testing::tests_dir() + " exec node " + testing::peers_dir() +
                                "/oauth_provider.mjs");
  ASSERT_TRUE(provider.ready());
  OAuth2Config config;
  config.client_id = "mcp-public";
  config.token_endpoint = provider.url("/token");
  config.authorization_endpoint = provider.url("/auth");
  config.redirect_uri = fmt::format("http://localhost:{}/cb", provider.port());
  config.scopes = {"openid", "offline_access"};
  config.allow_insecure_localhost = true;
  auto client = OAuth2Client::create(config);
  ASSERT_TRUE(client) << client.error().message();

  auto request = build_authorization_request(config);
  ASSERT_TRUE(request);
  // offline_access is granted only when the user is asked.
  Browser browser;
  const std::string callback = browser.follow_until(request->authorization_url + "&prompt=consent", *config.redirect_uri);
  ASSERT_FALSE(callback.empty());
  // The state is compared before the code is touched: a callback that does not belong to this
  // request must not have its code redeemed.
  ASSERT_EQ(outcome(verify_state(request->state, query_param(callback, "state"))), "ok");
  const std::string code = query_param(callback, "code");
  ASSERT_FALSE(code.empty()) << callback;

  // A wrong verifier is refused by the server; the right one redeems the code.
  auto forged = run(client->redeem_authorization_code(code, std::string(43, 'A')));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message(), "token endpoint rejected request: status=400 oauth_error=invalid_grant");
  // A new request brings its own verifier and state; the same browser keeps the cookies of the
  // first round.
  auto request2 = build_authorization_request(config);
  const std::string callback2 = browser.follow_until(request2->authorization_url + "&prompt=consent", *config.redirect_uri);
  auto token = run(client->redeem_authorization_code(query_param(callback2, "code"), request2->verifier));
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_FALSE(token->access_token.empty());
  EXPECT_EQ(token->token_type, "Bearer");
  // The refresh token depends on the offline_access scope and the ID token on openid, both
  // requested above.
  ASSERT_TRUE(token->refresh_token);
  EXPECT_TRUE(token->id_token);

  auto refreshed = run(client->refresh_token(*token->refresh_token));
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_NE(refreshed->access_token, token->access_token);
  // Repeats a redemption that has already succeeded, with the correct verifier, so the refusal
  // shows that a code works once. It comes last because a server may revoke the tokens issued from
  // a replayed code, which would upset the refresh.
  auto reused = run(client->redeem_authorization_code(query_param(callback2, "code"), request2->verifier));
  EXPECT_EQ(token_outcome(reused), "token endpoint rejected request: status=400 oauth_error=invalid_grant");
}

}  // namespace
}  // namespace rudivir::mcp

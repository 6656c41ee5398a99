// The OIDC relying party against a real provider (the npm package oidc-provider) on
// 127.0.0.1: sign-in with PKCE and nonce, refresh, logout URL, and a forged state that
// never reaches the token endpoint.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/json.h"
#include "enterprise/sso/provider.h"
#include "http/client.h"
#include "test_support/peer_process.h"
#include "url/url.h"

namespace rudivir::enterprise::sso {
namespace {

using namespace std::chrono_literals;

// Prints {"port": P, "pid": N} once it listens.
std::string oidc_provider_command() {
  // The assignment in front of `exec` puts RUDIVIR_TEST_PEERS into node's environment. `exec`
  // replaces the shell with node, so no shell is left between the test and the peer.
  return "RUDIVIR_TEST_PEERS=" + test_support::npm_peers_dir() + " exec node " + RUDIVIR_SOURCE_DIR +
         "/src/enterprise/tests/oidc_provider_peer.mjs";
}

// A browser stand-in: follows nothing by itself, keeps cookies by name.
class Browser {
 public:
  // With redirects off, a 3xx answer comes back as it is. follow_until() needs its Location, and
  // get() can store the cookies set on that hop.
  Browser() : client_(*http::ClientBuilder().timeout(10s).no_redirects().build()) {}

  http::Response get(const std::string& url) {
    http::Request request = http::Request::get(url);
    std::string cookie;
    // Builds "a=1; b=2" in name order, since jar_ is a std::map. Stored cookies go with each
    // request whatever their path or lifetime, which is enough for one provider.
    for (const auto& [name, value] : jar_) cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    if (!cookie.empty()) request.headers.push_back({"Cookie", cookie});
    auto response = client_.send(request);
    EXPECT_TRUE(response) << url << ": " << (response ? "" : response.error().to_string());
    // The failure is already recorded above. A function that returns a value cannot use a fatal
    // assertion, so the caller gets a default Response instead.
    if (!response) return {};
    for (const auto& h : response->headers) {
      // strncasecmp looks at ten characters only, so the length test is what keeps a longer name
      // such as "Set-Cookie2" out.
      if (h.name.size() != 10 || strncasecmp(h.name.c_str(), "set-cookie", 10) != 0) continue;
      // "sid=abc; Path=/" is cut to "sid=abc". Without a ';' find gives npos and the whole value
      // stays.
      std::string pair = h.value.substr(0, h.value.find(';'));
      std::size_t eq = pair.find('=');
      // The first '=' splits the pair, so "k=a=b" stores "a=b" under "k". A cookie set again
      // replaces its earlier value.
      if (eq != std::string::npos) jar_[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    return *response;
  }

  // Follows redirects until one points at `stop_prefix`, and returns that location.
  std::string follow_until(std::string url, std::string_view stop_prefix) {
    // The limit of ten requests turns a redirect loop into a test failure instead of a hang.
    for (int hop = 0; hop < 10; ++hop) {
      http::Response r = get(url);
      auto location = r.header("Location");
      if (!location) {
        ADD_FAILURE() << "no redirect from " << url << " (status " << r.status << "): " << r.body;
        return {};
      }
      auto base = url::parse(url);
      auto next = url::parse(*location, &*base);
      url = next->href();
      // The check comes before the next get(), so the callback URL is returned without being
      // requested and its code stays unused.
      if (url.starts_with(stop_prefix)) return url;
    }
    ADD_FAILURE() << "too many redirects";
    return {};
  }

 private:
  http::Client client_;
  std::map<std::string, std::string> jar_;
};

// Returns the value of the first match, or an empty string when the key is absent. Callers that
// need the parameter must therefore check for empty.
std::string query_param(const std::string& url, std::string_view key) {
  std::string_view rest = url;
  rest.remove_prefix(std::min(rest.size(), rest.find('?') + 1));
  while (!rest.empty()) {
    std::string_view pair = rest.substr(0, rest.find('&'));
    // The extra one skips the '&'; the minimum covers the last pair, which has none. Looking for
    // "state" in "code=a&state=b" drops seven characters and leaves "state=b".
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return url::percent_decode(pair.substr(eq + 1), true);
  }
  return {};
}

// A null pointer or a value that is no array gives an empty list, and an item that is no string
// becomes an empty entry.
std::vector<std::string> strings(const core::Value* v) {
  std::vector<std::string> out;
  if (v && v->as_array()) {
    for (const auto& item : *v->as_array()) out.emplace_back(item.as_str().value_or(""));
  }
  return out;
}

TEST(SsoOidcProvider, SignsInRefreshesAndBuildsTheLogoutUrl) {
  if (!test_support::node_package_ready("oidc-provider")) GTEST_SKIP() << "the oidc-provider test peer is missing";
  test_support::PeerProcess peer(oidc_provider_command());
  ASSERT_TRUE(peer.ready());
  Browser browser;

  // The application fetches discovery and key set itself and hands them over.
  auto discovery_json = core::read_json_value_map(browser.get(peer.url("/.well-known/openid-configuration")).body);
  ASSERT_TRUE(discovery_json);
  auto text = [&](std::string_view key) { return std::string(discovery_json->get(key)->as_str().value_or("")); };
  OidcDiscovery discovery;
  discovery.issuer = text("issuer");
  discovery.authorization_endpoint = text("authorization_endpoint");
  discovery.token_endpoint = text("token_endpoint");
  discovery.jwks_uri = text("jwks_uri");
  discovery.id_token_signing_alg_values_supported = strings(discovery_json->get("id_token_signing_alg_values_supported"));
  discovery.end_session_endpoint = text("end_session_endpoint");
  auto jwks = auth::parse_jwks(browser.get(discovery.jwks_uri).body);
  ASSERT_TRUE(jwks);

  SsoConfig config;
  config.protocol = SsoProtocol::Oidc;
  config.provider_name = "oidc-provider";
  config.client_id = "rp-client";
  config.client_secret = "a-client-secret-of-thirty-two-bytes!";
  config.redirect_uri = fmt::format("http://localhost:{}/cb", peer.port());
  config.issuer = discovery.issuer;
  // "offline_access" is the OpenID Connect scope that asks for a refresh token, which the refresh
  // step below depends on.
  config.scopes = {"openid", "email", "profile", "offline_access"};
  config.attribute_mapping = SsoAttributeMapping::create("sub", "email").with_name("name");
  auto provider = SSOProvider::create(config);
  ASSERT_TRUE(provider) << provider.error().to_string();
  provider->set_oidc_discovery(discovery);
  provider->set_oidc_jwks(std::move(*jwks));

  auto login = provider->login_url_with_pkce_and_nonce();
  ASSERT_TRUE(login);
  // The application keeps state, verifier and nonce between the login and the callback, and must
  // pass the same three back to handle_callback_async().
  auto [url, state, verifier, nonce] = *login;
  std::string callback_url = browser.follow_until(url, config.redirect_uri);
  ASSERT_FALSE(callback_url.empty());
  const std::string code = query_param(callback_url, "code");
  ASSERT_FALSE(code.empty()) << callback_url;
  EXPECT_EQ(query_param(callback_url, "state"), state);

  // Asks the peer itself how many token requests it saw. An unreadable answer gives -1, which
  // cannot be mistaken for the expected 0 or 1.
  auto requests = [&] {
    auto body = core::read_json_value_map(browser.get(peer.url("/token-requests")).body);
    return body ? body->get("count")->as_integer().value_or(-1) : -1;
  };
  // The forged callback carries the real code, so the state is its only defect. The same code is
  // then exchanged below, after the refusal.
  std::string forged = R"({"code":)" + core::to_json(core::Value(code)) + R"(,"state":"forged"})";
  auto refused = provider->handle_callback_async(10s, forged, state, nonce, verifier);
  EXPECT_EQ(refused.error().message,
            "OIDC state mismatch: returned state does not match expected (possible CSRF); rejecting callback");
  EXPECT_EQ(requests(), 0);

  std::string callback = R"({"code":)" + core::to_json(core::Value(code)) + R"(,"state":)" +
                         core::to_json(core::Value(state)) + "}";
  auto session = provider->handle_callback_async(10s, callback, state, nonce, verifier);
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_EQ(requests(), 1);
  EXPECT_EQ(session->user.user_id, "user-42");
  EXPECT_EQ(session->user.email, "alice@example.com");
  EXPECT_EQ(session->user.name, "Alice");
  EXPECT_EQ(session->idp_session_id, nonce);
  // The refresh and logout steps dereference or send these two tokens, so the test stops here if
  // either is missing.
  ASSERT_TRUE(session->refresh_token && session->id_token);
  EXPECT_TRUE(provider->validate_session(*session));

  auto refreshed = provider->refresh_session_async(10s, *session);
  ASSERT_TRUE(refreshed) << refreshed.error().to_string();
  EXPECT_NE(refreshed->token, session->token);
  EXPECT_EQ(refreshed->user.user_id, "user-42");
  EXPECT_TRUE(refreshed->refresh_token);

  auto logout = provider->logout_url(*session);
  ASSERT_TRUE(logout);
  EXPECT_TRUE(logout->starts_with(discovery.end_session_endpoint.value() + "?id_token_hint="));
  EXPECT_EQ(query_param(*logout, "id_token_hint"), *session->id_token);
  EXPECT_EQ(query_param(*logout, "post_logout_redirect_uri"), config.redirect_uri);
}

}  // namespace
}  // namespace rudivir::enterprise::sso

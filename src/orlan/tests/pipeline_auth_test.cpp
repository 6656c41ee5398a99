/*
 * Exercises the authentication layers of the request pipeline, first singly and then combined
 * behind a real listener. Most tests build a Router, wrap it in the layer under test and send it
 * requests in process, while the combined test drives a server from a Python client. Layers pass
 * identity along in the request's extensions, and a shared handler reports what reached it, so a
 * response body shows who got through. A layer added later runs outside the earlier ones, so
 * claims are attached last to be in place when the tested layer looks for them. Error texts,
 * bodies and log events are compared literally, which makes their wording part of the contract.
 */
#include "orlan/pipeline/auth.h"

#include "core/async/block_on.h"
#include "core/log.h"
#include "orlan/tests/pipeline_test_util.h"
#include "orlan/tests/test_http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

namespace rudivir::orlan::pipeline {
namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;
using http::Router;

// At 39 bytes this clears the 32-byte minimum for HS256. It is also spliced between double quotes
// into the Python script below, so it must not contain a quote or a backslash.
const std::string kSecret = "0123456789abcdef0123456789abcdef-secret";

using pipeline::testing::call;
using pipeline::testing::make;

// Answers with what the layers attached.
http::Handler whoami() {
  return [](Request req) -> awaitable<Response> {
    // Extensions are looked up by type, and a null pointer means that no layer attached that
    // identity. The body joins both with a slash: "alice/key-0123" when claims and API key are
    // present, "-/-" when neither is. The key is shown by its prefix, not in full.
    auto* claims = req.extensions.get<auth::JwtClaims>();
    auto* key = req.extensions.get<auth::ApiKeyIdentity>();
    co_return Response::text(200, (claims ? claims->sub : std::string("-")) + "/" + (key ? key->key_prefix : std::string("-")));
  };
}

// Attaches claims as the JWT layer would, for layers tested on their own.
http::Layer with_claims(auth::JwtClaims claims) {
  return [claims](http::Handler inner) -> http::Handler {
    // The captures live in this closure and not in the coroutine's frame, so the handler must
    // outlive the calls it has started. The claims are copied into the request, which leaves them
    // available for the next one.
    return [claims, inner = std::move(inner)](Request req) -> awaitable<Response> {
      req.extensions.insert(claims);
      co_return co_await inner(std::move(req));
    };
  };
}

// Leaving out the permissions keeps them unset, which is distinct from passing an empty list.
auth::JwtClaims claims_of(std::string sub, std::optional<std::string> role,
                          std::optional<std::vector<std::string>> permissions = std::nullopt) {
  auth::JwtClaims c = auth::JwtClaims::create(std::move(sub));
  c.role = std::move(role);
  c.permissions = std::move(permissions);
  return c;
}

TEST(RequestPathGuard, RefusesAmbiguousPaths) {
  struct Case {
    std::string path;
    std::string want;  // decoded path, or the refusal reason
    bool ok;
  };
  // Three rows need working out. "/api/users%2F42" has two segments as received and three once
  // decoded. "%252e" decodes to "%2e", which still holds an escape. "/a..b/..c" passes because a
  // segment is refused when it equals "..", not when it merely contains the dots. The escapes
  // %C2%85 and %E2%80%A8 are U+0085 and U+2028, which are refused along with the ASCII control
  // characters.
  std::vector<Case> cases = {
      {"/api/users/42", "/api/users/42", true},
      {"/caf%C3%A9", "/caf\xC3\xA9", true},
      {"/a%20b", "/a b", true},
      {"/bad%FFbyte", "/bad%FFbyte", false},  // not UTF-8 once decoded: examined as received
      {"/api/users%2F42", "request path decodes to a different number of segments", false},
      {"/api/%2e%2e/admin", "request path contains a '..' segment", false},
      {"/api/../admin", "request path contains a '..' segment", false},
      {"/a//b", "request path contains a doubled separator", false},
      {"/a%252e", "request path is still percent-encoded after one decode", false},
      {"/a%0Ab", "request path contains a control character", false},
      {"/a\x7f", "request path contains a control character", false},
      {"/a%C2%85", "request path contains a control character", false},
      {"/a%E2%80%A8", "request path contains a control character", false},
      {"/a..b/..c", "/a..b/..c", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    auto got = check_request_path(c.path);
    // The want field of this row holds the path as received and not a refusal reason, so the
    // general comparison below would fail on it.
    if (c.path == "/bad%FFbyte") {
      // The undecoded form still holds an escape.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "request path is still percent-encoded after one decode");
      continue;
    }
    ASSERT_EQ(got.has_value(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? *got : std::string(got.error()), c.want) << c.path;
  }
}

TEST(AuthPlugin, RegistrationRefusals) {
  struct Case {
    OrlanAuthPlugin plugin;
    std::string message;
  };
  OrlanAuthPlugin weak;
  // One byte short of the minimum, to pin the boundary.
  weak.jwt = auth::JwtConfig::create(std::string(31, 'k'));
  OrlanAuthPlugin no_key;
  no_key.jwt = auth::JwtConfig::create(kSecret);
  // The config holds a shared secret, while RS256 verifies with a public key, so the selected
  // algorithm has nothing to verify with.
  no_key.jwt->algorithm = auth::Algorithm::RS256;
  OrlanAuthPlugin no_api_keys;
  // A key config that is present but empty is an error; leaving api_key unset, as the other
  // plugins here do, is not.
  no_api_keys.api_key = auth::ApiKeyConfig::create({});
  std::vector<std::pair<OrlanAuthPlugin*, std::string>> cases = {
      {&weak,
       "plugin error: plugin orlan-auth failed to register: plugin error: OrlanAuthPlugin JWT validation failed: JWT secret "
       "too weak: must be at least 32 bytes for HS256"},
      {&no_key,
       "plugin error: plugin orlan-auth failed to register: plugin error: OrlanAuthPlugin JWT validation failed: no "
       "verifying key configured for the selected algorithm"},
      {&no_api_keys,
       "plugin error: plugin orlan-auth failed to register: plugin error: OrlanAuthPlugin API key config has no keys"},
  };
  // The prefix "plugin error: " occurs twice in each message because the registration error embeds
  // the full text of the error that caused it.
  for (auto& [plugin, message] : cases) {
    auto r = register_auth_plugin(*plugin);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OrlanErrorKind::Plugin);
    EXPECT_EQ(r.error().message(), message);
  }
  // Applying repeats the key checks with its own wording.
  auto applied = apply_auth_plugin(no_key, Router());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(),
            "plugin error: OrlanAuthPlugin JWT setup failed: auth configuration error: no JWT verifying key configured for "
            "the selected algorithm");

  OrlanAuthPlugin good;
  good.jwt = auth::JwtConfig::create(kSecret);
  good.rate_limit = auth::AuthRateLimitConfig{};
  // Must exist before registration to record its events. The plugin logs its own event first and
  // the general registration event follows.
  core::ScopedLogCapture cap;
  ASSERT_TRUE(register_auth_plugin(good));
  auto events = cap.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "OrlanAuthPlugin registered");
  EXPECT_EQ(events[0].field("jwt"), "true");
  EXPECT_EQ(events[0].field("api_key"), "false");
  EXPECT_EQ(events[1].event, "plugin registered");
  EXPECT_EQ(events[1].field("plugin_name"), "orlan-auth");
}

TEST(AuthPlugin, EnterpriseShorthand) {
  const std::string var = "RUDIVIR_PIPELINE_TEST_JWT_SECRET";
  ::unsetenv(var.c_str());
  EntAuthConfig config{var, {"RS256", "HS256"}, false};
  auto none = auth_plugin_from_shorthand(config);
  // The result has two levels: the outer one tells whether the configuration is acceptable, the
  // inner optional whether there is a plugin to install. With authentication not required and the
  // variable unset, the answer is a success holding nothing.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  config.required = true;
  // The variable is still unset here and for the empty list below, yet the algorithm is what gets
  // reported, so the algorithm checks come before the secret is examined.
  auto asym = auth_plugin_from_shorthand(config);
  ASSERT_FALSE(asym);
  EXPECT_EQ(asym.error().kind(), OrlanErrorKind::Config);
  EXPECT_TRUE(asym.error().text().starts_with("enterprise.auth.algorithms[0] = RS256 is not supported")) << asym.error().text();

  config.algorithms = {};
  EXPECT_TRUE(auth_plugin_from_shorthand(config).error().text().starts_with(
      "enterprise.auth.required is true but enterprise.auth.algorithms is empty"));

  // The first entry decides: HS512 is accepted and later selected, and the unsupported RS256
  // behind it causes no refusal.
  config.algorithms = {"HS512", "RS256"};
  auto unset = auth_plugin_from_shorthand(config);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().text(),
            "enterprise.auth.required is true but the JWT secret environment variable " + var +
                " is unset or empty; refusing to build the router with authentication silently disabled (export " + var +
                ", or set enterprise.auth.required = false to opt out explicitly)");
  ::setenv(var.c_str(), "", 1);
  // A variable that is set but empty counts as unset, so a required configuration fails here too.
  EXPECT_FALSE(auth_plugin_from_shorthand(config));

  ::setenv(var.c_str(), kSecret.c_str(), 1);
  auto built = auth_plugin_from_shorthand(config);
  ASSERT_TRUE(built && built->has_value());
  EXPECT_EQ((*built)->jwt->algorithm, auth::Algorithm::HS512);
  EXPECT_EQ((*built)->jwt->expiry_secs, 3600u);
  // The shorthand configures JWT alone; the other parts of the plugin stay off.
  EXPECT_FALSE((*built)->rbac || (*built)->api_key || (*built)->rate_limit);

  config.algorithms = {"HS256"};
  ::setenv(var.c_str(), "ten-bytes!", 1);
  // Building does not measure the secret, so ten bytes get through at this stage. The length check
  // happens on applying the plugin, and a caller has to handle errors from both steps.
  auto weak = auth_plugin_from_shorthand(config);
  ASSERT_TRUE(weak && weak->has_value());
  auto applied = apply_auth_plugin(**weak, Router());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(),
            "plugin error: OrlanAuthPlugin JWT setup failed: JWT secret too weak: must be at least 32 bytes for HS256");
  ::unsetenv(var.c_str());
}

// API key, JWT, limiter and route permissions together over a real listener, with tokens
// minted by an outside library.
TEST(AuthPlugin, FullPluginOverHttp) {
  OrlanAuthPlugin plugin;
  plugin.jwt = auth::JwtConfig::create(kSecret);
  plugin.api_key = auth::ApiKeyConfig::create({"key-0123456789"});
  auth::RbacConfig rbac;
  rbac.roles = {{"reader", {"items.read"}}, {"admin", {"*"}}};
  // The reader role lacks items.write, which makes its POST fail, and /unmapped is left out of
  // this table to show that a route without an entry is refused.
  rbac.route_permissions = {{"GET /items", "items.read"}, {"POST /items", "items.write"}, {"GET /users/{id}", "users.read"}};
  plugin.rbac = rbac;
  plugin.rate_limit = auth::AuthRateLimitConfig{};
  Router app;
  app.get("/items", whoami()).post("/items", whoami()).get("/users/{id}", whoami()).get("/unmapped", whoami());
  auto applied = apply_auth_plugin(plugin, std::move(app));
  ASSERT_TRUE(applied);
  core::ScopedLogCapture cap(core::LogLevel::Warn);
  orlan::testing::ServerFixture server(std::move(*applied));
  // The script receives the port as its first argument and needs the jwt and requests modules. It
  // prints one line per request with five fields joined by "|": tag, status, body, limit and
  // remaining budget, with "-" for an absent header. A body containing "|" would break the split
  // below.
  auto out = orlan::testing::run_python(R"PY(
import sys, time, jwt, requests
base = "http://127.0.0.1:%s" % sys.argv[1]
secret = ")PY" + kSecret + R"PY("
now = int(time.time())
def token(sub, role):
    return jwt.encode({"sub": sub, "role": role, "iat": now, "exp": now + 600}, secret, algorithm="HS256")
alice = {"authorization": "Bearer " + token("alice", "reader")}
key = {"x-api-key": "key-0123456789"}
def show(tag, r):
    print("|".join([tag, str(r.status_code), r.text, r.headers.get("x-ratelimit-limit", "-"),
                    r.headers.get("x-ratelimit-remaining", "-")]))
show("nokey", requests.get(base + "/items", headers=alice))
show("badkey", requests.get(base + "/items", headers={**alice, "x-api-key": "nope"}))
show("notoken", requests.get(base + "/items", headers=key))
show("badtoken", requests.get(base + "/items", headers={**key, "authorization": "Bearer " + jwt.encode({"sub": "x", "iat": now, "exp": now + 60}, "y" * 40, algorithm="HS256")}))
show("lower", requests.get(base + "/items", headers={**key, "authorization": "bearer " + token("alice", "reader")}))
show("read", requests.get(base + "/items", headers={**key, **alice}))
show("write", requests.post(base + "/items", headers={**key, **alice}))
show("admin", requests.post(base + "/items", headers={**key, "authorization": "Bearer " + token("root", "admin")}))
show("unmapped", requests.get(base + "/unmapped", headers={**key, **alice}))
show("fallback", requests.get(base + "/nowhere", headers=key))
show("encoded", requests.get(base + "/api/users%2F42", headers={**key, **alice}))
show("pattern", requests.get(base + "/users/7", headers={**key, "authorization": "Bearer " + token("root", "admin")}))
)PY", server.port());
  ASSERT_EQ(out.status, 0) << out.out;
  std::map<std::string, std::vector<std::string>> rows;
  std::istringstream in(out.out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> parts;
    std::istringstream ls(line);
    for (std::string p; std::getline(ls, p, '|');) parts.push_back(p);
    if (!parts.empty()) rows[parts[0]] = parts;
  }
  // Looking up a tag that was not printed yields an empty vector, so a missing row fails the
  // comparison and prints the script's output.
  auto row = [&](std::string tag, std::string status, std::string body, std::string limit, std::string remaining) {
    EXPECT_EQ(rows[tag], (std::vector<std::string>{tag, status, body, limit, remaining})) << out.out;
  };
  // Refused credentials are answered before the limiter and carry no budget headers.
  row("nokey", "401", R"({"code":"MISSING_API_KEY","error":"missing API key"})", "-", "-");
  // A wrong key is 403, whereas a missing one is 401.
  row("badkey", "403", R"({"code":"INVALID_API_KEY","error":"Forbidden"})", "-", "-");
  row("notoken", "401", R"({"code":"UNAUTHORIZED","error":"missing authorization header"})", "-", "-");
  row("badtoken", "401", R"({"code":"UNAUTHORIZED","error":"invalid or expired token"})", "-", "-");
  // The scheme is matched by case: "bearer" in lower case is answered as if the header were
  // absent.
  row("lower", "401", R"({"code":"UNAUTHORIZED","error":"missing authorization header"})", "-", "-");
  // alice is counted under her own key with the authenticated budget.
  row("read", "200", "alice/key-0123", "1050", "1049");
  // The limiter runs outside the permission check, so refused requests also spend budget. For
  // alice the remainder falls from 1049 through 1048 here and 1047 for the unmapped route to 1046
  // for the encoded path. The admin token has its own count, 1049 and then 1048.
  row("write", "403", R"({"error":"Forbidden","code":"FORBIDDEN"})", "1050", "1048");
  row("admin", "200", "root/key-0123", "1050", "1049");
  row("unmapped", "403", R"({"error":"Forbidden","code":"FORBIDDEN"})", "1050", "1047");
  // This path matches no route, yet the answer is 401 and not 404, because the authentication
  // layers also cover unmatched requests.
  row("fallback", "401", R"({"code":"UNAUTHORIZED","error":"missing authorization header"})", "-", "-");
  row("encoded", "400",
      R"({"code":"MALFORMED_REQUEST","error":"malformed_request","reason":"request path decodes to a different number of segments"})",
      "1050", "1046");
  row("pattern", "200", "root/key-0123", "1050", "1048");
  bool warned = false;
  for (const auto& e : cap.events()) {
    if (e.event == "RBAC: refused request path, not authorizable as written mode=fail_closed") {
      // The event records the path as received, still encoded, so the log shows what the client
      // sent.
      warned = e.field("path") == "/api/users%2F42";
    }
  }
  EXPECT_TRUE(warned);
}

TEST(UserRateLimit, AnonymousAndAuthenticatedBudgets) {
  Router anon;
  anon.get("/x", whoami());
  anon.layer(user_rate_limit_layer({}, std::make_shared<auth::UserRateLimiter>(auth::AuthRateLimitConfig{})));
  const auto window_from = auth::unix_now();  // the window opens at the first request
  for (int i = 1; i <= 110; ++i) {
    Response r = call(anon, make("GET", "/x"));
    ASSERT_EQ(r.status, 200) << i;
    // The remainder is taken after counting the current request: 109 for the first and 0 for the
    // 110th, which is still served. The next one is refused.
    ASSERT_EQ(r.headers.get("x-ratelimit-remaining"), std::to_string(110 - i));
  }
  Response refused = call(anon, make("GET", "/x"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"rate limit exceeded","code":"RATE_LIMIT_EXCEEDED"})");
  EXPECT_EQ(refused.headers.get("retry-after"), "60");
  EXPECT_EQ(refused.headers.get("x-ratelimit-limit"), "110");
  EXPECT_EQ(refused.headers.get("x-ratelimit-remaining"), "0");
  auto reset = std::stoull(std::string(*refused.headers.get("x-ratelimit-reset")));
  // The reset header is an absolute Unix time in seconds. The upper bound uses the clock after the
  // call; the lower one allows two seconds of rounding off the 60-second window.
  EXPECT_LE(reset, auth::unix_now() + 60);
  EXPECT_GE(reset, window_from + 58);

  auth::AuthRateLimitConfig small{10000, 1, 0, 1, 7};
  // Both routers share this limiter, so bob's success after alice's refusal shows that budgets are
  // kept per user and not per router. With these settings two requests pass, the third gets 429,
  // and the advertised wait is 7 seconds.
  auto limiter = std::make_shared<auth::UserRateLimiter>(small);
  Router alice;
  alice.get("/x", whoami());
  alice.layer(user_rate_limit_layer(small, limiter));
  alice.layer(with_claims(claims_of("alice", "reader")));
  Router bob;
  bob.get("/x", whoami());
  bob.layer(user_rate_limit_layer(small, limiter));
  bob.layer(with_claims(claims_of("bob", "reader")));
  core::ScopedLogCapture cap;
  EXPECT_EQ(call(alice, make("GET", "/x")).status, 200);
  EXPECT_EQ(call(alice, make("GET", "/x")).status, 200);
  Response third = call(alice, make("GET", "/x"));
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.headers.get("retry-after"), "7");
  EXPECT_EQ(call(bob, make("GET", "/x")).status, 200);  // a budget of his own
  std::size_t warnings = 0;
  for (const auto& e : cap.events()) {
    if (e.event == "per-user rate limit exceeded") {
      ++warnings;
      EXPECT_EQ(e.field("user"), "alice");
    }
  }
  EXPECT_EQ(warnings, 1u);
}

TEST(RbacLayer, TableAndDecisions) {
  auth::RbacConfig rbac;
  rbac.roles = {{"editor", {"users.*"}}, {"root", {"*"}}, {"reader", {"users.read"}}};
  // Patterns are compared in decoded form, so the first two entries are the same route and the
  // earlier one is kept. "/a%2Fb" can never match, since a request whose segment count changes on
  // decoding is refused, and "nospace" has no method and path to separate. "get /x" is not
  // reported as inert, but its lower-case method does not match GET.
  rbac.route_permissions = {
      {"GET /caf%C3%A9", "first"},       {"GET /caf\xC3\xA9", "second"},  {"GET /a%2Fb", "inert"},
      {"nospace", "inert"},               {"get /x", "lower"},             {"GET /users/{id}", "users.read"},
      {"GET /users/me", "users.self"},    {"GET /plain", "users"},
  };
  // The warnings are issued while the table is built, so capturing has to start first.
  core::ScopedLogCapture cap;
  auto state = build_rbac_state(rbac);
  std::size_t inert = 0, collided = 0;
  for (const auto& e : cap.events()) {
    inert += e.event.starts_with("RBAC: route_permissions entry can never match");
    if (e.event.starts_with("RBAC: two route_permissions entries")) {
      ++collided;
      EXPECT_EQ(e.field("kept"), "first");
      EXPECT_EQ(e.field("dropped"), "second");
    }
  }
  EXPECT_EQ(inert, 2u);
  EXPECT_EQ(collided, 1u);
  EXPECT_EQ(rbac_required_permission(*state, "GET", "/caf\xC3\xA9"), "first");
  // A literal segment wins over a parameter, although the "{id}" entry comes earlier in the table.
  EXPECT_EQ(rbac_required_permission(*state, "GET", "/users/me"), "users.self");
  EXPECT_EQ(rbac_required_permission(*state, "GET", "/users/42"), "users.read");
  // A parameter spans exactly one segment, so the extra "posts" leaves this path without an entry.
  EXPECT_EQ(rbac_required_permission(*state, "GET", "/users/42/posts"), std::nullopt);
  EXPECT_EQ(rbac_required_permission(*state, "GET", "/x"), std::nullopt);

  struct Case {
    std::optional<std::string> role;  // nullopt: no claims at all
    std::string target;
    std::uint16_t status;
  };
  // The grant "users.*" also covers plain "users", which lets the editor read /plain. Even the "*"
  // grant does not open /x, because a path without an entry is denied before grants matter. A
  // malformed path is 400 whatever the role.
  std::vector<Case> cases = {
      {"editor", "/caf%C3%A9", 403},     {"root", "/caf%C3%A9", 200},   {"editor", "/users/42", 200},
      {"editor", "/plain", 200},         {"reader", "/users/me", 403},  {"stranger", "/users/42", 403},
      {std::nullopt, "/users/42", 403},  {"root", "/x", 403},           {"root", "/a//b", 400},
  };
  for (const auto& c : cases) {
    Router r;
    // The catch-all route accepts these targets with any method, so the status is decided by the
    // layer and not by routing.
    r.route("/{*rest}", "*", whoami());
    r.layer(rbac_layer(state));
    if (c.role) r.layer(with_claims(claims_of("u", c.role)));
    Response resp = call(r, make("GET", c.target));
    EXPECT_EQ(resp.status, c.status) << c.target << " " << c.role.value_or("-");
    if (c.status == 403) {
      EXPECT_EQ(resp.body, R"({"error":"Forbidden","code":"FORBIDDEN"})");
    }
  }

  auth::RbacConfig open;
  open.deny_by_default = false;
  Router r;
  r.get("/free", whoami());
  r.layer(rbac_layer(build_rbac_state(open)));
  EXPECT_EQ(call(r, make("GET", "/free")).status, 200);

  auth::RbacConfig fallback;
  fallback.roles = {{"reader", {"base"}}};
  fallback.deny_by_default = false;
  fallback.default_permission = "base";
  Router f;
  f.get("/any", whoami());
  f.layer(rbac_layer(build_rbac_state(fallback)));
  EXPECT_EQ(call(f, make("GET", "/any")).status, 403);  // needs claims now
  // Adding the claims layer to the same router puts it outside the permission check, which now
  // finds a role granting "base".
  f.layer(with_claims(claims_of("u", "reader")));
  EXPECT_EQ(call(f, make("GET", "/any")).status, 200);

  core::ScopedLogCapture cap2;
  auth::RbacConfig unreachable;
  // Denial by default is left on, so a path without an entry is refused before this permission
  // could be asked for. Building still succeeds and leaves one log event, which is what the test
  // reads.
  unreachable.default_permission = "base";
  build_rbac_state(unreachable);
  ASSERT_EQ(cap2.events().size(), 1u);
  EXPECT_TRUE(cap2.events()[0].event.starts_with("RBAC: default_permission is set but can never be consulted"));
}

TEST(AuthGuardLayer, GuardsAgainstClaims) {
  struct Case {
    AuthGuard guard;
    std::optional<auth::JwtClaims> claims;
    std::uint16_t status;
  };
  // Missing claims give 401, while claims with an empty subject count as present but insufficient
  // and give 403. Role names are compared by case, so "Admin" is not "admin". An empty list of
  // required permissions refuses instead of passing trivially, and the order of permissions does
  // not matter.
  std::vector<Case> cases = {
      {AuthGuard::require_auth(), std::nullopt, 401},
      {AuthGuard::require_auth(), claims_of("", std::nullopt), 403},
      {AuthGuard::require_auth(), claims_of("a", std::nullopt), 200},
      {AuthGuard::require_role("admin"), claims_of("a", "Admin"), 403},
      {AuthGuard::require_any_role({"x", "admin"}), claims_of("a", "admin"), 200},
      {AuthGuard::require_permission("p"), claims_of("a", "r", std::vector<std::string>{"p"}), 200},
      {AuthGuard::require_all_permissions({}), claims_of("a", "r", std::vector<std::string>{"p"}), 403},
      {AuthGuard::require_all_permissions({"p", "q"}), claims_of("a", "r", std::vector<std::string>{"q", "p"}), 200},
  };
  for (const auto& c : cases) {
    Router r;
    r.get("/g", whoami());
    r.layer(auth_guard_layer(c.guard));
    if (c.claims) r.layer(with_claims(*c.claims));
    Response resp = call(r, make("GET", "/g"));
    EXPECT_EQ(resp.status, c.status) << c.guard.debug();
    if (c.status == 401) {
      EXPECT_EQ(resp.body, R"({"code":"AUTH_REQUIRED","error":"authentication required"})");
    }
    if (c.status == 403) {
      // The fields come in the opposite order to the permission layer's 403 body, and the exact
      // comparison keeps the two apart.
      EXPECT_EQ(resp.body, R"({"code":"FORBIDDEN","error":"insufficient privileges"})");
    }
  }
  Router open;
  open.get("/g", whoami());
  // Without a guard the layer passes requests through, even those without claims.
  open.layer(auth_guard_layer(std::nullopt));
  EXPECT_EQ(call(open, make("GET", "/g")).status, 200);
}

TEST(ApiKeyLayer, HeaderThenQuery) {
  auth::ApiKeyConfig keys = auth::ApiKeyConfig::create({"a+b", "k"});
  // Keys in the query string are accepted once a parameter name is set.
  keys.query_param = "api_key";
  Router r;
  r.get("/k", whoami());
  r.layer(api_key_auth_layer(std::make_shared<const auth::ApiKeyConfig>(keys)));
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint16_t status;
  };
  // "%2B" decodes to the plus sign in the key "a+b"; a raw plus does not match, as in form
  // encoding, where it stands for a space. A parameter without a value counts as no key and gives
  // 401. A header that is present but empty gives 403, and the valid key in the query is not tried
  // in its place.
  std::vector<Case> cases = {
      {"/k?api_key=a%2Bb", {}, 200},         {"/k?api_key=a+b", {}, 403},
      {"/k?api_key&other=1", {}, 401},       {"/k?other=1&api_key=k", {}, 200},
      {"/k?api_key=k", {{"X-Api-Key", ""}}, 403},  {"/k", {{"x-api-key", "k"}}, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(call(r, make("GET", c.target, c.headers)).status, c.status) << c.target;
}

}  // namespace
}  // namespace rudivir::orlan::pipeline

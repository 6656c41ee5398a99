// The platform against FastAPI on uvicorn, measured by wrk in the same run on loopback:
// GET /health and POST /api/echo (a 200-byte JSON body echoed by a native handler), first
// open, then behind HS256 JWT, route permissions and the per-user limiter (limits far above
// the load) against a FastAPI dependency that decodes with PyJWT. uvicorn runs with 1 and
// with 8 worker processes (httptools, uvloop). Each row reports req_per_s and p99_ms.
// Platform/health_no_deadlines_or_caps serves GET /health with every listener deadline and
// connection cap switched off: beside Platform/health it shows what they cost. On a shared
// 8-core machine, alternating runs gave 38k and 48k req/s with them, 40k and 45k without
// (within the noise), and FastAPI on 8 uvicorn workers 4.7k.
//
// Needs wrk, python3-fastapi, python3-uvicorn, python3-httptools and python3-uvloop.
#include "auth/jwt.h"
#include "orlan/platform/orlan.h"

#include <benchmark/benchmark.h>

#include "orlan_bench_servers.h"

#include <string>

namespace {

namespace net = boost::asio;
using namespace rudivir;
using namespace rudivir::orlan;

const std::string kSecret = "platform-bench-secret-0123456789abcdef";

std::string body_200() {
  std::string head = R"({"order":12345,"customer":"bench","note":")";
  return head + std::string(200 - head.size() - 2, 'x') + "\"}";
}

std::string token() {
  auto t = auth::JwtConfig::create(kSecret).create_token(auth::JwtClaims::create("alice").with_role("caller"));
  return t ? *t : std::string();
}

// The wrk request: a GET, or a POST of the 200-byte body; with a bearer token when `auth`.
std::string request_script(bool post, bool auth) {
  std::string lua;
  if (post) {
    lua += "wrk.method = \"POST\"\nwrk.body = '" + body_200() + "'\n";
    lua += "wrk.headers[\"Content-Type\"] = \"application/json\"\n";
  }
  if (auth) lua += "wrk.headers[\"Authorization\"] = \"Bearer " + token() + "\"\n";
  return lua;
}

// --- the platform ------------------------------------------------------------------------

Orlan platform_app(bool auth, bool limits) {
  Orlan app;
  OrlanConfig c = app.config();
  if (!limits) c.server_limits = {{}, {}, 0, {}, 0, 0};
  c.enable_mcp = false;
  app.set_config(c);
  app.handler({"echo", value_handler([](core::ValueMap in) -> net::awaitable<ValueResult> {
                 co_return core::Value(std::move(in));
               })});
  if (auth) {
    pipeline::OrlanAuthPlugin plugin;
    plugin.jwt = auth::JwtConfig::create(kSecret);
    auth::RbacConfig rbac;
    rbac.roles["caller"] = {"health:read", "echo:call"};
    rbac.route_permissions["GET /health"] = "health:read";
    rbac.route_permissions["POST /api/echo"] = "echo:call";
    plugin.rbac = rbac;
    auth::AuthRateLimitConfig rate;
    rate.authenticated_rpm = 60'000'000;
    rate.anonymous_rpm = 60'000'000;
    rate.burst_size = 1'000'000;
    plugin.rate_limit = rate;
    if (!app.add_auth(std::move(plugin))) std::abort();
  }
  return app;
}

template <bool Auth, bool Post>
void BM_Platform(benchmark::State& state) {
  bench::PlatformServer server(platform_app(Auth, true));
  for (auto _ : state) bench::wrk(state, server.url(Post ? "/api/echo" : "/health"), request_script(Post, Auth));
}

void BM_PlatformWithoutLimits(benchmark::State& state) {
  bench::PlatformServer server(platform_app(false, false));
  for (auto _ : state) bench::wrk(state, server.url("/health"), request_script(false, false));
}

template <bool Auth, bool Post>
void BM_FastApi(benchmark::State& state) {
  bench::UvicornServer server("orlan_platform_fastapi", static_cast<int>(state.range(0)),
                              {{"BENCH_AUTH", Auth ? "1" : "0"}, {"BENCH_SECRET", kSecret}}, "/health", Auth ? 1 : 0);
  for (auto _ : state) bench::wrk(state, server.url(Post ? "/api/echo" : "/health"), request_script(Post, Auth));
}

#define PLATFORM_ROW(name, auth, post)                                                                  \
  BENCHMARK(BM_Platform<auth, post>)->Name("Platform/" name)->UseManualTime()->Iterations(1);           \
  BENCHMARK(BM_FastApi<auth, post>)->Name("FastApiUvicorn/" name)->Arg(1)->Arg(8)->UseManualTime()->Iterations(1)

PLATFORM_ROW("health", false, false);
BENCHMARK(BM_PlatformWithoutLimits)->Name("Platform/health_no_deadlines_or_caps")->UseManualTime()->Iterations(1);
PLATFORM_ROW("echo", false, true);
PLATFORM_ROW("health_jwt_rbac_limiter", true, false);
PLATFORM_ROW("echo_jwt_rbac_limiter", true, true);

}  // namespace

// JWT create+validate per second against PyJWT measured in the same run, and absolute
// figures for the per-caller limiter and route permissions.
//
//   ./scripts/build -DRUDIVIR_BUILD_BENCH=ON && build/bench/auth_jwt_bench
//
// Each JWT benchmark reports its own rate, PyJWT's rate for the same algorithm and key
// size (RSA 2048, P-256), and the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "auth/jwt.h"
#include "auth/rate_limit.h"
#include "auth/rbac.h"
#include "core/json.h"
#include "core/value.h"
#include "crypto/pkey.h"
#include "python_peer.h"

namespace {

using namespace rudivir;

// Compares signing plus verifying a JWT with PyJWT, and times the rate limiter and the route
// permission lookup by themselves. This Python script runs each algorithm for about a second and
// prints a JSON map from algorithm name to rate. pyjwt_rates runs it once, and
// BM_JwtCreateValidate looks its own algorithm up in the result. Both sides make their keys before
// timing starts, so key generation is in neither rate.
constexpr const char* kPeer = R"PY(
import json, time, jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
rsa_key = rsa.generate_private_key(65537, 2048)
ec_key = ec.generate_private_key(ec.SECP256R1())
keys = {
    "HS256": ("s" * 32, "s" * 32),
    "RS256": (rsa_key, rsa_key.public_key()),
    "ES256": (ec_key, ec_key.public_key()),
}
out = {}
for alg, (sk, vk) in keys.items():
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < 1.0:
        now = int(time.time())
        token = jwt.encode({"sub": "alice", "exp": now + 3600, "iat": now}, sk, algorithm=alg)
        jwt.decode(token, vk, algorithms=[alg])
        n += 1
    out[alg] = n / (time.perf_counter() - start)
print(json.dumps(out))
)PY";

const std::map<std::string, double>& pyjwt_rates() {
  static const std::map<std::string, double> rates = bench::python_peer_rates(kPeer);
  return rates;
}

auth::JwtConfig config_for(auth::Algorithm alg) {
  // The same 32-byte secret as the script's "s" * 32, so both sides do the same HMAC work.
  if (alg == auth::Algorithm::HS256) return auth::JwtConfig::create(std::string(32, 's'));
  if (alg == auth::Algorithm::RS256) {
    // A fresh key pair, handed over as PEM text: the private half signs and the public half
    // verifies.
    auto key = crypto::generate_rsa_key(2048);
    return *auth::JwtConfig::rs256_from_pem(key->to_pkcs8_pem(), key->public_pem());
  }
  auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
  return *auth::JwtConfig::es256_from_pem(key->to_pkcs8_pem(), key->public_pem());
}

void BM_JwtCreateValidate(benchmark::State& state, auth::Algorithm alg, const char* name) {
  auth::JwtConfig config = config_for(alg);
  // name must equal a key of the script's map; without a match the peer rate and the ratio are
  // both reported as 0.
  double peer = pyjwt_rates().count(name) ? pyjwt_rates().at(name) : 0.0;
  // Started after the key and the peer's rates are ready, as either would swamp the loop's own
  // time.
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto token = config.create_token(auth::JwtClaims::create("alice"));
    auto claims = config.validate_token(*token);
    benchmark::DoNotOptimize(claims);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = static_cast<double>(state.iterations()) / secs;
  state.counters["per_s"] = rate;
  state.counters["pyjwt_per_s"] = peer;
  state.counters["ratio"] = peer > 0 ? rate / peer : 0.0;
}
BENCHMARK_CAPTURE(BM_JwtCreateValidate, HS256, auth::Algorithm::HS256, "HS256");
BENCHMARK_CAPTURE(BM_JwtCreateValidate, RS256, auth::Algorithm::RS256, "RS256");
BENCHMARK_CAPTURE(BM_JwtCreateValidate, ES256, auth::Algorithm::ES256, "ES256");

auth::UserRateLimiter& shared_limiter() {
  // One limiter for all threads of the hot-key benchmark, so its eight threads contend for the
  // same entry.
  static auth::UserRateLimiter limiter(auth::AuthRateLimitConfig{});
  return limiter;
}

void BM_LimiterHotKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(shared_limiter().check("hot-key", 1'000'000'000, 60));
  state.SetItemsProcessed(state.iterations());
}
// With several threads the rate is taken over wall-clock time, which shows the cost of contention.
BENCHMARK(BM_LimiterHotKey)->Threads(8)->UseRealTime();

void BM_Limiter20kKeys(benchmark::State& state) {
  auth::AuthRateLimitConfig config;
  // Set well above the 20,000 keys used here.
  config.cleanup_threshold = 100'000;
  auth::UserRateLimiter limiter(config);
  std::vector<std::string> keys;
  for (int i = 0; i < 20'000; ++i) keys.push_back("caller-" + std::to_string(i));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.check(keys[i], 1000, 60));
    // Steps through the keys in turn and wraps from 19,999 to 0 without a division in the timed
    // loop.
    i = i + 1 == keys.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Limiter20kKeys);

void BM_RoutePermission1000Patterns(benchmark::State& state) {
  auth::RbacConfig config;
  for (int i = 0; i < 1000; ++i) {
    config.route_permissions["GET /api/v1/res" + std::to_string(i) + "/{id}/items/{item}"] = "perm." + std::to_string(i);
  }
  // Of the 1000 patterns only the res500 one fits this path, with 42 as {id} and 7 as {item}.
  for (auto _ : state) benchmark::DoNotOptimize(config.required_permission("GET", "/api/v1/res500/42/items/7"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoutePermission1000Patterns);

}  // namespace

// Credential strategies: the RS256 assertion of a Google service-account key against PyJWT
// signing the same header and claims with the same key, measured in the same run (reported,
// no target; the mint reads the key from its PEM text each time, so the peer's main rate
// does too, and its rate with the key read once is reported beside it); and authorize from
// 64 concurrent tasks on a cached token.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "morvel/llm/auth/gcp.h"
#include "morvel/llm/auth/token_cache.h"
#include "python_peer.h"

namespace {

using namespace rudivir;

// An RSA-2048 key made by openssl for the run, shared with the peer through a file.
const std::string& key_path() {
  static const std::string path = [] {
    char name[] = "/tmp/rudivir-bench-rsa-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    bench::run_command(std::string("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ") + name +
                       " 2>/dev/null");
    return std::string(name);
  }();
  return path;
}

const std::string& key_pem() {
  static const std::string pem = [] {
    std::ifstream in(key_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  return pem;
}

constexpr const char* kEmail = "svc@project.iam.gserviceaccount.com";
constexpr const char* kAudience = "https://oauth2.googleapis.com/token";

const std::map<std::string, double>& pyjwt_rates() {
  static const std::map<std::string, double> rates = [] {
    const std::string script = R"PY(
import json, sys, time, jwt
pem = open(sys.argv[1]).read()
now = int(time.time())
claims = {"iss": ")PY" + std::string(kEmail) + R"PY(", "scope": "https://www.googleapis.com/auth/cloud-platform",
          "aud": ")PY" + std::string(kAudience) + R"PY(", "exp": now + 3600, "iat": now}
def rate(key):
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < 1.0:
        jwt.encode(claims, key, algorithm="RS256", headers={"kid": "kid-1"})
        n += 1
    return n / (time.perf_counter() - start)
# As the mint signs (the key read from its PEM text each time), and with the key read once.
from cryptography.hazmat.primitives import serialization
loaded = serialization.load_pem_private_key(pem.encode(), None)
print(json.dumps({"rs256": rate(pem), "rs256_loaded_key": rate(loaded)}))
)PY";
    char name[] = "/tmp/rudivir-bench-peer-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return std::map<std::string, double>{};
    const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    auto out = written ? bench::peer_rates_from(
                             bench::run_command(std::string("/usr/bin/python3 ") + name + " " + key_path()))
                       : std::map<std::string, double>{};
    unlink(name);
    return out;
  }();
  return rates;
}

void BM_ServiceAccountAssertion(benchmark::State& state) {
  const auto& peer = pyjwt_rates();
  const std::string& pem = key_pem();
  std::remove(key_path().c_str());  // both sides have read it
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto assertion = morvel::auth::service_account_assertion(pem, std::string_view("kid-1"), kEmail,
                                                             morvel::auth::kCloudPlatformScope, kAudience,
                                                             std::chrono::system_clock::now());
    if (!assertion) {
      state.SkipWithError("the assertion was not signed");
      return;
    }
    benchmark::DoNotOptimize(assertion);
  }
  bench::report_against_peer(state, start, peer, "rs256");
  state.counters["peer_loaded_key_per_s"] = bench::peer_rate(peer, "rs256_loaded_key");
}
BENCHMARK(BM_ServiceAccountAssertion)->Unit(benchmark::kMicrosecond);

// A minting strategy whose mint needs no network: after the first call every authorize is a
// cache hit.
class LocalMint final : public morvel::auth::MintingStrategy {
 public:
  LocalMint() : MintingStrategy(morvel::auth::AuthClocks{}) {}
  std::string_view name() const noexcept override { return "bench"; }

 protected:
  std::string_view busy_fingerprint() const noexcept override { return "busy"; }
  boost::asio::awaitable<std::expected<morvel::auth::MintedToken, morvel::AuthStrategyError>> mint() const override {
    co_return morvel::auth::MintedToken{morvel::auth::make_secret("ya29.bench-token"),
                                        std::chrono::system_clock::now() + std::chrono::hours(1)};
  }
};

constexpr int kTasks = 64;
constexpr int kCallsPerTask = 2'000;

boost::asio::awaitable<void> authorize_many(const morvel::AuthStrategy& strategy, std::atomic<int>& failures) {
  for (int i = 0; i < kCallsPerTask; ++i) {
    http::Request request = http::Request::get("https://example.com/v1/chat");
    auto pending = strategy.authorize(request);
    auto done = co_await std::move(pending);
    if (!done) failures.fetch_add(1);
  }
}

boost::asio::awaitable<void> run_tasks(core::async::ThreadPoolHost& host, const morvel::AuthStrategy& strategy,
                                       std::atomic<int>& failures, std::atomic<int>& finished) {
  for (int t = 0; t < kTasks; ++t) {
    host.spawn([](const morvel::AuthStrategy& s, std::atomic<int>& f, std::atomic<int>& fin) -> boost::asio::awaitable<void> {
      co_await authorize_many(s, f);
      fin.fetch_add(1);
      fin.notify_all();
    }(strategy, failures, finished));
  }
  co_return;
}

void BM_CachedAuthorize64Tasks(benchmark::State& state) {
  core::async::ThreadPoolHost host("auth-bench", 8);
  LocalMint strategy;
  std::atomic<int> failures{0};
  // The first call mints; every one timed below reuses that token.
  (void)core::async::block_on(host, authorize_many(strategy, failures));
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::atomic<int> finished{0};
    (void)core::async::block_on(host, run_tasks(host, strategy, failures, finished));
    for (int seen = finished.load(); seen < kTasks; seen = finished.load()) finished.wait(seen);
  }
  if (failures.load() != 0) state.SkipWithError("an authorize failed");
  const double calls = static_cast<double>(state.iterations()) * kTasks * kCallsPerTask;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["authorize_per_s"] = calls / secs;
}
BENCHMARK(BM_CachedAuthorize64Tasks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The request pipeline's shared request-time state: rendering the per-endpoint metrics
// text for 1,024 endpoints against prometheus_client's generate_latest over the same
// series (timed in a python3 child in the same run), and absolute contention figures of
// the metrics store and the per-user limiter with 8 threads.
#include "auth/rate_limit.h"
#include "orlan/pipeline/metrics.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

using rudivir::orlan::pipeline::MetricsStore;

constexpr int kEndpoints = 1024;

void fill(MetricsStore& store) {
  for (int i = 0; i < kEndpoints; ++i) {
    std::string path = "/api/v1/resource/" + std::to_string(i);
    for (int j = 0; j < 3; ++j) store.record(path, j == 2 ? 404 : 200, 1500 + static_cast<std::uint64_t>(i));
  }
}

void BM_MetricsText_Native(benchmark::State& state) {
  MetricsStore store;
  fill(store);
  for (auto _ : state) benchmark::DoNotOptimize(store.prometheus_text());
}
BENCHMARK(BM_MetricsText_Native)->Unit(benchmark::kMicrosecond);

// The same five series per endpoint as labelled counters in a fresh CollectorRegistry,
// rendered by generate_latest; the child reports seconds per render.
void BM_MetricsText_PrometheusClient(benchmark::State& state) {
  const char* script = R"PY(
import time
from prometheus_client import CollectorRegistry, Counter, generate_latest
reg = CollectorRegistry()
names = ["orlan_http_requests", "orlan_http_success", "orlan_http_client_errors",
         "orlan_http_server_errors", "orlan_http_request_duration_seconds"]
cs = [Counter(n, n, ["path"], registry=reg) for n in names]
for i in range(1024):
    p = "/api/v1/resource/%d" % i
    for c, v in zip(cs, (3, 2, 1, 0, 0.0045 + i * 3e-6)):
        c.labels(p).inc(v)
n = 50
best = None
for _ in range(5):
    t = time.perf_counter()
    for _ in range(n):
        generate_latest(reg)
    d = (time.perf_counter() - t) / n
    best = d if best is None or d < best else best
print(best)
)PY";
  std::string command = "/usr/bin/python3 -c '" + std::string(script) + "'";
  double seconds = 0;
  for (auto _ : state) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p || std::fscanf(p, "%lf", &seconds) != 1) {
      if (p) ::pclose(p);
      state.SkipWithError("python3 with prometheus_client is needed");
      return;
    }
    ::pclose(p);
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_MetricsText_PrometheusClient)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

MetricsStore& shared_store() {
  static MetricsStore store;
  return store;
}

void BM_MetricsRecord_Contended(benchmark::State& state) {
  if (state.thread_index() == 0) fill(shared_store());
  int i = static_cast<int>(state.thread_index());
  std::string path = "/api/v1/resource/" + std::to_string(i);
  for (auto _ : state) shared_store().record(path, 200, 10);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricsRecord_Contended)->Threads(1)->Threads(8)->UseRealTime();

rudivir::auth::UserRateLimiter& shared_limiter() {
  static rudivir::auth::UserRateLimiter limiter(rudivir::auth::AuthRateLimitConfig{});
  return limiter;
}

void BM_UserRateLimiter_Contended(benchmark::State& state) {
  std::string keys[4];
  for (int k = 0; k < 4; ++k) keys[k] = "user:" + std::to_string(state.thread_index() * 4 + k);
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(shared_limiter().check(keys[n++ & 3], 1u << 30, 60));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UserRateLimiter_Contended)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

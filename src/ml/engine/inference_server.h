// InferenceServer: serves predictions of fitted models loaded under a name. A
// concurrent sharded map holds the models; answers are cached under the model
// name and a hash of the input for a configurable time; every answered request
// is counted, its latency kept (at most 10,000 samples) and, once the process
// metrics registry exists, recorded in two Prometheus families. Thread-safe:
// predict never waits for another model's predictions, only for a load or
// unload of a model in the same shard.
//
//   InferenceServer server({.batch_size = 32, .cache_ttl_secs = 300, .max_models = 10});
//   server.load_model("churn", std::move(predictor), 3);
//   auto y = server.predict("churn", x);
//
// Expired answers leave the cache when their key is asked for again, and, so
// that answers nobody asks for again leave too, in a sweep of their shard that
// each insert pays a constant share of; the cache holds at most
// max_cache_entries answers and max_cache_bytes bytes, evicting the oldest. Each
// entry is charged for its answer, the input it keeps and its bookkeeping; an
// answer charged more than half of its shard's share of the bytes is served
// but not kept, so one large answer never empties a shard.
//
// An entry keeps the input's shape and either the input itself (at most 512
// elements, compared bit for bit) or a 128-bit SipHash of it under a key drawn
// for each server, and a lookup that disagrees is a miss, so inputs crafted to
// collide in the key's hash never share an answer. The key's hash of a larger
// input is the zero-key SipHash-1-3 of it (input_hash), taken in the fingerprint's
// pass; that of a kept input, which its comparison settles, a cheaper hash under
// another key drawn for each server. Request stamps (latencies,
// expiry checks) come from a steady clock read in a few nanoseconds where the
// processor allows it (internal/fast_clock.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct InferenceConfig {
  // Rows per chunk of predict_batch; 0 means one request.
  std::uint64_t batch_size = 32;
  // Lifetime of a cached answer in seconds; 0 disables the cache. A lifetime
  // beyond the clock's range never expires.
  std::uint64_t cache_ttl_secs = 300;
  // Distinct names loaded at once.
  std::uint64_t max_models = 10;
  // Cached answers held at most, split evenly over the cache's 32 shards (each
  // holds at least one); a full shard evicts its oldest entries.
  std::uint64_t max_cache_entries = 100'000;
  // Bytes the cached answers are charged at most, split evenly over the shards
  // like the entries; the default keeps a busy server's cache within 64 MiB.
  std::uint64_t max_cache_bytes = std::uint64_t{64} << 20;

  friend bool operator==(const InferenceConfig&, const InferenceConfig&) = default;
};

struct InferenceMetrics {
  std::uint64_t request_count = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  // NaN before any request.
  double cache_hit_rate = 0.0;
  std::chrono::nanoseconds p50_latency{0};
  std::chrono::nanoseconds p95_latency{0};
  std::chrono::nanoseconds p99_latency{0};
};

struct LoadedModelInfo {
  std::string name;
  std::optional<std::uint64_t> version;
  std::chrono::nanoseconds uptime{0};
};

// Zero-key SipHash-1-3 over rows and columns (u64 little-endian) and then every
// element's bit pattern in row-major order, whatever the view's strides.
std::uint64_t input_hash(MatrixView x);

// The samples the server keeps: after 10,000 the oldest 5,000 go in one step.
inline constexpr std::size_t kMaxLatencySamples = 10'000;
inline constexpr std::size_t kLatencyTrim = 5'000;

// The nearest-rank percentile of an ascending list: the sample at index
// min(n - 1, max(0, ceil(n * p) - 1)); zero for no sample.
std::chrono::nanoseconds nearest_rank_percentile(const std::vector<std::chrono::nanoseconds>& sorted, double p);

namespace internal {
struct InferenceState;
}  // namespace internal

class InferenceServer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit InferenceServer(InferenceConfig config = {});
  // A clock for tests (expiry and uptime); latencies always use the real clock.
  InferenceServer(InferenceConfig config, std::function<Clock::time_point()> clock);
  ~InferenceServer();
  InferenceServer(const InferenceServer&) = delete;
  InferenceServer& operator=(const InferenceServer&) = delete;

  // Replaces a model of the same name (and drops its cached answers); a new name
  // is refused once max_models are loaded. A refused predictor is dropped.
  std::expected<void, MlError> load_model(std::string_view name, std::unique_ptr<Predictor> predictor,
                                          std::optional<std::uint64_t> version = std::nullopt);
  std::expected<void, MlError> unload_model(std::string_view name);

  std::expected<std::vector<double>, MlError> predict(std::string_view name, MatrixView features);
  // The cached answer of predict(name, features), without a model call: calls
  // on_hit(predictions) under the entry's read lock, counts the request
  // as a hit (latency and metrics as predict does) and returns true; returns false
  // and counts nothing when there is no cache or no fresh entry. Never waits for a
  // model: for callers that must not (a binding holding the interpreter lock, which
  // a Python-defined model needs), which then go on to predict. on_hit must not
  // call back into the server.
  bool predict_cached(std::string_view name, MatrixView features,
                      absl::FunctionRef<void(std::span<const double>)> on_hit);
  // Chunks of batch_size rows, each one request; results in row order.
  std::expected<std::vector<double>, MlError> predict_batch(std::string_view name, MatrixView features);

  InferenceMetrics get_metrics() const;
  std::vector<LoadedModelInfo> list_models() const;
  std::size_t model_count() const;
  std::size_t cache_size() const;
  // The bytes charged to the cached answers now (0 without the cache).
  std::size_t cache_bytes() const;
  InferenceConfig config() const;
  // Latency samples kept now.
  std::size_t latency_sample_count() const;

 private:
  std::unique_ptr<internal::InferenceState> state_;
};

}  // namespace rudivir::ml

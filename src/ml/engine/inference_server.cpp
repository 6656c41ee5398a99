#include "ml/engine/inference_server.h"

#include <absl/container/node_hash_map.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <vector>

#include "core/log.h"
#include "core/sharded_map.h"
#include "crypto/random.h"
#include "crypto/siphash.h"
#include "ml/engine/internal/fast_clock.h"
#include "ml/engine/internal/pair_hash.h"
#include "ml/engine/internal/poison_mutex.h"
#include "observability/metrics.h"

namespace rudivir::ml {
namespace {

static_assert(std::endian::native == std::endian::little, "input hashes read words in little-endian order");

constexpr std::string_view kTarget = "rudivir_ml::engine::inference";
constexpr std::string_view kDurationMetric = "rudivir_inference_duration_seconds";
constexpr std::string_view kRequestsMetric = "rudivir_inference_requests_total";
constexpr std::string_view kDurationHelp =
    "Inference request wall-clock latency in seconds, by model and cache hit/miss (server-side histogram; "
    "complements the in-process percentile ring buffer).";
constexpr std::string_view kRequestsHelp = "Total inference prediction requests served, by model and cache hit/miss.";

// The hashed words: the shape, then the elements' bits row by row, read where
// they lie whatever the strides.
template <typename Each>
void for_each_word(MatrixView x, Each&& each) {
  each(std::uint64_t{x.rows});
  each(std::uint64_t{x.cols});
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    if (x.col_stride == 1) {
      for (std::size_t j = 0; j < x.cols; ++j) each(std::bit_cast<std::uint64_t>(row[j]));
    } else {
      for (std::size_t j = 0; j < x.cols; ++j) {
        each(std::bit_cast<std::uint64_t>(row[static_cast<std::ptrdiff_t>(j) * x.col_stride]));
      }
    }
  }
}

using PublicHasher = crypto::SipHasher<1, 3>;

constexpr crypto::SipHashKey kZeroKey{};

struct LoadedModel {
  std::optional<std::uint64_t> version;
  std::string name;
  InferenceServer::Clock::time_point loaded_at;
  std::unique_ptr<Predictor> predictor;
};

struct CacheKey {
  std::string model;
  std::uint64_t input_hash = 0;
};

struct CacheKeyView {
  std::string_view model;
  std::uint64_t input_hash = 0;
};

// The input's hash alone places an entry: the same input cached for several models
// shares a bucket (at most max_models entries), and no lookup hashes the model name.
// The public hash is mixed with the process's seed first, so inputs made to share
// bits of it do not crowd one shard or bucket. The shard is chosen by one mix and the
// place in the shard's table by another, unrelated to the bits alike in every key of
// a shard.
struct CacheKeyHash {
  using is_transparent = void;
  std::size_t operator()(const CacheKey& k) const noexcept { return absl::HashOf(k.input_hash); }
  std::size_t operator()(const CacheKeyView& k) const noexcept { return absl::HashOf(k.input_hash); }
};

struct CacheTableHash {
  using is_transparent = void;
  static constexpr std::uint8_t kTable = 1;
  std::size_t operator()(const CacheKey& k) const noexcept { return absl::HashOf(k.input_hash, kTable); }
  std::size_t operator()(const CacheKeyView& k) const noexcept { return absl::HashOf(k.input_hash, kTable); }
};

struct CacheKeyEqual {
  using is_transparent = void;
  static CacheKeyView view(const CacheKey& k) { return {k.model, k.input_hash}; }
  static CacheKeyView view(const CacheKeyView& k) { return k; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a).input_hash == view(b).input_hash && view(a).model == view(b).model;
  }
};

// Inputs of at most this many elements are kept whole in their cache entry and
// compared bit for bit on lookup, which costs less than a second hash over them;
// larger ones keep a keyed 128-bit fingerprint instead, so an entry never holds
// a second copy of a large input.
constexpr std::size_t kKeptInputElements = 512;

bool input_is_kept(MatrixView features) { return features.rows * features.cols <= kKeptInputElements; }

// The input's elements row by row, as kept by an entry.
std::vector<double> kept_input(MatrixView features) {
  std::vector<double> out;
  out.reserve(features.rows * features.cols);
  for (std::size_t i = 0; i < features.rows; ++i) {
    for (std::size_t j = 0; j < features.cols; ++j) out.push_back(features(i, j));
  }
  return out;
}

// Whether `features` has exactly the bits of a kept input of its shape. A lookup
// nearly always finds the same bits, so every word is compared, without an early exit.
bool same_bits(std::span<const double> kept, MatrixView features) {
  if (features.is_contiguous_row_major()) {
    std::uint64_t differ = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      differ |= std::bit_cast<std::uint64_t>(kept[i]) ^ std::bit_cast<std::uint64_t>(features.data[i]);
    }
    return differ == 0;
  }
  const double* next = kept.data();
  for (std::size_t i = 0; i < features.rows; ++i) {
    for (std::size_t j = 0; j < features.cols; ++j, ++next) {
      if (std::bit_cast<std::uint64_t>(features(i, j)) != std::bit_cast<std::uint64_t>(*next)) return false;
    }
  }
  return true;
}

struct CachedPrediction {
  std::vector<double> predictions;
  // Absent: never expires.
  std::optional<InferenceServer::Clock::time_point> expires_at;
  std::size_t rows = 0;
  std::size_t cols = 0;
  // A kept input (input_is_kept), or else the fingerprint of the input.
  std::vector<double> input;
  std::array<std::uint8_t, 16> fingerprint{};
  // Place in its shard's insertion order: the oldest entries are evicted first.
  std::uint64_t order = 0;
  // What the entry counts against its shard's bytes (entry_charge).
  std::size_t charge = 0;
};

// The bookkeeping an entry costs beside its vectors: the node holding key and
// entry, the table's slot and the allocator's headers, near enough.
constexpr std::size_t kEntryOverhead = sizeof(CacheKey) + sizeof(CachedPrediction) + 48;

// The bytes an entry holds: its answer, its kept input, its model's name and the
// overhead, so that many small answers are bounded as surely as a few large ones.
std::size_t entry_charge(const CachedPrediction& entry, std::string_view model) {
  return (entry.predictions.capacity() + entry.input.capacity()) * sizeof(double) + model.size() + kEntryOverhead;
}

// The cache's view of one input: the key's hash and, for an input too large to
// keep, the keyed fingerprint.
struct InputKey {
  std::uint64_t hash = 0;
  std::array<std::uint8_t, 16> fingerprint{};
};

// The key of a kept input: a lookup compares the entry's kept input with the
// caller's bit for bit, so the hash need only spread the keys, and the server's
// own pair hash does that for less than the public hash costs. The same words
// as the public hash's, in the same order.
std::uint64_t kept_input_key(MatrixView features, const internal::PairHash::Key& key) {
  internal::PairHash hash(key);
  hash.update_pair(std::uint64_t{features.rows}, std::uint64_t{features.cols});
  if (features.is_contiguous_row_major()) {
    const std::size_t n = features.rows * features.cols;
    const double* x = features.data;
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
      hash.update_pair(std::bit_cast<std::uint64_t>(x[i]), std::bit_cast<std::uint64_t>(x[i + 1]));
    }
    if (i < n) hash.update_word(std::bit_cast<std::uint64_t>(x[i]));
    return hash.finish();
  }
  for (std::size_t i = 0; i < features.rows; ++i) {
    for (std::size_t j = 0; j < features.cols; ++j) hash.update_word(std::bit_cast<std::uint64_t>(features(i, j)));
  }
  return hash.finish();
}

struct InputKeys {
  internal::PairHash::Key kept{};
  crypto::SipHashKey fingerprint{};
};

// One pass over the caller's elements, nothing copied: both hashes of a large
// input (the public one, which places its entry, and the fingerprint) take each
// word in turn. Out of line, so that the small input's path does not shape the
// long loop's registers.
[[gnu::noinline]] InputKey large_input_key(MatrixView features, const crypto::SipHashKey& fingerprint_key) {
  PublicHasher key_hasher(kZeroKey);
  crypto::SipHasher<1, 3, 16> fingerprint_hasher(fingerprint_key);
  for_each_word(features, [&](std::uint64_t word) {
    key_hasher.update_word(word);
    fingerprint_hasher.update_word(word);
  });
  return {key_hasher.finish(), fingerprint_hasher.finish()};
}

InputKey input_key(MatrixView features, const InputKeys& keys) {
  if (input_is_kept(features)) return {kept_input_key(features, keys.kept), {}};
  return large_input_key(features, keys.fingerprint);
}

enum class Freshness : std::uint8_t { Fresh, Expired, Other };

using ModelMap = core::ShardedMap<std::string, LoadedModel>;

// A cache shard's table and its upkeep: the next insertion number, the inserts
// left before expired entries are swept out and the bytes its entries are charged.
struct CacheTable : absl::node_hash_map<CacheKey, CachedPrediction, CacheTableHash, CacheKeyEqual> {
  std::uint64_t next_order = 0;
  std::size_t inserts_until_sweep = 0;
  std::size_t bytes = 0;
};

constexpr std::size_t kCacheShards = 32;
using CacheMap = core::ShardedMap<CacheKey, CachedPrediction, CacheKeyHash, CacheKeyEqual, kCacheShards, CacheTable>;

bool expired_at(const CachedPrediction& entry, InferenceServer::Clock::time_point now) {
  return entry.expires_at && !(now < *entry.expires_at);
}

// Every removal from a shard goes through here or erase_entry, so its bytes stay
// the sum of its entries' charges.
template <typename Pred>
void erase_entries_if(CacheTable& shard, Pred&& pred) {
  absl::erase_if(shard, [&](const auto& entry) {
    if (!pred(entry)) return false;
    shard.bytes -= entry.second.charge;
    return true;
  });
}

void erase_entry(CacheTable& shard, CacheTable::iterator it) {
  shard.bytes -= it->second.charge;
  shard.erase(it);
}

void sweep_expired(CacheTable& shard, InferenceServer::Clock::time_point now) {
  erase_entries_if(shard, [&](const auto& entry) { return expired_at(entry.second, now); });
  shard.inserts_until_sweep = std::max<std::size_t>(shard.size(), 1);
}

// What one cache shard may hold: the server's bounds split evenly.
struct ShardBounds {
  std::size_t entries = 1;
  std::size_t bytes = 0;
};

bool over(const CacheTable& shard, const ShardBounds& bounds) {
  return shard.size() > bounds.entries || shard.bytes > bounds.bytes;
}

// The insertion number of the newest entry to evict so that the shard keeps at
// most `keep_entries` entries and `keep_bytes` bytes, the oldest going first; the
// newest entry always stays. Past the entry bound alone, a selection finds it; past
// the byte bound, the entries are walked oldest first.
std::uint64_t last_to_evict(const CacheTable& shard, std::size_t keep_entries, std::size_t keep_bytes) {
  if (shard.bytes <= keep_bytes) {
    std::vector<std::uint64_t> orders;
    orders.reserve(shard.size());
    for (const auto& entry : shard) orders.push_back(entry.second.order);
    const std::size_t evicted = orders.size() - keep_entries;
    std::nth_element(orders.begin(), orders.begin() + static_cast<std::ptrdiff_t>(evicted - 1), orders.end());
    return orders[evicted - 1];
  }
  std::vector<std::pair<std::uint64_t, std::size_t>> entries;
  entries.reserve(shard.size());
  for (const auto& entry : shard) entries.emplace_back(entry.second.order, entry.second.charge);
  std::sort(entries.begin(), entries.end());
  std::size_t evicted = 0;
  std::size_t bytes = shard.bytes;
  while (evicted + 1 < entries.size() && (entries.size() - evicted > keep_entries || bytes > keep_bytes)) {
    bytes -= entries[evicted].second;
    ++evicted;
  }
  return entries[std::max<std::size_t>(evicted, 1) - 1].first;
}

// Called with the shard's write lock held, after each insert. Expired entries go in
// one pass once the shard has taken as many inserts as it held entries after the
// last pass, so a pass costs a constant per insert, and entries nobody asks for
// again still leave. A shard past either bound loses its oldest entries, down to
// seven eighths of each, in one pass too; the entry just inserted, the newest,
// always stays.
void settle_shard(CacheTable& shard, const ShardBounds& bounds, InferenceServer::Clock::time_point now) {
  bool swept = false;
  if (shard.inserts_until_sweep > 0) --shard.inserts_until_sweep;
  if (shard.inserts_until_sweep == 0) {
    sweep_expired(shard, now);
    swept = true;
  }
  if (!over(shard, bounds)) return;
  if (!swept) {
    sweep_expired(shard, now);
    if (!over(shard, bounds)) return;
  }
  if (shard.size() <= 1) return;
  const std::size_t keep_entries =
      shard.size() > bounds.entries ? std::max<std::size_t>(1, bounds.entries - bounds.entries / 8) : shard.size();
  const std::size_t keep_bytes = shard.bytes > bounds.bytes ? bounds.bytes - bounds.bytes / 8 : shard.bytes;
  const std::uint64_t last_evicted = last_to_evict(shard, keep_entries, keep_bytes);
  erase_entries_if(shard, [&](const auto& entry) { return entry.second.order <= last_evicted; });
}

}  // namespace

namespace internal {

struct InferenceState {
  // Every answered request is a hit or a miss: the request count is their sum, one
  // counter less to bump per request.
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
  PoisonMutex latency_mutex;
  std::vector<std::chrono::nanoseconds> latencies;  // guarded by latency_mutex
  InferenceConfig config;
  std::function<InferenceServer::Clock::time_point()> clock;
  // No test clock: the request's start time serves for expiry too.
  bool real_clock = true;
  // Held by load and unload only, so a capacity count and its insert are one step.
  std::mutex load_mutex;
  ModelMap models;
  std::unique_ptr<CacheMap> cache;
  // What one cache shard holds at most: the server's bounds split evenly.
  ShardBounds shard_bounds;
  // An answer charged more than this is served but not cached.
  std::size_t largest_cached = 0;
  InputKeys keys;
  std::once_flag metrics_kept;
  std::shared_ptr<observability::MetricsRegistry> metrics_owner;  // set once, by metrics_kept
  std::atomic<observability::MetricsRegistry*> metrics{nullptr};

  void invalidate(std::string_view model) {
    if (!cache) return;
    cache->for_each_shard_exclusive([&](CacheMap::Map& shard) {
      erase_entries_if(shard, [&](const auto& entry) { return entry.first.model == model; });
    });
  }

  // Whether `cached` answers the input of `key` at `start` (Other: another input
  // under the same public hash, a miss).
  Freshness freshness(const CachedPrediction& cached, MatrixView features, const InputKey& key,
                      InferenceServer::Clock::time_point start) const {
    if (cached.rows != features.rows || cached.cols != features.cols) return Freshness::Other;
    if (input_is_kept(features) ? !same_bits(cached.input, features) : cached.fingerprint != key.fingerprint) {
      return Freshness::Other;
    }
    if (!cached.expires_at || (real_clock ? start : clock()) < *cached.expires_at) return Freshness::Fresh;
    return Freshness::Expired;
  }

  void record_hit(std::string_view model, InferenceServer::Clock::time_point start) {
    record(model, std::max(std::chrono::nanoseconds{0}, internal::fast_now() - start), true);
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "inference_server.predict", {"model", model}, {"cache", "hit"});
  }

  // The process registry once it is installed. It is never replaced afterwards, so
  // the server keeps a reference and a request reads a plain pointer instead of
  // copying the shared one (whose count every request thread would write).
  observability::MetricsRegistry* metrics_registry() {
    if (observability::MetricsRegistry* found = metrics.load(std::memory_order_acquire)) return found;
    std::shared_ptr<observability::MetricsRegistry> installed = observability::global_metrics();
    if (!installed) return nullptr;
    std::call_once(metrics_kept, [&] {
      metrics_owner = installed;
      metrics.store(installed.get(), std::memory_order_release);
    });
    return metrics.load(std::memory_order_acquire);
  }

  void record(std::string_view model, std::chrono::nanoseconds latency, bool hit) {
    (hit ? hits : misses).fetch_add(1, std::memory_order_relaxed);
    latency_mutex.run_unless_poisoned([&] {
      if (latencies.size() >= kMaxLatencySamples) {
        latencies.erase(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(kLatencyTrim));
      }
      latencies.push_back(latency);
    });
    observability::MetricsRegistry* registry = metrics_registry();
    if (registry == nullptr) return;
    static std::once_flag described;
    std::call_once(described, [&] {
      registry->describe(kDurationMetric, kDurationHelp);
      registry->describe(kRequestsMetric, kRequestsHelp);
    });
    const std::string_view label = registry->cap_label_cardinality(model);
    const std::string_view cache_label = hit ? "hit" : "miss";
    registry->histogram_record(kDurationMetric, {{"cache", cache_label}, {"model", label}},
                               std::chrono::duration<double>(latency).count());
    registry->counter_add(kRequestsMetric, {{"cache", cache_label}, {"model", label}}, 1);
  }
};

}  // namespace internal

std::chrono::nanoseconds nearest_rank_percentile(const std::vector<std::chrono::nanoseconds>& sorted, double p) {
  if (sorted.empty()) return std::chrono::nanoseconds{0};
  const double rank = std::ceil(static_cast<double>(sorted.size()) * p) - 1.0;
  const std::size_t index = std::min(sorted.size() - 1, static_cast<std::size_t>(std::max(0.0, rank)));
  return sorted[index];
}

std::uint64_t input_hash(MatrixView x) {
  PublicHasher hasher(kZeroKey);
  for_each_word(x, [&](std::uint64_t word) { hasher.update_word(word); });
  return hasher.finish();
}

InferenceServer::InferenceServer(InferenceConfig config) : InferenceServer(config, nullptr) {}

InferenceServer::InferenceServer(InferenceConfig config, std::function<Clock::time_point()> clock)
    : state_(std::make_unique<internal::InferenceState>()) {
  state_->config = config;
  state_->real_clock = !clock;
  state_->clock = clock ? std::move(clock) : std::function<Clock::time_point()>(&Clock::now);
  // Room for every sample the server keeps, written once here so that its pages are
  // mapped: a request never grows the list (a copy, and fresh pages for the kernel to
  // fault in, several times over the first ten thousand requests).
  state_->latencies.resize(kMaxLatencySamples);
  state_->latencies.clear();
  // The request clock measures its rate on first use, here rather than in a request.
  (void)internal::fast_now();
  if (config.cache_ttl_secs > 0) {
    state_->cache = std::make_unique<CacheMap>();
    state_->shard_bounds.entries = std::max<std::uint64_t>(1, config.max_cache_entries / kCacheShards);
    state_->shard_bounds.bytes = static_cast<std::size_t>(
        std::min<std::uint64_t>(config.max_cache_bytes / kCacheShards, std::numeric_limits<std::size_t>::max()));
    state_->largest_cached = state_->shard_bounds.bytes / 2;
    // Without entropy the keys stay zero: entries still keep their shape check, and
    // kept inputs their comparison.
    (void)crypto::random_bytes(std::span<std::uint8_t>(state_->keys.fingerprint));
    std::array<std::uint8_t, 16> kept{};
    if (crypto::random_bytes(std::span<std::uint8_t>(kept))) {
      std::memcpy(state_->keys.kept.data(), kept.data(), kept.size());
    }
  }
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "inference_server.created", {"batch_size", config.batch_size},
              {"cache_ttl_secs", config.cache_ttl_secs}, {"max_models", config.max_models});
}

InferenceServer::~InferenceServer() = default;

std::expected<void, MlError> InferenceServer::load_model(std::string_view name, std::unique_ptr<Predictor> predictor,
                                                         std::optional<std::uint64_t> version) {
  if (name.empty()) return std::unexpected(MlError::invalid_input("model name must not be empty"));
  std::lock_guard lock(state_->load_mutex);
  if (!state_->models.contains(name)) {
    const std::size_t count = state_->models.size();
    if (count >= state_->config.max_models) {
      return std::unexpected(MlError::invalid_input(
          "cannot load model '" + std::string(name) + "': server already has " + std::to_string(count) +
          " models loaded (max " + std::to_string(state_->config.max_models) + ")"));
    }
  }
  if (version) {
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "inference_server.model_loaded", {"model", name},
                {"version", *version});
  } else {
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "inference_server.model_loaded", {"model", name},
                {"version", "none"});
  }
  std::string key(name);
  state_->models.insert_or_assign(key, LoadedModel{version, key, state_->clock(), std::move(predictor)});
  state_->invalidate(name);
  return {};
}

std::expected<void, MlError> InferenceServer::unload_model(std::string_view name) {
  std::lock_guard lock(state_->load_mutex);
  if (!state_->models.erase(name)) {
    return std::unexpected(MlError::invalid_input("model '" + std::string(name) + "' is not loaded"));
  }
  state_->invalidate(name);
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "inference_server.model_unloaded", {"model", name});
  return {};
}

std::expected<std::vector<double>, MlError> InferenceServer::predict(std::string_view name, MatrixView features) {
  const Clock::time_point start = internal::fast_now();
  internal::InferenceState& s = *state_;
  std::expected<std::vector<double>, MlError> out = std::vector<double>{};
  const bool loaded = s.models.find_shared(name, [&](const std::string&, const LoadedModel& model) {
    InputKey input;
    if (s.cache) {
      input = input_key(features, s.keys);
      const CacheKeyView key{name, input.hash};
      Freshness found = Freshness::Other;
      s.cache->find_shared(key, [&](const CacheKey&, const CachedPrediction& cached) {
        found = s.freshness(cached, features, input, start);
        if (found == Freshness::Fresh) out = cached.predictions;
      });
      if (found == Freshness::Fresh) {
        s.record_hit(name, start);
        return;
      }
      if (found == Freshness::Expired) {
        // Found again under the write lock: a fresh answer stored meanwhile stays.
        s.cache->with_shard_exclusive(key, [&](CacheMap::Map& shard) {
          auto it = shard.find(key);
          if (it != shard.end() && it->second.expires_at && !(s.clock() < *it->second.expires_at)) {
            erase_entry(shard, it);
          }
        });
      }
    }
    out = model.predictor->predict(features);
    if (!out) return;
    // An answer too large for the cache is served without being kept, and leaves
    // what the cache holds as it is.
    if (s.cache && out->size() * sizeof(double) + kEntryOverhead <= s.largest_cached) {
      CachedPrediction entry{*out, std::nullopt, features.rows, features.cols, {}, input.fingerprint};
      if (input_is_kept(features)) entry.input = kept_input(features);
      const Clock::time_point now = s.clock();
      const auto ttl = std::chrono::seconds(
          std::min<std::uint64_t>(s.config.cache_ttl_secs, std::numeric_limits<std::int64_t>::max()));
      // The room left before the clock's end, in whole seconds, so a lifetime near
      // the largest count is compared without converting it to the clock's ticks.
      const auto room = now.time_since_epoch() >= Clock::duration::zero()
                            ? std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now)
                            : std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max());
      if (ttl < room) entry.expires_at = now + ttl;
      entry.charge = entry_charge(entry, name);
      CacheKey cache_key{std::string(name), input.hash};
      if (entry.charge <= s.largest_cached) {
        s.cache->with_shard_exclusive(cache_key, [&](CacheTable& shard) {
          entry.order = shard.next_order++;
          shard.bytes += entry.charge;
          auto [it, inserted] = shard.try_emplace(std::move(cache_key));
          if (!inserted) shard.bytes -= it->second.charge;
          it->second = std::move(entry);
          settle_shard(shard, s.shard_bounds, now);
        });
      }
    }
    s.record(name, std::max(std::chrono::nanoseconds{0}, internal::fast_now() - start), false);
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "inference_server.predict", {"model", name},
                {"n_samples", features.rows}, {"cache", "miss"});
  });
  if (!loaded) {
    return std::unexpected(
        MlError::invalid_input("model '" + std::string(name) + "' is not loaded \u2014 call load_model() first"));
  }
  return out;
}

bool InferenceServer::predict_cached(std::string_view name, MatrixView features,
                                     absl::FunctionRef<void(std::span<const double>)> on_hit) {
  internal::InferenceState& s = *state_;
  if (!s.cache) return false;
  const Clock::time_point start = internal::fast_now();
  const InputKey input = input_key(features, s.keys);
  bool hit = false;
  // No model lookup: a model's entries are inserted while its predict holds the
  // model's read lock, and a load or unload drops them after replacing the model,
  // so an entry found here belongs to a model that is loaded (or was until a load
  // or unload now running, which then comes after this request). Whoever holds a
  // cache shard's lock for writing only edits the table, so the wait here is short.
  s.cache->find_shared(CacheKeyView{name, input.hash}, [&](const CacheKey&, const CachedPrediction& cached) {
    if (s.freshness(cached, features, input, start) != Freshness::Fresh) return;
    on_hit(cached.predictions);
    hit = true;
  });
  if (!hit) return false;
  s.record_hit(name, start);
  return true;
}

std::expected<std::vector<double>, MlError> InferenceServer::predict_batch(std::string_view name,
                                                                           MatrixView features) {
  const std::uint64_t batch = state_->config.batch_size;
  if (batch == 0 || batch >= features.rows) return predict(name, features);
  std::vector<double> out;
  out.reserve(features.rows);
  for (std::size_t first = 0; first < features.rows; first += batch) {
    MatrixView chunk = features;
    chunk.data = features.data + static_cast<std::ptrdiff_t>(first) * features.row_stride;
    chunk.rows = std::min<std::size_t>(batch, features.rows - first);
    auto part = predict(name, chunk);
    if (!part) return std::unexpected(std::move(part.error()));
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

InferenceMetrics InferenceServer::get_metrics() const {
  InferenceMetrics m;
  m.cache_hits = state_->hits.load(std::memory_order_relaxed);
  m.cache_misses = state_->misses.load(std::memory_order_relaxed);
  m.request_count = m.cache_hits + m.cache_misses;
  m.cache_hit_rate = m.request_count == 0
                         ? std::numeric_limits<double>::quiet_NaN()
                         : static_cast<double>(m.cache_hits) / static_cast<double>(m.request_count);
  std::vector<std::chrono::nanoseconds> samples;
  {
    internal::PoisonGuard guard(state_->latency_mutex);
    if (!guard.poisoned()) samples = state_->latencies;
  }
  std::sort(samples.begin(), samples.end());
  m.p50_latency = nearest_rank_percentile(samples, 0.5);
  m.p95_latency = nearest_rank_percentile(samples, 0.95);
  m.p99_latency = nearest_rank_percentile(samples, 0.99);
  return m;
}

std::vector<LoadedModelInfo> InferenceServer::list_models() const {
  const Clock::time_point now = state_->clock();
  std::vector<LoadedModelInfo> out;
  state_->models.for_each_shared([&](const std::string& name, const LoadedModel& model) {
    out.push_back({name, model.version, std::max(Clock::duration::zero(), now - model.loaded_at)});
  });
  return out;
}

std::size_t InferenceServer::model_count() const { return state_->models.size(); }

std::size_t InferenceServer::cache_size() const { return state_->cache ? state_->cache->size() : 0; }

std::size_t InferenceServer::cache_bytes() const {
  std::size_t total = 0;
  if (state_->cache) {
    state_->cache->for_each_shard_exclusive([&](const CacheTable& shard) { total += shard.bytes; });
  }
  return total;
}

InferenceConfig InferenceServer::config() const { return state_->config; }

std::size_t InferenceServer::latency_sample_count() const {
  internal::PoisonGuard guard(state_->latency_mutex);
  return guard.poisoned() ? 0 : state_->latencies.size();
}

}  // namespace rudivir::ml

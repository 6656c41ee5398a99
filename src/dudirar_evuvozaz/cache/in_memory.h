// An in-process cache back-end: a sharded concurrent map of versioned entries with a
// time-to-live and a soft size bound. Expired entries are removed when touched, or by the
// sweep a write runs once the bound is reached; live entries are never evicted.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "core/sharded_map.h"
#include "dudirar_evuvozaz/cache/cache.h"

namespace rudivir::dudirar_evuvozaz {

class InMemoryCacheBackend final : public CacheBackend {
 public:
  using Clock = std::chrono::steady_clock;

  // A zero time-to-live keeps entries until they are replaced or invalidated.
  InMemoryCacheBackend(std::chrono::seconds ttl, std::size_t max_entries);

  std::string debug() const override;
  std::expected<std::optional<std::pair<core::Value, std::uint64_t>>, VuzuvozuError> get(const CacheKey& key) override;
  std::expected<std::uint64_t, VuzuvozuError> set(const CacheKey& key, core::Value value) override;
  std::expected<SetIfVersionOutcome, VuzuvozuError> set_if_version(const CacheKey& key, core::Value value,
                                                                   std::optional<std::uint64_t> expected) override;
  std::expected<void, VuzuvozuError> invalidate(const CacheKey& key) override;
  std::expected<std::size_t, VuzuvozuError> invalidate_model(std::string_view model,
                                                             std::optional<std::string_view> tenant) override;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t version = 0;
    core::Value value;
    std::optional<Clock::time_point> expires_at;
  };
  void sweep();
  std::optional<Clock::time_point> expiry() const;
  static bool expired(const Entry& e, Clock::time_point now) noexcept { return e.expires_at && now >= *e.expires_at; }

  std::size_t max_entries_;
  std::atomic<std::uint64_t> version_counter_{0};
  core::ShardedMap<std::string, Entry> entries_;
  std::chrono::seconds ttl_;
};

}  // namespace rudivir::dudirar_evuvozaz

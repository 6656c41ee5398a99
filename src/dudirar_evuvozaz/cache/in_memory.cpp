/*
 * Builds cache keys and keeps versioned entries in a sharded map, addressed by the rendered key
 * text. Both write paths sweep first, take a number from one counter shared by all keys, and store
 * it with the value and its expiry. Reads return the value with that version, which a caller can
 * hand back to set_if_version to replace the entry only if nobody has written it since.
 */
#include "dudirar_evuvozaz/cache/in_memory.h"

#include <fmt/format.h>

namespace rudivir::dudirar_evuvozaz {

std::expected<CacheKey, VuzuvozuError> CacheKey::for_model(std::string_view name_space, const ModelDefinition& model,
                                                           std::string_view operation, std::string_view key,
                                                           std::optional<std::string_view> tenant) {
  CacheKey out{core::SharedText(name_space), core::SharedText(model.name()), core::SharedText(operation),
               core::SharedText(key), std::nullopt};
  if (model.is_multi_tenant()) {
    // Refused here because text() would otherwise leave the tenant out, and two tenants asking for
    // the same record would share one entry.
    if (!tenant) return std::unexpected(VuzuvozuError::tenant_required(model.name()));
    out.tenant = core::SharedText(*tenant);
  }
  return out;
}

std::string CacheKey::text() const {
  if (tenant) {
    return fmt::format("vuzuvozu:v3:{}:{}:{}:{}:{}", namespace_.view(), tenant->view(), model.view(), operation.view(),
                       key.view());
  }
  return fmt::format("vuzuvozu:v3:{}:{}:{}:{}", namespace_.view(), model.view(), operation.view(), key.view());
}

InMemoryCacheBackend::InMemoryCacheBackend(std::chrono::seconds ttl, std::size_t max_entries)
    : max_entries_(max_entries), ttl_(ttl) {}

std::string InMemoryCacheBackend::debug() const {
  return fmt::format("InMemoryCacheBackend {{ entries: {}, version_counter: {}, ttl: {}s, max_entries: {} }}",
                     entries_.size(), version_counter_.load(), ttl_.count(), max_entries_);
}

std::optional<InMemoryCacheBackend::Clock::time_point> InMemoryCacheBackend::expiry() const {
  // An empty expiry is what expired() reads as never expiring.
  if (ttl_.count() == 0) return std::nullopt;
  return Clock::now() + ttl_;
}

void InMemoryCacheBackend::sweep() {
  // Below the bound a write skips the scan of all shards; with max_entries 0 each write scans.
  if (entries_.size() < max_entries_) return;
  const auto now = Clock::now();
  entries_.for_each_shard_exclusive([&](auto& map) { std::erase_if(map, [&](const auto& kv) { return expired(kv.second, now); }); });
}

std::expected<std::optional<std::pair<core::Value, std::uint64_t>>, VuzuvozuError> InMemoryCacheBackend::get(
    const CacheKey& key) {
  const std::string text = key.text();
  const auto now = Clock::now();
  std::optional<std::pair<core::Value, std::uint64_t>> out;
  // Under shared access the entry is only flagged; the erase needs exclusive access and so runs as
  // a second step, which live hits and plain misses skip.
  bool stale = false;
  entries_.find_shared(text, [&](const std::string&, const Entry& e) {
    if (expired(e, now)) stale = true;
    else out.emplace(e.value, e.version);
  });
  if (stale) {
    // Remove only what is still expired: a writer may have replaced it meanwhile.
    entries_.with_shard_exclusive(text, [&](auto& map) {
      auto it = map.find(text);
      if (it != map.end() && expired(it->second, now)) map.erase(it);
    });
  }
  return out;
}

std::expected<std::uint64_t, VuzuvozuError> InMemoryCacheBackend::set(const CacheKey& key, core::Value value) {
  sweep();
  std::string text = key.text();
  // The first write gets 1, so 0 is never a stored version. Writes to keys A, B, A get 1, 2, 3, so
  // the versions of one key may have gaps.
  const std::uint64_t version = version_counter_.fetch_add(1) + 1;
  entries_.insert_or_assign(std::move(text), Entry{version, std::move(value), expiry()});
  return version;
}

std::expected<SetIfVersionOutcome, VuzuvozuError> InMemoryCacheBackend::set_if_version(
    const CacheKey& key, core::Value value, std::optional<std::uint64_t> expected) {
  sweep();
  std::string text = key.text();
  // Taken before the checks, so a conflict or a miss uses up a number too.
  const std::uint64_t version = version_counter_.fetch_add(1) + 1;
  const auto expires = expiry();
  // Lookup, comparison and store share one exclusive hold of the shard, so no other writer can
  // slip in between them.
  return entries_.with_shard_exclusive(text, [&](auto& map) -> SetIfVersionOutcome {
    const auto now = Clock::now();
    auto it = map.find(text);
    const bool live = it != map.end() && !expired(it->second, now);
    // Without an expected version this is insert-if-absent, and an expired entry counts as absent.
    if (!expected) {
      if (live) return {SetIfVersionOutcome::Kind::Conflict, it->second.version};
      map.insert_or_assign(std::move(text), Entry{version, std::move(value), expires});
      return {SetIfVersionOutcome::Kind::Stored, version};
    }
    if (it == map.end()) return {SetIfVersionOutcome::Kind::NotFound, 0};
    if (!live) {
      map.erase(it);
      return {SetIfVersionOutcome::Kind::NotFound, 0};
    }
    // With version 7 stored and 5 expected, the caller gets Conflict with 7 and nothing changes.
    if (it->second.version != *expected) return {SetIfVersionOutcome::Kind::Conflict, it->second.version};
    it->second = Entry{version, std::move(value), expires};
    return {SetIfVersionOutcome::Kind::Stored, version};
  });
}

std::expected<void, VuzuvozuError> InMemoryCacheBackend::invalidate(const CacheKey& key) {
  entries_.erase(key.text());
  return {};
}

std::expected<std::size_t, VuzuvozuError> InMemoryCacheBackend::invalidate_model(std::string_view model,
                                                                                 std::optional<std::string_view> tenant) {
  // For tenant "t1" and model "Order" the pattern is ":t1:Order:"; without a tenant it is
  // ":Order:", which reaches that model's entries under every tenant.
  const std::string pattern = tenant ? fmt::format(":{}:{}:", *tenant, model) : fmt::format(":{}:", model);
  std::size_t removed = 0;
  entries_.for_each_shard_exclusive([&](auto& map) {
    removed += std::erase_if(map, [&](const auto& kv) { return kv.first.find(pattern) != std::string::npos; });
  });
  return removed;
}

}  // namespace rudivir::dudirar_evuvozaz

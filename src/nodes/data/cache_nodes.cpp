/*
 * Implements a process-wide cache and the three nodes that read, write and evict its entries. The
 * nodes keep no cached data themselves: they pull a string key out of their inputs, call the
 * global store and wrap the outcome in an output map. The store hashes a key to one shard and
 * locks just that shard, shared for lookups and exclusive for changes. Version numbers link the
 * two locking phases of a lookup that meets an expired entry.
 */
#include "nodes/data/cache_nodes.h"

#include "nodes/data/params.h"

#include <mutex>
#include <utility>

namespace rudivir::nodes::data {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using Kind = core::ParamType::Kind;

// A missing input and one that isn't a string both come back empty, so callers treat them alike.
std::optional<std::string_view> text_input(const ValueMap& inputs, std::string_view name) {
  const Value* v = inputs.get(name);
  return v ? v->as_str() : std::nullopt;
}

// Missing, non-integer and negative values all become "no value" rather than an error. Zero is
// accepted.
std::optional<std::uint64_t> non_negative(const Value* v) {
  if (!v || !v->is_integer() || v->integer_unchecked() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v->integer_unchecked());
}

std::vector<core::ParamDef> get_inputs() { return {make_param("key", Kind::String, "Cache key to look up", true)}; }
std::vector<core::ParamDef> get_outputs() {
  return {make_param("value", Kind::Any, "The cached value, or Null if not found"),
          make_param("hit", Kind::Boolean, "Whether the key was found in the cache")};
}
std::vector<core::ParamDef> set_inputs() {
  return {make_param("key", Kind::String, "Cache key", true), make_param("value", Kind::Any, "Value to cache", true),
          make_param("ttl_secs", Kind::Integer, "Time-to-live in seconds")};
}
std::vector<core::ParamDef> set_outputs() {
  return {make_param("key", Kind::String, "The key that was set"),
          make_param("success", Kind::Boolean, "Whether the set succeeded")};
}
std::vector<core::ParamDef> invalidate_inputs() {
  return {make_param("key", Kind::String, "Exact key to invalidate"),
          make_param("pattern", Kind::String, "Pattern to match (only trailing * supported, e.g. user:*)")};
}
std::vector<core::ParamDef> invalidate_outputs() {
  return {make_param("removed_count", Kind::Integer, "Number of entries removed")};
}

}  // namespace

CacheStore& CacheStore::global() {
  static CacheStore* store = new CacheStore();  // lives until the process ends
  return *store;
}

std::optional<Value> CacheStore::get(std::string_view key) {
  Shard& s = shard(key);
  std::uint64_t expired_version = 0;
  {
    std::shared_lock guard(s.lock);
    auto it = s.entries.find(key);
    if (it == s.entries.end()) return std::nullopt;
    // The value is copied out while the shared lock is still held, as a writer could replace or
    // erase the entry once it is released.
    if (!it->second.expires_at || Clock::now() < *it->second.expires_at) return it->second.value;
    // A shared lock can't be upgraded to an exclusive one, so it is released and the entry looked
    // up again. The version tells whether it changed in between: if version 7 expired and another
    // thread has since stored version 9, version 9 stays and this call still reports a miss.
    expired_version = it->second.version;
  }
  // Remove it only if it is still the expired entry: a set made meanwhile stays.
  std::unique_lock guard(s.lock);
  auto it = s.entries.find(key);
  if (it != s.entries.end() && it->second.version == expired_version) s.entries.erase(it);
  return std::nullopt;
}

void CacheStore::set(std::string_view key, Value value, std::optional<std::uint64_t> ttl_secs) {
  std::optional<Clock::time_point> expires;
  if (ttl_secs) {
    const auto now = Clock::now();
    // Whole seconds left before the clock's largest time point. Comparing against it first keeps
    // the addition below from overflowing. A TTL of 0 expires at once, because a lookup needs the
    // current time to be strictly before the expiry.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (*ttl_secs <= static_cast<std::uint64_t>(room))
      expires = now + std::chrono::seconds(static_cast<std::int64_t>(*ttl_secs));
  }
  // Built before locking to keep the exclusive section short. Relaxed ordering is enough, since
  // the number only has to be unique and the shard lock orders access to the entry.
  Entry entry{std::move(value), expires, next_version_.fetch_add(1, std::memory_order_relaxed)};
  Shard& s = shard(key);
  std::unique_lock guard(s.lock);
  // Searching by view means a std::string for the key is allocated only when the key is new.
  auto it = s.entries.find(key);
  if (it == s.entries.end()) s.entries.emplace(std::string(key), std::move(entry));
  else it->second = std::move(entry);
}

bool CacheStore::remove(std::string_view key) {
  Shard& s = shard(key);
  std::unique_lock guard(s.lock);
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return false;
  s.entries.erase(it);
  return true;
}

std::vector<std::string> CacheStore::keys_with_prefix(std::string_view prefix) const {
  std::vector<std::string> keys;
  for (const Shard& s : shards_) {
    // The lock is dropped before the next shard is taken, so the result isn't a snapshot of the
    // whole store: a key set or removed meanwhile may or may not appear.
    std::shared_lock guard(s.lock);
    for (const auto& [key, entry] : s.entries)
      if (key.starts_with(prefix)) keys.push_back(key);
  }
  return keys;
}

core::NodeMetadata CacheGetNode::metadata() {
  return library_metadata("CacheGetNode", "Retrieve a value from the in-memory cache by key", "cache",
                          without_descriptions(get_inputs()), without_descriptions(get_outputs()), {"cache", "get", "lookup"});
}
std::expected<std::unique_ptr<core::Node>, NodeError> CacheGetNode::create(ValueMap) {
  return std::make_unique<CacheGetNode>();
}
CacheGetNode::CacheGetNode() : LibraryNode(get_inputs(), get_outputs()) {}

std::expected<ValueMap, NodeError> CacheGetNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  auto key = text_input(inputs, "key");
  if (!key) return std::unexpected(NodeError::missing_input("key"));
  auto found = CacheStore::global().get(*key);
  ValueMap out;
  // Lets a caller tell a cached Null from an absent key, as `value` is Null in both cases.
  out.insert("hit", Value(found.has_value()));
  out.insert("value", found ? std::move(*found) : Value());
  return out;
}

core::NodeMetadata CacheSetNode::metadata() {
  return library_metadata("CacheSetNode", "Store a value in the in-memory cache with optional TTL", "cache",
                          without_descriptions(set_inputs()), without_descriptions(set_outputs()), {"cache", "set", "store"});
}
std::expected<std::unique_ptr<core::Node>, NodeError> CacheSetNode::create(ValueMap config) {
  // An unusable `default_ttl_secs`, such as -5 or a string, doesn't fail creation; the node simply
  // has no default.
  return std::make_unique<CacheSetNode>(non_negative(config.get("default_ttl_secs")));
}
CacheSetNode::CacheSetNode(std::optional<std::uint64_t> default_ttl_secs)
    : LibraryNode(set_inputs(), set_outputs()), default_ttl_secs_(default_ttl_secs) {}

std::expected<ValueMap, NodeError> CacheSetNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  auto key = text_input(inputs, "key");
  if (!key) return std::unexpected(NodeError::missing_input("key"));
  auto value = inputs.remove("value");
  if (!value) return std::unexpected(NodeError::missing_input("value"));
  // The input TTL wins, then the node's default, and with neither the entry doesn't expire. A
  // negative input counts as absent and so falls back to the default.
  auto ttl = non_negative(inputs.get("ttl_secs"));
  if (!ttl) ttl = default_ttl_secs_;
  const std::string k(*key);
  CacheStore::global().set(k, std::move(*value), ttl);
  ValueMap out;
  out.insert("key", Value(k));
  out.insert("success", Value(true));
  return out;
}

core::NodeMetadata CacheInvalidateNode::metadata() {
  return library_metadata("CacheInvalidateNode", "Invalidate cache entries by key or prefix pattern", "cache",
                          without_descriptions(invalidate_inputs()), without_descriptions(invalidate_outputs()), {"cache", "invalidate", "evict"});
}
std::expected<std::unique_ptr<core::Node>, NodeError> CacheInvalidateNode::create(ValueMap) {
  return std::make_unique<CacheInvalidateNode>();
}
CacheInvalidateNode::CacheInvalidateNode() : LibraryNode(invalidate_inputs(), invalidate_outputs()) {}

std::expected<ValueMap, NodeError> CacheInvalidateNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  auto key = text_input(inputs, "key");
  auto pattern = text_input(inputs, "pattern");
  if (!key && !pattern)
    return std::unexpected(NodeError::execution_failed("at least one of 'key' or 'pattern' must be provided"));
  CacheStore& store = CacheStore::global();
  std::int64_t count = 0;
  // The exact key goes first, so an entry that also matches the pattern is normally gone before
  // the prefix scan and isn't counted twice.
  if (key && store.remove(*key)) ++count;
  if (pattern) {
    if (pattern->ends_with('*')) {
      // "user:*" becomes the prefix "user:", and a lone "*" becomes the empty prefix, which
      // matches every key.
      auto keys = store.keys_with_prefix(pattern->substr(0, pattern->size() - 1));
      // The keys were copied and the shard locks released before this loop, which matters because
      // `remove` takes the same locks exclusively.
      for (const std::string& k : keys) (void)store.remove(k);
      count += static_cast<std::int64_t>(keys.size());
    } else if (store.remove(*pattern)) {
      ++count;
    }
  }
  ValueMap out;
  out.insert("removed_count", Value(count));
  return out;
}

}  // namespace rudivir::nodes::data

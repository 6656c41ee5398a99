// Named SQL connection pools shared by the SQL nodes: the registry (one per process
// unless the runtime's extensions carry their own), the pool settings a connection
// node reads from its configuration, and the steps that open, register and take away
// a pool. Driver texts never leave these steps raw: they are logged at debug level in
// their log-safe form and the caller gets a fixed message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/execution_context.h"
#include "core/node.h"
#include "core/value.h"
#include "sql/pool.h"

namespace rudivir::runtime {
class ResourceRegistry;
}

namespace rudivir::nodes::data {

using PoolHandle = std::shared_ptr<sql::Pool>;

inline constexpr std::size_t kProcessPoolCapacity = 64;
inline constexpr std::string_view kConnectFailedMessage =
    "failed to connect to database (check connection string and network)";

// The missing-pool message every SQL node shares.
std::string no_pool_message(std::string_view key);

class SqlPoolRegistry {
 public:
  explicit SqlPoolRegistry(std::size_t max = kProcessPoolCapacity) : max_(max) {}

  // The process-wide registry, created on first use.
  static std::shared_ptr<SqlPoolRegistry> process_wide();

  PoolHandle get(std::string_view key) const;
  // Replaces and returns the pool under a present key (no capacity check); a new key
  // while full fails with "pool registry capacity exceeded (max {} pools)".
  std::expected<PoolHandle, std::string> insert(std::string_view key, PoolHandle pool) const;
  PoolHandle remove(std::string_view key) const;
  // Removes the entry only while it still holds `pool`, so a late close of an older pool
  // never takes a newer one away. True when it removed it.
  bool remove_if_same(std::string_view key, const PoolHandle& pool) const;
  std::size_t size() const;
  std::size_t capacity() const noexcept { return max_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex lock_;
  // Mutable: a registry shared through the runtime's extensions is held as const.
  mutable std::unordered_map<std::string, PoolHandle, Hash, std::equal_to<>> pools_;
  std::size_t max_;
};

// The registry in the context's extensions, else the process-wide one.
std::shared_ptr<const SqlPoolRegistry> resolve_pool_registry(const core::ExecutionContext& ctx);

// The runtime's resource registry, when the runtime's extensions carry one
// (runtime::ResourceRegistryHandle); null otherwise, and the lifecycle steps are skipped.
std::shared_ptr<runtime::ResourceRegistry> resolve_resource_registry(const core::ExecutionContext& ctx);

struct PoolSettings {
  std::optional<std::string> connection_string;
  std::string connection_string_env = "DATABASE_URL";
  std::string pool_key = "default";
  std::uint32_t max_connections = 5;
  std::uint32_t min_connections = 1;
  std::chrono::milliseconds connect_timeout{30'000};
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::optional<std::chrono::milliseconds> max_lifetime;
};

// Lenient: a key that is absent or holds another kind (or an out-of-range integer)
// gives the default.
PoolSettings read_pool_settings(const core::ValueMap& config);

std::expected<std::string, core::NodeError> resolve_connection_string(const PoolSettings& settings);
// "postgres", "mysql", "sqlite" or "unknown", by case-sensitive scheme prefix.
std::string_view detect_driver(std::string_view connection_string) noexcept;
bool is_in_memory_sqlite(std::string_view connection_string) noexcept;
// The client options the settings stand for (the in-memory single-connection rule
// applied); logs the warning when that rule overrides configured values.
sql::PoolOptions pool_options(const PoolSettings& settings, std::string_view connection_string);
// Blocking: opens the pool and one tested connection within the connect time-out.
std::expected<PoolHandle, core::NodeError> open_pool(const PoolSettings& settings,
                                                     std::string_view connection_string);
// Registers the new pool under the settings' key; a displaced pool is closed. With a
// resource registry, a resource that closes the pool at the runtime's shutdown is
// registered under the same key (replacing an earlier one in its place); when that
// registry is full the pool stays registered and usable and the step fails.
std::expected<void, core::NodeError> register_pool(const std::shared_ptr<const SqlPoolRegistry>& registry,
                                                   const PoolSettings& settings, PoolHandle pool,
                                                   runtime::ResourceRegistry* resources = nullptr);
// Closes and removes the pool under the key, if any, and its resource entry; never fails.
void unregister_pool(const SqlPoolRegistry& registry, std::string_view key,
                     runtime::ResourceRegistry* resources = nullptr);

// The log-safe text of a driver error, and the ExecutionFailed whose source is that text.
std::string safe_text(const sql::SqlError& error);
// `prefix` is the message up to the driver text.
core::NodeError driver_failure(std::string_view prefix, const sql::SqlError& error);

}  // namespace rudivir::nodes::data

#include "nodes/data/sql_pool_registry.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "nodes/data/sql_pool_resource.h"
#include "runtime/resource_registry.h"
#include "sql/log_safe_error.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::data {

namespace {

constexpr std::string_view kLogTarget = "rudivir_nodes::sql::database_connection";

std::optional<std::int64_t> integer_at(const core::ValueMap& config, std::string_view key) {
  const core::Value* v = config.get(key);
  return v ? v->as_integer() : std::nullopt;
}

std::optional<std::uint32_t> u32_at(const core::ValueMap& config, std::string_view key) {
  auto i = integer_at(config, key);
  if (!i || *i < 0 || *i > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(*i);
}

std::optional<std::chrono::milliseconds> ms_at(const core::ValueMap& config, std::string_view key) {
  auto i = integer_at(config, key);
  if (!i || *i < 0) return std::nullopt;
  return std::chrono::milliseconds(*i);
}

}  // namespace

std::string no_pool_message(std::string_view key) {
  return fmt::format("no pool registered under key '{}'", key);
}

std::shared_ptr<SqlPoolRegistry> SqlPoolRegistry::process_wide() {
  static const std::shared_ptr<SqlPoolRegistry> registry = std::make_shared<SqlPoolRegistry>();
  return registry;
}

PoolHandle SqlPoolRegistry::get(std::string_view key) const {
  std::shared_lock guard(lock_);
  auto it = pools_.find(key);
  return it == pools_.end() ? nullptr : it->second;
}

std::expected<PoolHandle, std::string> SqlPoolRegistry::insert(std::string_view key, PoolHandle pool) const {
  std::unique_lock guard(lock_);
  auto it = pools_.find(key);
  if (it != pools_.end()) return std::exchange(it->second, std::move(pool));
  if (pools_.size() >= max_) return std::unexpected(fmt::format("pool registry capacity exceeded (max {} pools)", max_));
  pools_.emplace(std::string(key), std::move(pool));
  return PoolHandle();
}

PoolHandle SqlPoolRegistry::remove(std::string_view key) const {
  std::unique_lock guard(lock_);
  auto it = pools_.find(key);
  if (it == pools_.end()) return nullptr;
  PoolHandle out = std::move(it->second);
  pools_.erase(it);
  return out;
}

bool SqlPoolRegistry::remove_if_same(std::string_view key, const PoolHandle& pool) const {
  std::unique_lock guard(lock_);
  auto it = pools_.find(key);
  if (it == pools_.end() || it->second != pool) return false;
  pools_.erase(it);
  return true;
}

std::size_t SqlPoolRegistry::size() const {
  std::shared_lock guard(lock_);
  return pools_.size();
}

std::shared_ptr<const SqlPoolRegistry> resolve_pool_registry(const core::ExecutionContext& ctx) {
  if (auto own = ctx.extension<SqlPoolRegistry>()) return own;
  return SqlPoolRegistry::process_wide();
}

std::shared_ptr<runtime::ResourceRegistry> resolve_resource_registry(const core::ExecutionContext& ctx) {
  auto handle = ctx.extension<runtime::ResourceRegistryHandle>();
  return handle ? handle->registry : nullptr;
}

PoolSettings read_pool_settings(const core::ValueMap& config) {
  PoolSettings s;
  if (const core::Value* v = config.get("connection_string"); v && v->is_string())
    s.connection_string = std::string(*v->as_str());
  if (const core::Value* v = config.get("connection_string_env"); v && v->is_string())
    s.connection_string_env = std::string(*v->as_str());
  if (const core::Value* v = config.get("pool_key"); v && v->is_string()) s.pool_key = std::string(*v->as_str());
  if (auto n = u32_at(config, "max_connections")) s.max_connections = *n;
  if (auto n = u32_at(config, "min_connections")) s.min_connections = *n;
  if (auto d = ms_at(config, "connect_timeout_ms")) s.connect_timeout = *d;
  s.idle_timeout = ms_at(config, "idle_timeout_ms");
  s.max_lifetime = ms_at(config, "max_lifetime_ms");
  return s;
}

std::expected<std::string, core::NodeError> resolve_connection_string(const PoolSettings& settings) {
  if (settings.connection_string) return *settings.connection_string;
  const std::string& name = settings.connection_string_env;
  if (const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
      value && utf8::is_valid(value))
    return std::string(value);
  return std::unexpected(core::NodeError::execution_failed(fmt::format(
      "connection string not found: neither 'connection_string' config nor '{}' environment variable is set", name)));
}

std::string_view detect_driver(std::string_view cs) noexcept {
  if (cs.starts_with("postgres://") || cs.starts_with("postgresql://")) return "postgres";
  if (cs.starts_with("sqlite:")) return "sqlite";
  if (cs.starts_with("mysql://")) return "mysql";
  return "unknown";
}

bool is_in_memory_sqlite(std::string_view cs) noexcept {
  std::string lower(cs);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find(":memory:") != std::string::npos || lower.find("mode=memory") != std::string::npos;
}

sql::PoolOptions pool_options(const PoolSettings& settings, std::string_view cs) {
  sql::PoolOptions o;
  o.max_connections = settings.max_connections;
  o.min_connections = settings.min_connections;
  o.acquire_timeout = settings.connect_timeout;
  o.connect_timeout = settings.connect_timeout;
  if (is_in_memory_sqlite(cs) && settings.max_connections == 1) {
    if (settings.idle_timeout || settings.max_lifetime) {
      std::string lifetime = settings.max_lifetime ? std::to_string(settings.max_lifetime->count()) : "None";
      std::string idle = settings.idle_timeout ? std::to_string(settings.idle_timeout->count()) : "None";
      RUDIVIR_LOG(core::LogLevel::Warn, kLogTarget,
                  "pinning pool max_lifetime/idle_timeout to None for a single-connection in-memory SQLite pool; "
                  "recycling the sole connection would destroy the in-memory database",
                  {"reason", "in_memory_single_conn"}, {"ignored_max_lifetime_ms", lifetime},
                  {"ignored_idle_timeout_ms", idle});
    }
    o.idle_timeout = std::chrono::milliseconds(0);
    o.max_lifetime = std::chrono::milliseconds(0);
  } else {
    o.idle_timeout = settings.idle_timeout.value_or(std::chrono::milliseconds(600'000));
    o.max_lifetime = settings.max_lifetime.value_or(std::chrono::milliseconds(1'800'000));
  }
  return o;
}

std::expected<PoolHandle, core::NodeError> open_pool(const PoolSettings& settings, std::string_view cs) {
  if (settings.max_connections == 0) {
    RUDIVIR_LOG(core::LogLevel::Debug, kLogTarget, "Database connection failed",
                {"error", "max_connections is 0: the pool has no room for a connection"});
    return std::unexpected(core::NodeError::execution_failed(std::string(kConnectFailedMessage)));
  }
  auto pool = sql::Pool::open(cs, pool_options(settings, cs));
  if (!pool) {
    RUDIVIR_LOG(core::LogLevel::Debug, kLogTarget, "Database connection failed", {"error", safe_text(pool.error())});
    return std::unexpected(core::NodeError::execution_failed(std::string(kConnectFailedMessage)));
  }
  return std::make_shared<sql::Pool>(std::move(*pool));
}

std::expected<void, core::NodeError> register_pool(const std::shared_ptr<const SqlPoolRegistry>& registry,
                                                   const PoolSettings& settings, PoolHandle pool,
                                                   runtime::ResourceRegistry* resources) {
  auto displaced = registry->insert(settings.pool_key, pool);
  if (!displaced) {
    pool->close();
    return std::unexpected(core::NodeError::execution_failed(
        fmt::format("cannot register pool '{}': {}", settings.pool_key, displaced.error())));
  }
  if (*displaced && *displaced != pool) {
    RUDIVIR_LOG(core::LogLevel::Info, kLogTarget, "Closing displaced pool on reconnect",
                {"pool_key", settings.pool_key});
    (*displaced)->close();
  }
  if (resources != nullptr) {
    auto registered =
        resources->register_now(settings.pool_key, make_pool_resource(settings.pool_key, pool, registry));
    if (!registered) {
      return std::unexpected(core::NodeError::execution_failed(
          fmt::format("cannot register pool resource '{}': {}", settings.pool_key, registered.error().to_string())));
    }
    RUDIVIR_LOG(core::LogLevel::Debug, kLogTarget, "Pool registered with ResourceRegistry for lifecycle management",
                {"pool_key", settings.pool_key});
  }
  return {};
}

void unregister_pool(const SqlPoolRegistry& registry, std::string_view key, runtime::ResourceRegistry* resources) {
  if (PoolHandle pool = registry.get(key)) {
    pool->close();
    registry.remove_if_same(key, pool);
  }
  // Its pool is closed already: the entry is dropped without closing it again.
  if (resources != nullptr) (void)resources->remove_now(key);
}

std::string safe_text(const sql::SqlError& error) { return sql::log_safe_error(error); }

core::NodeError driver_failure(std::string_view prefix, const sql::SqlError& error) {
  std::string text = safe_text(error);
  std::string message(prefix);
  message += text;
  return core::NodeError::execution_failed(std::move(message), std::move(text));
}

}  // namespace rudivir::nodes::data

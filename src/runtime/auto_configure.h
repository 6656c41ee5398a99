// Auto-configuration of a ready Runtime from the infrastructure settings: the stores of the
// configured level (every store in memory, a SQLite checkpoint file, or one shared SQL
// database) attached to a runtime built with the configured checkpoint policy and
// idempotency strategy.
//
//   auto infra = co_await configure_from_env_full(registry);   // RUDIVIR_* variables
//   infra->runtime->execute_blocking(workflow, inputs);
//
// At the multi-worker level the SQL task queue over the shared pool comes back too, its
// tables already created.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/node_registry.h"
#include "runtime/runtime.h"
#include "runtime/runtime_config.h"
#include "sql/pool.h"
#include "stores/auto_config.h"
#include "stores/infra_config.h"
#include "stores/saga_store.h"
#include "task_queue/sqlx_task_queue.h"

namespace rudivir::runtime {

struct ConfiguredInfra {
  std::shared_ptr<Runtime> runtime;
  stores::InfraLevel level = stores::InfraLevel::InMemory;
  std::string worker_id;
  // The runtime has no saga slot; the configured saga store is handed over here.
  std::shared_ptr<stores::SagaStore> saga_store;
  // Levels 1 and 2: the pool every SQL store shares.
  std::optional<sql::Pool> pool;
  // Level 2: the SQL task queue on the shared pool.
  std::shared_ptr<task_queue::SqlxTaskQueue> task_queue;
};

// The runtime policy matching the configuration's choice.
CheckpointPolicy checkpoint_policy_of(stores::CheckpointPolicyChoice choice) noexcept;

// The default RuntimeConfig with the configured checkpoint policy and idempotency strategy.
RuntimeConfig runtime_config_for(const stores::ConfiguredStores& configured);

// Builds a runtime over `registry` and attaches the configured checkpoint store, execution
// store, dead-letter queue and idempotency store. Fails (InvalidConfig) only when the runtime
// cannot be created.
std::expected<ConfiguredInfra, stores::InfraError> attach_configured_stores(
    stores::ConfiguredStores configured, std::shared_ptr<const core::NodeRegistry> registry);

// Builds the stores of the configuration's level (stores::configure_stores), then the runtime.
// `env` supplies RUDIVIR_DB_MAX_CONNECTIONS and RUDIVIR_VISIBILITY_TIMEOUT_SECS.
boost::asio::awaitable<std::expected<ConfiguredInfra, stores::InfraError>> configure_full(
    stores::InfraConfig config, std::shared_ptr<const core::NodeRegistry> registry);
boost::asio::awaitable<std::expected<ConfiguredInfra, stores::InfraError>> configure_full(
    stores::InfraConfig config, stores::EnvLookup env, std::shared_ptr<const core::NodeRegistry> registry);

// InfraConfig::from_env, then configure_full; only the runtime is kept (it holds its stores).
boost::asio::awaitable<std::expected<std::shared_ptr<Runtime>, stores::InfraError>> configure_from_env(
    std::shared_ptr<const core::NodeRegistry> registry);
// InfraConfig::from_env, then configure_full.
boost::asio::awaitable<std::expected<ConfiguredInfra, stores::InfraError>> configure_from_env_full(
    std::shared_ptr<const core::NodeRegistry> registry);

}  // namespace rudivir::runtime

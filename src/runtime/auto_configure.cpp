/*
 * Builds a Runtime from infrastructure settings and hands it back together with the parts the
 * runtime does not hold. The entry points are layered: configure_from_env wraps
 * configure_from_env_full, which reads the settings and calls configure_full, which builds the
 * stores and passes them to attach_configured_stores. An error at any layer is returned unchanged
 * to the caller, and no runtime is created when the stores fail. Settings and stores travel by
 * value and are moved along, so each step owns what it works on across suspension points.
 */
#include "runtime/auto_configure.h"

#include <utility>

namespace rudivir::runtime {

CheckpointPolicy checkpoint_policy_of(stores::CheckpointPolicyChoice choice) noexcept {
  switch (choice) {
    case stores::CheckpointPolicyChoice::PerLevel:
      return CheckpointPolicy::PerLevel;
    case stores::CheckpointPolicyChoice::PerNode:
      return CheckpointPolicy::PerNode;
    // Breaks out instead of returning, so a value outside the enumerators also ends at Never.
    case stores::CheckpointPolicyChoice::Never:
      break;
  }
  return CheckpointPolicy::Never;
}

RuntimeConfig runtime_config_for(const stores::ConfiguredStores& configured) {
  RuntimeConfig config;
  config.checkpoint_policy = checkpoint_policy_of(configured.checkpoint_policy);
  config.idempotency_strategy = configured.idempotency;
  return config;
}

std::expected<ConfiguredInfra, stores::InfraError> attach_configured_stores(
    stores::ConfiguredStores configured, std::shared_ptr<const core::NodeRegistry> registry) {
  // The runtime config is read from `configured` first, before the moves below empty its members.
  auto created = Runtime::create(runtime_config_for(configured), std::move(registry));
  if (!created) return std::unexpected(stores::InfraError::invalid_config(std::move(created.error())));
  std::shared_ptr<Runtime> rt = std::move(*created);
  stores::StoreSet& set = configured.stores;
  // A store that was not configured is not passed on, so the setter never receives null and the
  // runtime keeps what it was created with.
  if (set.checkpoint_store) rt->set_checkpoint_store(std::move(set.checkpoint_store));
  if (set.execution_store) rt->set_execution_store(std::move(set.execution_store));
  if (set.dead_letter_queue) rt->set_dead_letter_queue(std::move(set.dead_letter_queue));
  if (set.idempotency_store) rt->set_idempotency_store(std::move(set.idempotency_store));
  ConfiguredInfra infra;
  infra.runtime = std::move(rt);
  infra.level = configured.level;
  infra.worker_id = std::move(configured.worker_id);
  // The saga store is handed over unchecked and may be null.
  infra.saga_store = std::move(set.saga_store);
  infra.pool = std::move(configured.pool);
  infra.task_queue = std::move(configured.task_queue);
  return infra;
}

boost::asio::awaitable<std::expected<ConfiguredInfra, stores::InfraError>> configure_full(
    stores::InfraConfig config, stores::EnvLookup env, std::shared_ptr<const core::NodeRegistry> registry) {
  // The awaitable is built in its own statement: GCC 12 mishandles temporaries inside co_await.
  auto op = stores::configure_stores(std::move(config), std::move(env));
  auto configured = co_await std::move(op);
  if (!configured) co_return std::unexpected(std::move(configured.error()));
  co_return attach_configured_stores(std::move(*configured), std::move(registry));
}

boost::asio::awaitable<std::expected<ConfiguredInfra, stores::InfraError>> configure_full(
    stores::InfraConfig config, std::shared_ptr<const core::NodeRegistry> registry) {
  stores::EnvLookup env(stores::process_env);
  // The operation takes its arguments by value, so nothing in it refers back to this frame's
  // locals.
  auto op = configure_full(std::move(config), std::move(env), std::move(registry));
  co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<ConfiguredInfra, stores::InfraError>> configure_from_env_full(
    std::shared_ptr<const core::NodeRegistry> registry) {
  // Asio awaitables start suspended, so the environment is read when the operation is awaited, not
  // when this function is called.
  stores::InfraConfig config = stores::InfraConfig::from_env();
  auto op = configure_full(std::move(config), std::move(registry));
  co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<std::shared_ptr<Runtime>, stores::InfraError>> configure_from_env(
    std::shared_ptr<const core::NodeRegistry> registry) {
  auto op = configure_from_env_full(std::move(registry));
  auto infra = co_await std::move(op);
  if (!infra) co_return std::unexpected(std::move(infra.error()));
  // The worker id, saga store, pool and task queue are dropped with `infra`; callers that need
  // them use configure_from_env_full.
  co_return std::move(infra->runtime);
}

}  // namespace rudivir::runtime

#include "morvel_agents/zelk_engine.h"

#include <mutex>

namespace rudivir::morvel_agents {

std::optional<zelk::EffectiveEnvelopeSnapshot> EngineEnvelopeCache::get(std::string_view role_address) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(role_address);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void EngineEnvelopeCache::put(std::string role_address, zelk::EffectiveEnvelopeSnapshot snapshot) {
  std::unique_lock lock(mutex_);
  entries_.insert_or_assign(std::move(role_address), std::move(snapshot));
}

std::size_t EngineEnvelopeCache::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

ZelkEngine ZelkEngine::with_config(std::shared_ptr<zelk::ZelkGovernanceEngine> governance, ZelkEngineConfig config) {
  ZelkEngine engine;
  engine.budget = std::make_shared<GovernanceBudgetTracker>(config.budget_usd);
  engine.config = std::move(config);
  engine.governance = std::move(governance);
  engine.bypass = std::make_shared<BypassManager>();
  engine.envelope_cache = std::make_shared<EngineEnvelopeCache>();
  engine.task_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  return engine;
}

std::expected<ZelkEngine, ExecutorError> ZelkEngine::create(zelk::OrgDefinition definition) {
  auto governance = zelk::ZelkGovernanceEngine::create(std::move(definition));
  if (!governance)
    return std::unexpected(ExecutorError::make(ExecutorError::Kind::EnvelopeAdapter,
                                               "governance engine creation failed: " + governance.error().message()));
  return with_config(std::move(*governance), ZelkEngineConfig{});
}

}  // namespace rudivir::morvel_agents

/*
 * Builds the state a governed task runs on and guards the cache of effective envelopes with a
 * reader-writer lock. Both create overloads end in with_config, which sets up the budget, holds,
 * cache and counter; the YAML overload then registers its envelopes one by one. The parts sit
 * behind shared pointers, so copies of an engine share them until one copy replaces its own.
 */
#include "morvel_agents/zelk_engine.h"

#include <mutex>

namespace rudivir::morvel_agents {

// Returns a copy, made while the read lock is still held, so the caller can keep it after the
// entry is replaced or erased.
std::optional<zelk::EffectiveEnvelopeSnapshot> EngineEnvelopeCache::get(std::string_view role_address) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(role_address);
  if (it == entries_.end()) return std::nullopt;
  return *it->second;
}

void EngineEnvelopeCache::put(std::string role_address, zelk::EffectiveEnvelopeSnapshot snapshot) {
  // Allocated before the lock is taken, so readers do not wait for it.
  auto shared = std::make_shared<const zelk::EffectiveEnvelopeSnapshot>(std::move(snapshot));
  std::unique_lock lock(mutex_);
  entries_.insert_or_assign(std::move(role_address), std::move(shared));
}

void EngineEnvelopeCache::put(std::string_view role_address,
                              std::shared_ptr<const zelk::EffectiveEnvelopeSnapshot> snapshot) {
  std::unique_lock lock(mutex_);
  // An entry already there is replaced in place, without a new key.
  if (auto it = entries_.find(role_address); it != entries_.end()) {
    it->second = std::move(snapshot);
  } else {
    entries_.emplace(std::string(role_address), std::move(snapshot));
  }
}

void EngineEnvelopeCache::erase(std::string_view role_address) {
  std::unique_lock lock(mutex_);
  if (auto it = entries_.find(role_address); it != entries_.end()) entries_.erase(it);
}

std::size_t EngineEnvelopeCache::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

ZelkEngine ZelkEngine::with_config(std::shared_ptr<zelk::ZelkGovernanceEngine> governance, ZelkEngineConfig config) {
  ZelkEngine engine;
  // The tracker gets the amount once, here. Changing config.budget_usd later does not reach it,
  // which is why apply_simple_config makes a new tracker.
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
  // The default configuration has a budget of 0 dollars, so a caller who wants to spend must set
  // one afterwards.
  return with_config(std::move(*governance), ZelkEngineConfig{});
}

namespace {

ExecutorError creation_failed(std::string text) {
  return ExecutorError::make(ExecutorError::Kind::EnvelopeAdapter, "governance engine creation failed: " + text);
}

}  // namespace

std::expected<ZelkEngine, ExecutorError> ZelkEngine::create(const zelk::YamlOrgConfig& document) {
  auto engine = create(document.org);
  if (!engine) return engine;
  // The first entry that fails ends the creation, and the engine goes with the envelopes
  // registered so far, so no caller sees a partly configured one.
  for (const zelk::YamlEnvelopeEntry& entry : document.envelopes) {
    // The loader has checked both addresses already.
    auto role = governance::Address::parse(entry.role_address);
    auto set_by = governance::Address::parse(entry.set_by);
    if (!role || !set_by) return std::unexpected(creation_failed("invalid envelope address"));
    zelk::RoleEnvelope envelope;
    envelope.role_address = std::move(*role);
    envelope.set_by = std::move(*set_by);
    envelope.envelope = entry.envelope;
    if (auto set = engine->governance->set_role_envelope(std::move(envelope)); !set)
      return std::unexpected(creation_failed(set.error().message()));
  }
  return engine;
}

void ZelkEngine::apply_simple_config(const ZelkEngineConfig& update) {
  // Zero, negative and NaN budgets fail this comparison and leave the current tracker with its
  // bookings. A positive one starts a new tracker, so earlier spending is no longer counted, while
  // other copies of the engine keep the old one.
  if (update.budget_usd > 0.0) {
    config.budget_usd = update.budget_usd;
    // An infinite budget is not bookable, so the new tracker allocates nothing.
    budget = std::make_shared<GovernanceBudgetTracker>(update.budget_usd);
  }
  if (!update.model.empty()) config.model = update.model;
}

}  // namespace rudivir::morvel_agents

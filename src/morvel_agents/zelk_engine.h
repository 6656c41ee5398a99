// The governed task engine's state: a governance engine built from an organisation, a
// dollar budget, the queue of held actions, a cache of effective envelopes and a task
// counter. Executing tasks on it belongs to its Python class; every engine starts with
// fresh, unshared state even when it shares the governance engine with another.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/string_hash.h"
#include "morvel_agents/governance/budget.h"
#include "morvel_agents/governance/bypass.h"
#include "zelk/effective_envelope.h"
#include "zelk/engine.h"
#include "zelk/org_document.h"

namespace rudivir::morvel_agents {

struct ZelkEngineConfig {
  std::string model;
  double budget_usd = 0.0;
  std::size_t max_agents = 50;
  bool auto_hold_on_governance = true;
};

// Role address -> effective-envelope snapshot, behind one reader-writer lock.
class EngineEnvelopeCache {
 public:
  std::optional<zelk::EffectiveEnvelopeSnapshot> get(std::string_view role_address) const;
  // fn(snapshot) under the read lock, without a copy: what fn answers, or false when the
  // role has no snapshot.
  template <typename Fn>
  bool with(std::string_view role_address, Fn&& fn) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(role_address);
    return it != entries_.end() && fn(*it->second);
  }
  void put(std::string role_address, zelk::EffectiveEnvelopeSnapshot snapshot);
  void put(std::string_view role_address, std::shared_ptr<const zelk::EffectiveEnvelopeSnapshot> snapshot);
  void erase(std::string_view role_address);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  // Shared with the governance engine's own cache: a refresh is a reference, not a copy.
  std::unordered_map<std::string, std::shared_ptr<const zelk::EffectiveEnvelopeSnapshot>, core::SeededStringHash,
                     std::equal_to<>>
      entries_;
};

struct ZelkEngine {
  ZelkEngineConfig config;
  std::shared_ptr<zelk::ZelkGovernanceEngine> governance;
  std::shared_ptr<GovernanceBudgetTracker> budget;  // allocation from config.budget_usd (0 when unusable)
  std::shared_ptr<BypassManager> bypass;
  std::shared_ptr<EngineEnvelopeCache> envelope_cache;
  std::shared_ptr<std::atomic<std::uint64_t>> task_counter;

  static ZelkEngine with_config(std::shared_ptr<zelk::ZelkGovernanceEngine> governance, ZelkEngineConfig config);
  // EnvelopeAdapter "governance engine creation failed: {}" when the organisation is refused.
  static std::expected<ZelkEngine, ExecutorError> create(zelk::OrgDefinition definition);
  // The organisation of a YAML document with its role envelopes registered in the
  // governance engine; an envelope the engine refuses fails the creation the same way.
  static std::expected<ZelkEngine, ExecutorError> create(const zelk::YamlOrgConfig& document);
  // simple's configuration: a positive budget replaces the tracker (+inf allocates 0), a
  // model replaces the empty one; the limit and auto-hold keep their defaults.
  void apply_simple_config(const ZelkEngineConfig& config);
};

}  // namespace rudivir::morvel_agents

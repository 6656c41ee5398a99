// The in-process registry where the agents of one program publish their cards and find each
// other by capability, and the handle through which asynchronous callers reach it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morvel/agent_card.h"
#include "morvel/llm/error.h"
#include "morvel/poisonable_mutex.h"

namespace rudivir::morvel {

// One lock around a map from card id to card; no expiry, no persistence. Once an exception
// left a region under the lock, the lock is poisoned: these operations then fail with
// "registry lock" (an Other error) and the handle's tasks with "lock poisoned: …".
class AgentRegistry {
 public:
  // Stores a copy under the card's id (replacing a card of the same id); answers the id.
  std::expected<std::string, MorvelError> register_card(const AgentCard& card);
  std::expected<bool, MorvelError> deregister(std::string_view id);
  std::expected<std::optional<AgentCard>, MorvelError> get(std::string_view id) const;
  std::expected<std::size_t, MorvelError> len() const;
  // Every card listing an entry byte-equal to `capability`, in no defined order.
  std::expected<std::vector<AgentCard>, MorvelError> discover(std::string_view capability) const;
  std::expected<std::vector<AgentCard>, MorvelError> list_all() const;

 private:
  friend class AgentRegistryHandle;
  friend struct AgentRegistryProbe;  // tests poison the lock

  // Removes the card and answers it (nothing when absent); nullopt when the lock is poisoned.
  std::optional<std::optional<AgentCard>> take(const std::string& id);

  mutable PoisonableMutex lock_;
  mutable std::unordered_map<std::string, AgentCard> cards_;
};

// A shared handle on a registry. Each operation is a task that owns a handle to the registry
// and its own copy of the argument, so it may run after the caller's values are gone.
class AgentRegistryHandle {
 public:
  explicit AgentRegistryHandle(std::shared_ptr<AgentRegistry> registry) : registry_(std::move(registry)) {}

  const std::shared_ptr<AgentRegistry>& registry() const noexcept { return registry_; }

  boost::asio::awaitable<std::expected<void, MorvelError>> register_agent(AgentCard card) const;
  // The removed card, if there was one.
  boost::asio::awaitable<std::expected<std::optional<AgentCard>, MorvelError>> deregister(std::string id) const;
  boost::asio::awaitable<std::expected<std::optional<AgentCard>, MorvelError>> get(std::string id) const;

 private:
  static boost::asio::awaitable<std::expected<void, MorvelError>> register_task(std::shared_ptr<AgentRegistry> registry,
                                                                              AgentCard card);
  static boost::asio::awaitable<std::expected<std::optional<AgentCard>, MorvelError>> deregister_task(
      std::shared_ptr<AgentRegistry> registry, std::string id);
  static boost::asio::awaitable<std::expected<std::optional<AgentCard>, MorvelError>> get_task(
      std::shared_ptr<AgentRegistry> registry, std::string id);

  std::shared_ptr<AgentRegistry> registry_;
};

}  // namespace rudivir::morvel

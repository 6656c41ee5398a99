/*
 * Keeps agent cards in a hash map behind one poisonable lock and offers coroutine access to the
 * same map. Each registry method runs a lambda through lock_.enter, which yields an empty optional
 * when the lock is poisoned, and turns that into an error. Cards leave the lock as values, so
 * later changes to the map do not affect what a caller holds. The handle's methods start static
 * tasks that call the registry and replace its error with their own lock text.
 */
#include "morvel/agent_registry.h"

#include <algorithm>

namespace rudivir::morvel {

namespace {

MorvelError registry_lock() { return MorvelError::other("registry lock"); }

MorvelError handle_lock_poisoned() {
  return MorvelError::other("lock poisoned: poisoned lock: another task failed inside");
}

// Exact, case-sensitive comparison over the card's list: "search" does not match "search-web".
bool declares(const AgentCard& card, std::string_view capability) {
  return std::find(card.capabilities.begin(), card.capabilities.end(), capability) != card.capabilities.end();
}

}  // namespace

std::expected<std::string, MorvelError> AgentRegistry::register_card(const AgentCard& card) {
  auto id = lock_.enter([&] {
    // insert_or_assign makes a repeated id replace the stored card; a plain insert would keep the
    // old one.
    cards_.insert_or_assign(card.id, card);
    return card.id;
  });
  if (!id) return std::unexpected(registry_lock());
  return std::move(*id);
}

// False means no card had this id; an error means the lock is poisoned and nothing was looked up.
std::expected<bool, MorvelError> AgentRegistry::deregister(std::string_view id) {
  // The map has no transparent hash, so the view must become a std::string key. Keys are unique,
  // so erase counts 0 or 1.
  auto removed = lock_.enter([&] { return cards_.erase(std::string(id)) > 0; });
  if (!removed) return std::unexpected(registry_lock());
  return *removed;
}

std::expected<std::optional<AgentCard>, MorvelError> AgentRegistry::get(std::string_view id) const {
  // The return type is spelled out because nullopt and a card would not deduce to one type.
  auto card = lock_.enter([&]() -> std::optional<AgentCard> {
    auto found = cards_.find(std::string(id));
    if (found == cards_.end()) return std::nullopt;
    return found->second;
  });
  if (!card) return std::unexpected(registry_lock());
  return std::move(*card);
}

std::expected<std::size_t, MorvelError> AgentRegistry::len() const {
  auto count = lock_.enter([&] { return cards_.size(); });
  if (!count) return std::unexpected(registry_lock());
  return *count;
}

// The scan and the copying both happen under the lock, so other registry calls wait for the whole
// pass. No match gives an empty vector, not an error.
std::expected<std::vector<AgentCard>, MorvelError> AgentRegistry::discover(std::string_view capability) const {
  auto cards = lock_.enter([&] {
    std::vector<AgentCard> out;
    for (const auto& entry : cards_) {
      if (declares(entry.second, capability)) out.push_back(entry.second);
    }
    return out;
  });
  if (!cards) return std::unexpected(registry_lock());
  return std::move(*cards);
}

std::expected<std::vector<AgentCard>, MorvelError> AgentRegistry::list_all() const {
  auto cards = lock_.enter([&] {
    std::vector<AgentCard> out;
    out.reserve(cards_.size());
    for (const auto& entry : cards_) out.push_back(entry.second);
    return out;
  });
  if (!cards) return std::unexpected(registry_lock());
  return std::move(*cards);
}

// The outer optional tells whether the lock could be entered, the inner one whether the card
// existed. Finding and removing share one locked region, so two concurrent callers cannot both
// receive the same card.
std::optional<std::optional<AgentCard>> AgentRegistry::take(const std::string& id) {
  return lock_.enter([&]() -> std::optional<AgentCard> {
    auto found = cards_.find(id);
    if (found == cards_.end()) return std::nullopt;
    // The card is moved out first because erase destroys the element that `found` points to.
    AgentCard card = std::move(found->second);
    cards_.erase(found);
    return card;
  });
}

// The tasks are static: each frame holds its own handle and argument, never the handle object.
boost::asio::awaitable<std::expected<void, MorvelError>> AgentRegistryHandle::register_task(
    std::shared_ptr<AgentRegistry> registry, AgentCard card) {
  if (!registry->register_card(card)) co_return std::unexpected(handle_lock_poisoned());
  co_return std::expected<void, MorvelError>{};
}

boost::asio::awaitable<std::expected<std::optional<AgentCard>, MorvelError>> AgentRegistryHandle::deregister_task(
    std::shared_ptr<AgentRegistry> registry, std::string id) {
  auto removed = registry->take(id);
  if (!removed) co_return std::unexpected(handle_lock_poisoned());
  co_return std::move(*removed);
}

boost::asio::awaitable<std::expected<std::optional<AgentCard>, MorvelError>> AgentRegistryHandle::get_task(
    std::shared_ptr<AgentRegistry> registry, std::string id) {
  auto card = registry->get(id);
  if (!card) co_return std::unexpected(handle_lock_poisoned());
  co_return std::move(*card);
}

// Not a coroutine itself: it copies the shared pointer into the task and returns it. Nothing is
// registered until the caller awaits or spawns the result.
boost::asio::awaitable<std::expected<void, MorvelError>> AgentRegistryHandle::register_agent(AgentCard card) const {
  return register_task(registry_, std::move(card));
}

boost::asio::awaitable<std::expected<std::optional<AgentCard>, MorvelError>> AgentRegistryHandle::deregister(
    std::string id) const {
  return deregister_task(registry_, std::move(id));
}

boost::asio::awaitable<std::expected<std::optional<AgentCard>, MorvelError>> AgentRegistryHandle::get(
    std::string id) const {
  return get_task(registry_, std::move(id));
}

}  // namespace rudivir::morvel

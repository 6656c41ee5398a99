/*
 * Tests the agent registry both directly and through AgentRegistryHandle, whose operations are
 * coroutines driven by run. Cards are keyed by id and found by capability, and the handle works on
 * the same registry object that the test holds. The last test poisons the registry's lock through
 * the probe and expects later calls on both routes to return errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "core/async/block_on.h"
#include "morvel/agent_registry.h"

namespace rudivir::morvel {

// Leaves a region under the registry's lock by an exception, as a failing copy would.
struct AgentRegistryProbe {
  // The exception leaves enter while the lock is held, and that poisons it. The cast discards a
  // result that is never produced.
  static void fail_inside(AgentRegistry& registry) {
    (void)registry.lock_.enter([]() -> int { throw std::runtime_error("boom"); });
  }
};

namespace {

template <typename T>
T run(boost::asio::awaitable<T> operation) {
  // The outer layer of the driven result is removed here; the operation's own expected is left for
  // the caller.
  return *core::async::drive_here(std::move(operation));
}

AgentCard card(std::string name, std::vector<std::string> capabilities) {
  AgentCard out = *AgentCard::create(name, "does " + name);
  out.capabilities = std::move(capabilities);
  return out;
}

// Sorted, so that the order in which the registry returns cards does not matter.
std::vector<std::string> names(std::vector<AgentCard> cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AgentRegistryTest, CardsAreFoundByExactCapability) {
  AgentRegistry registry;
  AgentCard a = card("a", {"compute", "store"});
  AgentCard b = card("b", {"compute"});
  // Differs from the others only in its capital letter, so that a search ignoring case would
  // wrongly find c.
  AgentCard c = card("c", {"Compute"});
  for (const auto* each : {&a, &b, &c}) EXPECT_EQ(*registry.register_card(*each), each->id);
  EXPECT_EQ(names(*registry.discover("compute")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(registry.discover("comp")->empty());
  EXPECT_EQ(names(*registry.list_all()), (std::vector<std::string>{"a", "b", "c"}));

  // The copy keeps a's id, so registering it replaces the stored card, even under a new name, and
  // the count stays at 3.
  AgentCard changed = a;
  changed.name = "a2";
  changed.metadata.insert("k", core::Value(1));
  ASSERT_TRUE(registry.register_card(changed));
  EXPECT_EQ(*registry.len(), 3u);
  EXPECT_EQ(**registry.get(a.id), changed);
  EXPECT_TRUE(*registry.deregister(a.id));
  // Removing an unknown id is a successful call that answers false, not an error.
  EXPECT_FALSE(*registry.deregister(a.id));
  EXPECT_FALSE(registry.get(a.id)->has_value());
}

TEST(AgentRegistryTest, HandleTasksOwnTheirRegistryAndArguments) {
  auto registry = std::make_shared<AgentRegistry>();
  AgentRegistryHandle handle(registry);
  AgentCard a = card("a", {"x"});
  // The tasks are made first and run after the handle and the caller's values are gone.
  boost::asio::awaitable<std::expected<void, MorvelError>> registering = [&] {
    // This handle is destroyed when the lambda returns, before the task first runs, so the task
    // has to own the registry pointer and the card.
    AgentRegistryHandle temporary(registry);
    return temporary.register_agent(a);
  }();
  // Made while the registry is still empty. It finds the card only because the lookup waits until
  // the task is run, after the registration.
  auto getting = handle.get(a.id);
  ASSERT_TRUE(run(std::move(registering)));
  EXPECT_EQ(**run(std::move(getting)), a);
  EXPECT_FALSE(run(handle.get("nope"))->has_value());
  // The handle gives back the removed card, or an empty optional the second time, where the
  // registry itself answers with a bool.
  EXPECT_EQ(**run(handle.deregister(a.id)), a);
  EXPECT_FALSE(run(handle.deregister(a.id))->has_value());
  EXPECT_EQ(*registry->len(), 0u);
}

TEST(AgentRegistryTest, APoisonedLockRefusesEveryOperation) {
  auto registry = std::make_shared<AgentRegistry>();
  AgentRegistryHandle handle(registry);
  ASSERT_TRUE(registry->register_card(card("a", {"x"})));
  EXPECT_THROW(AgentRegistryProbe::fail_inside(*registry), std::runtime_error);
  // Direct calls report the short text; calls through the handle report the longer one below.
  EXPECT_EQ(registry->len().error().message(), "registry lock");
  EXPECT_EQ(registry->discover("x").error().message(), "registry lock");
  const std::string poisoned = "lock poisoned: poisoned lock: another task failed inside";
  EXPECT_EQ(run(handle.register_agent(card("b", {}))).error().message(), poisoned);
  EXPECT_EQ(run(handle.get("a")).error().message(), poisoned);
  EXPECT_EQ(run(handle.deregister("a")).error().message(), poisoned);
}

}  // namespace
}  // namespace rudivir::morvel

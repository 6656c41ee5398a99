// In-process messaging between the agents of one program: the message record, the bus
// interface with its in-memory implementation (one queue per recipient), and the protocol
// object that finds an agent by capability and sends it a task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/timestamp.h"
#include "core/value.h"
#include "morvel/agent_card.h"
#include "morvel/agent_registry.h"
#include "morvel/llm/error.h"
#include "morvel/poisonable_mutex.h"

namespace rudivir::morvel {

// Every message this program creates is a task request.
inline constexpr std::uint8_t kTaskRequestKind = 0;

struct BusMessage {
  std::string id;  // a random version-4 UUID, lower-case hyphenated
  std::string from_agent;
  std::string to_agent;  // the queue key
  std::string timestamp;
  std::optional<std::string> reference;
  core::Value payload;
  std::optional<core::ValueMap> attributes;
  std::uint8_t kind = kTaskRequestKind;

  // A fresh id and the current time; fails only when the random generator does.
  static std::expected<BusMessage, MorvelError> create(std::string from_agent, std::string to_agent, std::uint8_t kind,
                                                       core::Value payload);
  friend bool operator==(const BusMessage&, const BusMessage&) = default;
};

// RFC 3339 in UTC with "+00:00": no fraction at a whole second, else the fewest of 3, 6 or
// 9 digits that show the time exactly.
std::string bus_timestamp(core::Timestamp at);

class MessageBus {
 public:
  template <typename T>
  using Result = boost::asio::awaitable<std::expected<T, MorvelError>>;

  virtual ~MessageBus() = default;
  virtual Result<void> send(BusMessage message) = 0;
  // Removes and answers the agent's whole queue, in send order.
  virtual Result<std::vector<BusMessage>> receive(std::string agent_id) = 0;
  virtual Result<std::size_t> peek(std::string agent_id) = 0;
};

// Unbounded queues in memory, behind one lock held only for the map operation. Once the
// lock is poisoned, every operation fails with "lock poisoned: …" and changes nothing.
class InMemoryMessageBus final : public MessageBus {
 public:
  Result<void> send(BusMessage message) override;
  Result<std::vector<BusMessage>> receive(std::string agent_id) override;
  Result<std::size_t> peek(std::string agent_id) override;
  // Pops only the oldest pending message, leaving the rest queued in order.
  Result<std::optional<BusMessage>> receive_one(std::string agent_id);
  // Puts received messages back ahead of whatever the agent's queue holds now, in the
  // given order (a receiver that could not hand them on loses nothing).
  Result<void> restore_front(std::string agent_id, std::vector<BusMessage> messages);

 private:
  friend struct InMemoryMessageBusProbe;  // tests poison the lock

  PoisonableMutex lock_;
  std::unordered_map<std::string, std::deque<BusMessage>> queues_;
};

// Delegation over a registry and a bus.
class A2AProtocol {
 public:
  A2AProtocol(std::shared_ptr<AgentRegistry> registry, std::shared_ptr<MessageBus> bus)
      : registry_(std::move(registry)), bus_(std::move(bus)) {}

  std::expected<std::string, MorvelError> register_agent(const AgentCard& card) { return registry_->register_card(card); }
  std::expected<std::vector<AgentCard>, MorvelError> discover(std::string_view capability) const {
    return registry_->discover(capability);
  }
  // Sends a task request to one agent declaring `capability` and answers the message;
  // "tool not found: no agent with capability: {}" with nothing sent when none does.
  boost::asio::awaitable<std::expected<BusMessage, MorvelError>> delegate(std::string capability,
                                                                          std::string sender_id, core::Value payload);

  const std::shared_ptr<AgentRegistry>& registry() const noexcept { return registry_; }
  const std::shared_ptr<MessageBus>& bus() const noexcept { return bus_; }

 private:
  std::shared_ptr<AgentRegistry> registry_;
  std::shared_ptr<MessageBus> bus_;
};

}  // namespace rudivir::morvel

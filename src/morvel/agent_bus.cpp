/*
 * Moves messages between agents through one queue per recipient name, kept in a map behind a
 * single lock. Sending appends to the recipient's queue, and receiving drains it or pops its
 * oldest entry, so a message is handed out once unless it is put back. Delegation looks up agents
 * by capability, addresses the first one found and queues a task request for it. The queue
 * operations go through under_memory_lock, so a poisoned lock surfaces here as a Memory error.
 */
#include "morvel/agent_bus.h"

#include <fmt/format.h>

#include "core/uuid.h"
#include "morvel/agent_memory.h"

namespace rudivir::morvel {

std::string bus_timestamp(core::Timestamp at) {
  return core::format_rfc3339(at, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

std::expected<BusMessage, MorvelError> BusMessage::create(std::string from_agent, std::string to_agent,
                                                          std::uint8_t kind, core::Value payload) {
  // The id is drawn first, so a failing generator ends the call before a message exists. reference
  // and attributes stay unset.
  auto id = core::Uuid::new_v4();
  if (!id) return std::unexpected(MorvelError::other(id.error()));
  BusMessage message;
  message.id = id->hyphenated();
  message.from_agent = std::move(from_agent);
  message.to_agent = std::move(to_agent);
  message.timestamp = bus_timestamp(core::Timestamp::now());
  message.payload = std::move(payload);
  message.kind = kind;
  return message;
}

MessageBus::Result<void> InMemoryMessageBus::send(BusMessage message) {
  co_return under_memory_lock(lock_, [&]() -> std::expected<void, MorvelError> {
    // Copied rather than moved out of the message: the map takes over this key, while the queued
    // message must keep its own to_agent.
    auto key = message.to_agent;
    queues_[std::move(key)].push_back(std::move(message));
    return {};
  });
}

MessageBus::Result<std::vector<BusMessage>> InMemoryMessageBus::receive(std::string agent_id) {
  co_return under_memory_lock(lock_, [&]() -> std::expected<std::vector<BusMessage>, MorvelError> {
    std::vector<BusMessage> out;
    auto it = queues_.find(agent_id);
    if (it == queues_.end()) return out;
    out.assign(std::make_move_iterator(it->second.begin()), std::make_move_iterator(it->second.end()));
    // Erasing the entry along with its messages keeps the rule receive_one relies on: a queue
    // present in the map holds at least one message.
    queues_.erase(it);
    return out;
  });
}

MessageBus::Result<std::size_t> InMemoryMessageBus::peek(std::string agent_id) {
  co_return under_memory_lock(lock_, [&]() -> std::expected<std::size_t, MorvelError> {
    auto it = queues_.find(agent_id);
    return it == queues_.end() ? 0 : it->second.size();
  });
}

MessageBus::Result<std::optional<BusMessage>> InMemoryMessageBus::receive_one(std::string agent_id) {
  co_return under_memory_lock(lock_, [&]() -> std::expected<std::optional<BusMessage>, MorvelError> {
    auto it = queues_.find(agent_id);
    if (it == queues_.end()) return std::optional<BusMessage>();
    // front() is called without an emptiness check because of that rule, which is also why the
    // entry is erased once its last message is popped.
    std::optional<BusMessage> front(std::move(it->second.front()));
    it->second.pop_front();
    if (it->second.empty()) queues_.erase(it);
    return front;
  });
}

MessageBus::Result<void> InMemoryMessageBus::restore_front(std::string agent_id, std::vector<BusMessage> messages) {
  co_return under_memory_lock(lock_, [&]() -> std::expected<void, MorvelError> {
    // Returning before the map is touched avoids creating an empty queue through operator[].
    if (messages.empty()) return {};
    auto& queue = queues_[std::move(agent_id)];
    // With c waiting, restoring a and b leaves a, b, c.
    queue.insert(queue.begin(), std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
    return {};
  });
}

boost::asio::awaitable<std::expected<BusMessage, MorvelError>> A2AProtocol::delegate(std::string capability,
                                                                                     std::string sender_id,
                                                                                     core::Value payload) {
  auto cards = registry_->discover(capability);
  if (!cards) co_return std::unexpected(cards.error());
  if (cards->empty()) {
    co_return std::unexpected(
        MorvelError{MorvelError::Kind::ToolNotFound, fmt::format("no agent with capability: {}", capability)});
  }
  auto message = BusMessage::create(std::move(sender_id), cards->front().id, kTaskRequestKind, std::move(payload));
  if (!message) co_return std::unexpected(message.error());
  // send takes its message by value, so the bus gets a copy and the original can be answered to
  // the caller with the same id.
  auto sending = bus_->send(*message);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::move(*message);
}

}  // namespace rudivir::morvel

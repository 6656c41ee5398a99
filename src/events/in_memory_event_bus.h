// InMemoryEventBus: the in-process DomainEventBus. Every published event whose
// topic equals a subscription's topic (exactly, byte for byte) is handed to that
// subscription's handler on a delivery task of its own; publish never waits for
// handlers, and a failing handler affects no one else. No persistence, retry or
// acknowledgement.
//
// publish must run inside a coroutine on an Asio executor: deliveries start there
// (each on its own strand). Shutdown refuses new publishes and subscriptions and
// drops every subscription; deliveries already started run to their end.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "events/event_bus.h"

namespace rudivir::events {

namespace internal {
struct SubscriptionShards;
}

class InMemoryEventBus final : public DomainEventBus {
 public:
  InMemoryEventBus();
  ~InMemoryEventBus() override;
  InMemoryEventBus(const InMemoryEventBus&) = delete;
  InMemoryEventBus& operator=(const InMemoryEventBus&) = delete;

  std::size_t subscription_count() const override;
  bool is_shutdown() const noexcept;
  // Delivery tasks started and not yet ended (handlers still running).
  std::size_t pending_deliveries() const noexcept;

 protected:
  boost::asio::awaitable<VoidResult> do_publish(DomainEvent event) override;
  boost::asio::awaitable<IdResult> do_subscribe(std::string topic, EventHandler handler) override;
  boost::asio::awaitable<VoidResult> do_unsubscribe(core::Uuid subscription_id) override;
  boost::asio::awaitable<VoidResult> do_shutdown() override;

 private:
  std::shared_ptr<internal::SubscriptionShards> shards_;
  std::atomic<bool> shut_down_{false};
  std::shared_ptr<std::atomic<std::size_t>> pending_;
};

}  // namespace rudivir::events

// DomainEventBus: the interface of every event-bus backend (in-process, NATS),
// and EventHandler, the subscriber callable.
//
// Calling convention (GCC 12 coroutine rule, see core/async/race.h): the public
// operations are plain functions that hand their arguments to the backend's
// coroutine, so their by-value arguments are safe; still build string and
// handler arguments in their own statement rather than as temporaries inside the
// co_await expression:
//
//   std::string topic = "orders";
//   auto pending = bus->subscribe(topic, handler);
//   auto id = co_await std::move(pending);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/uuid.h"
#include "events/domain_event.h"
#include "events/event_bus_error.h"

namespace rudivir::events {

// The subscriber: takes its own copy of the event and completes with nothing. A bus
// never inspects the outcome; a handler that must report failure does so itself.
// An exception escaping the handler ends that one delivery (the bus logs it).
using EventHandlerFn = std::function<boost::asio::awaitable<void>(DomainEvent)>;
// Shared and callable from any thread; the bus releases its reference when the
// subscription ends.
using EventHandler = std::shared_ptr<const EventHandlerFn>;

// Wraps a callable `awaitable<void>(DomainEvent)`. Captures of a coroutine lambda
// stay alive for every delivery, because deliveries hold the handler.
template <typename F>
EventHandler make_event_handler(F&& fn) {
  return std::make_shared<const EventHandlerFn>(std::forward<F>(fn));
}

class DomainEventBus {
 public:
  using VoidResult = std::expected<void, EventBusError>;
  using IdResult = std::expected<core::Uuid, EventBusError>;

  virtual ~DomainEventBus() = default;

  boost::asio::awaitable<VoidResult> publish(DomainEvent event) {
    return do_publish(std::move(event));
  }
  // Returns the new subscription's id.
  boost::asio::awaitable<IdResult> subscribe(std::string topic, EventHandler handler) {
    return do_subscribe(std::move(topic), std::move(handler));
  }
  boost::asio::awaitable<VoidResult> unsubscribe(core::Uuid subscription_id) {
    return do_unsubscribe(subscription_id);
  }
  // Live subscriptions, answered at once.
  virtual std::size_t subscription_count() const = 0;
  // The largest serialised event the backend accepts; absent when it has no limit.
  virtual std::optional<std::uint64_t> max_payload_bytes() const { return std::nullopt; }
  boost::asio::awaitable<VoidResult> shutdown() { return do_shutdown(); }

 protected:
  virtual boost::asio::awaitable<VoidResult> do_publish(DomainEvent event) = 0;
  virtual boost::asio::awaitable<IdResult> do_subscribe(std::string topic,
                                                        EventHandler handler) = 0;
  virtual boost::asio::awaitable<VoidResult> do_unsubscribe(core::Uuid subscription_id) = 0;
  virtual boost::asio::awaitable<VoidResult> do_shutdown() = 0;
};

using SharedEventBus = std::shared_ptr<DomainEventBus>;

}  // namespace rudivir::events

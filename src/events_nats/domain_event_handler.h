// Subscriber forms of the NATS bus: DomainEventHandler reports an outcome per event
// (success, or a HandlerFailure asking to retry, drop or stop), which decides how the
// message is settled with the broker; FireAndForgetHandler adapts a plain
// EventHandler, whose every event counts as handled.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "events/event_bus.h"

namespace rudivir::events_nats {

struct HandlerFailure {
  enum class Kind : std::uint8_t {
    Retry,  // redeliver; dead-lettered once the redeliveries are used up
    Drop,   // acknowledge and forget
    Fatal,  // terminate the message and end the subscription
  };
  Kind kind = Kind::Retry;
  std::string reason;  // only logged

  static HandlerFailure retry(std::string reason) { return {Kind::Retry, std::move(reason)}; }
  static HandlerFailure drop(std::string reason) { return {Kind::Drop, std::move(reason)}; }
  static HandlerFailure fatal(std::string reason) { return {Kind::Fatal, std::move(reason)}; }
};

using HandlerResult = std::expected<void, HandlerFailure>;

// Called from the subscription's task, one event at a time; must be usable from any
// thread. An exception escaping handle() counts as a Retry (the broker redelivers).
class DomainEventHandler {
 public:
  virtual ~DomainEventHandler() = default;
  virtual boost::asio::awaitable<HandlerResult> handle(events::DomainEvent event) = 0;
};

using SharedDomainEventHandler = std::shared_ptr<DomainEventHandler>;

// Waits for the wrapped handler and reports success, whatever it did.
class FireAndForgetHandler final : public DomainEventHandler {
 public:
  explicit FireAndForgetHandler(events::EventHandler inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<HandlerResult> handle(events::DomainEvent event) override;

 private:
  events::EventHandler inner_;
};

}  // namespace rudivir::events_nats

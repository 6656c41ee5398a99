// EventBusError: the one error of every event-bus operation and backend, with
// its fixed display texts ("publish failed: ...", "bus shutdown", ...).
#pragma once

#include <cstdint>
#include <string>

#include "core/duration.h"
#include "core/uuid.h"

namespace rudivir::events {

class EventBusError {
 public:
  enum class Kind : std::uint8_t {
    PublishFailed,       // reason
    SubscribeFailed,     // reason
    SubscriptionNotFound,  // subscription_id
    Shutdown,
    Backpressure,        // in_flight, capacity
    PayloadTooLarge,     // size, limit
    DeadLettered,        // event_id, topic, attempts
    TlsRequired,         // reason
    BackendUnavailable,  // reason
    ShutdownTimeout,     // deadline, pending
  };

  static EventBusError publish_failed(std::string reason);
  static EventBusError subscribe_failed(std::string reason);
  static EventBusError subscription_not_found(core::Uuid id);
  static EventBusError shutdown();
  static EventBusError backpressure(std::uint64_t in_flight, std::uint64_t capacity);
  static EventBusError payload_too_large(std::uint64_t size, std::uint64_t limit);
  static EventBusError dead_lettered(core::Uuid event_id, std::string topic, std::uint32_t attempts);
  static EventBusError tls_required(std::string reason);
  static EventBusError backend_unavailable(std::string reason);
  static EventBusError shutdown_timeout(core::Duration deadline, std::uint64_t pending);

  Kind kind() const noexcept { return kind_; }
  // Text of PublishFailed, SubscribeFailed, TlsRequired, BackendUnavailable; the topic of
  // DeadLettered.
  const std::string& reason() const noexcept { return text_; }
  const std::string& topic() const noexcept { return text_; }
  // SubscriptionNotFound's subscription id, DeadLettered's event id.
  const core::Uuid& id() const noexcept { return id_; }
  // Backpressure: in flight / capacity; PayloadTooLarge: size / limit;
  // ShutdownTimeout: pending / -; DeadLettered: attempts / -.
  std::uint64_t first() const noexcept { return a_; }
  std::uint64_t second() const noexcept { return b_; }
  const core::Duration& deadline() const noexcept { return deadline_; }

  // The display text, e.g. "subscription not found: 00000000-0000-0000-0000-000000000000".
  std::string message() const;

  friend bool operator==(const EventBusError&, const EventBusError&) = default;

 private:
  explicit EventBusError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  core::Uuid id_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  core::Duration deadline_;
};

// "PublishFailed", "Shutdown", ...
std::string_view event_bus_error_kind_name(EventBusError::Kind kind) noexcept;

}  // namespace rudivir::events

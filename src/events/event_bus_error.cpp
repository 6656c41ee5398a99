#include "events/event_bus_error.h"

#include <fmt/format.h>

#include <utility>

namespace rudivir::events {

EventBusError EventBusError::publish_failed(std::string reason) {
  EventBusError e(Kind::PublishFailed);
  e.text_ = std::move(reason);
  return e;
}
EventBusError EventBusError::subscribe_failed(std::string reason) {
  EventBusError e(Kind::SubscribeFailed);
  e.text_ = std::move(reason);
  return e;
}
EventBusError EventBusError::subscription_not_found(core::Uuid id) {
  EventBusError e(Kind::SubscriptionNotFound);
  e.id_ = id;
  return e;
}
EventBusError EventBusError::shutdown() { return EventBusError(Kind::Shutdown); }
EventBusError EventBusError::backpressure(std::uint64_t in_flight, std::uint64_t capacity) {
  EventBusError e(Kind::Backpressure);
  e.a_ = in_flight;
  e.b_ = capacity;
  return e;
}
EventBusError EventBusError::payload_too_large(std::uint64_t size, std::uint64_t limit) {
  EventBusError e(Kind::PayloadTooLarge);
  e.a_ = size;
  e.b_ = limit;
  return e;
}
EventBusError EventBusError::dead_lettered(core::Uuid event_id, std::string topic,
                                           std::uint32_t attempts) {
  EventBusError e(Kind::DeadLettered);
  e.id_ = event_id;
  e.text_ = std::move(topic);
  e.a_ = attempts;
  return e;
}
EventBusError EventBusError::tls_required(std::string reason) {
  EventBusError e(Kind::TlsRequired);
  e.text_ = std::move(reason);
  return e;
}
EventBusError EventBusError::backend_unavailable(std::string reason) {
  EventBusError e(Kind::BackendUnavailable);
  e.text_ = std::move(reason);
  return e;
}
EventBusError EventBusError::shutdown_timeout(core::Duration deadline, std::uint64_t pending) {
  EventBusError e(Kind::ShutdownTimeout);
  e.deadline_ = deadline;
  e.a_ = pending;
  return e;
}

std::string EventBusError::message() const {
  switch (kind_) {
    case Kind::PublishFailed:
      return "publish failed: " + text_;
    case Kind::SubscribeFailed:
      return "subscribe failed: " + text_;
    case Kind::SubscriptionNotFound:
      return "subscription not found: " + id_.hyphenated();
    case Kind::Shutdown:
      return "bus shutdown";
    case Kind::Backpressure:
      return fmt::format("backpressure: bounded buffer full ({}/{})", a_, b_);
    case Kind::PayloadTooLarge:
      return fmt::format("payload exceeds backend limit: {} > {} bytes", a_, b_);
    case Kind::DeadLettered:
      return fmt::format("dead-lettered: event {} on {} after {} retries", id_.hyphenated(), text_,
                         a_);
    case Kind::TlsRequired:
      return "TLS required: " + text_;
    case Kind::BackendUnavailable:
      return "backend unavailable: " + text_;
    case Kind::ShutdownTimeout:
      return fmt::format("shutdown timeout after {} with {} events pending",
                         core::duration_text(deadline_), a_);
  }
  return {};
}

std::string_view event_bus_error_kind_name(EventBusError::Kind kind) noexcept {
  switch (kind) {
    case EventBusError::Kind::PublishFailed: return "PublishFailed";
    case EventBusError::Kind::SubscribeFailed: return "SubscribeFailed";
    case EventBusError::Kind::SubscriptionNotFound: return "SubscriptionNotFound";
    case EventBusError::Kind::Shutdown: return "Shutdown";
    case EventBusError::Kind::Backpressure: return "Backpressure";
    case EventBusError::Kind::PayloadTooLarge: return "PayloadTooLarge";
    case EventBusError::Kind::DeadLettered: return "DeadLettered";
    case EventBusError::Kind::TlsRequired: return "TlsRequired";
    case EventBusError::Kind::BackendUnavailable: return "BackendUnavailable";
    case EventBusError::Kind::ShutdownTimeout: return "ShutdownTimeout";
  }
  return "Unknown";
}

}  // namespace rudivir::events

// Platform events and the per-instance event bus.
//
//   EventBus bus(256);
//   auto rx = bus.subscribe();
//   bus.publish(OrlanEvent::custom("order.created", core::Value(5)));
//   OrlanEvent::custom(...).to_json()  // {"Custom":{"data":5,"event_type":"order.created"},"type":"order.created"}
#pragma once

#include "core/timestamp.h"
#include "core/value.h"
#include "orlan/broadcast.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace rudivir::orlan {

class OrlanEvent {
 public:
  enum class Kind : std::uint8_t {
    HandlerRegistered,
    HandlerCalled,
    HandlerCompleted,
    HandlerError,
    HealthCheck,
    Custom,
    VuzuvozuEvent,
  };

  static OrlanEvent handler_registered(std::string name);
  static OrlanEvent handler_called(std::string name, std::string request_id);
  static OrlanEvent handler_completed(std::string name, std::string request_id, std::uint64_t duration_ms);
  static OrlanEvent handler_error(std::string name, std::string request_id, std::string error);
  static OrlanEvent health_check(std::string status);
  static OrlanEvent custom(std::string event_type, core::Value data);
  static OrlanEvent vuzuvozu(std::string event_type, std::string model_name, core::Value data);

  Kind kind() const noexcept { return kind_; }
  // The fixed type name, or the event's own type for Custom and VuzuvozuEvent.
  std::string_view event_type() const noexcept;
  // The JSON text: one member named after the variant holding its fields, then "type"; keys
  // in byte order. Errors: the data nests deeper than JSON readers take back.
  std::expected<std::string, std::string> to_json() const;
  // The flat object subscribers see: "type" plus the variant's fields ("payload" for Custom,
  // nothing more for VuzuvozuEvent), times in RFC 3339 with a "+00:00" offset.
  core::ValueMap to_subscriber_object() const;

  const std::string& name() const noexcept { return name_; }
  const std::string& request_id() const noexcept { return request_id_; }
  const core::Value& data() const noexcept { return data_; }
  const core::Timestamp& timestamp() const noexcept { return timestamp_; }
  // Tests pin the clock reading.
  void set_timestamp(core::Timestamp t) noexcept { timestamp_ = t; }

 private:
  Kind kind_ = Kind::Custom;
  std::string name_;        // name, or status for HealthCheck
  std::string request_id_;
  std::string text_;        // error, or event_type
  std::string model_name_;
  std::uint64_t duration_ms_ = 0;
  core::Value data_;
  core::Timestamp timestamp_;
};

// Subscription filters.
using EventFilter = std::function<bool(const OrlanEvent&)>;
EventFilter all_events_filter();
EventFilter event_type_filter(std::string type);
// The one-shot forms of the filters.
inline bool matches_all_events(const OrlanEvent&) noexcept { return true; }
inline bool matches_event_type(std::string type, const OrlanEvent& event) { return event.event_type() == type; }

class EventBus {
 public:
  // `capacity` is rounded up to a power of two. 0 is a programming error: it throws
  // std::invalid_argument "EventBus capacity must be at least 1" (settings are checked first).
  explicit EventBus(std::size_t capacity);
  // The last sender gone: receivers drain what the ring holds, then end.
  ~EventBus() { channel_.close(); }
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Receivers reached; 0 when nobody listens (the event is dropped).
  std::size_t publish(OrlanEvent event) { return channel_.send(std::move(event)); }
  Broadcast<OrlanEvent>::Receiver subscribe() { return channel_.subscribe(); }
  std::size_t receiver_count() const { return channel_.receiver_count(); }
  std::size_t capacity() const noexcept { return channel_.capacity(); }

 private:
  Broadcast<OrlanEvent> channel_;
};

}  // namespace rudivir::orlan

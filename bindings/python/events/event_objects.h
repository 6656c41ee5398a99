// The domain-event binding area: the Python DomainEvent, InMemoryEventBus,
// EventBridge and NatsEventBus classes, and the one delivery path that calls
// Python subscribers (a process-wide bounded queue served by one thread).
// Internal to bindings/python/events/.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async_bridge.h"
#include "core/uuid.h"
#include "events/domain_event.h"
#include "events/event_bus.h"
#include "events/in_memory_event_bus.h"
#include "toolkit/borrow.h"

namespace rudivir::python::event_area {

namespace py = pybind11;

inline constexpr std::string_view kLogTarget = "_rudivir::event_bus";

// --- UUID arguments ---

// A str argument parsed as a UUID; a bad text raises ValueError "invalid UUID: <why>".
core::Uuid uuid_argument(py::handle object, std::string_view name);

// --- DomainEvent ---

struct DomainEventObject {
  events::DomainEvent event;
  BorrowFlag borrow;
};

py::handle domain_event_type(py::module_ module);
// A copy of the record of a DomainEvent argument; anything else raises TypeError
// naming `name`.
events::DomainEvent domain_event_argument(py::handle object, std::string_view name);

// The dict a subscriber receives: "id", "event_type", "topic", "actor",
// "schema_version", "correlation_id", "causation_id", "timestamp", "payload",
// "metadata", in this order. A key whose value cannot be built is left out; never
// raises (the lock must be held).
py::dict event_to_subscriber_dict(const events::DomainEvent& event);

// --- delivery to Python subscribers ---

// The handler a bus stores for a Python callback: it puts each event on the
// process-wide dispatch queue (or sheds it when the queue is full) and completes at
// once. Holds one reference to `callback`. Needs the interpreter lock.
events::EventHandler make_python_subscriber_handler(py::handle callback);

// Capacity of the dispatch queue for a value of RUDIVIR_EVENTBUS_CHANNEL_CAPACITY
// (null when unset): 1024 unless the text is a plain decimal number (optionally one
// leading '+') from 1 up; values above kMaxChannelCapacity are clamped.
inline constexpr std::size_t kDefaultChannelCapacity = 1024;
inline constexpr std::size_t kMaxChannelCapacity = 1048576;
struct ChannelCapacity {
  std::size_t capacity = kDefaultChannelCapacity;
  std::optional<std::uint64_t> clamped_from;  // the value read, when it was clamped
};
ChannelCapacity channel_capacity_from(const char* text) noexcept;

// --- InMemoryEventBus ---

struct InMemoryEventBusObject {
  std::shared_ptr<events::InMemoryEventBus> engine;
  GuardedRuntime host;
  BorrowFlag borrow;
};

py::handle in_memory_event_bus_type(py::module_ module);
py::handle event_bridge_type(py::module_ module);
py::handle nats_event_bus_type(py::module_ module);

}  // namespace rudivir::python::event_area

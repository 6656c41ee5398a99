// Routing of a run's lifecycle events to the domain event bus.
//
// - to_domain_event / EventBridge: one ExecutionEvent becomes one DomainEvent with
//   event_type and topic "workflow.started", "node.started", "node.completed",
//   "node.failed" or "workflow.completed", actor "rudivir-runtime" and a JSON
//   object payload; a bridge made for a run stamps the run's correlation id.
// - RunEventForwarder: the runtime's per-run side. start() makes the run's channel
//   (kRunEventChannelCapacity events) and spawns one forwarder task that takes the
//   events in channel order, offers each to the caller's own channel (never
//   waiting) and publishes it on the bus, awaiting each publish before the next.
//   A failed publish is logged (WARN, "rudivir_core::runtime::bridged_events") and
//   routing goes on. The run sends through sender() without waiting; finish()
//   releases the run's sender and awaits the forwarder, which ends once the
//   channel is closed and empty.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/uuid.h"
#include "events/domain_event.h"
#include "events/event_bus.h"
#include "events/execution_event.h"
#include "events/execution_event_channel.h"

namespace rudivir::events {

inline constexpr std::string_view kRuntimeActor = "rudivir-runtime";
inline constexpr std::string_view kBridgedEventsLogTarget = "rudivir_core::runtime::bridged_events";

// "workflow.started", "node.started", "node.completed", "node.failed", "workflow.completed".
std::string_view execution_event_topic(const ExecutionEvent& event) noexcept;

// Whole milliseconds, truncated, as a payload number: an integer while it fits the signed
// 64-bit range, beyond that the nearest Float (the count is never capped).
core::Value duration_ms_value(core::Duration duration) noexcept;

// The domain event for one runtime event; its correlation id equals its own id.
DomainEvent to_domain_event(const ExecutionEvent& event);

// The run id read as a UUID (any form Uuid::parse takes), else a fresh random one.
core::Uuid run_correlation_id(std::string_view run_id);

class EventBridge {
 public:
  explicit EventBridge(SharedEventBus bus,
                       std::optional<core::Uuid> correlation_id = std::nullopt) noexcept
      : bus_(std::move(bus)), correlation_id_(correlation_id) {}

  // to_domain_event plus the bridge's correlation id, when it has one.
  DomainEvent map(const ExecutionEvent& event) const;
  // Builds the domain event at once (the argument is not held) and publishes it;
  // returns the bus's result unchanged.
  boost::asio::awaitable<DomainEventBus::VoidResult> route_execution_event(
      const ExecutionEvent& event) const;

  const SharedEventBus& bus() const noexcept { return bus_; }
  const std::optional<core::Uuid>& correlation_id() const noexcept { return correlation_id_; }

 private:
  SharedEventBus bus_;
  std::optional<core::Uuid> correlation_id_;
};

// The forwarder loop of one run. Completes with an empty text when the channel was
// closed and drained, else with why it stopped early. Releases `caller` at the end.
boost::asio::awaitable<std::string> forward_run_events(ExecutionEventReceiver events,
                                                       ExecutionEventSender caller,
                                                       EventBridge bridge, std::string run_id);

class RunEventForwarder {
 public:
  // Without a bus there is no channel and no task: sender() is the caller's sender
  // (possibly empty). With one, the channel and the forwarder task (on a new strand
  // of `executor`) start here.
  static RunEventForwarder start(const boost::asio::any_io_executor& executor,
                                 SharedEventBus bus, std::string run_id,
                                 ExecutionEventSender caller = {});

  RunEventForwarder(RunEventForwarder&&) noexcept = default;
  RunEventForwarder& operator=(RunEventForwarder&&) noexcept = default;
  RunEventForwarder(const RunEventForwarder&) = delete;
  RunEventForwarder& operator=(const RunEventForwarder&) = delete;
  ~RunEventForwarder();

  // The run's sending end; copies may go to the run's node tasks.
  const ExecutionEventSender& sender() const noexcept { return sender_; }
  // A non-waiting send; false when the event was dropped (channel full or closed).
  bool send(ExecutionEvent event) const { return sender_.try_send(std::move(event)); }
  bool has_task() const noexcept { return state_ != nullptr; }
  const std::optional<core::Uuid>& correlation_id() const noexcept { return correlation_id_; }

  // Releases the run's sender, then awaits the forwarder task without a time limit.
  // When the task ended abnormally, logs WARN "DomainEventBus forwarder task did not
  // complete cleanly; ..." and returns the failure's text; otherwise nothing. Call
  // once, after every other copy of the sender has been released.
  boost::asio::awaitable<std::optional<std::string>> finish();

  struct State;

 private:
  RunEventForwarder() = default;

  ExecutionEventSender sender_;
  std::optional<core::Uuid> correlation_id_;
  std::shared_ptr<State> state_;
};

}  // namespace rudivir::events

#include "events/event_routing.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/async/channel.h"
#include "core/log.h"
#include "core/value.h"

namespace rudivir::events {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kForwarderFailed =
    "DomainEventBus forwarder task did not complete cleanly; some lifecycle events for this run "
    "may not have been published";

core::Value payload_of(const ExecutionEvent& event) {
  core::ValueMap map;
  std::visit(
      [&map](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, WorkflowStarted>) {
          map.insert("run_id", core::Value(e.run_id));
          map.insert("node_count", core::Value(e.node_count));
        } else if constexpr (std::is_same_v<T, NodeStarted>) {
          map.insert("node_id", core::Value(e.node_id));
          map.insert("type_name", core::Value(e.type_name));
        } else if constexpr (std::is_same_v<T, NodeCompleted>) {
          map.insert("node_id", core::Value(e.node_id));
          map.insert("type_name", core::Value(e.type_name));
          map.insert("duration_ms", duration_ms_value(e.duration));
        } else if constexpr (std::is_same_v<T, NodeFailed>) {
          map.insert("node_id", core::Value(e.node_id));
          map.insert("type_name", core::Value(e.type_name));
          map.insert("error", core::Value(e.error));
        } else {
          static_assert(std::is_same_v<T, WorkflowCompleted>);
          map.insert("run_id", core::Value(e.run_id));
          map.insert("duration_ms", duration_ms_value(e.total_duration));
          map.insert("nodes_executed", core::Value(e.nodes_executed));
        }
      },
      event);
  return core::Value(std::move(map));
}

std::string failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

asio::awaitable<std::string> forward_loop(ExecutionEventReceiver events,
                                          ExecutionEventSender caller, EventBridge bridge,
                                          std::string run_id) {
  std::string stopped;
  for (;;) {
    auto next = co_await events->receive();
    if (!next) {
      if (next.error().kind() != core::async::AsyncError::Kind::Closed) {
        stopped = std::string(next.error().message());
      }
      break;
    }
    if (caller.valid()) caller.try_send(*next);
    auto pending = bridge.route_execution_event(*next);
    auto published = co_await std::move(pending);
    if (!published) {
      RUDIVIR_LOG(core::LogLevel::Warn, kBridgedEventsLogTarget,
                  "event_bridge.route_execution_event failed; continuing", {"run_id", run_id},
                  {"error", published.error().message()});
    }
  }
  // Closes the caller's channel when this was its last sender.
  caller.reset();
  co_return stopped;
}

}  // namespace

std::string_view execution_event_topic(const ExecutionEvent& event) noexcept {
  switch (event.index()) {
    case 0: return "workflow.started";
    case 1: return "node.started";
    case 2: return "node.completed";
    case 3: return "node.failed";
    default: return "workflow.completed";
  }
}

core::Value duration_ms_value(core::Duration duration) noexcept {
  const unsigned __int128 ms = duration.as_millis();
  if (ms > std::numeric_limits<std::uint64_t>::max()) return core::Value(static_cast<double>(ms));
  return core::Value(static_cast<std::uint64_t>(ms));
}

DomainEvent to_domain_event(const ExecutionEvent& event) {
  const std::string_view topic = execution_event_topic(event);
  return DomainEvent(std::string(topic), std::string(topic), std::string(kRuntimeActor),
                     payload_of(event));
}

core::Uuid run_correlation_id(std::string_view run_id) {
  auto parsed = core::Uuid::parse(run_id);
  return parsed ? *parsed : fresh_event_uuid();
}

DomainEvent EventBridge::map(const ExecutionEvent& event) const {
  DomainEvent out = to_domain_event(event);
  if (correlation_id_) out.correlation_id = *correlation_id_;
  return out;
}

asio::awaitable<DomainEventBus::VoidResult> EventBridge::route_execution_event(
    const ExecutionEvent& event) const {
  return bus_->publish(map(event));
}

asio::awaitable<std::string> forward_run_events(ExecutionEventReceiver events,
                                                ExecutionEventSender caller, EventBridge bridge,
                                                std::string run_id) {
  return forward_loop(std::move(events), std::move(caller), std::move(bridge), std::move(run_id));
}

// ---- RunEventForwarder -----------------------------------------------------------------

struct RunEventForwarder::State {
  // Holds the task's outcome once: empty text for a clean end, else the failure.
  core::async::Channel<std::string> done{1};
};

namespace {

// Reports the forwarder's outcome; a task destroyed before it completed (its executor
// went away) reports that it was cancelled.
class ForwarderCompletion {
 public:
  explicit ForwarderCompletion(std::shared_ptr<RunEventForwarder::State> state)
      : state_(std::move(state)) {}
  ForwarderCompletion(ForwarderCompletion&& other) noexcept : state_(std::move(other.state_)) {}
  ForwarderCompletion(const ForwarderCompletion&) = delete;
  ForwarderCompletion& operator=(const ForwarderCompletion&) = delete;
  ForwarderCompletion& operator=(ForwarderCompletion&&) = delete;
  ~ForwarderCompletion() { report("forwarder task was cancelled"); }

  void operator()(std::exception_ptr error, std::string stopped) {
    report(error ? failure_text(error) : std::move(stopped));
  }

 private:
  void report(std::string outcome) {
    if (!state_) return;
    (void)state_->done.try_send(std::move(outcome));
    state_.reset();
  }

  std::shared_ptr<RunEventForwarder::State> state_;
};

}  // namespace

RunEventForwarder RunEventForwarder::start(const asio::any_io_executor& executor,
                                           SharedEventBus bus, std::string run_id,
                                           ExecutionEventSender caller) {
  RunEventForwarder out;
  if (!bus) {
    out.sender_ = std::move(caller);
    return out;
  }
  auto ends = make_execution_event_channel(kRunEventChannelCapacity);
  const core::Uuid correlation = run_correlation_id(run_id);
  out.sender_ = std::move(ends.sender);
  out.correlation_id_ = correlation;
  out.state_ = std::make_shared<State>();
  auto task = forward_run_events(std::move(ends.receiver), std::move(caller),
                                 EventBridge(std::move(bus), correlation), std::move(run_id));
  asio::co_spawn(asio::make_strand(executor), std::move(task), ForwarderCompletion(out.state_));
  return out;
}

RunEventForwarder::~RunEventForwarder() = default;

asio::awaitable<std::optional<std::string>> RunEventForwarder::finish() {
  sender_.reset();
  if (!state_) co_return std::nullopt;
  std::shared_ptr<State> state = std::move(state_);
  auto outcome = co_await state->done.receive();
  std::string failure;
  if (!outcome) {
    failure = std::string(outcome.error().message());
  } else if (!outcome->empty()) {
    failure = std::move(*outcome);
  } else {
    co_return std::nullopt;
  }
  RUDIVIR_LOG(core::LogLevel::Warn, kBridgedEventsLogTarget, kForwarderFailed,
              {"error", failure});
  co_return failure;
}

}  // namespace rudivir::events

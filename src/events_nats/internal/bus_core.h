// The shared state of a NatsEventBus and the subscription task, for the bus's own
// sources only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/async/cancellation_token.h"
#include "core/async/semaphore.h"
#include "core/uuid.h"
#include "events_nats/config.h"
#include "events_nats/domain_event_handler.h"
#include "events_nats/internal/nats_client.h"

namespace rudivir::events_nats::internal {

inline constexpr std::string_view kLogTarget = "rudivir_events_nats::bus";

// Stops one subscription task: cancels its token and ends its pull subscription, which
// wakes a long poll in progress.
class TaskControl {
 public:
  const core::async::CancellationToken& token() const noexcept { return token_; }
  // Hands the opened subscription over; closed at once when the task was already stopped.
  void attach(const std::shared_ptr<PullSubscription>& sub);
  // Does not wait for the task; never blocks (the close runs on the NATS pool).
  void stop();

 private:
  core::async::CancellationToken token_;
  std::mutex mu_;
  std::shared_ptr<PullSubscription> sub_;
  bool stopped_ = false;
};

struct BusCore {
  BusCore(NatsBusConfig cfg, std::shared_ptr<NatsConnection> conn)
      : config(std::move(cfg)),
        connection(std::move(conn)),
        permits(config.publish_buffer),
        max_payload(connection->max_payload()) {}

  const NatsBusConfig config;
  const std::shared_ptr<NatsConnection> connection;
  core::async::Semaphore permits;
  std::atomic<bool> shutting_down{false};
  const std::uint64_t max_payload;

  mutable std::mutex registry_mu;
  std::unordered_map<core::Uuid, std::shared_ptr<TaskControl>> registry;

  std::size_t in_flight() const {
    const std::size_t available = permits.available_permits();
    return available >= config.publish_buffer ? 0 : config.publish_buffer - available;
  }
};

// Why a send with acknowledgement failed.
struct SendError {
  enum class Stage : std::uint8_t { Publish, Ack, TimedOut };
  Stage stage;
  std::string text;
};

// Publishes `payload` on `subject` and waits for the broker's acknowledgement, both
// stages together bounded by `timeout`.
boost::asio::awaitable<std::expected<void, SendError>> send_and_ack(
    std::shared_ptr<NatsConnection> connection, std::string subject, std::string payload,
    std::chrono::nanoseconds timeout);

// The subscription task: runs until the stream ends, the bus shuts down, the handler
// reports Fatal or `control` stops it. Never throws.
boost::asio::awaitable<void> run_subscription(std::shared_ptr<BusCore> core,
                                              std::shared_ptr<TaskControl> control,
                                              std::string topic, std::string durable,
                                              SharedDomainEventHandler handler);

}  // namespace rudivir::events_nats::internal

// NatsEventBus: the DomainEventBus over NATS JetStream, with at-least-once delivery.
//
// - connect() parses the connection string under the TLS policy, connects, makes sure
//   the bus's stream (capturing every subject below "rudivir.events") exists and returns
//   the shared bus; it is the only constructor.
// - publish() sends the event's JSON envelope on its topic as subject and returns once
//   the broker acknowledged it, bounding publishes in flight with `publish_buffer`
//   permits and each wait (permit, acknowledgement) with `backpressure_timeout`.
// - subscribe_domain() creates a durable pull consumer "rudivir-sub-<id>" per
//   subscription and starts one task that pulls, decodes, hands to the handler and
//   settles one message at a time: ack, redelivery, or dead-lettering to
//   "<subject>.DLQ" once the redeliveries are used up. subscribe() wraps a plain
//   EventHandler, whose every event is acknowledged.
// - unsubscribe() and shutdown() stop subscription tasks (consumers stay on the
//   broker); shutdown() also refuses new work and drains publishes in flight.
//
// Operations are coroutines for any Asio executor; subscription tasks run on the
// executor of the subscribe call. Blocking client calls run on a pool of their own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "events/event_bus.h"
#include "events_nats/config.h"
#include "events_nats/domain_event_handler.h"

namespace rudivir::events_nats {

namespace internal {
struct BusCore;
}

// "rudivir-sub-" and the 32 hexadecimal digits of the subscription id.
std::string durable_consumer_name(const core::Uuid& subscription_id);

class NatsEventBus final : public events::DomainEventBus {
 public:
  using ConnectResult = std::expected<std::shared_ptr<NatsEventBus>, events::EventBusError>;

  static boost::asio::awaitable<ConnectResult> connect(NatsBusConfig config);

  ~NatsEventBus() override;
  NatsEventBus(const NatsEventBus&) = delete;
  NatsEventBus& operator=(const NatsEventBus&) = delete;

  // The fallible-handler form: the handler's outcome decides ack, retry, drop or stop.
  boost::asio::awaitable<IdResult> subscribe_domain(std::string topic,
                                                    SharedDomainEventHandler handler);
  // With a drain deadline of its own (the configured `shutdown_drain` when absent).
  boost::asio::awaitable<VoidResult> shutdown_with(
      std::optional<std::chrono::nanoseconds> deadline);

  std::size_t subscription_count() const override;
  // Always present: the broker's announced maximum payload.
  std::optional<std::uint64_t> max_payload_bytes() const override;
  const NatsBusConfig& config() const noexcept;
  bool is_shutting_down() const noexcept;
  // publish_buffer minus the permits available.
  std::size_t publishes_in_flight() const;

 protected:
  boost::asio::awaitable<VoidResult> do_publish(events::DomainEvent event) override;
  boost::asio::awaitable<IdResult> do_subscribe(std::string topic,
                                                events::EventHandler handler) override;
  boost::asio::awaitable<VoidResult> do_unsubscribe(core::Uuid subscription_id) override;
  boost::asio::awaitable<VoidResult> do_shutdown() override;

 private:
  explicit NatsEventBus(std::shared_ptr<internal::BusCore> core);
  std::shared_ptr<internal::BusCore> core_;
};

}  // namespace rudivir::events_nats

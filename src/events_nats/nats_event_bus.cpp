#include "events_nats/nats_event_bus.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "core/async/blocking_pool.h"
#include "core/async/race.h"
#include "core/async/sleep.h"
#include "core/duration.h"
#include "core/log.h"
#include "events_nats/envelope.h"
#include "events_nats/internal/bus_core.h"
#include "redact/fingerprint.h"

namespace rudivir::events_nats {

namespace asio = boost::asio;
using core::LogLevel;
using events::EventBusError;
using internal::kLogTarget;

namespace {

constexpr auto kDrainPoll = std::chrono::milliseconds(25);
constexpr std::int64_t kAckWaitNs = 30'000'000'000;

std::int64_t connect_timeout_ms(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return std::max<std::int64_t>(ms, 1);
}

std::string join_servers(const std::vector<std::string>& servers) {
  std::string out;
  for (const auto& server : servers) {
    if (!out.empty()) out += ',';
    out += server;
  }
  return out;
}

bool mentions_tls(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("tls") != std::string::npos;
}

}  // namespace

std::string durable_consumer_name(const core::Uuid& subscription_id) {
  return "rudivir-sub-" + subscription_id.simple();
}

NatsEventBus::NatsEventBus(std::shared_ptr<internal::BusCore> core) : core_(std::move(core)) {}

NatsEventBus::~NatsEventBus() {
  // Tasks hold the shared core; stopping them lets the connection go with the last holder.
  std::unordered_map<core::Uuid, std::shared_ptr<internal::TaskControl>> tasks;
  {
    std::lock_guard lock(core_->registry_mu);
    tasks.swap(core_->registry);
  }
  for (auto& [id, task] : tasks) task->stop();
}

asio::awaitable<NatsEventBus::ConnectResult> NatsEventBus::connect(NatsBusConfig config) {
  auto parsed = parse_nats_url(config.url, config.require_tls);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));

  RUDIVIR_LOG(LogLevel::Info, kLogTarget, "nats_event_bus.connect.start",
              {"servers", join_servers(parsed->servers)}, {"require_tls", parsed->require_tls},
              {"credential_fp", redact::short_log_fingerprint(parsed->password.value_or(""))},
              {"stream", config.stream});

  // connect_timeout bounds the whole road, whichever step it is in: the client's own
  // waits get what is left of it, and each step's wait here ends with it too (a call still
  // running then finishes on the pool and its result is dropped).
  const std::int64_t timeout_ms = connect_timeout_ms(config.connect_timeout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto time_left = [deadline] {
    return std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  };
  auto failure_text = [](const core::async::AsyncError& error) {
    return error.kind() == core::async::AsyncError::Kind::TimedOut ? internal::nats_timeout_text()
                                                                    : std::string(error.message());
  };

  internal::ConnectOptions options;
  options.servers = parsed->servers;
  options.secure = parsed->require_tls;
  options.user = parsed->user;
  options.password = parsed->password;
  options.timeout_ms = timeout_ms;
  auto connecting = core::async::run_blocking(
      internal::nats_pool(), [options = std::move(options)] {
        return internal::NatsConnection::connect(options);
      });
  auto connecting_bounded = core::async::with_timeout(std::move(connecting), time_left());
  auto connected = co_await std::move(connecting_bounded);
  if (!connected) {
    co_return std::unexpected(
        EventBusError::backend_unavailable("NATS connect failed: " + failure_text(connected.error())));
  }
  if (!*connected) {
    const std::string& text = connected->error();
    if (parsed->require_tls && mentions_tls(text)) {
      co_return std::unexpected(
          EventBusError::tls_required("TLS handshake to NATS failed: " + text));
    }
    co_return std::unexpected(EventBusError::backend_unavailable("NATS connect failed: " + text));
  }
  std::shared_ptr<internal::NatsConnection> connection = std::move(**connected);

  auto ensuring = core::async::run_blocking(
      internal::nats_pool(), [connection, stream = config.stream, deadline] {
        return connection->ensure_stream(stream, std::string(kSubjectPrefix) + ".>", deadline);
      });
  auto ensuring_bounded = core::async::with_timeout(std::move(ensuring), time_left());
  auto ensured = co_await std::move(ensuring_bounded);
  if (!ensured || !*ensured) {
    std::string text = !ensured ? failure_text(ensured.error()) : ensured->error();
    co_return std::unexpected(
        EventBusError::backend_unavailable("JetStream stream ensure failed: " + text));
  }
  RUDIVIR_LOG(LogLevel::Info, kLogTarget, "nats_event_bus.connect.ok", {"stream", config.stream},
              {"max_payload", connection->max_payload()});

  auto core = std::make_shared<internal::BusCore>(std::move(config), std::move(connection));
  co_return std::shared_ptr<NatsEventBus>(new NatsEventBus(std::move(core)));
}

std::size_t NatsEventBus::subscription_count() const {
  std::lock_guard lock(core_->registry_mu);
  return core_->registry.size();
}

std::optional<std::uint64_t> NatsEventBus::max_payload_bytes() const {
  return core_->max_payload;
}

const NatsBusConfig& NatsEventBus::config() const noexcept { return core_->config; }

bool NatsEventBus::is_shutting_down() const noexcept {
  return core_->shutting_down.load(std::memory_order_seq_cst);
}

std::size_t NatsEventBus::publishes_in_flight() const { return core_->in_flight(); }

asio::awaitable<NatsEventBus::VoidResult> NatsEventBus::do_publish(events::DomainEvent event) {
  // Held for the whole operation: the caller may drop the bus while it runs.
  const std::shared_ptr<internal::BusCore> bus = core_;
  if (bus->shutting_down.load(std::memory_order_seq_cst)) {
    co_return std::unexpected(EventBusError::shutdown());
  }
  std::string envelope = encode_envelope(event);
  if (envelope.size() > bus->max_payload) {
    co_return std::unexpected(EventBusError::payload_too_large(envelope.size(), bus->max_payload));
  }
  const auto timeout = bus->config.backpressure_timeout;
  const std::size_t capacity = bus->config.publish_buffer;

  auto acquiring = core::async::with_timeout(bus->permits.acquire(), timeout);
  auto acquired = co_await std::move(acquiring);
  if (!acquired) {
    if (acquired.error().kind() == core::async::AsyncError::Kind::TimedOut) {
      co_return std::unexpected(EventBusError::backpressure(bus->in_flight(), capacity));
    }
    co_return std::unexpected(EventBusError::publish_failed("publish semaphore closed"));
  }
  core::async::SemaphorePermit permit = std::move(*acquired);

  const std::string correlation_id = event.correlation_id.hyphenated();
  RUDIVIR_LOG(LogLevel::Info, kLogTarget, "nats_event_bus.publish.start",
              {"subject", event.topic}, {"correlation_id", correlation_id},
              {"event_type", event.event_type}, {"bytes", envelope.size()});

  auto sending = internal::send_and_ack(bus->connection, event.topic, std::move(envelope),
                                        timeout);
  auto sent = co_await std::move(sending);
  permit.release();
  if (!sent) {
    const internal::SendError& err = sent.error();
    switch (err.stage) {
      case internal::SendError::Stage::Publish:
        co_return std::unexpected(EventBusError::publish_failed("JetStream publish: " + err.text));
      case internal::SendError::Stage::Ack:
        co_return std::unexpected(EventBusError::publish_failed("JetStream ack: " + err.text));
      case internal::SendError::Stage::TimedOut:
        co_return std::unexpected(EventBusError::backpressure(capacity, capacity));
    }
  }
  RUDIVIR_LOG(LogLevel::Info, kLogTarget, "nats_event_bus.publish.ack", {"subject", event.topic},
              {"correlation_id", correlation_id});
  co_return VoidResult();
}

asio::awaitable<NatsEventBus::IdResult> NatsEventBus::do_subscribe(std::string topic,
                                                                   events::EventHandler handler) {
  RUDIVIR_LOG(LogLevel::Warn, kLogTarget,
              "nats_event_bus.subscribe.fire_and_forget_against_broker; consider "
              "NatsEventBus::subscribe_domain for redelivery/DLQ",
              {"topic", topic});
  auto wrapped = std::make_shared<FireAndForgetHandler>(std::move(handler));
  auto pending = subscribe_domain(std::move(topic), std::move(wrapped));
  co_return co_await std::move(pending);
}

asio::awaitable<NatsEventBus::IdResult> NatsEventBus::subscribe_domain(
    std::string topic, SharedDomainEventHandler handler) {
  // Held for the whole operation: the caller may drop the bus while it runs.
  const std::shared_ptr<internal::BusCore> bus = core_;
  if (bus->shutting_down.load(std::memory_order_acquire)) {
    co_return std::unexpected(EventBusError::shutdown());
  }
  const core::Uuid id = events::fresh_event_uuid();
  std::string durable = durable_consumer_name(id);
  const std::int64_t max_deliver =
      static_cast<std::int64_t>(bus->config.max_redeliveries) + 1;

  auto looking = core::async::run_blocking(
      internal::nats_pool(), [connection = bus->connection, stream = bus->config.stream] {
        return connection->lookup_stream(stream);
      });
  auto looked = co_await std::move(looking);
  if (!looked || !*looked) {
    std::string text = !looked ? std::string(looked.error().message()) : looked->error();
    co_return std::unexpected(
        EventBusError::subscribe_failed("JetStream get_stream failed: " + text));
  }
  auto creating = core::async::run_blocking(
      internal::nats_pool(), [connection = bus->connection, stream = bus->config.stream,
                              durable, topic, max_deliver] {
        return connection->ensure_consumer(stream, durable, topic, max_deliver, kAckWaitNs);
      });
  auto created = co_await std::move(creating);
  if (!created || !*created) {
    std::string text = !created ? std::string(created.error().message()) : created->error();
    co_return std::unexpected(
        EventBusError::subscribe_failed("JetStream consumer create failed: " + text));
  }

  auto control = std::make_shared<internal::TaskControl>();
  auto executor = co_await asio::this_coro::executor;
  // Each task on a strand of its own: it races its waits against its stop token.
  asio::co_spawn(asio::make_strand(executor),
                 internal::run_subscription(bus, control, topic, durable, std::move(handler)),
                 asio::detached);
  std::shared_ptr<internal::TaskControl> replaced;
  {
    std::lock_guard lock(bus->registry_mu);
    auto [it, inserted] = bus->registry.try_emplace(id, control);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = control;
    }
  }
  RUDIVIR_LOG(LogLevel::Info, kLogTarget, "nats_event_bus.subscribe.ok", {"topic", topic},
              {"subscription_id", id.hyphenated()}, {"durable", durable});
  co_return id;
}

asio::awaitable<NatsEventBus::VoidResult> NatsEventBus::do_unsubscribe(core::Uuid subscription_id) {
  // Held for the whole operation: the caller may drop the bus while it runs.
  const std::shared_ptr<internal::BusCore> bus = core_;
  std::shared_ptr<internal::TaskControl> removed;
  {
    std::lock_guard lock(bus->registry_mu);
    auto it = bus->registry.find(subscription_id);
    if (it != bus->registry.end()) {
      removed = std::move(it->second);
      bus->registry.erase(it);
    }
  }
  if (!removed) {
    co_return std::unexpected(EventBusError::subscription_not_found(subscription_id));
  }
  removed->stop();
  RUDIVIR_LOG(LogLevel::Info, kLogTarget, "nats_event_bus.unsubscribe.ok",
              {"subscription_id", subscription_id.hyphenated()});
  co_return VoidResult();
}

asio::awaitable<NatsEventBus::VoidResult> NatsEventBus::do_shutdown() {
  auto pending = shutdown_with(std::nullopt);
  co_return co_await std::move(pending);
}

asio::awaitable<NatsEventBus::VoidResult> NatsEventBus::shutdown_with(
    std::optional<std::chrono::nanoseconds> deadline) {
  // Held for the whole operation: the caller may drop the bus while it runs.
  const std::shared_ptr<internal::BusCore> bus = core_;
  bus->shutting_down.store(true, std::memory_order_seq_cst);
  const std::chrono::nanoseconds limit = deadline.value_or(bus->config.shutdown_drain);
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  bool drained = false;
  for (;;) {
    if (bus->in_flight() == 0) {
      drained = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    auto nap = core::async::sleep_for(kDrainPoll);
    auto slept = co_await std::move(nap);
    if (!slept) break;  // the shutdown itself was cancelled
  }
  std::unordered_map<core::Uuid, std::shared_ptr<internal::TaskControl>> tasks;
  {
    std::lock_guard lock(bus->registry_mu);
    for (auto& [id, task] : bus->registry) task->stop();
  }
  const std::size_t pending = bus->in_flight();
  {
    std::lock_guard lock(bus->registry_mu);
    tasks.swap(bus->registry);
  }
  tasks.clear();
  if (drained) {
    RUDIVIR_LOG(LogLevel::Info, kLogTarget, "nats_event_bus.shutdown.drained");
    co_return VoidResult();
  }
  const core::Duration shown = core::Duration::from_chrono(limit);
  RUDIVIR_LOG(LogLevel::Warn, kLogTarget, "nats_event_bus.shutdown.timeout", {"pending", pending},
              {"deadline", core::duration_text(shown)});
  co_return std::unexpected(EventBusError::shutdown_timeout(shown, pending));
}

asio::awaitable<HandlerResult> FireAndForgetHandler::handle(events::DomainEvent event) {
  try {
    auto pending = (*inner_)(std::move(event));
    co_await std::move(pending);
  } catch (...) {
    // Whatever the plain handler did, the event counts as handled.
  }
  co_return HandlerResult();
}

}  // namespace rudivir::events_nats

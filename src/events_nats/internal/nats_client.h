// Thin RAII layer over nats.c for the event bus. Every function here may block (socket
// I/O, request/reply with the broker) and runs on nats_pool(), never on an executor
// thread; acknowledgements of asynchronous publishes arrive on nats.c's own threads
// and are handed to the waiting coroutine through a channel.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/blocking_pool.h"
#include "core/async/channel.h"

namespace rudivir::events_nats::internal {

// Where the bus's blocking nats.c calls run. Separate from the shared pool because every
// subscription keeps one long poll waiting here.
core::async::BlockingPool& nats_pool();

// The text of a failed nats.c call, with the detail nats.c keeps for the calling thread
// (read it on the thread that made the call).
std::string nats_error_text(natsStatus status);
// What nats.c says of a wait that ran out of time; also the text of our own bounds.
std::string nats_timeout_text();

struct MsgDeleter {
  void operator()(natsMsg* msg) const noexcept { natsMsg_Destroy(msg); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

// Outcome of one asynchronous publish: empty on success, else the client's error text.
struct AckOutcome {
  std::optional<std::string> error;
};

// One publish waiting for its acknowledgement.
struct AckWaiter {
  core::async::Channel<AckOutcome> done{1};
  std::uint64_t owner = 0;  // the connection's serial number
};

struct ConnectOptions {
  std::vector<std::string> servers;  // "host:port"
  bool secure = false;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::int64_t timeout_ms = 10'000;
};

// A connection and its JetStream context. Destruction is handed to nats_pool(), since
// closing a connection may wait on the socket.
class NatsConnection {
 public:
  static std::expected<std::shared_ptr<NatsConnection>, std::string> connect(
      const ConnectOptions& options);
  ~NatsConnection();
  NatsConnection(const NatsConnection&) = delete;
  NatsConnection& operator=(const NatsConnection&) = delete;

  natsConnection* connection() const noexcept { return nc_; }
  jsCtx* jetstream() const noexcept { return js_; }
  std::uint64_t max_payload() const noexcept { return max_payload_; }

  // Looks the stream up and creates it with `subjects` when missing; an existing
  // stream is used as it is. Tolerates a concurrent creator. Every request waits for its
  // answer only until `deadline`.
  std::expected<void, std::string> ensure_stream(const std::string& name,
                                                 const std::string& subjects,
                                                 std::chrono::steady_clock::time_point deadline);

  // Looks the stream up (error text on failure, e.g. when it was deleted).
  std::expected<void, std::string> lookup_stream(const std::string& name);
  // Looks the durable pull consumer up and creates it when the broker reports it
  // missing. An empty topic sends no filter subject.
  std::expected<void, std::string> ensure_consumer(const std::string& stream,
                                                   const std::string& durable,
                                                   const std::string& topic,
                                                   std::int64_t max_deliver,
                                                   std::int64_t ack_wait_ns);

  // Hands one message to the client without waiting for the broker. On success the
  // returned waiter receives the acknowledgement (or its failure) once it arrives.
  std::expected<std::shared_ptr<AckWaiter>, std::string> publish_async(
      const std::string& subject, std::string_view payload, std::int64_t ack_wait_ms);

  // Unsubscribes `sub` and frees it once the connection's reader can no longer be holding
  // it: at once when a round trip to the broker comes back, else after the connection has
  // closed. Blocks for that round trip.
  void retire(natsSubscription* sub) noexcept;

 private:
  NatsConnection();
  // Never reused, unlike an address: teardown runs later, on another thread.
  const std::uint64_t serial_;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  std::uint64_t max_payload_ = 0;
  // Subscriptions whose round trip failed, freed after the close.
  std::mutex retired_mu_;
  std::vector<natsSubscription*> retired_;
};

// A bound pull subscription; retired (see NatsConnection::retire) with the last reference.
// It binds to a consumer it did not make, so the consumer stays.
class PullSubscription {
 public:
  // Binds to the existing durable consumer `durable` of `stream`.
  static std::expected<std::shared_ptr<PullSubscription>, std::string> bind(
      const std::shared_ptr<NatsConnection>& connection, const std::string& stream,
      const std::string& durable, const std::string& topic);
  ~PullSubscription();
  PullSubscription(const PullSubscription&) = delete;
  PullSubscription& operator=(const PullSubscription&) = delete;

  // The result of one pull: messages, an error, or the end of the subscription.
  struct Batch {
    std::vector<MsgPtr> messages;
    std::optional<std::string> error;
    bool ended = false;
  };
  // Takes what the consumer has ready (up to `batch`) at once; when nothing is ready,
  // waits up to `expires_ms` and returns with the first message that arrives.
  Batch fetch(int batch, std::int64_t expires_ms);
  // Wakes a blocked fetch and ends the subscription; the consumer stays on the broker.
  void close() noexcept;

 private:
  std::atomic<bool> closed_{false};
  PullSubscription() = default;
  std::shared_ptr<NatsConnection> connection_;  // outlives the subscription
  natsSubscription* sub_ = nullptr;
};

}  // namespace rudivir::events_nats::internal

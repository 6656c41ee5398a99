/*
 * Runs one durable pull subscription from bind to end: the loop pulls batches, hands the messages
 * to the handler one at a time and settles each by the handler's result. Blocking nats.c calls go
 * to nats_pool(), and the coroutine awaits them, mostly raced against the stop token. TaskControl
 * is shared with whoever stops the task: its token wakes the coroutine, and its subscription
 * pointer lets the pool thread's long poll be closed. Publishing with a bounded wait for the
 * acknowledgement also lives here, and dead letters use it too.
 */
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "core/async/blocking_pool.h"
#include "core/async/race.h"
#include "core/async/sleep.h"
#include "core/duration.h"
#include "core/log.h"
#include "events_nats/envelope.h"
#include "events_nats/internal/bus_core.h"

namespace rudivir::events_nats::internal {

namespace asio = boost::asio;
using core::LogLevel;

namespace {

// A whole batch is held here unsettled while its messages are handled in turn, so a larger value
// makes the last one wait longer with its ack wait already running.
constexpr int kFetchBatch = 200;
// An idle subscription occupies one pool thread for up to this long per poll; closing the
// subscription cuts the poll short.
constexpr std::int64_t kFetchExpiresMs = 30'000;
// Pause after a failed pull so a broken connection is not polled in a tight loop.
constexpr auto kErrorPause = std::chrono::milliseconds(250);
constexpr std::string_view kDeadLetterSuffix = ".DLQ";

using SharedMsg = std::shared_ptr<natsMsg>;

// Rounds up so that a short positive wait never turns into 0: 1 ns gives 1, 1,500,000 ns gives 2.
// Zero and negative durations give 0.
std::int64_t ceil_millis(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  return std::chrono::ceil<std::chrono::milliseconds>(d).count();
}

enum class SettleKind : std::uint8_t { Ack, Nak, Term };

// Acknowledges, negatively acknowledges or terminates; the client's error text on failure.
asio::awaitable<std::optional<std::string>> settle(SharedMsg msg, SettleKind kind) {
  // The lambda holds its own reference to the message, so the message outlives the awaiting
  // coroutine if need be.
  auto pending = core::async::run_blocking(nats_pool(), [msg, kind]() -> std::optional<std::string> {
    natsStatus s = NATS_OK;
    switch (kind) {
      case SettleKind::Ack: s = natsMsg_Ack(msg.get(), nullptr); break;
      case SettleKind::Nak: s = natsMsg_Nak(msg.get(), nullptr); break;
      case SettleKind::Term: s = natsMsg_Term(msg.get(), nullptr); break;
    }
    // Read inside the lambda because nats.c keeps the error detail per thread, and this is the
    // thread that made the call.
    if (s != NATS_OK) return nats_error_text(s);
    return std::nullopt;
  });
  auto result = co_await std::move(pending);
  // A failure of the pool call itself is reported in the same form as a nats.c error, so callers
  // have one text to check.
  if (!result) co_return std::string(result.error().message());
  co_return std::move(*result);
}

// Counts from 1 for the first delivery. Unreadable metadata also gives 1, so such a message is
// treated as new and is retried rather than dead-lettered.
std::uint64_t delivery_count(natsMsg* msg) {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg) != NATS_OK || meta == nullptr) return 1;
  const std::uint64_t delivered = meta->NumDelivered;
  jsMsgMetaData_Destroy(meta);
  return delivered == 0 ? 1 : delivered;
}

// The view points into the message's own memory, so it is valid only while the caller holds the
// message. Missing or empty data gives an empty view.
std::string_view payload_of(natsMsg* msg) {
  const char* data = natsMsg_GetData(msg);
  const int len = natsMsg_GetDataLength(msg);
  if (data == nullptr || len <= 0) return {};
  return std::string_view(data, static_cast<std::size_t>(len));
}

std::string_view subject_of(natsMsg* msg) {
  const char* subject = natsMsg_GetSubject(msg);
  return subject == nullptr ? std::string_view() : std::string_view(subject);
}

// Turns an exception from the handler into a Retry failure, so a throwing handler goes through the
// same redelivery limit as one that asks for a retry. The handler is taken by value to keep it
// alive while the call is suspended.
asio::awaitable<HandlerResult> invoke_handler(SharedDomainEventHandler handler,
                                              events::DomainEvent event) {
  std::string failure;
  try {
    auto pending = handler->handle(std::move(event));
    co_return co_await std::move(pending);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // A throwing handler has not handled the event: let the broker redeliver it.
  co_return std::unexpected(HandlerFailure::retry("handler raised an exception: " + failure));
}

// Owned by the frame of subscription_loop; process and dead_letter take it by reference, which
// holds because the loop awaits them before it goes on.
struct TaskState {
  std::shared_ptr<BusCore> core;
  std::shared_ptr<TaskControl> control;
  std::string topic;
  SharedDomainEventHandler handler;
};

// Publishes the message to "<subject>.DLQ" and waits for the broker to store it. A
// message that already is a dead letter is never dead-lettered again: a subscription
// whose pattern also matches dead-letter subjects would otherwise grow ".DLQ.DLQ..."
// chains. Returns the failure text, if any; every failure is logged.
asio::awaitable<void> dead_letter(const TaskState& st, const SharedMsg& msg,
                                  const std::string* correlation_id) {
  const std::string_view subject = subject_of(msg.get());
  // With subject "orders" the copy goes to "orders.DLQ"; a message that came in on "orders.DLQ"
  // stops here.
  if (subject.ends_with(kDeadLetterSuffix)) {
    RUDIVIR_LOG(LogLevel::Warn, kLogTarget, "nats_event_bus.subscribe.dead_letter_not_requeued",
                {"topic", st.topic}, {"subject", subject});
    co_return;
  }
  std::string dlq_subject;
  dlq_subject.reserve(subject.size() + kDeadLetterSuffix.size());
  dlq_subject.append(subject).append(kDeadLetterSuffix);
  // The payload is copied into a string of its own, since the publish runs on a pool thread. The
  // subscription handles no other message during this wait.
  auto pending = send_and_ack(st.core->connection, std::move(dlq_subject),
                              std::string(payload_of(msg.get())),
                              st.core->config.backpressure_timeout);
  auto sent = co_await std::move(pending);
  if (sent) co_return;
  // Null when the envelope could not be decoded and there is no id to log; the topic stands in for
  // it.
  if (correlation_id != nullptr) {
    RUDIVIR_LOG(LogLevel::Warn, kLogTarget, "nats_event_bus.subscribe.dlq_publish_failed",
                {"correlation_id", *correlation_id}, {"error", sent.error().text});
  } else {
    RUDIVIR_LOG(LogLevel::Warn, kLogTarget, "nats_event_bus.subscribe.dlq_publish_failed",
                {"topic", st.topic}, {"error", sent.error().text});
  }
}

// Handles one message; false ends the task.
asio::awaitable<bool> process(const TaskState& st, SharedMsg msg) {
  const std::uint64_t delivery = delivery_count(msg.get());
  auto decoded = decode_envelope(payload_of(msg.get()));
  if (!decoded) {
    RUDIVIR_LOG(LogLevel::Warn, kLogTarget,
                "nats_event_bus.subscribe.payload_decode_failed.dead_lettered",
                {"topic", st.topic}, {"error", decoded.error().to_string()});
    // A payload that cannot be decoded would fail the same way on each redelivery, so it skips the
    // retry count. True is returned below so that one bad message does not end the subscription.
    auto dlq = dead_letter(st, msg, nullptr);
    co_await std::move(dlq);
    auto term = settle(msg, SettleKind::Term);
    (void)co_await std::move(term);
    co_return true;
  }
  // Taken before the event is moved into the handler, because the log lines after the call still
  // need it.
  const std::string correlation_id = decoded->correlation_id.hyphenated();
  RUDIVIR_LOG(LogLevel::Info, kLogTarget, "nats_event_bus.subscribe.deliver",
              {"topic", st.topic}, {"correlation_id", correlation_id},
              {"event_type", decoded->event_type}, {"delivery", delivery});

  auto call = invoke_handler(st.handler, std::move(*decoded));
  // Adds an outer layer to the result: empty when the task was stopped, otherwise holding the
  // handler's own success or failure.
  auto raced = core::async::with_cancellation(std::move(call), st.control->token());
  auto outcome = co_await std::move(raced);
  if (!outcome) co_return false;  // stopped mid-delivery: the message stays unacknowledged

  if (*outcome) {
    auto ack = settle(msg, SettleKind::Ack);
    auto failed = co_await std::move(ack);
    // Only logged: without an acknowledgement the broker delivers the message again after the ack
    // wait, so a handler can see an event it has already handled.
    if (failed) {
      RUDIVIR_LOG(LogLevel::Warn, kLogTarget, "nats_event_bus.subscribe.ack_failed",
                  {"correlation_id", correlation_id}, {"error", *failed});
    }
    co_return true;
  }
  const HandlerFailure& failure = outcome->error();
  switch (failure.kind) {
    // Acknowledged like a success, so the event is neither redelivered nor dead-lettered.
    case HandlerFailure::Kind::Drop: {
      RUDIVIR_LOG(LogLevel::Info, kLogTarget, "nats_event_bus.subscribe.handler_drop",
                  {"correlation_id", correlation_id}, {"reason", failure.reason});
      auto ack = settle(msg, SettleKind::Ack);
      (void)co_await std::move(ack);
      co_return true;
    }
    // Terminated so that the broker does not redeliver it, with no dead-letter copy; false then
    // ends the loop.
    case HandlerFailure::Kind::Fatal: {
      RUDIVIR_LOG(LogLevel::Error, kLogTarget,
                  "nats_event_bus.subscribe.handler_fatal.stopping_subscription",
                  {"correlation_id", correlation_id}, {"reason", failure.reason});
      auto term = settle(msg, SettleKind::Term);
      (void)co_await std::move(term);
      co_return false;
    }
    case HandlerFailure::Kind::Retry:
      break;
  }
  // With max_redeliveries at 3, failed deliveries 1, 2 and 3 are handed back and the 4th is
  // dead-lettered; with 0 the first failure is. The consumer's own delivery limit must be higher
  // than this value, or the broker stops delivering before this branch gives up.
  if (delivery <= st.core->config.max_redeliveries) {
    RUDIVIR_LOG(LogLevel::Info, kLogTarget, "nats_event_bus.subscribe.retry",
                {"correlation_id", correlation_id}, {"retries", delivery},
                {"reason", failure.reason});
    auto nak = settle(msg, SettleKind::Nak);
    (void)co_await std::move(nak);
    co_return true;
  }
  RUDIVIR_LOG(LogLevel::Warn, kLogTarget, "nats_event_bus.subscribe.dead_lettered",
              {"correlation_id", correlation_id}, {"topic", st.topic}, {"retries", delivery},
              {"reason", failure.reason});
  // The copy is published before the original is terminated; in the reverse order, a crash between
  // the two would lose the event.
  auto dlq = dead_letter(st, msg, &correlation_id);
  co_await std::move(dlq);
  auto term = settle(msg, SettleKind::Term);
  (void)co_await std::move(term);
  co_return true;
}

asio::awaitable<void> subscription_loop(TaskState st, std::string durable) {
  const auto& token = st.control->token();
  // The lambda copies what it needs, because the bind may still be running on the pool after a
  // stop has ended this coroutine.
  auto open = core::async::run_blocking(
      nats_pool(), [conn = st.core->connection, stream = st.core->config.stream, durable,
                    topic = st.topic] { return PullSubscription::bind(conn, stream, durable, topic); });
  auto open_raced = core::async::with_cancellation(std::move(open), token);
  auto opened = co_await std::move(open_raced);
  if (!opened) co_return;  // stopped (the subscription, if made, is destroyed unused)
  // A failed bind ends the task; it is not tried again here.
  if (!*opened) {
    RUDIVIR_LOG(LogLevel::Error, kLogTarget, "nats_event_bus.subscribe.stream_open_failed",
                {"topic", st.topic}, {"error", opened->error()});
    co_return;
  }
  std::shared_ptr<PullSubscription> sub = std::move(**opened);
  // From here on stop() can close the subscription. If stop() has already run, attach closes it
  // instead.
  st.control->attach(sub);

  // Messages still in here when the loop ends are freed without being settled, so the broker
  // delivers them again after their ack wait.
  std::deque<MsgPtr> buffered;
  for (;;) {
    // Checked before each message, so a stop also takes effect in the middle of a buffered batch.
    if (token.is_cancelled()) co_return;
    if (buffered.empty()) {
      // The captured reference keeps the subscription alive for a fetch that is still blocked
      // after the loop has gone.
      auto fetch = core::async::run_blocking(
          nats_pool(), [sub] { return sub->fetch(kFetchBatch, kFetchExpiresMs); });
      auto fetch_raced = core::async::with_cancellation(std::move(fetch), token);
      auto fetched = co_await std::move(fetch_raced);
      if (!fetched) co_return;
      PullSubscription::Batch& batch = *fetched;
      if (batch.ended) co_return;
      if (batch.error) {
        // Pull errors while the bus shuts down are expected, so they end the task without a
        // warning.
        if (st.core->shutting_down.load(std::memory_order_acquire)) co_return;
        RUDIVIR_LOG(LogLevel::Warn, kLogTarget, "nats_event_bus.subscribe.message_error",
                    {"topic", st.topic}, {"error", *batch.error});
        auto pause = core::async::sleep_for(kErrorPause);
        // Raced so that a stop need not sit out the pause; the result is ignored because the top
        // of the loop checks the token.
        auto pause_raced = core::async::with_cancellation(std::move(pause), token);
        (void)co_await std::move(pause_raced);
        continue;
      }
      for (auto& m : batch.messages) buffered.push_back(std::move(m));
      if (buffered.empty()) continue;  // the poll expired with nothing new
    }
    // Shared ownership lets settle's pool call hold the message too. The deleter is passed on
    // because a natsMsg must be freed by nats.c, not by delete.
    SharedMsg msg(buffered.front().release(), MsgDeleter{});
    buffered.pop_front();
    // A message that arrives while the bus shuts down is left unsettled.
    if (st.core->shutting_down.load(std::memory_order_acquire)) co_return;
    auto step = process(st, std::move(msg));
    const bool go_on = co_await std::move(step);
    if (!go_on) co_return;
  }
}

// Publishes, then waits for the acknowledgement, and records in the error which of the two stages
// failed. It sets no time limit itself; send_and_ack does.
asio::awaitable<std::expected<void, SendError>> send_stages(
    std::shared_ptr<NatsConnection> connection, std::string subject, std::string payload,
    std::int64_t ack_wait_ms) {
  auto start = core::async::run_blocking(
      nats_pool(), [connection, subject = std::move(subject), payload = std::move(payload),
                    ack_wait_ms] { return connection->publish_async(subject, payload, ack_wait_ms); });
  auto started = co_await std::move(start);
  if (!started) {
    co_return std::unexpected(
        SendError{SendError::Stage::Publish, std::string(started.error().message())});
  }
  if (!*started) {
    co_return std::unexpected(SendError{SendError::Stage::Publish, std::move(started->error())});
  }
  std::shared_ptr<AckWaiter> waiter = std::move(**started);
  // An acknowledgement that arrives before this call is not lost: the channel has room for one
  // outcome and keeps it.
  auto receive = waiter->done.receive();
  auto outcome = co_await std::move(receive);
  if (!outcome) {
    co_return std::unexpected(
        SendError{SendError::Stage::Ack, std::string(outcome.error().message())});
  }
  if (outcome->error) {
    co_return std::unexpected(SendError{SendError::Stage::Ack, std::move(*outcome->error)});
  }
  co_return std::expected<void, SendError>();
}

}  // namespace

// The lock settles the race with stop(): either stop() finds the subscription stored here, or this
// call sees stopped_ and closes it. Both submit the close after releasing the lock.
void TaskControl::attach(const std::shared_ptr<PullSubscription>& sub) {
  bool close_now = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      close_now = true;
    } else {
      sub_ = sub;
    }
  }
  if (close_now) {
    // Still never on the caller's thread: unsubscribing talks to the socket.
    std::shared_ptr<PullSubscription> held = sub;
    (void)nats_pool().submit([held] { held->close(); });
  }
}

void TaskControl::stop() {
  std::shared_ptr<PullSubscription> sub;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Moving the pointer out means a second stop() finds nothing left to close.
    sub = std::move(sub_);
  }
  // The token wakes the coroutine, but the pool thread may still be blocked in a long poll; the
  // close below ends that.
  token_.cancel();
  if (sub) (void)nats_pool().submit([sub] { sub->close(); });
}

asio::awaitable<std::expected<void, SendError>> send_and_ack(
    std::shared_ptr<NatsConnection> connection, std::string subject, std::string payload,
    std::chrono::nanoseconds timeout) {
  // The client's own acknowledgement wait runs a little longer than ours, so that ours
  // decides and the client still forgets an unanswered publish eventually.
  const std::int64_t ack_wait_ms = ceil_millis(timeout) + 1000;
  auto stages = send_stages(std::move(connection), std::move(subject), std::move(payload),
                            ack_wait_ms);
  // The limit covers the hand-over to the client as well as the acknowledgement. A time-out does
  // not prove that the message was not stored: the broker may have it and its answer may be late.
  auto bounded = core::async::with_timeout(std::move(stages), timeout);
  auto result = co_await std::move(bounded);
  if (!result) {
    co_return std::unexpected(SendError{
        SendError::Stage::TimedOut,
        "no acknowledgement within " + core::duration_text(timeout)});
  }
  co_return std::move(*result);
}

asio::awaitable<void> run_subscription(std::shared_ptr<BusCore> core,
                                       std::shared_ptr<TaskControl> control, std::string topic,
                                       std::string durable, SharedDomainEventHandler handler) {
  TaskState st{std::move(core), std::move(control), std::move(topic), std::move(handler)};
  // Copied because st is moved into the loop, and the failure log below still needs the topic.
  const std::string topic_for_log = st.topic;
  std::string failure;
  // Last stop for exceptions from the loop: they are logged and the task ends normally, so whoever
  // runs it sees no exception from the loop.
  try {
    auto loop = subscription_loop(std::move(st), std::move(durable));
    co_await std::move(loop);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    RUDIVIR_LOG(LogLevel::Error, kLogTarget, "nats_event_bus.subscribe.task_failed",
                {"topic", topic_for_log}, {"error", failure});
  }
}

}  // namespace rudivir::events_nats::internal

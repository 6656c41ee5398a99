// Against the real nats-server -js of the services script (RUDIVIR_TEST_NATS_URL).
// Every test uses topics below a prefix of its own, so parallel runs never share
// messages; all share the bus's default stream, which owns "rudivir.events.>".
#include "events_nats/nats_event_bus.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/async/sleep.h"
#include "core/log.h"
#include "events_nats/envelope.h"

namespace rudivir::events_nats {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using events::DomainEvent;
using events::EventBusError;

core::async::ThreadPoolHost& host() {
  static core::async::ThreadPoolHost h("nats-test", 4);
  return h;
}

template <typename T>
T run(asio::awaitable<T> work) {
  auto result = core::async::block_on(host(), std::move(work));
  if (!result) throw std::runtime_error("block_on failed");
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A direct client for planting raw messages and looking at the broker's state.
class RawClient {
 public:
  explicit RawClient(const std::string& url) {
    if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK) return;
    if (natsConnection_JetStream(&js_, nc_, nullptr) != NATS_OK) js_ = nullptr;
  }
  ~RawClient() {
    if (js_) jsCtx_Destroy(js_);
    if (nc_) natsConnection_Destroy(nc_);
  }
  bool ok() const { return js_ != nullptr; }
  bool publish(const std::string& subject, const std::string& data) {
    jsPubAck* ack = nullptr;
    natsStatus s = js_Publish(&ack, js_, subject.c_str(), data.data(),
                              static_cast<int>(data.size()), nullptr, nullptr);
    jsPubAck_Destroy(ack);
    return s == NATS_OK;
  }
  // The payload of the last message stored on `subject`, if any.
  std::optional<std::string> last(const std::string& stream, const std::string& subject) {
    natsMsg* msg = nullptr;
    if (js_GetLastMsg(&msg, js_, stream.c_str(), subject.c_str(), nullptr, nullptr) != NATS_OK) {
      return std::nullopt;
    }
    std::string data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    return data;
  }
  bool consumer_exists(const std::string& stream, const std::string& name) {
    jsConsumerInfo* info = nullptr;
    natsStatus s = js_GetConsumerInfo(&info, js_, stream.c_str(), name.c_str(), nullptr, nullptr);
    if (info) jsConsumerInfo_Destroy(info);
    return s == NATS_OK;
  }
  void delete_consumer(const std::string& stream, const std::string& name) {
    js_DeleteConsumer(js_, stream.c_str(), name.c_str(), nullptr, nullptr);
  }
  jsCtx* js() { return js_; }
  natsConnection* connection() { return nc_; }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

// Records every event and answers with the outcomes queued, then with `otherwise`.
class RecordingHandler final : public DomainEventHandler {
 public:
  explicit RecordingHandler(std::function<HandlerResult(const DomainEvent&)> answer =
                                [](const DomainEvent&) { return HandlerResult(); })
      : answer_(std::move(answer)) {}
  asio::awaitable<HandlerResult> handle(DomainEvent event) override {
    HandlerResult result = answer_(event);
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(event));
    co_return result;
  }
  std::vector<DomainEvent> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  std::function<HandlerResult(const DomainEvent&)> answer_;
  mutable std::mutex mu_;
  std::vector<DomainEvent> seen_;
};

class NatsEventBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("RUDIVIR_TEST_NATS_URL");
    if (url == nullptr || *url == '\0') {
      const char* ci = std::getenv("CI");
      if (ci && std::string_view(ci) == "true") FAIL() << "RUDIVIR_TEST_NATS_URL is not set under CI=true";
      GTEST_SKIP() << "RUDIVIR_TEST_NATS_URL is not set";
    }
    url_ = url;
    raw_ = std::make_unique<RawClient>(url_);
    ASSERT_TRUE(raw_->ok());
    prefix_ = std::string(kSubjectPrefix) + ".t" + core::Uuid::new_v4()->simple();
  }
  void TearDown() override {
    if (!raw_) return;
    for (const auto& name : consumers_) raw_->delete_consumer(std::string(kDefaultStream), name);
  }

  NatsBusConfig config() const {
    NatsBusConfig c;
    c.url = url_;
    c.require_tls = false;
    c.backpressure_timeout = 5s;
    return c;
  }
  std::shared_ptr<NatsEventBus> connect(NatsBusConfig c) {
    auto bus = run(NatsEventBus::connect(std::move(c)));
    if (!bus) ADD_FAILURE() << bus.error().message();
    return bus ? *bus : nullptr;
  }
  core::Uuid subscribe(NatsEventBus& bus, const std::string& topic,
                       std::shared_ptr<DomainEventHandler> handler) {
    auto id = run(bus.subscribe_domain(topic, std::move(handler)));
    if (!id) {
      ADD_FAILURE() << id.error().message();
      return {};
    }
    consumers_.push_back(durable_consumer_name(*id));
    return *id;
  }
  DomainEvent event(const std::string& topic, core::Value payload = core::Value(1)) const {
    return DomainEvent("test.happened", topic, "tester", std::move(payload));
  }

  std::string url_;
  std::string prefix_;
  std::unique_ptr<RawClient> raw_;
  std::vector<std::string> consumers_;
};

TEST_F(NatsEventBusTest, ConnectIsIdempotentAndReusesAnExistingStream) {
  auto first = connect(config());
  auto second = connect(config());
  ASSERT_TRUE(first && second);
  EXPECT_GT(*first->max_payload_bytes(), 0u);

  // A stream of the configured name with other settings is used unchanged.
  const std::string other = "RUDIVIR_TEST_" + core::Uuid::new_v4()->simple();
  const std::string other_subject = "other." + core::Uuid::new_v4()->simple() + ".>";
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = other.c_str();
  const char* subjects[] = {other_subject.c_str()};
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_MemoryStorage;
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_AddStream(&si, raw_->js(), &cfg, nullptr, nullptr), NATS_OK);
  jsStreamInfo_Destroy(si);
  auto c = config();
  c.stream = other;
  auto reused = connect(c);
  EXPECT_TRUE(reused);
  si = nullptr;
  ASSERT_EQ(js_GetStreamInfo(&si, raw_->js(), other.c_str(), nullptr, nullptr), NATS_OK);
  ASSERT_EQ(si->Config->SubjectsLen, 1);
  EXPECT_EQ(std::string(si->Config->Subjects[0]), other_subject);
  jsStreamInfo_Destroy(si);
  js_DeleteStream(raw_->js(), other.c_str(), nullptr, nullptr);
}

TEST_F(NatsEventBusTest, ConnectFailuresAreTyped) {
  auto c = config();
  c.url = "nats://127.0.0.1:1";
  c.connect_timeout = 500ms;
  auto refused = run(NatsEventBus::connect(c));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EventBusError::Kind::BackendUnavailable);
  EXPECT_TRUE(refused.error().message().starts_with("backend unavailable: NATS connect failed: "))
      << refused.error().message();

  // The TLS policy never falls back to plaintext: this server offers no TLS.
  auto tls = config();
  tls.require_tls = true;
  auto refused_tls = run(NatsEventBus::connect(tls));
  ASSERT_FALSE(refused_tls);
  EXPECT_EQ(refused_tls.error().message(),
            "backend unavailable: NATS connect failed: Secure Connection not available");

  core::ScopedLogCapture capture;
  c.url = "nats://user:s3cret%00@127.0.0.1:1";
  auto nul = run(NatsEventBus::connect(c));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().message().find("NUL byte"), std::string::npos);
  EXPECT_TRUE(capture.sink().events_named("nats_event_bus.connect.start").empty());

  // The password is logged only as its fingerprint.
  c.url = "nats://user:s3cret@127.0.0.1:1";
  (void)run(NatsEventBus::connect(c));
  auto starts = capture.sink().events_named("nats_event_bus.connect.start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].field("credential_fp").size(), 8u);
  for (const auto& e : capture.events()) {
    for (const auto& f : e.fields) {
      if (auto* s = std::get_if<std::string>(&f.value)) {
        EXPECT_EQ(s->find("s3cret"), std::string::npos);
      }
    }
  }
}

TEST_F(NatsEventBusTest, PublishedEventReachesEveryDurableSubscriber) {
  auto bus = connect(config());
  ASSERT_TRUE(bus);
  const std::string topic = prefix_ + ".orders";
  // Published before anyone subscribed: a new consumer starts at the oldest message.
  DomainEvent early = event(topic, core::Value("early"));
  ASSERT_TRUE(run(bus->publish(early)));

  auto a = std::make_shared<RecordingHandler>();
  auto b = std::make_shared<RecordingHandler>();
  const core::Uuid id_a = subscribe(*bus, topic, a);
  const core::Uuid id_b = subscribe(*bus, topic, b);
  EXPECT_NE(id_a, id_b);
  EXPECT_EQ(bus->subscription_count(), 2u);

  DomainEvent late = event(topic, core::Value("late")).with_metadata("k", "v");
  ASSERT_TRUE(run(bus->publish(late)));
  ASSERT_TRUE(wait_until([&] { return a->count() >= 2 && b->count() >= 2; }));
  std::this_thread::sleep_for(200ms);  // nothing is delivered twice
  for (const auto& handler : {a, b}) {
    auto seen = handler->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], early);
    EXPECT_EQ(seen[1], late);
  }
  // The plain interface: every event is acknowledged, whatever the handler did.
  std::atomic<int> plain{0};
  auto handler = events::make_event_handler([&plain](DomainEvent) -> asio::awaitable<void> {
    ++plain;
    throw std::runtime_error("ignored");
    co_return;
  });
  auto plain_id = run(bus->subscribe(topic, handler));
  ASSERT_TRUE(plain_id);
  consumers_.push_back(durable_consumer_name(*plain_id));
  ASSERT_TRUE(wait_until([&] { return plain.load() >= 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(plain.load(), 2);

  // Unsubscribing stops the task but leaves the consumer on the broker.
  ASSERT_TRUE(run(bus->unsubscribe(id_a)));
  auto again = run(bus->unsubscribe(id_a));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), EventBusError::Kind::SubscriptionNotFound);
  EXPECT_TRUE(raw_->consumer_exists(std::string(kDefaultStream), durable_consumer_name(id_a)));
  ASSERT_TRUE(run(bus->publish(event(topic))));
  ASSERT_TRUE(wait_until([&] { return b->count() >= 3; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a->count(), 2u);
}

TEST_F(NatsEventBusTest, FailingHandlerIsRedeliveredThenDeadLettered) {
  core::ScopedLogCapture capture(core::LogLevel::Info);
  auto c = config();
  c.max_redeliveries = 2;
  auto bus = connect(c);
  ASSERT_TRUE(bus);
  const std::string topic = prefix_ + ".retry";
  auto handler = std::make_shared<RecordingHandler>(
      [](const DomainEvent&) { return HandlerResult(std::unexpect, HandlerFailure::retry("busy")); });
  subscribe(*bus, topic, handler);
  DomainEvent sent = event(topic, core::Value("payload"));
  ASSERT_TRUE(run(bus->publish(sent)));

  const std::string dlq = topic + ".DLQ";
  ASSERT_TRUE(wait_until([&] { return raw_->last(std::string(kDefaultStream), dlq).has_value(); }));
  EXPECT_EQ(*raw_->last(std::string(kDefaultStream), dlq), encode_envelope(sent));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(handler->count(), 3u);  // max_redeliveries + 1 deliveries, then terminated

  auto retries = capture.sink().events_named("nats_event_bus.subscribe.retry");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0].field("retries"), "1");
  EXPECT_EQ(retries[1].field("retries"), "2");
  auto dead = capture.sink().events_named("nats_event_bus.subscribe.dead_lettered");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].field("retries"), "3");
  EXPECT_EQ(dead[0].field("correlation_id"), sent.correlation_id.hyphenated());
  EXPECT_TRUE(capture.sink().events_named("nats_event_bus.subscribe.dlq_publish_failed").empty());
}

TEST_F(NatsEventBusTest, UndecodablePayloadsAreDeadLetteredOnceAndNeverAgain) {
  core::ScopedLogCapture capture(core::LogLevel::Info);
  auto bus = connect(config());
  ASSERT_TRUE(bus);
  // A pattern that also matches the dead-letter subjects it produces.
  auto handler = std::make_shared<RecordingHandler>();
  subscribe(*bus, prefix_ + ".>", handler);
  ASSERT_TRUE(raw_->publish(prefix_ + ".bad", "not an event"));
  ASSERT_TRUE(raw_->publish(prefix_ + ".old.DLQ", "{\"id\":1}"));

  const std::string stream(kDefaultStream);
  ASSERT_TRUE(wait_until([&] { return raw_->last(stream, prefix_ + ".bad.DLQ").has_value(); }));
  EXPECT_EQ(*raw_->last(stream, prefix_ + ".bad.DLQ"), "not an event");
  // Both dead letters come back through the pattern and are terminated, not re-queued.
  ASSERT_TRUE(wait_until([&] {
    return capture.sink().events_named("nats_event_bus.subscribe.dead_letter_not_requeued").size() >= 2;
  }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(raw_->last(stream, prefix_ + ".bad.DLQ.DLQ").has_value());
  EXPECT_FALSE(raw_->last(stream, prefix_ + ".old.DLQ.DLQ").has_value());
  EXPECT_EQ(handler->count(), 0u);
  EXPECT_EQ(capture.sink().events_named("nats_event_bus.subscribe.payload_decode_failed.dead_lettered").size(), 3u);
}

TEST_F(NatsEventBusTest, DropAcknowledgesAndFatalEndsTheSubscription) {
  core::ScopedLogCapture capture(core::LogLevel::Info);
  auto bus = connect(config());
  ASSERT_TRUE(bus);
  const std::string topic = prefix_ + ".outcomes";
  auto handler = std::make_shared<RecordingHandler>([](const DomainEvent& e) -> HandlerResult {
    if (e.event_type == "drop") return std::unexpected(HandlerFailure::drop("unwanted"));
    if (e.event_type == "fatal") return std::unexpected(HandlerFailure::fatal("broken"));
    return {};
  });
  subscribe(*bus, topic, handler);
  ASSERT_TRUE(run(bus->publish(DomainEvent("drop", topic, "t", core::Value()))));
  ASSERT_TRUE(run(bus->publish(DomainEvent("fatal", topic, "t", core::Value()))));
  ASSERT_TRUE(run(bus->publish(DomainEvent("after", topic, "t", core::Value()))));
  ASSERT_TRUE(wait_until([&] { return handler->count() >= 2; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(handler->count(), 2u);  // nothing after the fatal outcome
  EXPECT_EQ(bus->subscription_count(), 1u);
  auto drops = capture.sink().events_named("nats_event_bus.subscribe.handler_drop");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].field("reason"), "unwanted");
  EXPECT_EQ(capture.sink().events_named("nats_event_bus.subscribe.handler_fatal.stopping_subscription").size(), 1u);
}

TEST_F(NatsEventBusTest, PublishLimits) {
  auto bus = connect(config());
  ASSERT_TRUE(bus);
  const std::string topic = prefix_ + ".limits";
  const std::uint64_t limit = *bus->max_payload_bytes();
  DomainEvent sized = event(topic, core::Value(std::string()));
  const std::size_t base = encode_envelope(sized).size();
  sized.payload = core::Value(std::string(limit - base, 'x'));
  ASSERT_EQ(encode_envelope(sized).size(), limit);
  auto exact = run(bus->publish(sized));
  EXPECT_TRUE(exact) << exact.error().message();
  sized.payload = core::Value(std::string(limit - base + 1, 'x'));
  auto over = run(bus->publish(sized));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            fmt::format("payload exceeds backend limit: {} > {} bytes", limit + 1, limit));

  auto outside = run(bus->publish(event("elsewhere." + core::Uuid::new_v4()->simple())));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), EventBusError::Kind::PublishFailed);

  // A responder that never acknowledges: the wait ends at the time-out, and the permit
  // comes back.
  const std::string silent = "noack." + core::Uuid::new_v4()->simple();
  natsSubscription* listener = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&listener, raw_->connection(), silent.c_str()), NATS_OK);
  // The publish comes from another connection: the server must know the listener first,
  // or it answers "no responders" at once instead of letting the wait time out.
  ASSERT_EQ(natsConnection_Flush(raw_->connection()), NATS_OK);
  auto quick = config();
  quick.backpressure_timeout = 300ms;
  quick.publish_buffer = 4;
  auto impatient = connect(quick);
  ASSERT_TRUE(impatient);
  const auto started = std::chrono::steady_clock::now();
  auto unacked = run(impatient->publish(event(silent)));
  ASSERT_FALSE(unacked);
  EXPECT_EQ(unacked.error().message(), "backpressure: bounded buffer full (4/4)");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(impatient->publishes_in_flight(), 0u);
  natsSubscription_Destroy(listener);

  auto c = config();
  c.publish_buffer = 0;
  c.backpressure_timeout = 100ms;
  auto starved = connect(c);
  ASSERT_TRUE(starved);
  auto refused = run(starved->publish(event(topic)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "backpressure: bounded buffer full (0/0)");
}

TEST_F(NatsEventBusTest, ShutdownDrainsInFlightPublishesAndRefusesNewWork) {
  core::ScopedLogCapture capture(core::LogLevel::Info);
  auto bus = connect(config());
  ASSERT_TRUE(bus);
  const std::string topic = prefix_ + ".drain";
  auto handler = std::make_shared<RecordingHandler>();
  const core::Uuid id = subscribe(*bus, topic, handler);

  constexpr int kPublishes = 50;
  std::atomic<int> ok{0};
  std::atomic<int> done{0};
  auto& h = host();
  for (int i = 0; i < kPublishes; ++i) {
    h.spawn([](std::shared_ptr<NatsEventBus> b, DomainEvent e, std::atomic<int>& ok,
               std::atomic<int>& done) -> asio::awaitable<void> {
      auto pending = b->publish(std::move(e));
      auto r = co_await std::move(pending);
      if (r) ++ok;
      ++done;
    }(bus, event(topic, core::Value(i)), ok, done));
  }
  ASSERT_TRUE(wait_until([&] { return bus->publishes_in_flight() > 0 || done.load() > 0; }, 5s));
  auto shut = run(bus->shutdown_with(10s));
  EXPECT_TRUE(shut) << shut.error().message();
  // Every publish that had passed the shutdown check was acknowledged before shutdown returned.
  EXPECT_EQ(bus->publishes_in_flight(), 0u);
  ASSERT_TRUE(wait_until([&] { return done.load() == kPublishes; }));
  const int stored = ok.load();
  EXPECT_GT(stored, 0);
  EXPECT_EQ(capture.sink().events_named("nats_event_bus.publish.ack").size(),
            static_cast<std::size_t>(stored));
  EXPECT_EQ(capture.sink().events_named("nats_event_bus.shutdown.drained").size(), 1u);

  EXPECT_EQ(bus->subscription_count(), 0u);
  auto after = run(bus->publish(event(topic)));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "bus shutdown");
  auto sub = run(bus->subscribe_domain(topic, handler));
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().kind(), EventBusError::Kind::Shutdown);
  auto gone = run(bus->unsubscribe(id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), EventBusError::Kind::SubscriptionNotFound);
  EXPECT_TRUE(run(bus->shutdown()));
}

TEST_F(NatsEventBusTest, ShutdownTimesOutWithAPublishStillUnacknowledged) {
  core::ScopedLogCapture capture(core::LogLevel::Info);
  const std::string silent = "noack." + core::Uuid::new_v4()->simple();
  natsSubscription* listener = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&listener, raw_->connection(), silent.c_str()), NATS_OK);
  // The publish comes from another connection: the server must know the listener first,
  // or it answers "no responders" at once instead of letting the wait time out.
  ASSERT_EQ(natsConnection_Flush(raw_->connection()), NATS_OK);
  auto c = config();
  c.backpressure_timeout = 1s;
  auto bus = connect(c);
  ASSERT_TRUE(bus);
  std::atomic<bool> finished{false};
  host().spawn([](std::shared_ptr<NatsEventBus> b, DomainEvent e,
                  std::atomic<bool>& finished) -> asio::awaitable<void> {
    auto pending = b->publish(std::move(e));
    (void)co_await std::move(pending);
    finished = true;
  }(bus, event(silent), finished));
  ASSERT_TRUE(wait_until([&] { return bus->publishes_in_flight() == 1; }, 5s));
  auto shut = run(bus->shutdown_with(0ns));
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().message(), "shutdown timeout after 0ns with 1 events pending");
  auto logged = capture.sink().events_named("nats_event_bus.shutdown.timeout");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("pending"), "1");
  // The publish in flight is not cancelled; it ends at its own time-out.
  ASSERT_TRUE(wait_until([&] { return finished.load(); }, 5s));
  EXPECT_EQ(bus->publishes_in_flight(), 0u);
  EXPECT_TRUE(run(bus->shutdown()));
  natsSubscription_Destroy(listener);
}

TEST_F(NatsEventBusTest, SubscribeFailuresAreTyped) {
  auto c = config();
  auto bus = connect(c);
  ASSERT_TRUE(bus);
  // A filter outside the stream's subjects is refused at consumer creation.
  auto outside = run(bus->subscribe_domain("elsewhere." + core::Uuid::new_v4()->simple(),
                                           std::make_shared<RecordingHandler>()));
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().message().starts_with(
      "subscribe failed: JetStream consumer create failed: "))
      << outside.error().message();
  EXPECT_EQ(bus->subscription_count(), 0u);
}

}  // namespace
}  // namespace rudivir::events_nats

/*
 * Exercises the path from a runtime event to a published domain event, first as a pure mapping and
 * then through a live RunEventForwarder. RecordingBus stands at the far end and can delay, hold or
 * break a publish, which makes ordering, overflow and failure visible; InMemoryEventBus is used
 * where a refused publish or a real subscriber is wanted. Most forwarder tests go through
 * run_events, which starts a forwarder, sends a list and awaits finish(). That await is what
 * allows the bus to be inspected straight afterwards, because by then the forwarder has ended.
 */
#include "events/event_routing.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/async/channel.h"
#include "core/async/sleep.h"
#include "core/json.h"
#include "core/log.h"
#include "events/in_memory_event_bus.h"
#include "events/tests/test_support.h"

namespace rudivir::events {
namespace {

namespace asio = boost::asio;
using testing::Recorder;
using testing::run;

// A bus that keeps what is published, in publish order. Publishes may be held at a
// gate, take a little time, fail, or throw.
class RecordingBus final : public DomainEventBus {
 public:
  std::vector<DomainEvent> published() const {
    std::lock_guard lock(mu_);
    return published_;
  }
  std::size_t subscription_count() const override { return 0; }

  std::shared_ptr<core::async::Channel<int>> gate;  // one token per publish when set
  // Counts publishes begun, not finished; it rises before the gate is awaited, so a test can tell
  // that a publish is being held.
  std::atomic<int> entered{0};
  bool jitter = false;
  bool throw_on_publish = false;

 protected:
  asio::awaitable<VoidResult> do_publish(DomainEvent event) override {
    entered.fetch_add(1);
    // Thrown rather than returned: a returned error is a result the forwarder logs and passes
    // over, while this exception ends its task.
    if (throw_on_publish) throw std::runtime_error("bus exploded");
    if (gate) {
      auto token = co_await gate->receive();
      if (!token) co_return std::unexpected(EventBusError::publish_failed("gate closed"));
    }
    // Publishes 3, 6, 9 and so on pause for 200 microseconds. If the forwarder did not await each
    // one, later events could overtake them and land in published_ out of order.
    if (jitter && (entered.load() % 3) == 0) {
      auto pause = core::async::sleep_for(std::chrono::microseconds(200));
      (void)co_await std::move(pause);
    }
    // Taken after the last co_await, so the mutex is never held while the coroutine is suspended.
    std::lock_guard lock(mu_);
    published_.push_back(std::move(event));
    co_return VoidResult();
  }
  asio::awaitable<IdResult> do_subscribe(std::string, EventHandler) override {
    co_return std::unexpected(EventBusError::subscribe_failed("not supported"));
  }
  asio::awaitable<VoidResult> do_unsubscribe(core::Uuid id) override {
    co_return std::unexpected(EventBusError::subscription_not_found(id));
  }
  asio::awaitable<VoidResult> do_shutdown() override { co_return VoidResult(); }

 private:
  mutable std::mutex mu_;
  std::vector<DomainEvent> published_;
};

TEST(EventRouting, MapsEachRuntimeEventToItsDomainEvent) {
  struct Case {
    ExecutionEvent event;
    const char* topic;
    const char* payload;
  };
  // Object keys are expected in alphabetical order, whatever the order of the struct's fields.
  // 999'999 ns is just short of a millisecond and truncates to 0. The last row is 2^63 - 1, the
  // largest count that still comes out as an integer.
  const Case cases[] = {
      {WorkflowStarted{"run-1", 3}, "workflow.started", R"({"node_count":3,"run_id":"run-1"})"},
      {NodeStarted{"n1", "http"}, "node.started", R"({"node_id":"n1","type_name":"http"})"},
      {NodeCompleted{"n1", "http", core::Duration::from_millis(1500)}, "node.completed",
       R"({"duration_ms":1500,"node_id":"n1","type_name":"http"})"},
      {NodeCompleted{"n2", "noop", core::Duration::from_nanos(999'999)}, "node.completed",
       R"({"duration_ms":0,"node_id":"n2","type_name":"noop"})"},
      {NodeFailed{"n3", "llm", "boom"}, "node.failed",
       R"({"error":"boom","node_id":"n3","type_name":"llm"})"},
      {WorkflowCompleted{"run-1", core::Duration::from_secs(2), 5}, "workflow.completed",
       R"({"duration_ms":2000,"nodes_executed":5,"run_id":"run-1"})"},
      {WorkflowStarted{"r", 9223372036854775807u}, "workflow.started",
       R"({"node_count":9223372036854775807,"run_id":"r"})"},
  };
  for (const auto& c : cases) {
    DomainEvent e = to_domain_event(c.event);
    EXPECT_EQ(e.topic, c.topic);
    EXPECT_EQ(e.event_type, c.topic);
    EXPECT_EQ(e.actor, "rudivir-runtime");
    EXPECT_EQ(e.correlation_id, e.id);
    EXPECT_EQ(core::to_json(e.payload), c.payload) << c.topic;
  }
}

// Counts and milliseconds past the signed 64-bit range are not capped: they become the
// nearest Float, the same number a reader of the payload would get for them.
TEST(EventRouting, UnsignedCountsPassThroughUncapped) {
  // 2^64 - 1 has no exact double and rounds to 2^64; the expected literal rounds the same way, so
  // comparing for equality works. 2^63 is the first count past the signed range and is exact as a
  // double.
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kAboveSigned = 9223372036854775808u;
  struct Case {
    ExecutionEvent event;
    const char* key;
    double expected;
  };
  const Case cases[] = {
      {WorkflowStarted{"r", kTop}, "node_count", 18446744073709551615.0},
      {WorkflowStarted{"r", kAboveSigned}, "node_count", 9223372036854775808.0},
      {WorkflowCompleted{"r", core::Duration::from_secs(1), kTop}, "nodes_executed",
       18446744073709551615.0},
      {WorkflowCompleted{"r", core::Duration::from_millis(kTop), 1}, "duration_ms",
       18446744073709551615.0},
      {NodeCompleted{"n", "x", core::Duration::from_millis(kAboveSigned)}, "duration_ms",
       9223372036854775808.0},
      {NodeCompleted{"n", "x", core::Duration::max()}, "duration_ms",
       static_cast<double>(core::Duration::max().as_millis())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Held in a local because `got` points into it.
    const core::Value payload = to_domain_event(c.event).payload;
    const core::Value* got = payload.as_object()->get(c.key);
    ASSERT_NE(got, nullptr);
    ASSERT_TRUE(got->is_float());
    EXPECT_EQ(*got->as_float(), c.expected);
  }
  // One millisecond less than the smallest Float case has to stay an integer; as a double it would
  // have been rounded up to 9223372036854775808.
  const core::Value at_edge =
      to_domain_event(NodeCompleted{"n", "x", core::Duration::from_millis(9223372036854775807u)}).payload;
  EXPECT_EQ(core::to_json(at_edge), R"({"duration_ms":9223372036854775807,"node_id":"n","type_name":"x"})");
}

TEST(EventRouting, CorrelationIdComesFromTheRunId) {
  const std::string run_id = "6f9619ff-8b86-4d01-b42d-00cf4fc964ff";
  EXPECT_EQ(run_correlation_id(run_id).hyphenated(), run_id);
  EXPECT_EQ(run_correlation_id("{6F9619FF-8B86-4D01-B42D-00CF4FC964FF}").hyphenated(), run_id);
  // A run id that is no UUID gets a random id on each call, so the same name does not lead back to
  // the same correlation id.
  const auto a = run_correlation_id("nightly-batch");
  const auto b = run_correlation_id("nightly-batch");
  EXPECT_EQ(a.version(), 4u);
  EXPECT_NE(a, b);

  auto bus = std::make_shared<RecordingBus>();
  EventBridge plain(bus);
  DomainEvent e = plain.map(NodeStarted{"n", "t"});
  EXPECT_EQ(e.correlation_id, e.id);
  EventBridge stamped(bus, a);
  EXPECT_EQ(stamped.map(NodeStarted{"n", "t"}).correlation_id, a);
}

// Sends the whole list before finishing. Each send is expected to succeed, so a list must not
// exceed kRunEventChannelCapacity: the forwarder may not have taken anything yet. The longest one
// used here has 200 events against 256 places.
asio::awaitable<std::optional<std::string>> run_events(SharedEventBus bus, std::string run_id,
                                                       std::vector<ExecutionEvent> events,
                                                       ExecutionEventSender caller = {}) {
  auto executor = co_await asio::this_coro::executor;
  auto forwarder =
      RunEventForwarder::start(executor, std::move(bus), std::move(run_id), std::move(caller));
  for (auto& e : events) EXPECT_TRUE(forwarder.send(std::move(e)));
  auto ending = forwarder.finish();
  co_return co_await std::move(ending);
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string.
std::string node_name(std::size_t i) {
  std::string out = "n";
  out += std::to_string(i);
  return out;
}

// Ids run from n0 upwards, so a test can read the send order off the published payloads.
std::vector<ExecutionEvent> node_events(int n) {
  std::vector<ExecutionEvent> out;
  for (int i = 0; i < n; ++i) out.push_back(NodeStarted{node_name(static_cast<std::size_t>(i)), "t"});
  return out;
}

TEST(EventRouting, ForwarderPublishesInOrderWithTheRunCorrelation) {
  auto bus = std::make_shared<RecordingBus>();
  bus->jitter = true;
  const std::string run_id = "0b7e8c4a-2f1d-4a3b-9c5e-6d7f8a9b0c1d";
  // 300 places for 200 events: nothing is taken out during the run, and a smaller channel would
  // lose the later copies.
  auto caller = make_execution_event_channel(300);
  auto failure = run(run_events(bus, run_id, node_events(200), caller.sender));
  EXPECT_FALSE(failure.has_value());

  const auto published = bus->published();
  ASSERT_EQ(published.size(), 200u);
  for (std::size_t i = 0; i < published.size(); ++i) {
    EXPECT_EQ(published[i].payload.as_object()->get("node_id")->as_str(), node_name(i));
    EXPECT_EQ(published[i].correlation_id.hyphenated(), run_id);
    // The run's correlation id is stamped on top; each event keeps an id of its own.
    EXPECT_NE(published[i].id, published[i].correlation_id);
  }
  // The caller's channel got a copy of each; the test still holds a sender, so it is open.
  EXPECT_EQ(caller.receiver->size(), 200u);
  EXPECT_FALSE(caller.receiver->is_closed());
}

// Brings the run channel to a known fill level. The first event is out of the channel and stuck in
// its publish, which leaves all 256 places free for the numbered events that follow. Returns the
// result of each send in order.
asio::awaitable<std::vector<bool>> fill_while_publish_is_held(std::shared_ptr<RecordingBus> bus) {
  auto executor = co_await asio::this_coro::executor;
  auto forwarder = RunEventForwarder::start(executor, bus, "run");
  std::vector<bool> accepted;
  accepted.push_back(forwarder.send(NodeStarted{"first", "t"}));
  // Wait until the forwarder has taken the first event and is held in its publish.
  while (bus->entered.load() == 0) {
    // Going on too early would leave the first event in the channel, taking up a place, and one
    // numbered event fewer would fit. The sleep also lets other work on the executor proceed.
    auto pause = core::async::sleep_for(std::chrono::milliseconds(1));
    (void)co_await std::move(pause);
  }
  // Two more than fit, so the last two sends must be refused.
  for (std::size_t i = 0; i < kRunEventChannelCapacity + 2; ++i) {
    accepted.push_back(forwarder.send(NodeStarted{std::to_string(i), "t"}));
  }
  // One token for the held publish and one for each of the 256 queued events. With fewer, a
  // publish would stay at the gate and finish(), which has no time limit, would not return.
  for (std::size_t i = 0; i < kRunEventChannelCapacity + 1; ++i) (void)bus->gate->try_send(1);
  auto ending = forwarder.finish();
  (void)co_await std::move(ending);
  co_return accepted;
}

TEST(EventRouting, FullRunChannelDropsWithoutWaiting) {
  auto bus = std::make_shared<RecordingBus>();
  // Sized for the 257 tokens, which are put in by try_send and would be dropped if they found the
  // gate full.
  bus->gate = std::make_shared<core::async::Channel<int>>(kRunEventChannelCapacity + 1);
  const auto accepted = run(fill_while_publish_is_held(bus));
  ASSERT_EQ(accepted.size(), kRunEventChannelCapacity + 3);
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    // Index 0 is "first" and 1 to 256 are the events "0" to "255"; 257 and 258 found the channel
    // full.
    EXPECT_EQ(accepted[i], i <= kRunEventChannelCapacity) << i;
  }
  const auto published = bus->published();
  ASSERT_EQ(published.size(), kRunEventChannelCapacity + 1);
  EXPECT_EQ(published.front().payload.as_object()->get("node_id")->as_str(), "first");
  // The newest events are the ones lost: the last to be published is "255", not "257".
  EXPECT_EQ(published.back().payload.as_object()->get("node_id")->as_str(),
            std::to_string(kRunEventChannelCapacity - 1));
}

TEST(EventRouting, FailedPublishesAreLoggedAndRoutingGoesOn) {
  core::ScopedLogCapture capture;
  auto bus = std::make_shared<InMemoryEventBus>();
  // Once shut down, the bus answers each publish with an error, which gives one warning per event
  // while finish() still reports nothing.
  ASSERT_TRUE(run(bus->shutdown()).has_value());
  auto failure = run(run_events(bus, "run-7", node_events(3)));
  EXPECT_FALSE(failure.has_value());
  auto warnings = capture.sink().events_named("event_bridge.route_execution_event failed; continuing");
  ASSERT_EQ(warnings.size(), 3u);
  for (const auto& w : warnings) {
    EXPECT_EQ(w.level, core::LogLevel::Warn);
    EXPECT_EQ(w.target, "rudivir_core::runtime::bridged_events");
    EXPECT_EQ(w.field("run_id"), "run-7");
    EXPECT_EQ(w.field("error"), "bus shutdown");
  }
}

TEST(EventRouting, UndrainedCallerChannelKeepsWhatFitsAndClosesAtTheEnd) {
  auto bus = std::make_shared<RecordingBus>();
  // Two places for five events: n0 and n1 stay, the other three copies are dropped. The bus still
  // receives five, so a caller that does not read neither slows nor thins out the publishing.
  auto caller = make_execution_event_channel(2);
  auto receiver = caller.receiver;
  // The forwarder holds the caller's only sender, so its end closes the channel.
  auto failure = run(run_events(bus, "run", node_events(5), std::move(caller.sender)));
  EXPECT_FALSE(failure.has_value());
  EXPECT_EQ(bus->published().size(), 5u);
  EXPECT_EQ(receiver->size(), 2u);
  EXPECT_TRUE(receiver->is_closed());
  auto first = receiver->try_receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<NodeStarted>(*first).node_id, "n0");
}

// With a null bus, send() goes directly into the caller's channel. The result is true when the
// event was queued and finish() had no failure to report.
asio::awaitable<bool> without_bus(ExecutionEventSender caller) {
  auto executor = co_await asio::this_coro::executor;
  auto forwarder = RunEventForwarder::start(executor, nullptr, "run", std::move(caller));
  EXPECT_FALSE(forwarder.has_task());
  EXPECT_FALSE(forwarder.correlation_id().has_value());
  bool sent = forwarder.send(WorkflowStarted{"run", 1});
  auto ending = forwarder.finish();
  auto failure = co_await std::move(ending);
  co_return sent && !failure.has_value();
}

TEST(EventRouting, WithoutABusEventsGoStraightToTheCaller) {
  auto caller = make_execution_event_channel(4);
  auto receiver = caller.receiver;
  EXPECT_TRUE(run(without_bus(std::move(caller.sender))));
  EXPECT_EQ(receiver->size(), 1u);
  // The only sender was moved into the coroutine, so its release closes the channel while the
  // queued event stays readable.
  EXPECT_TRUE(receiver->is_closed());
  // No bus and no caller: events are dropped quietly.
  EXPECT_FALSE(run(without_bus(ExecutionEventSender())));
}

TEST(EventRouting, ForwarderThatFailsIsReportedByFinish) {
  core::ScopedLogCapture capture;
  auto bus = std::make_shared<RecordingBus>();
  bus->throw_on_publish = true;
  auto failure = run(run_events(bus, "run", node_events(2)));
  // The exception leaves the forwarder loop, and finish() hands back its text. The warning
  // concerns the task as a whole, so there is one, not one per event.
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, "bus exploded");
  auto warnings = capture.sink().events_named(
      "DomainEventBus forwarder task did not complete cleanly; some lifecycle events for this "
      "run may not have been published");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "rudivir_core::runtime::bridged_events");
  EXPECT_EQ(warnings[0].field("error"), "bus exploded");
}

// Sends six events, two of which are node.completed. The "r" inside the events differs on purpose
// from the run_id given to start(): the correlation id comes from the latter.
asio::awaitable<void> two_node_run(SharedEventBus bus, std::string run_id) {
  auto executor = co_await asio::this_coro::executor;
  auto forwarder = RunEventForwarder::start(executor, std::move(bus), std::move(run_id));
  forwarder.send(WorkflowStarted{"r", 2});
  for (const char* id : {"a", "b"}) {
    forwarder.send(NodeStarted{id, "noop"});
    forwarder.send(NodeCompleted{id, "noop", core::Duration::from_millis(3)});
  }
  forwarder.send(WorkflowCompleted{"r", core::Duration::from_millis(9), 2});
  auto ending = forwarder.finish();
  (void)co_await std::move(ending);
}

TEST(EventRouting, InProcessSubscriberSeesTheRunsNodeCompletions) {
  auto bus = std::make_shared<InMemoryEventBus>();
  auto rec = std::make_shared<Recorder>();
  auto handler = make_event_handler([rec](DomainEvent e) -> asio::awaitable<void> {
    rec->add(std::move(e));
    co_return;
  });
  // Subscribed before the run starts, because a publish reaches just the subscriptions it finds at
  // that moment.
  ASSERT_TRUE(run(bus->subscribe("node.completed", handler)).has_value());
  const std::string run_id = "3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a";
  run(two_node_run(bus, run_id));
  // The end of the run means the events were published, not that the handlers have run, as
  // deliveries are tasks of their own. So wait for two recordings first, then for the delivery
  // tasks themselves to end.
  ASSERT_TRUE(rec->wait_for(2));
  while (bus->pending_deliveries() != 0) std::this_thread::yield();
  const auto got = rec->events();
  // Exactly two shows that the other topics were not delivered here. The loop checks nothing about
  // order, since deliveries on separate strands may overtake each other.
  ASSERT_EQ(got.size(), 2u);
  for (const auto& e : got) {
    EXPECT_EQ(e.actor, "rudivir-runtime");
    EXPECT_EQ(e.event_type, "node.completed");
    EXPECT_EQ(e.topic, "node.completed");
    EXPECT_EQ(e.correlation_id.hyphenated(), run_id);
  }
}

}  // namespace
}  // namespace rudivir::events

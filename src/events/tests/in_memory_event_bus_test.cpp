/*
 * Exercises InMemoryEventBus through gtest: delivery by topic, throwing handlers, shutdown,
 * unsubscribing and concurrent use from inside handlers. Each test builds its own bus, subscribes
 * handlers that mostly write to a shared Recorder, and runs the bus's coroutines through run. A
 * delivery can outlive the publish that started it, so tests wait on a Recorder for the expected
 * events, then spin until pending_deliveries is zero, and only then check exact counts.
 */
#include "events/in_memory_event_bus.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/async/channel.h"
#include "core/log.h"
#include "events/tests/test_support.h"

namespace rudivir::events {
namespace {

namespace asio = boost::asio;
using testing::Recorder;
using testing::run;

// The handler owns a share of the Recorder, so the Recorder lives at least as long as some copy of
// the handler. The coroutine reaches rec through the lambda object, not its own frame, so that
// object must outlive a running delivery.
EventHandler recording_handler(std::shared_ptr<Recorder> rec) {
  return make_event_handler([rec](DomainEvent e) -> asio::awaitable<void> {
    rec->add(std::move(e));
    co_return;
  });
}

// Uses EXPECT because ASSERT cannot return from a non-void function; on failure the test carries
// on with a default Uuid.
core::Uuid subscribe(InMemoryEventBus& bus, std::string topic, EventHandler handler) {
  auto r = run(bus.subscribe(std::move(topic), std::move(handler)));
  EXPECT_TRUE(r.has_value());
  return r.value_or(core::Uuid());
}

// Completes when the publish itself does, which says nothing about whether handlers have finished.
DomainEventBus::VoidResult publish(InMemoryEventBus& bus, DomainEvent event) {
  return run(bus.publish(std::move(event)));
}

TEST(InMemoryEventBus, DeliversCopiesToExactTopicMatchesOnly) {
  InMemoryEventBus bus;
  // No subscribers at all: publish succeeds and delivers nothing.
  EXPECT_TRUE(publish(bus, DomainEvent("t", "orders", "a", core::Value())).has_value());

  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  auto other = std::make_shared<Recorder>();
  auto empty = std::make_shared<Recorder>();
  subscribe(bus, "orders", recording_handler(a));
  subscribe(bus, "orders", recording_handler(b));
  // Differs from "orders" in case only, and the next topic extends it by a suffix. Both feed one
  // recorder that must stay empty, which rules out case-insensitive and prefix matching.
  subscribe(bus, "Orders", recording_handler(other));
  subscribe(bus, "orders.created", recording_handler(other));
  // The empty topic is an ordinary key, not a wildcard: of the two events published below, this
  // recorder gets only the one whose topic is empty.
  subscribe(bus, "", recording_handler(empty));
  EXPECT_EQ(bus.subscription_count(), 5u);

  DomainEvent event("order.created", "orders", "shop", core::Value("x"));
  const auto id = event.id;
  // Passed as an lvalue, so the helper takes a copy and event stays intact for the comparison with
  // what a received.
  ASSERT_TRUE(publish(bus, event).has_value());
  ASSERT_TRUE(publish(bus, DomainEvent("t", "", "a", core::Value())).has_value());
  ASSERT_TRUE(a->wait_for(1));
  ASSERT_TRUE(b->wait_for(1));
  ASSERT_TRUE(empty->wait_for(1));
  while (bus.pending_deliveries() != 0) std::this_thread::yield();

  EXPECT_EQ(a->events().at(0), event);
  EXPECT_EQ(b->events().at(0).id, id);
  // wait_for returns as soon as one event is in; an exact count means something only after the
  // drain loop, when no surplus delivery can still arrive.
  EXPECT_EQ(a->size(), 1u);
  EXPECT_EQ(b->size(), 1u);
  EXPECT_EQ(empty->size(), 1u);
  EXPECT_EQ(other->size(), 0u);
}

TEST(InMemoryEventBus, FailingHandlerIsIsolatedAndLogged) {
  core::ScopedLogCapture capture;
  InMemoryEventBus bus;
  auto good = std::make_shared<Recorder>();
  // The unreachable co_return makes this lambda a coroutine, so the exception is raised while its
  // body runs, not by the call that creates it.
  subscribe(bus, "jobs", make_event_handler([](DomainEvent) -> asio::awaitable<void> {
              throw std::runtime_error("handler broke");
              co_return;
            }));
  // A handler that fails before returning its completion is isolated the same way.
  subscribe(bus, "jobs", make_event_handler([](DomainEvent) -> asio::awaitable<void> {
              // Without any co_ keyword the lambda is a plain function, so it throws during the
              // call and no awaitable ever exists.
              throw std::logic_error("no completion");
            }));
  subscribe(bus, "jobs", recording_handler(good));

  DomainEvent first("t", "jobs", "a", core::Value());
  DomainEvent second("t", "jobs", "a", core::Value());
  ASSERT_TRUE(publish(bus, first).has_value());
  ASSERT_TRUE(publish(bus, second).has_value());
  ASSERT_TRUE(good->wait_for(2));
  while (bus.pending_deliveries() != 0) std::this_thread::yield();

  auto logged = capture.sink().events_named(
      "event handler panicked; this subscriber did not receive the event");
  // Two failing handlers times two events gives four log entries; the recording handler adds none.
  ASSERT_EQ(logged.size(), 4u);
  std::size_t for_first = 0;
  for (const auto& e : logged) {
    EXPECT_EQ(e.level, core::LogLevel::Error);
    EXPECT_EQ(e.target, "rudivir_core::event_bus");
    EXPECT_EQ(e.field("topic"), "jobs");
    // Half of the entries, one per failing handler, must carry the first event's id, which shows
    // that failures are logged per event and per subscriber.
    if (e.field("event_id") == first.id.hyphenated()) ++for_first;
  }
  EXPECT_EQ(for_first, 2u);
  // A failure costs a subscriber that event only; its subscription stays registered.
  EXPECT_EQ(bus.subscription_count(), 3u);
}

TEST(InMemoryEventBus, PublishDoesNotWaitAndShutdownLetsDeliveriesFinish) {
  InMemoryEventBus bus;
  auto gate = std::make_shared<core::async::Channel<int>>(1);
  auto done = std::make_shared<Recorder>();
  subscribe(bus, "slow", make_event_handler([gate, done](DomainEvent e) -> asio::awaitable<void> {
              auto opened = co_await gate->receive();
              // Records only when receive yields a value, so the wait at the end proves that the
              // handler resumed through the value sent to the gate.
              if (opened) done->add(std::move(e));
            }));

  // Returns while the handler is still parked on the gate.
  ASSERT_TRUE(publish(bus, DomainEvent("t", "slow", "a", core::Value())).has_value());
  // Exactly one is certain here, since nothing has been sent to the gate and the handler cannot
  // finish.
  EXPECT_EQ(bus.pending_deliveries(), 1u);

  // Shutdown must not wait for the parked delivery: the gate opens only further down, so a waiting
  // shutdown would hang the test here.
  ASSERT_TRUE(run(bus.shutdown()).has_value());
  EXPECT_TRUE(bus.is_shutdown());
  EXPECT_EQ(bus.subscription_count(), 0u);

  // The delivery started before shutdown still runs to its end.
  ASSERT_TRUE(gate->try_send(1).has_value());
  ASSERT_TRUE(done->wait_for(1));
  while (bus.pending_deliveries() != 0) std::this_thread::yield();
}

TEST(InMemoryEventBus, SubscriptionLifecycleAndShutdown) {
  InMemoryEventBus bus;
  auto rec = std::make_shared<Recorder>();
  const auto first = subscribe(bus, "a", recording_handler(rec));
  const auto second = subscribe(bus, "b", recording_handler(rec));
  EXPECT_NE(first, second);
  EXPECT_EQ(bus.subscription_count(), 2u);

  EXPECT_TRUE(run(bus.unsubscribe(first)).has_value());
  EXPECT_EQ(bus.subscription_count(), 1u);
  auto again = run(bus.unsubscribe(first));
  ASSERT_FALSE(again.has_value());
  // Removing the same id twice is an error that names the id, not a silent success.
  EXPECT_EQ(again.error(), EventBusError::subscription_not_found(first));

  EXPECT_TRUE(run(bus.shutdown()).has_value());
  // A repeated shutdown succeeds as well.
  EXPECT_TRUE(run(bus.shutdown()).has_value());
  EXPECT_EQ(bus.subscription_count(), 0u);

  auto published = publish(bus, DomainEvent("t", "b", "a", core::Value()));
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().message(), "bus shutdown");
  auto subscribed = run(bus.subscribe("b", recording_handler(rec)));
  ASSERT_FALSE(subscribed.has_value());
  EXPECT_EQ(subscribed.error().kind(), EventBusError::Kind::Shutdown);
  auto gone = run(bus.unsubscribe(second));
  ASSERT_FALSE(gone.has_value());
  // Shutdown already emptied the registry, so unsubscribing afterwards reports a missing
  // subscription, whereas publish and subscribe report the shutdown.
  EXPECT_EQ(gone.error().kind(), EventBusError::Kind::SubscriptionNotFound);
  EXPECT_EQ(rec->size(), 0u);
}

TEST(InMemoryEventBus, UnsubscribeStopsDeliveryAndReleasesHandler) {
  InMemoryEventBus bus;
  auto rec = std::make_shared<Recorder>();
  std::weak_ptr<Recorder> watch = rec;
  // Moving rec gives up the test's own reference, leaving the subscribed handler as the Recorder's
  // only owner.
  const auto id = subscribe(bus, "x", recording_handler(std::move(rec)));
  ASSERT_TRUE(run(bus.unsubscribe(id)).has_value());
  // Expiry right after unsubscribe shows that the bus kept no copy of the handler.
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(publish(bus, DomainEvent("t", "x", "a", core::Value())).has_value());
  EXPECT_EQ(bus.pending_deliveries(), 0u);
}

TEST(InMemoryEventBus, HandlersMayUseTheBusWhileOthersPublishConcurrently) {
  auto bus = std::make_shared<InMemoryEventBus>();
  auto stable = std::make_shared<Recorder>();
  auto relayed = std::make_shared<Recorder>();
  subscribe(*bus, "load", recording_handler(stable));
  subscribe(*bus, "relayed", recording_handler(relayed));
  // A handler that publishes and subscribes from inside its delivery.
  std::weak_ptr<InMemoryEventBus> weak = bus;
  // Holds the bus weakly: a shared_ptr inside a handler that the bus itself stores would form a
  // cycle and keep both alive.
  subscribe(*bus, "load", make_event_handler([weak](DomainEvent e) -> asio::awaitable<void> {
              auto b = weak.lock();
              if (!b) co_return;
              // The topic must change before republishing; left as "load", the event would come
              // back to this handler and be relayed without end.
              e.topic = "relayed";
              auto relay = b->publish(std::move(e));
              (void)co_await std::move(relay);
              std::string topic = "scratch";
              auto handler = make_event_handler([](DomainEvent) -> asio::awaitable<void> { co_return; });
              auto sub = b->subscribe(topic, handler);
              auto id = co_await std::move(sub);
              if (id) {
                // Removes the scratch subscription again, so each delivery leaves the registry as
                // it found it.
                auto unsub = b->unsubscribe(*id);
                (void)co_await std::move(unsub);
              }
            }));

  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Capturing bus by reference works because every thread is joined before bus goes out of
    // scope.
    threads.emplace_back([&bus] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(publish(*bus, DomainEvent("t", "load", "a", core::Value(i))).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(stable->wait_for(kThreads * kPerThread));
  ASSERT_TRUE(relayed->wait_for(kThreads * kPerThread));
  while (bus->pending_deliveries() != 0) std::this_thread::yield();
  // 4 threads times 250 events makes 1000 direct deliveries, and each is relayed once, so both
  // recorders must hold exactly 1000.
  EXPECT_EQ(stable->size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(relayed->size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Holds only after the drain: a relayed event can be recorded while its handler still has a
  // scratch subscription open.
  EXPECT_EQ(bus->subscription_count(), 3u);
}

}  // namespace
}  // namespace rudivir::events

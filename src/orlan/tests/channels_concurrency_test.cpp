// Eight threads on one event bus, one WebSocket broadcaster, and MCP tool calls while
// handlers register: run under ThreadSanitizer (RUDIVIR_TSAN) these find races; in a plain
// build they check that nothing is lost or reordered that must not be.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/async/block_on.h"
#include "orlan/events.h"
#include "orlan/mcp/sse.h"
#include "orlan/platform/orlan.h"
#include "orlan/ws_broadcaster.h"

namespace rudivir::orlan {
namespace {

using boost::asio::awaitable;
// Two tests halve this number between two roles and the last gives one thread to registration and
// the other seven to calls, so it must stay even.
constexpr int kThreads = 8;

// prefix + n, appended (GCC 12 misreads "literal" + std::to_string as an overlapping copy).
std::string named(std::string_view prefix, int n) {
  std::string s(prefix);
  s.append(std::to_string(n));
  return s;
}

TEST(ChannelsConcurrency, OneBusFourPublishersFourSubscribers) {
  // 65536 slots hold the whole run of 4 × 2000 = 8000 events, so a slow subscriber cannot lag.
  // That matters because the loop below leaves only after 8000 receipts: one overwritten event
  // would keep it spinning forever.
  auto bus = std::make_shared<EventBus>(1 << 16);
  constexpr int kPerPublisher = 2000;
  std::vector<Broadcast<OrlanEvent>::Receiver> receivers;
  // Subscribing comes before the first publisher starts, since an event published without a
  // receiver is dropped and a late receiver would miss the beginning.
  for (int i = 0; i < kThreads / 2; ++i) receivers.push_back(bus->subscribe());
  std::atomic<int> ordered_failures{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kThreads / 2; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerPublisher; ++i) {
        bus->publish(OrlanEvent::custom(named("p", p), core::Value(std::int64_t{i})));
      }
    });
  }
  for (auto& rx : receivers) {
    threads.emplace_back([&, rx = std::move(rx)]() mutable {
      // Starting at -1 makes 0 the first number expected from each publisher. Order is checked per
      // publisher; how the four streams interleave is left free.
      std::vector<std::int64_t> last(kThreads / 2, -1);
      int seen = 0;
      while (seen < kPerPublisher * (kThreads / 2)) {
        auto got = rx.try_receive();
        if (!got) {
          if (got.error().kind == BroadcastRecvError::Kind::Empty) std::this_thread::yield();
          continue;
        }
        // Takes the index from the second character, so "p3" gives 3. This holds while publisher
        // numbers have one digit.
        const int publisher = got->event_type()[1] - '0';
        const std::int64_t n = *got->data().as_integer();
        if (n != last[publisher] + 1) ++ordered_failures;
        last[publisher] = n;
        ++seen;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ordered_failures.load(), 0);
}

TEST(ChannelsConcurrency, OneBroadcasterUnderRegistrationsSendsAndBroadcasts) {
  WsBroadcaster hub = WsBroadcaster::create(64).value();
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> sent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads / 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // The thread number in the id keeps threads from sharing one: thread 2 cycles through
        // "c2-0" to "c2-7". Each id is therefore registered and removed by the same thread.
        const std::string id = named(named("c", t) + "-", i % 8);
        auto [sender, outbound] = ws_outbound_queue();
        hub.register_connection(id, std::move(sender));
        outbound.attach_broadcasts(hub.subscribe(outbound.wake_channel()), id);
        (void)outbound.drain();
        hub.unregister_connection(id);
      }
    });
  }
  for (int t = 0; t < kThreads / 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load() && i < 5000; ++i) {
        // Whether the id is registered at this moment depends on timing, so both results are
        // accepted.
        if (hub.send_to(named(named("c", i % 4) + "-", i % 8), "x")) ++sent;
        hub.broadcast(named("t", t), "b");
        (void)hub.connection_count();
        (void)hub.has_connection("c0-0");
      }
    });
  }
  // The first half of the vector holds the registering threads. Once they finish, the flag ends
  // the senders, which are otherwise bounded by 5000 rounds.
  for (int i = 0; i < kThreads / 2; ++i) threads[i].join();
  stop = true;
  for (std::size_t i = kThreads / 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(hub.connection_count(), 0u);
}

TEST(ChannelsConcurrency, ToolCallsWhileHandlersRegister) {
  Orlan app;
  auto echo = value_handler([](core::ValueMap in) -> awaitable<ValueResult> { co_return core::Value(std::move(in)); });
  // Registered before the threads start, so a call to "h0" must succeed however far the other
  // registrations have got.
  app.handler(HandlerEntry{"h0", echo, std::nullopt, std::nullopt});
  auto state = std::make_shared<McpEndpointState>();
  state->registry = app.registry_slot();
  McpHttpConfig gate;
  // The requests below carry no Origin header, which the gate has to admit.
  gate.allow_absent_origin = true;
  http::Router router = mcp_router(state, gate, kMcpDefaultBodyLimit);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 1; i < 300; ++i) app.handler(HandlerEntry{named("h", i), echo, std::nullopt, std::nullopt});
  });
  for (int t = 1; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        http::Request req;
        req.method = "POST";
        req.target = "/mcp/message";
        req.headers.add("content-type", "application/json");
        req.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"h0","arguments":{"a":1}}})";
        auto r = core::async::drive_here(router.call(std::move(req)));
        // The echoed arguments come back as JSON text inside a JSON string, hence the escaped
        // quotes. The comparison covers the whole body, so a reply mixed up between threads counts
        // as bad.
        if (!r || r->body != R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{\"a\":1}","type":"text"}]}})") {
          ++bad;
        }
        http::Request list;
        list.method = "POST";
        list.target = "/mcp/message";
        list.headers.add("content-type", "application/json");
        list.body = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
        auto l = core::async::drive_here(router.call(std::move(list)));
        // The list grows while it is read, so only the status can be predicted.
        if (!l || l->status != 200) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // "h0" plus "h1" to "h299" makes 300; a smaller number means that concurrent registration lost
  // an entry.
  EXPECT_EQ(app.registry_slot()->snapshot()->handlers.size(), 300u);
}

}  // namespace
}  // namespace rudivir::orlan

/*
 * Follows events from their construction to the bytes a client reads: frame encoding, JSON forms
 * and filters, the bounded broadcast ring behind EventBus, and the HTTP routes that stream frames.
 * Route tests run a real server and read it with curl or Python clients, usually from a second
 * thread because the client blocks until frames arrive. The bus keeps nothing for receivers that
 * subscribe later, so tests that stream from it first wait for a sign that the client's stream is
 * up and publish afterwards. Producers of user routes run on the server's side and report back
 * through shared state captured by shared_ptr.
 */
#include "orlan/events.h"
#include "orlan/sse.h"

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/async/sleep.h"
#include "core/json.h"
#include "core/log.h"
#include "core/timestamp.h"
#include "orlan/tests/test_http.h"
#include "test_support/eventually.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace rudivir::orlan {
namespace {

using boost::asio::awaitable;

// CRLF, lone LF and lone CR each end one line, and every line of data or comment gets its own
// prefix: "\r\n\n\r\r" holds four breaks and so gives five empty data lines. In id and event the
// breaks are removed instead, turning "na\r\nme" into "name". A frame with nothing set still
// yields one empty data line, while one with only retry or a comment yields none.
TEST(SseFrameTest, EncodeTable) {
  struct Case {
    SseFrame frame;
    std::string text;
  } cases[] = {
      {SseFrame{.data = "a\nb"}, "data: a\ndata: b\n\n"},
      {SseFrame{.data = "one line, as most are"}, "data: one line, as most are\n\n"},
      {SseFrame{.event = "na\r\nme", .data = "x"}, "event: name\ndata: x\n\n"},
      {SseFrame{.retry = 3000}, "retry: 3000\n\n"},
      {SseFrame{}, "data: \n\n"},
      {SseFrame{.data = "end\n"}, "data: end\ndata: \n\n"},
      {SseFrame{.id = "7\n", .comment = "c1\nc2", .data = "d"}, "id: 7\n: c1\n: c2\ndata: d\n\n"},
      {SseFrame{.comment = ""}, ": \n\n"},
      // A lone CR ends a line for clients: it must not let data start a field.
      {SseFrame{.data = "x\revent: evil"}, "data: x\ndata: event: evil\n\n"},
      {SseFrame{.data = "a\r\nb\rc"}, "data: a\ndata: b\ndata: c\n\n"},
      {SseFrame{.comment = "ok\rretry: 1"}, ": ok\n: retry: 1\n\n"},
      {SseFrame{.data = "\r\n\n\r\r"}, "data: \ndata: \ndata: \ndata: \ndata: \n\n"},
      {SseFrame{.data = "a\n\r\nb\r"}, "data: a\ndata: \ndata: b\ndata: \n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.frame.encode(), c.text);
    // A frame of data alone may be encoded without building it, after what is there already.
    if (!c.frame.id && !c.frame.event && !c.frame.retry && !c.frame.comment) {
      // The "x" shows that encode_data appends: it would vanish if the buffer were cleared first.
      std::string out = "x";
      SseFrame::encode_data(out, c.frame.data);
      EXPECT_EQ(out, "x" + c.text);
    }
  }
}

// The full JSON form nests the fields under the name of the kind and adds a top-level "type". For
// custom and vuzuvozu events that type is the caller's own string; for the others it is a fixed
// snake_case name. Filters compare against this same type.
TEST(OrlanEventTest, JsonAndFilters) {
  auto custom = OrlanEvent::custom("order.created", core::Value(5));
  EXPECT_EQ(custom.to_json().value(), R"({"Custom":{"data":5,"event_type":"order.created"},"type":"order.created"})");

  auto done = OrlanEvent::handler_completed("/orders", "r-1", 12);
  // A fixed time makes the exact text comparable; 1700000000 seconds is 22:13:20 UTC on 14
  // November 2023.
  done.set_timestamp(core::Timestamp{1700000000, 0});
  EXPECT_EQ(done.to_json().value(),
            R"({"HandlerCompleted":{"duration_ms":12,"name":"/orders","request_id":"r-1","timestamp":"2023-11-14T22:13:20Z"},"type":"handler_completed"})");
  auto err = OrlanEvent::handler_error("/x", "r", "boom");
  err.set_timestamp(core::Timestamp{1700000000, 500000000});
  EXPECT_EQ(err.to_json().value(),
            R"({"HandlerError":{"error":"boom","name":"/x","request_id":"r","timestamp":"2023-11-14T22:13:20.500Z"},"type":"handler_error"})");
  auto health = OrlanEvent::health_check("ok");
  // The fraction is printed only as long as needed, in groups of three digits: 0 ns gives none,
  // 500000000 ns gives ".500" and 1000 ns gives ".000001".
  health.set_timestamp(core::Timestamp{1700000000, 1000});
  EXPECT_EQ(health.to_json().value(),
            R"({"HealthCheck":{"status":"ok","timestamp":"2023-11-14T22:13:20.000001Z"},"type":"health_check"})");
  auto vz = OrlanEvent::vuzuvozu("model.loaded", "m1", core::Value());
  vz.set_timestamp(core::Timestamp{0, 0});
  EXPECT_EQ(vz.to_json().value(),
            R"({"VuzuvozuEvent":{"data":null,"event_type":"model.loaded","model_name":"m1","timestamp":"1970-01-01T00:00:00Z"},"type":"model.loaded"})");

  auto by_error = event_type_filter("handler_error");
  auto by_order = event_type_filter("order.created");
  EXPECT_TRUE(by_error(err));
  EXPECT_FALSE(by_error(done));
  EXPECT_TRUE(by_order(custom));
  // The kind of event does not matter to the filter, only its type string, and that must match
  // whole: "order.created.v2" is refused below.
  EXPECT_TRUE(by_order(OrlanEvent::vuzuvozu("order.created", "m", core::Value())));
  EXPECT_FALSE(by_order(OrlanEvent::custom("order.created.v2", core::Value())));
  EXPECT_TRUE(all_events_filter()(done));
  EXPECT_TRUE(matches_event_type("handler_error", err));
  EXPECT_FALSE(matches_event_type("handler_error", custom));
}

// The subscriber form is flat, without the nested object of to_json, and writes the time with
// three decimals and "+00:00" instead of "Z". Custom events carry their data as "payload" and no
// timestamp, although one is set here; vuzuvozu events are reduced to their type.
TEST(OrlanEventTest, SubscriberObjectPerKind) {
  auto text = [](OrlanEvent e) {
    e.set_timestamp(core::Timestamp{1700000000, 500000000});
    return core::to_json(core::Value(e.to_subscriber_object()));
  };
  EXPECT_EQ(text(OrlanEvent::handler_registered("a")),
            R"({"name":"a","timestamp":"2023-11-14T22:13:20.500+00:00","type":"handler_registered"})");
  EXPECT_EQ(text(OrlanEvent::handler_completed("a", "r", 7)),
            R"({"duration_ms":7,"name":"a","request_id":"r","timestamp":"2023-11-14T22:13:20.500+00:00","type":"handler_completed"})");
  EXPECT_EQ(text(OrlanEvent::handler_error("a", "r", "boom")),
            R"({"error":"boom","name":"a","request_id":"r","timestamp":"2023-11-14T22:13:20.500+00:00","type":"handler_error"})");
  EXPECT_EQ(text(OrlanEvent::health_check("ok")),
            R"({"status":"ok","timestamp":"2023-11-14T22:13:20.500+00:00","type":"health_check"})");
  EXPECT_EQ(text(OrlanEvent::custom("order.created", core::Value(5))), R"({"payload":5,"type":"order.created"})");
  EXPECT_EQ(text(OrlanEvent::vuzuvozu("model.saved", "M", core::Value(1))), R"({"type":"model.saved"})");
}

TEST(BroadcastTest, SubscribersLagAndCapacity) {
  // The capacity is rounded up to a power of two, so 100 becomes 128. The count of 129 events
  // below relies on that to overflow the ring by exactly one.
  EventBus bus(100);
  EXPECT_EQ(bus.capacity(), 128u);
  EXPECT_EQ(bus.publish(OrlanEvent::custom("lost", core::Value())), 0u);  // nobody listens: dropped
  auto rx = bus.subscribe();
  EXPECT_EQ(rx.try_receive().error().kind, BroadcastRecvError::Kind::Empty);  // nothing was kept
  // Events "0" to "128" go into 128 slots, so the last one overwrites "0". The receiver learns of
  // the loss once, as Lagged with missed = 1, and then reads on from "1".
  for (int i = 0; i < 129; ++i) bus.publish(OrlanEvent::custom(std::to_string(i), core::Value()));
  auto lag = rx.try_receive();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().kind, BroadcastRecvError::Kind::Lagged);
  EXPECT_EQ(lag.error().missed, 1u);
  EXPECT_EQ(rx.try_receive()->event_type(), "1");  // continues from the oldest kept
  EXPECT_EQ(bus.receiver_count(), 1u);
  {
    auto moved = bus.subscribe();
    // The new receiver is made before the old one is replaced. Afterwards only rx and this one may
    // be counted; a move assignment that failed to release the old registration would give 3.
    moved = bus.subscribe();  // the replaced receiver leaves
    EXPECT_EQ(bus.receiver_count(), 2u);
  }
  EXPECT_EQ(bus.receiver_count(), 1u);
  {
    auto second = bus.subscribe();
    // The return value counts the receivers reached, here rx and second. That rx still has unread
    // events does not exclude it.
    EXPECT_EQ(bus.publish(OrlanEvent::custom("x", core::Value())), 2u);
  }
  EXPECT_EQ(bus.receiver_count(), 1u);

  // An awaiting receiver on a pool thread is woken by a send from another thread.
  core::async::ThreadPoolHost host("orlan-bcast", 2);
  Broadcast<int> ch(4);
  // Subscribed before the other thread starts, so the value cannot be missed even if the send
  // comes before the wait.
  auto waiting = ch.subscribe();
  auto fut = std::async(std::launch::async, [&] { return core::async::block_on(host, waiting.receive()); });
  // Gives the receiver time to park, so that the send exercises the wake-up. If the machine is
  // slow the value waits in the ring and the test still passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ch.send(42);
  auto got = fut.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), 42);
}

// An executor being torn down destroys a parked receiver's coroutine at once, inside the
// close() that wakes it. The receiver leaves the channel from its destructor, so close() must
// not hold the channel's lock while it signals.
TEST(BroadcastTest, CloseDuringExecutorTeardownDoesNotDeadlock) {
  // Shared with the thread, which is detached so that a deadlock shows up as a timeout here
  // instead of hanging this test in a join.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done] {
    {
      auto ch = std::make_shared<Broadcast<int>>(4);
      boost::asio::io_context ioc;
      auto strand = boost::asio::make_strand(ioc);
      boost::asio::co_spawn(
          strand, [rx = ch->subscribe()]() mutable -> awaitable<void> { (void)co_await rx.receive(); },
          boost::asio::detached);
      ioc.poll();  // the receiver parks on its wake channel
      // Ties close() to destruction: whoever drops the last reference to this object closes the
      // channel at that point.
      struct Closer {
        std::shared_ptr<Broadcast<int>> ch;
        ~Closer() { ch->close(); }
      };
      // Never run: destroyed while the context shuts down, after the strand service has.
      auto closer = std::make_shared<Closer>(std::move(ch));
      boost::asio::post(ioc, [closer = std::move(closer)] {});
    }
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // A thread stuck on a lock cannot be joined or cancelled, so the process is ended with a
    // message rather than left to run on beside it.
    std::fprintf(stderr, "Broadcast::close deadlocked during executor teardown\n");
    std::abort();
  }
}

TEST(SseRouteTest, EventStreamAndUserRouteOverTheWire) {
  auto bus = std::make_shared<EventBus>(16);
  http::Router r = event_stream_router(bus);
  auto user = build_sse_route(
      "/ticks",
      [](http::Request, SseSink sink) -> awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          // The lone CR in the data must come out as two data lines. The awaited result is false
          // once the client is gone, and the producer then has to return.
          auto sent = sink.send(SseFrame{.id = std::to_string(i), .data = "tick\r" + std::to_string(i)});
          if (!co_await std::move(sent)) co_return;
        }
      },
      1);
  ASSERT_TRUE(user.has_value());
  r.merge(std::move(*user));
  EXPECT_FALSE(build_sse_route("/x", nullptr, 0).has_value());
  testing::ServerFixture f(r);

  // The response ends when the producer returns, so curl exits by itself and its output is the
  // complete stream.
  EXPECT_EQ(testing::run_shell("curl -s -N " + f.url("/ticks")).out,
            "id: 0\ndata: tick\ndata: 0\n\nid: 1\ndata: tick\ndata: 1\n\nid: 2\ndata: tick\ndata: 2\n\n");

  // Runs apart from the test thread because the client blocks until the event published further
  // down arrives.
  auto reader = std::async(std::launch::async, [&] {
    return testing::run_python(R"PY(
import sys, requests
with requests.get("http://127.0.0.1:%s/events/stream" % sys.argv[1], stream=True, timeout=30) as r:
    print(r.headers["content-type"])
    lines = r.iter_lines()
    print(next(lines).decode())
    print(next(lines).decode())
)PY",
                               f.port());
  });
  // A receiver on the bus means that the request has reached the route; publishing earlier would
  // drop the event and leave the client waiting for its timeout.
  EXPECT_TRUE(test_support::eventually([&] { return bus->receiver_count() > 0; }));
  bus->publish(OrlanEvent::custom("order.created", core::Value(5)));
  EXPECT_EQ(reader.get().out,
            "text/event-stream\n"
            "event: order.created\n"
            "data: {\"Custom\":{\"data\":5,\"event_type\":\"order.created\"},\"type\":\"order.created\"}\n");
}

TEST(SseRouteTest, EventStreamFilterQueryAndKeepAlive) {
  auto bus = std::make_shared<EventBus>(16);
  testing::ServerFixture f(event_stream_router(bus, std::chrono::milliseconds(300)));
  // The three queries fail for different reasons: a repeated field, a byte that is not UTF-8, and
  // a NUL in a parameter the route does not otherwise use. Curl appends the status after the body,
  // which is why the output must end in " 400".
  for (const char* query : {"?event_type=a&event_type=b", "?event_type=%FF", "?x=%00&event_type=a"}) {
    auto r = testing::run_shell("curl -s -w ' %{http_code}' '" + f.url("/events/stream") + query + "'");
    EXPECT_TRUE(r.out.starts_with("Failed to deserialize query string")) << query << ": " << r.out;
    EXPECT_TRUE(r.out.ends_with(" 400")) << query << ": " << r.out;
  }
  EXPECT_NE(testing::run_shell("curl -s '" + f.url("/events/stream?event_type=a&event_type=b") + "'").out.find(
                "duplicate field `event_type`"),
            std::string::npos);

  // A silent stream sends keep-alive comments; an event, filtered in, is named after its type.
  // The reader leaves a mark once the first keep-alive is in, and the events go out after it.
  char mark[] = "/tmp/orlan-keep-alive-XXXXXX";
  ASSERT_NE(::mkdtemp(mark), nullptr);
  const std::string seen = std::string(mark) + "/seen";
  auto reader = std::async(std::launch::async, [&] {
    return testing::run_python(R"PY(
import sys, requests
url = "http://127.0.0.1:%s/events/stream?event_type=handler_completed&other=1" % sys.argv[1]
with requests.get(url, stream=True, timeout=30) as r:
    got = []
    for line in r.iter_lines():
        got.append(line.decode())
        if line.startswith(b":"):
            open(")PY" + seen + R"PY(", "w").close()
        if line.startswith(b"data: "):
            break
    print("|".join(got))
)PY",
                               f.port());
  });
  EXPECT_TRUE(test_support::eventually([&] { return std::filesystem::exists(seen); }));
  // Sent ahead of the matching event on purpose. If the filter ignored case, this one would arrive
  // first, the reader would stop at its data line, and the checks below would fail.
  bus->publish(OrlanEvent::custom("HANDLER_COMPLETED", core::Value()));
  OrlanEvent done = OrlanEvent::handler_completed("h", "r1", 7);
  done.set_timestamp(*core::parse_rfc3339("2026-01-02T03:04:05Z"));
  bus->publish(done);
  std::string out = reader.get().out;
  // Each frame ends in an empty line, which the join turns into two bars in a row. More
  // keep-alives may follow the first, so only the beginning and the end of the output are
  // compared.
  EXPECT_TRUE(out.starts_with(": keep-alive||")) << out;
  EXPECT_TRUE(out.ends_with("event: handler_completed|data: {\"HandlerCompleted\":{\"duration_ms\":7,\"name\":\"h\","
                            "\"request_id\":\"r1\",\"timestamp\":\"2026-01-02T03:04:05Z\"},\"type\":\"handler_completed\"}\n"))
      << out;
  EXPECT_EQ(out.find("HANDLER_COMPLETED"), std::string::npos) << out;
  std::filesystem::remove_all(mark);
}

TEST(SseRouteTest, AQueuedBurstArrivesWholeInOrderAndFiltered) {
  // Published before the stream is read, so the server finds whole runs of events ready and
  // sends them together; the filter still drops every other one.
  auto bus = std::make_shared<EventBus>(4096);
  testing::ServerFixture f(event_stream_router(bus));
  auto reader = std::async(std::launch::async, [&] {
    return testing::run_python(R"PY(
import sys, requests
url = "http://127.0.0.1:%s/events/stream?event_type=keep" % sys.argv[1]
seen, names = [], set()
with requests.get(url, stream=True, timeout=20) as r:
    for line in r.iter_lines():
        line = line.decode()
        if line.startswith("event: "):
            names.add(line[7:])
        if line.startswith("data: "):
            seen.append(line)
            if len(seen) == 1500:
                break
want = ['data: {"Custom":{"data":%d,"event_type":"keep"},"type":"keep"}' % i for i in range(0, 3000, 2)]
print(seen == want, sorted(names))
)PY",
                               f.port());
  });
  EXPECT_TRUE(test_support::eventually([&] { return bus->receiver_count() > 0; }));
  // Even numbers are kept, which gives 1500 matching events from 0 to 2998, the very count at
  // which the reader stops.
  for (std::int64_t i = 0; i < 3000; ++i) bus->publish(OrlanEvent::custom(i % 2 ? "drop" : "keep", core::Value(i)));
  EXPECT_EQ(reader.get().out, "True ['keep']\n");
}

TEST(EventBusTest, CapacityZeroAndTheRingClosingWithItsLastSender) {
  EXPECT_THROW(EventBus(0), std::invalid_argument);
  // EXPECT_THROW checks only the type, so the constructor is called again to read the message.
  try {
    EventBus bus(0);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "EventBus capacity must be at least 1");
  }
  auto bus = std::make_shared<EventBus>(4);
  auto rx = bus->subscribe();
  bus->publish(OrlanEvent::custom("a", core::Value()));
  // Destroys the last sender while an event is unread. The receiver must still get "a" and only
  // then see Closed, so closing may not discard what the ring holds.
  bus.reset();
  auto first = rx.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event_type(), "a");
  auto end = rx.try_receive();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, BroadcastRecvError::Kind::Closed);
}

TEST(SseRouteTest, EndlessProducerStopsWhenTheClientLeaves) {
  // -1 means that the producer is still running; otherwise it holds the index of the first frame
  // that was refused.
  auto stopped = std::make_shared<std::atomic<int>>(-1);
  auto route = build_sse_route(
      "/endless",
      [stopped](http::Request, SseSink sink) -> awaitable<void> {
        for (int i = 0;; ++i) {
          auto sent = sink.send(SseFrame{.data = std::to_string(i)});
          // The only way out of the loop. Without a false result after the client leaves, the
          // producer would run on and the wait at the end of the test would expire.
          if (!co_await std::move(sent)) {
            stopped->store(i);
            co_return;
          }
        }
      },
      2);
  testing::ServerFixture f(std::move(*route));
  auto out = testing::run_python(R"PY(
import sys, requests
with requests.get("http://127.0.0.1:%s/endless" % sys.argv[1], stream=True, timeout=30) as r:
    lines = r.iter_lines()
    print(next(lines).decode(), next(lines).decode(), next(lines).decode())
)PY",
                                 f.port());
  // Three lines were printed with spaces between them, and the middle one is the empty line that
  // ends the first frame, hence the double space.
  EXPECT_EQ(out.out, "data: 0  data: 1\n");
  EXPECT_TRUE(test_support::eventually([&] { return stopped->load() >= 0; }));
  // The client read frames 0 and 1 before it left, so the earliest index that can be refused is 2.
  EXPECT_GE(stopped->load(), 2);
}

TEST(SseRouteTest, UserRouteContextKeepAliveAndOneEndPerConnection) {
  // Filled from the server's side and read by the test, so both take the mutex.
  auto contexts = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto route = build_sse_route(
      "/feed",
      [contexts, mu](http::Request req, SseSink sink) -> awaitable<void> {
        // The route leaves the connection's context in the request's extensions, where the
        // producer picks it up. The text recorded is the correlation id, a bar, and the last event
        // id or "-".
        const SseContext* ctx = req.extensions.get<SseContext>();
        {
          std::lock_guard lock(*mu);
          contexts->push_back(ctx == nullptr ? "none" : ctx->correlation_id + "|" + ctx->last_event_id.value_or("-"));
        }
        // Gives the client a first line at once, so the two short reads need not wait for a
        // keep-alive.
        auto first = sink.send(SseFrame{});
        if (!co_await std::move(first)) co_return;
        // Then silent until the client leaves: only keep-alives flow.
        for (;;) {
          auto pause = core::async::sleep_for(std::chrono::milliseconds(50));
          (void)co_await std::move(pause);
          // Nothing is sent in this loop, so no failed send can reveal that the client left; the
          // sink has to be asked.
          if (sink.closed()) co_return;
        }
      },
      2, std::chrono::milliseconds(200));
  ASSERT_TRUE(route);
  testing::ServerFixture f(std::move(*route));
  // Starts before the first request, so the open event of every connection is caught.
  core::ScopedLogCapture capture;
  auto out = testing::run_python(R"PY(
import sys, httpx
url = "http://127.0.0.1:%s/feed" % sys.argv[1]
def first_lines(headers, n):
    got = []
    with httpx.stream("GET", url, headers=headers, timeout=30) as r:
        assert r.headers["x-accel-buffering"] == "no", r.headers
        for line in r.iter_lines():
            got.append(line.rstrip("\r\n"))
            if len(got) == n:
                break
    return "|".join(got)
print(first_lines({"x-correlation-id": "c-1", "x-request-id": "r-1", "last-event-id": "7"}, 4))
print(first_lines([(b"x-correlation-id", b"bad\xc3\xa9"), (b"x-request-id", b"r-2")], 2))
print(first_lines({}, 2))
)PY",
                                 f.port());
  // An empty event is one empty data line; a silent stream then sends keep-alive comments.
  EXPECT_EQ(out.out, "data: ||: keep-alive|\ndata: |\ndata: |\n") << out.out;
  // The end of a stream is logged some time after its client has gone, so this waits for the
  // third. Its result is not checked here because the exact counts below also catch a missing or a
  // repeated event.
  test_support::eventually([&] {
    std::size_t ends = 0;
    for (const auto& e : capture.events()) ends += e.event == "orlan.sse.stream.end";
    return ends == 3;
  });
  std::size_t opens = 0, ends = 0;
  for (const auto& e : capture.events()) {
    opens += e.event == "orlan.sse.connection.open";
    ends += e.event == "orlan.sse.stream.end";
  }
  EXPECT_EQ(opens, 3u);
  EXPECT_EQ(ends, 3u);
  std::lock_guard lock(*mu);
  ASSERT_EQ(contexts->size(), 3u);
  // x-correlation-id wins over x-request-id. In the second request its value has non-ASCII bytes,
  // so x-request-id is used instead; with neither header an id is generated, 36 characters plus
  // the two of "|-".
  EXPECT_EQ((*contexts)[0], "c-1|7");
  EXPECT_EQ((*contexts)[1], "r-2|-");
  EXPECT_EQ((*contexts)[2].size(), 38u) << (*contexts)[2];  // a fresh UUID and "|-"
}

// Nanoseconds on the clock a client's time.monotonic_ns() reads too.
std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(SseRouteTest, KeepAliveCountsFromTheLatestFrameWhileFramesFlow) {
  // Frames come faster than the keep-alive interval, so none is sent while they flow; once
  // they stop, the one keep-alive comes a whole interval after the last frame. The producer
  // notes on the monotonic clock (the client reads the same one) when it starts each frame;
  // a run in which the machine held it up for an interval between two frames shows nothing
  // about a flowing stream, so it is run again.
  constexpr auto kInterval = std::chrono::milliseconds(300);
  // Written by the producer and read by the test thread, hence the atomics.
  struct Pace {
    std::atomic<std::int64_t> last_start_ns{0};
    std::atomic<std::int64_t> longest_gap_ns{0};
  };
  auto pace = std::make_shared<Pace>();
  auto route = build_sse_route(
      "/paced",
      [pace](http::Request, SseSink sink) -> awaitable<void> {
        // The same Pace serves every run, so a gap left from a slow run must not condemn the next
        // one.
        pace->longest_gap_ns = 0;
        for (int i = 0; i < 8; ++i) {
          // Taken before the send, so it is never later than the moment the frame goes out. The
          // time measured from it to the keep-alive can then only be too long, and a delay cannot
          // make the lower bound below fail.
          const std::int64_t start = monotonic_ns();
          auto sent = sink.send(SseFrame{.data = std::to_string(i)});
          if (!co_await std::move(sent)) co_return;
          // From the start of the previous frame to this one queued.
          if (i > 0) pace->longest_gap_ns = std::max(pace->longest_gap_ns.load(), monotonic_ns() - pace->last_start_ns);
          pace->last_start_ns = start;
          // A third of the interval, which leaves some 200 ms for scheduling delays between
          // frames.
          auto pause = core::async::sleep_for(std::chrono::milliseconds(100));
          (void)co_await std::move(pause);
        }
        // Keeps the stream open after the last frame; returning here would end it before the
        // keep-alive could be sent.
        for (;;) {
          auto pause = core::async::sleep_for(std::chrono::milliseconds(50));
          (void)co_await std::move(pause);
          if (sink.closed()) co_return;
        }
      },
      4, kInterval);
  ASSERT_TRUE(route);
  testing::ServerFixture f(std::move(*route));
  for (int run = 0;; ++run) {
    auto out = testing::run_python(R"PY(
import sys, time, httpx
url = "http://127.0.0.1:%s/paced" % sys.argv[1]
got, at = [], None
with httpx.stream("GET", url, timeout=30) as r:
    for line in r.iter_lines():
        line = line.rstrip("\r\n")
        if not line:
            continue
        got.append(line)
        if not line.startswith("data: "):
            at = time.monotonic_ns()
            break
print("|".join(got))
print(at)
)PY",
                                   f.port());
    // After a gap of 300 ms or more, a keep-alive between frames would be correct, so the output
    // proves nothing. Runs 0 to 3 may be repeated; a fifth slow one fails the test.
    if (pace->longest_gap_ns >= std::chrono::nanoseconds(kInterval).count()) {
      ASSERT_LT(run, 4) << "the producer never kept its pace; longest gap " << pace->longest_gap_ns / 1000000 << " ms";
      continue;
    }
    const std::string want = "data: 0|data: 1|data: 2|data: 3|data: 4|data: 5|data: 6|data: 7|: keep-alive\n";
    ASSERT_TRUE(out.out.starts_with(want)) << out.out;
    // The client prints the joined lines and then its clock reading, so what follows the expected
    // text is the number of nanoseconds.
    const std::int64_t received = std::stoll(out.out.substr(want.size()));
    EXPECT_GE(received - pace->last_start_ns, std::chrono::nanoseconds(kInterval).count()) << out.out;
    break;
  }
}

}  // namespace
}  // namespace rudivir::orlan

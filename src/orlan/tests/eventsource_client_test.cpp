// The event streams read by a browser-style client: the npm EventSource run under Node.
#include "orlan/events.h"
#include "orlan/sse.h"

#include "auth/tests/peer.h"
#include "orlan/tests/test_http.h"
#include "test_support/eventually.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace rudivir::orlan {
namespace {

using boost::asio::awaitable;
namespace peer = auth::testing;

// One line per event the client dispatched: "type|data|lastEventId".
std::vector<std::string> dispatched(const core::Value& stream) {
  std::vector<std::string> lines;
  const core::Value* events = peer::member(stream, "events");
  if (events == nullptr || events->as_array() == nullptr) return lines;
  for (const core::Value& e : *events->as_array()) {
    std::string line = peer::str(e, "type");
    line.append("|").append(peer::str(e, "data")).append("|").append(peer::str(e, "id"));
    lines.push_back(std::move(line));
  }
  return lines;
}

TEST(EventSourceClientTest, NamedMultiLineAndBusEvents) {
  if (!peer::node_peer_available("eventsource")) {
    // The client comes with scripts/install-deps; under CI its absence is a failure.
    const char* ci = std::getenv("CI");
    // Only the exact value "true" counts as CI. FAIL returns from the test, so the skip below is
    // reached in other environments only.
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "the eventsource test peer is not installed";
    GTEST_SKIP() << "node or the eventsource test peer is not installed (scripts/install-deps)";
  }
  auto bus = std::make_shared<EventBus>(16);
  http::Router r = event_stream_router(bus);
  auto feed = build_sse_route(
      "/feed",
      [](http::Request, SseSink sink) -> awaitable<void> {
        // Covers what a client must dispatch, ignore or carry over. Frames without an event name
        // arrive as "message", and those without an id leave the last one in force.
        const SseFrame frames[] = {
            SseFrame{.id = "1", .data = "first"},
            SseFrame{.comment = "keep-alive"},  // never dispatched
            SseFrame{.event = "unheard", .data = "nobody listens"},
            SseFrame{.event = "order.created", .data = "line one\r\nline two\n\nline four"},
            SseFrame{.retry = 5000},  // no data: nothing dispatched
            SseFrame{.id = "3", .data = "{\"n\":3}"},
        };
        for (const SseFrame& frame : frames) {
          auto sent = sink.send(frame);
          if (!co_await std::move(sent)) co_return;
        }
      },
      4);
  ASSERT_TRUE(feed.has_value());
  r.merge(std::move(*feed));
  testing::ServerFixture f(r);

  // Asks the Node script for two streams in one run. The counts, 3 for the feed and 1 for the bus,
  // equal the numbers of events expected at the end.
  std::string request = R"({"timeout_ms":5000,"streams":[{"url":")";
  request.append(f.url("/feed")).append(R"(","count":3,"events":["order.created"]},{"url":")");
  request.append(f.url("/events/stream?event_type=order.created")).append(R"(","count":1,"events":["order.created"]}]})");
  std::string script = std::string(RUDIVIR_SOURCE_DIR) + "/src/orlan/tests/peers/eventsource_peer.cjs";
  // Runs in the background because the bus events must be published while the client is connected.
  auto answer = std::async(std::launch::async, [&] { return peer::run_node_script(script, request); });
  // An event published before the stream subscribes would be lost. The count must then be exactly
  // 1, since the feed route does not use the bus.
  test_support::eventually([&] { return bus->receiver_count() != 0; });
  ASSERT_EQ(bus->receiver_count(), 1u);
  // Filtered out: only the named type reaches the client.
  bus->publish(OrlanEvent::custom("ORDER.CREATED", core::Value(4)));
  // Comes second, so an upper-case event let through by the filter would take its place in the
  // client's answer and fail the comparison.
  bus->publish(OrlanEvent::custom("order.created", core::Value(5)));

  core::Value got = answer.get();
  const core::Value* streams = peer::member(got, "streams");
  // Checked fatally because both elements are accessed below; the whole answer is printed to show
  // what the script returned instead.
  ASSERT_TRUE(streams != nullptr && streams->as_array() != nullptr && streams->as_array()->size() == 2)
      << core::to_json(got);
  const core::Value& user = (*streams->as_array())[0];
  const core::Value& events = (*streams->as_array())[1];
  for (const core::Value* s : {&user, &events}) {
    EXPECT_EQ(peer::member(*s, "opened")->as_bool(), true);
    EXPECT_EQ(peer::member(*s, "timed_out")->as_bool(), false) << core::to_json(*s);
  }
  // The second event shows id 1 although its frame had none, because a client keeps the last id it
  // saw. Its CRLF and LF breaks all arrive as a single "\n", and the empty line survives.
  EXPECT_EQ(dispatched(user), (std::vector<std::string>{
                                  "message|first|1",
                                  "order.created|line one\nline two\n\nline four|1",
                                  "message|{\"n\":3}|3",
                              }));
  // The last column is empty because the bus stream sends no id.
  EXPECT_EQ(dispatched(events),
            (std::vector<std::string>{
                R"(order.created|{"Custom":{"data":5,"event_type":"order.created"},"type":"order.created"}|)"}));
}

}  // namespace
}  // namespace rudivir::orlan

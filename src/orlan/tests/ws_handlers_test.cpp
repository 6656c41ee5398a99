// The callback model of WebSocket routes: natively with python3-websockets clients, and as
// ASGI-style sessions driven in process.
#include "orlan/ws_broadcaster.h"

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/async/sleep.h"
#include "orlan/tests/test_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace rudivir::orlan {
namespace {

using boost::asio::awaitable;
using Text = std::optional<std::string>;

// Drives the coroutines of the in-process session tests; the server fixture brings its own pool.
core::async::ThreadPoolHost& host() {
  static core::async::ThreadPoolHost h("orlan-ws-handlers", 2);
  return h;
}

// Blocks the calling thread until the coroutine has finished on the pool, then hands its result
// out by move.
template <class T>
T run(awaitable<T> work) {
  auto r = core::async::block_on(host(), std::move(work));
  EXPECT_TRUE(r);
  return std::move(*r);
}
void run(awaitable<void> work) { EXPECT_TRUE(core::async::block_on(host(), std::move(work))); }

// The callbacks run on server threads while the test thread polls, so the mutex guards the other
// fields. Each connect overwrites info, which leaves that of the latest connection.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> ids;
  std::vector<std::string> disconnected;
  WsConnectInfo info;
};

TEST(WsHandlersRoute, WelcomeRepliesBroadcastsAndDisconnect) {
  WsBroadcaster hub = WsBroadcaster::create(16).value();
  auto rec = std::make_shared<Recorded>();
  auto handlers = std::make_shared<WsHandlers>();
  // The hub is captured by copy, yet its broadcasts reach the route's connections: copies share
  // one registry.
  handlers->on_connect = [rec, hub](std::string id, WsConnectInfo info) -> awaitable<Text> {
    {
      // The inner scope releases the lock before the hub is called.
      std::lock_guard lock(rec->mu);
      rec->ids.push_back(id);
      rec->info = std::move(info);
    }
    // Made while this connection is still connecting: it must not reach it.
    hub.broadcast("someone", "during-connect");
    co_return "welcome";
  };
  handlers->on_message = [hub](std::string id, std::string msg) -> awaitable<Text> {
    // An empty result sends no frame, which is why the script reads three replies after sending
    // four messages.
    if (msg == "none") co_return std::nullopt;
    if (msg.starts_with("all:")) {
      // The count is 2 with a and b connected: it includes the sender's own subscription, although
      // that broadcast is not delivered back to the sender.
      co_return "count=" + std::to_string(hub.broadcast(id, msg.substr(4)));
    }
    co_return "re:" + msg;
  };
  handlers->on_disconnect = [rec](std::string id, std::string status) -> awaitable<void> {
    std::lock_guard lock(rec->mu);
    rec->disconnected.push_back(id + ":" + status);
    co_return;
  };
  testing::ServerFixture f(build_websocket_route("/ws", handlers, hub));
  auto out = testing::run_python(R"PY(
import asyncio, sys, websockets
url = "ws://127.0.0.1:%s/ws" % sys.argv[1]
async def main():
    a = await websockets.connect(url, extra_headers=[("X-Dup", "first"), ("x-dup", "second"), ("Origin", "https://o")])
    print(await a.recv())
    for m in ("1", "none", "2", "3"):
        await a.send(m)
    print(await a.recv(), await a.recv(), await a.recv())
    b = await websockets.connect(url)
    print(await b.recv())
    await b.send("all:hi")
    # a was open while b connected, so b's connect-time broadcast reaches a, and only a.
    print(await a.recv(), await a.recv(), await b.recv())
    try:
        await asyncio.wait_for(b.recv(), 0.3)
        print("own broadcast delivered")
    except asyncio.TimeoutError:
        print("own broadcast skipped")
    await a.close(); await b.close()
asyncio.run(main())
)PY",
                                 f.port());
  EXPECT_EQ(out.out, "welcome\nre:1 re:2 re:3\nwelcome\nduring-connect hi count=2\nown broadcast skipped\n");
  // Waits up to 200 times 10 ms, about two seconds, for both disconnect callbacks. The lock is
  // released before each sleep so that the callbacks can take it.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(rec->mu);
      if (rec->disconnected.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(rec->mu);
  ASSERT_EQ(rec->ids.size(), 2u);
  EXPECT_EQ(rec->ids[0].size(), 36u);
  ASSERT_EQ(rec->disconnected.size(), 2u);
  for (const auto& id : rec->ids) {
    // The two disconnects may be recorded in either order, so each id is searched for and not
    // compared by position.
    EXPECT_TRUE(std::find(rec->disconnected.begin(), rec->disconnected.end(), id + ":disconnected") !=
                rec->disconnected.end());
    // Gone from the registry once it has disconnected.
    auto sent = hub.send_to(id, "late");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, WsSendError::Kind::NotFound);
  }
  EXPECT_EQ(hub.connection_count(), 0u);
  // The second connection's headers: lower-case names, the first of a repeated one.
  EXPECT_EQ(rec->info.headers.count("x-dup"), 0u);
  EXPECT_TRUE(rec->info.host.has_value());
  // Only the first client sent an Origin header, so its absence shows that info belongs to the
  // second connection.
  EXPECT_FALSE(rec->info.origin.has_value());
}

TEST(WsHandlersRoute, ConnectInfoFromHeaders) {
  http::Headers h;
  h.add("X-Dup", "first");
  h.add("x-dup", "second");
  h.add("Origin", "https://o");
  h.add("User-Agent", "ua\xc3\xa9");
  WsConnectInfo info = WsConnectInfo::from_headers(h);
  // Names are folded to lower case, which makes the two spellings collide, and the value added
  // first is kept.
  EXPECT_EQ(info.headers.at("x-dup"), "first");
  EXPECT_EQ(info.origin, "https://o");
  EXPECT_FALSE(info.user_agent.has_value());  // not visible ASCII
  EXPECT_FALSE(info.host.has_value());
}

TEST(WsHandlersRoute, NoUpgradeNoCallbacks) {
  WsBroadcaster hub = WsBroadcaster::create(4).value();
  auto called = std::make_shared<std::atomic<int>>(0);
  auto handlers = std::make_shared<WsHandlers>();
  handlers->on_connect = [called](std::string, WsConnectInfo) -> awaitable<Text> {
    ++*called;
    co_return std::nullopt;
  };
  testing::ServerFixture f(build_websocket_route("/ws", handlers, hub));
  // Curl discards the body and prints only the status code, so the output is exactly three digits.
  // A plain GET carries no upgrade headers and is refused before on_connect runs.
  auto r = testing::run_shell("curl -s -o /dev/null -w '%{http_code}' " + f.url("/ws"));
  EXPECT_EQ(r.out, "400");
  EXPECT_EQ(called->load(), 0);
}

TEST(WsSessionTest, WelcomeReceiveWaitAndDisconnect) {
  WsBroadcaster hub = WsBroadcaster::create(4).value();
  auto handlers = std::make_shared<WsHandlers>();
  handlers->on_connect = [hub](std::string id, WsConnectInfo) -> awaitable<Text> {
    (void)hub.send_to(id, "direct");
    hub.broadcast("other", "during-connect");  // sessions subscribe first: kept
    co_return "welcome";
  };
  handlers->on_message = [](std::string, std::string msg) -> awaitable<Text> {
    if (msg == "none") co_return std::nullopt;
    co_return "re:" + msg;
  };
  auto disconnected = std::make_shared<std::atomic<int>>(0);
  handlers->on_disconnect = [disconnected](std::string, std::string status) -> awaitable<void> {
    if (status == "disconnected") ++*disconnected;
    co_return;
  };
  WsSession::Opened opened = run(WsSession::connect("s1", handlers, hub, WsConnectInfo{}));
  // The returned text comes first even though both hub calls were made before it was returned; the
  // direct frame and then the broadcast follow it.
  EXPECT_EQ(opened.welcome, (std::vector<std::string>{"welcome", "direct", "during-connect"}));
  hub.broadcast("s1", "own");
  hub.broadcast("other", "b1");
  // The result holds just the handler's reply. The pending "b1" is left for wait_next, and the
  // session's own broadcast is filtered out.
  EXPECT_EQ(run(opened.session.receive("none")), std::vector<std::string>{});
  EXPECT_EQ(run(opened.session.receive("x")), std::vector<std::string>{"re:x"});
  auto next = run(opened.outbound.wait_next());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, std::vector<std::string>{"b1"});

  // A lag loses the oldest broadcasts without a marker (ring of 4).
  for (int i = 0; i < 6; ++i) hub.broadcast("other", std::string("m").append(std::to_string(i)));
  next = run(opened.outbound.wait_next());
  ASSERT_TRUE(next);
  // Six messages pass through a ring of four, so m0 and m1 are overwritten and the remaining four
  // arrive in one batch.
  EXPECT_EQ(*next, (std::vector<std::string>{"m2", "m3", "m4", "m5"}));

  // A waiter on an idle session ends promptly once the session disconnects.
  auto outbound = std::make_shared<WsOutbound>(std::move(opened.outbound));
  // The wait blocks its caller, so it needs a thread of its own while the test thread goes on to
  // disconnect.
  auto waiting = std::async(std::launch::async, [&] { return run(outbound->wait_next()); });
  // Gives the waiter time to be suspended in wait_next, so that the disconnect has to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  run(opened.session.disconnect());
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());
  // The callback ran exactly once with the status "disconnected"; other statuses are not counted.
  EXPECT_EQ(disconnected->load(), 1);
  EXPECT_FALSE(hub.has_connection("s1"));
}

}  // namespace
}  // namespace rudivir::orlan

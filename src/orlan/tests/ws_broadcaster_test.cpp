/*
 * Tests the WebSocket hub at two levels. The first tests drive it directly, reading outbound
 * queues and subscriptions on the test's own thread pool. The route tests put a hub behind a real
 * loopback server, where a message handler calls the hub and Python clients print what reaches
 * them. Those scripts' output is compared as exact text and includes standard error, so a Python
 * traceback fails the comparison too. In the route tests the hub is declared before the server
 * fixture, so the server shuts down before that hub variable is destroyed.
 */
#include "orlan/ws_broadcaster.h"

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "orlan/tests/test_http.h"
#include "test_support/eventually.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace rudivir::orlan {
namespace {

using boost::asio::awaitable;

// Created on first use and shared by the direct queue tests; the server fixture runs on a pool of
// its own.
core::async::ThreadPoolHost& host() {
  static core::async::ThreadPoolHost h("orlan-ws", 2);
  return h;
}

// Frames joined by "|", or "<closed>".
boost::asio::awaitable<std::string> joined(WsOutbound& out) {
  auto frames = co_await out.wait_next();
  if (!frames) co_return "<closed>";
  std::string s;
  for (auto& f : *frames) s += (s.empty() ? "" : "|") + f;
  co_return s;
}

// Blocks the test thread until the queue yields frames or ends. Callers therefore queue a frame or
// end the queue first, otherwise there is nothing to wake the wait.
std::string next_frames(WsOutbound& out) { return core::async::block_on(host(), joined(out)).value_or("<error>"); }

TEST(WsBroadcasterTest, RegistrySendAndBroadcast) {
  EXPECT_FALSE(WsBroadcaster::create(0).has_value());
  WsBroadcaster hub = WsBroadcaster::create(100).value();
  // Having no subscribers is not an error; the broadcast just reports zero receivers.
  EXPECT_EQ(hub.broadcast("a", "nobody"), 0u);

  auto missing = hub.send_to("ghost", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "connection_id not found in registry: ghost");

  auto [sa, oa] = ws_outbound_queue();
  // The sender is copied here, so the test keeps a second handle to the same queue, which matters
  // when the id is registered again below.
  hub.register_connection("a", sa);
  EXPECT_TRUE(hub.send_to("a", "one").has_value());
  EXPECT_TRUE(hub.send_to("a", "two").has_value());
  // Both frames come out of a single wait, in the order they were sent.
  EXPECT_EQ(next_frames(oa), "one|two");

  // Three subscribers: the count includes the sender's own subscription.
  auto r1 = hub.subscribe(), r2 = hub.subscribe(), r3 = hub.subscribe();
  EXPECT_EQ(hub.broadcast("a", "hello"), 3u);
  EXPECT_EQ(r1.try_receive()->sender_id, "a");
  auto late = hub.subscribe();
  // A subscription sees only broadcasts made after it was created, so "hello" is not waiting for
  // this one.
  EXPECT_EQ(late.try_receive().error().kind, BroadcastRecvError::Kind::Empty);

  // Re-registering an id replaces the entry and ends the first queue.
  auto [sb, ob] = ws_outbound_queue();
  hub.register_connection("a", std::move(sb));
  // A queue ends when its last sender is gone. The hub dropped its copy on re-registration, so
  // this one has to go as well before the wait below can report the end.
  sa = WsSender();  // the test's own copy of the first sender
  EXPECT_EQ(hub.connection_count(), 1u);
  EXPECT_EQ(next_frames(oa), "<closed>");

  // A connection whose drain ended: Closed, and the entry stays until unregistered.
  { WsOutbound gone = std::move(ob); }
  auto closed = hub.send_to("a", "x");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "connection channel closed: a");
  EXPECT_TRUE(hub.has_connection("a"));
  hub.unregister_connection("a");
  EXPECT_FALSE(hub.has_connection("a"));
  EXPECT_EQ(hub.connection_count(), 0u);
}

TEST(WsBroadcasterTest, SlowConnectionIsCutPastEightMiB) {
  WsBroadcaster hub = WsBroadcaster::create(4).value();
  auto [s, o] = ws_outbound_queue();
  hub.register_connection("slow", std::move(s));
  std::string mib(1u << 20, 'm');
  // Nothing drains the queue, so eight sends of 2^20 bytes leave exactly 8,388,608 bytes pending,
  // which is still accepted. The single byte sent next goes over.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(hub.send_to("slow", mib).has_value()) << i;
  auto over = hub.send_to("slow", "x");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, WsSendError::Kind::Closed);
  // The refused send also removes the entry, unlike a send to a queue whose reader has gone, which
  // leaves it registered.
  EXPECT_FALSE(hub.has_connection("slow"));
  // The end is reported at once although 8 MiB were pending: the backlog is discarded, not
  // delivered first.
  EXPECT_EQ(next_frames(o), "<closed>");  // the route closes the socket
}

TEST(WsRouteTest, PythonClientsBroadcastAndSendTo) {
  WsBroadcaster hub = WsBroadcaster::create(16).value();
  // Both branches go through the hub and not straight to the socket, so a "whoami" reply proves
  // that the connection is registered.
  auto handler = [](const WsContext& ctx, std::string msg) -> awaitable<void> {
    if (msg == "whoami") {
      (void)ctx.broadcaster.send_to(ctx.connection_id, "id:" + ctx.connection_id);
    } else {
      ctx.broadcaster.broadcast(ctx.connection_id, msg);
    }
    // Nothing is awaited here; this statement is what makes the lambda a coroutine.
    co_return;
  };
  http::Router r = build_websocket_route("/ws", handler, nullptr, hub);
  testing::ServerFixture f(r);
  auto out = testing::run_python(R"PY(
import asyncio, sys, websockets
url = "ws://127.0.0.1:%s/ws" % sys.argv[1]
async def main():
    a = await websockets.connect(url, compression="deflate")
    b = await websockets.connect(url)
    c = await websockets.connect(url)
    await a.send("whoami")
    me = await a.recv()
    print(me.startswith("id:"), len(me))
    # A client's handshake can finish before the server has put its session in the hub; a
    # reply sent through the hub shows b and c are there before a broadcasts.
    for peer in (b, c):
        await peer.send("whoami")
        await peer.recv()
    await a.send("hello all")
    print(await b.recv(), await c.recv())
    try:
        await asyncio.wait_for(a.recv(), 0.3)
        print("sender got its own message")
    except asyncio.TimeoutError:
        print("sender skipped")
    await b.close()
    await asyncio.sleep(0.2)
    await c.send("after b left")
    print(await a.recv())
    await a.close(); await c.close()
asyncio.run(main())
)PY",
                                 f.port());
  // The 39 is the three characters of "id:" plus a 36-character connection id.
  EXPECT_EQ(out.out, "True 39\nhello all hello all\nsender skipped\nafter b left\n");
  // The server may handle the closes after the script has exited, so the count is polled. The
  // expectation that follows is what fails the test and shows the actual count.
  test_support::eventually([&] { return hub.connection_count() == 0; });
  EXPECT_EQ(hub.connection_count(), 0u);
}

// A burst is sent in batches (corked writes): every frame still arrives, once and in order,
// both the broadcasts and the frames pushed to one connection in between.
TEST(WsRouteTest, BurstArrivesWholeAndInOrder) {
  // The capacity exceeds the 300 broadcasts of the burst, so a slow subscriber cannot lose any to
  // lag.
  WsBroadcaster hub = WsBroadcaster::create(1024).value();
  auto handler = [](const WsContext& ctx, std::string msg) -> awaitable<void> {
    if (msg == "burst") {
      // One handler call alternates the two delivery paths. Client a receives only the "p" frames,
      // as its own broadcasts are skipped, and client b only the "b" frames.
      for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        ctx.broadcaster.broadcast(ctx.connection_id, std::string("b").append(n));
        (void)ctx.broadcaster.send_to(ctx.connection_id, std::string("p").append(n));
      }
    }
    co_return;
  };
  http::Router r = build_websocket_route("/ws", handler, nullptr, hub);
  testing::ServerFixture f(r);
  auto out = testing::run_python(R"PY(
import asyncio, sys, websockets
url = "ws://127.0.0.1:%s/ws" % sys.argv[1]
async def main():
    a = await websockets.connect(url, max_queue=None)
    b = await websockets.connect(url, max_queue=None)
    await asyncio.sleep(0.2)
    await a.send("burst")
    got_b = [await b.recv() for _ in range(300)]
    got_a = [await a.recv() for _ in range(300)]
    print(got_b == ["b%d" % i for i in range(300)], got_a == ["p%d" % i for i in range(300)])
    await a.close(); await b.close()
asyncio.run(main())
)PY",
                                 f.port());
  // Whole lists are compared, so a lost, repeated or reordered frame turns one of these into
  // False.
  EXPECT_EQ(out.out, "True True\n");
}

// Batches are written by the route itself while Beast answers pings from its reader: a client
// that pings during a long burst, and stalls so the server's writes back up part way through a
// batch, gets every pong and every frame intact (each length form: 7-bit, 16-bit, 64-bit; copied
// and written in place).
TEST(WsRouteTest, PingsDuringBurstGetPongsAndFramesStayWhole) {
  WsBroadcaster hub = WsBroadcaster::create(1024).value();
  auto handler = [](const WsContext& ctx, std::string msg) -> awaitable<void> {
    if (msg == "burst") {
      // The script holds the same table and the same text formula, so both sides must change
      // together. The index prefix adds to the length: message 3 is "3:" plus 126 times 'd', 128
      // bytes in all, which needs the 16-bit length form.
      static constexpr std::size_t kSizes[] = {0, 1, 125, 126, 127, 4000, 16383, 16384, 65535, 65536, 70000};
      for (std::size_t i = 0; i < 400; ++i) {
        std::string text = std::to_string(i) + ":";
        text.append(kSizes[i % std::size(kSizes)], static_cast<char>('a' + i % 26));
        ctx.broadcaster.broadcast(ctx.connection_id, text);
      }
    }
    co_return;
  };
  http::Router r = build_websocket_route("/ws", handler, nullptr, hub);
  testing::ServerFixture f(r);
  auto out = testing::run_python(R"PY(
import asyncio, sys, time, websockets
url = "ws://127.0.0.1:%s/ws" % sys.argv[1]
SIZES = [0, 1, 125, 126, 127, 4000, 16383, 16384, 65535, 65536, 70000]
expected = ["%d:" % i + chr(97 + i % 26) * SIZES[i % len(SIZES)] for i in range(400)]
async def main():
    a = await websockets.connect(url)
    b = await websockets.connect(url, max_queue=None, max_size=None)
    await asyncio.sleep(0.2)
    await a.send("burst")
    got, pongs = [], []
    for i in range(400):
        got.append(await b.recv())
        if i % 25 == 0:
            pongs.append(await b.ping(b"ping%d" % i))
            time.sleep(0.03)  # stall the loop: the server's socket fills mid-batch
    await asyncio.wait_for(asyncio.gather(*pongs), 5)
    print(got == expected, len(pongs))
    await b.close()
    print(b.close_code)
    await a.close()
asyncio.run(main())
)PY",
                                 f.port());
  // Pings go out at i = 0, 25, up to 375, which makes 16. Code 1000 is the normal close, so the
  // connection survived the burst without a protocol error.
  EXPECT_EQ(out.out, "True 16\n1000\n");
}

// A client that closes in the middle of a burst gets the close reply as the last frame: the
// batches still waiting are dropped, never written after it, and what came before is whole.
TEST(WsRouteTest, CloseDuringBurstEndsWithTheCloseFrame) {
  WsBroadcaster hub = WsBroadcaster::create(1024).value();
  auto handler = [](const WsContext& ctx, std::string msg) -> awaitable<void> {
    // The burst is 600 frames of 20,000 bytes, 12 MB in total, aimed at a client that does not
    // read until it has sent its close frame.
    if (msg == "burst")
      for (int i = 0; i < 600; ++i) ctx.broadcaster.broadcast(ctx.connection_id, std::string(20000, 'z'));
    co_return;
  };
  http::Router r = build_websocket_route("/ws", handler, nullptr, hub);
  testing::ServerFixture f(r);
  // The second client is a raw socket that parses frames itself, so it sees the exact bytes up to
  // the end of the stream, including anything written after the close reply.
  auto out = testing::run_python(R"PY(
import asyncio, base64, os, socket, struct, sys, time, websockets
port = int(sys.argv[1])
def frame(opcode, payload):  # masked with a zero key
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + b"\0\0\0\0" + payload
async def main():
    a = await websockets.connect("ws://127.0.0.1:%d/ws" % port)
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: " + base64.b64encode(os.urandom(16)) + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(1)
    await asyncio.sleep(0.2)
    await a.send("burst")
    await asyncio.sleep(0.1)  # the server is now blocked on a full socket
    s.sendall(frame(8, struct.pack("!H", 1000)))
    data = b""
    s.settimeout(5)
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        data += chunk
    frames, at = [], 0
    while at < len(data):
        b0, b1 = data[at], data[at + 1] & 0x7F
        at += 2
        if b1 == 126:
            b1, at = struct.unpack("!H", data[at:at + 2])[0], at + 2
        elif b1 == 127:
            b1, at = struct.unpack("!Q", data[at:at + 8])[0], at + 8
        frames.append((b0, data[at:at + b1]))
        at += b1
    data_frames = frames[:-1]
    print(at == len(data), frames[-1] == (0x88, struct.pack("!H", 1000)),
          all(f == (0x81, b"z" * 20000) for f in data_frames), 0 < len(data_frames) < 600)
    await a.close()
asyncio.run(main())
)PY",
                                 f.port());
  // In order: the bytes end on a frame boundary, the last frame is a close echoing 1000, the
  // frames before it are complete text frames, and some but not all 600 arrived. The last check
  // shows that the close really cut the burst short.
  EXPECT_EQ(out.out, "True True True True\n");
}

}  // namespace
}  // namespace rudivir::orlan

#include "orlan/server.h"

#include "core/async/executor_host.h"
#include "core/async/sleep.h"
#include "orlan/tests/test_http.h"
#include "test_support/eventually.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>
#include <future>
#include <string>
#include <thread>

namespace rudivir::orlan::http {
namespace {

using boost::asio::awaitable;
using testing::run_python;
using testing::run_shell;
using testing::ServerFixture;

Router app() {
  Router r;
  r.get("/hello", [](Request) -> awaitable<Response> { co_return Response::text(200, "hello"); });
  r.get("/peer", [](Request req) -> awaitable<Response> {
    auto* peer = req.extensions.get<RemoteAddress>();
    co_return Response::text(200, peer && peer->port != 0 ? peer->ip : "none");
  });
  r.post("/echo", [](Request req) -> awaitable<Response> {
    Response resp = Response::text(200, std::move(req.body), "application/octet-stream");
    co_return resp;
  });
  r.route("/small", "POST", [](Request req) -> awaitable<Response> { co_return Response::text(200, std::to_string(req.body.size())); },
         RouteOptions{.body_limit = 100});
  r.get("/stream", [](Request) -> awaitable<Response> {
    Response resp = Response::text(200, "");
    resp.stream = chunks_stream({"alpha-", "", "beta-", "gamma"});
    co_return resp;
  });
  r.get("/slow", [](Request) -> awaitable<Response> {
    co_await core::async::sleep_for(std::chrono::milliseconds(400));
    co_return Response::text(200, "done");
  });
  r.get("/hang", [](Request) -> awaitable<Response> {
    co_await core::async::sleep_for(std::chrono::seconds(30));
    co_return Response::text(200, "late");
  });
  r.get("/inject", [](Request) -> awaitable<Response> {
    Response resp = Response::text(200, "x");
    resp.headers.add("x-evil", "a\r\nset-cookie: session=stolen");
    resp.headers.add("x-safe", "yes");
    co_return resp;
  });
  r.get("/big", [](Request) -> awaitable<Response> {
    std::string body(16u << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    co_return Response::text(200, std::move(body), "application/octet-stream");
  });
  r.get("/bytes/{n}", [](Request req) -> awaitable<Response> {
    const std::size_t n = std::stoul(std::string(*req.extensions.get<PathParams>()->get("n")));
    std::string body(n, '\0');
    for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 23);
    co_return Response::text(200, std::move(body), "application/octet-stream");
  });
  r.get("/status/{n}", [](Request req) -> awaitable<Response> {
    auto n = std::stoi(std::string(*req.extensions.get<PathParams>()->get("n")));
    co_return Response::text(static_cast<std::uint16_t>(n), "carried body");
  });
  return r;
}

ServerConfig small_limits() {
  ServerConfig c;
  c.body_limit = 4096;
  return c;
}

TEST(ServerTest, CurlBasics) {
  ServerFixture f(app(), small_limits());
  // A body of 5000 bytes, in a file of this run's own (other runs may share the machine).
  char big[] = "/tmp/orlan-5k-XXXXXX";
  const int big_fd = ::mkstemp(big);
  ASSERT_GE(big_fd, 0);
  ::close(big_fd);
  const std::string at_big = std::string("@") + big;
  // Keep-alive: the second request reuses the first connection.
  auto keep = run_shell("curl -s -o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' " + f.url("/hello") + " " +
                        f.url("/hello"));
  EXPECT_EQ(keep.out, "200 1\n200 0\n");

  struct Case {
    std::string args;
    std::string expect;
  } cases[] = {
      {"-s " + f.url("/hello"), "hello"},
      {"-s " + f.url("/peer"), "127.0.0.1"},
      {"-s -o /dev/null -w '%{http_code}' " + f.url("/missing"), "404"},
      // HEAD: the length of the GET body, no body.
      {"-s -I " + f.url("/hello") + " | tr -d '\\r' | tr A-Z a-z | grep -e '^content-length' -e '^http'",
       "http/1.1 200 ok\ncontent-length: 5\n"},
      // A chunked upload is read whole.
      {"-s -H 'Transfer-Encoding: chunked' --data-binary 'abc123' " + f.url("/echo"), "abc123"},
      // Bodies past the cap: by Content-Length and by chunks.
      {"-s -w ' %{http_code}' --data-binary " + at_big + " " + f.url("/echo"), "length limit exceeded 413"},
      {"-s -w ' %{http_code}' -H 'Transfer-Encoding: chunked' --data-binary " + at_big + " " + f.url("/echo"),
       "length limit exceeded 413"},
      // A route's own cap is smaller than the server's.
      {"-s -w ' %{http_code}' --data-binary " + at_big + " " + f.url("/small"), "length limit exceeded 413"},
      {"-s --data-binary 0123456789 " + f.url("/small"), "10"},
      // A header block past 64 KiB.
      {"-s -o /dev/null -w '%{http_code}' -H \"x-big: $(head -c 70000 /dev/zero | tr '\\0' a)\" " + f.url("/hello"),
       "431"},
      // Handler statuses that cannot end a request, and bodyless statuses.
      {"-s -w ' %{http_code}' " + f.url("/status/150"), "carried body 500"},
      {"-s -w '[%{size_download}] %{http_code}' " + f.url("/status/204"), "[0] 204"},
      {"-s -w '[%{size_download}] %{http_code}' " + f.url("/status/304"), "[0] 304"},
      {"-s -w ' %{http_code}' " + f.url("/status/1000"), "carried body 500"},
  };
  run_shell("head -c 5000 /dev/zero > " + std::string(big));
  for (const Case& c : cases) EXPECT_EQ(run_shell("curl " + c.args).out, c.expect) << c.args;
  ::unlink(big);
}

TEST(ServerTest, RawSocketContinueStreamingAndInjection) {
  ServerFixture f(app(), small_limits());
  auto r = run_python(R"PY(
import socket, sys
port = int(sys.argv[1])
def conn():
    s = socket.create_connection(("127.0.0.1", port)); s.settimeout(5); return s
def read_until(s, marker):
    data = b""
    while marker not in data:
        chunk = s.recv(65536)
        if not chunk: break
        data += chunk
    return data
# 100-continue: the interim answer comes before any body byte is sent.
s = conn()
s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")
interim = read_until(s, b"\r\n\r\n")
print("interim", interim.split(b"\r\n")[0].decode())
s.sendall(b"hello")
final = read_until(s, b"hello")
print("final", final.split(b"\r\n")[0].decode(), final.endswith(b"hello"))
# Too large with 100-continue: refused at once, no interim answer.
s = conn()
s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999\r\nExpect: 100-continue\r\n\r\n")
print("big", read_until(s, b"exceeded").split(b"\r\n")[0].decode())
# Streaming answer: chunked framing, empty chunk skipped.
s = conn()
s.sendall(b"GET /stream HTTP/1.1\r\nHost: x\r\n\r\n")
body = read_until(s, b"0\r\n\r\n")
print("chunked", b"transfer-encoding: chunked" in body.lower(), body.split(b"\r\n\r\n", 1)[1])
# Header injection from a handler never reaches the wire.
s = conn()
s.sendall(b"GET /inject HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
raw = read_until(s, b"\r\n\r\nx")
print("inject", b"set-cookie" in raw.lower(), b"x-safe: yes" in raw.lower())
# A client header holding a bare CR is refused.
s = conn()
s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n")
print("crlf", read_until(s, b"\r\n").split(b"\r\n")[0].decode())
)PY",
                      f.port());
  EXPECT_EQ(r.out,
            "interim HTTP/1.1 100 Continue\n"
            "final HTTP/1.1 200 OK True\n"
            "big HTTP/1.1 413 Payload Too Large\n"
            "chunked True b'6\\r\\nalpha-\\r\\n5\\r\\nbeta-\\r\\n5\\r\\ngamma\\r\\n0\\r\\n\\r\\n'\n"
            "inject False True\n"
            "crlf HTTP/1.1 400 Bad Request\n");
}

// Requests sent together are answered in order on the one connection; an answer larger than
// the socket takes at once reaches a client that reads late whole, and the connection goes on.
TEST(ServerTest, KeptAliveConnectionsAnswerPipelinedAndLargeRequests) {
  ServerFixture f(app(), small_limits());
  auto r = run_python(R"PY(
import socket, sys, time
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port)); s.settimeout(10)
f = s.makefile("rb")
def answer():
    status = f.readline().split(b" ")[1].decode()
    length = 0
    while True:
        line = f.readline()
        if line == b"\r\n": break
        name, _, value = line.partition(b":")
        if name.lower() == b"content-length": length = int(value)
    return status, f.read(length)
s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
          b"GET /missing HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
print([answer() for _ in range(4)])
s.sendall(b"GET /big HTTP/1.1\r\nHost: x\r\n\r\n")
time.sleep(0.3)
status, body = answer()
print(status, len(body), body == (bytes(range(97, 120)) * ((16 << 20) // 23 + 1))[:16 << 20])
s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
print(answer())
)PY",
                      f.port());
  EXPECT_EQ(r.out,
            "[('200', b'hello'), ('200', b'abc'), ('404', b''), ('200', b'hello')]\n"
            "200 16777216 True\n"
            "('200', b'hello')\n");
}

// Long answers leave their buffers to the long request bodies read after them, on the same
// connection and on others: each body arrives exactly as sent, whatever was in the buffer
// before, shorter or longer than it, and after an answer too large to be kept.
TEST(ServerTest, LongBodiesReadIntoBuffersOfEarlierAnswers) {
  ServerFixture f(app(), ServerConfig{});
  auto r = run_python(R"PY(
import socket, sys
port = int(sys.argv[1])
def connect():
    s = socket.create_connection(("127.0.0.1", port)); s.settimeout(10)
    return s, s.makefile("rb")
def answer(f):
    status = f.readline().split(b" ")[1].decode()
    length = 0
    while True:
        line = f.readline()
        if line == b"\r\n": break
        name, _, value = line.partition(b":")
        if name.lower() == b"content-length": length = int(value)
    return status, f.read(length)
def pattern(n):
    return (bytes(range(97, 120)) * (n // 23 + 1))[:n]
a, fa = connect()
b, fb = connect()
results = []
for s, f, step in [(a, fa, 300000), (a, fa, ("echo", 200000, b"b")), (a, fa, ("echo", 70000, b"c")),
                   (b, fb, ("echo", 250000, b"d")), (a, fa, 5000000), (b, fb, ("echo", 100000, b"e")),
                   (a, fa, ("echo", 1048576, b"f")), (b, fb, ("echo", 1048000, b"g"))]:
    if isinstance(step, int):
        s.sendall(b"GET /bytes/%d HTTP/1.1\r\nHost: x\r\n\r\n" % step)
        status, body = answer(f)
        results.append((status, body == pattern(step)))
    else:
        _, n, byte = step
        s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % n + byte * n)
        status, body = answer(f)
        results.append((status, body == byte * n))
print(results)
)PY",
                      f.port());
  EXPECT_EQ(r.out, "[('200', True), ('200', True), ('200', True), ('200', True), ('200', True), ('200', True), "
                   "('200', True), ('200', True)]\n");
}

// Many answers asked for at once and read late fill the socket: answers sent whole from the
// connection's buffer (short bodies, headers alone) and answers with a long body sent from
// where it is both go on where the socket left them, every byte in order.
TEST(ServerTest, AnswersReadLateArriveWhole) {
  ServerFixture f(app(), small_limits());
  auto r = run_python(R"PY(
import socket, sys, time
port = int(sys.argv[1])
sizes = [1, 12000, 16383, 16384, 40000, 0, 9000] * 60
s = socket.create_connection(("127.0.0.1", port)); s.settimeout(20)
f = s.makefile("rb")
s.sendall(b"".join(b"GET /bytes/%d HTTP/1.1\r\nHost: x\r\n\r\n" % n for n in sizes) + b"HEAD /bytes/5 HTTP/1.1\r\nHost: x\r\n\r\n")
time.sleep(0.5)
bad = 0
for n in sizes:
    status = f.readline().split(b" ")[1]
    length = 0
    while True:
        line = f.readline()
        if line == b"\r\n": break
        name, _, value = line.partition(b":")
        if name.lower() == b"content-length": length = int(value)
    body = f.read(length)
    if status != b"200" or length != n or body != (bytes(range(97, 120)) * (n // 23 + 1))[:n]: bad += 1
head = b""
while not head.endswith(b"\r\n\r\n"): head += f.read(1)
print(len(sizes), bad, b"Content-Length: 5" in head)
)PY",
                      f.port());
  EXPECT_EQ(r.out, "420 0 True\n");
}

TEST(ServerTest, PythonClients) {
  ServerFixture f(app(), small_limits());
  auto r = run_python(R"PY(
import sys, requests, httpx
base = "http://127.0.0.1:%s" % sys.argv[1]
with requests.Session() as s:
    a = s.get(base + "/hello"); b = s.post(base + "/echo", data=b"xyz")
    print(a.status_code, a.text, b.text, a.headers.get("connection"))
    print("stream", b"".join(s.get(base + "/stream", stream=True).iter_content(3)).decode())
    print(s.head(base + "/hello").headers["content-length"])
with httpx.Client() as c:
    print(c.get(base + "/stream").text, c.post(base + "/echo", content=b"q" * 5000).status_code)
)PY",
                      f.port());
  EXPECT_EQ(r.out, "200 hello xyz None\nstream alpha-beta-gamma\n5\nalpha-beta-gamma 413\n");
}

TEST(ServerTest, DrainLetsInFlightRequestsFinish) {
  auto handling = std::make_shared<std::atomic<bool>>(false);
  Router r = app();
  r.get("/slow-seen", [handling](Request) -> awaitable<Response> {
    handling->store(true);
    co_await core::async::sleep_for(std::chrono::milliseconds(400));
    co_return Response::text(200, "done");
  });
  ServerFixture f(std::move(r));
  auto slow = std::async(std::launch::async, [&] {
    return run_shell("curl -s -D - " + f.url("/slow-seen") + " | tr -d '\\r' | grep -i -e '^connection' -e done").out;
  });
  // The drain begins once the request is being handled, not merely connected.
  ASSERT_TRUE(test_support::eventually([&] { return handling->load(); }));
  auto started = std::chrono::steady_clock::now();
  f.server().begin_shutdown();
  // New connections are refused once the acceptor is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(run_shell("curl -s -o /dev/null -w '%{http_code}' " + f.url("/hello")).out, "000");
  EXPECT_TRUE(f.server().wait_drained(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(slow.get(), "Connection: close\ndone\n");
}

// A streamed body that sends one frame and then waits.
class StalledStream final : public BodyStream {
 public:
  explicit StalledStream(std::shared_ptr<std::atomic<int>> outcome) : outcome_(std::move(outcome)) {}
  awaitable<std::expected<std::optional<BodyFrame>, std::string>> next() override {
    if (!sent_) {
      sent_ = true;
      co_return std::optional<BodyFrame>(BodyFrame{"first", std::nullopt});
    }
    outcome_->store(3);
    auto slept = co_await core::async::sleep_for(std::chrono::seconds(30));
    outcome_->store(slept ? 1 : 2);
    co_return std::optional<BodyFrame>();
  }

 private:
  std::shared_ptr<std::atomic<int>> outcome_;
  bool sent_ = false;
};

TEST(ServerTest, HardCancelCutsHangingRequests) {
  // The waits of a handler and of a streamed body are cancelled, and both have ended by the
  // time the drain returns. Outcomes: 3 waiting, 1 slept through, 2 cancelled.
  auto handler_outcome = std::make_shared<std::atomic<int>>(0);
  auto stream_outcome = std::make_shared<std::atomic<int>>(0);
  Router r = app();
  r.get("/hang-watched", [handler_outcome](Request) -> awaitable<Response> {
    handler_outcome->store(3);
    auto slept = co_await core::async::sleep_for(std::chrono::seconds(30));
    handler_outcome->store(slept ? 1 : 2);
    co_return Response::text(200, "late");
  });
  r.get("/stalled", [stream_outcome](Request) -> awaitable<Response> {
    Response resp = Response::text(200, "");
    resp.stream = std::make_shared<StalledStream>(stream_outcome);
    co_return resp;
  });
  ServerFixture f(std::move(r));
  auto hang = std::async(std::launch::async, [&] {
    return run_shell("curl -s -o /dev/null -w '%{http_code}' " + f.url("/hang-watched")).out;
  });
  auto stalled = std::async(std::launch::async, [&] { return run_shell("curl -s " + f.url("/stalled")).out; });
  // Both requests are waiting (an idle connection would be closed at once by the drain).
  ASSERT_TRUE(test_support::eventually([&] { return handler_outcome->load() == 3 && stream_outcome->load() == 3; }));
  auto started = std::chrono::steady_clock::now();
  f.server().shutdown(std::chrono::milliseconds(300));
  auto spent = std::chrono::steady_clock::now() - started;
  EXPECT_GE(spent, std::chrono::milliseconds(250));
  EXPECT_LT(spent, std::chrono::seconds(20));  // not the waits' half minute
  EXPECT_EQ(f.server().open_connections(), 0u);
  EXPECT_EQ(handler_outcome->load(), 2);
  EXPECT_EQ(stream_outcome->load(), 2);
  EXPECT_EQ(hang.get(), "000");  // cut without an answer
  EXPECT_EQ(stalled.get(), "first");  // cut before the body's end
}

// Each connection stays on one of the server's own loops (pool threads, so blocking waits are
// refused there), the next connection goes to the next loop, and work a handler leaves on its
// loop still completes when the server goes.
TEST(ServerTest, ConnectionsRunOnTheServersLoops) {
  auto late = std::make_shared<std::atomic<bool>>(false);
  Router r;
  r.get("/thread", [](Request) -> awaitable<Response> {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    co_return Response::text(200, std::string(name) + (core::async::on_executor_pool_thread() ? " pool" : " other"));
  });
  r.get("/leave", [late](Request) -> awaitable<Response> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        [late]() -> awaitable<void> {
          // Long enough to be still pending when the server goes, however slowly the
          // client's remaining steps run.
          (void)co_await core::async::sleep_for(std::chrono::milliseconds(2000));
          late->store(true);
        },
        boost::asio::detached);
    co_return Response::text(200, "left");
  });
  ServerConfig config;
  config.loops = 2;
  std::optional<ServerFixture> f(std::in_place, std::move(r), config);
  auto seen = run_python(R"PY(
import http.client, sys
conns = [http.client.HTTPConnection("127.0.0.1", int(sys.argv[1])) for _ in range(3)]
for c in conns:
    names = set()
    for _ in range(3):
        c.request("GET", "/thread"); names.add(c.getresponse().read().decode())
    print(" ".join(sorted(names)))
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
c.request("GET", "/leave"); print(c.getresponse().read().decode())
)PY",
                         f->port());
  EXPECT_EQ(seen.out, "orlan-http0-0 pool\norlan-http1-0 pool\norlan-http0-0 pool\nleft\n");
  EXPECT_FALSE(late->load());
  f.reset();
  EXPECT_TRUE(late->load());
}

// A connection whose serving starts after the drain began ends at once, before its first
// wait; the spawned coroutine's last steps still touch the connection's cancellation, which
// must outlive them (a use after free here crashed servers at shutdown now and then).
TEST(ServerTest, ConnectionsAcceptedAsTheDrainBeginsEndCleanly) {
  auto blocking = std::make_shared<std::atomic<bool>>(false);
  Router r;
  r.get("/block", [blocking](Request) -> awaitable<Response> {
    // Holds the loop's thread, so connections accepted meanwhile start serving only later.
    blocking->store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    co_return Response::text(200, "unblocked");
  });
  ServerConfig config;
  config.loops = 1;
  std::optional<ServerFixture> f(std::in_place, std::move(r), config);
  auto connect_to = [port = f->port()] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  const int first = connect_to();
  static constexpr std::string_view kBlock = "GET /block HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(first, kBlock.data(), kBlock.size(), 0), static_cast<ssize_t>(kBlock.size()));
  test_support::eventually([&] { return blocking->load(); });
  ASSERT_TRUE(blocking->load());
  std::vector<int> late;
  for (int i = 0; i < 8; ++i) late.push_back(connect_to());
  // The accept loop (on the fixture's threads) takes them in while the loop is held.
  test_support::eventually([&] { return f->server().open_connections() >= 9; });
  EXPECT_EQ(f->server().open_connections(), 9u);
  f->server().begin_shutdown();
  EXPECT_TRUE(f->server().wait_drained(std::chrono::seconds(5)));
  char reply[256] = {};
  const ssize_t got = ::recv(first, reply, sizeof reply - 1, 0);
  ASSERT_GT(got, 0);
  EXPECT_NE(std::string_view(reply, static_cast<std::size_t>(got)).find("unblocked"), std::string_view::npos);
  f.reset();
  for (int fd : late) {
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed without an answer
    ::close(fd);
  }
  ::close(first);
}

// A child process started while the server runs inherits none of its sockets: once the
// server is gone, its port refuses connections and its clients see the end of theirs.
TEST(ServerTest, ChildProcessesKeepNoSocketOfTheServer) {
  std::optional<ServerFixture> f(std::in_place, app());
  const std::uint16_t port = f->port();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval wait{3, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  test_support::eventually([&] { return f->server().open_connections() != 0; });
  ASSERT_EQ(f->server().open_connections(), 1u);
  pid_t child = 0;
  char sleep_arg[] = "sleep", seconds[] = "10";
  char* argv[] = {sleep_arg, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  f.reset();
  char byte = 0;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0);  // the end, not a timeout (-1)
  ::close(client);
  const int late = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(late, reinterpret_cast<sockaddr*>(&addr), sizeof addr), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(late);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A loop polls a while before it sleeps; that must neither change what is served nor keep
// a loop that ran out of work from ending (the budget here is far longer than the wait, so
// a shutdown that waited the budget out is told from a merely slow one on a loaded machine).
TEST(ServerTest, BusyPollingLoopsServeAndEndOnTime) {
  for (auto budget : {std::chrono::microseconds(0), std::chrono::microseconds(3 * test_support::kHangLimit)}) {
    SCOPED_TRACE(budget.count());
    Router r;
    r.get("/n/{v}", [](Request req) -> awaitable<Response> {
      co_return Response::text(200, std::string(req.extensions.get<PathParams>()->get("v").value_or("")));
    });
    ServerConfig config;
    config.loops = 1;
    config.busy_poll = budget;
    std::optional<ServerFixture> f(std::in_place, std::move(r), config);
    auto seen = run_python(R"PY(
import http.client, sys, time
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
out = []
for i in range(5):
    c.request("GET", "/n/%d" % i); out.append(c.getresponse().read().decode())
    if i == 2: time.sleep(0.05)
c.close()
print(" ".join(out))
)PY",
                           f->port());
    EXPECT_EQ(seen.out, "0 1 2 3 4\n");
    const auto start = std::chrono::steady_clock::now();
    f.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, test_support::kHangLimit);
  }
}

TEST(ServerTest, BindRefusesBadAddressAndBusyPort) {
  core::async::ThreadPoolHost h("orlan-bind", 1);
  EXPECT_FALSE(HttpServer::bind(h.executor(), {.host = "not-an-address"}, Router()).has_value());
  auto first = HttpServer::bind(h.executor(), {.host = "127.0.0.1", .port = 0}, Router());
  ASSERT_TRUE(first.has_value());
  auto clash = HttpServer::bind(h.executor(), {.host = "127.0.0.1", .port = (*first)->port()}, Router());
  EXPECT_FALSE(clash.has_value());
}


ServerConfig short_deadlines() {
  ServerConfig c;
  c.limits.header_timeout = std::chrono::milliseconds(400);
  c.limits.body_timeout = std::chrono::milliseconds(400);
  c.limits.body_min_rate = 1000;
  c.limits.idle_timeout = std::chrono::milliseconds(400);
  return c;
}

// Each connection is closed at its deadline: idle after an answer, inside the header block
// (also while bytes keep trickling in), inside the body, and a body slower than the minimum
// rate; a client that keeps up is served.
TEST(ServerLimitsTest, DeadlinesCloseIdleAndHalfSentConnections) {
  ServerFixture f(app(), short_deadlines());
  auto r = run_python(R"PY(
import socket, sys, time
port = int(sys.argv[1])
def closed_after(send, pace=None):
    s = socket.create_connection(("127.0.0.1", port)); s.settimeout(5)
    start = time.monotonic(); data = b""
    if pace is None:
        s.sendall(send)
    try:
        if pace is not None:
            for b in send:
                s.sendall(bytes([b])); time.sleep(pace)
        while True:
            chunk = s.recv(65536)
            if not chunk: break
            data += chunk
    except (ConnectionResetError, BrokenPipeError):
        pass
    spent = time.monotonic() - start
    return ("closed at deadline" if 0.25 < spent < 2.5 else "closed after %.2fs" % spent), data.split(b"\r\n")[0].decode()
print("idle", *closed_after(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"))
print("half header", *closed_after(b"GET /hello HTTP/1.1\r\nHost: x\r\n"))
print("slow header", *closed_after(b"GET /hello HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 40, pace=0.05))
print("half body", *closed_after(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"))
# 40 body bytes at 10 a second: far below 1000 bytes a second.
print("slow body", *closed_after(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n" + b"b" * 40, pace=0.1)[0:1])
# A body that keeps the rate, across its first deadline, is read and answered.
s = socket.create_connection(("127.0.0.1", port)); s.settimeout(5)
s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3000\r\n\r\n")
for i in range(6):
    s.sendall(b"c" * 500); time.sleep(0.1)
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk: break
    data += chunk
print("steady body", data.split(b"\r\n")[0].decode(), data.endswith(b"c" * 3000))
)PY",
                      f.port());
  EXPECT_EQ(r.out,
            "idle closed at deadline HTTP/1.1 200 OK\n"
            "half header closed at deadline \n"
            "slow header closed at deadline \n"
            "half body closed at deadline \n"
            "slow body closed at deadline\n"
            "steady body HTTP/1.1 200 OK True\n");
  EXPECT_EQ(f.server().open_connections(), 0u);
}

// On a kept-alive connection each request starts its deadlines afresh: requests that come
// faster than the deadline are served past it for as long as they keep coming, and a header
// deadline shorter than the idle one still cuts a half-sent request on time.
TEST(ServerLimitsTest, KeptAliveDeadlinesFollowEachRequest) {
  ServerConfig config = short_deadlines();
  config.limits.idle_timeout = std::chrono::milliseconds(3000);
  ServerFixture f(app(), config);
  auto r = run_python(R"PY(
import socket, sys, time
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port)); s.settimeout(5)
def ask():
    s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while b"hello" not in data:
        chunk = s.recv(65536)
        if not chunk: return "closed"
        data += chunk
    return data.split(b"\r\n")[0].decode()
start = time.monotonic()
answers = set()
while time.monotonic() - start < 1.5:
    answers.add(ask()); time.sleep(0.1)
print("paced", *sorted(answers))
time.sleep(0.6)  # past the header deadline, inside the idle one
print("after a pause", ask())
s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n")
start = time.monotonic()
try:
    rest = s.recv(65536)
except ConnectionResetError:
    rest = b""
spent = time.monotonic() - start
print("half header", "closed at deadline" if not rest and 0.25 < spent < 1.5 else "closed after %.2fs" % spent)
)PY",
                      f.port());
  EXPECT_EQ(r.out,
            "paced HTTP/1.1 200 OK\n"
            "after a pause HTTP/1.1 200 OK\n"
            "half header closed at deadline\n");
  EXPECT_EQ(f.server().open_connections(), 0u);
}

// With the cap reached a new connection hears 503 and is closed, while the admitted ones are
// served; the per-peer cap counts each address apart.
TEST(ServerLimitsTest, ConnectionCaps) {
  ServerConfig config;
  config.limits.max_connections = 3;
  config.limits.max_connections_per_peer = 2;
  ServerFixture f(app(), config);
  auto r = run_python(R"PY(
import socket, sys, time
port = int(sys.argv[1])
def conn(source="127.0.0.1"):
    s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0)); s.settimeout(5); return s
def ask(s, close=False):
    s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n" + (b"Connection: close\r\n" if close else b"") + b"\r\n")
    data = b""
    while b"hello" not in data and b"connections" not in data:
        chunk = s.recv(65536)
        if not chunk: break
        data += chunk
    return data.split(b"\r\n")[0].decode()
def refused(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk: break
        data += chunk
    return data.split(b"\r\n")[0].decode() + " / " + data.split(b"\r\n\r\n")[-1].decode()
a, b = conn(), conn()
print("a", ask(a)); print("b", ask(b))
print("third from the same peer:", refused(conn()))
c = conn("127.0.0.2")
print("c from another peer", ask(c))
print("past the total:", refused(conn("127.0.0.3")))
print("a again", ask(a))
a.close(); time.sleep(0.2)
print("after a left", ask(conn(), close=True))
)PY",
                      f.port());
  EXPECT_EQ(r.out,
            "a HTTP/1.1 200 OK\n"
            "b HTTP/1.1 200 OK\n"
            "third from the same peer: HTTP/1.1 503 Service Unavailable / too many connections\n"
            "c from another peer HTTP/1.1 200 OK\n"
            "past the total: HTTP/1.1 503 Service Unavailable / too many connections\n"
            "a again HTTP/1.1 200 OK\n"
            "after a left HTTP/1.1 200 OK\n");
}

// Framing that two peers could read two ways gets 400 and a closed connection, so a request
// hidden in a body is never answered; HTTP/1.0 with a Transfer-Encoding is answered, then
// closed. Each case is followed, on the same connection, by a plain request.
TEST(ServerLimitsTest, AmbiguousFramingIsRefused) {
  ServerFixture f(app());
  auto r = run_python(R"PY(
import socket, sys
port = int(sys.argv[1])
hidden = b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
after = b"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
post = lambda headers, body=b"": b"POST /echo HTTP/1.1\r\nHost: x\r\n" + headers + b"\r\n" + body
cases = [
    ("te identity", post(b"Transfer-Encoding: identity\r\n", hidden)),
    ("te chunked, identity", post(b"Transfer-Encoding: chunked, identity\r\n", b"0\r\n\r\n" + hidden)),
    ("te gzip with length", post(b"Transfer-Encoding: gzip\r\nContent-Length: %d\r\n" % len(hidden), hidden)),
    ("te xchunked", post(b"Transfer-Encoding: xchunked\r\n", hidden)),
    ("te twice", post(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n")),
    ("te chunked then length", post(b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"0\r\n\r\n")),
    ("te Chunked", post(b"Transfer-Encoding: Chunked\r\n", b"3\r\nabc\r\n0\r\n\r\n")),
    ("http/1.0 te chunked", b"POST /echo HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("obs-fold", b"GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n"),
    ("obs-fold tab", b"GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n"),
    ("space before first field", b"GET /hello HTTP/1.1\r\n Host: x\r\n\r\n"),
    ("absolute-form", b"GET http://x/hello HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("asterisk get", b"GET * HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("authority-form", b"CONNECT x:80 HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("asterisk options", b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"),
]
for name, raw in cases:
    s = socket.create_connection(("127.0.0.1", port)); s.settimeout(5)
    s.sendall(raw + after)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk: break
            data += chunk
    except ConnectionResetError:
        pass
    print(name, "|", data.split(b"\r\n")[0].decode(), "|", data.count(b"HTTP/1."), "answer(s)")
)PY",
                      f.port());
  EXPECT_EQ(r.out,
            "te identity | HTTP/1.1 400 Bad Request | 1 answer(s)\n"
            "te chunked, identity | HTTP/1.1 400 Bad Request | 1 answer(s)\n"
            "te gzip with length | HTTP/1.1 400 Bad Request | 1 answer(s)\n"
            "te xchunked | HTTP/1.1 400 Bad Request | 1 answer(s)\n"
            "te twice | HTTP/1.1 400 Bad Request | 1 answer(s)\n"
            "te chunked then length | HTTP/1.1 400 Bad Request | 1 answer(s)\n"
            "te Chunked | HTTP/1.1 200 OK | 2 answer(s)\n"
            "http/1.0 te chunked | HTTP/1.0 200 OK | 1 answer(s)\n"
            "obs-fold | HTTP/1.1 400 Bad Request | 1 answer(s)\n"
            "obs-fold tab | HTTP/1.1 400 Bad Request | 1 answer(s)\n"
            "space before first field | HTTP/1.1 400 Bad Request | 1 answer(s)\n"
            "absolute-form | HTTP/1.1 400 Bad Request | 1 answer(s)\n"
            "asterisk get | HTTP/1.1 400 Bad Request | 1 answer(s)\n"
            "authority-form | HTTP/1.1 400 Bad Request | 1 answer(s)\n"
            "asterisk options | HTTP/1.1 404 Not Found | 2 answer(s)\n");
}

// The child of the test below: a server whose descriptor limit leaves room for a few
// connections only. It reports its CPU time over the run, which lasts until the parent has
// made the file RUDIVIR_TEST_EMFILE_CHILD names.
TEST(ServerLimitsChild, ServeUnderLowDescriptorLimit) {
  if (!std::getenv("RUDIVIR_TEST_EMFILE_CHILD")) GTEST_SKIP() << "the child process of AcceptBacksOffWhenOutOfDescriptors";
  ServerFixture f(app());
  std::size_t open = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++open;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = open + 4;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::printf("port=%u\n", static_cast<unsigned>(f.port()));
  std::fflush(stdout);
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const std::string done = std::getenv("RUDIVIR_TEST_EMFILE_CHILD");
  test_support::eventually([&] { return ::access(done.c_str(), F_OK) == 0; }, std::chrono::seconds(60));
  ::getrusage(RUSAGE_SELF, &after);
  auto ms = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
  };
  std::printf("cpu_ms=%ld\n", static_cast<long>(ms(after) - ms(before)));
  std::fflush(stdout);
}

// Out of descriptors, the accept loop waits between tries and warns once a second at most;
// once descriptors are free again it serves.
TEST(ServerLimitsTest, AcceptBacksOffWhenOutOfDescriptors) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  char done[] = "/tmp/orlan-emfile-XXXXXX";
  ASSERT_NE(::mkdtemp(done), nullptr);
  const std::string done_file = std::string(done) + "/done";
  const std::string command = "RUDIVIR_TEST_EMFILE_CHILD=" + done_file + " " + std::string(self) +
                              " --gtest_filter=ServerLimitsChild.ServeUnderLowDescriptorLimit 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string out;
  int port = 0;
  char line[4096];
  while (port == 0 && std::fgets(line, sizeof line, child)) {
    out += line;
    std::sscanf(line, "port=%d", &port);
  }
  ASSERT_NE(port, 0) << out;
  // Thirty connections that send nothing: the child runs out of descriptors after a few.
  std::vector<int> held;
  const auto hold_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  for (int fd : held) ::close(fd);
  // A busy machine may stretch the two seconds; the warnings are counted against what it was.
  const auto held_secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - hold_start);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string served =
      run_shell("curl -s -m 30 http://127.0.0.1:" + std::to_string(port) + "/hello").out;
  std::ofstream(done_file).put('\n');
  while (std::fgets(line, sizeof line, child)) out += line;
  ::pclose(child);
  std::filesystem::remove_all(done);
  EXPECT_EQ(served, "hello");
  long cpu_ms = -1;
  std::size_t warnings = 0;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    std::sscanf(l.c_str(), "cpu_ms=%ld", &cpu_ms);
    if (l.find("accept failed") != std::string::npos) ++warnings;
  }
  ASSERT_GE(cpu_ms, 0) << out;
  EXPECT_LT(cpu_ms, 500) << out;  // a loop that spins burns the whole two seconds
  EXPECT_GE(warnings, 1u) << out;
  EXPECT_LE(warnings, 2u + static_cast<std::size_t>(held_secs.count())) << out;
}

}  // namespace
}  // namespace rudivir::orlan::http

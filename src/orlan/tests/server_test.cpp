#include "orlan/server.h"

#include "core/async/sleep.h"
#include "orlan/tests/test_http.h"

#include <gtest/gtest.h>

#include <chrono>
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
      {"-s -w ' %{http_code}' --data-binary @/tmp/orlan-5k " + f.url("/echo"), "length limit exceeded 413"},
      {"-s -w ' %{http_code}' -H 'Transfer-Encoding: chunked' --data-binary @/tmp/orlan-5k " + f.url("/echo"),
       "length limit exceeded 413"},
      // A route's own cap is smaller than the server's.
      {"-s -w ' %{http_code}' --data-binary @/tmp/orlan-5k " + f.url("/small"), "length limit exceeded 413"},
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
  run_shell("head -c 5000 /dev/zero > /tmp/orlan-5k");
  for (const Case& c : cases) EXPECT_EQ(run_shell("curl " + c.args).out, c.expect) << c.args;
  ::unlink("/tmp/orlan-5k");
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
  ServerFixture f(app());
  auto slow = std::async(std::launch::async, [&] {
    return run_shell("curl -s -D - " + f.url("/slow") + " | tr -d '\\r' | grep -i -e '^connection' -e done").out;
  });
  // Wait until the request is being handled.
  for (int i = 0; i < 200 && f.server().open_connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto started = std::chrono::steady_clock::now();
  f.server().begin_shutdown();
  // New connections are refused once the acceptor is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(run_shell("curl -s -o /dev/null -w '%{http_code}' " + f.url("/hello")).out, "000");
  EXPECT_TRUE(f.server().wait_drained(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(slow.get(), "Connection: close\ndone\n");
}

TEST(ServerTest, HardCancelCutsHangingRequests) {
  ServerFixture f(app());
  auto hang = std::async(std::launch::async, [&] {
    return run_shell("curl -s -o /dev/null -w '%{http_code}' " + f.url("/hang")).out;
  });
  // An idle keep-alive connection is closed at once by the drain.
  for (int i = 0; i < 200 && f.server().open_connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto started = std::chrono::steady_clock::now();
  f.server().shutdown(std::chrono::milliseconds(300));
  auto spent = std::chrono::steady_clock::now() - started;
  EXPECT_GE(spent, std::chrono::milliseconds(250));
  EXPECT_LT(spent, std::chrono::seconds(5));
  EXPECT_EQ(f.server().open_connections(), 0u);
  EXPECT_EQ(hang.get(), "000");  // cut without an answer
}

TEST(ServerTest, BindRefusesBadAddressAndBusyPort) {
  core::async::ThreadPoolHost h("orlan-bind", 1);
  EXPECT_FALSE(HttpServer::bind(h.executor(), {.host = "not-an-address"}, Router()).has_value());
  auto first = HttpServer::bind(h.executor(), {.host = "127.0.0.1", .port = 0}, Router());
  ASSERT_TRUE(first.has_value());
  auto clash = HttpServer::bind(h.executor(), {.host = "127.0.0.1", .port = (*first)->port()}, Router());
  EXPECT_FALSE(clash.has_value());
}

}  // namespace
}  // namespace rudivir::orlan::http

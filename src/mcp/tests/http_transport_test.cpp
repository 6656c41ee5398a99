#include "mcp/transport/http.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/async/race.h"
#include "core/log.h"
#include "http/tests/local_server.h"
#include "mcp/tests/transport_test_support.h"
#include "mcp/transport/internal/http_exchange.h"
#include "test_support/eventually.h"

namespace rudivir::mcp {
namespace {

using http::testing::LocalServer;
using http::testing::ServerReply;
using http::testing::ServerRequest;
using testing::await_send;

constexpr const char* kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
constexpr const char* kList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

ServerReply json(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return ServerReply{200, std::move(headers), std::move(body)};
}

ServerReply event_stream(std::string body, std::string content_type = "text/event-stream") {
  return ServerReply{200, {{"Content-Type", std::move(content_type)}}, std::move(body)};
}

HttpTransport transport_for(const LocalServer& server, std::string_view path = "/mcp") {
  auto transport = HttpTransport::trusted(server.url(path));
  EXPECT_TRUE(transport) << transport.error().message();
  return std::move(*transport);
}

// Names of the request's headers among those the transport sets, in the order sent.
std::vector<std::string> transport_headers(const ServerRequest& request) {
  std::vector<std::string> out;
  for (const auto& [name, value] : request.headers) {
    for (const char* known : {"Content-Type", "Mcp-Session-Id", "MCP-Protocol-Version", "Accept", "last-event-id"}) {
      if (name == known) out.push_back(name);
    }
  }
  return out;
}

// The room reserved for a reply comes only from a Content-Length of plain digits within
// the ceiling; anything else reserves nothing (the body read is what counts).
TEST(HttpTransport, AnnouncedLengthIsPlainDigitsWithinTheCeiling) {
  const std::pair<std::optional<std::string>, std::size_t> cases[] = {
      {"1500", 1500},       {"0", 0},   {std::nullopt, 0}, {"", 0},     {"+5", 0},
      {" 5", 0},            {"5 ", 0},  {"0x10", 0},       {"-1", 0},   {"2001", 0},
      {"2000", 2000},       {"1048576", 0}, {"99999999999999999999999", 0},
  };
  for (const auto& [value, expected] : cases) {
    http::ResponseHead head;
    head.status = 200;
    if (value) head.headers.push_back(http::Header{"Content-Length", *value});
    EXPECT_EQ(internal::announced_length(head, 2000), expected) << value.value_or("(absent)");
  }
}

TEST(HttpTransport, KeepsSessionIdAndProtocolVersionAcrossMessages) {
  std::atomic<int> calls{0};
  LocalServer server([&](const ServerRequest&) {
    switch (calls++) {
      case 0:
        return json(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})",
                    {{"Mcp-Session-Id", "s-1"}});
      case 1: return ServerReply{202, {{"Mcp-Session-Id", "s-2"}}, ""};
      case 2: return json(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25"}})");
      default: return json(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})", {{"Mcp-Session-Id", ""}});
    }
  });
  HttpTransport transport = transport_for(server);

  auto init = await_send(transport.send(kInitialize));
  ASSERT_TRUE(init) << init.error().message();
  EXPECT_EQ(*init, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(transport.protocol_version(), "2025-06-18");
  EXPECT_EQ(transport.session_id(), "s-1");

  // A notification's 202 returns the empty text; its session id still counts.
  auto notified = await_send(transport.send(kInitialized));
  ASSERT_TRUE(notified) << notified.error().message();
  EXPECT_EQ(*notified, "");
  EXPECT_EQ(transport.session_id(), "s-2");

  // A second handshake does not replace the version; an empty session id is no session id.
  ASSERT_TRUE(await_send(transport.send(kInitialize)));
  ASSERT_TRUE(await_send(transport.send(kList)));
  EXPECT_EQ(transport.protocol_version(), "2025-06-18");
  EXPECT_EQ(transport.session_id(), "s-2");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/mcp");
  EXPECT_EQ(requests[0].body, kInitialize);
  EXPECT_EQ(transport_headers(requests[0]), (std::vector<std::string>{"Content-Type", "Accept"}));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(requests[1].header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(requests[1].header("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(transport_headers(requests[3]),
            (std::vector<std::string>{"Content-Type", "Mcp-Session-Id", "MCP-Protocol-Version", "Accept"}));
  EXPECT_EQ(requests[3].header("Mcp-Session-Id"), "s-2");
}

TEST(HttpTransport, SessionIdWithControlByteIsIgnored) {
  std::atomic<int> calls{0};
  LocalServer server([&](const ServerRequest&) {
    if (calls++ == 0) return json(R"({"jsonrpc":"2.0","id":1,"result":{}})", {{"Mcp-Session-Id", "good"}});
    return json(R"({"jsonrpc":"2.0","id":2,"result":{}})", {{"Mcp-Session-Id", "bad\x7f"}});
  });
  HttpTransport transport = transport_for(server);
  ASSERT_TRUE(await_send(transport.send(kInitialize)));
  ASSERT_TRUE(await_send(transport.send(kList)));
  EXPECT_EQ(transport.session_id(), "good");
}

TEST(HttpTransport, ErrorStatusesCarryTheBody) {
  std::atomic<int> calls{0};
  LocalServer server([&](const ServerRequest& request) {
    if (request.body == kInitialize) return json("{}", {{"Mcp-Session-Id", "s-1"}});
    if (calls++ == 0) return ServerReply{404, {}, "no such session"};
    if (request.body == kList) return ServerReply{404, {}, "still nothing"};
    return ServerReply{500, {}, std::string(70'000, 'e')};
  });
  HttpTransport transport = transport_for(server);
  ASSERT_TRUE(await_send(transport.send(kInitialize)));

  auto expired = await_send(transport.send(kList));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind(), McpErrorKind::Http);
  EXPECT_EQ(expired.error().status(), 404);
  EXPECT_EQ(std::string(expired.error().text()),
            "MCP session expired or was terminated by the server; the stored session id has been cleared and the "
            "handshake must be redone: no such session");
  EXPECT_FALSE(transport.session_id());

  // Without a stored session id a 404 is just the body.
  auto plain = await_send(transport.send(kList));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "MCP HTTP error: status=404 still nothing");

  auto large = await_send(transport.send(R"({"jsonrpc":"2.0","id":9,"method":"x"})"));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().status(), 500);
  EXPECT_EQ(std::string(large.error().text()),
            std::string(65'536, 'e') + " [truncated at 65536 bytes; the server sent more]");
}

TEST(HttpTransport, ContentTypeSelectsTheReplyForm) {
  const std::string reply = R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})";
  struct Case {
    const char* content_type;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"  Text/Event-Stream; charset=utf-8", "event: message\ndata: " + reply + "\n\n", reply},
      {"text/event-stream", "data: " + reply + "\n\n", reply},
      // Anything else is a JSON body, read as it is.
      {"application/json", reply, reply},
      {"text/plain", "data: x\n\n", "data: x\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    LocalServer server([&](const ServerRequest&) { return event_stream(c.body, c.content_type); });
    HttpTransport transport = transport_for(server);
    auto sent = await_send(transport.send(kList));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, c.expected);
  }
}

TEST(HttpTransport, StreamSkipsServerMessagesUntilTheReply) {
  struct Case {
    const char* name;
    std::string stream;
    std::string expected;
    std::uint64_t skipped;
  };
  const Case cases[] = {
      {"server request first",
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":77,\"method\":\"sampling/createMessage\"}\n\n"
       "event: progress\ndata: {}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":\"2\",\"result\":{}}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"n\":1}}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"n\":2}}\n\n",
       R"({"jsonrpc":"2.0","id":2,"result":{"n":1}})", 2},
      {"error with null id",
       "data: {\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"}}\n\n",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})", 0},
      {"reply split over lines",
       "data: {\"jsonrpc\":\"2.0\",\r\ndata: \"id\":2,\"result\":{}}\r\n\r\n",
       "{\"jsonrpc\":\"2.0\",\n\"id\":2,\"result\":{}}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server([&](const ServerRequest&) {
      ServerReply reply = event_stream(c.stream);
      reply.chunk_size = 7;
      return reply;
    });
    HttpTransport transport = transport_for(server);
    core::ScopedLogCapture capture(core::LogLevel::Debug);
    auto sent = await_send(transport.send(kList));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, c.expected);
    std::uint64_t last_skipped = 0;
    for (const auto& event : capture.events()) {
      if (event.target == "rudivir_mcp::transport::http") last_skipped = std::stoull(event.field("skipped"));
    }
    EXPECT_EQ(last_skipped, c.skipped);
  }
}

TEST(HttpTransport, BlankStreamReturnsEmptyWithoutResuming) {
  LocalServer server([](const ServerRequest&) { return event_stream("\n\r\n \t\n"); });
  HttpTransport transport = transport_for(server);
  auto sent = await_send(transport.send(kList));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, "");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpTransport, StreamWithoutReplyAndIdFailsAtOnce) {
  struct Case {
    const char* message;
    std::string stream;
    std::string error;
  };
  const Case cases[] = {
      {kList, "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\nevent: x\ndata: y\n\n",
       "SSE response carried no JSON-RPC response to request id 2 (77 bytes, 2 events, 1 `message` events)"},
      // An unrecognised message takes the first non-empty `message` event; there is none here.
      {"[]", "data\n\nevent: x\ndata: y\n\n",
       "SSE response carried no dispatchable `message` event (24 bytes, 2 events)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LocalServer server([&](const ServerRequest&) { return event_stream(c.stream); });
    HttpTransport transport = transport_for(server);
    auto sent = await_send(transport.send(c.message));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), McpErrorKind::Protocol);
    EXPECT_EQ(std::string(sent.error().text()), c.error);
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST(HttpTransport, ResumesABrokenStreamFromTheLastEventId) {
  std::atomic<int> calls{0};
  LocalServer server([&](const ServerRequest&) {
    if (calls++ == 0) {
      return event_stream("retry: 250\nid: e-1\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n");
    }
    return event_stream("id: e-2\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"resumed\":true}}\n\n");
  });
  HttpTransport transport = transport_for(server);
  const auto start = std::chrono::steady_clock::now();
  auto sent = await_send(transport.send(kList));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, R"({"jsonrpc":"2.0","id":2,"result":{"resumed":true}})");
  EXPECT_GE(waited, std::chrono::milliseconds(250));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/mcp");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].header("Accept"), "text/event-stream");
  EXPECT_EQ(requests[1].header("last-event-id"), "e-1");
}

// A chunked event stream whose connection closes before the body ends.
std::string cut_stream(std::string_view events) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n",
      events.size(), events);
}

TEST(HttpTransport, ReadErrorMidStreamResumesOrFails) {
  const std::string reply = R"({"jsonrpc":"2.0","id":2,"result":{}})";
  testing::RawServer server(
      {cut_stream("retry: 100\nid: 9\ndata: {\"method\":\"notifications/progress\"}\n\n"),
       fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: {}\r\n\r\ndata: {}\n\n",
                   reply.size() + 8, reply),
       cut_stream("data: {\"method\":\"notifications/progress\"}\n\n")});
  auto transport = HttpTransport::trusted(server.url("/mcp"));
  ASSERT_TRUE(transport);
  auto resumed = await_send(transport->send(kList));
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(*resumed, reply);
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[1].starts_with("GET /mcp HTTP/1.1\r\n")) << heads[1];
  EXPECT_NE(heads[1].find("\r\nlast-event-id: 9\r\n"), std::string::npos) << heads[1];

  // Without an event id there is nothing to resume.
  auto broken = await_send(transport->send(kList));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), McpErrorKind::ConnectionError);
  EXPECT_TRUE(std::string(broken.error().text()).starts_with("failed to read response body: "))
      << broken.error().text();
}

TEST(HttpTransport, AnAbandonedSendStopsReadingItsStream) {
  testing::DripServer server;
  auto transport = HttpTransport::trusted(server.url("/mcp"));
  ASSERT_TRUE(transport);
  auto pending = core::async::with_timeout(transport->send(kList), std::chrono::milliseconds(200));
  auto timed = core::async::block_on(core::async::ThreadPoolHost::shared(), std::move(pending));
  ASSERT_TRUE(timed);
  ASSERT_FALSE(*timed);
  EXPECT_EQ(timed->error().kind(), core::async::AsyncError::Kind::TimedOut);
  // The caller's time-out also ends the exchange, so the connection is dropped.
  test_support::eventually([&] { return server.closed(); });
  EXPECT_TRUE(server.closed());
}

TEST(HttpTransport, ResumptionEndsWithTheStreamErrorAndAReason) {
  const std::string no_reply =
      "MCP protocol error: SSE response carried no JSON-RPC response to request id 2 ";
  struct Case {
    const char* name;
    std::string first_stream;
    ServerReply resumed;
    std::string error;
    std::size_t requests;
  };
  const Case cases[] = {
      {"delay above what the client waits", "retry: 45000\nid: 1\ndata: {}\n\n", event_stream(""),
       no_reply +
           "(29 bytes, 1 events, 1 `message` events); resumption was not attempted: the server asked for a 45000 ms "
           "reconnection delay, above the 30000 ms this client will wait, and reconnecting sooner than asked is not "
           "permitted",
       1},
      {"three attempts without progress", "retry: 0\nid: 1\ndata: {}\n\n", event_stream(": nothing new\n\n"),
       no_reply + "(25 bytes, 1 events, 1 `message` events) after 3 resumption attempt(s)", 4},
      {"405", "id: 1\nretry: 100\ndata: {}\n\n", ServerReply{405, {}, "no"},
       no_reply +
           "(27 bytes, 1 events, 1 `message` events); resumption was attempted and is impossible: the server answered "
           "the resumption GET with 405, so it offers no stream to resume at this endpoint",
       2},
      {"JSON answer", "id: 1\nretry: 100\ndata: {}\n\n", json("{}"),
       "MCP protocol error: the resumption GET was answered with a non-SSE content-type; the protocol permits only "
       "`text/event-stream` or 405 here",
       2},
      {"other status", "id: 1\nretry: 100\ndata: {}\n\n", ServerReply{503, {}, "busy"},
       "MCP HTTP error: status=503 the resumption GET issued after the response stream dropped was answered 503: busy",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    LocalServer server([&](const ServerRequest&) { return calls++ == 0 ? event_stream(c.first_stream) : c.resumed; });
    HttpTransport transport = transport_for(server);
    auto sent = await_send(transport.send(kList));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.error);
    EXPECT_EQ(server.request_count(), c.requests);
  }
}

TEST(HttpTransport, ResumptionKeepsGoingWhileStreamsMakeProgress) {
  std::atomic<int> calls{0};
  LocalServer server([&](const ServerRequest& request) {
    const int n = calls++;
    if (n == 0) return json("{}", {{"Mcp-Session-Id", "s-1"}});
    if (n < 5) {
      // Each resumed stream moves the id on but carries no reply.
      return event_stream(fmt::format("retry: 0\nid: {}\ndata: {{}}\n\n", n));
    }
    if (request.header("Mcp-Session-Id") == "s-1") return ServerReply{404, {}, "session gone"};
    return ServerReply{500, {}, "unexpected"};
  });
  HttpTransport transport = transport_for(server);
  ASSERT_TRUE(await_send(transport.send(kInitialize)));
  auto sent = await_send(transport.send(kList));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().status(), 404);
  EXPECT_EQ(std::string(sent.error().text()),
            "MCP session expired or was terminated by the server while resuming a dropped response stream; the stored "
            "session id has been cleared and the handshake must be redone: session gone");
  EXPECT_FALSE(transport.session_id());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[5].header("last-event-id"), "4");
}

TEST(HttpTransport, JsonReplyCeiling) {
  constexpr std::size_t kCeiling = 33'554'432;
  std::atomic<int> calls{0};
  LocalServer server([&](const ServerRequest&) {
    ServerReply reply = json(std::string(calls++ == 0 ? kCeiling : kCeiling + 1, ' '));
    return reply;
  });
  HttpTransport transport = transport_for(server);
  auto at = await_send(transport.send(kList));
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(at->size(), kCeiling);
  auto above = await_send(transport.send(kList));
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().kind(), McpErrorKind::Protocol);
  EXPECT_EQ(std::string(above.error().text()),
            "the response body reached 33554433 bytes without ending, above the 33554432 byte ceiling this client will "
            "hold for one reply; the reply was refused rather than truncated");
}

// Long requests and replies travel in buffers kept across sends: a request's buffer comes
// back once it is out, a reply is read into a kept one, and every message is exactly its
// own whatever the buffer held before. Buffers of more than 4 MiB are not kept.
TEST(HttpTransport, LongMessagesTravelInBuffersKeptAcrossSends) {
  auto reply_of = [](std::size_t n) { return R"({"jsonrpc":"2.0","id":2,"result":")" + std::string(n, 'r') + "\"}"; };
  auto request_of = [](std::size_t n, char c) {
    return R"({"jsonrpc":"2.0","id":2,"method":")" + std::string(n, c) + "\"}";
  };
  std::mutex mu;
  std::vector<std::string> bodies;
  LocalServer server([&](const ServerRequest& request) {
    std::lock_guard lock(mu);
    bodies.push_back(request.body);
    return json(reply_of(request.body.size() / 2));
  });
  HttpTransport transport = transport_for(server);
  const std::vector<std::pair<std::size_t, char>> sends = {
      {400'000, 'a'}, {150'000, 'b'}, {800'000, 'c'}, {100, 'd'}, {300'000, 'e'}, {5'000'000, 'f'}};
  for (const auto& [n, c] : sends) {
    SCOPED_TRACE(n);
    std::string request = transport.take_buffer(n + 40);
    request += request_of(n, c);
    const std::string expected_request = request;
    auto sent = await_send(transport.send(std::move(request)));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, reply_of(expected_request.size() / 2));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(bodies.back(), expected_request);
    }
    transport.recycle_buffer(std::move(*sent));
    // The request's buffer is back, unless it was too large to keep.
    std::string kept = transport.take_buffer(expected_request.size());
    EXPECT_EQ(kept.capacity() >= expected_request.size(), expected_request.size() >= 65'536 &&
                                                                 expected_request.size() <= (4u << 20));
    EXPECT_TRUE(kept.empty());
    transport.recycle_buffer(std::move(kept));
  }
  EXPECT_LT(transport.take_buffer(65'535).capacity(), 65'535u);  // a short message takes no kept buffer
}

TEST(HttpTransport, FailuresWithoutResponse) {
  // A port nobody listens on: bind one, then close it.
  std::string dead_url;
  {
    LocalServer gone([](const ServerRequest&) { return ServerReply{}; });
    dead_url = gone.url("/mcp");
  }
  auto transport = HttpTransport::trusted(dead_url);
  ASSERT_TRUE(transport);
  auto refused = await_send(transport->send(kList));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), McpErrorKind::ConnectionError);
  EXPECT_TRUE(std::string(refused.error().text()).starts_with("failed to connect to " + dead_url + ": "))
      << refused.error().text();

  // Under a relaxed first-hop policy a redirect must keep the caller's host and port; the
  // refused target is never contacted.
  LocalServer redirecting([&](const ServerRequest&) {
    return ServerReply{307, {{"Location", "http://mcp.example.com/mcp"}}, ""};
  });
  auto by_policy = HttpTransport::with_policy(redirecting.url("/mcp"), PrivateAddressPolicy::AllowLoopback);
  ASSERT_TRUE(by_policy);
  auto redirect = await_send(by_policy->send(kList));
  ASSERT_FALSE(redirect);
  EXPECT_EQ(redirect.error().message(),
            "MCP transport error: redirect refused: a redirect to a different host or port is refused under a relaxed "
            "first-hop policy; the policy admits only the destination the caller chose");
}

TEST(HttpTransport, ErrorTextsHideUrlCredentials) {
  LocalServer server([](const ServerRequest&) {
    return ServerReply{502, {}, "upstream https://admin:hunter2@db.internal:5432/x failed"};
  });
  HttpTransport transport = transport_for(server);
  auto sent = await_send(transport.send(kList));
  ASSERT_FALSE(sent);
  EXPECT_EQ(std::string(sent.error().text()).find("hunter2"), std::string::npos) << sent.error().text();
  EXPECT_NE(std::string(sent.error().text()).find("***@db.internal"), std::string::npos) << sent.error().text();
}

}  // namespace
}  // namespace rudivir::mcp

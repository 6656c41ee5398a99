#include "mcp/transport/sse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/log.h"
#include "http/tests/local_server.h"
#include "mcp/tests/transport_test_support.h"

namespace rudivir::mcp {
namespace {

using http::testing::LocalServer;
using http::testing::ServerReply;
using http::testing::ServerRequest;
using testing::await_send;

constexpr const char* kCall = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo"}})";

SseTransport transport_for(const LocalServer& server, std::string_view base_path = "/sse/") {
  auto transport = SseTransport::trusted(server.url(base_path));
  EXPECT_TRUE(transport) << transport.error().message();
  return std::move(*transport);
}

TEST(SseTransport, PostsToTheMessageEndpoint) {
  LocalServer server([](const ServerRequest&) {
    return ServerReply{200, {{"Content-Type", "text/event-stream"}},
                       "data: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n\n"};
  });
  SseTransport transport = transport_for(server, "/sse//");
  auto sent = await_send(transport.send(kCall));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, R"({"jsonrpc":"2.0","id":5,"result":{}})");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/sse/message");
  EXPECT_EQ(requests[0].body, kCall);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json, text/event-stream");
  EXPECT_FALSE(requests[0].has_header("Mcp-Session-Id"));
}

TEST(SseTransport, ReadsTheReplyFromTheResponse) {
  struct Case {
    const char* name;
    const char* message;
    std::string body;
    std::string reply;  // empty with `error` set: a failure
    std::string error = {};
  };
  const Case cases[] = {
      {"plain JSON body, trimmed", kCall, "\r\n  {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n\n",
       R"({"jsonrpc":"2.0","id":5,"result":{}})"},
      {"server messages skipped",
       kCall,
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"roots/list\"}\n\n"
       "event: endpoint\ndata: /x\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":5,\"error\":{\"code\":-1,\"message\":\"no\"}}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n\n",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-1,"message":"no"}})"},
      {"last event without blank line", kCall, "data: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":1}",
       R"({"jsonrpc":"2.0","id":5,"result":1})"},
      {"unrecognised takes the first non-empty message", "not json", "data\n\ndata: anything\n\n", "anything"},
      {"notification reads nothing", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       "data: ignored\n\n", ""},
      {"only a server request", kCall, "data: {\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\"}\n\n", "",
       "MCP protocol error: SSE response carried no JSON-RPC response to request id 5 (48 bytes, 1 events, 1 "
       "`message` events)"},
      {"unrecognised without a non-empty message", "not json", "data\n\nevent: x\ndata: y\n\n", "",
       "MCP protocol error: SSE response carried no non-empty `message` event (24 bytes, 2 events)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server([&](const ServerRequest&) {
      ServerReply reply{200, {{"Content-Type", "application/json"}}, c.body};
      reply.chunk_size = 5;
      return reply;
    });
    SseTransport transport = transport_for(server);
    auto sent = await_send(transport.send(c.message));
    if (c.error.empty()) {
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_EQ(*sent, c.reply);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), c.error);
    }
  }
}

TEST(SseTransport, DroppedMessagesAreLoggedWithTheirCount) {
  LocalServer server([](const ServerRequest&) {
    return ServerReply{200, {{"Content-Type", "text/event-stream"}},
                       "data: {\"method\":\"a\"}\n\ndata: {\"method\":\"b\"}\n\n"
                       "data: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n\n"};
  });
  SseTransport transport = transport_for(server);
  core::ScopedLogCapture capture(core::LogLevel::Debug);
  ASSERT_TRUE(await_send(transport.send(kCall)));
  std::vector<std::string> counts;
  for (const auto& event : capture.events()) {
    if (event.target == "rudivir_mcp::transport::sse") {
      EXPECT_EQ(event.event,
                "MCP SSE transport dropped a message on a POST's event stream that is not the response to the pending "
                "request");
      counts.push_back(event.field("skipped"));
    }
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "2"}));
}

TEST(SseTransport, Failures) {
  LocalServer server([](const ServerRequest& request) {
    if (request.body.find("\"big\"") != std::string::npos) {
      ServerReply reply{200, {{"Content-Type", "text/event-stream"}}, ""};
      // Complete events, none of them the reply: only the whole-body bound stops it.
      std::string event = "event: note\ndata: " + std::string(1 << 20, 'n') + "\n\n";
      while (reply.body.size() <= 33'554'432) reply.body += event;
      reply.chunk_size = 1 << 20;
      return reply;
    }
    return ServerReply{401, {}, "token https://u:secret@auth.example.com/t rejected"};
  });
  SseTransport transport = transport_for(server);
  auto status = await_send(transport.send(kCall));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "MCP HTTP error: status=401 token https://***@auth.example.com/t rejected");

  auto big = await_send(transport.send(R"({"jsonrpc":"2.0","id":"big","method":"x"})"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "MCP protocol error: the SSE response body did not dispatch a `message` event within the 33554432 bytes "
            "this client will hold; the reply was refused");

  std::string dead_url;
  {
    LocalServer gone([](const ServerRequest&) { return ServerReply{}; });
    dead_url = gone.url("/");
  }
  testing::RawServer cut({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 500\r\n\r\n"
                          "data: {\"method\":\"a\"}\n\n"});
  auto cut_transport = SseTransport::trusted(cut.url("/"));
  ASSERT_TRUE(cut_transport);
  auto broken = await_send(cut_transport->send(kCall));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), McpErrorKind::ConnectionError);
  EXPECT_TRUE(std::string(broken.error().text()).starts_with("read SSE response body: ")) << broken.error().text();

  auto dead = SseTransport::trusted(dead_url);
  ASSERT_TRUE(dead);
  auto refused = await_send(dead->send(kCall));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), McpErrorKind::ConnectionError);
  EXPECT_TRUE(std::string(refused.error().text()).starts_with("SSE POST to " + dead_url + "message failed: "))
      << refused.error().text();
}

}  // namespace
}  // namespace rudivir::mcp

/*
 * Checks that mcp_send_dispatch delivers a message over each kind of transport and returns the raw
 * reply text. The stdio test talks to a small Python child process and proves that a pending send
 * keeps what it needs after the caller's handle and string are gone. The HTTP and SSE test runs
 * against a local server, then looks at the recorded requests to see which path each transport
 * used.
 */
#include "mcp/transport/send_dispatch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/tests/local_server.h"
#include "mcp/tests/transport_test_support.h"
#include "mcp/transport/stdio.h"

namespace rudivir::mcp {
namespace {

using http::testing::LocalServer;
using http::testing::ServerReply;
using http::testing::ServerRequest;
using testing::await_send;

// The id 7 is repeated in the fixed reply of answering_server, so change the two together.
constexpr const char* kCall = R"({"jsonrpc":"2.0","id":7,"method":"echo","params":{"x":1}})";

// One JSON-RPC message per line; a request is answered with its params as the result.
constexpr const char* kEchoServer = R"PY(
import json, sys
for line in sys.stdin:
    msg = json.loads(line)
    if "id" in msg and "method" in msg:
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": msg.get("params")}) + "\n")
        sys.stdout.flush()
)PY";

// Tells requests from notifications by looking for a quoted id anywhere in the body. A
// notification gets status 202 and an empty body, and its text must not contain "id" in quotes
// elsewhere.
LocalServer answering_server() {
  return LocalServer([](const ServerRequest& request) {
    if (request.body.find("\"id\"") == std::string::npos) return ServerReply{202, {}, ""};
    return ServerReply{200, {{"Content-Type", "application/json"}}, R"({"jsonrpc":"2.0","id":7,"result":{}})"};
  });
}

TEST(McpSendDispatch, StdioSendOwnsItsTransportAndText) {
  const std::vector<std::string> args = {"-c", kEchoServer};
  auto spawned = StdioTransport::spawn("/usr/bin/python3", args);
  ASSERT_TRUE(spawned) << spawned.error().message();
  std::optional<PendingSend> pending;
  {
    // Neither the caller's handle nor its text lives until the send is awaited.
    McpTransport transport = *spawned;
    // Drops the first handle, so that transport is the last one held by the test, and it dies with
    // this block.
    spawned->reset();
    std::string message = kCall;
    pending.emplace(mcp_send_dispatch(transport, message));
    // Overwrites the characters while the string is still alive, so a send that merely borrowed
    // the text would transmit x's and fail the comparison below.
    message.assign(message.size(), 'x');
  }
  auto reply = await_send(std::move(*pending));
  ASSERT_TRUE(reply) << reply.error().message();
  // The spaces after colons and commas come from Python's json.dumps, and the line's newline is
  // kept, so the reply is handed back as received and not rewritten.
  EXPECT_EQ(*reply, "{\"jsonrpc\": \"2.0\", \"id\": 7, \"result\": {\"x\": 1}}\n");
}

TEST(McpSendDispatch, HttpKindsSendToTheirEndpoints) {
  LocalServer server = answering_server();
  auto http = HttpTransport::trusted(server.url("/mcp"));
  auto sse = SseTransport::trusted(server.url("/sse/"));
  ASSERT_TRUE(http && sse);

  const McpTransport over_http = *http;
  const McpTransport over_sse = *sse;
  auto http_reply = await_send(mcp_send_dispatch(over_http, kCall));
  ASSERT_TRUE(http_reply) << http_reply.error().message();
  EXPECT_EQ(*http_reply, R"({"jsonrpc":"2.0","id":7,"result":{}})");
  // A notification awaits nothing.
  auto notified = await_send(mcp_send_dispatch(over_sse, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  ASSERT_TRUE(notified) << notified.error().message();
  EXPECT_EQ(*notified, "");

  const auto requests = server.requests();
  // Must stop the test on a mismatch, because the next lines index both entries.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/mcp");
  // The base address ends in a slash, and the path still has a single one: /sse/ becomes
  // /sse/message.
  EXPECT_EQ(requests[1].target, "/sse/message");
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

}  // namespace
}  // namespace rudivir::mcp

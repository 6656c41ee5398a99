/*
 * Drives McpServerCore with raw JSON-RPC text through handle_message and compares the replies,
 * mostly as exact strings, so codes, wording and member order are all fixed. The Server fixture
 * joins a TestHandler, which supplies tools, resources and prompts, to a core with optional
 * permission and governance gates. Client capabilities, logging level, subscriptions and pending
 * server requests live in the core and carry over from one send to the next, so the order of sends
 * within a test matters. Later tests derive their own handlers to watch the request context across
 * suspensions, threads and nested dispatches, and the last one reads the process-wide metrics.
 */
#include "mcp/server/core.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>

#include "core/async/sleep.h"

#include "mcp/auth/permission_manager.h"
#include "mcp/governance/enforcer.h"
#include "mcp/tests/server_test_support.h"
#include "mcp/tests/test_handler.h"
#include "observability/metrics.h"

namespace rudivir::mcp {
namespace {

using testing_handler::TestHandler;
using testing_support::count_events;
using testing_support::json;
using testing_support::run;

// Reports success and drops the message, for tests that don't look at what the server sends on its
// own.
OutboundSender no_sender() {
  return [](JsonRpcRequest) -> boost::asio::awaitable<std::expected<void, McpError>> {
    co_return std::expected<void, McpError>();
  };
}

struct Server {
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::shared_ptr<McpServerCore> core;

  explicit Server(McpServerGates gates = {}) {
    // The core is given nothing but the handler, so the gates have to be placed on the handler
    // before the core is built from it.
    handler->gates_to_install = std::move(gates);
    core = std::make_shared<McpServerCore>(handler);
  }
  // Runs the message to completion and turns an empty reply into a marker that can't be mistaken
  // for JSON, so tables can list silent cases beside answered ones.
  std::string send(std::string_view text, std::optional<CallerIdentity> caller = std::nullopt) {
    return run(core->handle_message(std::string(text), std::move(caller), no_sender())).value_or("<no reply>");
  }
  // Pastes params into the request as raw JSON, so it must already be a complete JSON value. The
  // id is 1 in each such call, which is why the expected replies carry it.
  std::string call(std::string_view params, std::optional<CallerIdentity> caller = std::nullopt) {
    return send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + std::string(params) + "}",
                std::move(caller));
  }
};

TEST(McpServerCoreTest, EnvelopeHandling) {
  Server s;
  // Starts before the first send and takes Debug events as well, since the counts after the table
  // look for events logged while it runs.
  core::ScopedLogCapture capture(core::LogLevel::Debug);
  struct Case {
    std::string_view in, out;
  };
  // An envelope that can't be read is answered with a null id, even when the text has a legible
  // one, as in the row with id 1 and an extra member.
  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  // The version string is not enforced: a request marked 1.0 is answered like any other. A batch
  // array is refused as a whole. Notifications stay unanswered even when they would fail as
  // requests, such as tools/call without params, and so do messages shaped like responses.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7})", parse_error},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"shutdown"})", R"({"jsonrpc":"2.0","id":"a","result":null})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", parse_error},
      {"not json", parse_error},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","extra":1})", parse_error},
      // Read as a request (not a response), whose extra member is refused.
      {R"({"jsonrpc":"2.0","id":2,"method":"ping","result":{}})", parse_error},
      {R"({"jsonrpc":"2.0","id":3,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: nope"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", "<no reply>"},
      {R"({"jsonrpc":"2.0","method":"tools/call"})", "<no reply>"},
      {R"({"jsonrpc":"2.0","id":99,"result":{}})", "<no reply>"},
      {R"({"jsonrpc":"2.0","id":98,"result":{},"_meta":{}})", "<no reply>"},
      {R"({"jsonrpc":"2.0","id":4,"method":"completion/complete","params":{"ref":{},"argument":{}}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: completion/complete"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(s.send(c.in), c.out) << c.in;
  // The response with id 99 is well formed but nobody waits for it, while id 98 carries an extra
  // member and fails to parse as a response. Each is logged under its own event, and neither
  // produces a reply.
  EXPECT_EQ(count_events(capture, "inbound JSON-RPC response matched no pending server request"), 1u);
  EXPECT_EQ(count_events(capture, "inbound response-shaped message failed to parse"), 1u);

  // JSON nested deeper than the reader takes is unreadable, not a crash.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(s.send(R"({"jsonrpc":"2.0","id":5,"method":"ping","params":)" + deep + "}"), parse_error);
}

TEST(McpServerCoreTest, ResponsesResolvePendingServerRequests) {
  Server s;
  auto& pending = s.core->pending_server_requests();
  // Waiters are keyed by the text of the id, so the numeric id 5 finds "5" and the string id finds
  // "abc". They must be added before the responses arrive.
  auto result = pending.add("5");
  auto error = pending.add("abc");
  auto neither = pending.add("7");
  EXPECT_EQ(s.send(R"({"jsonrpc":"2.0","id":5,"result":{"x":1}})"), "<no reply>");
  EXPECT_EQ(s.send(R"({"jsonrpc":"2.0","id":"abc","result":{},"error":{"code":-1,"message":"no"}})"), "<no reply>");
  // A message with an id but neither result nor error is a parse error when sent as text, as the
  // envelope table shows. This case is therefore built by hand and given to resolve directly.
  EXPECT_EQ(pending.resolve(JsonRpcResponse{"2.0", JsonRpcId::number(7), std::nullopt, std::nullopt}),
            PendingServerRequests::Outcome::Delivered);
  auto got_result = run(result->wait());
  // There are two layers to check: the outer one says whether the wait yielded an outcome, and the
  // inner one holds either the result or the JSON-RPC error. The response was delivered before
  // wait was called, so the outcome is kept until it is collected.
  ASSERT_TRUE(got_result && got_result->has_value());
  EXPECT_EQ((*got_result)->text(), R"({"x":1})");
  auto got_error = run(error->wait());
  ASSERT_TRUE(got_error && !got_error->has_value());
  EXPECT_EQ(got_error->error().message, "no");  // the error wins beside a result
  auto got_neither = run(neither->wait());
  ASSERT_TRUE(got_neither && !got_neither->has_value());
  EXPECT_EQ(got_neither->error(), (JsonRpcError{-32600, "response carried neither result nor error", {}}));
  // Settled entries are gone from the table, so a second response for id 5 now finds no one
  // waiting.
  EXPECT_EQ(pending.size(), 0u);
  EXPECT_EQ(pending.resolve(JsonRpcResponse{"2.0", JsonRpcId::number(5), core::JsonText::of(core::Value(1)), std::nullopt}),
            PendingServerRequests::Outcome::NoPendingRequest);
  // An error response may lack an id, as a parse error does. It can't be matched to a request and
  // is reported apart from an unknown id.
  EXPECT_EQ(pending.resolve(JsonRpcResponse{"2.0", std::nullopt, std::nullopt, JsonRpcError::parse_error()}),
            PendingServerRequests::Outcome::NoUsableId);
}

TEST(McpServerCoreTest, InitializeAndPerRequestForm) {
  Server s;
  core::ScopedLogCapture capture;
  const std::string caps = R"("capabilities":{"prompts":{"listChanged":false},"resources":{"listChanged":false,"subscribe":false},"tools":{"listChanged":false}})";
  const std::string info = R"("serverInfo":{"name":"test-server","version":"1.2.3"})";
  // Params are optional for initialize. Without them the server offers its own version, and the
  // client's capabilities are recorded as an empty object, not left unset.
  EXPECT_EQ(s.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{)" + caps + R"(,"protocolVersion":"2025-11-25",)" + info + "}}");
  EXPECT_EQ(core::to_json(*s.core->client_capabilities()), "{}");
  struct Case {
    std::string_view requested, answered;
    std::size_t warnings;
  };
  // A supported version is echoed back. 2026-07-28 is served only through the per-request form
  // tested below, so initialize answers it with 2025-11-25, and the same fallback covers a version
  // given as a number.
  const Case cases[] = {{R"("2025-03-26")", "2025-03-26", 0}, {R"("2024-11-05")", "2024-11-05", 0},
                        {R"("2026-07-28")", "2025-11-25", 1}, {"20250326", "2025-11-25", 1}};
  for (const Case& c : cases) {
    const std::string reply = s.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)" +
                                     std::string(c.requested) + R"(,"capabilities":{"roots":{}}}})");
    // Looks for the version alone, since the full shape of this reply was compared above.
    EXPECT_NE(reply.find(R"("protocolVersion":")" + std::string(c.answered) + "\""), std::string::npos) << reply;
    EXPECT_EQ(count_events(capture, "client requested an unsupported MCP protocolVersion; answering with a supported "
                                    "one per spec -- the client SHOULD disconnect if it cannot accept the offer"),
              c.warnings);
  }
  // The capabilities sent with the later calls have replaced the empty object recorded by the
  // first one.
  EXPECT_EQ(core::to_json(*s.core->client_capabilities()), R"({"roots":{}})");

  // Both keys together make a request use the per-request form. Supplying just one of them is an
  // error, not a fallback to the older form.
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  struct MetaCase {
    std::string in, out;
  };
  // An unrelated _meta member such as progressToken leaves the reply in the older form. The full
  // declaration adds resultType, and discover and resources/list also gain cacheScope and ttlMs,
  // with private and 0 when no hints are set. A protocolVersion of the wrong type is reported as
  // if it were absent, while an unknown version string gets its own code and the list of supported
  // ones. Since members are sorted by name, the added ones appear between the existing ones.
  const MetaCase meta_cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"progressToken":1}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{)" + meta + "}}",
       R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"malformed 2026-07-28 request: `_meta[\"io.modelcontextprotocol/protocolVersion\"]` is required on every request"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":2026,"io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"malformed 2026-07-28 request: `_meta[\"io.modelcontextprotocol/protocolVersion\"]` is required on every request"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"malformed 2026-07-28 request: `_meta[\"io.modelcontextprotocol/clientCapabilities\"]` is required on every request"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2027-01-01","supported":["2026-07-28"]}}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})",
       R"j({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"`server/discover` is a 2026-07-28 method and requires the per-request `_meta` declaration (`io.modelcontextprotocol/protocolVersion` and `io.modelcontextprotocol/clientCapabilities`)"}})j"},
      {R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" + meta + "}}",
       R"({"jsonrpc":"2.0","id":1,"result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"test-server","version":"1.2.3"}},"cacheScope":"private",)" +
           caps + R"(,"resultType":"complete","supportedVersions":["2026-07-28"],"ttlMs":0}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list","params":{)" + meta + "}}",
       R"({"jsonrpc":"2.0","id":1,"result":{"cacheScope":"private","resources":[{"description":"the inbox","mimeType":"text/plain","name":"inbox","uri":"memo://inbox"}],"resultType":"complete","ttlMs":0}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)" + meta + "}}",
       R"({"jsonrpc":"2.0","id":1,"result":{)" + caps + R"(,"protocolVersion":"2025-11-25","resultType":"complete",)" + info + "}}"},
  };
  for (const MetaCase& c : meta_cases) EXPECT_EQ(s.send(c.in), c.out) << c.in;
}

TEST(McpServerCoreTest, ToolsResourcesAndPrompts) {
  Server s;
  struct Case {
    std::string_view in, out;
  };
  // The raw tool's result has no isError and is passed on without one being added, while plain
  // tool results are wrapped in content with the flag. Arguments reach echo with sorted members,
  // so n and m come back as m and n. Params of the wrong shape give the same answer as an absent
  // member: an array for elicitation/cancel is reported as a missing requestId. Answering or
  // cancelling an unknown elicitation is not an error but returns false.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"answer"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"42","type":"text"}],"isError":false}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"greeting"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"hello","type":"text"}],"isError":false}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"flagged"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"isError":true}})"},
      // Integers beyond the signed range pass through untouched both ways.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"raw"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"big","type":"text"}],"n":18446744073709551615}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"n":18446744073709551615,"m":-9223372036854775808}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{\"m\":-9223372036854775808,\"n\":18446744073709551615}","type":"text"}],"isError":false}})"},
      // A repeated member counts by its last copy, the arguments' too.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{"a":1},"name":"answer","arguments":{"b":[2]},"name":"echo"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{\"b\":[2]}","type":"text"}],"isError":false}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"boom"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"tool execution error: boom failed"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tools/call requires params"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tools/call missing name"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"description":"the answer tool","inputSchema":{"type":"object"},"name":"answer"},{"description":"the boom tool","inputSchema":{"type":"object"},"name":"boom"},{"description":"the echo tool","inputSchema":{"type":"object"},"name":"echo"},{"description":"the flagged tool","inputSchema":{"type":"object"},"name":"flagged"},{"description":"the greeting tool","inputSchema":{"type":"object"},"name":"greeting"},{"description":"the raw tool","inputSchema":{"type":"object"},"name":"raw"}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"memo://inbox"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"contents":[{"mimeType":"text/plain","text":"two notes","uri":"memo://inbox"}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"memo://x?k=1"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"resource not found: memo://x?[redacted]"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"resources/read missing uri"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[{"arguments":[{"description":"who","name":"name","required":true}],"description":"says hello","name":"greet"}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"greet","arguments":{"name":"Ada"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"messages":[{"content":{"text":"Hello, Ada!","type":"text"},"role":"user"}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"prompts/get missing name"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"Warning"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown logging level Warning; expected one of debug, info, notice, warning, error, critical, alert, emergency"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"warning"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":{}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"completion/complete requires params.argument"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"elicitation/result","params":{"requestId":"r","content":{}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"delivered":false,"requestId":"r"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"elicitation/cancel","params":[1]})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"elicitation/cancel missing requestId"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"elicitation/cancel","params":{"requestId":"r"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"cancelled":false,"requestId":"r"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(s.send(c.in), c.out) << c.in;
  // Levels are numbered by their place in the list given in the error text: debug 0, info 1,
  // notice 2, warning 3. Names are case sensitive, so the refused "Warning" changed nothing and
  // the later "warning" set this value.
  EXPECT_EQ(s.core->logging_level(), 3);

  // Cache hints land on list results, replacing members of the same name.
  s.core->set_list_cache_hints(CacheHints{5000, CacheScope::Public});
  EXPECT_EQ(s.send(R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"memo://inbox"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"cacheScope":"public","contents":[{"mimeType":"text/plain","text":"two notes","uri":"memo://inbox"}],"ttlMs":5000}})");
}

// A handler offering completions: 150 values, of which the core returns the first 100.
class CompletingHandler : public TestHandler {
 public:
  Result<McpCompletion> complete(core::Value ref, core::Value argument) override {
    McpCompletion c;
    for (int i = 0; i < 150; ++i) c.values.push_back(std::string("v").append(std::to_string(i)));
    c.total = 150;
    // Returns nothing if either part of the request failed to arrive, which would make the size
    // check in the test fail.
    if (ref.is_null() || argument.is_null()) c.values.clear();
    co_return c;
  }
};

TEST(McpServerCoreTest, CompletionsAreCappedAtOneHundred) {
  // Builds the core directly because the Server fixture creates its own plain TestHandler.
  auto core = std::make_shared<McpServerCore>(std::make_shared<CompletingHandler>());
  auto reply = run(core->handle_message(
      R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":{"type":"ref/prompt"},"argument":{"name":"a"}}})",
      std::nullopt, no_sender()));
  ASSERT_TRUE(reply);
  auto value = json(*reply);
  const core::Value& completion = *value.as_object()->get("result")->as_object()->get("completion");
  EXPECT_EQ(completion.as_object()->get("values")->as_array()->size(), 100u);
  // The values run from v0 to v149, so keeping the first 100 ends at v99. The total stays at the
  // handler's 150, and hasMore is true because 50 values were cut off.
  EXPECT_EQ(completion.as_object()->get("values")->as_array()->back(), core::Value("v99"));
  EXPECT_EQ(*completion.as_object()->get("hasMore"), core::Value(true));
  EXPECT_EQ(*completion.as_object()->get("total"), core::Value(150));
}

TEST(McpServerCoreTest, SubscriptionLimits) {
  Server s;
  core::ScopedLogCapture capture;
  // The address is inserted without escaping, so test addresses must not contain quotes or
  // backslashes.
  auto subscribe = [&](std::string_view method, const std::string& uri) {
    return s.send(R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":{"uri":")" + uri + "\"}}");
  };
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  // An address made of spaces counts as empty, as the second call shows for a truly empty one.
  EXPECT_EQ(subscribe("resources/subscribe", "  "),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"resources/subscribe requires a non-empty params.uri"}})");
  EXPECT_EQ(subscribe("resources/unsubscribe", ""),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"resources/unsubscribe requires a non-empty params.uri"}})");
  // 2048 bytes is the longest address accepted and 2049 is refused. This accepted one also
  // occupies the first subscription slot.
  EXPECT_EQ(subscribe("resources/subscribe", std::string(2048, 'u')), ok);
  EXPECT_EQ(subscribe("resources/subscribe", std::string(2049, 'u')),
            R"j({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"resources/subscribe requires params.uri of at most 2048 bytes (received 2049)"}})j");
  // Adds 1023 addresses to the long one already held, which reaches the limit of 1024 exactly.
  for (int i = 1; i < 1024; ++i) ASSERT_EQ(subscribe("resources/subscribe", "memo://" + std::to_string(i)), ok);
  EXPECT_EQ(s.core->subscription_count(), 1024u);
  // Repeating a held address succeeds even at the limit, since it needs no new slot.
  EXPECT_EQ(subscribe("resources/subscribe", "memo://5"), ok);  // already held
  EXPECT_EQ(subscribe("resources/subscribe", "memo://new"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32003,"message":"resources/subscribe refused: this connection already holds 1024 subscriptions and the limit is 1024; unsubscribe before subscribing to another URI"}})");
  EXPECT_EQ(count_events(capture, "mcp.resources.subscribe.refused_at_limit"), 1u);
  // Frees one slot, going from 1024 to 1023. Removing the same address again also succeeds, and
  // the new address that was just refused now fits.
  EXPECT_EQ(subscribe("resources/unsubscribe", "memo://5"), ok);
  EXPECT_EQ(subscribe("resources/unsubscribe", "memo://5"), ok);
  EXPECT_EQ(subscribe("resources/subscribe", "memo://new"), ok);
}

TEST(McpServerCoreTest, ToolCallGates) {
  auto pm = std::make_shared<PermissionManager>();
  // Ties the scope tools:echo to the tool echo. No grant covers boom, so a caller holding that
  // scope is still denied it.
  pm->register_grant("tools:echo", "echo");
  McpGovernanceConfig config;
  config.tool_policies.emplace("echo", McpToolPolicy{.tool_name = "echo", .max_cost = 10.0});
  // Tenant grants list tool names and resource addresses side by side. Only acme is known here,
  // which makes any other tenant unrecognized.
  config.tenant_grants = {{"acme", {"echo", "memo://inbox"}}};
  auto enforcer = *McpGovernanceEnforcer::create(config);
  // The last two members are the tenant and the clearance, which appear in the audit metadata
  // checked below. The next identity has a subject made of spaces to show that it counts as empty,
  // and the third belongs to a tenant without grants.
  const CallerIdentity alice{"alice", {"tools:echo"}, "issuer", "acme", "secret"};
  const CallerIdentity blank{"   ", {"tools:echo"}, {}, "acme", {}};
  const CallerIdentity outsider{"eve", {"tools:echo"}, {}, "globex", {}};
  // Ends inside the open message string, so each expectation appends the rest of the message and
  // then the closing quote and braces.
  const std::string refused = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"tool execution error: )";
  const std::string echoed = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{}","type":"text"}],"isError":false}})";

  {
    Server s(McpServerGates{nullptr, pm, false});  // a manager without an enforcer
    EXPECT_EQ(s.call(R"({"name":"echo","arguments":{}})"),
              refused + R"j(permission denied: authenticated caller identity required; no verified caller was supplied and self-asserted callers are not enabled (see McpServerCore::allow_self_asserted_caller)"}})j");
    EXPECT_EQ(s.call(R"({"name":"echo","arguments":{}})", alice), echoed);
    // The denial reveals how many scopes the caller holds, here one, and not their names.
    EXPECT_EQ(s.call(R"({"name":"boom"})", alice),
              refused + R"j(permission denied: permission denied for tool 'boom' (scope_count=1)"}})j");
  }
  {
    Server s(McpServerGates{enforcer, pm, false});
    // The tenant named in the request differs from alice's own and is ignored, so the call passes.
    // The estimate is needed because echo has a cost ceiling of 10.
    EXPECT_EQ(s.call(R"({"name":"echo","arguments":{},"cost_estimate":1,"metadata":{"tenant_id":"globex"}})", alice),
              echoed);
    EXPECT_EQ(s.call(R"({"name":"echo","arguments":{}})", outsider),
              refused + R"j(governance blocked: caller tenant is not recognized (Layer 1t — tenant isolation)"}})j");
    EXPECT_EQ(s.call(R"({"name":"echo","arguments":{}})", blank),
              refused + R"(governance blocked: verified caller has an empty subject; a non-empty principal identity is required to key authorization"}})");
    // A quoted number is not converted. It is refused as unusable, with a message distinct from
    // the one for an absent estimate.
    EXPECT_EQ(s.call(R"({"name":"echo","arguments":{},"cost_estimate":"5"})", alice),
              refused + R"(governance blocked: cost_estimate is present but is not a number, so the spending limit cannot be evaluated"}})");
    // 11 is above the ceiling of 10 and is blocked, while 9 in the next call is near it but still
    // passes.
    EXPECT_EQ(s.call(R"({"name":"echo","arguments":{},"cost_estimate":11})", alice),
              refused + R"(governance blocked: cost_estimate $11.00 exceeds max_cost $10.00"}})");
    EXPECT_EQ(s.call(R"({"name":"echo","arguments":{},"cost_estimate":9})", alice), echoed);  // flagged passes
    // No estimate under a ceiling is refused, not waved through.
    EXPECT_EQ(s.call(R"({"name":"echo","arguments":{}})", alice),
              refused + R"j(governance blocked: cost_estimate not supplied for a tool with max_cost — fail-closed (Layer 3)"}})j");
    // The verified identity's tenant reached the enforcer, not the request's.
    const auto entries = enforcer->audit_entries();
    // The first entry belongs to the first call of this block, since the server above had no
    // enforcer to record anything. That request claimed globex, yet the entry shows acme along
    // with alice's clearance.
    EXPECT_EQ(entries.front().metadata.text(), R"({"args_keys":[],"caller_clearance":"secret","tenant_id":"acme"})");

    // The resource gate.
    const std::string read = R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"memo://inbox"}})";
    // The read succeeds because the grants for acme include this very address. The refusals that
    // follow differ by cause: no caller, an empty subject and an unknown tenant.
    EXPECT_NE(s.send(read, alice).find("two notes"), std::string::npos);
    EXPECT_EQ(s.send(read),
              refused + R"(governance blocked: authenticated caller identity required for tenant-scoped resource access; no verified caller was supplied and self-asserted callers are not enabled"}})");
    EXPECT_EQ(s.send(read, blank),
              refused + R"(governance blocked: verified caller has an empty subject; a non-empty principal identity is required to key tenant-scoped resource access"}})");
    // Subscribing passes through the same tenant check as reading, so an address that can't be
    // read can't be watched either.
    EXPECT_EQ(s.send(R"({"jsonrpc":"2.0","id":1,"method":"resources/subscribe","params":{"uri":"memo://inbox"}})", outsider),
              refused + R"j(governance blocked: caller tenant is not recognized (Layer 1t — tenant isolation)"}})j");
  }
  {
    // Self-asserted callers name themselves; their metadata reaches the enforcer unchanged.
    Server s(McpServerGates{enforcer, pm, true});
    // With self-assertion enabled, agent_id and scopes are taken from the top level of params and
    // the tenant from metadata. The enforcer still holds entries from the block above, so the
    // check reads the last one.
    EXPECT_EQ(s.call(R"({"name":"echo","arguments":{},"cost_estimate":1,"scopes":["tools:echo"],"agent_id":"bot","metadata":{"tenant_id":"acme"}})"),
              echoed);
    EXPECT_EQ(enforcer->audit_entries().back().agent_id, "bot");
    // Metadata without a tenant_id is refused at the tenant check. The call names no agent either,
    // so its audit entry has an empty agent_id.
    EXPECT_EQ(s.call(R"({"name":"echo","arguments":{},"metadata":{"scopes":["tools:echo"]}})"),
              refused + R"j(governance blocked: tenant context absent — fail-closed (Layer 1t — tenant isolation)"}})j");
    EXPECT_EQ(enforcer->audit_entries().back().agent_id, "");
    // A self-asserted read names its tenant in the metadata of its own params, and no agent_id is
    // required for it.
    EXPECT_EQ(s.send(R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"memo://inbox","metadata":{"tenant_id":"acme"}}})")
                  .find("two notes") != std::string::npos,
              true);
  }
  {
    // An enforcer without tenant grants leaves resources ungated.
    auto plain = *McpGovernanceEnforcer::create(McpGovernanceConfig{});
    // Resources are open here without a caller, but tool calls on the same server still demand an
    // identity, as the second check shows.
    Server s(McpServerGates{plain, nullptr, false});
    EXPECT_NE(s.send(R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"memo://inbox"}})").find("two notes"),
              std::string::npos);
    EXPECT_EQ(s.call(R"({"name":"echo","arguments":{}})"),
              refused + R"j(governance blocked: authenticated caller identity required; no verified caller was supplied and self-asserted callers are not enabled (see McpServerCore::allow_self_asserted_caller)"}})j");
  }
}

// A tool that reports the request context it finds before and after a suspension and in a
// task it spawns, and sends a progress notification through the context's sender.
class ContextProbe : public TestHandler {
 public:
  Result<core::JsonText> call_tool(std::string tool, core::JsonText arguments) override {
    if (tool != "probe") co_return co_await TestHandler::call_tool(std::move(tool), std::move(arguments));
    const McpRequestContext* before = current_request_context();
    auto args = core::read_json_value(arguments.text());
    // The pause comes from the arguments, so each test decides which of several calls is suspended
    // longest. A value that isn't an integer means no pause.
    const auto pause = std::chrono::milliseconds(args->object_unchecked().get("pause_ms")->as_integer().value_or(0));
    co_await core::async::sleep_for(pause);
    // The coroutine may resume on another pool thread after the sleep, so the context has to
    // travel with the task and not with the thread. The same pointer is expected, not just an
    // equal context.
    const McpRequestContext* after = current_request_context();
    // The spawned coroutine must see its parent's context. It is awaited here, so the context is
    // still alive while the child compares the pointer.
    const bool inherited = co_await boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [before]() -> boost::asio::awaitable<bool> { co_return current_request_context() == before; },
        boost::asio::use_awaitable);
    // Returns readable text in place of the report, so a lost context shows up in the reply
    // comparison and not as a null dereference below.
    if (before == nullptr || after != before) co_return core::JsonText::of(core::Value("no context"));
    if (before->progress_token) {
      // The token is copied as a Value, so the string "slow" and the number 7 keep their types in
      // the notification. Without a token no progress is sent.
      core::ValueMap progress{{"progressToken", *before->progress_token}, {"progress", core::Value(1)}};
      auto sent = co_await before->outbound_sender(
          JsonRpcRequest::notification("notifications/progress", core::JsonText::of(core::Value(std::move(progress)))));
      // A failed send becomes the tool's own error, so it can't pass unnoticed.
      if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
    // Members are sorted by name when written, so the report reads inherited, level, token
    // whatever the order here. An absent token is reported as null.
    core::ValueMap report{{"token", before->progress_token.value_or(core::Value())},
                          {"level", core::Value(static_cast<std::int64_t>(before->server.logging_level()))},
                          {"inherited", core::Value(inherited)}};
    co_return core::JsonText::of(core::Value(std::move(report)));
  }
};

TEST(McpServerCoreTest, RequestContextFollowsItsTask) {
  auto handler = std::make_shared<ContextProbe>();
  auto core = std::make_shared<McpServerCore>(handler);
  auto sent = std::make_shared<std::vector<std::string>>();
  // Later in the test several pool threads call the sender at once, so pushes into the shared
  // vector need a lock.
  auto sent_mutex = std::make_shared<std::mutex>();
  // Captures the shared pointers by value, so copies of the sender keep the vector and the mutex
  // alive on their own.
  OutboundSender recording = [sent, sent_mutex](
                                 JsonRpcRequest message) -> boost::asio::awaitable<std::expected<void, McpError>> {
    // There is no co_await while the lock is held, so the mutex is released on the thread that
    // took it.
    std::lock_guard lock(*sent_mutex);
    sent->push_back(message.to_json());
    co_return std::expected<void, McpError>();
  };
  // Doubled braces are fmt's escape for single ones. The meta text is placed right after the
  // arguments, so it must be empty or begin with a comma: with id 4, pause 0 and an empty _meta,
  // params become {"name":"probe","arguments":{"pause_ms":0},"_meta":{}}.
  auto probe = [&](std::string_view id, std::string_view meta, int pause_ms) {
    return core->handle_message(
        fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"probe",)"
                    R"("arguments":{{"pause_ms":{}}}{}}}}})",
                    id, pause_ms, meta),
        std::nullopt, recording);
  };
  // The report is JSON carried inside a JSON string, so callers pass it with its quotes already
  // escaped.
  auto reply = [](std::string_view id, std::string_view report) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"content":[{{"text":"{}","type":"text"}}],)"
                       R"("isError":false}}}})",
                       id, report);
  };

  // Two requests interleave on one strand: the first sleeps longer, so the second runs and
  // finishes while the first is suspended, and each still finds its own context.
  auto [slow, fast] = run([&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
    auto executor = co_await boost::asio::this_coro::executor;
    // The deferred operations are started together by async_wait, and wait_for_all keeps both
    // results. e1 and e2 hold any exception that escaped a probe, and the completion order is not
    // used.
    auto [order, e1, r1, e2, r2] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(executor, probe("1", R"(,"_meta":{"progressToken":"slow"})", 60),
                                  boost::asio::deferred),
            boost::asio::co_spawn(executor, probe("2", R"(,"_meta":{"progressToken":7})", 5), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    (void)order;
    if (e1 || e2) throw std::runtime_error("probe failed");
    co_return std::pair{r1.value_or(""), r2.value_or("")};
  }());
  // Level 1 is info, the level in force when none has been set.
  EXPECT_EQ(slow, reply("1", R"({\"inherited\":true,\"level\":1,\"token\":\"slow\"})"));
  EXPECT_EQ(fast, reply("2", R"({\"inherited\":true,\"level\":1,\"token\":7})"));
  // Progress is sent after the pause, so the request that sleeps 5 ms records its notification
  // before the one that sleeps 60 ms, although it was started second. This order is the evidence
  // that the two really interleaved.
  EXPECT_EQ(*sent, (std::vector<std::string>{
                       R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1,"progressToken":7}})",
                       R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1,"progressToken":"slow"}})"}));

  // Requests spread over the pool's threads, resumed wherever their timers complete.
  std::vector<std::future<std::optional<std::string>>> spread;
  // Pauses run from 8 ms down to 1 ms, so requests started later tend to wake earlier. The tokens
  // t0 to t7 differ, so a mix-up between contexts would show in a reply.
  for (int i = 0; i < 8; ++i) {
    spread.push_back(boost::asio::co_spawn(core::async::ThreadPoolHost::shared().executor(),
                                           probe(std::to_string(10 + i),
                                                 fmt::format(R"(,"_meta":{{"progressToken":"t{}"}})", i), 8 - i),
                                           boost::asio::use_future));
  }
  for (int i = 0; i < 8; ++i) {
    // get blocks until that request is done, so the loop also makes sure all eight have finished
    // before the vector is read without a lock.
    EXPECT_EQ(spread[static_cast<std::size_t>(i)].get(),
              reply(std::to_string(10 + i),
                    fmt::format(R"({{\"inherited\":true,\"level\":1,\"token\":\"t{}\"}})", i)));
  }
  // Two notifications from the pair above plus eight from this loop.
  EXPECT_EQ(sent->size(), 10u);
  sent->clear();

  // No token without _meta.progressToken; the shared logging level as last set.
  EXPECT_EQ(run(core->handle_message(R"({"jsonrpc":"2.0","id":3,"method":"logging/setLevel","params":{"level":"error"}})",
                                     std::nullopt, recording)),
            R"({"jsonrpc":"2.0","id":3,"result":{}})");
  // The level set by the previous call shows through the context's reference to the core: error is
  // number 4, counting debug as 0.
  EXPECT_EQ(run(probe("4", R"(,"_meta":{})", 0)), reply("4", R"({\"inherited\":true,\"level\":4,\"token\":null})"));
  EXPECT_TRUE(sent->empty());
  // Outside a dispatch there is none.
  EXPECT_EQ(current_request_context(), nullptr);
  // Being inside a coroutine is not enough to have a context. It has to have been started by a
  // dispatch.
  EXPECT_EQ(run([]() -> boost::asio::awaitable<bool> { co_return current_request_context() == nullptr; }()), true);
}

// A handler whose server_info reports the progress token of the request context it runs
// under, and whose "nested" tool hands the core an initialize from inside its own dispatch.
class InfoProbe : public TestHandler {
 public:
  // Records the context found by each call in order. It is mutable because server_info is const.
  mutable std::vector<std::string> seen;

  McpServerIdentity server_info() const override {
    const McpRequestContext* context = current_request_context();
    // Tells three cases apart: no context, a context without a token, and a token written as JSON.
    // A string token therefore keeps its quotes in the list.
    seen.push_back(context == nullptr              ? "none"
                   : !context->progress_token      ? "no token"
                                                   : core::to_json(*context->progress_token));
    return TestHandler::server_info();
  }
  Result<core::JsonText> call_tool(std::string tool, core::JsonText arguments) override {
    if (tool != "nested") co_return co_await TestHandler::call_tool(std::move(tool), std::move(arguments));
    const McpRequestContext* outer = current_request_context();
    // Awaits a second dispatch from inside the current one, through the core and the sender found
    // in the outer context. The inner request carries its own token, so the two contexts can be
    // told apart.
    auto inner = co_await outer->server.handle_message(
        R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{"_meta":{"progressToken":"inner"}}})",
        std::nullopt, outer->outbound_sender);
    // The outer context must be current again, by pointer, once the inner dispatch has ended. The
    // prefix check also requires the inner call to have returned a result and not an error.
    const bool restored = current_request_context() == outer && inner && inner->starts_with(R"({"jsonrpc":"2.0","id":9,"result":)");
    co_return core::JsonText::of(core::Value(restored));
  }
};

// The methods the core answers itself run with their own context current, and the context
// around them (none, or the dispatch that asked) is current again afterwards.
TEST(McpServerCoreTest, CoreAnsweredMethodsRunWithTheirContext) {
  auto handler = std::make_shared<InfoProbe>();
  auto core = std::make_shared<McpServerCore>(handler);
  // Runs each message on its own and keeps the optional reply, so a silent notification can be
  // compared with nullopt.
  auto send = [&](std::string text) { return run(core->handle_message(std::move(text), std::nullopt, no_sender())); };

  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"_meta":{"progressToken":"top"}}})")
                .value_or("")
                .find(R"("serverInfo":{"name":"test-server","version":"1.2.3"})") != std::string::npos,
            true);
  EXPECT_EQ(current_request_context(), nullptr);
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})").has_value(), true);
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nested","_meta":{"progressToken":4}}})"),
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"true","type":"text"}],"isError":false}})");
  // Both initialize requests and the nested one asked for the server info, in that order. The
  // token 4 of the surrounding tools/call is absent, which shows that the inner request ran under
  // its own context and not under its caller's.
  EXPECT_EQ(handler->seen, (std::vector<std::string>{R"("top")", "no token", R"("inner")"}));
  EXPECT_EQ(current_request_context(), nullptr);
  // Their answers and errors as ever.
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})"), R"({"jsonrpc":"2.0","id":5,"result":{}})");
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), std::nullopt);
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":6,"method":"logging/setLevel","params":{"level":"loud"}})"),
            R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"unknown logging level loud; expected one of )"
            R"(debug, info, notice, warning, error, critical, alert, emergency"}})");
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})"),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"malformed 2026-07-28 request: `_meta[\"io.modelcontextprotocol/clientCapabilities\"]` is required on every request"}})");
}

TEST(McpServerCoreTest, RequestMetrics) {
  // The registry may be installed by an earlier test of this binary; counts are compared as deltas.
  observability::install_global_metrics(observability::MetricsRegistry::create({}));
  auto registry = observability::global_metrics();
  // Finds the series name with its labels, followed by a space, and returns the text from there to
  // the end of the line. For a line ending in "} 1" that is "1". A series that hasn't been written
  // counts as "0".
  auto count_of = [&](std::string_view series) -> std::string {
    const std::string text = registry->render_prometheus();
    const auto at = text.find(std::string(series) + " ");
    if (at == std::string::npos) return "0";
    const auto end = text.find('\n', at);
    return text.substr(at + series.size() + 1, end - at - series.size() - 1);
  };
  auto pm = std::make_shared<PermissionManager>();
  // The manager has no grants and the calls below bring no caller, so a tool call on this server
  // is refused, while the server without gates lets it through.
  Server gated(McpServerGates{nullptr, pm, false});
  Server open;
  // The messages are chosen to separate the labels: a call that runs, one refused by the gate, one
  // with an unusable tool name, an unknown method, a notification and text that isn't JSON.
  open.call(R"({"name":"answer"})");
  gated.call(R"({"name":"answer"})");
  open.call(R"({"name":5})");
  open.send(R"({"jsonrpc":"2.0","id":3,"method":"nope"})");
  open.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  open.send("not json");
  EXPECT_EQ(count_of(R"(rudivir_mcp_requests_total{tool="answer",transport="server"})"), "1");
  // The refused call and the call whose name is 5 are both counted under the method, not under a
  // tool. Each also counts as an error, so both series read 2, while the tool label answer stays
  // at the one call that ran.
  EXPECT_EQ(count_of(R"(rudivir_mcp_requests_total{tool="tools/call",transport="server"})"), "2");
  EXPECT_EQ(count_of(R"(rudivir_mcp_errors_total{tool="tools/call",transport="server"})"), "2");
  // The unknown method and the unreadable text together add just one error under this label.
  EXPECT_EQ(count_of(R"(rudivir_mcp_errors_total{tool="unknown",transport="server"})"), "1");
  // Notifications are counted as requests even though they get no reply.
  EXPECT_EQ(count_of(R"(rudivir_mcp_requests_total{tool="notifications/initialized",transport="server"})"), "1");
  EXPECT_EQ(count_of(R"(rudivir_mcp_request_duration_seconds_count{tool="answer",transport="server"})"), "1");
  const std::string text = registry->render_prometheus();
  EXPECT_NE(text.find("# HELP rudivir_mcp_requests_total Total MCP JSON-RPC dispatches, by tool/transport."),
            std::string::npos);
  // A recognizable method name is not necessarily used as a label: this one falls under the shared
  // label unknown when called with no params.
  EXPECT_EQ(mcp_metric_tool_label("server/discover", nullptr, false), "unknown");
}

}  // namespace
}  // namespace rudivir::mcp

// The MCP client session against scripted HTTP answers (handshake checks, reply reading,
// error mapping, time-outs, session recovery, the two handshake warnings) and against
// real servers: the npm SDK's over stdio and streamable HTTP, and our own stdio server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/json.h"
#include "core/log.h"
#include "mcp/client/session.h"
#include "mcp/client/drive_call.h"
#include "mcp/tests/client_test_support.h"
#include "mcp/transport/stdio.h"

namespace rudivir::mcp {
namespace {

using testing::accepted;
using testing::HttpStub;
using testing::json_answer;
using testing::PeerProcess;
using testing::StubAnswer;

// Blocks the test thread until the coroutine has finished on the shared pool. The outer result of
// block_on is folded into a not_connected error, so that tests have one expected to look at
// instead of two.
template <class T>
std::expected<T, McpError> run(boost::asio::awaitable<std::expected<T, McpError>> work) {
  auto done = core::async::block_on(core::async::ThreadPoolHost::shared(), std::move(work));
  if (!done) return std::unexpected(McpError::not_connected());
  return std::move(*done);
}

// A result as text, or the error's display text.
template <class T>
std::string outcome(const std::expected<T, McpError>& got) {
  if (!got) return fmt::format("error: {}", got.error().message());
  // Three shapes are told apart at compile time: raw JSON text, a ServerInfo, and otherwise a list
  // whose items have to_json. A new result type must fit one of these or get its own branch.
  if constexpr (std::is_same_v<T, core::JsonText>) {
    return std::string(got->text());
  } else if constexpr (std::is_same_v<T, ServerInfo>) {
    return got->to_json();
  } else {
    std::string out = "[";
    for (const auto& item : *got) {
      // The opening bracket makes the size 1, so a larger size means an item has been written and
      // a comma is due.
      if (out.size() > 1) out.push_back(',');
      out.append(item.to_json());
    }
    out.push_back(']');
    return out;
  }
}

// The result is pasted in as it stands and must already be JSON. The default id 1 is the id of a
// new session's first request.
std::string reply(std::string_view result, int id = 1) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, result);
}

McpClientSession session_on(const HttpStub& stub, std::optional<RequestTimeout> timeout = std::nullopt) {
  auto transport = HttpTransport::trusted(stub.url("/mcp"));
  // EXPECT instead of ASSERT, because a fatal assertion returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(transport) << transport.error().message();
  return McpClientSession(*transport, timeout);
}

std::vector<std::string> bodies(const HttpStub& stub) {
  std::vector<std::string> out;
  // Held in a local because the array pointer below points into it. The entries keep the log's
  // order, which lets tests index requests by position; a body that is not a string becomes an
  // empty text.
  core::Value log = stub.log();
  if (const auto* list = log.as_array()) {
    for (const auto& entry : *list) out.emplace_back(entry.object_unchecked().get("body")->as_str().value_or(""));
  }
  return out;
}

// Runs one initialize per case against a stub of its own. The version is compared exactly, so a
// trailing space makes "2025-11-25 " unsupported, while a numeric version is reported as missing
// instead of unsupported.
TEST(McpClientSessionTest, HandshakeChecksTheNegotiatedVersionAndReadsTheServer) {
  struct Case {
    std::string result;
    std::string expected;
  };
  const std::string supported = "this client supports: 2024-11-05, 2025-03-26, 2025-06-18, 2025-11-25";
  const std::vector<Case> cases = {
      {R"({"protocolVersion":"2024-11-05","serverInfo":{"name":"s","version":"2"},"capabilities":{"tools":{"listChanged":true}}})",
       R"({"name":"s","version":"2","capabilities":{"tools":{"listChanged":true}}})"},
      {R"({"protocolVersion":"2099-01-01"})",
       "error: MCP protocol error: server negotiated unsupported protocolVersion '2099-01-01'; " + supported},
      {R"({"protocolVersion":"2025-11-25 "})",
       "error: MCP protocol error: server negotiated unsupported protocolVersion '2025-11-25 '; " + supported},
      {R"({})", "error: MCP protocol error: initialize response missing 'protocolVersion' (handshake not negotiated)"},
      {R"({"protocolVersion":20251125})",
       "error: MCP protocol error: initialize response missing 'protocolVersion' (handshake not negotiated)"},
      // Defaults for a missing serverInfo; unreadable capabilities count as none, even the
      // well-formed records beside a malformed one.
      {R"({"protocolVersion":"2025-06-18","capabilities":"all"})", R"({"name":"unknown","version":"0.0.0","capabilities":{}})"},
      {R"({"protocolVersion":"2025-03-26","serverInfo":{"name":7},"capabilities":{"tools":{},"prompts":{"listChanged":"yes"}}})",
       R"({"name":"unknown","version":"0.0.0","capabilities":{}})"},
  };
  for (const Case& c : cases) {
    // The second answer is for the notifications/initialized message that follows an accepted
    // version. Where the version is refused the client stops before sending it, and that answer
    // stays unused.
    HttpStub stub({json_answer(reply(c.result)), accepted()});
    ASSERT_TRUE(stub.ready());
    EXPECT_EQ(outcome(run(session_on(stub).initialize())), c.expected) << c.result;
  }
}

// The notification takes no id and uses up no number: initialize is 1, the ping after the
// notification is 2 and the tool call is 3.
TEST(McpClientSessionTest, SendsTheHandshakeAndNumbersRequestsFromOne) {
  HttpStub stub({json_answer(reply(R"({"protocolVersion":"2025-11-25"})")), accepted(), json_answer(reply("{}", 2)),
                 json_answer(reply(R"({"content":[]})", 3))});
  ASSERT_TRUE(stub.ready());
  McpClientSession session = session_on(stub);
  ASSERT_TRUE(run(session.initialize()));
  EXPECT_EQ(outcome(run(session.ping())), "{}");
  EXPECT_EQ(outcome(run(session.call_tool("echo", core::JsonText::of(core::Value(core::ValueMap{{"text", core::Value("hi")}}))))),
            R"({"content":[]})");
  // The bodies are compared as exact text, so the order of members matters: they come out sorted
  // by name, "arguments" before "name". A change to the client's own name or version has to be
  // made here as well.
  EXPECT_EQ(bodies(stub),
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"rudivir-mcp","version":"4.47.2"},"protocolVersion":"2025-11-25"},"id":1})",
                R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                R"({"jsonrpc":"2.0","method":"ping","id":2})",
                R"({"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"text":"hi"},"name":"echo"},"id":3})"}));
}

// No handshake is made first: each session sends a single request, with id 1, and its stub needs
// just the one answer under test. The expected texts pin the exact wording of the errors.
TEST(McpClientSessionTest, ReadsRepliesAndMapsToolErrors) {
  struct Case {
    std::string op;  // ping, tools, resources or call (of "echo")
    std::string answer;
    std::string expected;
  };
  // A null result counts as missing, and an error wins over a result sent beside it. Column 43 in
  // the unknown-field case is the closing quote of "extra" in that answer. For a tool call, codes
  // -32602 and -32601 both become "tool not found" with the tool's name, while -32600 becomes an
  // execution error. The reader accepts snake_case names such as input_schema, and the output has
  // inputSchema.
  const std::vector<Case> cases = {
      {"ping", R"({"jsonrpc":"2.0","id":1,"result":null})", "error: MCP protocol error: response missing result"},
      {"ping", R"({"jsonrpc":"2.0","id":1})", "error: MCP protocol error: response missing result"},
      {"ping", R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":-1,"message":"no"}})",
       "error: MCP JSON-RPC error: code=-1 message=no"},
      {"ping", R"({"jsonrpc":"2.0","id":1,"result":{},"extra":1})",
       "error: MCP serialization error: unknown field `extra`, expected one of `jsonrpc`, `id`, `result`, `error` at line 1 column 43"},
      // The plain JSON reply is not matched by id.
      {"ping", R"({"jsonrpc":"2.0","id":99,"result":{"pong":true}})", R"({"pong":true})"},
      {"tools", reply("{}"), "[]"},
      {"tools", reply(R"({"tools":{}})"), "error: MCP serialization error: invalid type: map, expected a sequence"},
      {"tools", reply(R"({"tools":[{"name":"a"},{"name":"b","description":"d","input_schema":{"type":"object"}}]})"),
       R"([{"name":"a","inputSchema":null},{"name":"b","description":"d","inputSchema":{"type":"object"}}])"},
      {"tools", reply(R"({"tools":[{"description":"d"}]})"), "error: MCP serialization error: missing field `name`"},
      {"resources", reply(R"({"resources":[{"uri":"memo://a","name":"a","mime_type":"text/plain","description":null}]})"),
       R"([{"uri":"memo://a","name":"a","mimeType":"text/plain"}])"},
      {"call", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad"}})", "error: MCP tool not found: echo: bad"},
      {"call", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"gone"}})", "error: MCP tool not found: echo: gone"},
      {"call", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"odd"}})",
       "error: MCP tool execution error: odd"},
      {"call", "not json", "error: MCP serialization error: expected ident at line 1 column 2"},
  };
  for (const Case& c : cases) {
    HttpStub stub({json_answer(c.answer)});
    ASSERT_TRUE(stub.ready());
    McpClientSession session = session_on(stub);
    // An op that matches none of the branches leaves this empty, and the comparison below then
    // fails, since no case expects an empty text.
    std::string got;
    if (c.op == "ping") got = outcome(run(session.ping()));
    if (c.op == "tools") got = outcome(run(session.list_tools()));
    if (c.op == "resources") got = outcome(run(session.list_resources()));
    // The tool name is fixed, which is why the expected "tool not found" errors contain "echo".
    if (c.op == "call") got = outcome(run(session.call_tool("echo", core::JsonText::of(core::Value::empty_object()))));
    EXPECT_EQ(got, c.expected) << c.op << " " << c.answer;
  }
}

TEST(McpClientSessionTest, ASilentServerTimesOut) {
  // The stub holds its answer back for 4000 ms, well past the 1500 ms the session allows, so a
  // correct answer does exist but comes too late.
  HttpStub stub({StubAnswer{200, reply("{}"), {{"Content-Type", "application/json"}}, 4000}});
  ASSERT_TRUE(stub.ready());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(run(session_on(stub, RequestTimeout::from_millis(1500)).ping())),
            "error: MCP operation timed out after 1500ms");
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound leaves 100 ms for timer inaccuracy. The upper one stays below the stub's 4000
  // ms, so a client that waited for the answer and reported the time-out afterwards would fail.
  EXPECT_GE(waited, std::chrono::milliseconds(1400));
  EXPECT_LT(waited, std::chrono::milliseconds(3500));
  EXPECT_EQ(RequestTimeout{}.millis, 30000u);
  // The largest number of seconds times 1000 does not fit in 64 bits. The conversion must stop at
  // the maximum, as a wrapped product could give a very short time-out.
  EXPECT_EQ(RequestTimeout::from_seconds(std::numeric_limits<std::uint64_t>::max()).millis,
            std::numeric_limits<std::uint64_t>::max());
}

// The Mcp-Session-Id header is what gives the client a session to lose: a later 404 triggers
// recovery only if an id was held, which the "no session" case below checks by leaving the header
// out.
StubAnswer with_session(std::string body, std::string id) {
  return StubAnswer{200, std::move(body), {{"Content-Type", "application/json"}, {"Mcp-Session-Id", std::move(id)}}};
}
// The body is repeated word for word in the client's HTTP error messages, so the expected texts
// below depend on it.
StubAnswer status(int code) { return StubAnswer{code, R"({"error":"x"})", {{"Content-Type", "application/json"}}}; }

// Covers the path from a 404 with a session id held, through a repeated handshake, to one retry of
// the request, and each point where that path can break off.
TEST(McpClientSessionTest, RecoversOnceFromAnExpiredSession) {
  // Also used to answer the repeated handshake, whose request has id 3 while this reply says 1.
  // That works because a plain JSON reply is not matched by id.
  const std::string init = reply(R"({"protocolVersion":"2025-11-25"})");
  const std::string recovery =
      "; the automatic session recovery that followed FAILED while re-running the handshake, so the session is still "
      "expired — the status reported here is ";
  const std::string expired =
      "MCP HTTP error: status=404 MCP session expired or was terminated by the server; the stored session id has "
      "been cleared and the handshake must be redone: {\"error\":\"x\"}";
  struct Case {
    std::string name;
    std::vector<StubAnswer> answers;
    std::string expected;
    std::size_t requests;
  };
  // The last number of a case is how many requests the stub must see. "recovered" needs six:
  // initialize, notification, ping, initialize, notification, ping. A refused repeat of the
  // handshake stops at four, and its status, 404 or 401, replaces that of the ping. A second 404
  // on the retry is returned as it is, without another round, so that count is six too.
  const std::vector<Case> cases = {
      {"recovered", {with_session(init, "s1"), accepted(), status(404), with_session(init, "s2"), accepted(),
                     json_answer(reply(R"({"ok":1})", 4))},
       R"({"ok":1})", 6},
      {"handshake 404", {with_session(init, "s1"), accepted(), status(404), status(404)},
       "error: MCP HTTP error: status=404 " + expired + recovery +
           "the HANDSHAKE's, because that is the condition now blocking the caller: MCP HTTP error: status=404 {\"error\":\"x\"}",
       4},
      {"handshake 401", {with_session(init, "s1"), accepted(), status(404), status(401)},
       "error: MCP HTTP error: status=401 " + expired + recovery +
           "the HANDSHAKE's, because that is the condition now blocking the caller: MCP HTTP error: status=401 {\"error\":\"x\"}",
       4},
      {"retry 404", {with_session(init, "s1"), accepted(), status(404), with_session(init, "s2"), accepted(), status(404)},
       "error: " + expired, 6},
      {"no session", {json_answer(init), accepted(), status(404)}, "error: MCP HTTP error: status=404 {\"error\":\"x\"}", 3},
  };
  for (const Case& c : cases) {
    HttpStub stub(c.answers);
    ASSERT_TRUE(stub.ready());
    McpClientSession session = session_on(stub);
    ASSERT_TRUE(run(session.initialize())) << c.name;
    // Opened after the first handshake, so the events counted below stem from the ping and its
    // recovery alone.
    core::ScopedLogCapture capture(core::LogLevel::Warn);
    const std::string got = outcome(run(session.ping()));
    EXPECT_EQ(got, c.expected) << c.name;
    const std::vector<std::string> sent = bodies(stub);
    EXPECT_EQ(sent.size(), c.requests) << c.name;
    std::size_t warnings = 0;
    for (const auto& event : capture.events()) {
      // Events of other targets may be captured too and are not part of what is checked.
      if (event.target != "rudivir_mcp::client") continue;
      ++warnings;
      EXPECT_EQ(event.event,
                "MCP session expired (a 404 while a session id was held); re-running the handshake before one retry");
      EXPECT_EQ(event.field("method"), "ping");
      EXPECT_EQ(event.field("status"), "404");
    }
    // One warning also in the "retry 404" case: a second one would mean that the client had
    // started a second recovery.
    EXPECT_EQ(warnings, c.name == "no session" ? 0u : 1u) << c.name;
    if (c.name == "recovered") {
      // The repeated handshake and the retry each take a fresh id.
      EXPECT_NE(sent[3].find(R"("method":"initialize")"), std::string::npos);
      // The first handshake took id 1 and the failed ping id 2, so the repeated handshake has 3
      // and the retry 4.
      EXPECT_NE(sent[3].find(R"("id":3)"), std::string::npos);
      EXPECT_NE(sent[5].find(R"("method":"ping","id":4)"), std::string::npos);
      const core::Value log = stub.log();
      // Index 5 is the retried ping. It has to carry the new id "s2"; with the cleared "s1" a real
      // server would answer 404 again.
      const auto& last = (*log.as_array())[5].object_unchecked().get("headers")->object_unchecked();
      EXPECT_EQ(last.get("Mcp-Session-Id")->as_str().value_or(""), "s2");
    }
  }
}

// The negotiated version is sent as a header on later requests. A version with a line break in it
// would end that header early and start another one, so it must be refused before it is stored.
TEST(McpClientSessionTest, AProtocolVersionAHeaderCannotCarryIsNeverStored) {
  // The \r\n here is a JSON escape inside a raw string, so the client sees real line-break
  // characters only after parsing. The refused handshake uses up one answer and sends no
  // notification; the next answer therefore goes to the second initialize.
  HttpStub stub({json_answer(reply(R"({"protocolVersion":"2025-11-25\r\nX-Injected: 1"})")), json_answer(reply(
                     R"({"protocolVersion":"2025-06-18"})")), accepted(), json_answer(reply("{}"))});
  ASSERT_TRUE(stub.ready());
  auto transport = HttpTransport::trusted(stub.url("/mcp"));
  ASSERT_TRUE(transport);
  McpClientSession session(*transport);
  EXPECT_EQ(run(session.initialize()).error().kind(), McpErrorKind::Protocol);
  // Read through the test's own transport, which shows what the session has stored, so the two
  // share that state. After the refusal nothing may be there.
  EXPECT_EQ(transport->protocol_version(), std::nullopt);
  ASSERT_TRUE(run(session.initialize()));
  EXPECT_EQ(transport->protocol_version(), std::optional<std::string>("2025-06-18"));
  EXPECT_EQ(outcome(run(session.ping())), "{}");
  const core::Value log = stub.log();
  // Index 3 is the ping: the refused initialize, the accepted one and the notification come before
  // it.
  const auto& last = (*log.as_array())[3].object_unchecked().get("headers")->object_unchecked();
  EXPECT_EQ(last.get("MCP-Protocol-Version")->as_str().value_or(""), "2025-06-18");
}

// Once initialize has been answered the handshake counts as made. A failure to deliver the
// notification afterwards is logged as a warning and does not turn the result into an error.
TEST(McpClientSessionTest, AFailedInitializedNotificationLeavesTheHandshakeStanding) {
  const std::string init = reply(R"({"protocolVersion":"2025-11-25","serverInfo":{"name":"s","version":"1"}})");
  struct Case {
    StubAnswer notification;
    std::string event;
    std::string field;
    std::string value;
  };
  // The first case fails at once with status 500. In the second the stub delays its answer by 3000
  // ms against a time-out of 700 ms, and that 700 must appear in the event.
  const std::vector<Case> cases = {
      {status(500), "MCP `notifications/initialized` send failed; the handshake result stands", "error_kind",
       "http_status"},
      {StubAnswer{202, "", {}, 3000}, "MCP `notifications/initialized` send timed out; the handshake result stands",
       "timeout_ms", "700"},
  };
  for (const Case& c : cases) {
    HttpStub stub({json_answer(init), c.notification});
    ASSERT_TRUE(stub.ready());
    core::ScopedLogCapture capture(core::LogLevel::Warn);
    // The same 700 ms apply to initialize itself, which the stub answers without delay, so only
    // the notification can run out of time.
    EXPECT_EQ(outcome(run(session_on(stub, RequestTimeout::from_millis(700)).initialize())),
              R"({"name":"s","version":"1","capabilities":{}})");
    std::vector<core::OwnedLogEvent> events;
    for (auto& event : capture.events()) {
      if (event.target == "rudivir_mcp::client") events.push_back(event);
    }
    // Fatal, because the checks below index the first event. It also makes sure that one failed
    // send is not reported twice.
    ASSERT_EQ(events.size(), 1u) << c.event;
    EXPECT_EQ(events[0].event, c.event);
    EXPECT_EQ(events[0].level, core::LogLevel::Warn);
    EXPECT_EQ(events[0].field(c.field), c.value);
  }
}

TEST(McpClientSessionTest, TheGuardedTransportRefusesAPrivateServer) {
  // The refusal comes from creating the transport, before there is a session or a request, so
  // nothing has to listen on that port.
  auto transport = HttpTransport::guarded("http://127.0.0.1:9/mcp");
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error().message(), "MCP transport error: URL points to private network");
}

// The handshake is answered as an event stream and the tool call as plain JSON, so one session has
// to read both kinds of reply.
TEST(McpClientSessionTest, TheSseTransportPostsToTheMessageEndpoint) {
  const std::string init = reply(R"({"protocolVersion":"2025-11-25","serverInfo":{"name":"sse","version":"3"}})");
  HttpStub stub({StubAnswer{200, "event: message\ndata: " + init + "\n\n", {{"Content-Type", "text/event-stream"}}},
                 accepted(), json_answer(reply(R"({"content":[{"type":"text","text":"hi"}]})", 2))});
  ASSERT_TRUE(stub.ready());
  // Both trailing slashes must go before "/message" is added: "/mcp//" has to lead to
  // "/mcp/message", which the loop at the end checks for each request.
  auto transport = SseTransport::trusted(stub.url("/mcp//"));
  ASSERT_TRUE(transport);
  McpClientSession session(*transport);
  EXPECT_EQ(outcome(run(session.initialize())), R"({"name":"sse","version":"3","capabilities":{}})");
  // The stub sends "type" before "text" and the result has them the other way round: the client
  // writes results out again with sorted member names.
  EXPECT_EQ(outcome(run(session.call_tool("echo", core::JsonText::of(core::Value::empty_object())))),
            R"({"content":[{"text":"hi","type":"text"}]})");
  const core::Value log = stub.log();
  ASSERT_EQ(log.as_array()->size(), 3u);
  for (const auto& entry : *log.as_array()) {
    EXPECT_EQ(entry.object_unchecked().get("path")->as_str().value_or(""), "/mcp/message");
  }
}

// Real servers.

void set_tests_dir() { ::setenv("RUDIVIR_TESTS_DIR", testing::tests_dir().c_str(), 1); }

// The conversation every real server must hold: handshake, list, a call, an unknown tool.
void converse(const McpClientSession& session, std::string_view name, std::string_view version) {
  // A fatal assertion in here ends this helper but not the test that called it, so callers
  // continue with their own checks even after a failed handshake.
  auto info = run(session.initialize());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->name, name);
  EXPECT_EQ(info->version, version);
  auto tools = run(session.list_tools());
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_FALSE(tools->empty());
  // Both forms the SDK server can reply in, and both transports, must give this same text, so it
  // must not depend on how the message was carried.
  EXPECT_EQ(outcome(run(session.call_tool("echo", core::JsonText::of(core::Value(core::ValueMap{{"text", core::Value("hi")}}))))),
            R"({"content":[{"text":"hi","type":"text"}]})");
}

TEST(McpClientSessionTest, TalksToTheSdkServerOverStdio) {
  if (!testing::node_package_ready("@modelcontextprotocol/sdk")) GTEST_SKIP() << "the MCP SDK test peer is missing";
  // Has to come before the spawn: a child can inherit only what the environment holds when it is
  // started.
  set_tests_dir();
  const std::vector<std::string> args{testing::peers_dir() + "/sdk_server.mjs", "stdio"};
  auto transport = StdioTransport::spawn("node", args);
  ASSERT_TRUE(transport) << transport.error().message();
  // Ten seconds leave room for node to start, since the first request may be sent before the
  // server is ready to read.
  McpClientSession session(*transport, RequestTimeout::from_millis(10000));
  converse(session, "sdk-peer", "9.8.7");
  auto tools = run(session.list_tools());
  ASSERT_TRUE(tools);
  // The two raw strings are joined into one by the compiler. The first tool has no description,
  // and the member is then left out instead of written as null.
  EXPECT_EQ(outcome(tools),
            R"([{"name":"echo","inputSchema":{"properties":{"text":{"type":"string"}},"type":"object"}},)"
            R"({"name":"slow","description":"echo after a delay","inputSchema":{"type":"object"}}])");
  // The SDK answers an unknown tool with a result that says so.
  EXPECT_EQ(outcome(run(session.call_tool("nope", core::JsonText::of(core::Value::empty_object())))),
            R"({"content":[{"text":"unknown tool nope","type":"text"}],"isError":true})");
}

TEST(McpClientSessionTest, TalksToOurStdioServer) {
  auto transport = StdioTransport::spawn(CommandValidator::allow_arbitrary(), MCP_STDIO_TEST_SERVER, {},
                                         core::async::ThreadPoolHost::shared().executor());
  ASSERT_TRUE(transport) << transport.error().message();
  McpClientSession session(*transport, RequestTimeout::from_millis(10000));
  auto info = run(session.initialize());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->to_json(),
            R"({"name":"test-server","version":"1.2.3","capabilities":{"tools":{"listChanged":false},"resources":{"listChanged":false,"subscribe":false},"prompts":{"listChanged":false}}})");
  EXPECT_EQ(run(session.list_tools())->size(), 6u);
  // The text names the tool twice because the server's own message, "tool not found: nope", is put
  // after the client's prefix and tool name. The SDK server reports the same situation as a result
  // with isError, so a caller has to expect either form.
  EXPECT_EQ(outcome(run(session.call_tool("nope", core::JsonText::of(core::Value::empty_object())))),
            "error: MCP tool not found: nope: tool not found: nope");
  // Built the same way: the client's prefix in front of the server's "tool execution error: boom
  // failed".
  EXPECT_EQ(outcome(run(session.call_tool("boom", core::JsonText::of(core::Value::empty_object())))),
            "error: MCP tool execution error: tool execution error: boom failed");
  EXPECT_EQ(outcome(run(session.list_resources())),
            R"([{"uri":"memo://inbox","name":"inbox","description":"the inbox","mimeType":"text/plain"}])");
  EXPECT_EQ(outcome(run(session.read_resource("memo://inbox"))),
            R"({"contents":[{"mimeType":"text/plain","text":"two notes","uri":"memo://inbox"}]})");
  EXPECT_EQ(outcome(run(session.ping())), "{}");
}

TEST(McpClientSessionTest, LongMessagesFromManyThreadsKeepTheirOwnBytes) {
  // Requests and replies over 64 KiB go through the buffers the transport keeps across
  // calls: each caller must get back exactly its own text, however they are shared.
  auto transport = StdioTransport::spawn(CommandValidator::allow_arbitrary(), MCP_STDIO_TEST_SERVER, {},
                                         core::async::ThreadPoolHost::shared().executor());
  ASSERT_TRUE(transport) << transport.error().message();
  McpClientSession session(*transport, RequestTimeout::from_millis(20000));
  ASSERT_TRUE(run(session.initialize()));
  constexpr int kThreads = 6;
  constexpr int kCalls = 8;
  // One slot per thread. A thread writes to its own slot alone and the main thread reads them
  // after the joins, so no lock is needed.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Stops at the thread's first failure, so its slot keeps the earliest message. (t + n) % 4
      // picks 40,000, 110,000, 180,000 or 250,000 bytes, so the threads mix messages below and
      // above 64 KiB at the same time.
      for (int n = 0; n < kCalls && failures[t].empty(); ++n) {
        // Sizes around the 64 KiB line and well past it, a different byte per call.
        const std::string text(40'000 + 70'000 * ((t + n) % 4), static_cast<char>('a' + (t * kCalls + n) % 26));
        const auto args = core::JsonText::of(core::Value(core::ValueMap{{"text", core::Value(text)}}));
        // Drives the call on this very thread, so the calls really overlap. The outer result says
        // whether it could be driven, the inner one whether the request succeeded; both are
        // checked before the text is read.
        auto got = core::async::drive_here(session.call_tool("echo", args));
        // The tool returns its arguments as JSON text inside a string, so the text is encoded
        // twice: the inner object is formatted first, and to_json then quotes it and escapes its
        // quotes. The inner format needs no escaping because the text is made of letters only.
        const std::string expected = fmt::format(
            R"({{"content":[{{"text":{},"type":"text"}}],"isError":false}})",
            core::to_json(core::Value(fmt::format(R"({{"text":"{}"}})", text))));
        if (!got || !*got) {
          failures[t] = "call failed";
        } else if ((*got)->text() != expected) {
          // Reports sizes instead of contents, which can be 250,000 bytes long. Equal sizes in
          // this message mean that the bytes themselves differ, as when a buffer was reused too
          // early.
          failures[t] = fmt::format("call {} got {} bytes, expected {}", n, (*got)->text().size(), expected.size());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << t;
}

TEST(McpClientSessionTest, ThreadsDrivingTheirCallsAloneGetTheirOwnReplies) {
  // Each thread sleeps on its own waits while one of them reads for all: every reply must
  // reach the call it answers, round after round, whichever thread reads it.
  auto transport = StdioTransport::spawn(CommandValidator::allow_arbitrary(), MCP_STDIO_TEST_SERVER, {},
                                         core::async::ThreadPoolHost::shared().executor());
  ASSERT_TRUE(transport) << transport.error().message();
  McpClientSession session(*transport, RequestTimeout::from_millis(20000));
  ASSERT_TRUE(drive_call_here(session.initialize()));
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kCalls && failures[t].empty(); ++n) {
        // Thread and round make the text unique, "3-17" for instance, so a reply delivered to the
        // wrong call cannot pass as the right one.
        const std::string text = fmt::format("{}-{}", t, n);
        // Rounds 0, 5, 10 and so on are pings: 40 of the 200 per thread. Mixing them in means that
        // a reply of the other kind, sent to the wrong waiter, is noticed on both sides.
        if (n % 5 == 0) {
          auto pinged = drive_call_here(session.ping());
          if (!pinged || !*pinged || (*pinged)->text() != "{}") failures[t] = fmt::format("ping {} failed", n);
          continue;
        }
        auto got = drive_call_here(
            session.call_tool("echo", core::JsonText::of(core::Value(core::ValueMap{{"text", core::Value(text)}}))));
        const std::string expected =
            fmt::format(R"({{"content":[{{"text":{},"type":"text"}}],"isError":false}})",
                        core::to_json(core::Value(fmt::format(R"({{"text":"{}"}})", text))));
        if (!got || !*got) {
          failures[t] = fmt::format("call {} failed", n);
        } else if ((*got)->text() != expected) {
          failures[t] = fmt::format("call {} got {}", n, (*got)->text());
        }
      }
    });
  }
  // The joins must come before the slots are read, and before session and transport, which the
  // threads use by reference, go out of scope.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << t;
}

// `hold` is never answered; `stall` is answered, then the server reads nothing for a
// while; `asks` asks the client a ping first and returns its answer.
constexpr const char* kDeadlineServer = R"PY(
import json, sys, time
def out(m):
    sys.stdout.write(json.dumps(m, separators=(",", ":")) + "\n")
    sys.stdout.flush()
while True:
    line = sys.stdin.readline()
    if not line:
        break
    msg = json.loads(line)
    m, i = msg.get("method"), msg.get("id")
    if m in ("ping", "big", "stall"):
        out({"jsonrpc": "2.0", "id": i, "result": {}})
        if m == "stall":
            time.sleep(msg["params"]["secs"])
    elif m == "asks":
        out({"jsonrpc": "2.0", "id": "srv-1", "method": "ping"})
        out({"jsonrpc": "2.0", "id": i, "result": json.loads(sys.stdin.readline())})
)PY";

// A call driven on its own thread can be held up in four places: reading, waiting for another
// reader, waiting to write, and waiting for a free place. Each case sets up one of them with a
// patient session, and the impatient call must still end at its own 300 ms.
TEST(McpClientSessionTest, ACallDrivenAloneEndsAtItsDeadlineWhereverItWaits) {
  using Started = std::vector<std::future<std::string>>;
  struct Case {
    const char* name;
    // Leaves the transport so that the call waits where the name says; what it starts
    // (on `patient`, a session of the transport with a longer time-out) ends later.
    std::function<Started(const McpClientSession& patient)> before;
  };
  // Starts the request on a new thread at once; without launch::async it might not run until the
  // future is asked. Method and params are moved into the task, but the session is held by
  // reference and must outlive the future.
  auto alone = [](const McpClientSession& session, std::string method, std::optional<core::JsonText> params = {}) {
    return std::async(std::launch::async, [&session, method = std::move(method), params = std::move(params)] {
      auto done = drive_call_here(session.request(method, params));
      return done ? outcome(*done) : std::string("not driven");
    });
  };
  const std::vector<Case> cases = {
      {"reading the pipe itself", [](const McpClientSession&) { return Started{}; }},
      {"asleep while another call reads",
       [&](const McpClientSession& patient) {
         Started started;
         // The server never answers "hold", so this call goes on reading for its full ten seconds.
         // The 100 ms below give it time to become the reader before the impatient call arrives.
         started.push_back(alone(patient, "hold"));
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         return started;
       }},
      {"waiting to write behind a request the server does not read",
       [&](const McpClientSession& patient) {
         // Returns as soon as the server has answered, which it does before it sleeps. From then
         // on nothing is read from the pipe for 8 seconds.
         EXPECT_EQ(outcome(run(patient.request("stall", core::JsonText::of(core::Value(core::ValueMap{{"secs", core::Value(8.0)}}))))), "{}");
         Started started;
         // Twice what the pipe holds: its write keeps the writer until the server reads again.
         const core::Value big(core::ValueMap{{"text", core::Value(std::string(2u << 20, 'b'))}});
         started.push_back(std::async(std::launch::async, [&patient, big] {
           return outcome(run(patient.request("big", core::JsonText::of(big))));
         }));
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         return started;
       }},
      {"waiting for a place among the calls in flight",
       [](const McpClientSession& patient) {
         // Fills each of the kMaxInFlight places with a call that is never answered, so the
         // impatient call cannot even be sent.
         Started started;
         for (std::size_t i = 0; i < kMaxInFlight; ++i) {
           // The calls start here, not when the future is asked: co_spawn runs as the lambda's
           // capture is initialised. The deferred task merely turns the outcome into text later,
           // which avoids a thread for every call.
           started.push_back(std::async(std::launch::deferred, [f = boost::asio::co_spawn(
                                                                     core::async::ThreadPoolHost::shared().make_strand(),
                                                                     patient.request("hold", std::nullopt),
                                                                     boost::asio::use_future)]() mutable {
             return outcome(f.get());
           }));
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         return started;
       }},
  };
  const std::vector<std::string> args = {"-c", kDeadlineServer};
  // Each case gets a server process of its own, so a stall or occupied places left by one case
  // cannot affect the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = StdioTransport::spawn("/usr/bin/python3", args);
    ASSERT_TRUE(transport) << transport.error().message();
    // Both sessions use the same transport and so share its pipe and its limit on calls in flight;
    // only the time-outs differ.
    const McpClientSession impatient(*transport, RequestTimeout::from_millis(300));
    // What the impatient call must not wait for lies seconds past its own deadline: the
    // patient calls' time-out and the server's stall.
    const McpClientSession patient(*transport, RequestTimeout::from_millis(10000));
    // Must finish before the clock is started, since setting up takes at least 100 ms in three of
    // the cases.
    Started started = c.before(patient);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(alone(impatient, "hold").get(), "error: MCP operation timed out after 300ms");
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(290));
    // Well below the 8 second stall and the 10 second time-out of the patient calls, so a call
    // that waited for either would fail here, while a slow machine still has several seconds to
    // spare.
    EXPECT_LT(took, std::chrono::milliseconds(5000));
    // Later calls find the stream as it was: the late replies are skipped.
    for (auto& call : started) {
      // Either outcome is valid: "big" is answered once the server wakes after 8 seconds, inside
      // its 10 second limit, while the "hold" calls run into theirs.
      const std::string got = call.get();
      EXPECT_TRUE(got == "{}" || got == "error: MCP operation timed out after 10000ms") << got;
    }
    // A last round trip shows that the timed-out calls left no half-written line behind and gave
    // back their places.
    EXPECT_EQ(alone(patient, "ping").get(), "{}");
  }
  // The server's own request is answered while such a call reads.
  auto transport = StdioTransport::spawn("/usr/bin/python3", args);
  ASSERT_TRUE(transport) << transport.error().message();
  const McpClientSession session(*transport, RequestTimeout::from_millis(5000));
  // The server reads the next line as the answer to its ping and returns it as the result, so the
  // text shows what the client sent, with the server's string id intact. No other call may be in
  // flight, or its request could be taken for that answer.
  EXPECT_EQ(alone(session, "asks").get(), R"({"id":"srv-1","jsonrpc":"2.0","result":{}})");
}

// The parameter selects how the SDK server replies: true for plain JSON, false for an event
// stream.
class SdkHttpServerTest : public ::testing::TestWithParam<bool> {};

TEST_P(SdkHttpServerTest, ConversesAndRecoversAfterARestart) {
  if (!testing::node_package_ready("@modelcontextprotocol/sdk")) GTEST_SKIP() << "the MCP SDK test peer is missing";
  const bool json = GetParam();
  // Held by pointer so that the process can be stopped and replaced in the middle of the test
  // while the transport lives on.
  auto server = std::make_unique<PeerProcess>(testing::sdk_http_server_command(json));
  ASSERT_TRUE(server->ready());
  // Noted for the restart: the transport's URL is fixed, so the second process has to listen on
  // the same port.
  const int port = server->port();
  auto transport = HttpTransport::trusted(server->url("/mcp"));
  ASSERT_TRUE(transport);
  McpClientSession session(*transport, RequestTimeout::from_millis(10000));
  converse(session, "sdk-peer", "9.8.7");
  // Kept to show later that the recovery really obtained another session.
  const std::optional<std::string> first_session = transport->session_id();
  ASSERT_TRUE(first_session);
  EXPECT_EQ(transport->protocol_version(), std::optional<std::string>("2025-11-25"));

  // Calls in flight at once each get their own reply.
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized, so each thread can write its own element
  // without a lock.
  std::vector<std::string> answers(8);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] {
      // The 50 ms delay keeps the eight calls open together; answered at once, they might run one
      // after another and prove nothing about mixed-up replies.
      core::Value args(core::ValueMap{{"text", core::Value(fmt::format("n{}", i))}, {"ms", core::Value(50)}});
      answers[i] = outcome(run(session.call_tool("slow", core::JsonText::of(std::move(args)))));
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i], fmt::format(R"({{"content":[{{"text":"n{}","type":"text"}}]}})", i));
  }

  // The restarted server knows no session: one re-handshake, then the call goes through.
  server.reset();
  // The old process is gone by now, which frees the port for this one.
  server = std::make_unique<PeerProcess>(testing::sdk_http_server_command(json, port));
  ASSERT_TRUE(server->ready());
  // Starts after the conversation and the parallel calls, so that only the recovery can add to the
  // count below.
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  EXPECT_EQ(outcome(run(session.call_tool("echo", core::JsonText::of(core::Value(core::ValueMap{{"text", core::Value("again")}}))))),
            R"({"content":[{"text":"again","type":"text"}]})");
  ASSERT_TRUE(transport->session_id());
  EXPECT_NE(*transport->session_id(), *first_session);
  std::size_t recoveries = 0;
  // Counts every client event at this level, so an unexpected second warning fails the test as
  // much as a missing one.
  for (const auto& event : capture.events()) recoveries += event.target == "rudivir_mcp::client" ? 1 : 0;
  EXPECT_EQ(recoveries, 1u);
}

// Names the two variants "Json" and "EventStream" in the test output; without the function they
// would be numbered 0 and 1.
INSTANTIATE_TEST_SUITE_P(JsonAndEventStream, SdkHttpServerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Json" : "EventStream"; });

}  // namespace
}  // namespace rudivir::mcp

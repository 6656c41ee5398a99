/*
 * Drives the stdio MCP server end to end and compares its replies byte for byte. The tests feed
 * requests through real pipes, through in-memory streams that can be made to fail, or from a Node
 * client that starts a server program of its own. In the pipe tests the server runs as a coroutine
 * on the shared thread pool while the test thread reads, so the order of closing matters: closing
 * the input ends the server, and the server closing its output ends the test's read loop. The
 * future from the coroutine then gives the server's final result, which is checked apart from the
 * bytes it wrote.
 */
#include "mcp/server/stdio_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "auth/tests/peer.h"
#include "core/async/executor_host.h"
#include "mcp/tests/memory_streams.h"
#include "mcp/tests/server_test_support.h"
#include "mcp/tests/test_handler.h"
#include "mcp/transport/internal/pipe_stream.h"

namespace rudivir::mcp {
namespace {

using testing_handler::TestHandler;
namespace peer = auth::testing;

// The bytes and the final result are kept apart because a server that ends with an error may still
// have written valid replies first.
struct Served {
  std::string output;
  std::expected<void, McpError> result;
};

// Runs the stdio server over real pipes: `input` is written (by a thread of its own, so a
// large input cannot block the server's replies) and closed; everything the server wrote
// is read until it closes its end.
Served serve_over_pipes(const std::string& input, bool content_length_framing = false,
                        std::size_t max_message_bytes = kMaxMessageBytes) {
  ::signal(SIGPIPE, SIG_IGN);
  // Index 0 is the read end and index 1 the write end. The server is given to_server[0] and
  // from_server[1]; the test closes just the other two. With SIGPIPE ignored, a write to a pipe
  // whose reader is gone returns -1 instead of killing the test process.
  int to_server[2];
  int from_server[2];
  // Close-on-exec keeps these ends out of programs started by the same process. An inherited copy
  // of a write end would hold the pipe open, and its reader would never see end of file.
  EXPECT_EQ(::pipe2(to_server, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(from_server, O_CLOEXEC), 0);
  auto& host = core::async::ThreadPoolHost::shared();
  StdioServerConfig config{std::make_shared<McpServerCore>(std::make_shared<TestHandler>()),
                           StdioCaller::unauthenticated(), max_message_bytes, content_length_framing};
  // The coroutine starts on the pool without waiting for the test thread, so it can reply while
  // the input is still being written.
  auto done = boost::asio::co_spawn(
      host.make_strand(),
      run_stdio_server(std::move(config), std::make_unique<internal::PipeSource>(host.executor(), to_server[0]),
                       std::make_unique<internal::PipeSink>(host.executor(), from_server[1])),
      boost::asio::use_future);
  // The descriptor is copied but the input is captured by reference, so this thread has to be
  // joined before the function returns.
  std::thread writer([fd = to_server[1], &input] {
    std::size_t at = 0;
    while (at < input.size()) {
      // A pipe write may take fewer bytes than asked, so the offset moves on by what was taken and
      // the loop offers the rest.
      const ssize_t n = ::write(fd, input.data() + at, input.size() - at);
      if (n <= 0) break;  // the server stopped reading
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  std::string output;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(from_server[0], buffer, sizeof buffer);
    // Zero means the last write end was closed and a negative value means a read error; both end
    // the collection.
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(from_server[0]);
  // The output has ended by now, so a writer still blocked on a full pipe can finish only when the
  // server's read end is closed as well.
  writer.join();
  // get() blocks until the coroutine has returned, and rethrows an exception that left it.
  return Served{std::move(output), done.get()};
}

// Eight non-blank lines go in and seven replies come out, because the initialized notification
// gets none. An id that is present but null still marks a request, so those two calls are answered
// with a null id. The last request has no newline and is ended by the end of input.
TEST(StdioServerTest, ServesOneMessageAtATime) {
  const std::string input = std::string("\n   \r\n") +                          // blank lines are skipped
                            R"({"jsonrpc":"2.0","id":7})" "\n" +               // neither method nor result
                            R"({"jsonrpc":"2.0","id":7,"method":"ping"})" "\n" +
                            R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\n" +
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" +
                            "\xff\xfe not utf-8\n" +
                            "not json\n" +
                            R"({"method":"tools/call","params":{"name":"answer"},"id":null,"jsonrpc":"2.0"})" "\n" +
                            R"({"jsonrpc":"2.0","id":"last","method":"tools/call","params":{"name":"raw"}})";  // no newline
  Served served = serve_over_pipes(input);
  EXPECT_TRUE(served.result) << served.result.error().message();
  // The comparison is exact, key order included: the successful replies to a null id start with
  // "id", the others with "jsonrpc". The number 18446744073709551615 is the largest unsigned
  // 64-bit value, which a trip through a double or a signed integer would change.
  EXPECT_EQ(served.output,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" "\n"
            R"({"jsonrpc":"2.0","id":7,"result":{}})" "\n"
            R"({"id":null,"jsonrpc":"2.0","result":{}})" "\n"
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" "\n"
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" "\n"
            R"({"id":null,"jsonrpc":"2.0","result":{"content":[{"text":"42","type":"text"}],"isError":false}})" "\n"
            R"({"jsonrpc":"2.0","id":"last","result":{"content":[{"text":"big","type":"text"}],"n":18446744073709551615}})" "\n");
}

// An interactive client: each reply must arrive before the next request is written, also
// when blank lines follow the request.
TEST(StdioServerTest, RepliesAreNotHeldBackWhileTheClientWaits) {
  ::signal(SIGPIPE, SIG_IGN);
  int to_server[2];
  int from_server[2];
  ASSERT_EQ(::pipe2(to_server, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_server, O_CLOEXEC), 0);
  auto& host = core::async::ThreadPoolHost::shared();
  StdioServerConfig config{std::make_shared<McpServerCore>(std::make_shared<TestHandler>()),
                           StdioCaller::unauthenticated(), kMaxMessageBytes, false};
  auto done = boost::asio::co_spawn(
      host.make_strand(),
      run_stdio_server(std::move(config), std::make_unique<internal::PipeSource>(host.executor(), to_server[0]),
                       std::make_unique<internal::PipeSink>(host.executor(), from_server[1])),
      boost::asio::use_future);
  auto exchange = [&](const std::string& request) {
    EXPECT_EQ(::write(to_server[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Reading one byte at a time stops right after the newline, so nothing of a following reply is
    // taken and lost. If the server held the reply back, this read would block.
    std::string line;
    char c;
    while (::read(from_server[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  // The blank lines reach the server along with the request. A server that looked for its next
  // message before sending the reply would wait here for input that the client has not written.
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n\n  \n"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // Two requests go out in one write but one reply line is read; the reply to id 3 stays in the
  // pipe for the loop after the close.
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n" R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n"),
            R"({"jsonrpc":"2.0","id":2,"result":{}})");
  ::close(to_server[1]);
  std::string rest;
  char buffer[256];
  for (ssize_t n; (n = ::read(from_server[0], buffer, sizeof buffer)) > 0;) rest.append(buffer, static_cast<std::size_t>(n));
  // Closing the input must not drop a reply that is still due, and nothing else may follow it.
  EXPECT_EQ(rest, R"({"jsonrpc":"2.0","id":3,"result":{}})" "\n");
  ::close(from_server[0]);
  EXPECT_TRUE(done.get());
}

TEST(StdioServerTest, EmptyInputEndsAtOnce) {
  // The writer has nothing to send and closes its end at once, so the server's first read meets
  // the end of input. That counts as a normal finish, not an error.
  Served served = serve_over_pipes("");
  EXPECT_TRUE(served.result);
  EXPECT_EQ(served.output, "");
}

TEST(StdioServerTest, OversizedLineIsAnsweredThenEndsTheServer) {
  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
  // One byte over the limit even before the newline is counted. The request with id 2 after it
  // must stay unanswered, since the server stops at the oversized line.
  input.append(kMaxMessageBytes + 1, 'x');
  input += "\n" R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n";
  Served served = serve_over_pipes(input);
  // The id is null because the oversized message is never parsed for one. The limit shown,
  // 67108864, is 64 * 1024 * 1024.
  EXPECT_EQ(served.output,
            R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n"
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request","data":{"maxMessageBytes":67108864}}})" "\n");
  ASSERT_FALSE(served.result);
  EXPECT_EQ(served.result.error().message(), "MCP transport error: inbound message exceeded max_message_bytes (67108864)");
  // A line of exactly the limit, newline included, is still served.
  const std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  // The ping text is 40 bytes, so 64 - 40 - 1 = 23 spaces and the newline make exactly 64. Spaces
  // after a JSON value are legal, so the padding does not change the message.
  std::string exact = ping + std::string(64 - ping.size() - 1, ' ') + "\n";
  Served at_limit = serve_over_pipes(exact, false, 64);
  EXPECT_EQ(at_limit.output, R"({"jsonrpc":"2.0","id":3,"result":{}})" "\n");
}

TEST(StdioServerTest, ContentLengthFraming) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The body after the header is itself a valid last line and may be answered too, so the test
  // searches for the parse error instead of comparing the whole output.
  Served served = serve_over_pipes("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // The flag is off: the header block is read as lines, which are not JSON.
  EXPECT_NE(served.output.find("Parse error"), std::string::npos);
  // The unknown header X has to be passed over. The reply body is 36 bytes long and, unlike in
  // line mode, no newline follows it.
  Served framed = serve_over_pipes("Content-Length: " + std::to_string(body.size()) + "\r\nX: y\r\n\r\n" + body, true);
  EXPECT_TRUE(framed.result);
  EXPECT_EQ(framed.output, "Content-Length: 36\r\n\r\n" R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // A length that is not a number leaves no way to find where the body ends, so the server ends
  // with an error instead of going on to a next message.
  Served bad = serve_over_pipes("Content-Length: x\r\n\r\n", true);
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(bad.result.error().message(),
            "MCP protocol error: invalid Content-Length value 'x': invalid digit found in string");
}

TEST(StdioServerTest, WriteFailureEndsTheServer) {
  auto sink = std::make_unique<testing_streams::RecordingSink>();
  // With zero the sink fails before it has taken a single byte, so the very first reply meets the
  // error.
  sink->fail_after = 0;
  StdioServerConfig config{std::make_shared<McpServerCore>(std::make_shared<TestHandler>()),
                           StdioCaller::unauthenticated(), kMaxMessageBytes, false};
  auto source = std::make_unique<testing_streams::ChunkSource>(
      std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"});
  auto result = testing_support::run(run_stdio_server(std::move(config), std::move(source), std::move(sink)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "MCP transport error: stdio write failed: Broken pipe");
}

// A sink the test keeps seeing after the server that owns it has ended.
class SharedSink final : public ByteSink {
 public:
  explicit SharedSink(std::shared_ptr<testing_streams::RecordingSink> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<std::expected<std::size_t, std::string>> write_some(std::span<const char> bytes) override {
    return inner_->write_some(bytes);
  }
  // Forwarded like write_some, because the cases below steer this immediate path through
  // takes_at_once. An empty optional sends the caller on to write_some.
  std::optional<std::expected<std::size_t, std::string>> try_write_some(std::span<const char> bytes) override {
    return inner_->try_write_some(bytes);
  }
  boost::asio::awaitable<std::expected<void, std::string>> flush() override { return inner_->flush(); }

 private:
  std::shared_ptr<testing_streams::RecordingSink> inner_;
};

// A lone reply goes out in what the sink takes at once, and whatever it leaves (or a
// failure) takes the usual writes, with the same bytes and the same errors either way.
TEST(StdioServerTest, RepliesSurvivePartialAndFailedImmediateWrites) {
  struct Case {
    std::optional<std::size_t> takes_at_once;
    std::optional<std::size_t> fail_after;
    std::string error;  // empty: both replies written whole
  };
  // Each reply is 37 bytes with its newline, 74 in all; the cut points in the cases are chosen
  // against these lengths.
  const std::string replies = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n" R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n";
  // 4096 takes a whole reply at once, 7 forces the remainder through further writes, and 0 is
  // reported as a write of zero bytes. A failure after 20 bytes falls inside the first reply, and
  // one after 50 falls 13 bytes into the second.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {4096, std::nullopt, ""},
      {7, std::nullopt, ""},
      {0, std::nullopt, "MCP transport error: stdio write failed: write zero"},
      {4096, 20, "MCP transport error: stdio write failed: Broken pipe"},
      {7, 50, "MCP transport error: stdio write failed: Broken pipe"},
  };
  for (const Case& c : cases) {
    auto written = std::make_shared<testing_streams::RecordingSink>();
    written->takes_at_once = c.takes_at_once;
    written->fail_after = c.fail_after;
    auto sink = std::make_unique<SharedSink>(written);
    StdioServerConfig config{std::make_shared<McpServerCore>(std::make_shared<TestHandler>()),
                             StdioCaller::unauthenticated(), kMaxMessageBytes, false};
    // One request per read: nothing else is buffered when a reply is written.
    auto source = std::make_unique<testing_streams::ChunkSource>(std::vector<std::string>{
        R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n", R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n"});
    auto result = testing_support::run(run_stdio_server(std::move(config), std::move(source), std::move(sink)));
    // 99999 stands for an unset option in failure messages, so the fifth case is labelled
    // "4096/20".
    const std::string label = std::to_string(c.takes_at_once.value_or(99999)) + "/" + std::to_string(c.fail_after.value_or(99999));
    if (c.error.empty()) {
      EXPECT_TRUE(result) << label;
      EXPECT_EQ(written->written, replies) << label;
    } else {
      ASSERT_FALSE(result) << label;
      EXPECT_EQ(result.error().message(), c.error) << label;
      // What was written before the failure must be an exact prefix of the expected replies: for
      // 50, the first reply and 13 bytes of the second. The case that takes zero bytes has no
      // fail_after and expects nothing written.
      EXPECT_EQ(written->written, replies.substr(0, c.fail_after.value_or(0))) << label;
    }
  }
}

// A missing peer package is a skip on a developer's machine but also a recorded failure when CI is
// exactly "true", so a broken CI setup cannot pass as a skip.
bool sdk_available() {
  if (peer::node_peer_available("@modelcontextprotocol/sdk")) return true;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string_view(ci) == "true") ADD_FAILURE() << "the MCP SDK test peer is not installed";
  return false;
}

// A missing key gives a shared null value, so lookups can be nested without a check at each level.
// The result otherwise refers into v, which has to outlive it.
const core::Value& at(const core::Value& v, std::string_view key) {
  static const core::Value null;
  const core::Value* m = peer::member(v, key);
  return m == nullptr ? null : *m;
}

TEST(StdioServerSdkTest, EveryClientMethodOverStdio) {
  if (!sdk_available()) GTEST_SKIP() << "node or the MCP SDK test peer is not installed (scripts/install-deps)";
  const std::string script = std::string(RUDIVIR_SOURCE_DIR) + "/src/mcp/tests/peers/sdk_client.cjs";
  // The script gets the server's command as JSON and returns one entry per call, holding either
  // "ok" or "error". The path is pasted in unescaped, so it must contain no quote or backslash.
  core::Value got =
      peer::run_node_script(script, std::string(R"({"stdio":{"command":")") + MCP_STDIO_TEST_SERVER + R"("}})");
  const std::string all = core::to_json(got);
  EXPECT_EQ(core::to_json(at(at(got, "connect"), "ok")),
            R"({"capabilities":{"prompts":{"listChanged":false},"resources":{"listChanged":false,"subscribe":false},"tools":{"listChanged":false}},"server":{"name":"test-server","version":"1.2.3"}})")
      << all;
  EXPECT_EQ(core::to_json(at(got, "ping")), R"({"ok":{}})");
  EXPECT_EQ(at(at(at(got, "listTools"), "ok"), "tools").as_array()->size(), 6u) << all;
  EXPECT_EQ(core::to_json(at(got, "callAnswer")), R"({"ok":{"content":[{"text":"42","type":"text"}],"isError":false}})");
  // The tool returns its arguments as JSON text inside a string, which is why the inner quotes are
  // escaped once more.
  EXPECT_EQ(core::to_json(at(got, "callEcho")),
            R"({"ok":{"content":[{"text":"{\"n\":7,\"text\":\"hi\"}","type":"text"}],"isError":false}})");
  EXPECT_EQ(core::to_json(at(got, "callFlagged")), R"({"ok":{"content":[],"isError":true}})");
  // A tool that fails outright gives a JSON-RPC error, while the flagged call above is a
  // successful response whose isError is true. The two must not be mixed up.
  EXPECT_EQ(at(at(at(got, "callBoom"), "error"), "code").as_integer(), -32000) << all;
  EXPECT_EQ(core::to_json(at(at(got, "readResource"), "ok")),
            R"({"contents":[{"mimeType":"text/plain","text":"two notes","uri":"memo://inbox"}]})");
  EXPECT_EQ(core::to_json(at(got, "subscribe")), R"({"ok":{}})") << all;
  EXPECT_EQ(core::to_json(at(got, "unsubscribe")), R"({"ok":{}})");
  EXPECT_EQ(at(at(at(got, "listPrompts"), "ok"), "prompts").as_array()->size(), 1u) << all;
  EXPECT_EQ(core::to_json(at(at(got, "getPrompt"), "ok")),
            R"({"messages":[{"content":{"text":"Hello, Ada!","type":"text"},"role":"user"}]})");
  EXPECT_EQ(core::to_json(at(got, "setLevel")), R"({"ok":{}})");
  // -32601 is JSON-RPC's "method not found": completion and resource templates are not offered by
  // this server, and the client has to see that as an error, not as an empty result.
  EXPECT_EQ(at(at(at(got, "complete"), "error"), "code").as_integer(), -32601) << all;
  EXPECT_EQ(at(at(at(got, "listTemplates"), "error"), "code").as_integer(), -32601) << all;
}

TEST(StdioServerSdkTest, GatesWithAVerifiedCaller) {
  if (!sdk_available()) GTEST_SKIP() << "node or the MCP SDK test peer is not installed (scripts/install-deps)";
  const std::string script = std::string(RUDIVIR_SOURCE_DIR) + "/src/mcp/tests/peers/sdk_client.cjs";
  // The extra argument switches the same server program to its gated setup; the client script is
  // unchanged.
  core::Value got = peer::run_node_script(
      script, std::string(R"({"stdio":{"command":")") + MCP_STDIO_TEST_SERVER + R"(","args":["--gated"]}})");
  const std::string all = core::to_json(got);
  EXPECT_EQ(core::to_json(at(got, "callAnswer")), R"({"ok":{"content":[{"text":"42","type":"text"}],"isError":false}})")
      << all;
  // "boom" is granted to no scope.
  EXPECT_EQ(core::to_json(at(at(got, "callBoom"), "error")),
            R"j({"code":-32000,"message":"MCP error -32000: tool execution error: permission denied: permission denied for tool 'boom' (scope_count=1)"})j")
      << all;
  EXPECT_EQ(core::to_json(at(at(got, "callCostly"), "error")),
            R"({"code":-32000,"message":"MCP error -32000: tool execution error: governance blocked: cost_estimate $11.00 exceeds max_cost $10.00"})")
      << all;
  // A tool with a cost limit but no estimate is refused rather than counted as free.
  EXPECT_EQ(core::to_json(at(at(got, "callUnpriced"), "error")),
            R"j({"code":-32000,"message":"MCP error -32000: tool execution error: governance blocked: cost_estimate not supplied for a tool with max_cost — fail-closed (Layer 3)"})j")
      << all;
}

}  // namespace
}  // namespace rudivir::mcp

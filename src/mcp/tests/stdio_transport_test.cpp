/*
 * Checks the client side of the stdio transport: a JSON-RPC text goes out and the reply that
 * belongs to it must come back, whatever else is on the stream. Small Python servers run as child
 * processes for the real pipe, environment and shutdown behaviour, while in-memory sources and
 * sinks give exact control over when bytes arrive or a write fails. Many calls may share one
 * transport, started from pool coroutines or from threads of their own, and the tests follow how
 * replies are matched by id, skipped when nobody waits for them, or replaced by one common error.
 * Several tests depend on the order in which calls reach the server and use short sleeps to
 * arrange it.
 */
#include "mcp/transport/stdio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/block_on.h"
#include "core/async/channel.h"
#include "core/async/race.h"
#include "core/async/executor_host.h"
#include "core/log.h"
#include "mcp/client/drive_call.h"
#include "mcp/tests/memory_streams.h"
#include "core/json.h"
#include "mcp/transport/internal/child_process.h"
#include "mcp/transport/internal/lone_call.h"

namespace rudivir::mcp {
namespace {

using boost::asio::awaitable;
using Reply = std::expected<std::string, McpError>;

// A small MCP-like server: one JSON-RPC message per line on standard input.
constexpr const char* kServer = R"PY(
import json, sys
held = None
def out(*msgs):
    sys.stdout.write("".join(json.dumps(m) + "\n" for m in msgs))
    sys.stdout.flush()
while True:
    line = sys.stdin.readline()
    if not line:
        break
    if not line.strip():
        continue
    msg = json.loads(line)
    m = msg.get("method")
    i = msg.get("id")
    if m == "echo":
        out({"jsonrpc": "2.0", "id": i, "result": msg.get("params")})
    elif m == "noisy":
        out({"jsonrpc": "2.0", "method": "notifications/message", "params": {}},
            {"jsonrpc": "2.0", "id": "other", "result": {}},
            {"jsonrpc": "2.0", "id": str(i), "result": {}},
            {"jsonrpc": "2.0", "id": i, "result": "done"})
    elif m == "refuse":
        out({"jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": "Invalid Request"}})
    elif m == "hold":
        held = i
    elif m == "release":
        out({"jsonrpc": "2.0", "id": held, "result": "released"})
    elif m == "trailing":
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": i, "result": 1}) + "\nlate-1\n \r\nlate-2\n")
        sys.stdout.flush()
    elif m == "whatever":
        out({"surprise": True})
    elif m == "exit":
        sys.exit(0)
)PY";

// Blocks the test thread until the coroutine has finished on the shared pool. value() throws if
// the driver reports a failure; an McpError from the transport is inside the returned T and is
// left for the test to check.
template <class T>
T run(awaitable<T> work) {
  return core::async::block_on(core::async::ThreadPoolHost::shared(), std::move(work)).value();
}

std::shared_ptr<StdioTransport> start_server() {
  // The whole server script travels as the argument of -c, so no script file has to exist on disk.
  const std::vector<std::string> args = {"-c", kServer};
  // The system interpreter: an absolute launcher in a vetted directory.
  auto transport = StdioTransport::spawn("/usr/bin/python3", args);
  EXPECT_TRUE(transport.has_value()) << transport.error().message();
  return *transport;
}

// The id and params are pasted in as raw JSON, so a string id must bring its own quotes.
// request("echo", "2", "7") gives {"jsonrpc":"2.0","method":"echo","params":7,"id":2}.
std::string request(std::string_view method, const std::string& id, std::string_view params = "null") {
  return "{\"jsonrpc\":\"2.0\",\"method\":\"" + std::string(method) + "\",\"params\":" + std::string(params) +
         ",\"id\":" + id + "}";
}

TEST(StdioTransportTest, ExchangesFramesWithAChildProcess) {
  core::ScopedLogCapture capture;
  auto transport = start_server();
  ASSERT_TRUE(transport);
  ASSERT_TRUE(transport->child_pid().has_value());

  // A request gets its own reply back, whole and untrimmed.
  auto echoed = run(transport->send(request("echo", "1", R"({"text":"h\u00e9"})")));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(*echoed, "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"text\": \"h\\u00e9\"}}\n");

  // Messages that are not the reply (a notification, other ids, the id as a string) are skipped.
  auto noisy = run(transport->send(request("noisy", "2")));
  ASSERT_TRUE(noisy.has_value());
  EXPECT_EQ(*noisy, "{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": \"done\"}\n");
  const auto skipped = capture.sink().events_named(
      "MCP stdio transport skipped an inbound message that is not the response to the pending request");
  // For id 2 the server first sends a notification, the id "other" and the string "2". The counter
  // grows with each skip, so the third event reports 3.
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[2].field("skipped"), "3");
  EXPECT_EQ(skipped[0].target, "rudivir_mcp::transport::stdio");

  // An error reply without a usable id ends the wait and is the reply.
  auto refused = run(transport->send(request("refuse", "\"r\"")));
  ASSERT_TRUE(refused.has_value());
  // The reply carries a null id, which matches no request. Waiting for an exact match would leave
  // the caller hanging although the server has already refused the message.
  EXPECT_NE(refused->find("Invalid Request"), std::string::npos);

  // A notification is written and answered with the empty text at once.
  auto note = run(transport->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note, "");

  // An unrecognised message gets the next inbound message, whatever it is.
  auto whatever = run(transport->send(R"({"method":"whatever","id":9,"result":1})",
                                      JsonRpcMessageClass::unrecognised()));
  ASSERT_TRUE(whatever.has_value());
  // The text sent has a method, an id and a result at once, so its class is passed in explicitly.
  // With no id to match on, an object without any JSON-RPC fields is accepted as the answer.
  EXPECT_EQ(*whatever, "{\"surprise\": true}\n");
}

TEST(StdioTransportTest, LinesLeftOverFromAnEarlierReplyAreDiscarded) {
  core::ScopedLogCapture capture;
  auto transport = start_server();
  ASSERT_TRUE(transport);
  // The server writes its reply, "late-1", a blank line and "late-2" in one go. This call takes
  // the first line and leaves the rest for the next send to deal with.
  ASSERT_TRUE(run(transport->send(request("trailing", "1"))).has_value());
  auto next = run(transport->send(request("echo", "2", "7")));
  ASSERT_TRUE(next.has_value());
  // Without the discard, "late-1" would be the first line considered as the reply to request 2.
  EXPECT_EQ(*next, "{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": 7}\n");
  const auto discarded = capture.sink().events_named(
      "MCP stdio transport discarded inbound messages that arrived before the request was written");
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0].field("discarded"), "2");  // the blank line is not counted
}

TEST(StdioTransportTest, NotificationGoesOutWhileARequestWaits) {
  auto transport = start_server();
  ASSERT_TRUE(transport);
  auto& host = core::async::ThreadPoolHost::shared();
  // The held request is answered only after the release notification reached the server.
  std::future<Reply> held = boost::asio::co_spawn(host.make_strand(), transport->send(request("hold", "5")),
                                                  boost::asio::use_future);
  // Still unanswered after 200 ms, so the request is really waiting when the notification is sent.
  // If a waiting request blocked the writing side, the release could never go out.
  ASSERT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  auto release = run(transport->send(R"({"jsonrpc":"2.0","method":"release"})"));
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(*release, "");
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto reply = held.get();
  ASSERT_TRUE(reply.has_value());
  // The reply has id 5, the held request's own; the release notification had no id and produced no
  // reply of its own.
  EXPECT_EQ(*reply, "{\"jsonrpc\": \"2.0\", \"id\": 5, \"result\": \"released\"}\n");
}

TEST(StdioTransportTest, AChildThatExitedFailsTheCallNotTheProcess) {
  auto transport = start_server();
  ASSERT_TRUE(transport);
  ASSERT_TRUE(run(transport->send(R"({"jsonrpc":"2.0","method":"exit"})")).has_value());
  int status = 0;
  // Waiting for the exit first makes sure the child's pipe ends are closed, so the next send
  // cannot slip in while the server is still alive.
  ASSERT_EQ(::waitpid(*transport->child_pid(), &status, 0), *transport->child_pid());
  // Writing to the closed pipe or reading its end: either way an error value.
  auto reply = run(transport->send(request("echo", "1")));
  ASSERT_FALSE(reply.has_value());
  // Which side notices first decides the kind: a failed write gives Transport, and an end of
  // output found by the read gives ConnectionError.
  const McpErrorKind kind = reply.error().kind();
  EXPECT_TRUE(kind == McpErrorKind::Transport || kind == McpErrorKind::ConnectionError) << reply.error().message();
  if (kind == McpErrorKind::ConnectionError) {
    EXPECT_EQ(reply.error().message(), "MCP connection error: EOF while awaiting a line-delimited response");
  } else {
    EXPECT_TRUE(reply.error().message().starts_with("MCP transport error: stdio write failed: "));
  }
}

TEST(StdioTransportTest, DroppingTheTransportLetsTheChildFinishAndBeCollected) {
  // Kept outside the block because the transport, and with it child_pid(), is gone by the time the
  // process is looked up.
  pid_t pid = -1;
  {
    auto transport = start_server();
    ASSERT_TRUE(transport);
    pid = *transport->child_pid();
    // A completed exchange proves that the interpreter is up and in its read loop, so the drop is
    // tested on a running server and not on one still starting.
    ASSERT_TRUE(run(transport->send(request("echo", "1"))).has_value());
  }
  // The server ends on end of input; its exit status is collected, so no zombie remains.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Signal 0 sends nothing and just asks whether the pid exists. It succeeds for a zombie too, so
  // the loop ends early only after the exit status has been collected.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(pid, 0), 0);
}

// Reports, as one JSON line once a line arrives, what the child process itself
// sees: its open descriptors above 2 and one variable of its environment.
constexpr const char* kInspector = R"PY(
import json, os, sys
sys.stdin.readline()
fds = []
for fd in range(3, 1024):
    try:
        os.fstat(fd)
        fds.append(fd)
    except OSError:
        pass
sys.stdout.write(json.dumps({"fds": fds, "marker": os.environ.get("H34_CHILD_MARKER")}) + "\n")
sys.stdout.flush()
sys.stdin.readline()
)PY";

TEST(StdioTransportTest, TheChildGetsANamedVariableButNoDescriptor) {
  // A descriptor left inheritable, as a library's socket may be, at a number the
  // child cannot have opened itself.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // dup2 never carries the close-on-exec flag over to the new descriptor, so 200 would pass
  // through exec unless the spawn closes it.
  ASSERT_EQ(::dup2(leaked, 200), 200);
  ::close(leaked);
  ::setenv("H34_CHILD_MARKER", "inherited", 1);
  const std::vector<std::string> args = {"-c", kInspector};
  const std::vector<std::string> passed = {"H34_CHILD_MARKER"};
  // The descriptor and the variable exist during the spawn and are removed right after it, so what
  // the child reports can only have come from that moment.
  auto transport = StdioTransport::spawn(CommandValidator(), "/usr/bin/python3", args,
                                         core::async::ThreadPoolHost::shared().executor(), passed);
  ::close(200);
  ::unsetenv("H34_CHILD_MARKER");
  ASSERT_TRUE(transport.has_value()) << transport.error().message();
  // Any line makes the inspector report. Its answer has no id, so the message is sent as
  // unrecognised to accept whatever line comes next.
  auto report = run((*transport)->send("{}", JsonRpcMessageClass::unrecognised()));
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // An empty list means that 200 was closed and that the pipes are present in the child as its
  // standard descriptors, with no extra copies above 2.
  EXPECT_EQ(*report, "{\"fds\": [], \"marker\": \"inherited\"}\n");
}

TEST(StdioTransportTest, DroppingTheTransportStopsAChildThatIgnoresEndOfInput) {
  // The child reads to the end of input and then sleeps for 60 seconds, far beyond the 10-second
  // deadline below. The test can pass only if the transport stops the child rather than waits for
  // it.
  const std::vector<std::string> args = {"-c", "import sys, time\nsys.stdin.read()\ntime.sleep(60)\n"};
  pid_t pid = -1;
  {
    auto transport = StdioTransport::spawn("/usr/bin/python3", args);
    ASSERT_TRUE(transport.has_value()) << transport.error().message();
    pid = *(*transport)->child_pid();
  }
  // Signalled and collected: no process, not even a zombie, is left with the pid.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The pid keeps existing while the child is a zombie, so this waits for both the signal and the
  // collection.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(StdioTransportTest, TheChildsPipesHoldAMebibyte) {
  std::ifstream limit_file("/proc/sys/fs/pipe-max-size");
  long limit = 0;
  limit_file >> limit;
  // The kernel refuses an unprivileged process a pipe larger than this setting, so there is
  // nothing to check on such a system.
  if (limit < (1 << 20)) GTEST_SKIP() << "the system caps pipes below a mebibyte";
  auto transport = start_server();
  ASSERT_TRUE(transport);
  const pid_t child = *transport->child_pid();
  // The child reads from descriptor 0 and writes to 1, so the test opens the opposite direction of
  // each: write for 0, read for 1.
  for (auto [fd, mode] : {std::pair{0, O_WRONLY}, std::pair{1, O_RDONLY}}) {
    const std::string path = fmt::format("/proc/{}/fd/{}", child, fd);
    // Opening the /proc link gives a new handle on the same pipe, whose capacity can then be asked
    // for. The non-blocking flag keeps the open from waiting for a peer.
    const int opened = ::open(path.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(opened, 0) << path;
    // 1 << 20 is 1048576 bytes. F_GETPIPE_SZ returns the capacity of the pipe, not the amount of
    // data in it.
    EXPECT_EQ(::fcntl(opened, F_GETPIPE_SZ), 1 << 20) << path;
    ::close(opened);
  }
}

TEST(StdioTransportTest, SpawnFailures) {
  core::ScopedLogCapture capture;  // the opt-in warning below
  const std::vector<std::string> none;
  // The default rules turn down a bare "bash" with kind Transport. A program that passes the rules
  // but cannot be started gives ConnectionError, as the next case shows.
  auto refused = StdioTransport::spawn("bash", none);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), McpErrorKind::Transport);

  auto missing = StdioTransport::spawn(CommandValidator::allow_arbitrary(), "no-such-program-h34x", none,
                                       core::async::ThreadPoolHost::shared().executor());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), McpErrorKind::ConnectionError);
  EXPECT_TRUE(missing.error().message().starts_with("MCP connection error: failed to spawn 'no-such-program-h34x': "))
      << missing.error().message();

  // The explicit length 3 keeps the nul byte, which a plain literal would end at. Program
  // arguments are nul-terminated, so the child would have received just "a"; the spawn must refuse
  // instead of cutting.
  const std::vector<std::string> nul_arg = {std::string("a\0b", 3)};
  auto nul = StdioTransport::spawn("/usr/bin/python3", nul_arg);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(),
            "MCP connection error: failed to spawn '/usr/bin/python3': nul byte found in provided data");
}

// The child sees the base variables and those the caller names; a host secret it was
// not given never reaches it.
TEST(StdioTransportTest, ChildGetsOnlyTheListedEnvironment) {
  ::setenv("RUDIVIR_TEST_HOST_SECRET", "s3cret", 1);
  ::setenv("RUDIVIR_TEST_PASSED", "given", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  ::unsetenv("RUDIVIR_TEST_UNSET");
  // Each answer lists the names, not the values, of the child's variables, sorted so that the list
  // can be compared directly.
  const std::string script = R"PY(
import json, os, sys
for line in sys.stdin:
    msg = json.loads(line)
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": sorted(os.environ)}) + "\n")
    sys.stdout.flush()
)PY";
  const std::vector<std::string> args = {"-c", script};
  // One name is set, one is unset on the host and must be left out rather than passed as empty,
  // and PATH is also among the base variables, so naming it again must do no harm.
  const std::vector<std::string> passed = {"RUDIVIR_TEST_PASSED", "RUDIVIR_TEST_UNSET", "PATH"};
  auto transport = StdioTransport::spawn(CommandValidator(), "/usr/bin/python3", args,
                                         core::async::ThreadPoolHost::shared().executor(), passed);
  ASSERT_TRUE(transport.has_value()) << transport.error().message();
  Reply reply = run((*transport)->send(request("env", "1")));
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  auto doc = core::read_json_value(*reply);
  ASSERT_TRUE(doc) << *reply;
  std::vector<std::string> names;
  for (const auto& v : *doc->as_object()->get("result")->as_array()) names.emplace_back(*v.as_str());
  // Python itself may add LC_CTYPE when it coerces the C locale.
  std::erase(names, "LC_CTYPE");
  // RUDIVIR_TEST_UNSET is absent on purpose, and PATH is expected through the base list below.
  std::vector<std::string> expected = {"RUDIVIR_TEST_PASSED"};
  for (std::string_view base : internal::kChildBaseEnvironment) {
    // A base variable that the host does not have is not made up for the child, so the expected
    // list depends on where the test runs.
    if (std::getenv(std::string(base).c_str()) != nullptr) expected.emplace_back(base);
  }
  // Python sorted its names by character and this sorts by byte, which agree for plain ASCII
  // names.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected) << *reply;
  EXPECT_EQ(std::find(names.begin(), names.end(), "RUDIVIR_TEST_HOST_SECRET"), names.end());

  // An environment entry is one "NAME=value" text, so a name with an equals sign would be split in
  // the wrong place and set A instead.
  const std::vector<std::string> bad = {"A=B"};
  auto refused = StdioTransport::spawn(CommandValidator(), "/usr/bin/python3", args,
                                       core::async::ThreadPoolHost::shared().executor(), bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "MCP connection error: failed to spawn '/usr/bin/python3': invalid environment variable name: A=B");
  ::unsetenv("RUDIVIR_TEST_HOST_SECRET");
  ::unsetenv("RUDIVIR_TEST_PASSED");
}

// Over memory streams: the skip limit and the partial-line rule.
std::shared_ptr<StdioTransport> over(std::vector<std::string> inbound, bool content_length = false,
                                     bool readable_before_write = true) {
  // readable_before_write decides whether the chunks can be seen before the request goes out, and
  // so whether the discard of old lines or the skipping of foreign messages meets them first.
  return StdioTransport::over_streams(std::make_unique<testing_streams::ChunkSource>(std::move(inbound), std::nullopt,
                                                                                     readable_before_write),
                                      std::make_unique<testing_streams::RecordingSink>(), content_length);
}

TEST(StdioTransportTest, SkipsAtMost4095ForeignMessages) {
  std::string foreign;
  // The limit is 4096, so this builds 4095 notifications, the largest number that may still come
  // before the reply.
  for (std::size_t i = 0; i < kMaxSkippedMessages - 1; ++i) foreign += R"({"jsonrpc":"2.0","method":"n"})" "\n";
  const std::string reply = R"({"jsonrpc":"2.0","id":1,"result":true})" "\n";
  const auto cls = JsonRpcMessageClass::awaits_response(core::Value(1));

  // Nothing is readable before the request is written, so no line counts as stale.
  auto enough = over({foreign + reply}, false, false);
  auto found = run(enough->send(request("m", "1"), cls));
  ASSERT_TRUE(found.has_value());
  // 4095 messages are skipped and the next one is the reply, so the call succeeds just under the
  // limit.
  EXPECT_EQ(*found, reply);

  // The message with id 2 is the 4096th foreign one. The call fails on reaching the limit, even
  // though its reply is the very next line.
  auto too_many = over({foreign + R"({"jsonrpc":"2.0","id":2,"result":true})" "\n" + reply}, false, false);
  auto failed = run(too_many->send(request("m", "1"), cls));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), McpError::protocol_error(
                                "the server sent 4096 messages that are not the response to the pending request, "
                                "reaching the 4096 this client will skip; no reply to this request is on the stream"));
}

TEST(StdioTransportTest, APartialStaleLineStaysBuffered) {
  // The chunk is readable before the write, so the stale step sees it; its unterminated
  // tail becomes the start of the next line the reply loop reads.
  auto transport = over({"old\n{\"jsonrpc\":\"2.0\",", "\"id\":1,\"result\":0}\n"});
  auto reply = run(transport->send(request("m", "1")));
  ASSERT_TRUE(reply.has_value());
  // "old" is a complete line and is dropped, while the unfinished piece {"jsonrpc":"2.0", is kept
  // and joined to the second chunk. Dropping it too would leave a fragment that is not JSON, and
  // the reply would be lost.
  EXPECT_EQ(*reply, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":0}\n");

  // Content-Length framing reads framed replies.
  const std::string body = R"({"jsonrpc":"2.0","id":1,"result":0})";
  // The body is 35 bytes and has no newline, so the reader must stop by the count; waiting for a
  // line end would not find one.
  auto clean = over({"Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body}, true);
  auto clean_reply = run(clean->send(request("m", "1")));
  ASSERT_TRUE(clean_reply.has_value()) << clean_reply.error().message();
  EXPECT_EQ(*clean_reply, body);
}

// Holds `gather` requests until `n` have come, then sends a notification, two requests
// of its own and the held replies in reverse order (`in_order`: as sent); `answers`
// returns what the client answered to those requests. `hold` is answered after `release`.
constexpr const char* kInFlightServer = R"PY(
import json, sys
held, got = [], []
def out(*msgs):
    sys.stdout.write("".join(json.dumps(m) + "\n" for m in msgs))
    sys.stdout.flush()
while True:
    line = sys.stdin.readline()
    if not line:
        break
    msg = json.loads(line)
    m, i = msg.get("method"), msg.get("id")
    if m is None:
        got.append(msg)
    elif m == "gather":
        held.append(i)
        if len(held) == msg["params"]["n"]:
            out({"jsonrpc": "2.0", "method": "notifications/progress", "params": {}},
                {"jsonrpc": "2.0", "id": "srv-1", "method": "ping"},
                {"jsonrpc": "2.0", "id": "srv-2", "method": "sampling/createMessage", "params": {}})
            order = held if msg["params"].get("in_order") else reversed(held)
            out(*({"jsonrpc": "2.0", "id": j, "result": {"for": j}} for j in order))
            held = []
    elif m == "answers":
        out({"jsonrpc": "2.0", "id": i, "result": got})
    elif m == "hold":
        kept = i
    elif m == "release":
        out({"jsonrpc": "2.0", "id": kept, "result": "released"}, {"jsonrpc": "2.0", "id": i, "result": "done"})
    elif m == "echo":
        out({"jsonrpc": "2.0", "id": i, "result": msg.get("params")})
    elif m == "exit":
        sys.exit(0)
)PY";

// Returns null when the spawn fails, which the callers check before they go on.
std::shared_ptr<StdioTransport> start_in_flight_server() {
  const std::vector<std::string> args = {"-c", kInFlightServer};
  auto transport = StdioTransport::spawn("/usr/bin/python3", args);
  EXPECT_TRUE(transport.has_value()) << transport.error().message();
  return transport ? *transport : nullptr;
}

// Starts the call on a strand of its own and returns without waiting, so several calls can be in
// flight at once. The message is taken by value because the coroutine outlives the caller's
// argument.
std::future<Reply> start_send(const std::shared_ptr<StdioTransport>& transport, std::string message) {
  return boost::asio::co_spawn(core::async::ThreadPoolHost::shared().make_strand(), transport->send(std::move(message)),
                               boost::asio::use_future);
}

// Two results are nested here: the outer one says whether the time limit was kept, the inner one
// is the reply or the transport's own error. An outer failure becomes a Timeout error carrying the
// limit in milliseconds, for example 300; an inner error passes through unchanged.
awaitable<Reply> send_within(std::shared_ptr<StdioTransport> transport, std::string message,
                             std::chrono::milliseconds limit) {
  auto bounded = core::async::with_timeout(transport->send(std::move(message)), limit);
  auto outcome = co_await std::move(bounded);
  if (!outcome) co_return std::unexpected(McpError::timeout(static_cast<std::uint64_t>(limit.count())));
  co_return std::move(*outcome);
}

TEST(StdioTransportInFlightTest, RepliesInReverseOrderReachTheirOwnCalls) {
  auto transport = start_in_flight_server();
  ASSERT_TRUE(transport);
  constexpr int kCalls = 8;
  std::vector<std::future<Reply>> calls;
  // The server holds ids until eight have come and then answers the last to arrive first, so no
  // call can complete until all have been written.
  for (int i = 1; i <= kCalls; ++i) calls.push_back(start_send(transport, request("gather", std::to_string(i), R"({"n":8})")));
  for (int i = 1; i <= kCalls; ++i) {
    ASSERT_EQ(calls[i - 1].wait_for(std::chrono::seconds(20)), std::future_status::ready) << i;
    auto reply = calls[i - 1].get();
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    // Doubled braces are fmt's escape for single ones and {0} uses the same argument twice: for 3
    // the result is {"jsonrpc": "2.0", "id": 3, "result": {"for": 3}}.
    EXPECT_EQ(*reply, fmt::format("{{\"jsonrpc\": \"2.0\", \"id\": {0}, \"result\": {{\"for\": {0}}}}}\n", i));
  }
  // The server's own requests were answered while the calls waited.
  auto answers = run(transport->send(request("answers", "100")));
  ASSERT_TRUE(answers.has_value()) << answers.error().message();
  // The ping is answered with an empty result and the sampling request with "method not found".
  // That both are in the list shows they were written before request 100 reached the server.
  EXPECT_EQ(*answers,
            "{\"jsonrpc\": \"2.0\", \"id\": 100, \"result\": [{\"jsonrpc\": \"2.0\", \"id\": \"srv-1\", \"result\": {}}, "
            "{\"jsonrpc\": \"2.0\", \"id\": \"srv-2\", \"error\": {\"code\": -32601, \"message\": \"Method not "
            "found\"}}]}\n");
}

TEST(StdioTransportInFlightTest, OneCallTimingOutLeavesTheOthersAndTheStreamIntact) {
  core::ScopedLogCapture capture;
  auto transport = start_in_flight_server();
  ASSERT_TRUE(transport);
  auto& host = core::async::ThreadPoolHost::shared();
  // Two of three gathered calls wait with the third, which gives up first.
  auto first = start_send(transport, request("gather", "1", R"({"n":3})"));
  // Just this call has a limit. The server already holds its id when it gives up, and will still
  // answer it later.
  std::future<Reply> impatient = boost::asio::co_spawn(
      host.make_strand(), send_within(transport, request("gather", "2", R"({"n":3})"), std::chrono::milliseconds(300)),
      boost::asio::use_future);
  ASSERT_EQ(impatient.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto timed_out = impatient.get();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), McpErrorKind::Timeout);
  // The time-out has to end the one call alone; the first keeps waiting on the same stream.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  // Plain calls pass the waiting one; the third gathered call releases it and the
  // abandoned call's late reply is skipped.
  auto echoed = run(transport->send(request("echo", "7", "7")));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(*echoed, "{\"jsonrpc\": \"2.0\", \"id\": 7, \"result\": 7}\n");
  // This is the third id the server gathers, counting the abandoned one, so it triggers replies to
  // 1, 2 and 3 together.
  auto third = run(transport->send(request("gather", "3", R"({"n":3})")));
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ(*third, "{\"jsonrpc\": \"2.0\", \"id\": 3, \"result\": {\"for\": 3}}\n");
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto released = first.get();
  ASSERT_TRUE(released.has_value()) << released.error().message();
  EXPECT_EQ(*released, "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"for\": 1}}\n");
  // A further exchange shows that the skipped reply left the stream on a message boundary.
  auto after = run(transport->send(request("echo", "8", "8")));
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(*after, "{\"jsonrpc\": \"2.0\", \"id\": 8, \"result\": 8}\n");
}

// send_within with the request's deadline set, as the session sets it.
awaitable<Reply> send_alone_within(std::shared_ptr<StdioTransport> transport, std::string message,
                                   std::chrono::milliseconds limit) {
  // The scope is a local of this coroutine, so the deadline stays set until the send below has
  // finished. The limit given here is the same one send_within enforces.
  const internal::LoneDeadlineScope deadline(limit);
  auto sending = send_within(std::move(transport), std::move(message), limit);
  co_return co_await std::move(sending);
}

// A send driven on a thread of its own, as a blocking caller drives it: its reply may be
// read on that thread. `alone`: driven as the one call of its thread (drive_call_here),
// so that the thread sleeps on its own waits (with 20 s as the time-out when none is given).
std::future<Reply> start_send_on_own_thread(std::shared_ptr<StdioTransport> transport, std::string message,
                                            std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                            bool alone = false) {
  // launch::async forces a new thread, where the default policy might run the call later on the
  // thread that asks for the result. The lambda holds its own reference to the transport, which
  // therefore lives at least until the call is over.
  return std::async(std::launch::async, [transport, message = std::move(message), limit, alone]() mutable -> Reply {
    // A placeholder so that the variable can be declared before the branches; one of the three
    // below replaces it.
    std::expected<Reply, core::async::AsyncError> done = std::unexpected(core::async::AsyncError::Kind::Cancelled);
    if (alone) {
      done = drive_call_here(send_alone_within(transport, std::move(message), limit.value_or(std::chrono::seconds(20))));
    } else if (limit) {
      // drive_here runs the coroutine on this thread instead of the pool, which is what makes it
      // possible for this thread to become the one that reads.
      done = core::async::drive_here(send_within(transport, std::move(message), *limit));
    } else {
      done = core::async::drive_here(transport->send(std::move(message)));
    }
    // A failure of the driver itself is turned into a Transport error, so the tests handle a
    // single result type.
    if (!done) return std::unexpected(McpError::transport(std::string(done.error().message())));
    return std::move(*done);
  });
}

// Five calls wait on a server that then exits: each fails with the end of the server's
// output, and so does a call made after. `start_call` starts one call of the transport.
template <typename StartCall>
void expect_exit_fails_waiting_and_later_calls(const std::shared_ptr<StdioTransport>& transport, StartCall start_call) {
  std::vector<std::future<Reply>> calls;
  // The server would answer after 99 ids but gets five, so these calls are certain to be waiting
  // when it exits.
  for (int i = 1; i <= 5; ++i) calls.push_back(start_call(request("gather", std::to_string(i), R"({"n":99})")));
  // Gives the five requests time to be written; one sent after the exit notification would not be
  // tested as a waiting call.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(run(transport->send(R"({"jsonrpc":"2.0","method":"exit"})")).has_value());
  const McpError eof = McpError::connection_error("EOF while awaiting a line-delimited response");
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto reply = call.get();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), eof);
  }
  // The later call must report the same end of output, not a write error from the closed pipe: the
  // transport remembers why the stream ended.
  auto later = start_call(request("echo", "6")).get();
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), eof);
}

// Callers on threads of their own, driving their calls as any caller does (false) or alone
// (true): the same replies either way, whoever reads them.
class OwnThreadCallsTest : public ::testing::TestWithParam<bool> {
 protected:
  std::future<Reply> start(std::shared_ptr<StdioTransport> transport, std::string message,
                           std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    // GetParam() becomes the `alone` argument, so each test body runs once for either way of
    // driving a call.
    return start_send_on_own_thread(std::move(transport), std::move(message), limit, GetParam());
  }
};

// Threads of this process finishing work a caller's loop left behind.
int drain_threads() {
  int n = 0;
  // Linux lists each thread of the process as a directory here, with its name in the file comm. A
  // thread that ends between the listing and the read leaves the name empty and is not counted.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // The kernel keeps at most 15 characters of a thread name; this one has 13 and so appears
    // whole.
    if (name == "rudivir-drain") ++n;
  }
  return n;
}

// Uses the spacing of Python's json.dumps and the newline the server adds, because replies are
// compared as raw text.
std::string gathered_reply(int id) {
  return fmt::format("{{\"jsonrpc\": \"2.0\", \"id\": {0}, \"result\": {{\"for\": {0}}}}}\n", id);
}

TEST_P(OwnThreadCallsTest, CallersOnTheirOwnThreadsGetTheirOwnReplies) {
  auto transport = start_in_flight_server();
  ASSERT_TRUE(transport);
  constexpr int kCalls = 8;
  std::vector<std::future<Reply>> calls;
  for (int i = 1; i <= kCalls; ++i) {
    // Eight threads share one transport and its single input stream, so whichever reads must pass
    // the other seven replies on to their callers.
    calls.push_back(start(transport, request("gather", std::to_string(i), R"({"n":8})")));
  }
  for (int i = 1; i <= kCalls; ++i) {
    ASSERT_EQ(calls[i - 1].wait_for(std::chrono::seconds(20)), std::future_status::ready) << i;
    auto reply = calls[i - 1].get();
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(*reply, gathered_reply(i));
  }
  // Whichever caller read, the server's own requests were answered.
  auto answers = start(transport, request("answers", "100")).get();
  ASSERT_TRUE(answers.has_value()) << answers.error().message();
  // Searches for parts of the text rather than comparing it all, unlike the pool version of this
  // test, which checks the full list.
  EXPECT_NE(answers->find(R"("id": "srv-1", "result": {})"), std::string::npos) << *answers;
  EXPECT_NE(answers->find(R"("id": "srv-2", "error": {"code": -32601)"), std::string::npos) << *answers;
}

// Calls in flight as coroutines on one caller's loop: the requests that the same replies
// set going are written together, and every call still gets its own reply, round after
// round (the server answers each round in reverse order).
awaitable<std::vector<Reply>> gather_rounds_on_this_loop(std::shared_ptr<StdioTransport> transport, int calls,
                                                         int rounds) {
  // The lanes are started on the executor that runs this coroutine, so they share the caller's
  // loop and no second thread takes part.
  auto executor = co_await boost::asio::this_coro::executor;
  // Slots start out as "not connected" errors, so a lane that never stored its reply shows up as a
  // failed call. Six calls over four rounds need 24 slots.
  std::vector<Reply> replies(static_cast<std::size_t>(calls * rounds), std::unexpected(McpError::not_connected()));
  // The lambda captures nothing and gets all it needs as parameters, which live in the coroutine's
  // own frame. The reference to the replies stays valid because the enclosing coroutine waits for
  // all lanes before it returns them.
  auto lane = [](std::shared_ptr<StdioTransport> t, std::vector<Reply>& out, int lane, int calls,
                 int rounds) -> awaitable<void> {
    for (int round = 0; round < rounds; ++round) {
      // Ids are unique over all rounds: with 6 calls, round 2 and lane 3 give 2 * 6 + 3 + 1 = 16,
      // stored in slot 15.
      const int id = round * calls + lane + 1;
      // The count asked for equals the number of lanes, so the server answers a round when its
      // last request arrives. No lane can run a round ahead of the others.
      auto sending = t->send(request("gather", std::to_string(id), fmt::format(R"({{"n":{}}})", calls)));
      out[static_cast<std::size_t>(id - 1)] = co_await std::move(sending);
    }
  };
  using Op = decltype(boost::asio::co_spawn(executor, lane(transport, replies, 0, calls, rounds), boost::asio::deferred));
  // Deferred operations do not start when they are created; they all begin when the group is
  // waited on. They share one type, so a vector can hold them.
  std::vector<Op> ops;
  for (int i = 0; i < calls; ++i) {
    ops.push_back(boost::asio::co_spawn(executor, lane(transport, replies, i, calls, rounds), boost::asio::deferred));
  }
  auto group = boost::asio::experimental::make_parallel_group(std::move(ops));
  // wait_for_all lets every lane run to its end, where other conditions could cancel the rest once
  // one has finished.
  auto all = group.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::deferred);
  (void)co_await std::move(all);
  co_return replies;
}

TEST(StdioTransportInFlightTest, CoroutinesOnOneCallersLoopGetTheirOwnRepliesRoundAfterRound) {
  auto transport = start_in_flight_server();
  ASSERT_TRUE(transport);
  constexpr int kCalls = 6;
  constexpr int kRounds = 4;
  // The lambda borrows the transport by reference, which is sound because the future from
  // std::async is finished before this function's locals go away.
  auto driven = std::async(std::launch::async, [&] {
    return core::async::drive_here(gather_rounds_on_this_loop(transport, kCalls, kRounds));
  });
  ASSERT_EQ(driven.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto replies = driven.get();
  ASSERT_TRUE(replies.has_value());
  // Ids run from 1 to 24 and the slot is the id less one, so a reply delivered to the wrong call
  // shows up as a mismatch of numbers.
  for (int id = 1; id <= kCalls * kRounds; ++id) {
    const Reply& reply = (*replies)[static_cast<std::size_t>(id - 1)];
    ASSERT_TRUE(reply.has_value()) << id << ": " << reply.error().message();
    EXPECT_EQ(*reply, gathered_reply(id));
  }
}

TEST_P(OwnThreadCallsTest, AReadingCallerLeavesTheOthersToTheTransportOnceItsReplyIsIn) {
  auto transport = start_in_flight_server();
  ASSERT_TRUE(transport);
  // Counted before the calls start, so threads left from earlier work do not disturb the
  // comparison.
  const int drains = drain_threads();
  // The first call reads; its reply comes while a held call still waits.
  auto first = start(transport, request("gather", "1", R"({"n":2})"));
  // Lets the first call settle into reading before the others join, since the test is about the
  // reader being the one that leaves.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto held = start(transport, request("hold", "2"));
  // The second gathered id completes the pair, so the server answers 3 and then 1. The held call 2
  // stays open, because only a release answers it.
  auto third = start(transport, request("gather", "3", R"({"n":2})"));
  // Pointers are used because futures cannot be copied into the pairs.
  for (auto [call, id] : {std::pair{&first, 1}, std::pair{&third, 3}}) {
    ASSERT_EQ(call->wait_for(std::chrono::seconds(10)), std::future_status::ready) << id;
    auto reply = call->get();
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(*reply, gathered_reply(id));
  }
  // The first caller's loop is not kept running for the held call, which is still read for.
  EXPECT_EQ(drain_threads(), drains);
  // The held call must neither fail nor complete when its reader leaves; the server has not
  // answered it yet.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The server writes the held reply before the one for id 4, so the release completes only if
  // someone also reads past the message for call 2.
  auto released = start(transport, request("release", "4")).get();
  ASSERT_TRUE(released.has_value()) << released.error().message();
  EXPECT_EQ(*released, "{\"jsonrpc\": \"2.0\", \"id\": 4, \"result\": \"done\"}\n");
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto kept = held.get();
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(*kept, "{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": \"released\"}\n");
}

TEST_P(OwnThreadCallsTest, AReadingCallerThatTimesOutLeavesTheStreamToTheOthers) {
  auto transport = start_in_flight_server();
  ASSERT_TRUE(transport);
  auto impatient = start(transport, request("gather", "1", R"({"n":3})"),
                                            std::chrono::milliseconds(300));
  // Long enough for the first call to become the reader, and well short of its 300 ms limit, so
  // the second call joins while the first still reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto patient = start(transport, request("gather", "2", R"({"n":3})"));
  ASSERT_EQ(impatient.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto timed_out = impatient.get();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), McpErrorKind::Timeout);

  // Works only if reading was taken over after the time-out and no bytes were lost with the reader
  // that gave up.
  auto echoed = start(transport, request("echo", "7", "7")).get();
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(*echoed, "{\"jsonrpc\": \"2.0\", \"id\": 7, \"result\": 7}\n");
  // Brings the gathered count to three. The replies come as 3, 2, 1, and the one for 1 finds no
  // caller and has to be skipped.
  auto third = start(transport, request("gather", "3", R"({"n":3})")).get();
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ(*third, gathered_reply(3));
  ASSERT_EQ(patient.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto released = patient.get();
  ASSERT_TRUE(released.has_value()) << released.error().message();
  EXPECT_EQ(*released, gathered_reply(2));
  auto after = start(transport, request("echo", "8", "8")).get();
  ASSERT_TRUE(after.has_value()) << after.error().message();
  // An exchange after the skipped reply proves that the stream is still in step.
  EXPECT_EQ(*after, "{\"jsonrpc\": \"2.0\", \"id\": 8, \"result\": 8}\n");
}

TEST_P(OwnThreadCallsTest, AWaitingCallerTimesOutWhileAnotherReadsAndItsLateReplyIsSkipped) {
  auto transport = start_in_flight_server();
  ASSERT_TRUE(transport);
  // The held call reads; the impatient one waits beside it and gives up.
  auto held = start(transport, request("hold", "1"));
  // Gives the held call time to become the reader, so the impatient call below waits beside it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Taken before the call starts, so the measured time covers the whole wait.
  const auto started = std::chrono::steady_clock::now();
  auto impatient = start(transport, request("gather", "2", R"({"n":2})"), std::chrono::milliseconds(300));
  ASSERT_EQ(impatient.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A wait that ended at once with a time-out would pass the kind check below, so the length is
  // checked as well. 290 leaves 10 ms of tolerance under the 300 ms limit.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(290));
  auto timed_out = impatient.get();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), McpErrorKind::Timeout);

  // The gathered replies come in reverse order: the late one for 2 is skipped.
  auto third = start(transport, request("gather", "3", R"({"n":2})")).get();
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ(*third, gathered_reply(3));
  // The held call was the reader throughout and never gave up, so its own reply must still reach
  // it after all the others have been served.
  auto released = start(transport, request("release", "4")).get();
  ASSERT_TRUE(released.has_value()) << released.error().message();
  EXPECT_EQ(*released, "{\"jsonrpc\": \"2.0\", \"id\": 4, \"result\": \"done\"}\n");
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto kept = held.get();
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(*kept, "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": \"released\"}\n");
}

TEST_P(OwnThreadCallsTest, AServerThatExitsFailsTheReaderTheSleepersAndEveryLaterCall) {
  auto transport = start_in_flight_server();
  ASSERT_TRUE(transport);
  // Wraps start() so that the shared check uses the driving mode under test for the waiting calls
  // and for the later one.
  expect_exit_fails_waiting_and_later_calls(transport, [&](std::string message) { return start(transport, std::move(message)); });
}

// Bool() yields false and true; the name function turns them into "Driven" and "Alone" in the test
// names.
INSTANTIATE_TEST_SUITE_P(StdioTransportInFlightTest, OwnThreadCallsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Alone" : "Driven"; });

// Lines handed in by the test, then end of stream once the test closes it.
class FedSource final : public ByteSource {
 public:
  explicit FedSource(std::shared_ptr<core::async::Channel<std::string>> lines) : lines_(std::move(lines)) {}
  // Hands out one fed line over as many reads as the buffer needs: a 40-byte line read into 16
  // bytes comes as 16, 16 and 8. A new line is awaited only when the last one is used up.
  awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> into) override {
    if (pending_.empty()) {
      auto line = co_await lines_->receive();
      // A closed channel becomes a read of zero bytes, the sign for end of stream. Feeding an
      // empty string would look the same, so the tests send non-empty lines.
      if (!line) co_return std::size_t{0};
      pending_ = std::move(*line);
    }
    const std::size_t n = std::min(into.size(), pending_.size());
    std::copy_n(pending_.data(), n, into.data());
    pending_.erase(0, n);
    co_return n;
  }
  // Never has anything at once, which sends each read through the waiting path above.
  std::optional<std::expected<std::size_t, std::string>> try_read_some(std::span<char>) override {
    return std::nullopt;
  }

 private:
  std::shared_ptr<core::async::Channel<std::string>> lines_;
  std::string pending_;
};

// Its first write waits for the test's word: go on (true) or fail from then on (false).
// Once open, with `takes_at_once` it takes up to that many bytes without waiting, as a
// pipe with little room does.
class GatedSink final : public ByteSink {
 public:
  GatedSink(std::shared_ptr<core::async::Channel<bool>> gate, std::shared_ptr<std::string> written,
            std::optional<std::size_t> takes_at_once = std::nullopt)
      : gate_(std::move(gate)), written_(std::move(written)), takes_at_once_(takes_at_once) {}
  std::optional<std::expected<std::size_t, std::string>> try_write_some(std::span<const char> bytes) override {
    // While the gate is shut or after a failure this declines, so the write goes on to write_some,
    // where it waits for the word or gets the error. Taking bytes here first would get past the
    // gate.
    if (!opened_ || !ok_ || !takes_at_once_) return std::nullopt;
    const std::size_t n = std::min(bytes.size(), *takes_at_once_);
    written_->append(bytes.data(), n);
    return n;
  }
  awaitable<std::expected<std::size_t, std::string>> write_some(std::span<const char> bytes) override {
    if (!opened_) {
      // A gate channel that is closed without a word gives an empty result, which counts as a
      // failure just like false.
      auto word = co_await gate_->receive();
      opened_ = true;
      ok_ = word && *word;
    }
    // ok_ is set once and never reset, so after a "false" each later write fails in the same way.
    if (!ok_) co_return std::unexpected(std::string("Broken pipe"));
    written_->append(bytes.data(), bytes.size());
    co_return bytes.size();
  }
  awaitable<std::expected<void, std::string>> flush() override { co_return std::expected<void, std::string>(); }

 private:
  std::shared_ptr<core::async::Channel<bool>> gate_;
  std::shared_ptr<std::string> written_;
  std::optional<std::size_t> takes_at_once_;
  bool opened_ = false;
  bool ok_ = false;
};

struct GatedTransport {
  explicit GatedTransport(std::optional<std::size_t> takes_at_once = std::nullopt)
      : transport(StdioTransport::over_streams(std::make_unique<FedSource>(lines),
                                               std::make_unique<GatedSink>(gate, written, takes_at_once), false)) {}
  std::shared_ptr<core::async::Channel<std::string>> lines = std::make_shared<core::async::Channel<std::string>>(16);
  // Room for one word is enough, because the sink asks just once. try_send leaves it there even if
  // no write is waiting yet.
  std::shared_ptr<core::async::Channel<bool>> gate = std::make_shared<core::async::Channel<bool>>(1);
  std::shared_ptr<std::string> written = std::make_shared<std::string>();
  // Declared last because members are initialised in declaration order, and the constructor builds
  // the transport from the two channels and the string above. The test keeps its own references to
  // them, so it can feed lines and inspect the output from outside.
  std::shared_ptr<StdioTransport> transport;
};

// Queued frames go out whole also when the sink takes them in parts (the rest of a cut
// frame before anything else).
class QueuedWritesTest : public ::testing::TestWithParam<std::optional<std::size_t>> {};

TEST_P(QueuedWritesTest, RequestsSentWhileAnotherWritesGoOutWholeAfterIt) {
  GatedTransport t(GetParam());
  auto first = start_send(t.transport, request("echo", "1"));
  // The pauses let one write reach the shut gate and the other requests line up behind it; without
  // them the gate might open before anything is queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto second = start_send(t.transport, request("echo", "2"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto third = start_send(t.transport, request("echo", "3"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(t.gate->try_send(true));
  // Replies are fed in the order 3, 1, 2, unlike the order of sending, so matching by position
  // instead of by id would fail.
  for (int id : {3, 1, 2}) ASSERT_TRUE(t.lines->try_send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, id) + "\n"));
  for (auto [call, id] : {std::pair{&first, 1}, std::pair{&second, 2}, std::pair{&third, 3}}) {
    ASSERT_EQ(call->wait_for(std::chrono::seconds(10)), std::future_status::ready) << id;
    auto reply = call->get();
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(*reply, fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, id) + "\n");
  }
  // Each frame whole and once (which call wrote first is up to the scheduler).
  std::vector<std::string> lines;
  // Splits at newlines. A frame mixed with another or cut short would give a line that equals none
  // of the three requests.
  for (std::size_t at = 0, nl; (nl = t.written->find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(t.written->substr(at, nl - at));
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{request("echo", "1"), request("echo", "2"), request("echo", "3")}));
  // Rules out an unfinished frame at the end, which the split above would pass over in silence.
  EXPECT_TRUE(t.written->ends_with('\n'));
  // Ends the source's wait for another line, so that a pending read can finish.
  t.lines->close();
}
// The sink takes nothing at once, 7 bytes at once, or more than is ever queued here. A request is
// 55 bytes with its newline, so 7 cuts a frame in the middle and 48 bytes are left to follow.
INSTANTIATE_TEST_SUITE_P(StdioTransportInFlightTest, QueuedWritesTest,
                         ::testing::Values(std::nullopt, std::optional<std::size_t>(7),
                                           std::optional<std::size_t>(1'000'000)));

TEST(StdioTransportInFlightTest, RequestsQueuedBehindAFailedWriteFailWithIt) {
  GatedTransport t;
  auto first = start_send(t.transport, request("echo", "1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto second = start_send(t.transport, request("echo", "2"));
  auto third = start_send(t.transport, request("echo", "3"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The one write at the gate fails, while the other two requests may not have reached the sink at
  // all.
  ASSERT_TRUE(t.gate->try_send(false));
  const McpError broken = McpError::transport("stdio write failed: Broken pipe");
  for (auto* call : {&first, &second, &third}) {
    ASSERT_EQ(call->wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto reply = call->get();
    ASSERT_FALSE(reply.has_value());
    // All three must see the same error. A queued request that was left out would wait for a reply
    // that cannot come.
    EXPECT_EQ(reply.error(), broken);
  }
  // A call made after the failure is refused with the stored reason too, rather than left waiting
  // on a stream whose writing side is broken.
  auto later = run(t.transport->send(request("echo", "4")));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), broken);
  // Not one byte was accepted, so none of the failed requests can have reached the server in part.
  EXPECT_EQ(*t.written, "");
  t.lines->close();
}

TEST(StdioTransportInFlightTest, AServerThatDiesFailsEveryWaitingCallAndEveryLaterOne) {
  auto transport = start_in_flight_server();
  ASSERT_TRUE(transport);
  // The same check as for callers on their own threads, here with the calls running as coroutines
  // on the pool.
  expect_exit_fails_waiting_and_later_calls(transport,
                                            [&](std::string message) { return start_send(transport, std::move(message)); });
}

}  // namespace
}  // namespace rudivir::mcp

/*
 * Runs elicitation requests against an in-memory transport: a request starts as a coroutine on a
 * shared thread pool, the test waits until the transport has recorded it, then settles it by an
 * answer, a cancellation, a timeout or a change of transport. Answering needs the request id,
 * which the tests read back from the recorded request, so the wait for the send has to come first.
 * The outcome arrives through a future, while the pending count and the captured log events show
 * what the system kept or dropped. The schema check is also tested alone, as a table of exact
 * error texts.
 */
#include "mcp/advanced/elicitation.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/async/executor_host.h"
#include "mcp/tests/server_test_support.h"
#include "test_support/eventually.h"

namespace rudivir::mcp {
namespace {

using namespace std::chrono_literals;
using testing_support::count_events;
// The exact text of a JSON value.
core::JsonText json(std::string_view text) { return *core::JsonText::parse(text); }
using testing_support::run;

// Keeps every request sent; fails the send when asked.
class RecordingTransport : public ElicitationTransport {
 public:
  // Read in send without the mutex, so it has to be set before the first request starts.
  bool fail = false;
  boost::asio::awaitable<std::expected<void, McpError>> send(JsonRpcRequest request) override {
    {
      std::lock_guard lock(mutex);
      sent.push_back(request.to_json());
      // Both lists grow under one lock, so the id at an index belongs to the request text at the
      // same index.
      ids.emplace_back(request.id->as_string());
    }
    // A failing send has already been recorded by now and therefore still counts in count().
    if (fail) co_return std::unexpected(McpError::transport("pipe closed"));
    co_return std::expected<void, McpError>();
  }
  // Returns a copy, so nothing refers into the list once the lock is released. It means the newest
  // request to arrive, which is the wanted one just as long as a test has one request open at a
  // time.
  std::string last_id() {
    std::lock_guard lock(mutex);
    return ids.empty() ? std::string() : ids.back();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return ids.size();
  }
  std::mutex mutex;
  std::vector<std::string> sent;
  std::vector<std::string> ids;
};

using Outcome = std::expected<core::JsonText, McpError>;

// Starts request_input on its own strand; the future yields its outcome.
std::future<Outcome> start(ElicitationSystem& system, std::optional<core::JsonText> schema,
                           std::chrono::milliseconds timeout = 5000ms) {
  // The coroutine is a member function of the system and uses it until it finishes. Dropping the
  // future would not wait for it, so a test has to call get() before the system goes out of scope.
  auto& host = core::async::ThreadPoolHost::shared();
  // A new strand per call lets several requests run in parallel on the pool.
  return boost::asio::co_spawn(host.make_strand(), system.request_input("Name?", std::move(schema), timeout),
                               boost::asio::use_future);
}

// Waits until `n` requests were sent.
void await_sent(RecordingTransport& t, std::size_t n) {
  test_support::eventually([&] { return t.count() >= n; });
  // A failed ASSERT leaves this helper alone; the calling test goes on after it.
  ASSERT_GE(t.count(), n);
}

TEST(ElicitationSchemaTest, TypeAndRequiredKeywords) {
  struct Case {
    // An empty error stands for content that passes.
    std::string_view schema, content, error;
  };
  // The first row breaks both keywords but reports the type, so the type is checked first. Whether
  // a number is an integer depends on how it is written: 18446744073709551615 passes, while 3e2
  // counts as a number although its value is 300. Keywords that make no sense are skipped: the 5
  // inside required, the type 'uuid', a type of 7, and a schema that is an array.
  const Case cases[] = {
      {R"({"type":"object","required":["name"]})", R"("x")", "type mismatch: schema requires 'object', got 'string'"},
      {R"({"type":"object","required":["name"]})", R"({"age":1})", "missing required field 'name'"},
      {R"({"type":"object","required":[5,"name"]})", R"({"name":1})", ""},
      {R"({"type":"integer"})", "3", ""},
      {R"({"type":"integer"})", "3.5", "type mismatch: schema requires 'integer', got 'number'"},
      {R"({"type":"integer"})", "18446744073709551615", ""},
      {R"({"type":"integer"})", "3e2", "type mismatch: schema requires 'integer', got 'number'"},
      {R"({"type":"number"})", "3", ""},
      {R"({"type":"null"})", "false", "type mismatch: schema requires 'null', got 'boolean'"},
      {R"({"type":"array"})", "{}", "type mismatch: schema requires 'array', got 'object'"},
      {R"({"type":"uuid"})", "1", ""},
      {R"({"type":7,"required":"name"})", "1", ""},
      {R"({"required":["a"]})", "[1]", "required fields declared but value is not an object"},
      {R"(["not","an","object"])", "1", ""},
  };
  for (const Case& c : cases) {
    auto checked = check_elicitation_schema(json(c.schema), json(c.content));
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.schema << " " << c.content;
  }
}

TEST(ElicitationSystemTest, AnswerCancelAndTimeout) {
  auto transport = std::make_shared<RecordingTransport>();
  ElicitationSystem system(transport);
  // Opened before the first request, so the event counts at the end cover all four requests.
  core::ScopedLogCapture capture(core::LogLevel::Debug);

  // Answered: the request went out with the id in both places, the schema included.
  auto answered = start(system, json(R"({"type":"object","required":["name"]})"));
  await_sent(*transport, 1);
  const std::string id = transport->last_id();
  EXPECT_EQ(id.size(), 36u);
  // The schema was given with type first but is expected with required first, because its keys
  // come out sorted. The envelope is not sorted and ends with the id.
  EXPECT_EQ(transport->sent.back(),
            R"({"jsonrpc":"2.0","method":"elicitation/create","params":{"prompt":"Name?","requestId":")" + id +
                R"(","schema":{"required":["name"],"type":"object"}},"id":")" + id + R"("})");
  // Already one here: the request has to be registered before it is sent, or a quick answer would
  // find nothing to settle.
  EXPECT_EQ(system.pending_count(), 1u);
  EXPECT_TRUE(system.provide_input(id, json(R"({"name":"Ada"})")));
  // The first answer used up the request, so this one is refused and cannot change the outcome
  // read below.
  EXPECT_FALSE(system.provide_input(id, json(R"({"name":"late"})")));
  EXPECT_EQ(answered.get()->text(), R"({"name":"Ada"})");

  // An answer that breaks the schema.
  auto wrong = start(system, json(R"({"type":"object"})"));
  await_sent(*transport, 2);
  // True means the answer reached a waiting request, not that it fits the schema; the mismatch
  // shows up in the requester's outcome.
  EXPECT_TRUE(system.provide_input(transport->last_id(), json("\"text\"")));
  auto wrong_outcome = wrong.get();
  ASSERT_FALSE(wrong_outcome);
  EXPECT_EQ(wrong_outcome.error().message(),
            "MCP elicitation schema validation failed (request_id=" + transport->last_id() +
                "): type mismatch: schema requires 'object', got 'string'");

  // Cancelled with a reason.
  auto cancelled = start(system, std::nullopt);
  await_sent(*transport, 3);
  EXPECT_TRUE(system.cancel_request(transport->last_id(), "user left"));
  EXPECT_FALSE(system.cancel_request(transport->last_id(), "again"));
  EXPECT_EQ(cancelled.get().error(), McpError::request_cancelled(transport->last_id(), "user left"));

  // Timed out: nothing pending afterwards, and a late answer is refused.
  auto timed_out = start(system, std::nullopt, 50ms);
  // Blocks until the 50 ms have run out, so no wait for the send is needed first.
  auto timeout_outcome = timed_out.get();
  ASSERT_FALSE(timeout_outcome);
  EXPECT_EQ(timeout_outcome.error().kind(), McpErrorKind::ElicitationTimeout);
  EXPECT_EQ(system.pending_count(), 0u);
  EXPECT_FALSE(system.provide_input(transport->last_id(), json("1")));
  EXPECT_EQ(count_events(capture, "elicitation.request.timeout"), 1u);
  // The two known refusals are the late answers to the first and to the timed-out request.
  EXPECT_GE(count_events(capture, "elicitation.provide_input.unknown_request"), 2u);
  EXPECT_EQ(count_events(capture, "elicitation.request.ok"), 1u);
}

TEST(ElicitationSystemTest, TransportFailuresAndRebinding) {
  ElicitationSystem unbound;
  EXPECT_FALSE(unbound.is_transport_bound());
  EXPECT_EQ(run(unbound.request_input("x", std::nullopt, 1000ms)).error().message(),
            "MCP transport error: no elicitation transport bound");
  EXPECT_EQ(unbound.pending_count(), 0u);

  auto failing = std::make_shared<RecordingTransport>();
  failing->fail = true;
  ElicitationSystem broken(failing);
  EXPECT_EQ(run(broken.request_input("x", std::nullopt, 1000ms)).error().message(), "MCP transport error: pipe closed");
  // The failed send has to take its pending entry out again.
  EXPECT_EQ(broken.pending_count(), 0u);

  auto first = std::make_shared<RecordingTransport>();
  ElicitationSystem system(first);
  auto a = start(system, std::nullopt);
  auto b = start(system, std::nullopt);
  await_sent(*first, 2);
  // The error built by the rebinding carries the number of requests it dropped, so both must be
  // pending before the swap for the expected 2.
  test_support::eventually([&] { return system.pending_count() >= 2; });
  system.bind_transport(std::make_shared<RecordingTransport>());
  EXPECT_EQ(a.get().error(), McpError::transport_rebound(2));
  EXPECT_EQ(b.get().error(), McpError::transport_rebound(2));
  EXPECT_TRUE(system.is_transport_bound());

  auto c = start(system, std::nullopt);
  // Waits on the pending count because the test kept no pointer to the second transport and cannot
  // ask it what was sent.
  test_support::eventually([&] { return system.pending_count() >= 1; });
  system.unbind_transport();
  EXPECT_EQ(c.get().error(), McpError::transport_rebound(1));
  EXPECT_FALSE(system.is_transport_bound());
}

TEST(ElicitationSystemTest, ConcurrentRequestsAndAnswers) {
  auto transport = std::make_shared<RecordingTransport>();
  ElicitationSystem system(transport);
  constexpr int kRequests = 64;
  std::vector<std::future<Outcome>> waiting;
  for (int i = 0; i < kRequests; ++i) waiting.push_back(start(system, json(R"({"type":"integer"})")));
  await_sent(*transport, kRequests);
  std::vector<std::string> ids;
  {
    std::lock_guard lock(transport->mutex);
    // The ids are in order of arrival, which need not be the order of starting. An answer may thus
    // reach any of the waiters, and the test checks that each got a value, not which one.
    ids = transport->ids;
  }
  std::atomic<int> delivered{0};
  std::vector<std::thread> answering;
  for (int t = 0; t < 8; ++t) {
    answering.emplace_back([&, t] {
      // Thread 3 takes 3, 11, 19 and so on up to 59: eight ids per thread, and no id handled by
      // two threads.
      for (int i = t; i < kRequests; i += 8) {
        // The cancellation follows the answer for the same id, so it must have no effect; if it
        // won, a waiter below would hold an error.
        if (system.provide_input(ids[i], core::JsonText::of(core::Value(i)))) ++delivered;
        (void)system.cancel_request(ids[i], "too late");
        (void)system.pending_count();
      }
    });
  }
  for (auto& t : answering) t.join();
  EXPECT_EQ(delivered.load(), kRequests);
  for (auto& w : waiting) EXPECT_TRUE(w.get().has_value());
  EXPECT_EQ(system.pending_count(), 0u);
}

}  // namespace
}  // namespace rudivir::mcp

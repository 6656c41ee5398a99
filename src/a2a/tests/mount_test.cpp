// The service mounted on the platform and reached over HTTP on 127.0.0.1: raw
// requests for the byte-level rules, concurrent callers, and the @a2a-js/sdk client.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>

#include "orlan/platform/orlan.h"
#include "a2a/tests/service_fixture.h"
#include "auth/tests/peer.h"
#include "crypto/sha.h"
#include "orlan/tests/platform_test_util.h"
#include "test_support/eventually.h"

namespace rudivir::a2a {
namespace {

using orlan::testing::curl;
using orlan::testing::Reply;

// Holds "slow" messages until released (or half a minute has passed, bounding a hang), then
// answers a working task named after the message.
class SlowExecutor final : public A2aExecutor {
 public:
  // Both fields are atomic because the test thread and the platform's threads use them at the same
  // time.
  std::atomic<int> holding{0};
  std::atomic<bool> released{false};

  boost::asio::awaitable<ExecutorResult> execute(RequestContext context, Message message, ExecutorEventSink&) override {
    if (message.message_id.starts_with("slow")) {
      // Counted before the wait begins, so a test that sees 1 knows that the call has reached the
      // executor and is being held.
      ++holding;
      const auto limit = std::chrono::steady_clock::now() + test_support::kHangLimit;
      while (!released && std::chrono::steady_clock::now() < limit) {
        // Waits on a timer and not with a blocking sleep, so the thread is free to serve other
        // calls between the polls.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(2));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      --holding;
    }
    Task t;
    t.id = message.message_id;
    t.context_id = context.context_id;
    t.status = TaskStatus{TaskState::Working, std::nullopt, core::Timestamp::now()};
    co_return ExecutorOutcome(std::move(t));
  }
  std::vector<std::string> output_modes() const override { return {"text/plain"}; }
};

// Keeps its own pointers to the executor and the service, so a test can steer them while the
// platform runs. The platform is declared last and is therefore destroyed first, before these two
// pointers are let go.
struct Mounted {
  std::shared_ptr<SlowExecutor> executor = std::make_shared<SlowExecutor>();
  std::shared_ptr<A2aServiceCore> service;
  std::unique_ptr<orlan::testing::RunningPlatform> platform;

  Mounted() {
    // Port 0 only fills the place until the real port is known; the callback below then replaces
    // the whole URL.
    service = std::make_shared<A2aServiceCore>(base_agent_card("echo", "says it back", {}), "http://127.0.0.1:0/a2a/rpc",
                                               executor);
    orlan::Orlan app = orlan::testing::local_app();
    orlan::OrlanConfig c = app.config();
    // Plain curl calls carry no Origin header, so the mount has to admit requests without one.
    c.a2a_allow_absent_origin = true;
    app.set_config(std::move(c));
    app.set_a2a_service(service);
    // The card names the endpoint by the port the platform was given, set before any
    // request can be served.
    platform = std::make_unique<orlan::testing::RunningPlatform>(std::move(app), [s = service](std::uint16_t port) {
      // The lambda holds a shared pointer of its own, so it depends neither on this object nor on
      // the moved app.
      s->endpoint_url = "http://127.0.0.1:" + std::to_string(port) + "/a2a/rpc";
    });
  }
  std::string rpc() const { return platform->url("/a2a/rpc"); }
};

// The id is pasted in without escaping, so it must need none. SlowExecutor uses it as the task id,
// which lets a test predict the id in the result.
std::string send_body(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":1,"method":"SendMessage","params":{"message":{"messageId":")" + std::string(id) +
         R"(","role":"ROLE_USER","parts":[{"text":"hi"}]}}})";
}

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char may
  // hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Single quotes keep the shell from touching double quotes, braces and the star; the text itself
// must therefore contain no single quote.
std::string shell_quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// The extra argument replaces the default headers and does not add to them, so a caller that
// changes one must repeat the others it still needs.
Reply post(const Mounted& m, std::string_view body, std::string_view extra = "-H 'A2A-Version: 1.0' -H 'Content-Type: application/json'") {
  return curl(std::string(extra) + " --data-binary " + shell_quoted(body) + " " + m.rpc());
}

TEST(A2aMount, CardRouteAndRawJsonRpc) {
  Mounted m;
  ASSERT_NE(m.platform->port(), 0);
  const Reply card = curl(m.platform->url("/.well-known/agent-card.json"));
  EXPECT_EQ(card.status, 200);
  EXPECT_NE(lower(card.headers).find("cache-control: public, max-age=300"), std::string::npos) << card.headers;
  EXPECT_NE(lower(card.headers).find("last-modified: "), std::string::npos);
  // The card must name the port actually in use, which shows that the URL was replaced before the
  // card was served.
  EXPECT_NE(card.body.find(R"("url":")" + m.rpc() + "\""), std::string::npos) << card.body;
  // The tag is the SHA-256 of the exact body in hex, within double quotes. It is searched for in
  // lowered headers, so its digits have to be lower case.
  const std::string etag = "\"" + crypto::sha256_hex(card.body) + "\"";
  EXPECT_NE(lower(card.headers).find("etag: " + etag), std::string::npos) << card.headers;

  // Sending the same tag back gives a 304 with neither a body nor a Content-Type.
  const Reply same = curl("-H " + shell_quoted("If-None-Match: " + etag) + " " + m.platform->url("/.well-known/agent-card.json"));
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(lower(same.headers).find("content-type"), std::string::npos) << same.headers;
  // A star matches whatever the card's tag is, while the W/ prefix in the next request makes the
  // tag a different value, so the full card is sent.
  EXPECT_EQ(curl("-H 'If-None-Match: *' " + m.platform->url("/.well-known/agent-card.json")).status, 304);
  EXPECT_EQ(curl("-H " + shell_quoted("If-None-Match: W/" + etag) + " " + m.platform->url("/.well-known/agent-card.json")).status, 200);

  // Byte-level rules over the wire: every answer is HTTP 200 application/json.
  const Reply empty = curl("-X POST -H 'Content-Type: application/json' --data-binary '' " + m.rpc());
  EXPECT_EQ(empty.status, 200);
  EXPECT_NE(lower(empty.headers).find("content-type: application/json"), std::string::npos);
  EXPECT_TRUE(empty.body.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error","data":[{)"))
      << empty.body;
  const Reply plain = post(m, send_body("m"), "-H 'A2A-Version: 1.0' -H 'Content-Type: text/plain'");
  EXPECT_EQ(testing::error_message(plain.body), "Content-Type must be application/json, got 'text/plain'");
  const Reply sent = post(m, send_body("t1"));
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(testing::member_text(testing::result(sent.body), "id"), "t1");
}

TEST(A2aMount, ASlowExecutorDelaysNoOtherCall) {
  Mounted m;
  // Stores the task that is read later, while the other call is being held.
  ASSERT_EQ(post(m, send_body("quick")).status, 200);
  // Needs its own thread, because post blocks until curl has its answer.
  auto slow = std::async(std::launch::async, [&] { return post(m, send_body("slow-1")); });
  // Without this wait the read could finish before the slow call arrives and would prove nothing.
  // If the check fails, the future's destructor still waits for the curl call, and the executor's
  // time limit bounds that wait.
  ASSERT_TRUE(test_support::eventually([&] { return m.executor->holding.load() == 1; }));
  // Answered while the slow call is held: behind it, the answer would wait for its release.
  const Reply got = post(m, R"({"jsonrpc":"2.0","id":2,"method":"GetTask","params":{"id":"quick"}})");
  EXPECT_EQ(testing::member_text(testing::result(got.body), "id"), "quick");
  // Still 1, so the read was answered during the hold and not after it.
  EXPECT_EQ(m.executor->holding.load(), 1);
  // Has to come before slow.get(), which would otherwise block until the time limit runs out.
  m.executor->released = true;
  EXPECT_EQ(testing::member_text(testing::result(slow.get().body), "id"), "slow-1");
}

TEST(A2aMount, SixtyFourConcurrentCallers) {
  Mounted m;
  // 64 threads send, read and list at once; every answer must be the caller's own.
  const std::string script = R"PY(
import json, sys, threading, requests
url = sys.argv[1]
errors = []
def worker(i):
    s = requests.Session()
    h = {"A2A-Version": "1.0", "Content-Type": "application/json"}
    for j in range(10):
        tid = f"w{i}-{j}"
        body = {"jsonrpc": "2.0", "id": j, "method": "SendMessage",
                "params": {"message": {"messageId": tid, "role": "ROLE_USER", "parts": [{"text": "x"}]}}}
        r = s.post(url, data=json.dumps(body), headers=h).json()
        if r.get("result", {}).get("id") != tid: errors.append(r)
        r = s.post(url, data=json.dumps({"jsonrpc": "2.0", "id": "g", "method": "GetTask", "params": {"id": tid}}), headers=h).json()
        if r.get("id") != "g" or r.get("result", {}).get("id") != tid: errors.append(r)
        s.post(url, data=json.dumps({"jsonrpc": "2.0", "id": 0, "method": "ListTasks", "params": {"pageSize": 5}}), headers=h).json()
ts = [threading.Thread(target=worker, args=(i,)) for i in range(64)]
for t in ts: t.start()
for t in ts: t.join()
print(json.dumps({"errors": errors[:3], "count": len(errors)}))
)PY";
  // A writable array, since mkstemp replaces the six X characters in place.
  char path[] = "/tmp/a2a-mount-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    // The inner block closes the stream, which flushes the script to disk before python3 opens it.
    std::ofstream f(path);
    f << script;
  }
  // Error output is merged in, so a traceback from any worker thread spoils the exact comparison
  // that follows, even though such a thread adds nothing to the error list.
  const auto shell = orlan::testing::run_shell("/usr/bin/python3 " + std::string(path) + " " + m.rpc() + " 2>&1");
  ::unlink(path);
  EXPECT_EQ(shell.out, "{\"errors\": [], \"count\": 0}\n");
  const core::Value listed = testing::result(post(m, R"({"jsonrpc":"2.0","id":1,"method":"ListTasks","params":{"pageSize":1}})").body);
  // 64 threads times 10 sends make 640 tasks. The total counts all of them although the page holds
  // only one.
  EXPECT_EQ(testing::member_text(listed, "totalSize"), "640");
}

TEST(A2aMount, TheSdkClientReadsOurCardTasksAndLists) {
  // A missing peer skips the test on a developer's machine but fails it where CI is "true", so the
  // check cannot drop out there unnoticed.
  if (!auth::testing::node_peer_available("@a2a-js/sdk")) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "the @a2a-js/sdk test peer is not installed";
    GTEST_SKIP() << "node or the @a2a-js/sdk test peer is not installed (scripts/install-deps)";
  }
  Mounted m;
  // Three tasks, so that one can be read, another canceled and the list can run past a page.
  for (std::string_view id : {"t1", "t2", "t3"}) ASSERT_EQ(post(m, send_body(id)).status, 200);
  const core::Value answer = auth::testing::run_node_script(
      std::string(RUDIVIR_SOURCE_DIR) + "/src/a2a/tests/peers/a2a_client_peer.mjs",
      R"({"base":")" + m.platform->url("") + R"(","get":"t1","cancel":"t2"})");
  // Checked first, so that a script failure is shown as such and not as a missing member further
  // down.
  ASSERT_EQ(auth::testing::str(answer, "error"), "");
  const core::Value* task = auth::testing::member(answer, "task");
  ASSERT_TRUE(task);
  EXPECT_EQ(testing::member_text(*task, "id"), "t1");
  EXPECT_EQ(testing::member_text(*task, "history").find("\"messageId\":\"t1\"") != std::string::npos, true);
  const core::Value* canceled = auth::testing::member(answer, "canceled");
  ASSERT_TRUE(canceled);
  EXPECT_EQ(testing::member_text(testing::parse_member(*canceled), "state"), "TASK_STATE_CANCELED");
  const core::Value* listed = auth::testing::member(answer, "listed");
  ASSERT_TRUE(listed);
  EXPECT_EQ(testing::member_text(*listed, "totalSize"), "3");
  // A next token beside a total of 3 shows that the client received only part of the list.
  EXPECT_EQ(testing::member_text(*listed, "nextPageToken"), "2");
  EXPECT_NE(auth::testing::str(answer, "missing").find("no task with id 'nope'"), std::string::npos) << core::to_json(answer);
  // A bare Task as the SendMessage result is what this service answers; the SDK wants it wrapped.
  EXPECT_NE(auth::testing::str(answer, "sent").find("missing payload"), std::string::npos) << core::to_json(answer);
}

}  // namespace
}  // namespace rudivir::a2a

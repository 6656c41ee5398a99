// Many calls of one service at once, on a pool of threads: every answer is the caller's
// own and the stores stay consistent. Also the test the thread sanitizer build runs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "a2a/tests/service_fixture.h"
#include "core/async/executor_host.h"

namespace rudivir::a2a {
namespace {

// Spawns coroutines on an eight-thread pool, each sending one JSON-RPC request to a shared
// service, in two waves of 64. The first wave creates tasks c0 to c63 and is collected in full
// before the second starts, because the second addresses those tasks by id. Futures bring the
// answers back to the test thread, which makes the checks.
std::string named(int i) {
  std::string s = "c";
  s += std::to_string(i);
  return s;
}

// Both arguments are taken by value so that the coroutine frame owns them; a reference to the
// temporary body would dangle once the spawning statement ends.
boost::asio::awaitable<std::string> one_call(std::shared_ptr<A2aServiceCore> service, std::string body) {
  const HeaderList headers{{"Content-Type", "application/json"}, {"A2A-Version", "1.0"}};
  HttpAnswer answer = co_await handle_jsonrpc_request(service, headers, body);
  co_return answer.body.value_or("");
}

TEST(A2aConcurrency, SixtyFourCallersShareOneService) {
  auto executor = std::make_shared<testing::FnExecutor>([](const RequestContext& c, const Message& m) -> ExecutorResult {
    Task t;
    // A first message carries no task id, so its message id becomes the task id and the test can
    // predict it; a continuation keeps the id it names.
    t.id = m.task_id.value_or(m.message_id);
    t.context_id = c.context_id;
    t.status = TaskStatus{TaskState::InputRequired, std::nullopt, core::Timestamp::now()};
    t.artifacts = std::vector<Artifact>{Artifact{"a", {}, {}, {}, {}, {}}};
    return ExecutorOutcome(std::move(t));
  });
  auto service = testing::make_service(executor);
  service->streaming = true;
  service->push_notifications = true;
  core::async::ThreadPoolHost host("a2a-concurrency", 8);

  // The extra text lands inside the message object after parts, so it must be empty or begin with
  // a comma.
  auto send = [](const std::string& id, const std::string& extra) {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"SendMessage","params":{"message":{"messageId":")" + id +
           R"(","role":"ROLE_USER","parts":[{"text":"x"}])" + extra + "}}}";
  };
  std::vector<std::future<std::string>> first;
  for (int i = 0; i < 64; ++i) {
    first.push_back(boost::asio::co_spawn(host.executor(), one_call(service, send(named(i), "")),
                                          boost::asio::use_future));
  }
  for (int i = 0; i < 64; ++i) EXPECT_EQ(testing::member_text(testing::result(first[i].get()), "id"), named(i));

  // Then continuations, reads, cancels, listings, streams and push configs, all at once.
  std::vector<std::future<std::string>> mixed;
  for (int i = 0; i < 64; ++i) {
    const std::string id = named(i);
    std::string body;
    // No two calls name the same task, so cancelling c2 cannot upset the continuation of c0 and
    // each call must succeed in whatever order the pool runs them.
    switch (i % 6) {
      case 0: body = send(id + "-again", R"(,"taskId":")" + id + "\""); break;
      case 1: body = R"({"jsonrpc":"2.0","id":1,"method":"GetTask","params":{"id":")" + id + R"("}})"; break;
      case 2: body = R"({"jsonrpc":"2.0","id":1,"method":"CancelTask","params":{"id":")" + id + R"("}})"; break;
      case 3: body = R"({"jsonrpc":"2.0","id":1,"method":"ListTasks","params":{"pageSize":5}})"; break;
      case 4: body = R"({"jsonrpc":"2.0","id":1,"method":"SubscribeToTask","params":{"id":")" + id + R"("}})"; break;
      default:
        body = R"({"jsonrpc":"2.0","id":1,"method":"CreateTaskPushNotificationConfig","params":{"taskId":")" + id +
               R"(","url":"https://hooks.example/)" + id + R"("}})";
    }
    mixed.push_back(boost::asio::co_spawn(host.executor(), one_call(service, body), boost::asio::use_future));
  }
  for (int i = 0; i < 64; ++i) EXPECT_EQ(testing::error_message(mixed[i].get()), "") << i;
  // Still 64, because a continuation such as c0-again names an existing task and must not create a
  // 65th.
  EXPECT_EQ(testing::member_text(testing::result(testing::call(service, "ListTasks", "{}")), "totalSize"), "64");
  const core::Value again = testing::result(testing::call(service, "GetTask", R"({"id":"c0"})"));
  // Index 0 takes the continuation branch, so c0 has received two messages: c0 and c0-again.
  EXPECT_EQ(testing::parse_member(again, "history").array_unchecked().size(), 2u);
  (void)host.shutdown();
}

}  // namespace
}  // namespace rudivir::a2a

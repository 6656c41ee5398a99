/*
 * Checks two pieces that executors rely on: the default execute_as, which passes the call on to
 * execute, and A2aError::make, which turns an error kind into a message with its ErrorInfo detail.
 * The first test runs the coroutine to its end with block_on and reads the reply; the second
 * compares plain values and needs no executor.
 */
#include "a2a/executor.h"

#include <gtest/gtest.h>

#include "core/async/block_on.h"

namespace rudivir::a2a {
namespace {

// Answers with a message that records what it was told.
class EchoExecutor final : public A2aExecutor {
 public:
  // Ids from both arguments go into the reply, so the test can tell that the context and the
  // message arrived unchanged: m1 in ctx-1 gives reply-m1 in ctx-1.
  boost::asio::awaitable<ExecutorResult> execute(RequestContext context, Message message,
                                                 ExecutorEventSink& events) override {
    // An event is not the outcome. The blank message emitted here must not be mistaken for the
    // reply that co_return delivers.
    events.emit(Message{});
    Message reply;
    reply.message_id = "reply-" + message.message_id;
    reply.context_id = context.context_id;
    reply.task_id = context.task_id;
    reply.role = Role::Agent;
    co_return reply;
  }
  std::vector<std::string> output_modes() const override { return {"text/plain"}; }
};

TEST(A2aExecutor, DefaultExecuteAsIgnoresTheCallerAndRunsExecute) {
  EchoExecutor executor;
  DroppingEventSink sink;
  RequestContext context{"ctx-1", {}, {"text/plain"}, "task-9", true};
  Message message;
  message.message_id = "m1";
  A2aPrincipal principal{"alice", "acme", {"a2a:send"}};
  auto result = core::async::block_on(core::async::ThreadPoolHost::shared(),
                                      executor.execute_as(context, message, sink, principal));
  // Two layers can fail separately: the outer one comes from block_on, the inner one from the
  // executor. Only after both checks may the outcome be unwrapped.
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result);
  const Message* reply = std::get_if<Message>(&**result);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->message_id, "reply-m1");
  EXPECT_EQ(reply->context_id, "ctx-1");
  EXPECT_EQ(reply->task_id, "task-9");
}

TEST(A2aError, MakeCarriesTheKindsErrorInfoFirst) {
  struct Case {
    A2aErrorKind kind;
    const char* name;
    int code;
  };
  for (const Case& c : {Case{A2aErrorKind::TaskNotFound, "TASK_NOT_FOUND", -32001},
                        Case{A2aErrorKind::UnsupportedOperation, "UNSUPPORTED_OPERATION", -32004},
                        Case{A2aErrorKind::VersionNotSupported, "VERSION_NOT_SUPPORTED", -32009},
                        Case{A2aErrorKind::ParseError, "PARSE_ERROR", -32700},
                        Case{A2aErrorKind::InternalError, "INTERNAL_ERROR", -32603}}) {
    A2aError error = A2aError::make(c.kind, "boom");
    EXPECT_EQ(kind_name(c.kind), c.name);
    EXPECT_EQ(jsonrpc_code(c.kind), c.code);
    EXPECT_EQ(error.message, "boom");
    // The caller passed no details, so the single entry is the one that make adds by itself.
    ASSERT_EQ(error.details.size(), 1u);
    EXPECT_EQ(error.details[0].type, kErrorInfoType);
    EXPECT_EQ(error.details[0].members.at("reason"), core::Value(c.name));
    EXPECT_EQ(error.details[0].members.at("domain"), core::Value(kErrorDomain));
    // Without metadata the member is left out, not written as an empty object.
    EXPECT_FALSE(error.details[0].members.contains("metadata"));
  }
}

}  // namespace
}  // namespace rudivir::a2a

/*
 * Drives the service through its JSON-RPC endpoint, so that each call passes version headers,
 * authorization, parameter reading, the executor and the task store before its answer is compared.
 * The service starts with streaming, push configs, the extended card and authentication off, and
 * the tests switch them on by setting its members between calls. Tasks, contexts and configs stay
 * in the service for the length of a test, so the calls within one test depend on their order. Ids
 * such as t1 come from the fixture's executor, contexts and push ids from the service.
 */
#include "a2a/service.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "a2a/tests/service_fixture.h"
#include "core/uuid.h"

namespace rudivir::a2a {
namespace {

using testing::call;
using testing::error_code;
using testing::error_message;
using testing::member_text;
using testing::result;

constexpr std::string_view kHello = R"({"messageId":"m1","role":"ROLE_USER","parts":[{"text":"hi"}]})";

// Both arguments are pasted in as raw JSON. The first is a run of members without a leading comma,
// the second a whole object. A first argument of "taskId":"t1" puts that member after the parts of
// the standard message.
std::string send_params(std::string_view message_members, std::string_view configuration = "") {
  std::string m = R"({"messageId":"m1","role":"ROLE_USER","parts":[{"text":"hi"}])";
  if (!message_members.empty()) m += "," + std::string(message_members);
  m += "}";
  std::string p = R"({"message":)" + m;
  if (!configuration.empty()) p += R"(,"configuration":)" + std::string(configuration);
  return p + "}";
}

TEST(A2aService, SendCreatesAndContinuesTasks) {
  // Kept in a variable so that the test can look at the context the executor was last given.
  auto executor = testing::task_executor(TaskState::Working);
  auto service = testing::make_service(executor);
  // A new task: a fresh "ctx-" context, the client's message as its history.
  const core::Value first = result(call(service, "SendMessage", send_params("")));
  const std::string ctx = member_text(first, "contextId");
  ASSERT_TRUE(ctx.starts_with("ctx-")) << ctx;
  // Skips the four characters of "ctx-".
  auto uuid = core::Uuid::parse(std::string_view(ctx).substr(4));
  ASSERT_TRUE(uuid) << ctx;
  EXPECT_EQ(uuid->version(), 4u) << ctx;
  // Pins the 36-character spelling with hyphens on top of the version check.
  EXPECT_EQ(ctx.size(), 4u + 36u) << ctx;
  // The message is stored as sent: the service's new context id is not written into it.
  EXPECT_EQ(member_text(first, "history"), R"([{"messageId":"m1","parts":[{"text":"hi"}],"role":"ROLE_USER"}])");
  EXPECT_EQ(member_text(first, "id"), "t1");
  const std::string second = member_text(result(call(service, "SendMessage", send_params(""))), "contextId");
  EXPECT_NE(second, ctx);

  // Continuing t1 in its own context appends the message; trimming applies to the answer only.
  const core::Value cont =
      result(call(service, "SendMessage", send_params(R"("taskId":"t1","contextId":")" + ctx + "\"", R"({"historyLength":1})")));
  EXPECT_EQ(member_text(cont, "contextId"), ctx);
  EXPECT_EQ(member_text(cont, "artifacts"), "[]");
  // Of the two messages now held, the answer keeps the newest. It shows a contextId and taskId
  // because the client sent them this time.
  EXPECT_EQ(member_text(cont, "history"), R"([{"contextId":")" + ctx + R"(","messageId":"m1","parts":[{"text":"hi"}],"role":"ROLE_USER","taskId":"t1"}])");
  EXPECT_EQ(executor->last_context.task_id, "t1");
  EXPECT_EQ(testing::parse_member(result(call(service, "GetTask", R"({"id":"t1"})")), "history").array_unchecked().size(), 2u);

  struct Refusal {
    std::string params;
    std::string message;
  };
  const Refusal refusals[] = {
      {"{}", "params.message is required"},
      {"[]", "params.message is required"},
      {send_params(R"("taskId":"nope")"), "no task with id 'nope'"},
      {send_params(R"("taskId":"t1","contextId":"other")"),
       "contextId 'other' does not match task 't1', which belongs to context '" + ctx + "'"},
      {send_params(R"("contextId":")" + std::string(257, 'c') + "\""), "contextId is not acceptable: exceeds the maximum length of 256 bytes"},
      {send_params("", R"({"acceptedOutputModes":["TEXT/PLAIN","text/*"]})"),
       R"(no overlap between acceptedOutputModes ["TEXT/PLAIN", "text/*"] and this agent's ["text/plain"])"},
      {R"({"message":{"messageId":7,"role":"user","parts":[]}})", "3 field violations"},
  };
  for (const auto& r : refusals) EXPECT_EQ(error_message(call(service, "SendMessage", r.params)), r.message) << r.params;
  EXPECT_EQ(error_code(call(service, "SendMessage", send_params("", R"({"acceptedOutputModes":["x"]})"))), "-32005");

  // A client context of exactly 256 bytes is taken; mixed modes keep the strings only.
  const core::Value own = result(call(service, "SendMessage",
                                      send_params(R"("contextId":")" + std::string(256, 'c') + "\"",
                                                  R"({"acceptedOutputModes":["text/plain",7,null],"blocking":false})")));
  EXPECT_EQ(member_text(own, "contextId"), std::string(256, 'c'));
  // The 7 and the null are left out without refusing the call.
  EXPECT_EQ(executor->last_context.accepted_output_modes, std::vector<std::string>{"text/plain"});
  EXPECT_FALSE(executor->last_context.blocking);

  // Cancel, then the terminal refusals.
  const core::Value canceled = result(call(service, "CancelTask", R"({"id":"t1"})"));
  EXPECT_EQ(member_text(testing::parse_member(canceled), "state"), "TASK_STATE_CANCELED");
  EXPECT_EQ(error_message(call(service, "CancelTask", R"({"id":"t1"})")),
            "task 't1' is in terminal state Canceled and cannot be canceled");
  EXPECT_EQ(error_code(call(service, "CancelTask", R"({"id":"t1"})")), "-32002");
  EXPECT_EQ(error_message(call(service, "SendMessage", send_params(R"("taskId":"t1")"))),
            "task is terminal or store does not support atomic continuation");
}

TEST(A2aService, SendEdgesOfTheOutcome) {
  // The executor's history is kept before the client's message; a message outcome stores nothing.
  int n = 0;
  // Answers the first call with a task and a call that names a task with a message. `n` is
  // captured by reference, so it has to outlive the service that holds this executor.
  auto executor = std::make_shared<testing::FnExecutor>([&n](const RequestContext& c, const Message& m) -> ExecutorResult {
    ++n;
    if (m.task_id) {
      // The reply names no context on purpose, so that the "c1" found in the answer below must
      // come from the service.
      Message reply{"r", std::nullopt, std::nullopt, Role::Agent, {Part{TextContent{"ok"}, {}, {}, {}}}, {}, {}, {}};
      return ExecutorOutcome(std::move(reply));
    }
    Task t;
    t.id = "t" + std::to_string(n);
    // This must not win: the answer is expected to carry the client's "c1".
    t.context_id = "executor-context";
    t.status.state = TaskState::InputRequired;
    t.history = std::vector<Message>{
        Message{"a", std::nullopt, std::nullopt, Role::Agent, {}, {}, {}, {}},
        Message{"b", std::nullopt, std::nullopt, Role::Agent, {}, {}, {}, {}}};
    (void)c;
    return ExecutorOutcome(std::move(t));
  });
  auto service = testing::make_service(executor);
  const core::Value task = result(call(service, "SendMessage", send_params(R"("contextId":"c1")")));
  EXPECT_EQ(member_text(task, "contextId"), "c1");
  EXPECT_EQ(member_text(task, "history").find(R"("messageId":"m1")") > member_text(task, "history").find(R"("messageId":"b")"), true);
  // The whole answer is kept as text, so that any change the message outcome made to the stored
  // task would show in the later comparison.
  const std::string before = call(service, "GetTask", R"({"id":"t1"})");
  const core::Value reply = result(call(service, "SendMessage", send_params(R"("taskId":"t1")")));
  EXPECT_EQ(member_text(reply, "contextId"), "c1");
  EXPECT_EQ(member_text(reply, "messageId"), "r");
  EXPECT_EQ(call(service, "GetTask", R"({"id":"t1"})"), before);

  // The task holds three messages: "a", "b" and the client's. A length of 0 removes the member
  // altogether, 2 trims it, and a negative or fractional length is ignored, which leaves all
  // three.
  const std::pair<std::string_view, std::string_view> lengths[] = {
      {R"({"historyLength":0})", "<absent>"}, {R"({"historyLength":-1})", "3"}, {R"({"historyLength":1.5})", "3"}, {R"({"historyLength":2})", "2"}};
  for (const auto& [config, count] : lengths) {
    // substr(1) drops the opening brace of `config`, so its member follows the id:
    // {"id":"t1","historyLength":2}.
    const std::string body = call(service, "GetTask", std::string(R"({"id":"t1",)") + std::string(config).substr(1));
    const core::Value t = result(body);
    const core::Value* h = t.object_unchecked().get("history");
    EXPECT_EQ(h ? std::to_string(h->array_unchecked().size()) : std::string("<absent>"), count) << config;
  }
  EXPECT_EQ(error_message(call(service, "GetTask", R"({"id":5})")), "params.id is required and must be a string");
  EXPECT_EQ(error_message(call(service, "GetTask", "null")), "params.id is required and must be a string");
}

TEST(A2aService, AuthorizationAndOwnership) {
  auto service = testing::make_service(testing::task_executor());
  // Without an authenticator everything runs anonymously, whatever the policy.
  EXPECT_EQ(member_text(result(call(service, "SendMessage", send_params(""))), "id"), "t1");

  service->authenticator = std::make_shared<testing::FixedAuthenticator>();
  // Setting an authenticator alone is not enough: under the policy the service starts with, a
  // known caller is still refused.
  EXPECT_EQ(error_message(call(service, "SendMessage", send_params(""), "Bearer alice")),
            "caller 'alice' is not authorized for Send");
  // Without an Authorization header the authenticator's own message reaches the client.
  EXPECT_EQ(error_message(call(service, "SendMessage", send_params(""))), "no credential");
  service->policy = AuthorizationPolicy::RequireScopes;
  // Listing is not covered by "a2a:read", though reading a single task is, as the last call in
  // this group shows.
  EXPECT_EQ(error_message(call(service, "ListTasks", "{}", "Bearer bob a2a:read")), "caller 'bob' is not authorized for List");
  // Scopes match exactly: neither upper case nor the wildcard in the next call grants anything.
  EXPECT_EQ(error_message(call(service, "GetTask", R"({"id":"t1"})", "Bearer bob A2A:READ")), "caller 'bob' is not authorized for Read");
  EXPECT_EQ(error_message(call(service, "GetTask", R"({"id":"t1"})", "Bearer bob a2a:*")), "caller 'bob' is not authorized for Read");
  // Scope granted: the anonymous task is invisible to an authenticated caller.
  EXPECT_EQ(error_message(call(service, "GetTask", R"({"id":"t1"})", "Bearer bob a2a:read")), "no task with id 't1'");

  service->policy = AuthorizationPolicy::AllowAuthenticated;
  // The id is t2 because none of the refused calls got as far as the executor, which does the
  // numbering.
  EXPECT_EQ(member_text(result(call(service, "SendMessage", send_params(""), "Bearer alice@acme")), "id"), "t2");
  EXPECT_EQ(member_text(result(call(service, "SendMessage", send_params(""), "Bearer alice")), "id"), "t3");
  // Ownership is the pair of subject and tenant, so alice without a tenant is a different caller
  // from alice@acme. Only one row may be true, since its cancel makes t2 terminal and a second
  // cancel would be refused.
  const std::pair<std::string_view, bool> readers[] = {{"Bearer alice@acme", true}, {"Bearer alice", false},
                                                       {"Bearer alice@other", false}, {"Bearer mallory@acme", false}};
  for (const auto& [who, sees] : readers) {
    EXPECT_EQ(error_message(call(service, "GetTask", R"({"id":"t2"})", std::string(who))), sees ? "" : "no task with id 't2'") << who;
    EXPECT_EQ(error_message(call(service, "CancelTask", R"({"id":"t2"})", std::string(who))).empty(), sees) << who;
  }
  const core::Value listed = result(call(service, "ListTasks", "null", "Bearer alice"));
  // Only t3 counts: the total does not give away tasks that the caller may not see.
  EXPECT_EQ(member_text(listed, "totalSize"), "1");
  EXPECT_EQ(member_text(listed, "tasks").find(R"("id":"t3")") != std::string::npos, true);
  // Back to anonymous calls, which see t1 alone and neither of alice's tasks.
  service->authenticator.reset();
  EXPECT_EQ(member_text(result(call(service, "ListTasks", "null")), "totalSize"), "1");
}

TEST(A2aService, ListTasksReadsItsQuery) {
  auto service = testing::make_service(testing::task_executor(TaskState::Working));
  // The executor numbers tasks in the order of the calls and stamps them one second apart, so t1
  // is from 22:13:21 and t4 from 22:13:24. The order and the time filter below rest on this.
  for (int i = 0; i < 3; ++i) call(service, "SendMessage", send_params(R"("contextId":"c")"));
  call(service, "SendMessage", send_params(R"("contextId":"d")"));
  struct Case {
    std::string_view params;
    std::string_view ids;
    std::string_view next;
    std::string_view total;
  };
  // Newest first. The page token is an offset: after t4 and t3 the next one is "2", and "+2" reads
  // the same. An offset past the end gives an empty page, not an error. An unknown status, an
  // unreadable time and a negative page size are ignored, while a known status without matches
  // gives none. The time filter is strict: t2, stamped exactly 22:13:22, is left out. The total
  // counts all matches, not just the page.
  const Case cases[] = {
      {"null", "t4 t3 t2 t1", "", "4"},
      {R"({"pageSize":2})", "t4 t3", "2", "4"},
      {R"({"pageSize":2,"pageToken":"+2"})", "t2 t1", "", "4"},
      {R"({"pageSize":0,"pageToken":"7"})", "", "", "4"},
      {R"({"contextId":"c","status":"TASK_STATE_NOPE"})", "t3 t2 t1", "", "3"},
      {R"({"status":"TASK_STATE_COMPLETED"})", "", "", "0"},
      {R"({"statusTimestampAfter":"2023-11-14T22:13:22Z"})", "t4 t3", "", "2"},
      {R"({"statusTimestampAfter":"later","pageSize":-3})", "t4 t3 t2 t1", "", "4"},
  };
  for (const auto& c : cases) {
    const core::Value page = result(call(service, "ListTasks", c.params));
    std::string ids;
    for (const core::Value& t : page.object_unchecked().get("tasks")->array_unchecked()) {
      if (!ids.empty()) ids += ' ';
      ids += member_text(t, "id");
    }
    EXPECT_EQ(ids, c.ids) << c.params;
    EXPECT_EQ(member_text(page, "nextPageToken"), c.next) << c.params;
    EXPECT_EQ(member_text(page, "totalSize"), c.total) << c.params;
    // The answer's pageSize is the number of tasks on this page, not the size asked for.
    EXPECT_EQ(member_text(page, "pageSize"), std::to_string(page.object_unchecked().get("tasks")->array_unchecked().size()));
  }
  EXPECT_EQ(error_message(call(service, "ListTasks", R"({"pageToken":"-1"})")), "pageToken '-1' is not a valid cursor");
  // With artifacts declined and a history length of 0, neither member appears, not even as an
  // empty list.
  const core::Value bare = result(call(service, "ListTasks", R"({"includeArtifacts":false,"historyLength":0,"pageSize":1})"));
  EXPECT_EQ(member_text(bare, "tasks"), R"([{"contextId":"d","id":"t4","status":{"state":"TASK_STATE_WORKING","timestamp":"2023-11-14T22:13:24Z"}}])");
}

TEST(A2aService, StreamingMethods) {
  // The message id steers the outcome: "direct" gives a plain message, "done" a completed task,
  // and others a working task whose id is the message id.
  auto executor = std::make_shared<testing::FnExecutor>([](const RequestContext& c, const Message& m) -> ExecutorResult {
    if (m.message_id == "direct") return ExecutorOutcome(Message{"r", std::nullopt, std::nullopt, Role::Agent, {}, {}, {}, {}});
    Task t;
    t.id = m.message_id;
    t.context_id = c.context_id;
    t.status.state = m.message_id == "done" ? TaskState::Completed : TaskState::Working;
    t.artifacts = std::vector<Artifact>{Artifact{"a1", {}, {}, {}, {}, {}}, Artifact{"a2", {}, {}, {}, {}, {}}};
    return ExecutorOutcome(std::move(t));
  });
  auto service = testing::make_service(executor);
  const std::string msg = R"({"message":{"messageId":"w","role":"ROLE_USER","parts":[{"text":"x"}]}})";
  // Refused as an unsupported method, since streaming is off until the flag is set.
  EXPECT_EQ(error_message(call(service, "SendStreamingMessage", msg)),
            "SendStreamingMessage is not supported by this agent at A2A-Version 1.0");
  service->streaming = true;
  const core::Value streamed = result(call(service, "SendStreamingMessage", msg));
  EXPECT_EQ(member_text(testing::parse_member(streamed, "task"), "id"), "w");
  auto channel = service->streams->channel_for("w");
  // Two artifacts and one status make three events, with the artifacts ahead of the status.
  ASSERT_EQ(channel->end_cursor(), 3u);
  const auto events = channel->events();
  EXPECT_TRUE(std::holds_alternative<ArtifactUpdateEvent>(events[0]));
  EXPECT_TRUE(std::holds_alternative<StatusUpdateEvent>(events[2]));
  // A working task may still change, so its channel stays open after the call.
  EXPECT_FALSE(channel->closed());

  // A message outcome is returned under "message" where a task would be under "task".
  const core::Value direct = result(call(service, "SendStreamingMessage", R"({"message":{"messageId":"direct","role":"ROLE_USER","parts":[{"text":"x"}]}})"));
  EXPECT_EQ(member_text(testing::parse_member(direct, "message"), "messageId"), "r");

  EXPECT_EQ(member_text(testing::parse_member(result(call(service, "SubscribeToTask", R"({"id":"w"})")), "task"), "id"), "w");
  call(service, "SendStreamingMessage", R"({"message":{"messageId":"done","role":"ROLE_USER","parts":[{"text":"x"}]}})");
  // The finished stream's channel was let go: nobody subscribed to it. "w" still works.
  EXPECT_EQ(service->streams->size(), 1u);
  // Canceling the working task releases its channel once its holders are gone.
  channel.reset();
  // The test's own hold on the channel had to be given up first, or the count below could not fall
  // to 0.
  EXPECT_EQ(member_text(testing::parse_member(result(call(service, "CancelTask", R"({"id":"w"})")), "status"), "state"),
            "TASK_STATE_CANCELED");
  EXPECT_EQ(service->streams->size(), 0u);
  // The task itself is still stored after its channel is gone, so the refusal can name its state.
  // An unknown id gets a different text.
  EXPECT_EQ(error_message(call(service, "SubscribeToTask", R"({"id":"done"})")),
            "cannot subscribe to task 'done': it is already in terminal state Completed");
  EXPECT_EQ(error_message(call(service, "SubscribeToTask", R"({"id":"none"})")), "cannot subscribe: no such task");
}

TEST(A2aService, PushConfigMethodsAndExtendedCard) {
  auto service = testing::make_service(testing::task_executor());
  // Push configs belong to an existing task, so t1 has to be there first.
  call(service, "SendMessage", send_params(""));
  EXPECT_EQ(error_message(call(service, "CreateTaskPushNotificationConfig", R"({"taskId":"t1","url":"https://hooks.example/a"})")),
            "CreateTaskPushNotificationConfig is not supported by this agent at A2A-Version 1.0");
  service->push_notifications = true;
  // The answer never repeats the token or the credentials: authenticationConfigured only tells
  // that some were given.
  EXPECT_EQ(call(service, "CreateTaskPushNotificationConfig",
                 R"({"config":{"taskId":"t1","url":"https://hooks.example/a","token":"secret-token","authentication":{"scheme":"Bearer","credentials":"secret-cred"}}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"authenticationConfigured":true,"id":"push-0","taskId":"t1","url":"https://hooks.example/a"}})");
  EXPECT_EQ(error_message(call(service, "CreateTaskPushNotificationConfig", R"({"taskId":"nope","url":"https://hooks.example/a"})")),
            "no task with id 'nope'");
  EXPECT_EQ(error_message(call(service, "CreateTaskPushNotificationConfig", R"({"taskId":"t1","url":"http://LocalHost:8080/x"})")),
            "push config url host 'localhost' is a private, loopback, link-local or metadata address");
  const std::string listed = call(service, "ListTaskPushNotificationConfigs", R"({"taskId":"t1"})");
  EXPECT_EQ(listed, R"({"jsonrpc":"2.0","id":1,"result":{"configs":[{"authenticationConfigured":true,"id":"push-0","taskId":"t1",)"
                    R"("url":"https://hooks.example/a"}],"nextPageToken":""}})");
  // Listing is a second way for the secrets to get out, so it is checked apart from the create
  // answer.
  EXPECT_EQ(listed.find("secret"), std::string::npos);
  EXPECT_EQ(member_text(result(call(service, "GetTaskPushNotificationConfig", R"({"taskId":"t1","id":"push-0"})")), "id"), "push-0");
  EXPECT_EQ(error_message(call(service, "GetTaskPushNotificationConfig", R"({"taskId":"t1"})")), "params.id is required and must be a string");

  // A caller who may not see the task learns nothing.
  service->authenticator = std::make_shared<testing::FixedAuthenticator>();
  service->policy = AuthorizationPolicy::AllowAuthenticated;
  // The same text as for a config that does not exist, so eve cannot tell the two apart.
  EXPECT_EQ(error_message(call(service, "GetTaskPushNotificationConfig", R"({"taskId":"t1","id":"push-0"})", "Bearer eve")),
            "no push config 'push-0' for task 't1'");
  EXPECT_EQ(call(service, "ListTaskPushNotificationConfigs", R"({"taskId":"t1"})", "Bearer eve"),
            R"({"jsonrpc":"2.0","id":1,"result":{"configs":[],"nextPageToken":""}})");
  EXPECT_EQ(call(service, "DeleteTaskPushNotificationConfig", R"({"taskId":"t1","id":"push-0"})", "Bearer eve"),
            R"({"jsonrpc":"2.0","id":1,"result":{"removed":false}})");
  // The config was made anonymously, so only an anonymous caller can remove it. The "removed":true
  // that follows also proves that eve's delete left it in place.
  service->authenticator.reset();
  EXPECT_EQ(call(service, "DeleteTaskPushNotificationConfig", R"({"taskId":"t1","id":"push-0"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"removed":true}})");

  service->extended_card = base_agent_card("secret", "extended", {"x"});
  EXPECT_EQ(member_text(result(call(service, "GetExtendedAgentCard", "null")), "name"), "secret");
  // Called directly, because the route table does not offer this method until an extended card is
  // set.
  EXPECT_EQ(get_extended_agent_card(*testing::make_service(testing::task_executor())).error().message,
            "extended agent card is not configured");
}

TEST(A2aService, AContextIsTheFirstCallersOnly) {
  auto executor = testing::task_executor();
  auto service = testing::make_service(executor);
  service->authenticator = std::make_shared<testing::FixedAuthenticator>();
  service->policy = AuthorizationPolicy::AllowAuthenticated;
  // The same text is sent for each caller, so only the credential differs between the answers.
  const std::string in_context = send_params(R"("contextId":"conv-1")");
  EXPECT_EQ(member_text(result(call(service, "SendMessage", in_context, "Bearer alice@acme")), "contextId"), "conv-1");
  EXPECT_EQ(executor->calls, 1);
  // Another caller naming it learns nothing and its message reaches no executor.
  for (std::string who : {"Bearer mallory@acme", "Bearer alice@other", "Bearer alice"}) {
    // One refusal for another subject, another tenant and no tenant at all, with the wording and
    // code of a context that does not exist.
    const std::string answer = call(service, "SendMessage", in_context, who);
    EXPECT_EQ(error_message(answer), "no context with id 'conv-1'") << who;
    EXPECT_EQ(error_code(answer), "-32001") << who;
  }
  // Still one call: the refusals came before the executor ran, so no foreign message entered the
  // conversation.
  EXPECT_EQ(executor->calls, 1);
  EXPECT_EQ(member_text(result(call(service, "SendMessage", in_context, "Bearer alice@acme")), "contextId"), "conv-1");
  EXPECT_EQ(executor->calls, 2);
  // A generated context is owned by the caller it was made for.
  const std::string made =
      member_text(result(call(service, "SendMessage", send_params(""), "Bearer bob@acme")), "contextId");
  // Eve shares bob's tenant and is refused all the same, as a context belongs to one subject
  // within a tenant and not to the tenant.
  EXPECT_EQ(error_message(call(service, "SendMessage", send_params(R"("contextId":")" + made + "\""), "Bearer eve@acme")),
            "no context with id '" + made + "'");
  // Anonymous callers share what anonymous callers made, as with tasks, and nothing else.
  service->authenticator.reset();
  // Dropping the authenticator does not open up contexts made by a known caller.
  EXPECT_EQ(error_message(call(service, "SendMessage", in_context)), "no context with id 'conv-1'");
  EXPECT_EQ(member_text(result(call(service, "SendMessage", send_params(R"("contextId":"open")"))), "contextId"), "open");
}

TEST(A2aService, RouteTableAndIds) {
  auto service = testing::make_service(testing::task_executor());
  // Builds the table anew on each call, because its contents depend on the service's flags at that
  // moment.
  auto names = [&] {
    std::set<std::string_view> out;
    for (const auto& [key, handler] : build_route_table(service)) {
      EXPECT_EQ(key.major, 1u);
      EXPECT_EQ(key.minor, 0u);
      out.insert(method_name(key.method));
    }
    return out;
  };
  EXPECT_EQ(names(), (std::set<std::string_view>{"CancelTask", "GetTask", "ListTasks", "SendMessage"}));
  service->streaming = true;
  service->extended_card = service->card;
  // Four basic methods, two more with streaming and one with the extended card. Push methods stay
  // out, as that flag is still off.
  EXPECT_EQ(names().size(), 7u);
  EXPECT_TRUE(names().contains("SubscribeToTask"));
  EXPECT_TRUE(names().contains("GetExtendedAgentCard"));

  // Random, so no id tells another: two generators started together share nothing.
  IdGenerator ids;
  IdGenerator twin;
  // Skips "ctx-" and compares the first eight hex digits. A generator seeded from the start time
  // or a counter could repeat them here, while random ones coincide about once in 2^32.
  EXPECT_NE(ids.next_id("ctx").value().substr(4, 8), twin.next_id("ctx").value().substr(4, 8));
  std::set<std::string> seen;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // The id is made before the lock is taken, so the four threads really use the generator at
        // the same time. The lock guards only `seen`.
        std::string id = ids.next_id("ctx").value();
        std::lock_guard<std::mutex> l(mu);
        seen.insert(std::move(id));
      }
    });
  }
  // All threads must have ended before `seen` is read without the lock.
  for (auto& t : threads) t.join();
  // 4 threads times 500 ids. A set drops repeats, so a single duplicate would make it smaller.
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace rudivir::a2a

// The client against our own service mounted on 127.0.0.1 and against stub
// servers answering what a faulty or hostile agent might: card URL derivation,
// endpoint choice, request headers and ids, answer checks and failure kinds.
#include <gtest/gtest.h>

#include <regex>

#include "a2a/client.h"
#include "a2a/client_failure.h"
#include "a2a/records_json.h"
#include "orlan/platform/orlan.h"
#include "a2a/tests/service_fixture.h"
#include "auth/tests/peer.h"
#include "core/async/block_on.h"
#include "core/json.h"
#include "http/tests/local_server.h"
#include "orlan/tests/platform_test_util.h"

namespace rudivir::a2a {
namespace {

using http::testing::LocalServer;
using http::testing::ServerReply;
using http::testing::ServerRequest;

template <class T>
T run(boost::asio::awaitable<T> work) {
  auto done = core::async::block_on(core::async::ThreadPoolHost::shared(), std::move(work));
  EXPECT_TRUE(done.has_value());
  return std::move(*done);
}

ClientOptions local(ClientOptions o = {}) {
  o.allow_private_card_endpoints = true;
  o.transport.allow_private_network = true;
  return o;
}

A2aClient client_for(std::string base, ClientOptions o = local()) { return A2aClient::create(base, std::move(o)).value(); }

AgentInterface iface(std::string url, std::string binding, std::string version) {
  return AgentInterface{std::move(url), std::move(binding), std::move(version), std::nullopt};
}

AgentCard card_with(std::vector<AgentInterface> interfaces) {
  AgentCard card = base_agent_card("peer", "a peer", {});
  card.supported_interfaces = std::move(interfaces);
  return card;
}

Message user_message(std::string id) {
  Message m;
  m.message_id = std::move(id);
  m.role = Role::User;
  m.parts.push_back(Part{});
  m.parts.back().content = TextContent{"hi"};
  return m;
}

struct Mounted {
  std::shared_ptr<A2aServiceCore> service;
  std::unique_ptr<orlan::testing::RunningPlatform> platform;

  Mounted() {
    service = testing::make_service(testing::task_executor());
    orlan::Orlan app = orlan::testing::local_app();
    orlan::OrlanConfig c = app.config();
    c.a2a_allow_absent_origin = true;
    app.set_config(std::move(c));
    app.set_a2a_service(service);
    // The card names the endpoint by the port the platform was given, set before any
    // request can be served.
    platform = std::make_unique<orlan::testing::RunningPlatform>(std::move(app), [s = service](std::uint16_t port) {
      s->endpoint_url = "http://127.0.0.1:" + std::to_string(port) + "/a2a/rpc";
    });
  }
};

TEST(A2aClient, BaseUrlsAreCheckedAndTheCardUrlDerived) {
  auto ok = A2aClient::create("https://h:8443/a2a/v1?y=1#f").value();
  EXPECT_EQ(ok.agent_card_url(), "https://h:8443/.well-known/agent-card.json");
  struct Case {
    std::string base;
    std::string prefix;
  };
  for (const auto& c : std::vector<Case>{{"ftp://h/", "base URL scheme must be http or https, got 'ftp'"},
                                         {"/relative", "base URL is not a valid absolute URL: "}}) {
    auto refused = A2aClient::create(c.base);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, A2aErrorKind::InvalidParams);
    EXPECT_TRUE(refused.error().message.starts_with(c.prefix)) << refused.error().message;
  }
}

TEST(A2aClient, EndpointChoiceAndTheInternalHostRefusal) {
  A2aClient guarded = A2aClient::create("https://agent.test/").value();
  EXPECT_EQ(guarded.rpc_endpoint(card_with({iface("https://a.test/g", "GRPC", "1.0"), iface("https://a.test/j", "jsonrpc", "0.3")})),
            "https://a.test/j");
  EXPECT_EQ(guarded.rpc_endpoint(card_with({iface("https://a.test/old", "JSONRPC", "0.3"), iface("https://a.test/new", "JsonRpc", "1.0")})),
            "https://a.test/new");
  EXPECT_EQ(guarded.rpc_endpoint(card_with({iface("HTTPS://a.test/J", "JSONRPC", "1.0")})), "HTTPS://a.test/J");

  struct Refusal {
    std::vector<AgentInterface> interfaces;
    A2aErrorKind kind;
    std::string message;
  };
  const std::string internal_tail =
      "', which is internal (private, loopback, link-local or metadata). Refused: a remote agent choosing this address "
      "is the SSRF case. Enable allow_private_card_endpoints only for agents on a network you control.";
  const std::vector<Refusal> refusals = {
      {{iface("https://a.test/g", "GRPC", "1.0")}, A2aErrorKind::UnsupportedOperation,
       "agent card declares no JSONRPC interface (bindings present: GRPC)"},
      {{}, A2aErrorKind::UnsupportedOperation, "agent card declares no JSONRPC interface (bindings present: none)"},
      {{iface("ws://a.test/", "JSONRPC", "1.0")}, A2aErrorKind::InvalidAgentResponse,
       "agent card declares endpoint scheme 'ws', which this binding cannot request"},
      {{iface("not a url", "JSONRPC", "1.0")}, A2aErrorKind::InvalidAgentResponse,
       "agent card declares an unparseable endpoint URL 'not a url': invalid URL: missing-scheme-non-relative-URL"},
      {{iface("http://127.0.0.1:9/rpc", "JSONRPC", "1.0")}, A2aErrorKind::InvalidAgentResponse,
       "agent card declares endpoint host '127.0.0.1" + internal_tail},
      {{iface("http://10.0.0.1/rpc", "JSONRPC", "1.0")}, A2aErrorKind::InvalidAgentResponse,
       "agent card declares endpoint host '10.0.0.1" + internal_tail},
      {{iface("http://169.254.169.254/", "JSONRPC", "1.0")}, A2aErrorKind::InvalidAgentResponse,
       "agent card declares endpoint host '169.254.169.254" + internal_tail},
      {{iface("http://api.localhost/", "JSONRPC", "1.0")}, A2aErrorKind::InvalidAgentResponse,
       "agent card declares endpoint host 'api.localhost" + internal_tail},
  };
  for (const auto& r : refusals) {
    auto refused = guarded.rpc_endpoint(card_with(r.interfaces));
    ASSERT_FALSE(refused.has_value()) << r.message;
    EXPECT_EQ(refused.error().kind, r.kind);
    EXPECT_EQ(refused.error().message, r.message);
    const bool internal = r.message.find("internal (private") != std::string::npos;
    EXPECT_EQ(client_failure_kind(refused.error()),
              internal ? std::optional(ClientFailureKind::PolicyDenied) : std::nullopt);
    if (internal) {
      // Allowed, the URL comes back as the card declares it.
      A2aClient open = A2aClient::create("https://agent.test/", ClientOptions{.allow_private_card_endpoints = true}).value();
      EXPECT_EQ(open.rpc_endpoint(card_with(r.interfaces)), r.interfaces[0].url);
    }
  }
}

TEST(A2aClient, TalksToOurServiceOverHttp) {
  Mounted m;
  A2aClient client = client_for(m.platform->url("/a2a"));
  auto card = run(client.fetch_agent_card());
  ASSERT_TRUE(card.has_value()) << card.error().message;
  EXPECT_EQ(card->name, "echo");
  auto endpoint = client.rpc_endpoint(*card);
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message;
  EXPECT_EQ(*endpoint, m.platform->url("/a2a/rpc"));

  auto sent = run(client.send_message(*endpoint, user_message("m1")));
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  auto task = from_value<Task>(*sent);
  ASSERT_TRUE(task.has_value()) << sent->text();

  auto got = run(client.get_task(*endpoint, task->id));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->id, task->id);
  auto listed = run(client.list_tasks(*endpoint, std::nullopt));
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_NE(listed->text().find(task->id), std::string::npos);
  auto canceled = run(client.cancel_task(*endpoint, task->id));
  ASSERT_TRUE(canceled.has_value()) << canceled.error().message;
  EXPECT_EQ(canceled->status.state, TaskState::Canceled);

  auto missing = run(client.get_task(*endpoint, "no-such-task"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, A2aErrorKind::TaskNotFound);
  EXPECT_EQ(client_failure_kind(missing.error()), std::nullopt);

  auto streaming = run(client.call(*endpoint, A2aMethod::SubscribeToTask, std::nullopt));
  ASSERT_FALSE(streaming.has_value());
  EXPECT_EQ(streaming.error(),
            A2aError::make(A2aErrorKind::UnsupportedOperation,
                           "SubscribeToTask is a streaming method; this client's single-response path cannot carry an SSE stream"));

  // The guarded client refuses the loopback peer before sending.
  A2aClient guarded = A2aClient::create("http://127.0.0.1:1/").value();
  auto refused = run(guarded.fetch_agent_card());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, A2aErrorKind::InternalError);
  EXPECT_TRUE(refused.error().message.starts_with(
      "GET http://127.0.0.1:1/.well-known/agent-card.json failed: refusing to request "
      "'http://127.0.0.1:1/.well-known/agent-card.json': host '127.0.0.1' is an internal address"))
      << refused.error().message;
  EXPECT_EQ(client_failure_kind(refused.error()), ClientFailureKind::PolicyDenied);
}

// Answers each JSON-RPC call with `answer(id)`; records the requests.
struct Stub {
  std::function<ServerReply(const std::string& id)> answer;
  LocalServer server{[this](const ServerRequest& req) {
    auto body = core::read_json_value(req.body);
    std::string id;
    if (body && body->as_object() && body->as_object()->get("id") && body->as_object()->get("id")->is_string())
      id = std::string(*body->as_object()->get("id")->as_str());
    return answer(id);
  }};
  explicit Stub(std::function<ServerReply(const std::string& id)> fn) : answer(std::move(fn)) {}
};

ServerReply json(std::string body, int status = 200) {
  return ServerReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

TEST(A2aClient, RequestsCarryTheirHeadersAndFreshIds) {
  Stub stub([](const std::string& id) { return json(R"({"jsonrpc":"1.0","id":")" + id + R"(","result":{"ok":true}})"); });
  ClientOptions o = local();
  o.credential = "Bearer abc.def";
  o.extensions = {"urn:x", "urn:y"};
  A2aClient client = client_for(stub.server.url("/"), o);
  auto card = run(client.fetch_agent_card());  // the stub's answer is no card
  ASSERT_FALSE(card.has_value());
  EXPECT_TRUE(card.error().message.starts_with("agent card at " + stub.server.url("/.well-known/agent-card.json") +
                                               " is not a valid AgentCard: "))
      << card.error().message;
  auto first = run(client.call(stub.server.url("/rpc"), A2aMethod::GetExtendedAgentCard, std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->text(), R"({"ok":true})");
  auto second = run(client.call(stub.server.url("/rpc"), A2aMethod::GetExtendedAgentCard, std::nullopt));
  ASSERT_TRUE(second.has_value());

  const auto requests = stub.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& fetch = requests[0];
  EXPECT_EQ(fetch.method, "GET");
  EXPECT_EQ(fetch.header("A2A-Version"), "1.0");
  EXPECT_EQ(fetch.header("Accept"), "application/json");
  EXPECT_EQ(fetch.header("A2A-Extensions"), "urn:x, urn:y");
  EXPECT_EQ(fetch.header("Authorization"), "Bearer abc.def");
  EXPECT_FALSE(fetch.has_header("Content-Type"));
  const auto& call = requests[1];
  EXPECT_EQ(call.header("Content-Type"), "application/json");
  EXPECT_EQ(call.header("Authorization"), "Bearer abc.def");
  EXPECT_NE(call.header("Accept"), "application/json");

  const std::regex shape(R"re(\{"jsonrpc":"2\.0","id":"rudivir-a2a-[0-9a-f]+-([0-9]+)","method":"GetExtendedAgentCard"\})re");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_match(requests[1].body, a, shape)) << requests[1].body;
  ASSERT_TRUE(std::regex_match(requests[2].body, b, shape)) << requests[2].body;
  EXPECT_EQ(std::stoull(b[1]), std::stoull(a[1]) + 1);

  // A streaming method takes no id: the next call's sequence follows on.
  auto refused = run(client.call(stub.server.url("/rpc"), A2aMethod::SendStreamingMessage, std::nullopt));
  ASSERT_FALSE(refused.has_value());
  const std::string next = next_request_id();
  EXPECT_TRUE(next.ends_with("-" + std::to_string(std::stoull(b[1]) + 1))) << next;
}

TEST(A2aClient, AnswersThatCannotBeTrustedAreRefused) {
  std::string reply;
  int status = 200;
  Stub stub([&](const std::string& id) {
    std::string body = reply;
    for (auto at = body.find("$ID"); at != std::string::npos; at = body.find("$ID")) body.replace(at, 3, id);
    return json(body, status);
  });
  A2aClient client = client_for(stub.server.url("/"));
  const std::string rpc = stub.server.url("/rpc");
  struct Case {
    std::string body;
    int status;
    std::string message;  // a prefix of the error's message
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":"$ID","error":{"code":-32001,"message":"x"}})", 500,
       "agent returned HTTP 500 for GetTask at " + rpc},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", 200,
       "agent's answer to GetTask carries id Number(7), not the id it was sent (String(\"rudivir-a2a-"},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})", 200,
       "agent's answer to GetTask carries id Null, not the id it was sent"},
      {R"({"jsonrpc":"2.0","id":1.5,"result":{}})", 200,
       "agent's answer to GetTask is not a JSON-RPC response: JSON-RPC id must be a non-fractional number"},
      {R"({"jsonrpc":"2.0","id":true,"result":{}})", 200,
       "agent's answer to GetTask is not a JSON-RPC response: JSON-RPC id must be string, integer, or null"},
      {R"({"jsonrpc":"2.0","id":"$ID","result":null})", 200, "agent answered GetTask with neither 'result' nor 'error'"},
      {R"({"jsonrpc":"2.0","id":"$ID","result":{},"error":{"code":1,"message":"m"}})", 200,
       "agent answered GetTask with both 'result' and 'error'; JSON-RPC 2.0 section 5 makes them mutually exclusive"},
      {R"({"jsonrpc":"2.0","id":"$ID","id":"$ID","result":{}})", 200,
       "agent's answer to GetTask is not a JSON-RPC response: duplicate field `id`"},
      {R"({"jsonrpc":"2.0","id":"$ID","result":{}} x)", 200, "agent's answer to GetTask is not a JSON-RPC response: trailing"},
      {R"({"jsonrpc":"2.0","id":"$ID","result":{"role":"ROLE_AGENT","messageId":"m","parts":[]}})", 200,
       "agent did not answer GetTask with a Task: missing field `id`"},
      {R"({"jsonrpc":"2.0","id":"$ID","error":{"code":-32099,"message":"gone"}})", 200,
       "agent returned JSON-RPC error code -32099 (not defined by A2A v1.0): gone"},
  };
  for (const auto& c : cases) {
    reply = c.body;
    status = c.status;
    auto failed = run(client.get_task(rpc, "t1"));
    ASSERT_FALSE(failed.has_value()) << c.body;
    EXPECT_TRUE(failed.error().message.starts_with(c.message)) << failed.error().message;
  }
  // A message answers SendMessage unchanged; a 404 card fetch names its status.
  reply = R"({"jsonrpc":"2.0","id":"$ID","result":{"message":{"role":"ROLE_AGENT","messageId":"m","parts":[]}}})";
  status = 200;
  auto sent = run(client.send_message(rpc, user_message("m1")));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->text(), R"({"message":{"messageId":"m","parts":[],"role":"ROLE_AGENT"}})");
  status = 404;
  auto card = run(client.fetch_agent_card());
  ASSERT_FALSE(card.has_value());
  EXPECT_EQ(card.error().message, "agent card fetch returned HTTP 404 from " + stub.server.url("/.well-known/agent-card.json"));
}

// The answer is read as every record: an array of jsonrpc, id, result and error in that
// order carries the same answer as the object.
TEST(A2aClient, AnswersInThePositionalFormAreRead) {
  std::string reply;
  Stub stub([&](const std::string& id) {
    std::string body = reply;
    for (auto at = body.find("$ID"); at != std::string::npos; at = body.find("$ID")) body.replace(at, 3, id);
    return json(body, 200);
  });
  A2aClient client = client_for(stub.server.url("/"));
  const std::string rpc = stub.server.url("/rpc");

  reply = R"(["2.0","$ID",{"id":"t1","contextId":"c1","status":{"state":"TASK_STATE_WORKING"}},null])";
  auto task = run(client.get_task(rpc, "t1"));
  ASSERT_TRUE(task.has_value()) << task.error().message;
  EXPECT_EQ(task->id, "t1");
  EXPECT_EQ(task->context_id, "c1");

  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"(["2.0","$ID",null,[-32001,"no such task"]])", "no such task"},
      {R"(["2.0","$ID",null,{"code":-32001,"message":"gone"}])", "gone"},
      {R"(["2.0","$ID",{}])",
       "agent's answer to GetTask is not a JSON-RPC response: invalid length 3, expected struct JsonRpcResponse with 4 elements"},
      {R"(["2.0","$ID",{},null,1])", "agent's answer to GetTask is not a JSON-RPC response: trailing characters"},
      {R"(["2.0",7,{},null])", "agent's answer to GetTask carries id Number(7), not the id it was sent"},
      {R"(["2.0","$ID",null,null])", "agent answered GetTask with neither 'result' nor 'error'"},
  };
  for (const auto& c : cases) {
    reply = c.body;
    auto failed = run(client.get_task(rpc, "t1"));
    ASSERT_FALSE(failed.has_value()) << c.body;
    EXPECT_TRUE(failed.error().message.starts_with(c.message)) << c.body << ": " << failed.error().message;
  }
  reply = R"(["2.0","$ID",null,[-32001,"no such task"]])";
  EXPECT_EQ(run(client.get_task(rpc, "t1")).error().kind, A2aErrorKind::TaskNotFound);
}

TEST(A2aClient, TransportFailuresCarryTheirKind) {
  LocalServer server([](const ServerRequest& req) {
    if (req.path() == "/slow") return ServerReply{200, {}, "{}", std::chrono::milliseconds(60000)};  // never in time
    return ServerReply{302, {{"Location", "/x"}}, ""};
  });
  ClientOptions o = local();
  o.transport.timeout = std::chrono::milliseconds(300);
  A2aClient client = client_for(server.url("/"), o);
  auto redirected = run(client.call(server.url("/rpc"), A2aMethod::GetTask, std::nullopt));
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error().kind, A2aErrorKind::InternalError);
  EXPECT_EQ(redirected.error().message, "POST " + server.url("/rpc") + " failed: refused to follow HTTP 302 redirect from " +
                                            server.url("/rpc") +
                                            " to '/x': following it would bypass the address checks made before the request");
  EXPECT_EQ(client_failure_kind(redirected.error()), ClientFailureKind::PolicyDenied);
  auto late = run(client.call(server.url("/slow"), A2aMethod::GetTask, std::nullopt));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().message.starts_with("POST " + server.url("/slow") + " failed: "));
  EXPECT_EQ(client_failure_kind(late.error()), ClientFailureKind::TimedOut);
  auto raw = run(client.fetch_raw(server.url("/slow"), TransportMethod::Get));
  ASSERT_FALSE(raw.has_value());
}

}  // namespace
}  // namespace rudivir::a2a

namespace rudivir::a2a {
namespace {

// The @a2a-js/sdk server as the remote agent.
class SdkPeer {
 public:
  SdkPeer() {
    const std::string command = std::string("RUDIVIR_TESTS_DIR=") + RUDIVIR_SOURCE_DIR + "/tests exec node " +
                                RUDIVIR_SOURCE_DIR + "/src/a2a/tests/peers/a2a_server_peer.mjs </dev/null 2>&1";
    pipe_ = ::popen(command.c_str(), "r");
    char line[256] = {};
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) {
      const std::string text(line);
      if (auto at = text.find("\"port\":"); at != std::string::npos) port_ = std::stoi(text.substr(at + 7));
    }
  }
  ~SdkPeer() {
    if (port_ != 0) {
      auto client = A2aClient::create(base(), local()).value();
      (void)run(client.fetch_raw(base() + "/quit", TransportMethod::Get));
    }
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
};

TEST(A2aClient, TalksToTheSdkServer) {
  if (!auth::testing::node_peer_available("@a2a-js/sdk")) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "the @a2a-js/sdk test peer is not installed";
    GTEST_SKIP() << "node or the @a2a-js/sdk test peer is not installed (scripts/install-deps)";
  }
  SdkPeer peer;
  ASSERT_NE(peer.port(), 0);
  A2aClient client = client_for(peer.base() + "/");
  auto card = run(client.fetch_agent_card());
  ASSERT_TRUE(card.has_value()) << card.error().message;
  EXPECT_EQ(card->name, "sdk-peer");
  auto endpoint = client.rpc_endpoint(*card);
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message;
  EXPECT_EQ(*endpoint, peer.base() + "/rpc");

  // The SDK wraps its results: the client hands them back as they came.
  auto task = run(client.send_message(*endpoint, user_message("m1")));
  ASSERT_TRUE(task.has_value()) << task.error().message;
  auto wrapped = core::read_json_value(task->text()).value();
  ASSERT_TRUE(wrapped.as_object() && wrapped.as_object()->get("task")) << task->text();
  auto sent_task = from_value<Task>(core::JsonText::of(*wrapped.as_object()->get("task")));
  ASSERT_TRUE(sent_task.has_value()) << task->text();
  auto message = run(client.send_message(*endpoint, user_message("direct-1")));
  ASSERT_TRUE(message.has_value()) << message.error().message;
  EXPECT_TRUE(message->text().starts_with(R"({"message":)")) << message->text();

  auto got = run(client.get_task(*endpoint, sent_task->id));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->id, sent_task->id);
  auto listed = run(client.list_tasks(*endpoint, std::nullopt));
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_NE(listed->text().find(sent_task->id), std::string::npos) << listed->text();
  auto canceled = run(client.cancel_task(*endpoint, sent_task->id));
  ASSERT_TRUE(canceled.has_value()) << canceled.error().message;
  EXPECT_EQ(canceled->status.state, TaskState::Canceled);

  auto missing = run(client.get_task(*endpoint, "no-such-task"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, A2aErrorKind::TaskNotFound) << missing.error().message;
}

}  // namespace
}  // namespace rudivir::a2a

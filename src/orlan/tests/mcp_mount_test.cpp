// The MCP server core mounted on the platform's reserved MCP route through the router
// builder hook, spoken to by the npm MCP SDK client over streamable HTTP with a JWT
// caller: the route answers JSON, 202 for notifications and 405 for GET.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "auth/jwt.h"
#include "auth/tests/peer.h"
#include "mcp/auth/permission_manager.h"
#include "mcp/governance/enforcer.h"
#include "mcp/server/core.h"
#include "mcp/tests/test_handler.h"
#include "orlan/mcp_auth.h"
#include "orlan/tests/platform_test_util.h"

namespace rudivir::orlan {
namespace {

namespace peer = auth::testing;
using boost::asio::awaitable;

// One key both signs in jwt() and verifies in mounted_app(); if the two differed, the SDK client's
// token would yield no caller and its gated tool calls would be refused.
const std::string kSecret(32, 'k');

// Adds a permissions claim by editing the claims' JSON text: inserting at size() - 1 lands just
// before the closing brace, so {"sub":"alice"} would become
// {"sub":"alice","permissions":["tools:call"]}. The argument is spliced in raw, so it must itself
// be valid JSON, and the leading comma relies on at least one claim being there already. The
// edited text is parsed back into claims before signing.
std::string jwt(std::string_view sub, std::string_view permissions) {
  auth::JwtClaims claims = auth::JwtClaims::create(std::string(sub));
  std::string text = claims.to_json();
  text.insert(text.size() - 1, std::string(R"(,"permissions":)") + std::string(permissions));
  return *auth::JwtConfig::create(kSecret).create_token(*auth::JwtClaims::from_json(text));
}

// The parameters are taken by value because this is a coroutine: its frame then owns the core, the
// authenticator and the request while it is suspended, after the route lambda that called it has
// returned.
awaitable<http::Response> serve_message(std::shared_ptr<mcp::McpServerCore> core,
                                        std::shared_ptr<McpAuthenticator> authenticator, http::Request request) {
  // Stays empty when the header yields no caller. The message is still passed on, so the core
  // decides what an anonymous caller may do: ping is answered, a gated tool is refused.
  std::optional<mcp::CallerIdentity> caller;
  if (auto c = mcp_caller_from_header(authenticator.get(), request.headers.get("authorization"))) {
    caller = mcp::CallerIdentity{std::move(c->identity), std::move(c->permissions), std::nullopt,
                                 std::move(c->tenant_id), std::move(c->clearance)};
  }
  // One request, one answer: nothing can reach the client outside it.
  mcp::OutboundSender refuse = [](mcp::JsonRpcRequest) -> awaitable<std::expected<void, mcp::McpError>> {
    // Fails at once, so a request the server tries to send to its client ends in an error and does
    // not wait for a reply this route has no way to receive.
    co_return std::unexpected(mcp::McpError::not_connected());
  };
  auto handling = core->handle_message(std::move(request.body), std::move(caller), std::move(refuse));
  std::optional<std::string> reply = co_await std::move(handling);
  // An empty optional means the message was a notification, which JSON-RPC leaves unanswered, so
  // the status alone acknowledges it.
  if (!reply) co_return http::Response::empty(202);
  co_return http::Response::json(200, std::move(*reply));
}

Orlan mounted_app() {
  auto handler = std::make_shared<mcp::testing_handler::TestHandler>();
  auto permissions = std::make_shared<mcp::PermissionManager>();
  // Grants tie a scope to a tool name. No grant is made for 'boom', which is why a token holding
  // tools:call is still denied that tool.
  permissions->register_grant("tools:call", "answer");
  permissions->register_grant("tools:call", "echo");
  mcp::McpGovernanceConfig config;
  // The only cost cap set here. The SDK test relies on it: an estimate of $11.00 is over 10.0 and
  // gets blocked, while the plain call to the tool goes through.
  config.tool_policies.emplace("answer", mcp::McpToolPolicy{.tool_name = "answer", .max_cost = 10.0});
  config.tool_policies.emplace("echo", mcp::McpToolPolicy{.tool_name = "echo"});
  // The enforcer is created from config at this point, so the tool policies have to be in place
  // above it.
  handler->gates_to_install = mcp::McpServerGates{*mcp::McpGovernanceEnforcer::create(config), permissions, false};
  auto core = std::make_shared<mcp::McpServerCore>(handler);
  auto authenticator = std::make_shared<McpAuthenticator>(true, std::vector{McpAuthMethod::jwt(kSecret)});

  Orlan app = testing::local_app();
  // This is a copy; the changes reach the app only through set_config below.
  OrlanConfig c = app.config();
  c.enable_mcp = true;
  // The curl requests in these tests send no Origin header.
  c.mcp_allow_absent_origin = true;
  app.set_config(std::move(c));
  // The builder and the POST route each capture the shared pointers by value, so the core and the
  // authenticator live as long as the routes that use them, well past the return of this function.
  app.set_mcp_router_builder([core, authenticator](const OrlanConfig&, const WorkerCap&) {
    http::Router r;
    r.post("/mcp/message",
           [core, authenticator](http::Request req) { return serve_message(core, authenticator, std::move(req)); });
    // In streamable HTTP a client uses GET to ask for a server event stream; 405 tells it that
    // none is offered, and the SDK client carries on with POST alone.
    r.get("/mcp/message", [](http::Request) -> awaitable<http::Response> { co_return http::Response::empty(405); });
    return std::expected<http::Router, OrlanError>(std::move(r));
  });
  return app;
}

TEST(McpMountTest, AnswersJsonAcceptsNotificationsAndRefusesGet) {
  testing::RunningPlatform platform(mounted_app());
  ASSERT_NE(platform.port(), 0);
  const std::string url = platform.url("/mcp/message");
  auto ping = testing::curl("-X POST -H 'content-type: application/json' --data '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}' " + url);
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // The message has no id, which is what makes it a notification, so the expected answer is a bare
  // 202.
  auto note = testing::curl(
      "-X POST -H 'content-type: application/json' --data '{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}' " + url);
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  // With neither -X nor --data, curl sends a GET.
  EXPECT_EQ(testing::curl(url).status, 405);
  // Without a verified caller the gated tool is refused.
  auto anonymous = testing::curl(
      "-X POST --data '{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"answer\"}}' " + url);
  EXPECT_NE(anonymous.body.find("tool execution error: permission denied: authenticated caller identity required"),
            std::string::npos)
      << anonymous.body;
}

// Runs the whole path with a signed token: the Node client connects, and each step it reports is
// compared as JSON text. The refusals are checked along with the successes, so both the permission
// gate and the cost gate are seen to act on a verified caller.
TEST(McpMountTest, SdkClientOverStreamableHttpWithAVerifiedCaller) {
  if (!peer::node_peer_available("@modelcontextprotocol/sdk")) {
    const char* ci = std::getenv("CI");
    // On CI a missing peer is a failure, so the test cannot drop out unnoticed; elsewhere it is
    // skipped.
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "the MCP SDK test peer is not installed";
    GTEST_SKIP() << "node or the MCP SDK test peer is not installed (scripts/install-deps)";
  }
  testing::RunningPlatform platform(mounted_app());
  ASSERT_NE(platform.port(), 0);
  const std::string script = std::string(RUDIVIR_SOURCE_DIR) + "/src/mcp/tests/peers/sdk_client.cjs";
  // The script's input is joined together as text, giving {"http":{"url":"...","token":"..."}}.
  // The token needs no escaping, since a JWT holds only base64url characters and dots.
  core::Value got = peer::run_node_script(script, R"({"http":{"url":")" + platform.url("/mcp/message") +
                                                      R"(","token":")" + jwt("alice", R"(["tools:call"])") + "\"}}");
  const std::string all = core::to_json(got);
  // Returns a reference into the given value, or to one static null when the key is absent, so a
  // nested lookup always has a value to go on with and a missing step shows up as a mismatch with
  // the full output printed.
  auto at = [](const core::Value& v, std::string_view key) -> const core::Value& {
    static const core::Value null;
    const core::Value* m = peer::member(v, key);
    return m == nullptr ? null : *m;
  };
  EXPECT_EQ(core::to_json(at(at(at(got, "connect"), "ok"), "server")), R"({"name":"test-server","version":"1.2.3"})")
      << all;
  EXPECT_EQ(core::to_json(at(got, "ping")), R"({"ok":{}})") << all;
  EXPECT_EQ(core::to_json(at(got, "callAnswer")), R"({"ok":{"content":[{"text":"42","type":"text"}],"isError":false}})")
      << all;
  // The raw string needs the delimiter j because the text contains a parenthesis followed by a
  // quote, which would end a plain raw string early. The scope count of 1 is the token's single
  // tools:call, and the "MCP error -32000:" prefix is added by the SDK client.
  EXPECT_EQ(core::to_json(at(at(got, "callBoom"), "error")),
            R"j({"code":-32000,"message":"MCP error -32000: tool execution error: permission denied: permission denied for tool 'boom' (scope_count=1)"})j")
      << all;
  EXPECT_EQ(core::to_json(at(at(got, "callCostly"), "error")),
            R"({"code":-32000,"message":"MCP error -32000: tool execution error: governance blocked: cost_estimate $11.00 exceeds max_cost $10.00"})")
      << all;
  EXPECT_EQ(core::to_json(at(at(got, "readResource"), "ok")),
            R"({"contents":[{"mimeType":"text/plain","text":"two notes","uri":"memo://inbox"}]})");
  EXPECT_EQ(core::to_json(at(at(got, "getPrompt"), "ok")),
            R"({"messages":[{"content":{"text":"Hello, Ada!","type":"text"},"role":"user"}]})");
}

}  // namespace
}  // namespace rudivir::orlan

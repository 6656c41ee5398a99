// The one-shot tool call by endpoint text: endpoint forms and their refusals, a call
// through a stdio endpoint and an HTTP endpoint of real servers, the time-out, and the
// session recovery of an HTTP endpoint.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/json.h"
#include "mcp/client/endpoint_call.h"
#include "mcp/tests/client_test_support.h"

namespace rudivir::mcp {
namespace {

using testing::accepted;
using testing::HttpStub;
using testing::json_answer;
using testing::StubAnswer;

// Folds three results into one text that tests can compare whole: "not run" when block_on yields
// nothing, "error: ..." when the call failed, and otherwise the tool result as JSON. The default
// arguments are the source of the "hi" in the expected answers.
std::string call(std::uint64_t seconds, std::string endpoint, std::string tool = "echo",
                 core::Value arguments = core::Value(core::ValueMap{{"text", core::Value("hi")}})) {
  auto done = core::async::block_on(core::async::ThreadPoolHost::shared(),
                                    call_tool_at_endpoint(seconds, std::move(arguments), std::move(endpoint), std::move(tool)));
  if (!done) return "not run";
  if (!*done) return fmt::format("error: {}", done->error().message());
  return core::to_json(**done);
}

TEST(McpEndpointCallTest, RefusesEndpointsItCannotOpen) {
  struct Case {
    std::string endpoint;
    std::string expected;
  };
  // The three stdio forms differ in slashes but name no command. The scheme is matched with its
  // case, so STDIO: counts as unsupported. The http row has a supported scheme and is refused for
  // its address instead.
  const std::vector<Case> cases = {
      {"stdio:", "error: MCP connection error: invalid stdio endpoint: stdio:"},
      {"stdio://", "error: MCP connection error: invalid stdio endpoint: stdio://"},
      {"stdio:///", "error: MCP connection error: invalid stdio endpoint: stdio:///"},
      {"STDIO:node/x.js", "error: MCP connection error: unsupported MCP service endpoint scheme: STDIO:node/x.js"},
      {"ws://127.0.0.1:1/mcp", "error: MCP connection error: unsupported MCP service endpoint scheme: ws://127.0.0.1:1/mcp"},
      {"ftp://host/x", "error: MCP connection error: unsupported MCP service endpoint scheme: ftp://host/x"},
      {"http://169.254.169.254/mcp",
       "error: MCP transport error: URL points to a private network address that first-hop policy "
       "AllowInternalUnicastAndLoopback does not admit (link-local, CGNAT and cloud-metadata addresses are refused "
       "under every policy)"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(5, c.endpoint), c.expected) << c.endpoint;
  // A command outside the allowlist never starts.
  const std::string refused = call(5, "stdio:sh/-c/touch /tmp/rudivir-endpoint-refused");
  // Just the start of the message is compared; the file check below shows that the command had no
  // effect.
  EXPECT_TRUE(refused.starts_with("error: MCP transport error: ")) << refused;
  // access returns 0 for a file that exists, and touch would have created it. The path must
  // therefore not exist before the test.
  EXPECT_NE(::access("/tmp/rudivir-endpoint-refused", F_OK), 0);
}

// Runs in the peers folder, so "stdio:node//sdk_server.mjs/stdio/" names the script by
// its bare file name (a "/" in the endpoint always splits).
class InPeersDir {
 public:
  // The working directory belongs to the whole process, so other threads must not depend on
  // relative paths while this object lives.
  InPeersDir() {
    char here[PATH_MAX];
    // If getcwd fails, previous_ stays empty and the destructor does not try to go back.
    if (::getcwd(here, sizeof here) != nullptr) previous_ = here;
    EXPECT_EQ(::chdir(testing::peers_dir().c_str()), 0);
  }
  ~InPeersDir() {
    // ADD_FAILURE records the problem without returning a value, so it can be used in a
    // destructor, where ASSERT macros cannot.
    if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << previous_;
  }

 private:
  std::string previous_;
};

TEST(McpEndpointCallTest, CallsThroughStdioAndHttpEndpoints) {
  if (!testing::node_package_ready("@modelcontextprotocol/sdk")) GTEST_SKIP() << "the MCP SDK test peer is missing";
  ::setenv("RUDIVIR_TESTS_DIR", testing::tests_dir().c_str(), 1);
  {
    InPeersDir here;
    // Both spellings must reach the same script with the same argument: the doubled and the
    // trailing slash add nothing to the command.
    EXPECT_EQ(call(10, "stdio:node//sdk_server.mjs/stdio/"), R"({"content":[{"text":"hi","type":"text"}]})");
    EXPECT_EQ(call(10, "stdio://node/sdk_server.mjs/stdio"), R"({"content":[{"text":"hi","type":"text"}]})");
  }
  testing::PeerProcess server(testing::sdk_http_server_command(true));
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(call(10, server.url("/mcp")), R"({"content":[{"text":"hi","type":"text"}]})");
}

TEST(McpEndpointCallTest, AZeroTimeOutTimesOutAtOnce) {
  HttpStub stub({StubAnswer{200, "{}", {{"Content-Type", "application/json"}}, 2000}});
  ASSERT_TRUE(stub.ready());
  // Zero is a real limit and does not mean waiting without end. The seconds given by the caller
  // appear as milliseconds in the message.
  EXPECT_EQ(call(0, stub.url("/mcp")), "error: MCP operation timed out after 0ms");
}

TEST(McpEndpointCallTest, AnExpiredHttpSessionIsRecoveredOnce) {
  const std::string init = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25"}})";
  auto with_session = [](std::string body, std::string id) {
    return StubAnswer{200, std::move(body), {{"Content-Type", "application/json"}, {"Mcp-Session-Id", std::move(id)}}};
  };
  // The answers follow one call through recovery: session s1 opens, the follow-up message is
  // accepted, the tool call meets a 404, then the same three steps run under s2 and the repeated
  // call succeeds.
  HttpStub stub({with_session(init, "s1"), accepted(), StubAnswer{404, "gone", {}}, with_session(init, "s2"),
                 accepted(), json_answer(R"({"jsonrpc":"2.0","id":4,"result":{"content":[]}})")});
  ASSERT_TRUE(stub.ready());
  EXPECT_EQ(call(5, stub.url("/mcp")), R"({"content":[]})");
  // Six requests for six answers: a further recovery or retry would have sent more.
  EXPECT_EQ(stub.log().as_array()->size(), 6u);
}

}  // namespace
}  // namespace rudivir::mcp

// Serves the test handler over this process's standard input and output, for peers that
// start it as a child process (the SDK client test and the stdio benchmark).
//
//   mcp_stdio_test_server            no gates, unauthenticated caller
//   mcp_stdio_test_server --gated    permission manager and governance enforcer installed,
//                                    the caller verified as "alice" with scope "tools:call"
#include <cstdio>
#include <memory>
#include <string_view>

#include "mcp/auth/permission_manager.h"
#include "mcp/governance/enforcer.h"
#include "mcp/server/stdio_server.h"
#include "mcp/tests/test_handler.h"

int main(int argc, char** argv) {
  using namespace rudivir::mcp;
  auto handler = std::make_shared<testing_handler::TestHandler>();
  StdioCaller caller = StdioCaller::unauthenticated();
  if (argc > 1 && std::string_view(argv[1]) == "--gated") {
    auto permissions = std::make_shared<PermissionManager>();
    for (const char* tool : {"answer", "echo", "greeting", "raw", "flagged"}) permissions->register_grant("tools:call", tool);
    McpGovernanceConfig config;
    for (const char* tool : {"answer", "echo", "greeting", "raw", "flagged"}) {
      config.tool_policies.emplace(tool, McpToolPolicy{.tool_name = tool, .max_cost = 10.0});
    }
    auto enforcer = McpGovernanceEnforcer::create(std::move(config));
    if (!enforcer) {
      std::fprintf(stderr, "%s\n", enforcer.error().c_str());
      return 2;
    }
    handler->gates_to_install = McpServerGates{*enforcer, permissions, false};
    caller = StdioCaller::verified_as(CallerIdentity{"alice", {"tools:call"}, "test-issuer", {}, {}});
  }
  auto served = serve_stdio(handler, std::move(caller));
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().message().c_str());
    return 1;
  }
  return 0;
}

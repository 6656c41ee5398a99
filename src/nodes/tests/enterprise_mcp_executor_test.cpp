/*
 * Calls tools through EnterpriseMCPExecutorNode on services that were first registered with the
 * discovery node. The working endpoint is a small Python server started over standard input and
 * output; the others are chosen to fail in a known way. A test gets a service id from add(),
 * passes it to call(), and compares the output or the error text. Capabilities carry a unique
 * prefix, so failover can pick only services registered by the same test.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/async/block_on.h"
#include "core/async_node.h"
#include "core/async/executor_host.h"
#include "core/json.h"
#include "nodes/tests/edge_test_support.h"
#include "nodes/tests/enterprise_test_support.h"

namespace rudivir::nodes::testing {
namespace {

// A minimal MCP server over standard input and output, started as "python3 -c": the
// endpoint splits its arguments at "/", so the program is written without one.
constexpr std::string_view kStdioServer = R"(import sys,json
def out(i,r):
 sys.stdout.write(json.dumps({"jsonrpc":"2.0","id":i,"result":r})+"\n");sys.stdout.flush()
for l in sys.stdin:
 m=json.loads(l);k=m.get("method","");i=m.get("id")
 if i is None: continue
 if k=="initialize": out(i,{"protocolVersion":m["params"]["protocolVersion"],"capabilities":{"tools":{}},"serverInfo":{"name":"t","version":"1"}})
 elif k.endswith("call"):
  p=m["params"]
  if p["name"]=="echo": out(i,{"content":[{"type":"text","text":json.dumps(p.get("arguments",{}),sort_keys=True)}]})
  else: sys.stdout.write(json.dumps({"jsonrpc":"2.0","id":i,"error":{"code":-32000,"message":"boom"}})+"\n");sys.stdout.flush()
 else: out(i,{})
)";

// Flattens three kinds of failure into one string: the node can't be created, block_on fails, or
// the node itself returns an error. The first two have their own wording, so they can't be
// mistaken for a node error.
std::expected<core::ValueMap, std::string> call(std::string_view inputs, std::string_view config = "{}") {
  auto node = full_registry().create("EnterpriseMCPExecutorNode", json_map(config));
  if (!node) return std::unexpected("create: " + node.error().message());
  const core::ExecutionContext ctx{"run", "n", {}, std::nullopt};
  // The result is nested: the outer layer belongs to block_on and the inner one to the node.
  // Blocking here also keeps the node and ctx alive until the asynchronous run is done.
  auto done = core::async::block_on(core::async::ThreadPoolHost::shared(),
                                    (*node)->as_async()->execute_async(ctx, json_map(inputs)));
  if (!done) return std::unexpected(std::string("block_on failed"));
  if (!*done) return std::unexpected(done->error().message());
  return std::move(**done);
}

// Sets an environment variable for one scope, restoring what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may be invalid
    // afterwards.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    // A variable that was unset is removed again; setting it to an empty string would not be the
    // same.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after a later change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class Executor : public ::testing::Test {
 protected:
  // The launcher policy starts only launchers PATH finds in a system directory.
  ScopedEnv path_{"PATH", "/usr/bin:/bin"};

  std::string add(std::string_view endpoint, std::string_view capabilities, bool healthy = true) const {
    core::ValueMap inputs;
    inputs.insert("operation", core::Value("register"));
    inputs.insert("service_name", core::Value(prefix_ + "svc"));
    // The inputs are built as values because the stdio endpoint contains a whole script, whose
    // quotes and line breaks would need escaping in JSON text.
    inputs.insert("service_endpoint", core::Value(endpoint));
    // Text that does not parse becomes null instead of failing here.
    inputs.insert("capabilities", core::read_json_value(std::string(capabilities)).value_or(core::Value()));
    auto out = run_node("MCPServiceDiscoveryNode", core::ValueMap(), std::move(inputs));
    EXPECT_TRUE(out);
    std::string id(out->get("service_id")->as_str().value_or(""));
    // Services start out healthy, so an unhealthy one takes a second run that records the status.
    if (!healthy) {
      ok("MCPServiceDiscoveryNode",
         fmt::format(R"({{"operation": "health_check", "service_id": "{}", "filter": {{"healthy": false}}}})", id));
    }
    return id;
  }
  std::string cap(std::string_view word) const { return fmt::format(R"(["{}{}"])", prefix_, word); }
  static std::string stdio_endpoint() { return "stdio:python3/-c/" + std::string(kStdioServer); }

  const std::string prefix_ = unique_prefix();
};

TEST_F(Executor, CallsAToolOverStdio) {
  std::string id = add(stdio_endpoint(), cap("echo"));
  auto out = call(fmt::format(R"({{"service_id": "{}", "tool_name": "echo", "tool_args": {{"b": 2, "a": "x"}}}})", id));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out->get("service_used"), core::Value(id));
  EXPECT_EQ(*out->get("retried"), core::Value(false));
  // The server sorts the argument keys, so "a" comes before "b" although the call sent them the
  // other way round. The quotes are escaped because the text is JSON held inside a JSON string.
  EXPECT_NE(core::to_json(*out->get("result")).find(R"({\"a\": \"x\", \"b\": 2})"), std::string::npos)
      << core::to_json(*out->get("result"));
  EXPECT_GE(out->get("execution_time_ms")->as_integer().value_or(-1), 0);

  // The server answers any tool name except "echo" with an error. Retry is off, so the message
  // does not mention failover.
  auto failing = call(fmt::format(R"({{"service_id": "{}", "tool_name": "fail"}})", id));
  ASSERT_FALSE(failing);
  // Compares just the beginning, since the text goes on with the endpoint, which holds the script.
  EXPECT_TRUE(failing.error().starts_with(fmt::format("node execution failed: tool execution failed on {}: tool call on {}@stdio:python3", id, id)))
      << failing.error();
}

TEST_F(Executor, FailsOverToAHealthyServiceSharingACapability) {
  // Only "healthy" can take over from "sick": it has the same capability, while "broken" has a
  // different one.
  std::string sick = add(stdio_endpoint(), cap("echo"), false);
  std::string broken = add("ftp://h", cap("other"));
  std::string healthy = add(stdio_endpoint(), cap("echo"));
  auto out = call(fmt::format(R"({{"service_id": "{}", "tool_name": "echo", "retry_on_failure": true}})", sick));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out->get("service_used"), core::Value(healthy));
  EXPECT_EQ(*out->get("retried"), core::Value(true));

  // Without retry_on_failure the run stops at the unhealthy service, so retrying is off by
  // default.
  EXPECT_EQ(call(fmt::format(R"({{"service_id": "{}", "tool_name": "echo"}})", sick)).error(),
            fmt::format("node execution failed: tool execution failed on {0}: service unhealthy: {0}", sick));
  // Here retry is switched on in the node's config instead of its inputs. No other service has the
  // "other" capability, so the failover count is 0.
  EXPECT_EQ(call(fmt::format(R"({{"service_id": "{}", "tool_name": "echo"}})", broken), R"({"retry_on_failure": true})")
                .error(),
            fmt::format("node execution failed: tool execution failed on {0} and all 0 failover services: tool call on "
                        "{0}@ftp://h: MCP connection error: unsupported MCP service endpoint scheme: ftp://h",
                        broken));
}

TEST_F(Executor, RefusalsAndMaskedEndpoints) {
  EXPECT_EQ(call(R"({"service_id": "nope", "tool_name": "echo"})").error(),
            "node execution failed: tool execution failed on nope: service not found: nope");
  // An unknown service has no capabilities to match, so even with retry there is nowhere to fail
  // over to.
  EXPECT_EQ(call(R"({"service_id": "nope", "tool_name": "echo", "retry_on_failure": true})").error(),
            "node execution failed: tool execution failed on nope and all 0 failover services: service not found: nope");
  EXPECT_EQ(call(R"({"tool_name": "echo"})").error(), "missing required input: service_id");
  EXPECT_EQ(call(R"({"service_id": "x", "tool_name": 1})").error(), "missing required input: tool_name");

  std::string secret = add("ftp://user:hunter2@h/x?token=sekrit-tok", cap("s"));
  // The error quotes the endpoint. The password and the query token must not appear in it, while
  // the host stays readable behind the masked user part.
  std::string message = call(fmt::format(R"({{"service_id": "{}", "tool_name": "echo"}})", secret)).error();
  EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
  EXPECT_EQ(message.find("sekrit-tok"), std::string::npos) << message;
  EXPECT_NE(message.find("***@h"), std::string::npos) << message;

  std::string local = add("http://127.0.0.1:9/mcp", cap("l"));
  // Declared after the earlier calls so that it affects only the last one; the old value returns
  // when the test ends.
  ScopedEnv refuse_private("RUDIVIR_EGRESS_REFUSE_PRIVATE", "1");
  std::string refused =
      call(fmt::format(R"({{"service_id": "{}", "tool_name": "echo"}})", local), R"({"allow_private_targets": false})")
          .error();
  EXPECT_TRUE(refused.starts_with(
      fmt::format("node execution failed: tool execution failed on {0}: tool call on {0}@http://127.0.0.1:9/mcp: ", local)))
      << refused;
  // The text checked above would fit any failed call to this endpoint; the input's name ties the
  // error to the target being refused.
  EXPECT_NE(refused.find("service_endpoint"), std::string::npos) << refused;
}

}  // namespace
}  // namespace rudivir::nodes::testing

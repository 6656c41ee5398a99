// The operations a platform McpServer offers the MCP server core, called directly for the
// error texts, and served over stdio to the npm MCP SDK client.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/tests/peer.h"
#include "core/async/block_on.h"
#include "core/json.h"
#include "core/log.h"
#include "orlan/mcp/server.h"

namespace rudivir::orlan {
namespace {

namespace peer = auth::testing;
using boost::asio::awaitable;
using core::Value;
using Outcome = std::expected<core::Value, OrlanError>;

// Builds a fresh server for each test. Its tools cover a plain result, an echo and three kinds of
// error, and later assertions depend on what is registered here: five tools, one prompt and one
// resource.
std::shared_ptr<McpServer> server() {
  auto s = std::make_shared<McpServer>("ops", "1.0.0");
  s->register_tool("ok", [](Value) -> awaitable<Outcome> { co_return Value(core::ValueMap{{"ok", Value(true)}}); });
  s->register_tool("args", [](Value a) -> awaitable<Outcome> { co_return a; });
  // The message holds a path so that the test can tell where it ends up: the client must get only
  // "Request rejected", while the log event must contain the text.
  s->register_tool("exec", [](Value) -> awaitable<Outcome> {
    co_return std::unexpected(OrlanError::execution(runtime::RuntimeError::internal("secret path /srv/x")));
  });
  s->register_tool("missing", [](Value) -> awaitable<Outcome> {
    co_return std::unexpected(OrlanError::missing_param("text"));
  });
  s->register_tool("deep", [](Value) -> awaitable<Outcome> {
    co_return std::unexpected(OrlanError::depth_exceeded("somewhere", 256));
  });
  s->register_resource("memo://plain", "plain", "body");
  s->register_prompt(
      "p",
      [](const PromptArguments& a) -> std::expected<std::vector<McpPromptMessage>, OrlanError> {
        std::string text;
        // The fixed key order makes the text independent of how the argument map is ordered, and
        // absent keys are skipped. Only 's' is declared as an argument, and as required; 'n' and
        // 'o' show that undeclared arguments reach the builder too.
        for (const char* k : {"n", "o", "s"}) {
          if (auto it = a.find(k); it != a.end()) text += std::string(k) + "=" + it->second + ";";
        }
        return std::vector<McpPromptMessage>{{"assistant", text}};
      },
      std::nullopt, {McpPromptArgument{"s", std::nullopt, true}});
  return s;
}

// Two layers of result are in play: r says whether the coroutine was driven to its end, while the
// T inside may itself hold an error, which is left for the caller to check. EXPECT is used because
// the ASSERT macros need a function returning void.
template <class T>
T run(awaitable<T> work) {
  auto r = core::async::drive_here(std::move(work));
  EXPECT_TRUE(r);
  return std::move(*r);
}

// Turns success and failure into one comparable string: the JSON text itself, or the code, a space
// and the message, as in "-32603 Request rejected".
std::string outcome(const std::expected<core::JsonText, mcp::McpError>& r) {
  if (r) return std::string(r->text());
  return std::to_string(r.error().code()) + " " + std::string(r.error().text());
}

TEST(McpServerOps, ToolCallsAndTheirErrors) {
  McpServerOperations ops(server());
  auto call = [&](std::string name, std::string_view args) {
    // The parse result is dereferenced directly, so each case must supply valid JSON.
    return outcome(run(ops.call_tool(std::move(name), *core::JsonText::parse(args))));
  };
  // Has to be in place before the first call, since the redacted detail is logged while the 'exec'
  // case runs and is looked for at the end.
  core::ScopedLogCapture capture;
  struct Case {
    const char* name;
    std::string tool;
    std::string args;
    std::string answer;
  };
  // Results come back as JSON inside a text content item, hence the escaped quotes, and with
  // object keys sorted: {"b":[1,2],"a":null} returns as {"a":null,"b":[1,2]}. The last three cases
  // mark the edge of the reserved key form: "__k1__" is refused, but "____", with nothing between
  // the underscores, and "__a-b__", with a hyphen, pass.
  const Case cases[] = {
      {"object result as text content", "ok", "{}", R"({"content":[{"text":"{\"ok\":true}","type":"text"}]})"},
      {"arguments as received", "args", R"({"b":[1,2],"a":null})",
       R"({"content":[{"text":"{\"a\":null,\"b\":[1,2]}","type":"text"}]})"},
      {"execution error hidden", "exec", "{}", "-32603 Request rejected"},
      {"missing parameter shown", "missing", "{}", "-32603 missing required parameter: text"},
      {"depth error shown, invalid params", "deep", "{}",
       "-32602 nesting depth exceeded (256) while walking somewhere"},
      {"reserved key refused", "args", R"({"__k1__":1})",
       "-32602 reserved input key `__k1__` is assigned by the server and cannot be supplied by a client "
       "(RESERVED_INPUT_KEY)"},
      {"two underscores pass", "args", R"({"____":1})", R"({"content":[{"text":"{\"____\":1}","type":"text"}]})"},
      {"hyphen passes", "args", R"({"__a-b__":1})", R"({"content":[{"text":"{\"__a-b__\":1}","type":"text"}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.tool, c.args), c.answer) << c.name;
  auto unknown = run(ops.call_tool("nope", core::JsonText()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), mcp::McpErrorKind::ToolNotFound);
  bool detail_logged = false;
  for (const auto& e : capture.events()) {
    // The filter comes first because std::get below throws if a field is not a string; only this
    // event's fields are expected to be strings.
    if (e.event != "orlan.mcp.redacted_detail") continue;
    for (const auto& f : e.fields) {
      detail_logged = detail_logged || std::get<std::string>(f.value).find("secret path /srv/x") != std::string::npos;
    }
  }
  EXPECT_TRUE(detail_logged);
}

TEST(McpServerOps, PromptsAndResources) {
  McpServerOperations ops(server());
  auto prompt = [&](std::string name, std::string_view args) {
    return outcome(run(ops.get_prompt(std::move(name), *core::JsonText::parse(args))));
  };
  // A string argument arrives bare, while other values arrive as their JSON text: 3 becomes "3"
  // and {"k":true} keeps its braces and quotes. The output follows the builder's n, o, s order,
  // not that of the input.
  EXPECT_EQ(prompt("p", R"({"s":"x","n":3,"o":{"k":true}})"),
            R"({"messages":[{"content":{"text":"n=3;o={\"k\":true};s=x;","type":"text"},"role":"assistant"}]})");
  // An array carries no named arguments, so the call fails on the required 's' and not on the
  // shape of the input.
  EXPECT_EQ(prompt("p", "[1]"), "-32602 missing required parameter: required argument 's' for prompt 'p'");
  EXPECT_EQ(prompt("q", "{}"), "-32602 handler not found: prompt not found: q");

  auto read = run(ops.read_resource("memo://plain"));
  ASSERT_TRUE(read);
  EXPECT_EQ(core::to_json(*read), R"({"contents":[{"text":"body","uri":"memo://plain"}]})");
  // An unknown URI is repeated in the error exactly as it was given, query included.
  auto missing = run(ops.read_resource("s3://k:s@b/p?x=1"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::to_string(missing.error().code()) + " " + std::string(missing.error().text()),
            "-32602 handler not found: resource not found: s3://k:s@b/p?x=1");

  auto prompts = run(ops.list_prompts());
  ASSERT_TRUE(prompts);
  ASSERT_EQ(prompts->size(), 1u);
  // The descriptions were registered as nullopt and are listed as empty strings.
  EXPECT_EQ((*prompts)[0].description, "");
  EXPECT_EQ((*prompts)[0].arguments[0].description, "");
  auto tools = run(ops.list_tools());
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->size(), 5u);
  // No schema was given at registration, so the tool is listed with the bare object schema.
  EXPECT_EQ((*tools)[0].input_schema.text(), R"({"type":"object"})");
}

// Here the client talks to a separate server program over its standard input and output, not to
// the one built by server() above, so the expected names and answers are that program's own.
TEST(McpServerOps, SdkClientOverStdio) {
  if (!peer::node_peer_available("@modelcontextprotocol/sdk")) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "the MCP SDK test peer is not installed";
    GTEST_SKIP() << "node or the MCP SDK test peer is not installed (scripts/install-deps)";
  }
  const std::string script = std::string(RUDIVIR_SOURCE_DIR) + "/src/mcp/tests/peers/sdk_client.cjs";
  // ORLAN_MCP_STDIO_SERVER is a string macro naming the program to start. It is placed in the JSON
  // unescaped, so the path must not contain quotes or backslashes.
  core::Value got =
      peer::run_node_script(script, std::string(R"({"stdio":{"command":")") + ORLAN_MCP_STDIO_SERVER + R"("}})");
  const std::string all = core::to_json(got);
  // A missing key gives a reference to the static null, which outlives the call, so a step the
  // client did not report fails its comparison and prints everything received.
  auto at = [](const core::Value& v, std::string_view key) -> const core::Value& {
    static const core::Value null;
    const core::Value* m = peer::member(v, key);
    return m == nullptr ? null : *m;
  };
  EXPECT_EQ(core::to_json(at(at(at(got, "connect"), "ok"), "server")), R"({"name":"platform-stdio","version":"0.9.1"})")
      << all;
  EXPECT_EQ(core::to_json(at(got, "callAnswer")), R"({"ok":{"content":[{"text":"42","type":"text"}]}})") << all;
  // The echoed arguments are a JSON document carried inside a JSON string, so their quotes appear
  // escaped.
  EXPECT_EQ(core::to_json(at(got, "callEcho")),
            R"({"ok":{"content":[{"text":"{\"n\":7,\"text\":\"hi\"}","type":"text"}]}})")
      << all;
  // Over the wire the failing tool shows the same fixed text as the 'exec' case above; the SDK
  // client puts "MCP error -32603:" in front of it.
  EXPECT_EQ(core::to_json(at(at(got, "callBoom"), "error")), R"({"code":-32603,"message":"MCP error -32603: Request rejected"})")
      << all;
  EXPECT_EQ(core::to_json(at(at(got, "readResource"), "ok")),
            R"({"contents":[{"mimeType":"text/plain","text":"two notes","uri":"memo://inbox"}]})")
      << all;
  EXPECT_EQ(core::to_json(at(at(got, "getPrompt"), "ok")),
            R"({"messages":[{"content":{"text":"Hello, Ada!","type":"text"},"role":"user"}]})")
      << all;
}

}  // namespace
}  // namespace rudivir::orlan

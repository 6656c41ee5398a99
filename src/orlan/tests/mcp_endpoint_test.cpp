// The MCP message endpoint, its connection probe, the Origin/Host gate and the governed
// tool call: in process through the router for the tables, and on a running platform with
// curl and the npm MCP SDK client.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "auth/tests/peer.h"
#include "core/async/block_on.h"
#include "core/json.h"
#include "core/log.h"
#include "mcp/auth/permission_manager.h"
#include "mcp/governance/enforcer.h"
#include "orlan/mcp/sse.h"
#include "orlan/pipeline/auth.h"
#include "orlan/tests/platform_test_util.h"

namespace rudivir::orlan {
namespace {

namespace peer = auth::testing;
using boost::asio::awaitable;
using core::Value;

// The tokens, the in-process authenticators that take JWTs and the platform's auth plugin share
// this 32-byte key, so a token signed in one helper verifies in each of them.
const std::string kSecret(32, 'k');

// The handler ignores its inputs and answers a copy of v on each call. Captures of a coroutine
// lambda live in the lambda object and not in the coroutine frame, so the stored callable has to
// outlive each run.
std::shared_ptr<ValueHandler> returning(Value v, std::vector<HandlerParam> params = {}) {
  return value_handler(
      [v](core::ValueMap) -> awaitable<ValueResult> { co_return v; }, std::move(params));
}

// echo: its inputs back; abc: the string abc; boom: an error carrying internal detail;
// wide: an array of `wide_len` elements; guarded: role admin only; inf: a non-finite float.
Orlan app_with_handlers(std::size_t wide_len = 4, bool with_guarded = true) {
  Orlan app = testing::local_app();
  // Registration order is what tools/list returns, and the catalogue test compares names in that
  // order and reads echo as the first tool. The second parameter is optional, so the schema lists
  // only text as required.
  app.handler(HandlerEntry{
      "echo",
      value_handler([](core::ValueMap in) -> awaitable<ValueResult> { co_return Value(std::move(in)); },
                    {HandlerParam::of("text", HandlerParamType::string(), true, "what to say"),
                     HandlerParam::of("n", HandlerParamType::optional(HandlerParamType::integer()), false)}),
      "echoes its inputs", std::nullopt});
  // The description here is an empty string where the others have none at all. The catalogue test
  // relies on it to show that an empty description is dropped from the listing.
  app.handler(HandlerEntry{"abc", returning(Value(std::string("abc"))), "", std::nullopt});
  app.handler(HandlerEntry{"boom",
                           value_handler([](core::ValueMap) -> awaitable<ValueResult> {
                             // This text must stay on the server: the method table expects the
                             // client to get -32603 with "Request rejected" and nothing of the
                             // message.
                             co_return std::unexpected(OrlanError::internal("db password wrong at 10.0.0.7"));
                           }),
                           std::nullopt, std::nullopt});
  // Each element is the integer 1, so a length of 3 is answered as the text [1,1,1].
  core::ValueArray wide(wide_len, Value(std::int64_t{1}));
  app.handler(HandlerEntry{"wide", returning(Value(std::move(wide))), std::nullopt, std::nullopt});
  // The guarded tool counts in the probe's tools_available even where tools/list hides it: six
  // handlers with it, five without.
  if (with_guarded) {
    app.handler(HandlerEntry{"guarded", returning(Value(true)), std::nullopt, AuthGuard::require_role("admin")});
  }
  // JSON has no infinity, so a call of this tool is expected to answer the text null rather than
  // fail.
  app.handler(HandlerEntry{"inf", returning(Value(std::numeric_limits<double>::infinity())), std::nullopt,
                           std::nullopt});
  return app;
}

// The state shares the app's registry slot instead of copying the handlers, which is why a handler
// added later still shows up. Authenticator, governance gate and route permissions stay unset
// here; a test that needs them sets them on the state before it builds its router.
std::shared_ptr<McpEndpointState> state_of(const Orlan& app, std::uint64_t fanout = 8192) {
  auto state = std::make_shared<McpEndpointState>();
  state->registry = app.registry_slot();
  state->mcp_max_response_fanout = fanout;
  return state;
}

// Admits requests that carry no Origin header, which is what call() sends by default. Tests that
// are not about the gate use it so that the gate does not decide their outcome.
McpHttpConfig absent_ok() {
  McpHttpConfig c;
  c.allow_absent_origin = true;
  return c;
}

// One request for call(), written with designated initializers. Setting headers replaces the whole
// default list, so a test that adds an authorization or origin header must also repeat the content
// type or the POST is answered 415.
struct Call {
  std::string method = "POST";
  std::string path = "/mcp/message";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
  // Claims given here are treated as already verified: they go into the request's extensions
  // directly, with no token and no authenticator involved.
  std::optional<auth::JwtClaims> claims;
};

// Sends one request through the router and waits for its answer. A router failure is recorded as a
// test failure and turned into a response with status 0, so the caller's own checks still run and
// fail instead of reading a missing value.
http::Response call(const http::Router& router, Call c) {
  http::Request req;
  req.method = c.method;
  req.target = c.path;
  req.body = std::move(c.body);
  for (const auto& [k, v] : c.headers) req.headers.add(k, v);
  if (c.claims) req.extensions.insert(*c.claims);
  auto r = core::async::drive_here(router.call(std::move(req)));
  EXPECT_TRUE(r);
  return r ? std::move(*r) : http::Response::empty(0);
}

// Pastes params and id into the envelope as raw JSON, with no quoting or escaping, so a string id
// must bring its own quotes: the id "a-1" with quotes gives
// {"jsonrpc":"2.0","id":"a-1","method":"ping"}. An empty id or empty params leaves that member
// out, which is how a notification is made. The raw form also lets the table send ids that the
// endpoint must refuse.
std::string rpc(std::string_view method, std::string_view params = {}, std::string_view id = "1") {
  std::string out = R"({"jsonrpc":"2.0",)";
  if (!id.empty()) out += R"("id":)" + std::string(id) + ",";
  out += R"("method":")" + std::string(method) + "\"";
  if (!params.empty()) out += R"(,"params":)" + std::string(params);
  return out + "}";
}

// Counts events whose text equals the given one exactly; the comparison's bool adds 0 or 1. A
// changed log text therefore shows up as a count of 0.
std::size_t count(const core::ScopedLogCapture& capture, std::string_view event) {
  std::size_t n = 0;
  for (const auto& e : capture.events()) n += e.event == event;
  return n;
}

// The state has no authenticator, governance gate or route permissions, so the answers come from
// the body reader and the method dispatch alone.
TEST(McpEndpoint, MethodTableAndBodyReader) {
  Orlan app = app_with_handlers();
  http::Router router = mcp_router(state_of(app), absent_ok(), kMcpDefaultBodyLimit);
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;  // the whole body, or its prefix when it ends with "…"
  };
  // An object with 2000 members, k0 to k1999. That is well above the 1024 limit on array elements,
  // and the call still succeeds, so members of an object do not count towards that limit.
  const std::string big_args = [] {
    std::string a = "{";
    for (int i = 0; i < 2000; ++i) {
      if (i > 0) a += ',';
      a.append("\"k").append(std::to_string(i)).append("\":1");
    }
    return a + "}";
  }();
  // Builds an array of n ones, for example [1,1,1] for 3. It is used at 1024 and 1025 to pin both
  // sides of the argument limit.
  auto array_of = [](std::size_t n) {
    std::string a = "[";
    for (std::size_t i = 0; i < n; ++i) a += i ? ",1" : "1";
    return a + "]";
  };
  // The status tells the layers apart: 400 when the text does not parse as JSON, 422 when it
  // parses but is not a valid request envelope, and 200 for each valid envelope, even when the
  // answer is a JSON-RPC error. The id 9007199254740993 is 2^53 + 1, which a double cannot hold,
  // so its exact echo shows that integers are not passed through floating point.
  // 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit id.
  const Case cases[] = {
      {"ping without id", rpc("ping", {}, {}), 200, R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"string id echoed", rpc("ping", {}, R"("a-1")"), 200, R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
      {"large id echoed", rpc("ping", {}, "9007199254740993"), 200,
       R"({"jsonrpc":"2.0","id":9007199254740993,"result":{}})"},
      {"supported version echoed", rpc("initialize", R"({"protocolVersion":"2025-03-26"})"), 200,
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"rudivir-orlan","version":"4.47.2"}}})"},
      {"numeric version gets the default", rpc("initialize", R"({"protocolVersion":7})"), 200,
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-11-25",…)"},
      {"notification answered -32601", rpc("notifications/initialized", {}, {}), 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method not found: notifications/initialized"}})"},
      {"prompts/list", rpc("prompts/list"), 200, R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[]}})"},
      {"resources/list", rpc("resources/list"), 200, R"({"jsonrpc":"2.0","id":1,"result":{"resources":[]}})"},
      {"prompts/get by name", rpc("prompts/get", R"({"name":"p"})"), 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"prompt not found: p"}})"},
      {"prompts/get without a string name", rpc("prompts/get", R"({"name":5})"), 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"prompts/get requires a string `name` param"}})"},
      {"resources/read masks the uri", rpc("resources/read", R"({"uri":"s3://k:s@b/p"})"), 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"resource not found: s3://[redacted]@b/p"}})"},
      {"resources/read without a string uri", rpc("resources/read", R"({"uri":1})"), 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"resources/read requires a string `uri` param"}})"},
      {"extra member", R"({"jsonrpc":"2.0","id":1,"method":"ping","_meta":{}})", 422,
       "Failed to deserialize the JSON body into the target type: …"},
      {"fractional id", rpc("ping", {}, "1.5"), 422, "Failed to deserialize the JSON body into the target type: …"},
      {"id beyond i64", rpc("ping", {}, "18446744073709551615"), 422,
       "Failed to deserialize the JSON body into the target type: …"},
      {"repeated member", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", 422,
       "Failed to deserialize the JSON body into the target type: …"},
      {"missing method", R"({"jsonrpc":"2.0","id":1})", 422,
       "Failed to deserialize the JSON body into the target type: …"},
      {"batch", "[" + rpc("ping") + "]", 422, "Failed to deserialize the JSON body into the target type: …"},
      {"not JSON", "{\"jsonrpc\":", 400, "Failed to parse the request body as JSON: …"},
      {"trailing characters", rpc("ping") + " x", 400, "Failed to parse the request body as JSON: …"},
      {"nested 128 levels", std::string(128, '[') + std::string(128, ']'), 400,
       "Failed to parse the request body as JSON: …"},
      {"unknown tool", rpc("tools/call", R"({"name":"x"})"), 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tool not found: x"}})"},
      {"tools/call without params", rpc("tools/call"), 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing 'name' parameter in tools/call"}})"},
      {"tools/call with a numeric name", rpc("tools/call", R"({"name":5})"), 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing 'name' parameter in tools/call"}})"},
      {"a string result", rpc("tools/call", R"({"name":"abc"})"), 200,
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"\"abc\"","type":"text"}]}})"},
      {"arguments echoed", rpc("tools/call", R"({"name":"echo","arguments":{"text":"hi","n":9007199254740993}})"),
       200,
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{\"n\":9007199254740993,\"text\":\"hi\"}","type":"text"}]}})"},
      {"handler error hidden", rpc("tools/call", R"({"name":"boom"})"), 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Request rejected"}})"},
      {"missing required parameter shown", rpc("tools/call", R"({"name":"echo","arguments":null})"), 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"missing required parameter: text"}})"},
      {"arguments an array", rpc("tools/call", R"({"name":"echo","arguments":[1]})"), 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Request rejected"}})"},
      {"reserved key", rpc("tools/call", R"({"name":"echo","arguments":{"text":"a","__tenant__":"t"}})"), 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32602,\"message\":\"reserved input key `__tenant__` is "
       "assigned by the server and cannot be supplied by a client (RESERVED_INPUT_KEY)\"}}"},
      {"not reserved: hyphen", rpc("tools/call", R"({"name":"echo","arguments":{"text":"a","__a-b__":1}})"), 200,
       R"({"jsonrpc":"2.0","id":1,"result":…)"},
      {"1025-element argument", rpc("tools/call", R"({"name":"echo","arguments":{"text":"a","l":)" + array_of(1025) + "}}"),
       200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"fanout exceeded (1024 array elements) while walking SSE MCP tools/call arguments"}})"},
      {"1024-element argument", rpc("tools/call", R"({"name":"echo","arguments":{"text":"a","l":)" + array_of(1024) + "}}"),
       200, R"({"jsonrpc":"2.0","id":1,"result":…)"},
      {"2000 members", rpc("tools/call", R"({"name":"abc","arguments":)" + big_args + "}"), 200,
       R"({"jsonrpc":"2.0","id":1,"result":…)"},
      {"non-finite result is null", rpc("tools/call", R"({"name":"inf"})"), 200,
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"null","type":"text"}]}})"},
  };
  for (const Case& c : cases) {
    http::Response r = call(router, {.body = c.body});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.answer.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its length comes from the literal. Cutting a
      // single byte would leave two stray bytes in the prefix and no body would match.
      std::string prefix = c.answer.substr(0, c.answer.size() - std::string_view("…").size());
      EXPECT_TRUE(r.body.starts_with(prefix)) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.name;
    }
    // Only the 200 answers are JSON documents; the 400 and 422 bodies are plain sentences, so
    // their content type is not checked here.
    if (c.status == 200) {
      EXPECT_EQ(r.headers.get("content-type"), "application/json") << c.name;
    }
  }

  // The body is a valid ping in these three requests, so the content type alone decides. A missing
  // header and text/plain are both refused, while a type with a +json suffix and a parameter is
  // accepted.
  EXPECT_EQ(call(router, {.body = rpc("ping"), .headers = {}}).status, 415);
  http::Response wrong_type = call(router, {.body = rpc("ping"), .headers = {{"content-type", "text/plain"}}});
  EXPECT_EQ(wrong_type.status, 415);
  EXPECT_EQ(wrong_type.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(call(router, {.body = rpc("ping"), .headers = {{"content-type", "application/vnd.x+json; q=1"}}}).status,
            200);
}

// A tool's result is answered as the text content of its JSON, over the route and from
// handle_tools_call alike: the answer is the one built from that content as a Value.
TEST(McpEndpoint, ToolResultsAnswerAsTheirJsonAsText) {
  // Values that strain the double escaping: control characters, the line separator U+2028, a
  // four-byte character, long strings that need escapes, and an empty string. A backslash becomes
  // two in the value's own JSON and four inside the text content, so the 70,000 of them grow to
  // 280,000. The space after \x07 is needed, because a hex escape would otherwise swallow the d
  // and e of "del".
  const std::vector<Value> results = {
      Value(std::string("quote \" backslash \\ slash / tab \t nl \n cr \r bell \x07 del \x7f")),
      Value(std::string("\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80")),
      Value(core::ValueMap{{"z", Value(std::string(300'000, 'x') + "\"")}, {"a", Value(std::int64_t{-1})}}),
      Value(core::ValueArray{Value(1.5), Value(), Value(true), Value(std::string(70'000, '\\'))}),
      Value(std::string()),
  };
  Orlan app = testing::local_app();
  // Tools are named r0, r1 and so on by index, and the loop below rebuilds the same names to match
  // each tool with its expected result.
  for (std::size_t i = 0; i < results.size(); ++i) {
    app.handler(HandlerEntry{"r" + std::to_string(i), returning(results[i]), std::nullopt, std::nullopt});
  }
  auto state = state_of(app);
  http::Router router = mcp_router(state, absent_ok(), kMcpDefaultBodyLimit);
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    // The result is encoded twice: once to JSON here, then again as a string when the answer is
    // written. The empty string becomes a text of two quotation marks, sent as "\"\"".
    core::ValueMap content{{"type", Value(std::string("text"))}, {"text", Value(core::to_json(results[i]))}};
    const core::JsonText result =
        core::JsonText::of(Value(core::ValueMap{{"content", Value(core::ValueArray{Value(std::move(content))})}}));
    // An integer id, a string id with an escaped quote and an escaped U+2028, and the largest
    // signed 64-bit integer. The string form must survive parsing and being written again.
    for (std::string_view id : {"1", R"("q\"\u2028")", "9223372036854775807"}) {
      const std::string params = R"({"name":"r)" + std::to_string(i) + R"("})";
      auto request = mcp::JsonRpcRequest::from_json(rpc("tools/call", params, id));
      // Asserted rather than expected, since request is dereferenced just below.
      ASSERT_TRUE(request);
      // The id is taken from the parsed request, so the expected text uses the same id form that
      // the endpoint has after its own parse.
      const std::string expected = mcp::JsonRpcResponse::success(request->id, result).to_json();
      EXPECT_EQ(call(router, {.body = rpc("tools/call", params, id)}).body, expected);
      // Calls the tool without the router, so the body reader and the Origin and Host checks play
      // no part. The answer must still match the routed one byte for byte.
      auto direct = core::async::drive_here(handle_tools_call(state, *request, std::nullopt, std::nullopt));
      ASSERT_TRUE(direct);
      EXPECT_EQ(direct->to_json(), expected);
      EXPECT_EQ(direct->result, result);
    }
  }
}

TEST(McpEndpoint, UnsupportedVersionWarnsOnce) {
  Orlan app = app_with_handlers();
  http::Router router = mcp_router(state_of(app), absent_ok(), kMcpDefaultBodyLimit);
  // The capture is in place before the first request, so that the request's warning is among the
  // events counted.
  core::ScopedLogCapture capture;
  http::Response r = call(router, {.body = rpc("initialize", R"({"protocolVersion":"1999-01-01"})")});
  EXPECT_NE(r.body.find(R"("protocolVersion":"2025-11-25")"), std::string::npos) << r.body;
  // count() compares the whole text, so this literal has to follow the logged wording exactly,
  // punctuation included.
  const std::string_view warning =
      "client requested an unsupported MCP protocolVersion; answering with a supported one per spec -- the client "
      "SHOULD disconnect if it cannot accept the offer";
  // A well-formed but unsupported version is answered with the default version and one warning,
  // not with an error.
  EXPECT_EQ(count(capture, warning), 1u);
  (void)call(router, {.body = rpc("initialize")});
  (void)call(router, {.body = rpc("initialize", R"({"protocolVersion":2})")});
  // The count is still 1: a request without params and one with a numeric version get an answer
  // but add no warning.
  EXPECT_EQ(count(capture, warning), 1u);
}

TEST(McpEndpoint, ToolCatalogueAndProbe) {
  Orlan app = app_with_handlers();
  // Extract handlers are not offered as tools. Neither x1 nor x2 appears in the names below, and
  // neither is part of the probe's count.
  app.handler_extract(ExtractHandlerEntry{"x1", std::nullopt, {}, std::nullopt, ExtractHandlerEntry::Kind::Handler, {}});
  app.handler_extract(ExtractHandlerEntry{"x2", std::nullopt, {}, std::nullopt, ExtractHandlerEntry::Kind::Handler, {}});
  auto state = state_of(app);
  http::Router router = mcp_router(state, absent_ok(), kMcpDefaultBodyLimit);

  http::Response listed = call(router, {.body = rpc("tools/list")});
  auto doc = core::read_json_value(listed.body);
  ASSERT_TRUE(doc) << listed.body;
  // This reference points into doc, so doc has to stay alive and unchanged while the tools are
  // read.
  const core::ValueArray& tools = *doc->as_object()->get("result")->as_object()->get("tools")->as_array();
  std::vector<std::string> names;
  for (const Value& t : tools) names.emplace_back(*t.as_object()->get("name")->as_str());
  // The guarded handler is hidden from a request without claims.
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "abc", "boom", "wide", "inf"}));
  // The optional integer is described as a plain integer and is merely absent from required. It
  // was registered without a description, so its property has none either.
  EXPECT_EQ(core::to_json(tools[0]),
            R"({"description":"echoes its inputs","inputSchema":{"properties":{"n":{"type":"integer"},"text":{"description":"what to say","type":"string"}},"required":["text"],"type":"object"},"name":"echo"})");
  // An empty description is left out; no parameters give empty properties and required.
  EXPECT_EQ(core::to_json(tools[1]), R"({"inputSchema":{"properties":{},"required":[],"type":"object"},"name":"abc"})");

  // The same request with an admin's claims lists the guarded tool, so the listing depends on the
  // caller and not only on the registry.
  auth::JwtClaims admin = auth::JwtClaims::create("root").with_role("admin");
  http::Response with_claims = call(router, {.body = rpc("tools/list"), .claims = admin});
  EXPECT_NE(with_claims.body.find(R"("name":"guarded")"), std::string::npos);

  // A registration after the router was built is seen by the next request.
  app.handler(HandlerEntry{"late", returning(Value()), std::nullopt, std::nullopt});
  // Seven is the six handlers of app_with_handlers plus late. This request carries no claims and
  // guarded is still counted, so the probe reports what is registered and not what the caller may
  // use.
  http::Response probe = call(router, {.method = "GET", .path = "/mcp/sse", .headers = {}});
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.headers.get("content-type"), "application/json");
  EXPECT_EQ(probe.body, R"({"status":"connected","tools_available":7,"type":"mcp_sse"})");
}

TEST(McpEndpoint, GuardsAnswerAsAnUnknownTool) {
  Orlan app = app_with_handlers();
  http::Router router = mcp_router(state_of(app), absent_ok(), kMcpDefaultBodyLimit);
  // The wording is the one a tool that does not exist gets, so a refused caller cannot learn from
  // the answer that guarded exists.
  const std::string refused = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tool not found: guarded"}})";
  core::ScopedLogCapture capture;
  EXPECT_EQ(call(router, {.body = rpc("tools/call", R"({"name":"guarded"})")}).body, refused);
  // The first call had no claims; this one has claims with the wrong role. They take different
  // branches of the guard, told apart only in the log.
  EXPECT_EQ(call(router, {.body = rpc("tools/call", R"({"name":"guarded"})"),
                          .claims = auth::JwtClaims::create("bob").with_role("user")})
                .body,
            refused);
  // The log keeps the reason that the client is not given, one event for each of the two refusals.
  EXPECT_EQ(count(capture, "mcp.sse.guard.unauthenticated_denied (reported as tool-not-found)"), 1u);
  EXPECT_EQ(count(capture, "mcp.sse.guard.forbidden_denied (reported as tool-not-found)"), 1u);
  // Warnings about a refusal must not carry the caller's subject as a field. Events at other
  // levels are not held to this here.
  for (const auto& e : capture.events()) {
    if (e.level == core::LogLevel::Warn) {
      for (const auto& f : e.fields) EXPECT_NE(f.key, "sub") << e.event;
    }
  }
  // The admin's call succeeds on the same router, so the refusals above come from the guard and
  // not from a tool that failed to register.
  EXPECT_EQ(call(router, {.body = rpc("tools/call", R"({"name":"guarded"})"),
                          .claims = auth::JwtClaims::create("root").with_role("admin")})
                .body,
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"true","type":"text"}]}})");
}

// The limit is inclusive: with a fan-out of 3, an array of three elements is answered and one of
// four is refused with -32602.
TEST(McpEndpoint, ResultFanoutLimit) {
  for (std::size_t len : {3u, 4u}) {
    // The array's length is fixed when the handler is registered, so each length needs its own
    // app.
    Orlan app = app_with_handlers(len);
    // The 3 lowers only the limit on responses; the limit on arguments is a separate one, 1024 in
    // the method table.
    http::Router router = mcp_router(state_of(app, 3), absent_ok(), kMcpDefaultBodyLimit);
    http::Response r = call(router, {.body = rpc("tools/call", R"({"name":"wide"})")});
    if (len == 3) {
      EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"[1,1,1]","type":"text"}]}})");
    } else {
      EXPECT_EQ(r.body,
                R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"fanout exceeded (3 array elements) while walking SSE MCP tools/call response"}})");
    }
  }
}

TEST(McpEndpoint, OriginAndHostGate) {
  Orlan app = app_with_handlers();
  auto state = state_of(app);
  // Builds a gate from plain sets. The config holds shared pointers to constant sets, so the lists
  // cannot change once the gate is made.
  auto config = [](std::set<std::string> origins, std::set<std::string> hosts, bool absent) {
    McpHttpConfig c;
    c.allowed_origins = std::make_shared<const std::set<std::string>>(std::move(origins));
    c.allowed_hosts = std::make_shared<const std::set<std::string>>(std::move(hosts));
    c.allow_absent_origin = absent;
    return c;
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    McpHttpConfig gate;
    Headers headers;
    std::string refusal;  // empty: admitted
  };
  const Case cases[] = {
      {"absent admitted when allowed", config({}, {}, true), {}, ""},
      {"null origin is a present origin", config({}, {}, true), {{"origin", "null"}}, "origin not allowed"},
      {"listed origin", config({"https://a"}, {}, false), {{"origin", "https://a"}}, ""},
      {"trailing slash differs", config({"https://a"}, {}, false), {{"origin", "https://a/"}}, "origin not allowed"},
      {"case differs", config({"https://a"}, {}, false), {{"origin", "https://A"}}, "origin not allowed"},
      {"absent not allowed", config({"*", "https://a"}, {}, false), {}, "origin required"},
      {"star among others is plain", config({"*", "https://a"}, {}, false), {{"origin", "*"}}, ""},
      {"sole wildcard, no origin", config({"*"}, {}, false), {}, ""},
      {"sole wildcard, unreadable origin", config({"*"}, {}, false), {{"origin", "https://\xc3\xa9"}}, ""},
      {"unreadable origin with absent allowed", config({}, {}, true), {{"origin", "https://\xc3\xa9"}},
       "origin not allowed"},
      {"host with port vs name", config({}, {"h"}, true), {{"host", "h:80"}}, "host not allowed"},
      {"host listed with port", config({}, {"h:80"}, true), {{"host", "h:80"}}, ""},
      {"host missing", config({}, {"h"}, true), {}, "host not allowed"},
      {"host wildcard", config({}, {"*"}, true), {{"host", "anything"}}, ""},
      {"no host list", config({}, {}, true), {{"host", "anything"}}, ""},
      {"origin refused before host", config({"https://a"}, {"h"}, false), {{"origin", "https://b"}},
       "origin not allowed"},
  };
  for (const Case& c : cases) {
    // The gate is fixed when a router is built, so each case gets a router of its own over the
    // shared state.
    http::Router router = mcp_router(state, c.gate, kMcpDefaultBodyLimit);
    // A fresh capture for each case keeps the refusals of earlier cases out of its count.
    core::ScopedLogCapture capture;
    Headers headers = c.headers;
    // Passing headers replaces the defaults of call(), so without this line the admitted cases
    // would be answered 415.
    headers.emplace_back("content-type", "application/json");
    http::Response r = call(router, {.body = rpc("ping"), .headers = headers});
    std::size_t refusals = 0;
    // Counted before the probe is sent, so a refusal of the probe cannot add to the one expected
    // for the POST. The prefix is enough because only the number of refusals matters here, not the
    // reason.
    for (const auto& e : capture.events()) refusals += e.event.starts_with("mcp.http.upgrade.rejected");
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
      EXPECT_EQ(refusals, 0u) << c.name;
    } else {
      EXPECT_EQ(r.status, 403) << c.name;
      EXPECT_EQ(r.body, c.refusal) << c.name;
      EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(refusals, 1u) << c.name;
    }
    // The probe is behind the same gate.
    http::Response probe = call(router, {.method = "GET", .path = "/mcp/sse", .headers = c.headers});
    EXPECT_EQ(probe.status, c.refusal.empty() ? 200 : 403) << c.name;
  }

  // Refused values are logged as fingerprints only.
  core::ScopedLogCapture capture;
  // With both lists set, the first request fails on its origin, and the second passes the origin
  // check and fails on its host. Together they produce both kinds of fingerprint.
  http::Router router = mcp_router(state, config({"https://a"}, {"h"}, false), kMcpDefaultBodyLimit);
  (void)call(router, {.body = rpc("ping"), .headers = {{"origin", "https://evil.example"}}});
  (void)call(router, {.body = rpc("ping"), .headers = {{"origin", "https://a"}, {"host", "evil.example"}}});
  std::string fields;
  for (const auto& e : capture.events()) {
    // std::get throws for a field that does not hold a string, so the events captured here are
    // expected to have string fields only.
    for (const auto& f : e.fields) fields += f.key + "=" + core::to_json(Value(std::get<std::string>(f.value))) + ";";
  }
  EXPECT_EQ(fields.find("evil.example"), std::string::npos) << fields;
  // Finding the fingerprint keys shows that both refusals were logged, so the absence of the raw
  // value above is not just an empty log.
  EXPECT_NE(fields.find("origin_fp="), std::string::npos) << fields;
  EXPECT_NE(fields.find("host_fp="), std::string::npos) << fields;
}

// The governed call: permission manager, caller, cost, tenant and verdict.
struct Governed {
  // The enforcer is kept beside the router because it is the same object that the router's gate
  // uses, so a test can read the audit entries its calls left behind.
  std::shared_ptr<mcp::McpGovernanceEnforcer> enforcer;
  http::Router router;
};

// Builds a new enforcer, state and router on each call, so audit entries from one case cannot leak
// into the next; only the app's registry is shared. The flags select which checks are active.
Governed governed(Orlan& app, bool tenant_isolated, bool with_permissions, bool self_asserted,
                  bool held_echo = false) {
  mcp::McpGovernanceConfig config;
  // Tools without a policy of their own pass governance. That lets a call of the unknown tool x
  // get as far as the lookup and be answered -32602.
  config.default_policy = mcp::McpDefaultPolicy::Allow;
  // The ceiling makes a numeric cost_estimate mandatory for abc: 0.5 and 3 pass, 11 is blocked,
  // and a missing, null or text value is blocked as well.
  config.tool_policies.emplace("abc", mcp::McpToolPolicy{.tool_name = "abc", .max_cost = 10.0});
  config.tool_policies.emplace("echo", mcp::McpToolPolicy{.tool_name = "echo", .requires_approval = held_echo});
  // The grant for t1 is the only difference between the isolated cases and the others, so its
  // presence is what switches tenant isolation on.
  if (tenant_isolated) config.tenant_grants.emplace("t1", mcp::NameSet{"abc", "echo"});
  auto enforcer = *mcp::McpGovernanceEnforcer::create(config);
  std::shared_ptr<mcp::PermissionManager> permissions;
  if (with_permissions) {
    permissions = std::make_shared<mcp::PermissionManager>();
    // Only abc is granted, so echo is refused even to a caller whose token carries the tools:call
    // permission.
    permissions->register_grant("tools:call", "abc");
  }
  auto state = state_of(app);
  // With no permission manager the pointer is null, and calls are then judged by the enforcer
  // alone.
  state->gate = McpGovernanceGate{enforcer, permissions, self_asserted};
  state->auth = std::make_shared<McpAuthenticator>(true, std::vector{McpAuthMethod::jwt(kSecret)});
  return {enforcer, mcp_router(state, absent_ok(), kMcpDefaultBodyLimit)};
}

// Signs a token for sub with more claims added. The extra text is raw JSON placed before the
// closing brace of the claims, so it must begin with a comma, as in ,"aud":"billing". The result
// is parsed back into claims before signing, which makes the additions part of what is signed. The
// dereferences rely on each step succeeding, so extra has to be well formed.
std::string token(std::string_view sub, std::string_view extra = {}) {
  auth::JwtClaims claims = auth::JwtClaims::create(std::string(sub));
  std::string text = claims.to_json();
  text.insert(text.size() - 1, std::string(extra));
  return *auth::JwtConfig::create(kSecret).create_token(*auth::JwtClaims::from_json(text));
}

// Reduces an answer to one comparable string: "ok" when there is no error member, otherwise the
// code and message, such as "-32602 tool not found: x". The HTTP status is not looked at, since
// JSON-RPC errors arrive with 200.
std::string error_message(const http::Response& r) {
  auto doc = core::read_json_value(r.body);
  if (!doc) return "unreadable: " + r.body;
  const Value* error = doc->as_object()->get("error");
  if (error == nullptr) return "ok";
  return std::to_string(*error->as_object()->get("code")->as_integer()) + " " +
         std::string(*error->as_object()->get("message")->as_str());
}

TEST(McpEndpoint, GovernedToolCall) {
  Orlan app = app_with_handlers();
  // Both a tenant and the tools:call permission are in the signed token. The two tokens below each
  // change one thing: the first has no tenant, the second has a subject of a single space, which
  // must count as empty.
  const std::string alice = "Bearer " + token("alice", R"(,"tenant_id":"t1","permissions":["tools:call"])");
  const std::string no_tenant = "Bearer " + token("alice", R"(,"permissions":["tools:call"])");
  const std::string blank = "Bearer " + token(" ", R"(,"tenant_id":"t1","permissions":["tools:call"])");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // An empty string means no authorization header at all, which is different from sending an empty
  // one.
  auto with = [](std::string auth) {
    Headers h{{"content-type", "application/json"}};
    if (!auth.empty()) h.emplace_back("authorization", std::move(auth));
    return h;
  };
  struct Case {
    const char* name;
    bool tenant_isolated, permissions, self_asserted;
    std::string params;
    std::string auth;
    std::string outcome;  // "ok" or "<code> <message>" (a message ending in "…" is a prefix)
  };
  // The checks run in a fixed order that the messages reveal. The permission manager comes first
  // and needs a caller, so even the unknown tool x is answered with a denial while the manager is
  // on. The tenant is judged before the cost: the call without a verified tenant also lacks a cost
  // estimate, yet its message is about the tenant. The tenant_id in that request's metadata is no
  // substitute for one in the token.
  const Case cases[] = {
      {"permission: no caller", false, true, false, R"({"name":"abc"})", "",
       "-32000 permission denied: authenticated caller identity required"},
      {"permission: not granted", false, true, false, R"({"name":"echo","arguments":{"text":"a"}})", alice,
       "-32000 permission denied: permission denied for tool 'echo' (scope_count=1)"},
      {"permission: granted", false, true, false, R"({"name":"abc","cost_estimate":1})", alice, "ok"},
      {"no caller, self-asserted off", false, false, false, R"({"name":"abc"})", "",
       "-32000 governance blocked: authenticated caller identity required; no verified caller was supplied and "
       "self-asserted callers are not enabled (see McpGovernanceGate::allow_self_asserted_caller)"},
      {"self-asserted", false, false, true, R"({"name":"abc","agent_id":"bot","cost_estimate":1})", "", "ok"},
      {"blank subject", false, false, false, R"({"name":"abc"})", blank,
       "-32000 governance blocked: verified caller has an empty subject; a non-empty principal identity is required "
       "to key authorization"},
      {"cost as text", false, false, false, R"({"name":"abc","cost_estimate":"3"})", alice,
       "-32000 governance blocked: cost_estimate is present but is not a number, so the spending limit cannot be "
       "evaluated"},
      {"cost null", false, false, false, R"({"name":"abc","cost_estimate":null})", alice,
       "-32000 governance blocked: cost_estimate is present but is not a number, so the spending limit cannot be "
       "evaluated"},
      {"cost 3", false, false, false, R"({"name":"abc","cost_estimate":3})", alice, "ok"},
      {"no cost under a ceiling", false, false, false, R"({"name":"abc"})", alice,
       "-32000 governance blocked: cost_estimate not supplied for a tool with max_cost — fail-closed (Layer 3)"},
      {"cost 0.5", false, false, false, R"({"name":"abc","cost_estimate":0.5})", alice, "ok"},
      {"cost over the ceiling", false, false, false, R"({"name":"abc","cost_estimate":11})", alice,
       "-32000 governance blocked: …"},
      {"tenant isolation without a verified tenant", true, false, false,
       R"({"name":"abc","metadata":{"tenant_id":"t1"}})", no_tenant,
       "-32000 governance blocked: tenant isolation is enabled but the request carried no verified tenant; a network "
       "caller must present its tenant via the authenticated token, never the request body"},
      {"tenant isolation with a verified tenant", true, false, false, R"({"name":"abc","cost_estimate":1})", alice,
       "ok"},
      {"gate runs before the lookup", false, true, false, R"({"name":"x"})", "",
       "-32000 permission denied: authenticated caller identity required"},
      {"unknown tool behind the gate", false, false, false, R"({"name":"x"})", alice, "-32602 tool not found: x"},
  };
  for (const Case& c : cases) {
    Governed g = governed(app, c.tenant_isolated, c.permissions, c.self_asserted);
    http::Response r = call(g.router, {.body = rpc("tools/call", c.params), .headers = with(c.auth)});
    // A refusal by governance is a JSON-RPC error inside an HTTP 200 answer, not an HTTP error.
    EXPECT_EQ(r.status, 200) << c.name;
    std::string got = error_message(r);
    if (c.outcome.ends_with("…")) {
      EXPECT_TRUE(got.starts_with(c.outcome.substr(0, c.outcome.size() - std::string_view("…").size())))
          << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.outcome) << c.name;
    }
  }
}

TEST(McpEndpoint, GovernanceSeesOnlyVerifiedTenantAndClearance) {
  Orlan app = app_with_handlers();
  {
    Governed g = governed(app, false, false, false);
    // The token has no tenant and no clearance, so either of them in the audit entry could only
    // have come from the request body.
    const std::string auth = "Bearer " + token("alice");
    http::Response r = call(g.router, {.body = rpc("tools/call",
                                                    R"({"name":"abc","cost_estimate":1,"metadata":{"tenant_id":"forged","caller_clearance":"top","k":1}})"),
                                       .headers = {{"content-type", "application/json"}, {"authorization", auth}}});
    EXPECT_EQ(error_message(r), "ok");
    auto audit = g.enforcer->audit_entries();
    // Asserted because back() on an empty list is undefined.
    ASSERT_FALSE(audit.empty());
    const auto read = core::read_json_value(audit.back().metadata.text());
    ASSERT_TRUE(read);
    const core::ValueMap* metadata = read->as_object();
    ASSERT_NE(metadata, nullptr);
    EXPECT_FALSE(metadata->contains("tenant_id"));
    EXPECT_FALSE(metadata->contains("caller_clearance"));
    // The unrelated member k is kept, so the two reserved names are removed one by one and the
    // metadata is not simply thrown away.
    EXPECT_TRUE(metadata->contains("k"));
    EXPECT_EQ(audit.back().agent_id, "alice");
  }
  {
    // Here the caller may name itself, and no token is sent, so agent_id can only come from the
    // request's params.
    Governed g = governed(app, false, false, true);
    // params.agent_id wins over metadata.agent_id; neither gives the empty id.
    (void)call(g.router, {.body = rpc("tools/call", R"({"name":"abc","agent_id":"bot","metadata":{"agent_id":"other"}})")});
    (void)call(g.router, {.body = rpc("tools/call", R"({"name":"abc"})")});
    auto audit = g.enforcer->audit_entries();
    // Neither call supplies the cost estimate that abc needs, so neither can pass, and both are
    // still in the audit. Entries are in call order, so index 0 is the call naming bot.
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0].agent_id, "bot");
    EXPECT_EQ(audit[1].agent_id, "");
  }
  {
    // With the last flag echo requires approval. The outcome is then "held", a different verdict
    // from the "blocked" of the other refusals.
    Governed g = governed(app, false, false, false, true);
    const std::string auth = "Bearer " + token("alice");
    http::Response r = call(g.router, {.body = rpc("tools/call", R"({"name":"echo","arguments":{"text":"a"}})"),
                                       .headers = {{"content-type", "application/json"}, {"authorization", auth}}});
    EXPECT_TRUE(error_message(r).starts_with("-32000 governance held: ")) << r.body;
  }
}

// Route permissions: a handler tool is listed and called only where the caller's role
// may reach the handler's own route.
auth::RbacConfig tool_permissions() {
  auth::RbacConfig rbac;
  // The admin's star covers each permission that a route is mapped to, but it does not open a
  // route with no mapping: the handler named open stays hidden from admins too.
  rbac.roles = {{"user", {"mcp.use", "abc.call"}}, {"admin", {"*"}}};
  // The route of a handler is POST /api/ followed by its name, and that entry decides over MCP as
  // well. The user role holds mcp.use and abc.call, so it can reach the message route and abc, but
  // neither echo nor counted.
  rbac.route_permissions = {{"POST /mcp/message", "mcp.use"}, {"POST /api/abc", "abc.call"},
                            {"POST /api/echo", "echo.call"}, {"POST /api/counted", "echo.call"}};
  return rbac;
}

// Names in the order the server listed them. An unreadable body becomes a single marker entry, so
// the caller's comparison fails and shows the body.
std::vector<std::string> tool_names(const http::Response& listed) {
  std::vector<std::string> names;
  auto doc = core::read_json_value(listed.body);
  if (!doc) return {"unreadable: " + listed.body};
  for (const Value& t : *doc->as_object()->get("result")->as_object()->get("tools")->as_array()) {
    names.emplace_back(*t.as_object()->get("name")->as_str());
  }
  return names;
}

// Each run raises a counter that the test also holds, so a test can prove that a refused call
// never reached the handler. The counter is atomic because a running platform may execute the
// handler on another thread.
std::shared_ptr<ValueHandler> counting(std::shared_ptr<std::atomic<int>> runs) {
  return value_handler([runs](core::ValueMap) -> awaitable<ValueResult> {
    ++*runs;
    co_return Value(std::string("ran"));
  });
}

TEST(McpEndpoint, HandlerToolsFollowTheirRoutePermissions) {
  Orlan app = testing::local_app();
  auto runs = std::make_shared<std::atomic<int>>(0);
  app.handler(HandlerEntry{"abc", returning(Value(std::string("abc"))), std::nullopt, std::nullopt});
  app.handler(HandlerEntry{"counted", counting(runs), std::nullopt, std::nullopt});
  app.handler(HandlerEntry{"open", returning(Value(true)), std::nullopt, std::nullopt});  // no mapping: denied by default
  auto state = state_of(app);
  // Set before the router is built. Without it the listing and calls below would not be limited by
  // route.
  state->rbac = pipeline::build_rbac_state(tool_permissions());
  http::Router router = mcp_router(state, absent_ok(), kMcpDefaultBodyLimit);
  const auth::JwtClaims user = auth::JwtClaims::create("bob").with_role("user");
  const auth::JwtClaims admin = auth::JwtClaims::create("root").with_role("admin");

  // Three callers, three lists: the user sees abc, the admin also counted, and a request without
  // claims sees nothing.
  EXPECT_EQ(tool_names(call(router, {.body = rpc("tools/list"), .claims = user})), (std::vector<std::string>{"abc"}));
  EXPECT_EQ(tool_names(call(router, {.body = rpc("tools/list"), .claims = admin})),
            (std::vector<std::string>{"abc", "counted"}));
  EXPECT_EQ(tool_names(call(router, {.body = rpc("tools/list")})), std::vector<std::string>{});

  core::ScopedLogCapture capture;
  EXPECT_EQ(error_message(call(router, {.body = rpc("tools/call", R"({"name":"counted"})"), .claims = user})),
            "-32602 tool not found: counted");
  EXPECT_EQ(error_message(call(router, {.body = rpc("tools/call", R"({"name":"open"})"), .claims = user})),
            "-32602 tool not found: open");
  EXPECT_EQ(error_message(call(router, {.body = rpc("tools/call", R"({"name":"abc"})")})), "-32602 tool not found: abc");
  // A refusal has to come before the handler starts; a refused result after the run would leave 1
  // here.
  EXPECT_EQ(runs->load(), 0);
  // The three refusals are counted and open for the user, and abc without claims. The listings
  // came before the capture and are not part of the count.
  EXPECT_EQ(count(capture, "mcp.sse.rbac.forbidden_denied (reported as tool-not-found)"), 3u);
  EXPECT_EQ(error_message(call(router, {.body = rpc("tools/call", R"({"name":"abc"})"), .claims = user})), "ok");
  EXPECT_EQ(error_message(call(router, {.body = rpc("tools/call", R"({"name":"counted"})"), .claims = admin})), "ok");
  // Only the admin's call of counted raises the counter; the user's successful call went to abc,
  // which does not use it.
  EXPECT_EQ(runs->load(), 1);
}

TEST(McpEndpoint, RefusedCredentialsAreAnswered401) {
  Orlan app = app_with_handlers();
  auto state = state_of(app);
  // Two methods are accepted side by side: a fixed API key, or a JWT whose audience includes mcp.
  // A credential needs to satisfy just one of them.
  state->auth = std::make_shared<McpAuthenticator>(
      true, std::vector{McpAuthMethod::api_keys({"key-1"}), McpAuthMethod::jwt(kSecret, std::nullopt, "mcp")});
  http::Router router = mcp_router(state, absent_ok(), kMcpDefaultBodyLimit);
  // Ping needs no caller, so a 401 here can only come from the credential itself.
  const std::string ping = rpc("ping");
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    int status;
  };
  // Sending nothing and sending something wrong are different: a request without the header is
  // served with no caller, while a header that is present must be accepted or the request ends
  // with 401. The audience may be a list, in which one match is enough; a token with no audience
  // is refused because mcp is required.
  const Case cases[] = {
      {"no credentials: served without a caller", std::nullopt, 200},
      {"an API key", "Bearer key-1", 200},
      {"a token for us", "Bearer " + token("alice", R"(,"aud":["other","mcp"])"), 200},
      {"a token without aud", "Bearer " + token("alice"), 401},
      {"a token for another service", "Bearer " + token("alice", R"(,"aud":"billing")"), 401},
      {"an unknown key", "Bearer nope", 401},
      {"another scheme", "Basic a2V5LTE=", 401},
      {"an empty bearer", "Bearer", 401},
      {"an unreadable header", std::string("Bearer caf\xC3\xA9"), 401},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
    // Nothing is added for an empty optional, so the first case truly has no authorization header.
    if (c.authorization) headers.emplace_back("authorization", *c.authorization);
    http::Response r = call(router, {.body = ping, .headers = headers});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"code":"UNAUTHORIZED","error":"invalid credentials"})") << c.name;
      // HTTP requires a 401 to name the scheme to use in this header.
      EXPECT_EQ(r.headers.get("www-authenticate"), "Bearer") << c.name;
    }
  }
  // A disabled authenticator vouches for everyone: nothing is refused.
  state->auth = std::make_shared<McpAuthenticator>(false, std::vector<McpAuthMethod>{});
  // A new router is built over the changed state. The bearer value sent to it is neither a known
  // key nor a token, so the enabled authenticator would have refused it.
  http::Router open = mcp_router(state, absent_ok(), kMcpDefaultBodyLimit);
  EXPECT_EQ(call(open, {.body = ping, .headers = {{"content-type", "application/json"}, {"authorization", "Bearer x"}}})
                .status,
            200);
}

// --- on a running platform -----------------------------------------------------------

std::string why_not_started(const testing::RunningPlatform& platform) {
  // No early result and an early success both give the empty string; only an early failure has a
  // message. GoogleTest evaluates the streamed text only when its assertion fails.
  const auto& early = platform.early_result();
  return early && !*early ? early->error().message() : std::string();
}

Orlan served_app(bool absent_origin) {
  // A guarded handler needs an installed auth plugin to start; the in-process tests cover guards.
  Orlan app = app_with_handlers(4, false);
  // This is a copy of the configuration, so the changes count only once set_config hands it back.
  OrlanConfig c = app.config();
  c.enable_mcp = true;
  c.mcp_allow_absent_origin = absent_origin;
  app.set_config(std::move(c));
  return app;
}

TEST(McpEndpoint, DefaultsMountNothingAndTheRealRouteAnswers) {
  {
    // MCP is switched on, but no origin is listed and an absent one is not allowed. The endpoint
    // is then not mounted, so both paths answer 404 and not the gate's 403.
    Orlan app = served_app(false);
    core::ScopedLogCapture capture;
    testing::RunningPlatform platform(std::move(app));
    ASSERT_NE(platform.port(), 0) << why_not_started(platform);
    // The arguments are one string with the JSON in single quotes, so the body must not contain a
    // single quote itself.
    EXPECT_EQ(testing::curl("-X POST -H 'content-type: application/json' --data '" + rpc("ping") + "' " +
                            platform.url("/mcp/message"))
                  .status,
              404);
    EXPECT_EQ(testing::curl(platform.url("/mcp/sse")).status, 404);
  }
  testing::RunningPlatform platform(served_app(true));
  ASSERT_NE(platform.port(), 0) << why_not_started(platform);
  const std::string url = platform.url("/mcp/message");
  // Without an id the request would be a notification, yet it is answered, with a null id.
  auto ping = testing::curl("-X POST -H 'content-type: application/json' --data '" + rpc("ping", {}, {}) + "' " + url);
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"jsonrpc":"2.0","id":null,"result":{}})");
  // Browsers send the origin null for pages with an opaque origin, such as sandboxed frames. It is
  // a present origin, so allowing an absent one does not let it in.
  auto browser = testing::curl("-X POST -H 'origin: null' -H 'content-type: application/json' --data '" + rpc("ping") +
                               "' " + url);
  EXPECT_EQ(browser.status, 403);
  EXPECT_EQ(browser.body, "origin not allowed");
  // Beyond 2 MiB the body is refused while it arrives.
  char path[] = "/tmp/mcp-big-XXXXXX";
  // mkstemp writes the final name over the X characters, so path must be a writable array. The
  // body goes through a file because it is too long for a command line.
  int fd = ::mkstemp(path);
  // The filler alone is 2 MiB, 2,097,152 bytes, so the JSON around it puts the body just over the
  // limit.
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"p":")" + std::string(2 * 1024 * 1024, 'a') +
                    "\"}}";
  // The file has to hold the entire body; a short write could leave it under the limit and the
  // request would be accepted.
  ASSERT_EQ(::write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  ::close(fd);
  auto large = testing::curl("-X POST -H 'content-type: application/json' --data-binary @" + std::string(path) + " " + url);
  ::unlink(path);
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, "Failed to buffer the request body: length limit exceeded");
  auto probe = testing::curl(platform.url("/mcp/sse"));
  // Five tools, since served_app leaves out the guarded handler.
  EXPECT_EQ(probe.body, R"({"status":"connected","tools_available":5,"type":"mcp_sse"})");
}

// MCP served to non-browser clients behind the platform's JWT plugin (with `rbac` when given).
bool with_mcp_and_auth(Orlan& app, std::optional<auth::RbacConfig> rbac = std::nullopt) {
  OrlanConfig c = app.config();
  c.enable_mcp = true;
  c.mcp_allow_absent_origin = true;
  app.set_config(std::move(c));
  pipeline::OrlanAuthPlugin plugin;
  // The same key as token() and the tests' own signing calls, so the platform accepts the tokens
  // they make.
  plugin.jwt = auth::JwtConfig::create(kSecret);
  plugin.rbac = std::move(rbac);
  // The result is reduced to a bool so that the tests can assert it before they start the
  // platform.
  return app.add_auth(std::move(plugin)).has_value();
}

TEST(McpEndpoint, PlatformAuthWrapsOnlyTheMessageRouteInsideTheGate) {
  Orlan app = app_with_handlers();  // with the guarded handler: an auth plugin is installed
  ASSERT_TRUE(with_mcp_and_auth(app));
  testing::RunningPlatform platform(std::move(app));
  ASSERT_NE(platform.port(), 0) << why_not_started(platform);
  const std::string url = platform.url("/mcp/message");
  // Signed here directly from claims with a role, which is what the guard on the tool looks at.
  const std::string admin = *auth::JwtConfig::create(kSecret).create_token(auth::JwtClaims::create("root").with_role("admin"));
  // Within this test the name call is this string and hides the helper function of the same name.
  // It ends with a space so that a URL can be appended.
  const std::string call = "-X POST -H 'content-type: application/json' --data '" +
                           rpc("tools/call", R"({"name":"guarded"})") + "' ";
  // The probe is not authenticated; the message route is.
  EXPECT_EQ(testing::curl(platform.url("/mcp/sse")).status, 200);
  // The platform's plugin insists on a token for this route, unlike the in-process authenticator,
  // which serves a request that has none.
  EXPECT_EQ(testing::curl(call + url).status, 401);
  // The gate runs first: a refused origin never reaches the authentication layers.
  auto refused = testing::curl("-H 'Origin: https://evil.example' " + call + url);
  // This request has no token either, so a 403 in place of the 401 above shows which check comes
  // first.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "origin not allowed");
  // With the platform's JWT the guarded tool is reachable: its claims reach the route guard.
  auto allowed = testing::curl("-H 'Authorization: Bearer " + admin + "' " + call + url);
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.body, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"true","type":"text"}]}})");
}

TEST(McpEndpoint, RoutePermissionsBindHandlerToolsOnThePlatform) {
  Orlan app = testing::local_app();
  auto runs = std::make_shared<std::atomic<int>>(0);
  // The counting handler stands under the name echo, whose route needs echo.call, so a run by the
  // user role would show in the counter.
  app.handler(HandlerEntry{"echo", counting(runs), std::nullopt, std::nullopt});
  app.handler(HandlerEntry{"abc", returning(Value(std::string("abc"))), std::nullopt, std::nullopt});
  ASSERT_TRUE(with_mcp_and_auth(app, tool_permissions()));
  testing::RunningPlatform platform(std::move(app));
  ASSERT_NE(platform.port(), 0) << why_not_started(platform);
  const std::string user = *auth::JwtConfig::create(kSecret).create_token(auth::JwtClaims::create("bob").with_role("user"));
  const std::string bearer = "-H 'Authorization: Bearer " + user + "' -H 'content-type: application/json' ";
  // Posts with the user's token to any path, so the handler's own route and the MCP route are
  // tried with the same identity.
  auto post = [&](const std::string& path, const std::string& body) {
    return testing::curl("-X POST " + bearer + "--data '" + body + "' " + platform.url(path));
  };
  // The role is refused on the handler's own route...
  EXPECT_EQ(post("/api/echo", "{}").status, 403);
  // ...and so through MCP: not listed, and a call is a JSON-RPC error that runs nothing.
  auto listed = post("/mcp/message", rpc("tools/list"));
  EXPECT_EQ(listed.status, 200);
  // tool_names() reads an http::Response, so the body fetched by curl is wrapped in one.
  http::Response as_response = http::Response::json(200, listed.body);
  EXPECT_EQ(tool_names(as_response), (std::vector<std::string>{"abc"}));
  auto called = post("/mcp/message", rpc("tools/call", R"({"name":"echo"})"));
  EXPECT_EQ(called.status, 200);
  EXPECT_EQ(called.body, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tool not found: echo"}})");
  // Covers both attempts: neither the direct route nor the MCP call reached the handler.
  EXPECT_EQ(runs->load(), 0);
  // The permitted tool still answers on the same platform with the same token, so the refusals
  // above are specific to echo.
  EXPECT_EQ(post("/mcp/message", rpc("tools/call", R"({"name":"abc"})")).body,
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"\"abc\"","type":"text"}]}})");
}

TEST(McpEndpoint, SdkClientOverStreamableHttp) {
  if (!peer::node_peer_available("@modelcontextprotocol/sdk")) {
    const char* ci = std::getenv("CI");
    // On a developer's machine a missing peer skips the test, but in CI it fails, so that coverage
    // of the SDK cannot vanish unnoticed.
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "the MCP SDK test peer is not installed";
    GTEST_SKIP() << "node or the MCP SDK test peer is not installed (scripts/install-deps)";
  }
  Orlan app = served_app(true);
  (void)app.set_mcp_auth(McpAuthenticator(true, {McpAuthMethod::jwt(kSecret)}));
  auto permissions = std::make_shared<mcp::PermissionManager>();
  // Only echo and abc are granted, and the client's listing below holds exactly those two, so the
  // permission manager filters the listing as well as the calls. The denials still report a
  // scope_count of 1 with two grants registered, which matches the single permission in the token.
  permissions->register_grant("tools:call", "echo");
  permissions->register_grant("tools:call", "abc");
  mcp::McpGovernanceConfig config;
  // Governance itself allows everything here, so each -32000 below comes from the permission
  // manager.
  config.default_policy = mcp::McpDefaultPolicy::Allow;
  app.set_mcp_governance_gate(McpGovernanceGate{*mcp::McpGovernanceEnforcer::create(config), permissions, false});
  testing::RunningPlatform platform(std::move(app));
  ASSERT_NE(platform.port(), 0) << why_not_started(platform);
  const std::string script = std::string(RUDIVIR_SOURCE_DIR) + "/src/orlan/tests/peers/mcp_sdk_client.cjs";
  // The script receives the endpoint and the token as one JSON object and returns a document with
  // one member for each step it tried.
  core::Value got = peer::run_node_script(
      script, R"({"url":")" + platform.url("/mcp/message") + R"(","token":")" +
                  token("alice", R"(,"permissions":["tools:call"])") + "\"}");
  const std::string all = core::to_json(got);
  // Looks up a member and gives a null value when it is missing, so nested lookups never follow a
  // null pointer and a missing step appears as "null" in the comparison. The null is static
  // because a reference to it is returned.
  auto at = [](const core::Value& v, std::string_view key) -> const core::Value& {
    static const core::Value null;
    const core::Value* m = peer::member(v, key);
    return m == nullptr ? null : *m;
  };
  EXPECT_EQ(core::to_json(at(at(at(got, "connect"), "ok"), "server")), R"({"name":"rudivir-orlan","version":"4.47.2"})")
      << all;
  EXPECT_EQ(core::to_json(at(got, "ping")), R"({"ok":{}})") << all;
  EXPECT_EQ(core::to_json(at(at(got, "listTools"), "names")), R"(["echo","abc"])") << all;
  // Only text comes back: the optional parameter n was not sent, and it is not filled in with a
  // null.
  EXPECT_EQ(core::to_json(at(got, "callEcho")), R"({"ok":{"content":[{"text":"{\"text\":\"hi\"}","type":"text"}]}})")
      << all;
  // The permission manager runs before the lookup, so an ungranted unknown tool is a denial.
  EXPECT_EQ(core::to_json(at(at(got, "callUnknown"), "error")),
            R"j({"code":-32000,"message":"MCP error -32000: permission denied: permission denied for tool 'nope' (scope_count=1)"})j")
      << all;
  // The tool boom exists but is not granted, and it gets the same wording as the unknown tool
  // nope, so the denial does not reveal which tools exist.
  EXPECT_EQ(core::to_json(at(at(got, "callDenied"), "error")),
            R"j({"code":-32000,"message":"MCP error -32000: permission denied: permission denied for tool 'boom' (scope_count=1)"})j")
      << all;
  // notifications/initialized is answered 200 with a -32601 body, not 202: the SDK reads no
  // body for a POST that carries no request, so it neither fails nor reports anything.
  EXPECT_EQ(core::to_json(at(got, "transportErrors")), "0") << all;
}

}  // namespace
}  // namespace rudivir::orlan

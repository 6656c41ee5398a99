/*
 * Pins down how an OrlanError becomes an HTTP response and what gets logged on the way. The cases
 * build errors through the factory functions, pass them to to_response, and compare status, body
 * and headers exactly, so a change in wording or JSON key order fails here. Client bodies and
 * internal messages are checked separately, because several errors answer with generic text while
 * message() keeps the full detail. A log capture then shows where that detail ends up.
 */
#include "orlan/orlan_error.h"

#include "core/log.h"

#include <gtest/gtest.h>

namespace rudivir::orlan {
namespace {

// Rows fall into three groups: client errors that echo their detail, client errors reduced to
// "Request rejected", and 500s reduced to "internal server error". Typed statuses bypass the JSON
// envelope and send their body as given; 418 and 204 are kept, while 42 and 1000 become 500.
TEST(OrlanErrorTest, AnswersTable) {
  // Bodies are raw strings. The reserved-key row needs the custom j delimiter because its text
  // contains a parenthesis followed by a quote, which would end a plain raw string early.
  struct Case {
    OrlanError error;
    std::uint16_t status;
    std::string body;
  } cases[] = {
      {OrlanError::handler_not_found("greet"), 404, R"({"error":"handler not found: greet","code":"HANDLER_NOT_FOUND"})"},
      {OrlanError::invalid_input("secret detail"), 400, R"({"error":"Request rejected","code":"INVALID_INPUT"})"},
      {OrlanError::missing_param("name"), 400, R"({"error":"missing required parameter: name","code":"MISSING_PARAM"})"},
      {OrlanError::duplicate_handler("a"), 409, R"({"error":"duplicate handler name: a","code":"DUPLICATE_HANDLER"})"},
      {OrlanError::execution(runtime::RuntimeError::internal("boom")), 500, R"({"error":"internal server error","code":"EXECUTION_ERROR"})"},
      {OrlanError::serialization("s"), 400, R"({"error":"Request rejected","code":"SERIALIZATION_ERROR"})"},
      {OrlanError::bind("b"), 500, R"({"error":"internal server error","code":"BIND_ERROR"})"},
      {OrlanError::mcp("m"), 400, R"({"error":"Request rejected","code":"MCP_ERROR"})"},
      {OrlanError::plugin("p"), 500, R"({"error":"internal server error","code":"PLUGIN_ERROR"})"},
      {OrlanError::config("bad setting"), 500, R"({"error":"internal server error","code":"CONFIG_ERROR"})"},
      {OrlanError::route_conflict("/x"), 409, R"({"error":"route conflict: /x","code":"ROUTE_CONFLICT"})"},
      {OrlanError::auth_required("token"), 401, R"({"error":"authentication required: token","code":"AUTH_REQUIRED"})"},
      {OrlanError::forbidden("role"), 403, R"({"error":"insufficient privileges: role","code":"FORBIDDEN"})"},
      {OrlanError::depth_exceeded("handler response", 256), 400,
       R"({"error":"nesting depth exceeded (256) while walking handler response","code":"DEPTH_EXCEEDED"})"},
      {OrlanError::fanout_exceeded("MCP/HTTP arguments", 1024, FanoutUnit::ObjectKeys), 400,
       R"({"error":"fanout exceeded (1024 object keys) while walking MCP/HTTP arguments","code":"FANOUT_EXCEEDED"})"},
      {OrlanError::reserved_input_key("__x__"), 400,
       R"j({"error":"reserved input key `__x__` is assigned by the server and cannot be supplied by a client (RESERVED_INPUT_KEY)","code":"RESERVED_INPUT_KEY"})j"},
      {OrlanError::typed_status(418, "{}"), 418, "{}"},
      {OrlanError::typed_status(42, "{}"), 500, "{}"},
      {OrlanError::typed_status(1000, "{}"), 500, "{}"},
      {OrlanError::typed_status(204, "{\"a\":1}"), 204, "{\"a\":1}"},
      {OrlanError::internal("quote \" and \n"), 500, R"({"error":"internal server error","code":"INTERNAL_ERROR"})"},
  };
  // The streamed message identifies the failing row, since all rows share these assertions.
  for (const Case& c : cases) {
    http::Response r = to_response(c.error);
    EXPECT_EQ(r.status, c.status) << c.error.message();
    EXPECT_EQ(r.body, c.body) << c.error.message();
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
  }
  // Status 1 is harmless here because code() is read straight from the error, without building a
  // response.
  EXPECT_EQ(OrlanError::typed_status(1, "").code(), "TYPED_STATUS");
  EXPECT_EQ(OrlanError::typed_status_with_headers(1, "", {}).code(), "TYPED_STATUS");
  auto run_failed = OrlanError::execution(runtime::RuntimeError::internal("x"));
  EXPECT_EQ(run_failed.message(), "execution error: " + runtime::RuntimeError::internal("x").message());
  // A fatal assertion, so the dereference below never runs on a null pointer.
  ASSERT_NE(run_failed.runtime_error(), nullptr);
  EXPECT_EQ(run_failed.runtime_error()->kind(), runtime::RuntimeError::Kind::Internal);
  EXPECT_EQ(OrlanError::typed_status(418, "").message(), "handler-raised typed status 418");
  EXPECT_EQ(OrlanError::typed_status_with_headers(418, "", {}).message(), "handler-raised typed status 418 with headers");
  EXPECT_EQ(OrlanError::internal("on_reload not implemented").message(), "internal error: on_reload not implemented");
}

TEST(OrlanErrorTest, TypedHeadersReplaceThenAppendAndSkipUnusable) {
  // Repeated x-v values must both survive in order, while content-type must displace the default
  // application/json. The name with a space and the value with a carriage return are dropped
  // without failing the response.
  auto e = OrlanError::typed_status_with_headers(
      201, "created",
      {{"x-v", "1"}, {"x-v", "2"}, {"bad name", "3"}, {"content-type", "text/plain"}, {"x-cr", "a\rb"}, {"x-ok", "ok"}});
  http::Response r = to_response(e);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "created");
  EXPECT_EQ(r.headers.get_all("x-v"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(r.headers.get_all("content-type"), (std::vector<std::string_view>{"text/plain"}));
  EXPECT_FALSE(r.headers.contains("x-cr"));
  EXPECT_EQ(r.headers.get("x-ok"), "ok");
  // Two x-v entries, content-type and x-ok make four; the dropped pairs add nothing.
  EXPECT_EQ(r.headers.size(), 4u);

  // A flood of carried pairs is cut, not fatal.
  OrlanError::HeaderPairs many(10000, {"x-many", "v"});
  // The extra one is the default content-type, which x-many does not replace.
  EXPECT_EQ(to_response(OrlanError::typed_status_with_headers(200, "", many)).headers.size(), 1 + kMaxCarriedHeaders);
}

TEST(OrlanErrorTest, DetailGoesOnlyToTheLog) {
  // Must exist before the conversions so that it records their events.
  core::ScopedLogCapture capture;
  to_response(OrlanError::invalid_input("the secret"));
  to_response(OrlanError::config("bad port"));
  to_response(OrlanError::missing_param("p"));
  auto events = capture.events();
  // Three errors give three events: two for invalid_input, one for config and none for
  // missing_param, whose detail already reaches the client.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "orlan.api_error.redacted_detail");
  EXPECT_EQ(events[0].field("error"), "invalid input: the secret");
  EXPECT_EQ(events[1].event, "orlan.api_error status=4xx detail redacted from client body");
  EXPECT_FALSE(events[1].has_field("error"));
  // Length of the whole message, prefix included: 15 characters of "invalid input: " plus 10 of
  // "the secret".
  EXPECT_EQ(events[1].field("detail_len"), "25");
  EXPECT_EQ(events[2].event, "orlan.api_error status=5xx");
  EXPECT_EQ(events[2].level, core::LogLevel::Error);
  EXPECT_EQ(events[2].field("error"), "configuration error: bad port");
  EXPECT_EQ(events[2].target, "rudivir_orlan::error");
}

TEST(OrlanErrorTest, SmallJsonAnswers) {
  // This helper puts code before error, the reverse of the to_response bodies above.
  EXPECT_EQ(json_error_response(401, "authentication required", "AUTH_REQUIRED").body,
            R"({"code":"AUTH_REQUIRED","error":"authentication required"})");
  // The quotes in the reason check that it is JSON-escaped rather than pasted into the body.
  http::Response g = governance_block_response("policy \"x\"");
  EXPECT_EQ(g.status, 403);
  EXPECT_EQ(g.body, R"({"error":"blocked","reason":"policy \"x\""})");
  EXPECT_EQ(malformed_request_response("r").body, R"({"error":"malformed_request","reason":"r"})");
}

}  // namespace
}  // namespace rudivir::orlan

/*
 * Checks the JSON-RPC endpoint byte for byte: which fault in a request is reported, with which
 * code, message and reason, and which check wins when several would fail. The tests make a service
 * with the fixture, send a body and headers through post and compare the whole answer text, so a
 * change of member order or wording breaks them. One table holds the refusals, a second test holds
 * the versions, content types and ids that get through, and a third shows that a refused call
 * leaves no task behind. The last one calls the header and version helpers directly, without a
 * service.
 */
#include "a2a/endpoint.h"

#include <gtest/gtest.h>

#include "a2a/tests/service_fixture.h"

namespace rudivir::a2a {
namespace {

using testing::post;

// Stops inside the open reason string, so whoever appends the reason must also close that string,
// the detail, the data array, the error and the answer.
constexpr std::string_view kInfo = R"({"@type":"type.googleapis.com/google.rpc.ErrorInfo","domain":"a2a-protocol.org","reason":")";

// The id is spliced in as raw JSON: a string id has to arrive with its quotes, as R"("a")", while
// 7 and null go in bare. The message goes through to_json instead, so the quotes in jsonrpc must
// be "2.0" come out escaped as they do on the wire.
std::string refusal(std::string_view id, int code, std::string_view message, std::string_view reason) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":)" + core::to_json(core::Value(std::string(message))) + R"(,"data":[)" + std::string(kInfo) +
         std::string(reason) + R"("}]}})";
}

// Well formed, but it asks for a task the fresh service does not hold, so passing every envelope
// check shows up as a task-not-found error and not as a result.
constexpr std::string_view kGet = R"({"jsonrpc":"2.0","id":7,"method":"GetTask","params":{"id":"nope"}})";

// A refusal echoes the id whenever that id is usable, even if another member is at fault: "a"
// comes back although jsonrpc is the number 2. It falls back to null when the body does not parse,
// is not an object, or has a missing or unacceptable id.
TEST(A2aEndpoint, EnvelopeRefusals) {
  auto service = testing::make_service(testing::task_executor());
  // Acceptable headers, so that in the rows using them the body alone decides the answer.
  const HeaderList ok{{"Content-Type", "application/json"}, {"A2A-Version", "1.0"}};
  struct Case {
    std::string body;
    HeaderList headers;
    std::string answer;
  };
  // The row closes these 200 brackets again, so the text is balanced JSON and its depth alone
  // makes it a parse error.
  const std::string nested(200, '[');
  // The id 18446744073709551615 is a whole number but lies above the int64 maximum of
  // 9223372036854775807, and it gets the same refusal as 1.5. A missing A2A-Version and a blank
  // one are both answered as 0.3. The value " 1 " is trimmed before it is quoted in the message,
  // then fails because it has no minor part.
  const Case cases[] = {
      {"", ok, refusal("null", -32700, "parse error", "PARSE_ERROR")},
      {"{}x", ok, refusal("null", -32700, "parse error", "PARSE_ERROR")},
      {nested + std::string(200, ']'), ok, refusal("null", -32700, "parse error", "PARSE_ERROR")},
      // Parsing comes before the Content-Type.
      {"{", {{"Content-Type", "text/plain"}}, refusal("null", -32700, "parse error", "PARSE_ERROR")},
      {std::string(kGet), {{"Content-Type", "text/plain"}, {"A2A-Version", "1.0"}},
       refusal("7", -32600, "Content-Type must be application/json, got 'text/plain'", "INVALID_REQUEST")},
      {std::string(kGet), {{"A2A-Version", "1.0"}},
       refusal("7", -32600, "Content-Type must be application/json, got '(absent)'", "INVALID_REQUEST")},
      {"[1]", ok, refusal("null", -32600, "request body must be a JSON object", "INVALID_REQUEST")},
      {R"({"jsonrpc":2,"id":"a","method":"GetTask"})", ok, refusal(R"("a")", -32600, "jsonrpc member is required", "INVALID_REQUEST")},
      {R"({"jsonrpc":"1.0","id":-3,"method":"GetTask"})", ok,
       refusal("-3", -32600, "jsonrpc must be \"2.0\", got \"1.0\"", "INVALID_REQUEST")},
      {R"({"jsonrpc":"2.0","method":"GetTask"})", ok, refusal("null", -32600, "id member is required", "INVALID_REQUEST")},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"GetTask"})", ok,
       refusal("null", -32600, "JSON-RPC id must be a non-fractional number", "INVALID_REQUEST")},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"GetTask"})", ok,
       refusal("null", -32600, "JSON-RPC id must be a non-fractional number", "INVALID_REQUEST")},
      {R"({"jsonrpc":"2.0","id":true,"method":"GetTask"})", ok,
       refusal("null", -32600, "JSON-RPC id must be string, integer, or null", "INVALID_REQUEST")},
      {R"({"jsonrpc":"2.0","id":"01","method":5})", ok,
       refusal(R"("01")", -32600, "method member is required and must be a string", "INVALID_REQUEST")},
      // The method is checked before the version.
      {R"({"jsonrpc":"2.0","id":2,"method":"FetchTask"})", {{"Content-Type", "application/json"}},
       refusal("2", -32601, "'FetchTask' is not an A2A v1.0 method", "METHOD_NOT_FOUND")},
      {R"({"jsonrpc":"2.0","id":2,"method":"gettask"})", ok,
       refusal("2", -32601, "'gettask' is not an A2A v1.0 method", "METHOD_NOT_FOUND")},
      {std::string(kGet), {{"Content-Type", "application/json"}},
       refusal("7", -32009, "A2A-Version 0.3 is not served by this interface; supported: 1.0", "VERSION_NOT_SUPPORTED")},
      {std::string(kGet), {{"Content-Type", "application/json"}, {"a2a-version", "  "}},
       refusal("7", -32009, "A2A-Version 0.3 is not served by this interface; supported: 1.0", "VERSION_NOT_SUPPORTED")},
      {std::string(kGet), {{"Content-Type", "application/json"}, {"A2A-Version", "2.0"}},
       refusal("7", -32009, "A2A-Version 2.0 is not served by this interface; supported: 1.0", "VERSION_NOT_SUPPORTED")},
      {std::string(kGet), {{"Content-Type", "application/json"}, {"A2A-Version", "1.0.0.0"}},
       refusal("7", -32009, "malformed A2A-Version '1.0.0.0': more than three dot-separated components", "VERSION_NOT_SUPPORTED")},
      {std::string(kGet), {{"Content-Type", "application/json"}, {"A2A-Version", "1.0.x"}},
       refusal("7", -32009, "malformed A2A-Version '1.0.x': patch component is not a number", "VERSION_NOT_SUPPORTED")},
      {std::string(kGet), {{"Content-Type", "application/json"}, {"A2A-Version", " 1 "}},
       refusal("7", -32009, "malformed A2A-Version '1': minor is not a number", "VERSION_NOT_SUPPORTED")},
      {std::string(kGet), {{"Content-Type", "application/json"}, {"A2A-Version", "x.0"}},
       refusal("7", -32009, "malformed A2A-Version 'x.0': major is not a number", "VERSION_NOT_SUPPORTED")},
      // Streaming is not offered, so its route is missing.
      {R"({"jsonrpc":"2.0","id":3,"method":"SendStreamingMessage"})", ok,
       refusal("3", -32004, "SendStreamingMessage is not supported by this agent at A2A-Version 1.0", "UNSUPPORTED_OPERATION")},
      {R"({"jsonrpc":"2.0","id":3,"method":"GetExtendedAgentCard"})", ok,
       refusal("3", -32004, "GetExtendedAgentCard is not supported by this agent at A2A-Version 1.0", "UNSUPPORTED_OPERATION")},
  };
  // Many rows share the kGet body and differ only in their headers, so after a failure the
  // expected answer tells the rows apart better than the printed body.
  for (const auto& c : cases) EXPECT_EQ(post(service, c.body, c.headers), c.answer) << c.body;
}

// Reaching the task-not-found error is the sign of success here, since it means that the envelope
// was accepted and the method ran.
TEST(A2aEndpoint, AcceptedVersionsContentTypesAndIds) {
  auto service = testing::make_service(testing::task_executor());
  // Begins right after the id, so that each check can put its own id in front.
  const std::string not_found = R"(,"error":{"code":-32001,"message":"no task with id 'nope'","data":[)" +
                                std::string(kInfo) + R"(TASK_NOT_FOUND"}]}})";
  // Major and minor decide the match and a patch number is let through, as in 1.0.7. Outer blanks,
  // a plus sign and leading zeros do not change the numbers, so "01.00" still counts as 1.0.
  for (std::string_view version : {"1.0", " 1.0 ", "1.0.7", "+1.0", "01.00", "1.+0"}) {
    // Three leniencies at once: a lower-case header name, a media type in mixed case and a charset
    // parameter after it.
    EXPECT_EQ(post(service, kGet, {{"content-type", "Application/JSON; charset=utf-8"}, {"A2A-Version", std::string(version)}}),
              R"({"jsonrpc":"2.0","id":7)" + not_found)
        << version;
  }
  // Ids come back in the form they came in.
  const std::pair<std::string_view, std::string_view> ids[] = {{R"("12")", R"("12")"}, {"-9223372036854775808", "-9223372036854775808"}, {"null", "null"}};
  // The string "12" must keep its quotes and not turn into a number, and -9223372036854775808 is
  // the smallest int64, the lower end of the accepted integers.
  for (const auto& [in, out] : ids) {
    const std::string body = R"({"jsonrpc":"2.0","id":)" + std::string(in) + R"(,"method":"GetTask","params":{"id":"nope"}})";
    EXPECT_EQ(post(service, body), R"({"jsonrpc":"2.0","id":)" + std::string(out) + not_found);
  }
}

TEST(A2aEndpoint, RequestedExtensionsAreRefused) {
  auto service = testing::make_service(testing::task_executor());
  const std::string send =
      R"({"jsonrpc":"2.0","id":4,"method":"SendMessage","params":{"message":{"messageId":"m","role":"ROLE_USER","parts":[{"text":"x"}]}}})";
  // The blank entry between the commas is dropped, and the remaining names are listed as quoted
  // strings, with the quote inside b"q escaped.
  EXPECT_EQ(post(service, send, {{"Content-Type", "application/json"}, {"A2A-Version", "1.0"}, {"A2A-Extensions", "a, ,b\"q"}}),
            refusal("4", -32008, R"(unsupported extensions requested: ["a", "b\"q"])", "EXTENSION_SUPPORT_REQUIRED"));
  // Nothing ran and nothing was stored.
  EXPECT_EQ(testing::member_text(testing::result(post(service, R"({"jsonrpc":"2.0","id":5,"method":"ListTasks"})")), "totalSize"), "0");
}

TEST(A2aEndpoint, HeaderRules) {
  // Names match in any case, and of two A2A-Extensions headers the first one counts.
  const RequestHeaders h = read_a2a_headers({{"a2a-extensions", "a, ,b,, c"},
                                             {"A2A-EXTENSIONS", "ignored"},
                                             {"Authorization", "Bearer \x01"},
                                             {"A2A-Version", ""}});
  EXPECT_EQ(split_extension_list(h.a2a_extensions), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(h.authorization);  // a control byte makes the value unreadable
  // A header that is present but empty stays an empty string, unlike the missing Content-Type,
  // which gives no value.
  EXPECT_EQ(h.a2a_version, "");
  EXPECT_FALSE(h.content_type);
  EXPECT_EQ(split_extension_list(std::nullopt), std::vector<std::string>{});
  // The extension names are joined into one header; with an empty list, as in the next check, that
  // header is left out altogether.
  EXPECT_EQ(client_request_headers({1, 0}, {"x", "y"}),
            (HeaderList{{"A2A-Version", "1.0"}, {"Content-Type", "application/json"}, {"A2A-Extensions", "x, y"}}));
  EXPECT_EQ(client_request_headers({1, 0}, {}), (HeaderList{{"A2A-Version", "1.0"}, {"Content-Type", "application/json"}}));
  // 4294967296 is one more than 32 unsigned bits can hold, while 4294967295 in the last check
  // still fits. A minus sign and a blank after the dot are refused too.
  EXPECT_FALSE(parse_protocol_version("4294967296.0"));
  EXPECT_FALSE(parse_protocol_version("1.-0"));
  EXPECT_FALSE(parse_protocol_version("1. 0"));
  ASSERT_TRUE(parse_protocol_version("4294967295.0"));
}

}  // namespace
}  // namespace rudivir::a2a

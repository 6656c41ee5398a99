/*
 * Checks the building blocks of JSON-RPC answers: how an error is written, how a required string
 * parameter is fetched, which context ids are acceptable, and how method names map to the enum.
 * Errors are compared as complete JSON text through error_json, so both the member order and the
 * choice of written details are fixed here.
 */
#include "a2a/jsonrpc.h"

#include <gtest/gtest.h>

#include "core/json_writer.h"

namespace rudivir::a2a {
namespace {

std::string error_json(const A2aError& e) {
  std::string out;
  core::JsonWriter w(out);
  write_jsonrpc_error(w, e);
  return out;
}

// A detail of the client's own kind, used to show that the writer keeps such details out of the
// JSON.
ErrorDetail client_failure() {
  ErrorDetail d;
  d.type = std::string(kClientFailureType);
  d.members.emplace("kind", core::Value(std::string("TIMED_OUT")));
  return d;
}

TEST(A2aJsonRpc, ErrorObjects) {
  EXPECT_EQ(error_json(A2aError::make(A2aErrorKind::TaskNotFound, "cannot subscribe: no such task")),
            R"({"code":-32001,"message":"cannot subscribe: no such task","data":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo",)"
            R"("domain":"a2a-protocol.org","reason":"TASK_NOT_FOUND"}]})");
  // Once the client detail is filtered out nothing remains, and the data member disappears instead
  // of becoming an empty array.
  A2aError only_client{A2aErrorKind::InternalError, "down", {client_failure()}};
  EXPECT_EQ(error_json(only_client), R"({"code":-32603,"message":"down"})");
  // Only the ErrorInfo detail survives the filter. Its metadata is given as b, a and must be
  // written in key order as a, b.
  A2aError mixed{A2aErrorKind::InternalError, "down", {client_failure(), a2a_error_info_detail("INTERNAL_ERROR", {{{"b", "2"}, {"a", "1"}}})}};
  EXPECT_EQ(error_json(mixed),
            R"({"code":-32603,"message":"down","data":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo",)"
            R"("domain":"a2a-protocol.org","metadata":{"a":"1","b":"2"},"reason":"INTERNAL_ERROR"}]})");

  const std::string missing_task_id =
      R"({"code":-32602,"message":"params.taskId is required and must be a string","data":[)"
      R"({"@type":"type.googleapis.com/google.rpc.ErrorInfo","domain":"a2a-protocol.org","reason":"INVALID_PARAMS"},)"
      R"({"@type":"type.googleapis.com/google.rpc.BadRequest","fieldViolations":[{"description":"required field is missing )"
      R"(or not a string","field":"params.taskId"}]}]})";
  // Params that are null, not an object, of the wrong type or without the member all lead to the
  // same error, so a caller cannot tell these cases apart.
  for (std::string_view params : {"null", "[]", R"({"taskId":5})", "{}"}) {
    auto parsed = core::JsonText::parse(params);
    ASSERT_TRUE(parsed);
    auto r = require_string_param(*parsed, "taskId");
    ASSERT_FALSE(r) << params;
    EXPECT_EQ(error_json(r.error()), missing_task_id) << params;
  }
  // The JSON escape is decoded to the single byte 0x01. This helper does not reject control
  // characters; for context ids validate_context_id does that.
  auto ok = require_string_param(*core::JsonText::parse(R"({"taskId":"t\u0001"})"), "taskId");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "t\x01");
}

TEST(A2aJsonRpc, ContextIdRuleAndMethodNames) {
  // The limit counts bytes, not characters: 129 two-byte letters make 258 bytes and are too long,
  // although 129 is well below 256.
  const std::string two_byte_129 = [] {
    std::string s;
    for (int i = 0; i < 129; ++i) s += "\xC3\xA9";
    return s;
  }();
  // C2 85 encodes the control character U+0085 and C2 A0 the no-break space U+00A0, so the check
  // must decode code points; looking for bytes below 0x20 would miss the first.
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"", "must not be empty"},
      {std::string(256, 'a'), std::nullopt},
      {std::string(257, 'a'), "exceeds the maximum length of 256 bytes"},
      {two_byte_129, "exceeds the maximum length of 256 bytes"},
      {"a\tb", "must not contain control characters"},
      {"a\nb", "must not contain control characters"},
      {"a\x7F", "must not contain control characters"},
      {"a\xC2\x85", "must not contain control characters"},
      {"a\xC2\xA0", std::nullopt},
  };
  for (const auto& [id, reason] : cases) EXPECT_EQ(validate_context_id(id), reason) << id;
  EXPECT_EQ(context_id_error("must not be empty").message, "contextId is not acceptable: must not be empty");
  EXPECT_EQ(context_id_error("x").details.size(), 2u);

  EXPECT_EQ(method_from_name("ListTaskPushNotificationConfigs"), A2aMethod::ListTaskPushNotificationConfigs);
  // Pins the numeric value, so inserting or moving an enumerator ahead of this one fails the test.
  EXPECT_EQ(static_cast<int>(*method_from_name("ListTaskPushNotificationConfigs")), 8);
  // Names must match exactly: neither a different case nor a trailing blank is forgiven.
  EXPECT_FALSE(method_from_name("sendMessage"));
  EXPECT_FALSE(method_from_name("SendMessage "));
  // The casts need enumerators that run from 0 to kMethodCount - 1 without gaps; each name must
  // lead back to its own value.
  for (std::size_t i = 0; i < kMethodCount; ++i)
    EXPECT_EQ(method_from_name(method_name(static_cast<A2aMethod>(i))), static_cast<A2aMethod>(i));
}

}  // namespace
}  // namespace rudivir::a2a

/*
 * Pins down, with GoogleTest cases, the exact text that JSON-RPC requests, responses, errors and
 * ids are written as, what their readers accept or refuse, and how raw messages are classified and
 * matched to a request. Most tests are tables of literal inputs run through one loop, with the
 * input streamed into the failure message where it helps to find the row. The records' to_json()
 * output serves as the reference for the functions that write straight into a string buffer. The
 * tests share no state beyond two small parsing helpers, so they can run in any order.
 */
#include "mcp/protocol/jsonrpc.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/json.h"
#include "mcp/protocol/response_match.h"

namespace rudivir::mcp {
namespace {

using core::Value;
using Kind = JsonRpcMessageClass::Kind;

// Dereferences the parse result unchecked, so pass only literals known to be valid JSON. The same
// holds for exact() below.
Value json(std::string_view text) { return *core::read_json_value(text); }
core::JsonText exact(std::string_view text) { return *core::JsonText::parse(text); }

// Two orders apply at once: the envelope keeps jsonrpc, method, params, id, while keys inside a
// value are sorted. That is why params given as b, a come out as a, b.
TEST(JsonRpcTest, WritesMembersInDeclarationOrderAndSortsValues) {
  auto request = JsonRpcRequest::request("tools/call", exact(R"({"b":1,"a":[true,null]})"), JsonRpcId::number(7));
  EXPECT_EQ(request.to_json(), R"({"jsonrpc":"2.0","method":"tools/call","params":{"a":[true,null],"b":1},"id":7})");
  // A notification leaves out both params and id instead of writing them as null.
  auto note = JsonRpcRequest::notification("notifications/initialized");
  EXPECT_TRUE(note.is_notification());
  EXPECT_EQ(note.to_json(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  // Unlike a request, a response without an id still writes the member, as null.
  EXPECT_EQ(JsonRpcResponse::success(std::nullopt, exact("{}")).to_json(), R"({"jsonrpc":"2.0","id":null,"result":{}})");
  auto failure = JsonRpcResponse::failure(JsonRpcId::string("a\"b"), JsonRpcError::method_not_found("x"));
  EXPECT_EQ(failure.to_json(),
            R"({"jsonrpc":"2.0","id":"a\"b","error":{"code":-32601,"message":"Method not found: x"}})");
  EXPECT_EQ(JsonRpcError::invalid_request(exact(R"({"maxMessageBytes":64})")).to_json(),
            R"({"code":-32600,"message":"Invalid Request","data":{"maxMessageBytes":64}})");
}

// Checks that both write_request_into overloads give byte for byte what the record's to_json()
// gives.
TEST(JsonRpcTest, RequestsWrittenIntoABufferMatchTheRecord) {
  struct Case {
    std::string method;
    std::optional<std::string> params;
    JsonRpcId id;
  };
  // The params here are already compact with sorted keys, because they are compared with the
  // record's sorted output. The rows also cover a method and an id that need escaping, the largest
  // signed 64-bit id, and an integer above that range inside params.
  const std::vector<Case> cases = {
      {"ping", std::nullopt, JsonRpcId::number(1)},
      {"tools/call", R"({"arguments":{"text":"a\"b"},"name":"echo"})", JsonRpcId::number(9223372036854775807)},
      {"m\"\n", "[18446744073709551615]", JsonRpcId::string("x\"y")},
  };
  // Declared outside the loop so that each pass starts with the previous message still in the
  // buffer. The writer must replace the contents, not append to them.
  std::string buffer = "left over from an earlier message";
  for (const auto& c : cases) {
    // Stays empty when the case has no params, so the record omits the member just as the buffer
    // writer must.
    std::optional<core::JsonText> params;
    if (c.params) params = exact(*c.params);
    write_request_into(buffer, c.method, c.params, c.id);
    EXPECT_EQ(buffer, JsonRpcRequest::request(c.method, params, c.id).to_json());
    if (c.params) {
      // The params appended in place, into a buffer holding an earlier message.
      std::string appended = "left over from an earlier message";
      // This overload takes the size of the params and a callback that appends them. The callback
      // here adds exactly the announced number of bytes.
      write_request_into(appended, c.method, c.params->size(), [&](std::string& out) { out += *c.params; }, c.id);
      EXPECT_EQ(appended, buffer);
    }
  }
}

TEST(JsonRpcTest, SuccessHeadsCompleteToTheRecordsText) {
  // The smallest 64-bit id is spelled as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal before the minus sign is applied.
  const std::vector<std::pair<std::optional<JsonRpcId>, std::string>> cases = {
      {JsonRpcId::number(1), "{}"},
      {JsonRpcId::number(-9223372036854775807 - 1), R"({"content":[{"text":"a\"b","type":"text"}]})"},
      {JsonRpcId::string("x\"y\u2028"), "[18446744073709551615]"},
      {std::nullopt, "null"},
  };
  for (const auto& [id, result] : cases) {
    // In contrast to write_request_into, the head is appended, so the text already in the string
    // must survive.
    std::string out = "kept";
    // The head stops right where the result value belongs. The caller supplies the value and the
    // closing brace: for id 1 and result {}, the whole is
    // kept{"jsonrpc":"2.0","id":1,"result":{}}.
    append_success_head(out, id);
    out += result;
    out += '}';
    EXPECT_EQ(out, "kept" + JsonRpcResponse::success(id, exact(result)).to_json());
  }
}

TEST(JsonRpcTest, JsonValuesKeepIntegersExactAndKinds) {
  // Both numbers sit at the edge of 64 bits, unsigned maximum and signed minimum. Going through a
  // double would turn 18446744073709551615 into 18446744073709551616. The keys are already sorted,
  // so the output can be compared with the input itself.
  const std::string text =
      R"({"jsonrpc":"2.0","method":"m","params":{"big":18446744073709551615,"neg":-9223372036854775808},"id":1})";
  auto request = JsonRpcRequest::from_json(text);
  ASSERT_TRUE(request.has_value()) << request.error().to_string();
  EXPECT_EQ(request->to_json(), text);
  // 1 and 1.0 are different values.
  EXPECT_NE(*JsonRpcRequest::from_json(R"({"jsonrpc":"2.0","method":"m","params":[1]})"),
            *JsonRpcRequest::from_json(R"({"jsonrpc":"2.0","method":"m","params":[1.0]})"));
  // Equality ignores key order and whitespace within params.
  EXPECT_EQ(*JsonRpcRequest::from_json(R"({"jsonrpc":"2.0","method":"m","params":{"b":1,"a":2}})"),
            *JsonRpcRequest::from_json(R"({"jsonrpc":"2.0","method":"m","params":{"a":2, "b":1}})"));
  auto response = JsonRpcResponse::from_json(R"({"jsonrpc":"2.0","id":1,"result":[18446744073709551615]})");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->result->text(), "[18446744073709551615]");
}

TEST(JsonRpcTest, StandardErrorObjects) {
  // method_not_found puts a prefix before its argument, while invalid_params and internal_error
  // use theirs as the whole message. None of these calls sets data.
  const std::vector<std::tuple<JsonRpcError, std::int32_t, std::string>> cases = {
      {JsonRpcError::parse_error(), -32700, "Parse error"},
      {JsonRpcError::invalid_request(), -32600, "Invalid Request"},
      {JsonRpcError::method_not_found("ping"), -32601, "Method not found: ping"},
      {JsonRpcError::invalid_params("bad"), -32602, "bad"},
      {JsonRpcError::internal_error("oops"), -32603, "oops"},
  };
  for (const auto& [error, code, message] : cases) {
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.message, message);
    EXPECT_FALSE(error.data.has_value());
  }
}

TEST(JsonRpcTest, ReadsRequestsAndRoundTrips) {
  // The typed reader takes a null id as absent, which makes this a notification.
  // classify_jsonrpc_message treats the same id as present, as the Classification test shows.
  auto notification = JsonRpcRequest::from_json(R"({"jsonrpc":"2.0","method":"m","id":null})");
  ASSERT_TRUE(notification.has_value());
  EXPECT_TRUE(notification->is_notification());

  // Records can also be read from an array, by position: version, method, params, id. Here the
  // trailing id is left out and reads as absent.
  auto positional = JsonRpcRequest::from_json(R"(["2.0","m",{"x":1}])");
  ASSERT_TRUE(positional.has_value()) << positional.error().to_string();
  EXPECT_EQ(positional->params, exact(R"({"x":1})"));
  EXPECT_FALSE(positional->id.has_value());

  // Members may come in any order, and a version other than 2.0 is read without complaint. The
  // records are compared, not the texts, since writing moves id to the end.
  for (const char* text : {R"({"id":-5,"method":"m","jsonrpc":"2.0","params":[1]})",
                           R"({"jsonrpc":"1.0","method":"m","id":"abc"})"}) {
    auto read = JsonRpcRequest::from_json(text);
    ASSERT_TRUE(read.has_value()) << text;
    auto again = JsonRpcRequest::from_json(read->to_json());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *read);
  }
}

TEST(JsonRpcTest, ReadingFailures) {
  struct Case {
    std::string text;
    std::string message;  // without position
    int which;            // 0 request, 1 response, 2 error
  };
  // Several rows sit just past a limit: id 9223372036854775808 is one above the signed 64-bit
  // maximum, and code 2147483648 is one above the 32-bit one. Callers that match on message text
  // depend on this exact wording.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"m","id":1,"extra":0})",
       "unknown field `extra`, expected one of `jsonrpc`, `method`, `params`, `id`", 0},
      {R"({"jsonrpc":"2.0","method":"m","method":"n"})", "duplicate field `method`", 0},
      {R"({"jsonrpc":"2.0"})", "missing field `method`", 0},
      {R"({"jsonrpc":2,"method":"m"})", "invalid type: integer `2`, expected a string", 0},
      {R"({"jsonrpc":"2.0","method":"m","id":1.5})", "data did not match any variant of untagged enum JsonRpcId", 0},
      {R"({"jsonrpc":"2.0","method":"m","id":true})", "data did not match any variant of untagged enum JsonRpcId", 0},
      {R"({"jsonrpc":"2.0","method":"m","id":9223372036854775808})",
       "data did not match any variant of untagged enum JsonRpcId", 0},
      {R"({"jsonrpc":"2.0","method":"m","id":[1]})", "data did not match any variant of untagged enum JsonRpcId", 0},
      {R"(["2.0"])", "invalid length 1, expected struct JsonRpcRequest with 4 elements", 0},
      {R"({"jsonrpc":"2.0","method":"m"} x)", "trailing characters", 0},
      {R"({"id":1,"result":{}})", "missing field `jsonrpc`", 1},
      {R"([])", "invalid length 0, expected struct JsonRpcResponse with 4 elements", 1},
      {R"(["2.0"])", "invalid length 1, expected struct JsonRpcResponse with 4 elements", 1},
      {R"( [ "2.0" ] )", "invalid length 1, expected struct JsonRpcResponse with 4 elements", 1},
      {R"(["2.0",1.5])", "data did not match any variant of untagged enum JsonRpcId", 1},
      {R"(["2.0",null,1,null,0])", "trailing characters", 1},
      {R"({"code":2147483648,"message":"m"})", "invalid value: integer `2147483648`, expected i32", 2},
      {R"({"code":1.5,"message":"m"})", "invalid type: floating point `1.5`, expected i32", 2},
      {R"([1])", "invalid length 1, expected struct JsonRpcError with 3 elements", 2},
      {R"({"code":1,"message":"m","x":1})", "unknown field `x`, expected one of `code`, `message`, `data`", 2},
  };
  for (const auto& c : cases) {
    // Remains empty if the reader accepts the text, so the assertion below stops the test at a row
    // that should have failed.
    std::optional<core::JsonError> error;
    if (c.which == 0) {
      if (auto r = JsonRpcRequest::from_json(c.text); !r) error = r.error();
    } else if (c.which == 1) {
      if (auto r = JsonRpcResponse::from_json(c.text); !r) error = r.error();
    } else {
      if (auto r = JsonRpcError::from_json(c.text); !r) error = r.error();
    }
    ASSERT_TRUE(error.has_value()) << c.text;
    EXPECT_EQ(error->message, c.message) << c.text;
    // Checks only that a position was filled in, not which one.
    EXPECT_GT(error->line, 0u) << c.text;
  }
  // The brackets balance and the text is valid JSON, so it is the nesting depth that makes the
  // reader refuse it.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(JsonRpcRequest::from_json(R"({"jsonrpc":"2.0","method":"m","params":)" + deep + "}").has_value());
}

TEST(JsonRpcTest, ResponseArraysHoldVersionAndId) {
  // The id may be null there, and the members after it may be left out.
  auto no_id = JsonRpcResponse::from_json(R"(["2.0",null])");
  ASSERT_TRUE(no_id.has_value()) << no_id.error().to_string();
  EXPECT_FALSE(no_id->id.has_value());
  // Reading succeeds although neither outcome is there; that rule belongs to validate().
  EXPECT_FALSE(no_id->result.has_value() || no_id->error.has_value());
  // The null in third place reads as no result, which lets the error follow in fourth place.
  auto full = JsonRpcResponse::from_json(R"(["2.0",7,null,{"code":-1,"message":"m"}])");
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->id, JsonRpcId::number(7));
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(full->error, (JsonRpcError{-1, "m", std::nullopt}));
  // The object form still takes a response without an id.
  auto object = JsonRpcResponse::from_json(R"({"jsonrpc":"2.0","result":1})");
  ASSERT_TRUE(object.has_value());
  EXPECT_FALSE(object->id.has_value());
}

// Reading and validating are separate steps: from_json accepts a response with neither or both
// outcomes, and validate() reports it. A null result counts as absent, so a success written with
// result null does not read back as a success.
TEST(JsonRpcTest, ResponsesReadNullAsAbsentAndValidate) {
  auto null_result = JsonRpcResponse::from_json(R"({"jsonrpc":"2.0","id":3,"result":null})");
  ASSERT_TRUE(null_result.has_value());
  EXPECT_FALSE(null_result->is_success());
  EXPECT_FALSE(null_result->is_error());
  EXPECT_EQ(null_result->validate().error(), "JsonRpcResponse must have either result or error");

  auto both = JsonRpcResponse::from_json(
      R"({"jsonrpc":"2.0","id":"x","result":1,"error":{"code":-1,"message":"m","data":[1]}})");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->validate().error(), "JsonRpcResponse cannot have both result and error");
  EXPECT_EQ(both->error->data, exact("[1]"));

  auto ok = JsonRpcResponse::from_json(R"({"jsonrpc":"2.0","id":3,"result":{"z":1,"a":2}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->validate().has_value());
  EXPECT_EQ(ok->to_json(), R"({"jsonrpc":"2.0","id":3,"result":{"a":2,"z":1}})");
}

TEST(JsonRpcTest, IdsAndEquality) {
  EXPECT_NE(JsonRpcId::number(7), JsonRpcId::string("7"));
  // The repeated number 7 collapses into one entry, while the string "7" stays apart, leaving two.
  // Hash and equality must both respect the kind of id.
  std::unordered_set<JsonRpcId> ids{JsonRpcId::number(7), JsonRpcId::string("7"), JsonRpcId::number(7)};
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(JsonRpcId::from_json(" -5 ").value(), JsonRpcId::number(-5));
  EXPECT_EQ(JsonRpcId::string("abc").to_json(), "\"abc\"");
  EXPECT_EQ(JsonRpcId::from_value(json("true")).error(), "id must be int or str");
  // A floating point number is refused even when its value is whole.
  EXPECT_EQ(JsonRpcId::from_value(json("1.0")).error(), "id must be int or str");

  auto a = JsonRpcRequest::request("m", std::nullopt, JsonRpcId::number(1));
  auto b = JsonRpcRequest::request("m", std::nullopt, JsonRpcId::string("1"));
  EXPECT_NE(a, b);
  EXPECT_EQ(JsonRpcError::invalid_params("x"), JsonRpcError::invalid_params("x"));
  EXPECT_NE(JsonRpcError::invalid_request(), JsonRpcError::invalid_request(core::JsonText()));  // absent vs null data
}

TEST(JsonRpcTest, Classification) {
  // Classification is looser than from_json: unknown members, a method that is not a string and an
  // object as id all pass, and of two ids the last wins. A method with an id awaits a response,
  // and a method alone, or an id with a result or error, does not. Member names are
  // case-sensitive, and trailing whitespace is fine but other trailing text is not.
  const std::vector<std::tuple<std::string, Kind, Value>> cases = {
      {R"({"jsonrpc":"2.0","method":"ping","id":"a"})", Kind::AwaitsResponse, Value("a")},
      {R"({"jsonrpc":"2.0","method":"m","id":1,"extra":0})", Kind::AwaitsResponse, Value(1)},
      {R"({"method":"x","id":null})", Kind::AwaitsResponse, Value()},
      {R"({"method":"x","id":1,"id":2})", Kind::AwaitsResponse, Value(2)},
      {R"({"method":5,"id":{"k":[1]}})", Kind::AwaitsResponse, json(R"({"k":[1]})")},
      {R"({"method":"notifications/initialized"})", Kind::NoResponse, Value()},
      {R"({"id":4,"result":{}})", Kind::NoResponse, Value()},
      {R"({"id":4,"error":{}})", Kind::NoResponse, Value()},
      {R"({"id":4})", Kind::Unrecognised, Value()},
      {R"({"result":1})", Kind::Unrecognised, Value()},
      {R"({"Method":"x","ID":1})", Kind::Unrecognised, Value()},
      {"{}", Kind::Unrecognised, Value()},
      {"[]", Kind::Unrecognised, Value()},
      {R"("text")", Kind::Unrecognised, Value()},
      {"", Kind::Unrecognised, Value()},
      {R"({"method":"x"} junk)", Kind::Unrecognised, Value()},
      {"{\"method\":\"x\"}\r\n", Kind::NoResponse, Value()},
  };
  for (const auto& [text, kind, id] : cases) {
    auto c = classify_jsonrpc_message(text);
    EXPECT_EQ(c.kind, kind) << text;
    // Rows that await no response expect a default Value, even where the message carries an id, as
    // with id 4.
    EXPECT_EQ(c.id, id) << text;
  }
}

TEST(JsonRpcTest, ResponseMatching) {
  // A match needs a result or error, no method, and an id equal in kind as well as value, so 7
  // matches neither "7" nor 7.0. An error with a null or missing id also matches, since a peer
  // that could not read the request cannot name its id. A result with a null id matches only when
  // null is the id waited for.
  const std::vector<std::tuple<std::string, Value, bool>> cases = {
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", Value(7), true},
      {R"({"jsonrpc":"2.0","id":"7","result":{}})", Value(7), false},
      {R"({"jsonrpc":"2.0","id":7.0,"result":{}})", Value(7), false},
      {R"({"jsonrpc":"2.0","id":8,"error":{}})", Value(7), false},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})", Value(7), true},
      {R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})", Value(7), true},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", Value(7), false},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", Value(), true},
      {R"({"jsonrpc":"2.0","id":7})", Value(7), false},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})", Value(7), false},
      {R"({"jsonrpc":"2.0","method":"x","id":7,"result":1})", Value(7), false},
      {"not json", Value(7), false},
      {"[7]", Value(7), false},
  };
  for (const auto& [text, id, expected] : cases) EXPECT_EQ(is_response_to(text, id), expected) << text;
}

}  // namespace
}  // namespace rudivir::mcp

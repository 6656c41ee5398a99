/*
 * Checks the readers that turn JSON text into a JSON-RPC error object or a string, including the
 * exact wording and position of their failures. Each test runs a reader over a short text and
 * flattens the outcome into one string, so that values, absence and errors fit in the same table.
 * Columns count from 1, and an empty input reports column 0.
 */
#include "a2a/jsonrpc_error.h"

#include <gtest/gtest.h>

#include "a2a/string_readers.h"

namespace rudivir::a2a {
namespace {

// The error object read from `text`, rendered as "none", "code|message|data" or the error.
std::string read(std::string_view text) {
  core::JsonReader r(text);
  auto e = read_jsonrpc_error(r);
  // The outer layer says whether reading worked and the inner one whether there was an error
  // object at all, so they have to be tested in this order.
  if (!e) return e.error().to_string();
  if (!*e) return "none";
  std::string out = std::to_string((*e)->code);
  out += '|';
  out += (*e)->message;
  out += '|';
  // The data member is kept as JSON text. A dash stands for no data, which is also what an
  // explicit null gives.
  out += (*e)->data ? (*e)->data->text() : std::string_view("-");
  return out;
}

TEST(A2aJsonRpcError, ReadsFromAnswerText) {
  // An array is accepted as well, with code, message and data by position; data may be left off,
  // but a fourth element is refused. An unknown member such as details is skipped. 2147483648 is
  // one above the int32 maximum, and column 19 is its last digit.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" null", "none"},
      {R"({"code": -32601, "message": "Method not found"})", "-32601|Method not found|-"},
      {R"({"code": -32601, "message": "m", "data": null, "details": [1]})", "-32601|m|-"},
      {R"({"code": 1, "message": "m", "data": {"x": 1}})", "1|m|{\"x\":1}"},
      {R"([2, "m"])", "2|m|-"},
      {R"({"code": 2147483648, "message": "m"})", "invalid value: integer `2147483648`, expected i32 at line 1 column 19"},
      {R"({"message": "m"})", "missing field `code` at line 1 column 16"},
      {R"({"code": 1})", "missing field `message` at line 1 column 11"},
      {R"({"code": 1, "code": 2, "message": "m"})", "duplicate field `code` at line 1 column 18"},
      {R"([1])", "invalid length 1, expected struct JsonRpcError with 3 elements at line 1 column 3"},
      {R"([1, "m", null, 4])", "trailing characters at line 1 column 16"},
      {R"("e")", "invalid type: string \"e\", expected struct JsonRpcError at line 1 column 3"},
  };
  for (const auto& [text, out] : cases) EXPECT_EQ(read(text), out) << text;
  // A code with a fraction part is refused even when that part is zero. Only the two ends of the
  // message are compared, which leaves open how the number between them is printed.
  core::JsonReader fraction(R"({"code": -32601.0, "message": "m"})");
  auto e = read_jsonrpc_error(fraction);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message.starts_with("invalid type: floating point `-32601")) << e.error().message;
  EXPECT_TRUE(e.error().message.ends_with("`, expected i32")) << e.error().message;
}

TEST(A2aStringReaders, TextMembers) {
  auto str = [](std::string_view text, auto reader) -> std::string {
    core::JsonReader r(text);
    auto v = reader(r);
    if (!v) return "error: " + v.error().to_string();
    // Chooses by the reader's result type: an optional string may print as none, while a plain
    // string has no such case.
    if constexpr (requires { v->has_value(); }) {
      return *v ? **v : "none";
    } else {
      return *v;
    }
  };
  EXPECT_EQ(str(" \"a\"", json_deserialize_string), "a");
  EXPECT_EQ(str("", json_deserialize_string), "error: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(str("5", json_deserialize_string), "error: invalid type: integer `5`, expected a string at line 1 column 1");
  // The member reader starts after the key, so it has to consume the colon itself and fails if
  // none is there.
  EXPECT_EQ(str(" : \"a\"", json_deserialize_member_string), "a");
  EXPECT_EQ(str(" ", json_deserialize_member_string), "error: EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(str("\"a\"", json_deserialize_member_string), "error: expected `:` at line 1 column 1");
  EXPECT_EQ(str(": null", json_deserialize_member_string), "error: invalid type: null, expected a string at line 1 column 6");
  EXPECT_EQ(str(" null", json_deserialize_nullable_string), "none");
  EXPECT_EQ(str("\"t\"", json_deserialize_nullable_string), "t");
  // A literal that is cut short counts as end of input, while a wrong letter in the fourth place
  // is reported at that column.
  EXPECT_EQ(str("nul", json_deserialize_nullable_string), "error: EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(str("nulx", json_deserialize_nullable_string), "error: expected ident at line 1 column 4");
}

}  // namespace
}  // namespace rudivir::a2a

#include "core/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/record.h"

namespace rudivir::core {
namespace {

// Wherever a Value can hold the numbers, the text is what the engine writes for the Value.
TEST(JsonText, MatchesTheValueWriterWhereAValueFits) {
  for (std::string_view text :
       {"null", "true", " false ", "0", "-0", "-1", "9223372036854775807", "-9223372036854775808",
        "1.5", "1e16", "1e-7", "100.0", "\"a\\u00e9\\n\\\"/\"", "[]", "{}", "[1, [2, {}], \"x\"]",
        R"({"b": 1, "a": {"d": [null], "c": 2}, "ab": 3, "B": 4})", R"({"k": 1, "k": 2, "j": 0})",
        R"({"k": 1, "j": 0, "k": {"x": 3}})",
        // Members in order, then one out of order or repeated after nested ones.
        R"({"a": {"y": 1, "x": [2]}, "c": [1, {"q": 0, "p": "\u0041"}], "b": "s"})", R"({"a": 1, "b": 2, "a": 3})",
        R"({"a": 1, "b": {"c": 2}, "b": {"d": 3}, "e": 4})", R"({"z": 1, "\u00e9": 2, "a": 3})"}) {
    SCOPED_TRACE(text);
    auto exact = JsonText::parse(text);
    ASSERT_TRUE(exact) << exact.error().to_string();
    EXPECT_EQ(exact->text(), to_json(read_json_value(text).value()));
    EXPECT_EQ(*exact, JsonText::of(read_json_value(text).value()));
  }
}

// Strings already in the written form are copied as they stand; any other escape is
// decoded and written again. Either way the text is the Value writer's, and a bad string
// fails with the reader's own error.
TEST(JsonText, StringsMatchTheValueWriterWhateverTheirEscapes) {
  const std::string long_plain(300, 'x');
  const std::string accented = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  for (const std::string& text : std::vector<std::string>{
           R"("")", R"("plain")", R"("\"\\\b\f\n\r\t")", R"("a\\\\\"b")", R"("\/")", R"("a\u0041b")",
           R"("\u001f\u0000")", R"("\u0008\u000a")", R"("\ud83d\ude00")", R"("\u00E9")",
           "\"" + accented + "\\n" + accented + "\"", "\"" + long_plain + "\\\"" + long_plain + "\\t\"",
           "\"" + long_plain + "\\/" + long_plain + "\"", "[\"" + long_plain + "\\\"\", \"\\u00e9\"]",
           R"({"k\"": "v\\", "a": "\/"})"}) {
    SCOPED_TRACE(text);
    auto exact = JsonText::parse(text);
    ASSERT_TRUE(exact) << exact.error().to_string();
    EXPECT_EQ(exact->text(), to_json(read_json_value(text).value()));
  }
  for (const std::string& bad : std::vector<std::string>{
           "\"a", "\"a\\", "\"a\\x\"", "\"a\nb\"", "\"\xff\"", "\"" + long_plain + "\xc3\"",
           "\"\\ud800\"", "\"\\udc00\"", "\"\\u12\"", "[\"" + long_plain + "\\q\"]", "\"\\\"\xe2\x82\""}) {
    SCOPED_TRACE(bad);
    auto value = JsonText::parse(bad);
    auto reference = read_json_value(bad);
    ASSERT_FALSE(value);
    ASSERT_FALSE(reference);
    EXPECT_EQ(value.error().to_string(), reference.error().to_string());
  }
}

TEST(JsonText, KeepsUnsignedIntegersExact) {
  auto exact = JsonText::parse(R"({"n": [18446744073709551615, 9223372036854775808]})");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->text(), R"({"n":[18446744073709551615,9223372036854775808]})");
  // Beyond u64 the number is a float, as everywhere else.
  EXPECT_EQ(JsonText::parse("18446744073709551616").value().text(), "1.8446744073709552e+19");
}

TEST(JsonText, KindsAndErrors) {
  EXPECT_TRUE(JsonText().is_null());
  EXPECT_TRUE(JsonText::parse("{}").value().is_object());
  EXPECT_TRUE(JsonText::parse("[0]").value().is_array());
  EXPECT_TRUE(JsonText::parse("\"\"").value().is_string());
  EXPECT_TRUE(JsonText::parse("false").value().is_boolean());
  EXPECT_TRUE(JsonText::parse("-2").value().is_number());
  // The reader's own errors, positions included.
  for (std::string_view bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "{1:2}"}) {
    auto value = JsonText::parse(bad);
    auto reference = read_json_value(bad);
    ASSERT_FALSE(value) << bad;
    ASSERT_FALSE(reference) << bad;
    EXPECT_EQ(value.error().to_string(), reference.error().to_string()) << bad;
  }
  std::string deep(200, '[');
  EXPECT_FALSE(JsonText::parse(deep + std::string(200, ']')));
}

TEST(JsonText, RecordFieldRoundTrip) {
  auto read = record_from_json<std::optional<JsonText>>(R"({"a":18446744073709551615})");
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(record_to_json(**read), R"({"a":18446744073709551615})");
  EXPECT_FALSE(record_from_json<std::optional<JsonText>>("null").value().has_value());
}

}  // namespace
}  // namespace rudivir::core

/*
 * Checks the two halves of file format handling: choosing a format from a name or a path, and
 * turning file bytes into a value once the format is known. An unknown name gives Auto and an
 * unknown extension gives Binary, so neither choice can fail. Parsing does fail, with a message
 * prefix of its own for each format, and the tests match those prefixes. Auto and Csv are refused
 * by the parser, because they have to be handled before it is called.
 */
#include "nodes/file/file_format.h"

#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"

namespace rudivir::nodes {
namespace {

using core::Value;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Turns each outcome into text, so that a test expecting an error can also be run against a
// success and show what came back.
std::string failure_message(const std::expected<Value, core::NodeError>& result) {
  if (result) return "<succeeded: " + result->debug() + ">";
  const auto* failed = result.error().get_if<core::NodeError::ExecutionFailed>();
  return failed ? failed->message : "<other kind: " + result.error().debug() + ">";
}

// The list is written out by hand, so a new format is covered only once it is added here. The last
// check pins the number behind Toml, which moves if an enumerator is inserted before it.
TEST(FileFormatNames, CanonicalNamesRoundTripThroughTheParser) {
  for (auto f : {FileFormat::Auto, FileFormat::Text, FileFormat::Binary, FileFormat::Json,
                 FileFormat::Csv, FileFormat::Toml}) {
    EXPECT_EQ(parse_file_format(format_name(f)), f) << format_name(f);
  }
  EXPECT_EQ(format_name(FileFormat::Binary), "binary");
  EXPECT_EQ(static_cast<int>(FileFormat::Toml), 5);
}

TEST(FileFormatNames, AliasesCaseAndUnknownNames) {
  struct Case {
    std::string_view name;
    FileFormat want;
  };
  // Names are lower-cased but not trimmed, so " json" is unknown and gives Auto. The last name
  // lower-cases to "tomk", which is not a format either.
  const Case cases[] = {
      {"TEXT", FileFormat::Text},  {"Text", FileFormat::Text},   {"txt", FileFormat::Text},
      {"PLAIN", FileFormat::Text}, {"bin", FileFormat::Binary},  {"JSON", FileFormat::Json},
      {"Csv", FileFormat::Csv},    {"toml", FileFormat::Toml},   {"yaml", FileFormat::Auto},
      {"", FileFormat::Auto},      {" json", FileFormat::Auto},  {"json ", FileFormat::Auto},
      {"xml", FileFormat::Auto},   {"\xff", FileFormat::Auto},
      // Full Unicode lower-casing: the Kelvin sign lower-cases to "k".
      {"TOM\xE2\x84\xAA", FileFormat::Auto},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_file_format(c.name), c.want) << c.name;
}

TEST(FileFormatExtension, ChoosesByLastComponentExtension) {
  struct Case {
    std::string_view path;
    FileFormat want;
  };
  // Only the last extension of the last component counts: "archive.tar.gz" is judged by "gz" and
  // "dir.json/sub" has none. The leading dot of ".bashrc" does not start an extension, and "name."
  // has an empty one. Matching ignores case, as "Config.JSON" shows.
  const Case cases[] = {
      {"/etc/app/Config.JSON", FileFormat::Json},
      {"data/notes.tsv", FileFormat::Csv},
      {"x.csv", FileFormat::Csv},
      {"Cargo.toml", FileFormat::Toml},
      {"archive.tar.gz", FileFormat::Binary},
      {"/home/u/.bashrc", FileFormat::Binary},
      {"README", FileFormat::Binary},
      {"a/b/..", FileFormat::Binary},
      {"name.", FileFormat::Binary},
      {"page.HTML", FileFormat::Text},
      {"k.yml", FileFormat::Text},
      {"script.sh", FileFormat::Text},
      {"", FileFormat::Binary},
      {"/", FileFormat::Binary},
      // Repeated separators and "." components are normalised away.
      {"dir/file.json//", FileFormat::Json},
      {"dir/file.json/.", FileFormat::Json},
      {"dir.json/sub", FileFormat::Binary},
      {"..hidden.md", FileFormat::Text},
      {"bad.\xff", FileFormat::Binary},
      {"report.TS", FileFormat::Text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_format_from_extension(c.path), c.want) << c.path;
  }
}

// Empty, well-formed and invalid bytes give the same message, so these two formats are refused
// whatever the content.
TEST(FileContent, AutoAndCsvFailWithTheirFixedMessagesWhateverTheBytes) {
  for (std::string_view bytes : {std::string_view(""), std::string_view("a,b\n1,2\n"),
                                 std::string_view("\xff\xfe")}) {
    EXPECT_EQ(failure_message(parse_file_content(bytes, FileFormat::Auto)),
              "cannot deserialize with Auto format; resolve format first");
    EXPECT_EQ(failure_message(parse_file_content(bytes, FileFormat::Csv)),
              "CSV deserialization should be handled by CSVProcessorNode");
  }
}

TEST(FileContent, TextKeepsBytesAndRejectsInvalidUtf8WithOffset) {
  // Text keeps the byte-order mark and the CRLF, so the value equals the input byte for byte.
  const std::string_view text = "\xEF\xBB\xBFline1\r\nline2\xC3\xA9";
  auto ok = parse_file_content(text, FileFormat::Text);
  ASSERT_TRUE(ok) << failure_message(ok);
  EXPECT_EQ(ok->as_str(), text);

  // The byte C3 opens a two-byte sequence that never ends. The three bytes before it are valid,
  // hence the offset 3 in the message.
  auto bad = parse_file_content("abc\xC3", FileFormat::Text);
  ASSERT_FALSE(bad);
  EXPECT_THAT(failure_message(bad), StartsWith("file content is not valid UTF-8: "));
  EXPECT_THAT(failure_message(bad), HasSubstr("3"));
  const auto* failed = bad.error().get_if<core::NodeError::ExecutionFailed>();
  ASSERT_TRUE(failed && failed->source);
  EXPECT_THAT(failed->message, HasSubstr(*failed->source));

  EXPECT_THAT(failure_message(parse_file_content("ab\x80z", FileFormat::Text)),
              StartsWith("file content is not valid UTF-8: "));
}

TEST(FileContent, BinaryIsAnExactCopy) {
  // The explicit length is needed because the first byte is zero; without it the string would be
  // empty.
  const std::string bytes("\x00\xff\x01z", 4);
  for (std::string_view in : {std::string_view(bytes), std::string_view()}) {
    auto v = parse_file_content(in, FileFormat::Binary);
    ASSERT_TRUE(v && v->is_bytes());
    EXPECT_EQ(*v, Value::from_bytes(in));
  }
}

TEST(FileContent, JsonValuesAndFailures) {
  // The first "a" holds the array and the second holds true.
  auto v = parse_file_content(" {\"a\": [1, -7, 2.5, 18446744073709551615], \"a\": true} \n",
                              FileFormat::Json);
  ASSERT_TRUE(v) << failure_message(v);
  // A repeated key keeps the later value.
  EXPECT_EQ(*v->as_object()->get("a"), Value(true));

  // 18446744073709551615 is 2^64 - 1, above the largest signed 64-bit integer, so it becomes a
  // float. 1e2 is a float because of how it is written, although its value is whole.
  auto numbers = parse_file_content("[-7, 18446744073709551615, 1e2]", FileFormat::Json);
  ASSERT_TRUE(numbers);
  const auto& items = *numbers->as_array();
  EXPECT_EQ(items[0], Value(std::int64_t{-7}));
  EXPECT_TRUE(items[1].is_float());
  EXPECT_EQ(items[1], Value(18446744073709551615.0));
  EXPECT_TRUE(items[2].is_float());

  // The nesting limit lies between these two inputs: 127 open arrays are accepted and 128 are
  // refused.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_file_content(deep_ok, FileFormat::Json));
  const std::string deep_bad = std::string(128, '[') + std::string(128, ']');
  // Text after the value, a leading byte-order mark and empty input are errors for JSON. The mark
  // is accepted in TOML, so the formats differ here.
  for (std::string_view bad : {std::string_view("[1, 2] x"), std::string_view("\xEF\xBB\xBF{}"),
                               std::string_view(deep_bad), std::string_view("")}) {
    EXPECT_THAT(failure_message(parse_file_content(bad, FileFormat::Json)),
                StartsWith("JSON parse failed: "))
        << bad.substr(0, 10);
  }
  // The stray x stands on the second line, which shows that the reported line number follows line
  // breaks.
  EXPECT_THAT(failure_message(parse_file_content("[1,\n 2] x", FileFormat::Json)),
              HasSubstr("line 2"));
}

TEST(FileContent, TomlDocumentBecomesObject) {
  // The mark at the start must not become part of the first key. The two [[item]] headers add to
  // one array, giving two objects, while [server] gives a single nested object.
  const std::string_view doc =
      "\xEF\xBB\xBF"
      "title = \"t\"\n"
      "n = -3\n"
      "f = 1.5\n"
      "yes = true\n"
      "list = [1, \"two\"]\n"
      "[server]\n"
      "port = 8080\n"
      "[[item]]\n"
      "name = \"a\"\n"
      "[[item]]\n"
      "name = \"b\"\n";
  auto v = parse_file_content(doc, FileFormat::Toml);
  ASSERT_TRUE(v) << failure_message(v);
  auto want = core::read_json_value(
      R"({"title":"t","n":-3,"f":1.5,"yes":true,"list":[1,"two"],"server":{"port":8080},)"
      R"("item":[{"name":"a"},{"name":"b"}]})");
  ASSERT_TRUE(want);
  EXPECT_EQ(*v, *want);

  // An empty document is valid TOML and gives an empty object, where empty JSON input is an error.
  auto empty = parse_file_content("", FileFormat::Toml);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Value::empty_object());
}

TEST(FileContent, TomlDateTimesBecomeTheirText) {
  struct Case {
    std::string_view written;
    std::string_view want;
  };
  // The text is normalised, not copied: a space or "t" between date and time becomes "T", "z"
  // becomes "Z", and .500 loses its trailing zeros. An offset written as +00:00 or -00:00 is kept
  // apart from Z.
  const Case cases[] = {
      {"1979-05-27", "1979-05-27"},
      {"07:32:00.500", "07:32:00.5"},
      {"07:32:00", "07:32:00"},
      {"1979-05-27 07:32:00Z", "1979-05-27T07:32:00Z"},
      {"1979-05-27t07:32:00z", "1979-05-27T07:32:00Z"},
      {"1979-05-27T07:32:00+00:00", "1979-05-27T07:32:00+00:00"},
      {"1979-05-27T07:32:00-00:00", "1979-05-27T07:32:00-00:00"},
      {"1979-05-27T00:32:00.999999-07:30", "1979-05-27T00:32:00.999999-07:30"},
      {"1979-05-27T07:32:00.123456789+05:45", "1979-05-27T07:32:00.123456789+05:45"},
      {"1979-05-27T07:32:00", "1979-05-27T07:32:00"},
  };
  for (const auto& c : cases) {
    // A multi-byte key before the value checks that its position is found by code points.
    const std::string doc = "pad = 1\n\"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87\" = " +
                            std::string(c.written) + "  # note Z\n";
    // The key has 4 characters in 8 bytes, so a byte count would miss the value's position by 4.
    // The trailing note holds a Z that must not be taken as an offset: a local time such as
    // 1979-05-27T07:32:00 has to come out without one.
    auto v = parse_file_content(doc, FileFormat::Toml);
    ASSERT_TRUE(v) << c.written << ": " << failure_message(v);
    const Value* got = v->as_object()->get("\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->as_str(), c.want) << c.written;
  }
  // Inside arrays and inline tables too.
  auto nested = parse_file_content("a = [1979-05-27T07:32:00+00:00, {d = 2000-01-02}]\n",
                                   FileFormat::Toml);
  ASSERT_TRUE(nested) << failure_message(nested);
  auto want = core::read_json_value(R"({"a":["1979-05-27T07:32:00+00:00",{"d":"2000-01-02"}]})");
  EXPECT_EQ(*nested, *want);
}

TEST(FileContent, TomlFailures) {
  EXPECT_THAT(failure_message(parse_file_content("a = \"\xC3\"\n", FileFormat::Toml)),
              StartsWith("TOML content is not valid UTF-8: "));
  // A repeated key or table is an error in TOML, unlike JSON, where the later key wins. 1979-13-01
  // has the form of a date but no valid month. Invalid UTF-8, above, is reported with a different
  // prefix.
  for (std::string_view bad : {std::string_view("a = \n"), std::string_view("a = 1\na = 2\n"),
                               std::string_view("[t]\nx = 1\n[t]\n"),
                               std::string_view("x = 1979-13-01\n")}) {
    EXPECT_THAT(failure_message(parse_file_content(bad, FileFormat::Toml)),
                StartsWith("TOML parse failed: "))
        << bad;
  }
  EXPECT_THAT(failure_message(parse_file_content("ok = 1\nbroken = [\n", FileFormat::Toml)),
              HasSubstr("line"));
}

}  // namespace
}  // namespace rudivir::nodes

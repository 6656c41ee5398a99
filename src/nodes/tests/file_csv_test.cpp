/*
 * Checks how CSV text becomes an array of objects whose values are all strings, and how malformed
 * input is reported. The tables pair small inputs with the expected JSON or the start of an error
 * message, and two local helpers turn results into text or values that can be compared. A last
 * test uses a large input to check row order and quoting at scale.
 */
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "nodes/file/file_format.h"

namespace rudivir::nodes {
namespace {

using core::Value;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives a text for each outcome, so a comparison with an expected message fails readably instead
// of reading an error that is not there. The angle brackets keep the two fallback texts from
// matching a real message.
std::string failure_message(const std::expected<Value, core::NodeError>& result) {
  if (result) return "<succeeded: " + result->debug() + ">";
  const auto* failed = result.error().get_if<core::NodeError::ExecutionFailed>();
  return failed ? failed->message : "<other kind: " + result.error().debug() + ">";
}

// A bad literal is recorded as a test failure and then yields a null value, so the caller never
// dereferences an empty result.
Value json(std::string_view text) {
  auto v = core::read_json_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(CsvRows, ParsesRecordsIntoStringObjects) {
  struct Case {
    std::string_view name;
    std::string_view input;
    char delimiter;
    bool headers;
    std::string_view want;  // JSON
  };
  // A last record without a line end still counts, and missing headers give the names column_0,
  // column_1 and so on. For "k,k" over "1,2" the second value overwrites the first, leaving k as
  // "2". In the byte-order mark row, \xBF ends at "i" because that is not a hex digit; a header
  // starting with a to f would be swallowed by the escape.
  const Case cases[] = {
      {"headers", "a,b\n1,2\n3,4\n", ',', true, R"([{"a":"1","b":"2"},{"a":"3","b":"4"}])"},
      {"no headers", "a,b\n1,2\n3,4", ',', false,
       R"([{"column_0":"a","column_1":"b"},{"column_0":"1","column_1":"2"},)"
       R"({"column_0":"3","column_1":"4"}])"},
      {"empty input", "", ',', true, "[]"},
      {"empty input no headers", "", ',', false, "[]"},
      {"header only", "a,b\n", ',', true, "[]"},
      {"empty lines skipped", "a,b\n\n\r\n1,2\n\n", ',', true, R"([{"a":"1","b":"2"}])"},
      {"CR and CRLF ends", "a,b\r1,2\r\n3,4", ',', true,
       R"([{"a":"1","b":"2"},{"a":"3","b":"4"}])"},
      {"duplicate header later wins", "k,k\n1,2\n", ',', true, R"([{"k":"2"}])"},
      {"quotes, doubled quotes, breaks and delimiters inside", "a,b\n\"x,\"\"y\"\"\nz\",\"\"\n",
       ',', true, R"([{"a":"x,\"y\"\nz","b":""}])"},
      {"no trimming, empty fields, numbers stay text", "a;b;c\n 1 ;;true\n", ';', true,
       R"([{"a":" 1 ","b":"","c":"true"}])"},
      {"tab delimiter", "a\tb\nx y\tz\n", '\t', true, R"([{"a":"x y","b":"z"}])"},
      {"quote inside an unquoted field is literal", "a\nx\"y\n", ',', true,
       R"([{"a":"x\"y"}])"},
      {"text after a closing quote is kept", "a\n\"x\"y\n", ',', true, R"([{"a":"xy"}])"},
      {"trailing delimiter is an empty field", "a,b\n1,\n", ',', true, R"([{"a":"1","b":""}])"},
      {"leading byte-order mark dropped", "\xEF\xBB\xBFid\n1\n", ',', true, R"([{"id":"1"}])"},
      {"utf-8 fields", "n\xC3\xA9\n\xE2\x82\xAC\n", ',', true, R"([{"né":"€"}])"},
  };
  for (const auto& c : cases) {
    auto got = parse_csv_rows(c.input, c.delimiter, c.headers);
    ASSERT_TRUE(got) << c.name << ": " << failure_message(got);
    EXPECT_EQ(*got, json(c.want)) << c.name << ": " << got->debug();
  }
}

// One bad record fails the whole call, so no partial rows come back. With headers the count starts
// at the first data row: in "a,b\n1,2\n3\n" the short record is row 2. Without headers the first
// record is row 1. A line holding one space is a field, unlike an empty line, so it has the wrong
// width.
TEST(CsvRows, FailuresNameTheRecordAndReturnNothing) {
  struct Case {
    std::string_view name;
    std::string_view input;
    bool headers;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"wider data row", "a,b\n1,2,3\n", true, "failed to read CSV row 1: "},
      {"narrower later row", "a,b\n1,2\n3\n", true, "failed to read CSV row 2: "},
      {"blank-looking line is one field", "a,b\n1,2\n \n", true, "failed to read CSV row 2: "},
      {"no headers counts from the first record", "a,b\nc\n", false,
       "failed to read CSV row 2: "},
      {"invalid utf-8 in data", "a\n\xff\n", true, "failed to read CSV row 1: "},
      {"invalid utf-8 in first record without headers", "\xC3\n", false,
       "failed to read CSV row 1: "},
      {"invalid utf-8 in headers", "a,\xC3(\n1,2\n", true, "failed to read CSV headers: "},
  };
  for (const auto& c : cases) {
    auto got = parse_csv_rows(c.input, ',', c.headers);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(failure_message(got), StartsWith(c.prefix)) << c.name;
    // The underlying cause is kept in source as well as in the message, and the two must agree.
    const auto* failed = got.error().get_if<core::NodeError::ExecutionFailed>();
    ASSERT_TRUE(failed && failed->source) << c.name;
    EXPECT_THAT(failed->message, HasSubstr(*failed->source)) << c.name;
  }
}

TEST(CsvRows, RejectsDelimitersThatMakeRecordsAmbiguous) {
  // These characters already mark quoting or the end of a record, so they cannot separate fields
  // too.
  for (char d : {'"', '\n', '\r'}) {
    auto got = parse_csv_rows("a,b\n1,2\n", d, true);
    ASSERT_FALSE(got);
    EXPECT_THAT(failure_message(got), StartsWith("invalid CSV delimiter"));
  }
}

TEST(CsvRows, LargeInputKeepsEveryRowInOrder) {
  std::string input = "id,v\n";
  // Row 17 is written as 17,"x""17" and must read back as x"17, since a doubled quote inside
  // quotes stands for one.
  for (int i = 0; i < 5000; ++i) input += std::to_string(i) + ",\"x\"\"" + std::to_string(i) + "\"\r\n";
  auto got = parse_csv_rows(input, ',', true);
  ASSERT_TRUE(got) << failure_message(got);
  const auto& rows = *got->as_array();
  // The size check has to stop the test on failure, because the lines below index up to row 4999.
  ASSERT_EQ(rows.size(), 5000u);
  EXPECT_EQ(rows[4999].as_object()->get("id")->as_str(), "4999");
  EXPECT_EQ(rows[17].as_object()->get("v")->as_str(), "x\"17");
}

}  // namespace
}  // namespace rudivir::nodes
